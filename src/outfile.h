// The care taken with the user's files. An input is a regular file, looked
// at before it is opened. An output is always a new regular file of its
// own, never a link, FIFO or device written through; it is readable by its
// owner only until it is complete, and it is removed when the run fails or
// is interrupted, so that no partial file passes for a whole one.
//
// One output exists at a time. Its life is CreateOutput, then either
// KeepOutput or DiscardOutput.
#pragma once

#include <cstdio>

// Makes SIGINT, SIGTERM and SIGHUP remove the output being written and then
// end the process by the same signal, and lets a closed console not stop
// the process (SIGPIPE ignored). A signal ignored at start stays ignored.
void GuardOutputs();

// True when name leads, through any links, to a regular file that this
// process may read. Nothing is opened.
bool IsReadableRegularFile(const char *name);

// Opens name for reading if it still leads to a regular file, without
// waiting on a FIFO or taking a terminal that has come in its place since
// the check above; nullptr otherwise.
FILE *OpenInput(const char *name);

// Replaces whatever name holds (a file, a link, a FIFO, a device; never a
// folder) by a new, empty regular file with owner-only permissions, created
// without following links, and registers it as the output. Returns its
// stream, or nullptr with errno set; EEXIST then means that something took
// the name between its removal and the creation.
FILE *CreateOutput(const char *name);

// The output is complete and its stream closed: it takes the permission
// bits and modification time of the file open on source (as far as they
// can be copied) and stays.
void KeepOutput(int source);

// The output is removed (its stream closed or not).
void DiscardOutput();
