// The care taken with the user's files. An input is a regular file, looked
// at before it is opened, and a change to it while it is read is noticed.
// An output is written under a temporary name beside the output name and
// takes that name only once the run has succeeded; until then nothing that
// the output name holds is touched, and a failed or interrupted run removes
// the temporary, so that no partial file passes for a whole one.
//
// One output exists at a time. Its life is CreateOutput, then either
// KeepOutput or DiscardOutput.
//
// outfile.cpp keeps this contract on POSIX systems, outfile_windows.cpp on
// Windows; the rest of the program is the same on both. Names are those of
// the command line as console.h hands it over: the bytes given on POSIX,
// UTF-8 on Windows.
#pragma once

#include <cstdint>
#include <cstdio>

// Whether c separates the components of a path: '/', and on Windows '\\'
// and the colon after a drive letter too.
bool IsPathSeparator(char c);

// Makes SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2,
// SIGXCPU, SIGVTALRM and SIGPROF remove the temporary being written and then
// end the process by the same signal, and lets neither a closed console nor
// a file-size limit stop the process (SIGPIPE and SIGXFSZ ignored): the
// write fails instead, as on a full disk, and the run fails as it does there.
// A signal ignored at start stays ignored. A standard descriptor closed at
// start gets /dev/null, so that no file the tool opens takes its number.
// On Windows, Ctrl-C, Ctrl-Break and the closing of the console do the same.
void GuardOutputs();

// True when name leads, through any links, to a regular file that this
// process may read. Nothing is opened. Otherwise errno tells why, and is 0
// for a file that exists and may be read but is no regular file.
bool IsReadableRegularFile(const char *name);

// Opens name for reading if it still leads to a regular file, without
// waiting on a FIFO or taking a terminal that has come in its place since
// the check above; nullptr otherwise, with errno set as by the check.
FILE *OpenInput(const char *name);

// The size and modification time of an input, the time in the system's
// finest unit.
struct InputStamp {
    int64_t size;
    int64_t time;
};
// Stamps the input open on descriptor, before its first read.
InputStamp StampInput(int descriptor);
// After its last read: whether the input has another size or time than
// stamp. A file that reads as size 0 and yields bytes (under /proc) keeps
// both, and so has not changed.
bool InputChanged(int descriptor, const InputStamp &stamp);

// True when a and b lead to the same file, under one name or through links.
bool SameFile(const char *a, const char *b);

// Create: makes a new, empty regular file .lzbor-XXXXXX in the folder of
// name (exclusively, never through a link, readable by its owner only),
// registers it as the output of name, and returns its stream; nullptr with
// errno set (EISDIR when a folder holds name) otherwise. name is not touched.
// The folder is held from here on (on POSIX by a descriptor): moved or
// replaced during the run, the one first found still gets the output.
FILE *CreateOutput(const char *name);

// Keep: the output is complete and its stream closed. It takes the
// permission bits (set-user-ID and set-group-ID dropped), the time and, as
// far as allowed, the owner and group of the file open on source, is closed,
// and is renamed onto its name, which it replaces whatever that held (a
// folder excepted). False with errno set when a step failed; the temporary
// is then removed and the name left as it was. The rename is the run's
// commit point: from its attempt on, a guarded signal or console event no
// longer ends the process, which ends with the status of the run.
bool KeepOutput(int source);

// Discard: the temporary is removed, its stream closed or not; the name is
// left as it was. Without an output registered it does nothing.
void DiscardOutput();

// Signal removal: a guarded signal removes the temporary, if one is
// registered, and ends the process by that signal (see GuardOutputs).
