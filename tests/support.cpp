/*
 * Helpers for the tests: scratch folders, whole-file reads and writes, hex text, running the built
 * tool as a child process, in-process codec runs, and a reader, decoder and writer of the stream
 * format that work apart from the codec. A run of the tool is StartLzbor, which forks and wires
 * standard output and error to pipes as the options ask, followed by exactly one FinishLzbor,
 * which drains both pipes, closes them and reaps the child. In-process runs go through Transform,
 * which clears the codec's global state with ResetCodec first and sends its progress text through
 * CaptureStdout.
 */
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "bitio.h"
#include "lzss/engine.h"
#include "lzss/index.h"
#include "lzss/lzss.h"
#include "lzss/tree.h"

// The front end's reporter ends the process the same way; here it writes to
// the error stream, where death tests look for it.
void fatal_error(const char *message)
{
    fputs(message, stderr);
    // The status is taken modulo 256, so a run that ends here reports 255.
    exit(-1);
}

TempDir::TempDir()
{
    // mkdtemp overwrites the six X's in place, which is why the writable buffer of the string is
    // passed.
    std::string pattern = (std::filesystem::temp_directory_path() / "lzbor-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Tests may leave the folder at 0555; without write permission restored, remove_all could not
    // delete its entries. Errors are ignored so that the destructor never throws.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

Bytes ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty result rather than an error.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &path, const Bytes &data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool Exists(const std::string &path)
{
    struct stat st;
    // lstat, so that a symbolic link counts as existing even when its target does not.
    return lstat(path.c_str(), &st) == 0;
}

Bytes Hex(const Bytes &data)
{
    static const char digits[] = "0123456789ABCDEF";
    Bytes text;
    for (unsigned char c : data) {
        if (!text.empty())
            text += ' ';
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

Bytes FromHex(const std::string &hex)
{
    Bytes data;
    // Expects pairs of digits a space apart: for "B0 80 00" (8 characters) i takes 0, 3 and 6,
    // giving three bytes; a lone trailing digit is ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 3)
        data += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return data;
}

// A pseudo-terminal as a pipe: the end read from, then the end written to,
// neither of them the tests' controlling terminal. Raw output, so that a
// line ends in "\n" alone, as in a pipe.
void OpenTerminal(int fds[2])
{
    fds[0] = posix_openpt(O_RDWR | O_NOCTTY);
    // Any failed step leaves the name null, so fds[1] becomes -1 and the check below throws.
    const char *name = fds[0] < 0 || grantpt(fds[0]) != 0 || unlockpt(fds[0]) != 0 ? nullptr : ptsname(fds[0]);
    fds[1] = name == nullptr ? -1 : open(name, O_RDWR | O_NOCTTY);
    termios settings;
    if (fds[1] < 0 || tcgetattr(fds[1], &settings) != 0)
        throw std::runtime_error("no pseudo-terminal");
    // Without OPOST cleared the terminal would turn each "\n" into "\r\n".
    settings.c_oflag &= ~OPOST;
    tcsetattr(fds[1], TCSANOW, &settings);
}

Running StartLzbor(const std::string &dir, const std::vector<std::string> &args,
                   const RunOptions &options)
{
    int pipe_fds[2];
    if (options.console_terminal)
        OpenTerminal(pipe_fds);
    else if (pipe(pipe_fds) != 0)
        throw std::runtime_error("pipe failed");
    // A pipe, out of reach of a file-size limit.
    int error_fds[2];
    if (pipe(error_fds) != 0)
        throw std::runtime_error("pipe failed");
    // A pipe of one page blocks the tool once it has printed that much, until FinishLzbor reads
    // it.
    if (options.console_small)
        fcntl(pipe_fds[1], F_SETPIPE_SZ, static_cast<int>(sysconf(_SC_PAGESIZE)));
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        dup2(error_fds[1], STDERR_FILENO);
        // The child must not keep the read ends: with one left open, the console of console_closed
        // would still have a reader.
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        close(error_fds[0]);
        close(error_fds[1]);
        // Closed after the dup2 calls, so the tool starts with descriptors 0 and 1 free while
        // standard error stays the pipe.
        if (options.console_shut) {
            close(STDIN_FILENO);
            close(STDOUT_FILENO);
        }
        std::vector<char *> argv;
        // The wrapper comes first and execvp searches PATH, so a tracer given by name runs the
        // tool as its argument.
        for (const std::string &arg : options.wrapper)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(const_cast<char *>(LZBOR_BINARY));
        for (const std::string &arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        const gid_t nobody = 65534;
        // The group is dropped first, since after setuid the process may no longer change it; 126,
        // 125 and 127 mark setup failures apart from the tool's own statuses.
        if (options.unprivileged && geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0))
            _exit(126);
        if (options.locale != nullptr) {
            setenv("LANG", options.locale, 1);
            unsetenv("LC_ALL");
            unsetenv("LC_CTYPE");
        }
        if (options.file_size_limit >= 0) {
            // Soft and hard limits are both set, so the tool cannot raise the limit again.
            rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                         static_cast<rlim_t>(options.file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(125);
        }
        if (chdir(dir.c_str()) == 0)
            execvp(argv[0], argv.data());
        _exit(127);
    }
    // Once the parent's write ends are closed, each pipe reaches end of file when the child and
    // anything it started are gone.
    close(pipe_fds[1]);
    close(error_fds[1]);
    // The only read end is closed, so the tool's writes to its console find no reader.
    if (options.console_closed) {
        close(pipe_fds[0]);
        pipe_fds[0] = -1;
    }
    return {pid, pipe_fds[0], error_fds[0]};
}

// Both pipes are read as they fill, until both are closed.
RunResult FinishLzbor(const Running &running)
{
    RunResult result{-1, {}, 0, {}};
    // poll ignores an entry whose descriptor is negative, so a console of -1 is simply never read.
    struct pollfd pipes[2] = {{running.console, POLLIN, 0}, {running.errors, POLLIN, 0}};
    Bytes *texts[2] = {&result.out, &result.err};
    char buffer[65536];
    while (pipes[0].fd >= 0 || pipes[1].fd >= 0) {
        // An interrupted poll is retried; any other failure stops reading.
        if (poll(pipes, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            if (pipes[i].fd < 0 || pipes[i].revents == 0)
                continue;
            // A hang-up also sets revents; the read then returns 0 and the pipe is closed, as on a
            // read error.
            ssize_t n = read(pipes[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                texts[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(pipes[i].fd);
                pipes[i].fd = -1;
            }
        }
    }
    int status = 0;
    // Reaped only after both pipes close, so a child blocked on a full pipe can still finish.
    waitpid(running.pid, &status, 0);
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    // A sanitizer's report, which would otherwise go unseen.
    if (result.signal == SIGABRT)
        fputs(result.err.c_str(), stderr);
    return result;
}

RunResult RunLzbor(const std::string &dir, const std::vector<std::string> &args, const RunOptions &options)
{
    return FinishLzbor(StartLzbor(dir, args, options));
}

// StartEngine sets only what the engine needs for a proper start; its hints
// of the last run, and tables it rebuilds only when they may hold entries,
// are cleared here as a fresh process finds them.
void ResetCodec()
{
    memset(window, 0, sizeof window);
    memset(tree, 0, sizeof tree);
    memset(&engine, 0, sizeof engine);
    engine_stats = {};
    engine_check = true;
}

bool CompressInto(FILE *input, const std::string &output)
{
    bool ok = false;
    // The output is closed even when compression fails; the dots printed on the way are dropped.
    CaptureStdout([&] {
        BitFile *out = OpenOutputBitFile(output.c_str());
        ok = CompressFile(input, out);
        CloseOutputBitFile(out);
    });
    return ok;
}

ExpandStatus ExpandInto(const std::string &input, FILE *output)
{
    ExpandStatus status = EXPAND_DONE;
    CaptureStdout([&] {
        BitFile *in = OpenInputBitFile(input.c_str());
        status = ExpandFile(in, output);
        CloseInputBitFile(in);
    });
    return status;
}

namespace {

// Runs the codec between two files of a scratch folder.
Bytes Transform(const Bytes &input, bool compress)
{
    TempDir dir;
    WriteFile(dir / "in", input);
    ResetCodec();
    // Compression reads "in" through this stream and writes "out" by name; expansion does the
    // reverse. fclose flushes the stream before "out" is read back.
    FILE *file = fopen((dir / (compress ? "in" : "out")).c_str(), compress ? "rb" : "wb");
    bool ok = compress ? CompressInto(file, dir / "out") : ExpandInto(dir / "in", file) == EXPAND_DONE;
    fclose(file);
    if (!ok)
        throw std::runtime_error("codec reported failure");
    return ReadFile(dir / "out");
}

}  // namespace

Bytes CompressBytes(const Bytes &input)
{
    return Transform(input, true);
}

Bytes ExpandBytes(const Bytes &stream)
{
    return Transform(stream, false);
}

Bytes CaptureStdout(const std::function<void()> &body)
{
    TempDir dir;
    std::string capture = dir / "stdout";
    // Flushed before and after, so earlier text reaches the real standard output and the body's
    // text reaches the file before descriptor 1 is restored.
    fflush(stdout);
    int saved_stdout = dup(STDOUT_FILENO);
    int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    body();
    fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    return ReadFile(capture);
}

Bytes RandomBytes(uint32_t seed, size_t size, int alphabet)
{
    std::mt19937 random(seed);
    Bytes data(size, '\0');
    for (char &c : data)
        c = static_cast<char>(random() % alphabet);
    return data;
}

Bytes ReferenceInput()
{
    Bytes data;
    uint32_t x = 1;
    for (int i = 0; i < 30000; i++) {
        // Each letter comes from bits 16 and 17 of the 31-bit state.
        x = (x * 1103515245u + 12345u) & 0x7FFFFFFFu;
        data += static_cast<char>('a' + ((x >> 16) & 3));
    }
    return data;
}

std::vector<Token> Tokens(const Bytes &stream)
{
    size_t bit = 0;
    // Bits are read most significant first within each byte, and reading past the stream's last
    // byte throws.
    auto take = [&](int count) {
        int value = 0;
        for (int i = 0; i < count; i++, bit++) {
            if (bit / 8 >= stream.size())
                throw std::runtime_error("stream ends before its end token");
            value = value << 1 | ((static_cast<unsigned char>(stream[bit / 8]) >> (7 - bit % 8)) & 1);
        }
        return value;
    };
    std::vector<Token> tokens;
    for (;;) {
        if (take(1)) {
            int byte = take(8);
            // end_bit is the bit count after the token; (end_bit + 7) / 8 is the number of stream
            // bytes it needs.
            tokens.push_back({true, byte, 1, bit});
            continue;
        }
        // A match's length field holds 0..15 for lengths 3..18; the end token has no length bits,
        // so a flag of 0 and thirteen zero bits end the stream.
        int position = take(13);
        if (position == 0)
            break;
        int length = take(4) + 3;
        tokens.push_back({false, position, length, bit});
    }
    // A non-fatal check: the tokens are still returned, and the padding bits' values are not
    // examined.
    EXPECT_EQ((bit + 7) / 8, stream.size()) << "only padding follows the end token";
    return tokens;
}

Bytes Decode(const std::vector<Token> &tokens)
{
    Bytes window(8192, '\0');
    Bytes output;
    auto emit = [&](char c) {
        output += c;
        // After the append, size() is n for byte n, so the byte lands at position n mod 8192;
        // copying a byte at a time lets a match read bytes it has just written.
        window[output.size() % 8192] = c;
    };
    for (const Token &token : tokens) {
        if (token.literal) {
            emit(static_cast<char>(token.value));
            continue;
        }
        for (int k = 0; k < token.length; k++)
            emit(window[(token.value + k) % 8192]);
    }
    return output;
}

void StreamWriter::Bits(uint32_t value, int count)
{
    // Each new byte starts as zero and only 1 bits are set into it; for example, Literal(0) writes
    // Bits(0x100, 9), which gives the bytes 80 00 with 7 bits of the second byte still free.
    for (int i = count - 1; i >= 0; i--) {
        if (bits_ % 8 == 0)
            bytes_ += '\0';
        if ((value >> i) & 1)
            bytes_.back() = static_cast<char>(bytes_.back() | (0x80 >> (bits_ % 8)));
        bits_++;
    }
}
