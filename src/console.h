// The console and the command line as each system hands them over. The
// front end takes its arguments from here and asks here how to draw its
// boxes, and so is the same on every system.
//
// console.cpp answers on POSIX systems, console_windows.cpp on Windows.
#pragma once

// Replaces argc and argv with the command line in UTF-8, the form every
// name takes inside the program. On POSIX the arguments are the bytes of
// the names already and are kept; on Windows they are taken from the
// command line in UTF-16, so that any name comes through, not only those
// the ANSI code page can spell.
void TakeArguments(int *argc, char ***argv);

// Whether standard output is a console that shows UTF-8: on POSIX a
// terminal whose locale has the character set UTF-8 (the locale is only
// asked, the program's own stays C); on Windows any console, whose output
// code page is UTF-8 from here to the end of the run, Ctrl-C and fatal
// stops included, and is given back then. On Windows a console on standard
// error alone is set to UTF-8 too, so that names show there, though the
// answer stays no. Asked once, after GuardOutputs: on Windows this one's
// handler of Ctrl-C then runs before the one that ends the process.
bool ConsoleTakesUtf8();
