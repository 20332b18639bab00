// lzbor: compresses a file into an LZSS bit stream (.lzq) or expands one
// back (.bin). Every text, errors included, goes to standard output; a
// failure also writes its cause on standard error.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bitio.h"
#include "console.h"
#include "lzss/lzss.h"
#include "outfile.h"

namespace {

enum : int16_t { OP_NONE = 0, OP_COMPRESS = 1, OP_EXPAND = 2 };
enum : int16_t { ERROR_OPEN = 1, ERROR_READ = 2, ERROR_WRITE = 3 };
// Exit statuses of their own: the usage shown for a malformed command line,
// and a fatal stop (-1 as seen by the process).
enum { STATUS_USAGE = 4, STATUS_FATAL = -1 };

// The banner and usage boxes: code page 437 box characters as raw bytes,
// which is what scripts and stored logs have always had, or the same
// characters in UTF-8 for a console that shows UTF-8 (see console.h).
struct BoxGlyphs {
    const char *top_left;
    const char *horizontal;
    const char *top_right;
    const char *vertical;
    const char *bottom_left;
    const char *bottom_right;
};
const BoxGlyphs CP437_BOX = {"\xDA", "\xC4", "\xBF", "\xB3", "\xC0", "\xD9"};
// U+250C, U+2500, U+2510, U+2502, U+2514, U+2518.
const BoxGlyphs UTF8_BOX = {"\xE2\x94\x8C", "\xE2\x94\x80", "\xE2\x94\x90",
                            "\xE2\x94\x82", "\xE2\x94\x94", "\xE2\x94\x98"};
const BoxGlyphs *box = &CP437_BOX;

const char INDENT[] = "                    ";
constexpr int BANNER_WIDTH = 35;
constexpr int USAGE_WIDTH = 76;
const char BANNER_TITLE[] = "  Borlax LZSS Compression Utility  ";
const char BANNER_NOTICE[] = "    Exact LZSS, 8 KiB window       ";
const char BANNER_VERSION[] = "            Version: " LZBOR_VERSION "           ";
static_assert(sizeof BANNER_TITLE - 1 == BANNER_WIDTH && sizeof BANNER_NOTICE - 1 == BANNER_WIDTH &&
                  sizeof BANNER_VERSION - 1 == BANNER_WIDTH,
              "the banner box is 35 columns wide inside: a version of another length is padded anew");
const char VERSION_LINE[] = "lzbor " LZBOR_VERSION;

// The switches spelt out, which ask for what -h asks for and for the version.
const char LONG_HELP[] = "--help";
const char LONG_VERSION[] = "--version";

std::string filename;
std::string infile;
std::string outfile;
int16_t op;
// The input being expanded and its stamp, for the fatal stop at its end.
BitFile *expanded;
InputStamp expanded_stamp;

// Causes of failures that have no system error code.
const char CHANGED[] = "changed while it was read";
const char DAMAGED[] = "damaged, or no compressed file: data after its end, or padding bits that are not zero";
const char TRUNCATED[] = "truncated, or not a compressed file: it ends before its end mark";
const char REPLACES_INPUT[] = "would replace the input";
const char NOT_REGULAR[] = "not a regular file";

// A top or bottom edge of a box, width columns between its corners, as
// one string so that a console gets each line in one write.
std::string Edge(const char *left, int width, const char *right)
{
    std::string line = left;
    for (int i = 0; i < width; i++)
        line += box->horizontal;
    return line + right;
}

void banner()
{
    printf("\n%s%s\n", INDENT, Edge(box->top_left, BANNER_WIDTH, box->top_right).c_str());
    for (const char *text : {BANNER_TITLE, BANNER_NOTICE, BANNER_VERSION})
        printf("%s%s%s%s\n", INDENT, box->vertical, text, box->vertical);
    printf("%s%s\n\n", INDENT, Edge(box->bottom_left, BANNER_WIDTH, box->bottom_right).c_str());
}

void usage()
{
    printf("%s\n", Edge(box->top_left, USAGE_WIDTH, box->top_right).c_str());
    printf("%s%34sUSAGE%37s%s\n", box->vertical, "", "", box->vertical);
    printf("%s\n\n", Edge(box->bottom_left, USAGE_WIDTH, box->bottom_right).c_str());
    puts("lzbor filename -c|-x\n");
    puts("     -c: Compress filename to .LZQ");
    puts("     -x: Expand filename to .BIN");
}

int16_t error(int16_t code)
{
    switch (code) {
    case ERROR_OPEN:
        printf("Error attempting to open %s.\n", filename.c_str());
        break;
    case ERROR_READ:
        printf("Error reading %s.\n", filename.c_str());
        break;
    case ERROR_WRITE:
        printf("Error writing %s.\n", filename.c_str());
        break;
    default:
        break;
    }
    return code;
}

// The cause of a failure, on standard error after what standard output
// has, so that a console shows them in that order: "lzbor: NAME: REASON".
void Cause(const std::string &name, const char *reason)
{
    fflush(stdout);
    fprintf(stderr, "lzbor: %s%s%s\n", name.c_str(), name.empty() ? "" : ": ", reason);
}

// error(code), then the cause; returns code.
int16_t Fail(int16_t code, const std::string &name, const char *reason)
{
    error(code);
    Cause(name, reason);
    return code;
}

// A system error code as words; 0 for no code stands for an I/O error.
const char *Reason(int code)
{
    return strerror(code == 0 ? EIO : code);
}

// Why an input cannot be had, from errno as the input checks leave it.
const char *InputReason()
{
    return errno == 0 ? NOT_REGULAR : strerror(errno);
}

// The usage for a malformed command line, with what was wrong.
int UsageError(const std::string &problem)
{
    usage();
    Cause("", problem.c_str());
    return STATUS_USAGE;
}

// Only a regular file counts, and it is not opened here: opening a FIFO
// would wait for a writer, and a device is no file to compress.
int _dos_findfirst(const char *path)
{
    printf("finding %s\n", path);
    if (!IsReadableRegularFile(path))
        return 1;
    puts("Found");
    return 0;
}

// "-" switches may be spelt out ("-compress"); a "/" switch is exactly two
// characters, so that an absolute path is read as a file name.
bool IsSwitch(const std::string &argument)
{
    if (argument.empty())
        return false;
    return argument[0] == '-' || (argument[0] == '/' && argument.size() <= 2);
}

// The extension replaces the one of the last path component; a component
// without one (a leading dot does not count) gets it appended.
void DeriveNames(const char *extension)
{
    infile = filename;
    outfile = infile;
    size_t component = outfile.size();
    while (component > 0 && !IsPathSeparator(outfile[component - 1]))
        component--;
    size_t dot = outfile.rfind('.');
    if (dot != std::string::npos && dot > component)
        outfile.erase(dot);
    outfile += extension;
}

// True when writing outfile would clobber infile, under its own name or
// through another link to the same file.
bool OutputIsInput()
{
    return SameFile(infile.c_str(), outfile.c_str());
}

int Compress()
{
    printf("Compressing: %s ", filename.c_str());
    DeriveNames(".lzq");
    if (OutputIsInput())
        return Fail(ERROR_WRITE, outfile, REPLACES_INPUT);
    FILE *input = OpenInput(infile.c_str());
    if (input == nullptr)
        return Fail(ERROR_OPEN, infile, InputReason());
    InputStamp stamp = StampInput(fileno(input));
    FILE *stream = CreateOutput(outfile.c_str());
    if (stream == nullptr)
        return Fail(ERROR_WRITE, outfile, Reason(errno));
    BitFile *output = AttachOutputBitFile(stream);
    if (output == nullptr) {
        DiscardOutput();
        return Fail(ERROR_WRITE, outfile, Reason(ENOMEM));
    }
    errno = 0;
    bool read_ok = CompressFile(input, output);
    int read_error = errno;
    CloseOutputBitFile(output);
    bool changed = read_ok && InputChanged(fileno(input), stamp);
    bool kept = read_ok && !changed && KeepOutput(fileno(input));
    int keep_error = errno;
    if (!kept)
        DiscardOutput();
    fclose(input);
    putchar('\n');
    if (!read_ok)
        return Fail(ERROR_READ, infile, Reason(read_error));
    if (changed)
        return Fail(ERROR_READ, infile, CHANGED);
    return kept ? 0 : Fail(ERROR_WRITE, outfile, Reason(keep_error));
}

// A change of the input is told before what it may have caused, a stream
// that looks damaged; a write that failed is told as such.
int Expand()
{
    printf("Expanding: %s ", filename.c_str());
    DeriveNames(".bin");
    if (OutputIsInput())
        return Fail(ERROR_WRITE, outfile, REPLACES_INPUT);
    // An output that cannot be created is reported as a file that cannot be
    // opened, as ever.
    FILE *output = CreateOutput(outfile.c_str());
    if (output == nullptr)
        return Fail(ERROR_OPEN, outfile, Reason(errno));
    FILE *stream = OpenInput(infile.c_str());
    BitFile *input = stream == nullptr ? nullptr : AttachInputBitFile(stream);
    if (input == nullptr) {
        const char *reason = stream == nullptr ? InputReason() : Reason(ENOMEM);
        fclose(output);
        DiscardOutput();
        return Fail(ERROR_WRITE, infile, reason);
    }
    expanded_stamp = StampInput(fileno(stream));
    expanded = input;
    errno = 0;
    ExpandStatus status = ExpandFile(input, output);
    int cause = errno;
    if (fclose(output) != 0 && status == EXPAND_DONE) {
        status = EXPAND_WRITE_FAILED;
        cause = errno;
    }
    bool changed = status != EXPAND_WRITE_FAILED && InputChanged(fileno(stream), expanded_stamp);
    bool kept = status == EXPAND_DONE && !changed && KeepOutput(fileno(stream));
    if (status == EXPAND_DONE && !changed && !kept) {
        status = EXPAND_WRITE_FAILED;
        cause = errno;
    }
    if (!kept)
        DiscardOutput();
    expanded = nullptr;
    CloseInputBitFile(input);
    putchar('\n');
    if (changed)
        return Fail(ERROR_READ, infile, CHANGED);
    switch (status) {
    case EXPAND_DONE:
        return 0;
    case EXPAND_WRITE_FAILED:
        return Fail(ERROR_WRITE, outfile, Reason(cause));
    case EXPAND_READ_FAILED:
        return Fail(ERROR_READ, infile, Reason(cause));
    case EXPAND_DAMAGED:
        break;
    }
    return Fail(ERROR_READ, infile, DAMAGED);
}

// The letters of the switches, either case.
const char HELP_LETTERS[] = "?Hh";
const char COMPRESS_LETTERS[] = "Cc";
const char OPERATION_LETTERS[] = "CcXx";

// Whether argument is a switch whose letter is one of letters.
bool SwitchIs(const std::string &argument, const char *letters)
{
    return IsSwitch(argument) && argument.size() > 1 && strchr(letters, argument[1]) != nullptr;
}

// What an argument asks for instead of an operation.
enum Request { REQUEST_NONE, REQUEST_USAGE, REQUEST_VERSION };

Request RequestOf(const std::string &argument)
{
    if (argument == LONG_HELP || SwitchIs(argument, HELP_LETTERS))
        return REQUEST_USAGE;
    return argument == LONG_VERSION ? REQUEST_VERSION : REQUEST_NONE;
}

// Help or the version asked for anywhere is shown with status 0, the first
// asked for if both are, unless an operation is asked for too: that is more
// likely a file whose name starts with "-h", "-?" or "--", and a run that
// did nothing must not pass for one that worked.
int HelpStatus(int argc, char *argv[])
{
    std::string asked;
    Request request = REQUEST_NONE;
    bool operation = false;
    for (int i = 1; i < argc; i++) {
        if (request == REQUEST_NONE && (request = RequestOf(argv[i])) != REQUEST_NONE)
            asked = argv[i];
        operation = operation || SwitchIs(argv[i], OPERATION_LETTERS);
    }
    if (request == REQUEST_NONE)
        return -1;
    bool version = request == REQUEST_VERSION;
    if (!operation) {
        if (version)
            puts(VERSION_LINE);
        else
            usage();
        return 0;
    }
    std::string problem = asked + (version ? ": a version switch" : ": a help switch") + " beside an operation";
    if (asked[0] == '-')
        problem += "; a file so named is given as ./" + asked;
    return UsageError(problem);
}

// Parses the arguments into filename and op: 0 when they name an operation.
// Otherwise the usage is shown and the status to end with is returned, and
// op is then not to be looked at.
int ParseArguments(int argc, char *argv[])
{
    int help_status = HelpStatus(argc, argv);
    if (help_status >= 0)
        return help_status;
    if (argc != 3)
        return UsageError("a file name and -c or -x are expected");
    bool named = false;
    for (int16_t i = 1; i < argc; i++) {
        std::string argument = argv[i];
        if (!IsSwitch(argument)) {
            if (named)
                return UsageError(argument + ": a second file name");
            named = true;
            filename = argument;
            continue;
        }
        if (!SwitchIs(argument, OPERATION_LETTERS))
            return UsageError(argument + ": unknown switch");
        int16_t chosen = SwitchIs(argument, COMPRESS_LETTERS) ? OP_COMPRESS : OP_EXPAND;
        if (op != OP_NONE)
            return UsageError(argument + ": a second operation");
        op = chosen;
    }
    return filename.empty() ? UsageError("the file name is empty") : 0;
}

}  // namespace

// Nothing is left of the output; the message, its dots before it and the
// status stay those of the bit layer. The bit layer stops the process on
// the output when compressing and on the input when expanding: the end of
// an input that changed meanwhile is that change, reported as such.
void fatal_error(const char *message)
{
    int cause = errno;
    DiscardOutput();
    if (op == OP_EXPAND && expanded != nullptr) {
        if (InputChanged(fileno(expanded->file), expanded_stamp)) {
            putchar('\n');
            exit(Fail(ERROR_READ, infile, CHANGED));
        }
        fputs(message, stdout);
        Cause(infile, InputFailed(expanded) ? Reason(cause) : TRUNCATED);
    } else {
        fputs(message, stdout);
        Cause(outfile, Reason(cause));
    }
    exit(STATUS_FATAL);
}

int main(int argc, char *argv[])
{
    TakeArguments(&argc, &argv);
    GuardOutputs();
    if (ConsoleTakesUtf8())
        box = &UTF8_BOX;
    filename.clear();
    banner();
    int parse_status = ParseArguments(argc, argv);
    if (parse_status != 0 || op == OP_NONE)
        return parse_status;
    if (_dos_findfirst(filename.c_str()) != 0)
        return Fail(ERROR_OPEN, filename, InputReason());
    int status = op == OP_COMPRESS ? Compress() : Expand();
    if (status == 0)
        puts("Operation Successful!");
    return status;
}
