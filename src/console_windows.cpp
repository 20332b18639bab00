// The console and the command line on Windows (see console.h): the
// arguments come from the command line in UTF-16 and go on in UTF-8, and a
// console shows UTF-8 once its output code page says so; the code page the
// console had is given back when the process ends.
#include "console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// The arguments in UTF-8, which argv points into for the whole run.
std::vector<std::string> arguments;
std::vector<char *> argument_pointers;

// The console's own output code page while the run has set UTF-8; 0 when
// nothing is to be given back.
UINT saved_code_page;

// A UTF-16 half of a pair standing alone, which Windows allows in a name,
// has no UTF-8 form and becomes U+FFFD.
std::string Utf8Of(const wchar_t *text)
{
    int length = static_cast<int>(wcslen(text));
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string utf8(size > 0 ? size : 0, '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, length, utf8.data(), size, nullptr, nullptr);
    return utf8;
}

// The buffer of a stream on a console, enough for the texts of a run but
// for its dots.
constexpr size_t CONSOLE_BUFFER = 4096;

bool IsConsole(DWORD standard_handle)
{
    DWORD mode;
    return GetConsoleMode(GetStdHandle(standard_handle), &mode) != 0;
}

// In text mode the C library may take the bytes for characters of its own
// locale, and unbuffered it hands them over one at a time, which splits a
// character of UTF-8 (wine does both). In binary mode and with a buffer the
// console gets whole lines and decodes them itself; a line then ends in LF
// alone, which a console shows as it shows CR LF.
void PassBytesToConsole(DWORD standard_handle, FILE *stream)
{
    if (!IsConsole(standard_handle))
        return;
    _setmode(_fileno(stream), _O_BINARY);
    setvbuf(stream, nullptr, _IOFBF, CONSOLE_BUFFER);
}

// The code page belongs to the console, which outlives the process: the
// shell that started it would go on in UTF-8.
void GiveBackCodePage()
{
    if (saved_code_page != 0)
        SetConsoleOutputCP(saved_code_page);
}

// Runs before the output layer's handler, which ends the process without
// the exit handlers; FALSE passes the event on to it.
BOOL WINAPI GiveBackCodePageOnInterrupt(DWORD)
{
    GiveBackCodePage();
    return FALSE;
}

}  // namespace

// Without the UTF-16 command line, the narrow arguments the C library made
// are kept.
void TakeArguments(int *argc, char ***argv)
{
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return;
    for (int i = 0; i < count; i++)
        arguments.push_back(Utf8Of(wide[i]));
    LocalFree(wide);
    for (std::string &argument : arguments)
        argument_pointers.push_back(argument.data());
    argument_pointers.push_back(nullptr);
    *argc = count;
    *argv = argument_pointers.data();
}

// A console that refuses UTF-8 keeps its code page, and the boxes stay in
// code page 437.
bool ConsoleTakesUtf8()
{
    bool output = IsConsole(STD_OUTPUT_HANDLE);
    if (!output && !IsConsole(STD_ERROR_HANDLE))
        return false;
    UINT code_page = GetConsoleOutputCP();
    if (code_page != CP_UTF8) {
        if (!SetConsoleOutputCP(CP_UTF8))
            return false;
        saved_code_page = code_page;
        atexit(GiveBackCodePage);
        SetConsoleCtrlHandler(GiveBackCodePageOnInterrupt, TRUE);
    }
    PassBytesToConsole(STD_OUTPUT_HANDLE, stdout);
    PassBytesToConsole(STD_ERROR_HANDLE, stderr);
    return output;
}
