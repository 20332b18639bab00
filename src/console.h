// The console as each system hands it over. The front end asks here how to
// draw its boxes, and so is the same on every system.
//
// console.cpp answers on POSIX systems, console_windows.cpp on Windows.
#pragma once

// Whether standard output is a console that shows UTF-8: on POSIX a
// terminal whose locale has the character set UTF-8 (the locale is only
// asked, the program's own stays C); on Windows any console, whose output
// code page is UTF-8 from here to the end of the run, Ctrl-C and fatal
// stops included, and is given back then. On Windows a console on standard
// error alone is set to UTF-8 too, so that names show there, though the
// answer stays no. Asked once, after GuardOutputs: on Windows this one's
// handler of Ctrl-C then runs before the one that ends the process.
bool ConsoleTakesUtf8();
