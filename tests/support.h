// Helpers shared by the tests: scratch folders, whole-file I/O, running the
// built tool, and fresh codec state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lzss/lzss.h"

using Bytes = std::string;

// A scratch folder removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

Bytes ReadFile(const std::string &path);
void WriteFile(const std::string &path, const Bytes &data);
bool Exists(const std::string &path);
Bytes Hex(const Bytes &data);
Bytes FromHex(const std::string &hex);

struct RunResult {
    int status;  // the exit status, or -1 when a signal ended the run
    Bytes out;
    int signal;  // the signal that ended the run, or 0
    Bytes err;   // what it wrote on standard error
};
struct RunOptions {
    // Drops root to the user nobody, so that permissions hold; the folder
    // must then be open to others.
    bool unprivileged = false;
    // When not negative, the file-size limit (as ulimit -f sets it): a write
    // past this many bytes raises SIGXFSZ, whose default ends the process.
    long file_size_limit = -1;
    // The console is a pipe whose reader has gone.
    bool console_closed = false;
    // Standard input and output are closed when the tool starts.
    bool console_shut = false;
    // The console is a pipe of one page that is read only once the run
    // ends, so that a run which prints more blocks there.
    bool console_small = false;
    // A command that runs the tool, such as a tracer with its options; the
    // tool and its arguments follow it.
    std::vector<std::string> wrapper = {};
    // The console is a terminal (a pseudo-terminal that passes the bytes
    // unchanged) rather than a pipe.
    bool console_terminal = false;
    // When set, the locale of the run, as LANG with LC_ALL and LC_CTYPE
    // unset; otherwise the tests' own environment.
    const char *locale = nullptr;
};
// Runs the built lzbor with the given arguments inside folder dir.
RunResult RunLzbor(const std::string &dir, const std::vector<std::string> &args,
                   const RunOptions &options = {});
// The same in two steps, for a test that acts on the running tool.
struct Running {
    int pid;
    int console;  // read end of its standard output, or -1
    int errors;   // read end of its standard error
};
Running StartLzbor(const std::string &dir, const std::vector<std::string> &args,
                   const RunOptions &options = {});
RunResult FinishLzbor(const Running &running);

// The window, the tree and the match engine's state are zero in a fresh
// process; in-process tests that run the codec more than once clear them in
// between. The match engine's figures are cleared too, and its check mode is
// on: a fast step that disagrees with the tree's own steps ends the test
// process.
void ResetCodec();
// One run of the codec between a stream and a named file, the progress dots
// captured and dropped; the codec's own verdict is returned.
bool CompressInto(FILE *input, const std::string &output);
ExpandStatus ExpandInto(const std::string &input, FILE *output);
// Compression and expansion of byte strings through the codec's interfaces.
Bytes CompressBytes(const Bytes &input);
Bytes ExpandBytes(const Bytes &stream);

// Tokens of a stream as the format defines them, read independently of the
// codec: 1 + 8-bit literal, or 0 + 13-bit position + 4-bit length - 3, and a
// position of 0 ends the stream. Only zero padding may follow the end token.
struct Token {
    bool literal;
    int value;       // the byte of a literal, the position of a match
    int length;      // of a match
    size_t end_bit;  // the stream's bits up to the token's end
};
std::vector<Token> Tokens(const Bytes &stream);
// The bytes tokens stand for: a window of 8192 zero bytes, byte n of the
// output at position (n + 1) mod 8192, matches copied a byte at a time.
Bytes Decode(const std::vector<Token> &tokens);

// Writes tokens the same way, for streams the compressor would not make.
class StreamWriter {
public:
    void Bits(uint32_t value, int count);
    void Literal(int byte) { Bits(0x100 | byte, 9); }
    void Match(int position, int length) { Bits(position << 4 | (length - 3), 18); }
    Bytes End()
    {
        Bits(0, 14);
        return bytes_;
    }

private:
    Bytes bytes_;
    size_t bits_ = 0;
};

// Deterministic noise: size bytes below alphabet.
Bytes RandomBytes(uint32_t seed, size_t size, int alphabet = 256);

// Runs body with standard output sent to a file and returns what it printed.
Bytes CaptureStdout(const std::function<void()> &body);

// The reference input of the compressor: 30000 letters a..d from a linear
// congruential generator.
Bytes ReferenceInput();
