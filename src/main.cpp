// lzbor: compresses a file into an LZSS bit stream (.lzq) or expands one
// back (.bin). Every text, errors included, goes to standard output.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bitio.h"
#include "lzss/lzss.h"
#include "outfile.h"

namespace {

enum : int16_t { OP_NONE = 0, OP_COMPRESS = 1, OP_EXPAND = 2 };
enum : int16_t { ERROR_OPEN = 1, ERROR_READ = 2, ERROR_WRITE = 3 };

// The banner and usage boxes are drawn with code page 437 box characters,
// written as the raw bytes.
#define TOP_LEFT "\xDA"
#define HORIZONTAL "\xC4"
#define TOP_RIGHT "\xBF"
#define VERTICAL "\xB3"
#define BOTTOM_LEFT "\xC0"
#define BOTTOM_RIGHT "\xD9"
#define H5 HORIZONTAL HORIZONTAL HORIZONTAL HORIZONTAL HORIZONTAL
#define H35 H5 H5 H5 H5 H5 H5 H5
#define H76 H35 H35 H5 HORIZONTAL
#define INDENT "                    "

const char BANNER_TITLE[] = "  Borlax LZSS Compression Utility  ";
const char BANNER_NOTICE[] = "    Exact LZSS, 8 KiB window       ";
const char BANNER_VERSION[] = "            Version: 1.0           ";
static_assert(sizeof BANNER_TITLE - 1 == 35 && sizeof BANNER_NOTICE - 1 == 35 &&
                  sizeof BANNER_VERSION - 1 == 35,
              "the banner box is 35 columns wide inside");

std::string filename;
std::string infile;
std::string outfile;
int16_t op;

void banner()
{
    puts("\n" INDENT TOP_LEFT H35 TOP_RIGHT);
    printf(INDENT VERTICAL "%s" VERTICAL "\n", BANNER_TITLE);
    printf(INDENT VERTICAL "%s" VERTICAL "\n", BANNER_NOTICE);
    printf(INDENT VERTICAL "%s" VERTICAL "\n", BANNER_VERSION);
    puts(INDENT BOTTOM_LEFT H35 BOTTOM_RIGHT "\n");
}

void usage()
{
    puts(TOP_LEFT H76 TOP_RIGHT);
    printf(VERTICAL "%34sUSAGE%37s" VERTICAL "\n", "", "");
    puts(BOTTOM_LEFT H76 BOTTOM_RIGHT "\n");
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
    size_t component = outfile.rfind('/');
    component = component == std::string::npos ? 0 : component + 1;
    size_t dot = outfile.rfind('.');
    if (dot != std::string::npos && dot > component)
        outfile.erase(dot);
    outfile += extension;
}

// True when writing outfile would clobber infile, under its own name or
// through another link to the same file.
bool OutputIsInput()
{
    struct stat in_stat, out_stat;
    return stat(infile.c_str(), &in_stat) == 0 && stat(outfile.c_str(), &out_stat) == 0 &&
           in_stat.st_dev == out_stat.st_dev && in_stat.st_ino == out_stat.st_ino;
}

int Compress()
{
    printf("Compressing: %s ", filename.c_str());
    DeriveNames(".lzq");
    if (OutputIsInput())
        return error(ERROR_WRITE);
    FILE *input = OpenInput(infile.c_str());
    if (input == nullptr)
        return error(ERROR_OPEN);
    FILE *stream = CreateOutput(outfile.c_str());
    if (stream == nullptr)
        return error(ERROR_WRITE);
    BitFile *output = AttachOutputBitFile(stream);
    if (output == nullptr) {
        DiscardOutput();
        return error(ERROR_WRITE);
    }
    bool read_ok = CompressFile(input, output);
    CloseOutputBitFile(output);
    if (read_ok)
        KeepOutput(fileno(input));
    else
        DiscardOutput();
    fclose(input);
    putchar('\n');
    return read_ok ? 0 : error(ERROR_READ);
}

int Expand()
{
    printf("Expanding: %s ", filename.c_str());
    DeriveNames(".bin");
    if (OutputIsInput())
        return error(ERROR_WRITE);
    FILE *output = CreateOutput(outfile.c_str());
    // An output that cannot be created is reported as a file that cannot be
    // opened, as ever; a name that something took back in the meantime is a
    // write refused.
    if (output == nullptr)
        return error(errno == EEXIST ? ERROR_WRITE : ERROR_OPEN);
    FILE *stream = OpenInput(infile.c_str());
    BitFile *input = stream == nullptr ? nullptr : AttachInputBitFile(stream);
    if (input == nullptr) {
        fclose(output);
        DiscardOutput();
        return error(ERROR_WRITE);
    }
    ExpandStatus status = ExpandFile(input, output);
    if (fclose(output) != 0 && status == EXPAND_DONE)
        status = EXPAND_WRITE_FAILED;
    if (status == EXPAND_DONE)
        KeepOutput(fileno(input->file));
    else
        DiscardOutput();
    CloseInputBitFile(input);
    putchar('\n');
    if (status == EXPAND_DONE)
        return 0;
    return error(status == EXPAND_WRITE_FAILED ? ERROR_WRITE : ERROR_READ);
}

}  // namespace

void fatal_error(const char *message)
{
    fputs(message, stdout);
    exit(-1);
}

int main(int argc, char *argv[])
{
    GuardOutputs();
    filename.clear();
    banner();
    if (argc != 3) {
        usage();
        return 0;
    }
    for (int16_t i = 1; i < argc; i++) {
        std::string argument = argv[i];
        if (!IsSwitch(argument)) {
            if (!filename.empty()) {
                usage();
                return 0;
            }
            filename = argument;
            continue;
        }
        int16_t chosen;
        switch (argument.size() > 1 ? argument[1] : '\0') {
        case 'C':
        case 'c':
            chosen = OP_COMPRESS;
            break;
        case 'X':
        case 'x':
            chosen = OP_EXPAND;
            break;
        default:  // "?", "H", "h", and anything unknown
            usage();
            return 0;
        }
        if (op != OP_NONE) {
            usage();
            return 0;
        }
        op = chosen;
    }
    if (filename.empty() || op == OP_NONE) {
        usage();
        return 0;
    }
    if (_dos_findfirst(filename.c_str()) != 0)
        return error(ERROR_OPEN);
    int status = op == OP_COMPRESS ? Compress() : Expand();
    if (status == 0)
        puts("Operation Successful!");
    return status;
}
