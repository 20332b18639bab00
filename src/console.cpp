// The console and the command line on POSIX systems (see console.h): the
// arguments are the names' own bytes, and the locale tells whether a
// terminal shows UTF-8.
#include "console.h"

#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cstring>

void TakeArguments(int *, char ***)
{
}

// Only the character set is taken from the environment, and only while it
// is asked for: the texts the program prints, strerror's among them, stay
// those of the C locale.
bool ConsoleTakesUtf8()
{
    if (!isatty(STDOUT_FILENO))
        return false;
    bool utf8 = setlocale(LC_CTYPE, "") != nullptr && strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    setlocale(LC_CTYPE, "C");
    return utf8;
}
