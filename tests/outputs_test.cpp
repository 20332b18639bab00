// The files the tool writes and the files it leaves alone: inputs it
// cannot read, outputs it cannot write, a full disk, what an output name
// held, permissions and times, signals, the rename and the folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "cli_support.h"


namespace {

TEST(CommandLine, ReportsAFileThatCannotBeOpenedAndCreatesNothing)
{
    TempDir dir;
    fs::create_directory(dir / "folder.d");
    ASSERT_EQ(mkfifo((dir / "pipe.fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", dir / "null.dev");
    const std::pair<const char *, const char *> cases[] = {{"missing.dat", "No such file or directory"},
        {"folder.d", "Is a directory"}, {"pipe.fifo", "not a regular file"}, {"null.dev", "not a regular file"}};
    for (const auto &[name, reason] : cases) {
        for (const char *op : {"-c", "-x"}) {
            RunResult run = RunLzbor(dir.path(), {name, op});
            EXPECT_EQ(run.status, 1) << name << op;
            EXPECT_EQ(run.out, BANNER + "finding " + name + "\nError attempting to open " + name + ".\n");
            EXPECT_EQ(run.err, "lzbor: " + Bytes(name) + ": " + reason + "\n");
        }
    }
    EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"folder.d", "pipe.fifo", "null.dev"}));
}

TEST(CommandLine, ReportsAFileWithoutReadPermission)
{
    TempDir dir;
    chmod(dir.path().c_str(), 0777);
    WriteFile(dir / "secret.dat", "abc");
    chmod((dir / "secret.dat").c_str(), 0200);
    RunResult run = RunLzbor(dir.path(), {"secret.dat", "-c"}, {true});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, BANNER + "finding secret.dat\nError attempting to open secret.dat.\n");
    EXPECT_EQ(run.err, "lzbor: secret.dat: Permission denied\n");
    EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"secret.dat"});
}

TEST(CommandLine, RefusesToWriteOverItsInput)
{
    TempDir dir;
    Bytes stream = FromHex("B0 D8 AC 60 00 B0 00 00");
    WriteFile(dir / "x.lzq", stream);
    WriteFile(dir / "x.bin", stream);
    WriteFile(dir / "h.lzq", stream);
    fs::create_hard_link(dir / "h.lzq", dir / "h.bin");
    fs::create_symlink("s.lzq", dir / "s.bin");
    WriteFile(dir / "s.lzq", stream);
    struct Case {
        const char *name;
        const char *op;
        const char *output;
    } cases[] = {{"x.lzq", "-c", "x.lzq"}, {"x.bin", "-x", "x.bin"}, {"h.lzq", "-x", "h.bin"},
                 {"s.lzq", "-x", "s.bin"}, {"s.bin", "-x", "s.bin"}};
    for (const Case &c : cases) {
        RunResult run = RunLzbor(dir.path(), {c.name, c.op});
        EXPECT_EQ(run.status, 3) << c.name;
        EXPECT_EQ(run.out, BANNER + "finding " + c.name + "\nFound\n" +
                               (c.op[1] == 'c' ? "Compressing: " : "Expanding: ") + c.name +
                               " Error writing " + c.name + ".\n");
        EXPECT_EQ(run.err, "lzbor: " + Bytes(c.output) + ": would replace the input\n");
    }
    for (const char *name : {"x.lzq", "x.bin", "h.lzq", "s.lzq"})
        EXPECT_EQ(ReadFile(dir / name), stream) << name;
}

TEST(CommandLine, ReportsOutputsThatCannotBeCreated)
{
    TempDir dir;
    WriteFile(dir / "x.dat", "abc");
    WriteFile(dir / "y.lzq", FromHex("B0 80 00"));
    fs::create_directory(dir / "x.lzq");
    fs::create_directory(dir / "y.bin");
    RunResult run = RunLzbor(dir.path(), {"x.dat", "-c"});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, BANNER + "finding x.dat\nFound\nCompressing: x.dat Error writing x.dat.\n");
    EXPECT_EQ(run.err, "lzbor: x.lzq: Is a directory\n");
    run = RunLzbor(dir.path(), {"y.lzq", "-x"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, BANNER + "finding y.lzq\nFound\nExpanding: y.lzq Error attempting to open y.lzq.\n");
    EXPECT_EQ(run.err, "lzbor: y.bin: Is a directory\n");
    EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"x.dat", "x.lzq", "y.lzq", "y.bin"}));

}

TEST(CommandLine, ReportsAFolderWithoutWritePermission)
{
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    WriteFile(dir / "z.dat", "abc");
    WriteFile(dir / "z.lzq", FromHex("B0 80 00"));
    chmod(dir.path().c_str(), 0555);
    RunResult run = RunLzbor(dir.path(), {"z.dat", "-c"}, {true});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, BANNER + "finding z.dat\nFound\nCompressing: z.dat Error writing z.dat.\n");
    EXPECT_EQ(run.err, "lzbor: z.lzq: Permission denied\n");
    run = RunLzbor(dir.path(), {"z.lzq", "-x"}, {true});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, BANNER + "finding z.lzq\nFound\nExpanding: z.lzq Error attempting to open z.lzq.\n");
    EXPECT_EQ(run.err, "lzbor: z.bin: Permission denied\n");
    EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"z.dat", "z.lzq"}));
}

// A file-size limit of 0 lets the output be created and refuses every write
// that reaches it. What the output name held stays as it was, and nothing
// else is left.
TEST(CommandLine, ReportsAFullDisk)
{
    TempDir dir;
    WriteFile(dir / "small.dat", "abcabcabcabc");
    WriteFile(dir / "big.dat", RandomBytes(2, 1 << 20));
    RunOptions full;
    full.file_size_limit = 0;

    WriteFile(dir / "small.lzq", "before");
    RunResult run = RunLzbor(dir.path(), {"small.dat", "-c"}, full);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, BANNER + "finding small.dat\nFound\nCompressing: small.dat .Fatal error in CloseBitFile!\n");
    EXPECT_EQ(run.err, "lzbor: small.lzq: File too large\n");
    EXPECT_EQ(ReadFile(dir / "small.lzq"), "before");
    run = RunLzbor(dir.path(), {"big.dat", "-c"}, full);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out.substr(run.out.size() - 27), ".Fatal error in OutputBit!\n");
    EXPECT_EQ(run.err, "lzbor: big.lzq: File too large\n");
    EXPECT_FALSE(Exists(dir / "big.lzq")) << "a fatal stop leaves nothing";
    // As when each byte went through the 4096-byte buffer stdio gives the
    // file: the dots stop before byte 20480, whose put found the buffer full
    // and could not flush it, though the output is written in larger blocks.
    RunOptions partly_full;
    partly_full.file_size_limit = 20000;
    run = RunLzbor(dir.path(), {"big.dat", "-c"}, partly_full);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, BANNER + "finding big.dat\nFound\nCompressing: big.dat " + Dots(20480) +
                           "Fatal error in OutputBit!\n");
    EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"small.dat", "small.lzq", "big.dat"}));

    // Expansions into the full disk: a small one fails only when its output
    // is closed, a big one on the way.
    WriteFile(dir / "tiny.lzq", FromHex("B0 D8 AC 60 00 B0 00 00"));
    WriteFile(dir / "tiny.bin", "before");
    run = RunLzbor(dir.path(), {"tiny.lzq", "-x"}, full);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, BANNER + "finding tiny.lzq\nFound\nExpanding: tiny.lzq .\nError writing tiny.lzq.\n");
    EXPECT_EQ(run.err, "lzbor: tiny.bin: File too large\n");
    EXPECT_EQ(ReadFile(dir / "tiny.bin"), "before");

    ASSERT_EQ(RunLzbor(dir.path(), {"big.dat", "-c"}).status, 0);
    size_t stream_size = fs::file_size(dir / "big.lzq");
    WriteFile(dir / "big.bin", "before");
    run = RunLzbor(dir.path(), {"big.lzq", "-x"}, full);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "lzbor: big.bin: File too large\n");
    Bytes head = BANNER + "finding big.lzq\nFound\nExpanding: big.lzq ";
    ASSERT_GT(run.out.size(), head.size());
    EXPECT_EQ(run.out.substr(0, head.size()), head);
    Bytes tail = "\nError writing big.lzq.\n";
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
    // As when each byte went through the 4096-byte buffer stdio gives the
    // file: the dots stop at the token that made output byte 4096.
    size_t produced = 0, used = 0;
    for (const Token &token : Tokens(ReadFile(dir / "big.lzq"))) {
        produced += token.length;
        used = (token.end_bit + 7) / 8;
        if (produced > 4096)
            break;
    }
    EXPECT_EQ(run.out.substr(head.size()), Dots(used) + tail);
    EXPECT_LT(used, stream_size);
    EXPECT_EQ(ReadFile(dir / "big.bin"), "before");
    EXPECT_EQ(Temporary(dir.path()), "");
}

// The tool's own memory: a regular file whose first read fails.
TEST(CommandLine, ReportsAnInputThatCannotBeReadAndRemovesTheOutput)
{
    TempDir dir;
    fs::create_symlink("/proc/self/mem", dir / "mem.dat");
    RunResult run = RunLzbor(dir.path(), {"mem.dat", "-c"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, BANNER + "finding mem.dat\nFound\nCompressing: mem.dat .\nError reading mem.dat.\n");
    EXPECT_EQ(run.err, "lzbor: mem.dat: Input/output error\n");
    EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"mem.dat"});
    // Reads of this process's own memory at offset 0 fail, as a bad disk
    // would: no truncated archive, but a read error.
    fs::create_symlink("/proc/self/mem", dir / "mem.lzq");
    run = RunLzbor(dir.path(), {"mem.lzq", "-x"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, BANNER + "finding mem.lzq\nFound\nExpanding: mem.lzq \nError reading mem.lzq.\n");
    EXPECT_EQ(run.err, "lzbor: mem.lzq: Input/output error\n");
    EXPECT_FALSE(Exists(dir / "mem.bin"));
}

// Writing through what the name held would change another file, wait for
// a reader or feed a device.
TEST(CommandLine, ReplacesWhateverTheOutputNameHolds)
{
    TempDir dir;
    WriteFile(dir / "other", "kept");
    const std::pair<const char *, std::function<int(const std::string &)>> kinds[] = {
        {"file", [](const std::string &name) { WriteFile(name, "old"); return 0; }},
        {"link", [&](const std::string &name) { return symlink((dir / "other").c_str(), name.c_str()); }},
        {"hard", [&](const std::string &name) { return link((dir / "other").c_str(), name.c_str()); }},
        {"fifo", [](const std::string &name) { return mkfifo(name.c_str(), 0666); }},
        {"null", [](const std::string &name) { return symlink("/dev/null", name.c_str()); }},
        {"device", [](const std::string &name) { return mknod(name.c_str(), S_IFCHR | 0666, makedev(1, 3)); }}};
    for (const auto &[kind, make] : kinds) {
        for (bool compress : {true, false}) {
            std::string stem = std::string(compress ? "c-" : "x-") + kind;
            std::string output = dir / (stem + (compress ? ".lzq" : ".bin"));
            WriteFile(dir / (stem + (compress ? ".dat" : ".lzq")),
                      compress ? "abcabcabcabc" : FromHex("B0 D8 AC 60 00 B0 00 00"));
            ASSERT_EQ(make(output), 0) << stem;
            RunResult run = RunLzbor(dir.path(), {stem + (compress ? ".dat" : ".lzq"), compress ? "-c" : "-x"});
            EXPECT_EQ(run.status, 0) << stem;
            struct stat output_stat;
            EXPECT_TRUE(lstat(output.c_str(), &output_stat) == 0 && S_ISREG(output_stat.st_mode)) << stem;
            EXPECT_EQ(Hex(ReadFile(output)), compress ? "B0 D8 AC 60 00 B0 00 00" : Hex("abcabcabcabc")) << stem;
        }
    }
    EXPECT_EQ(ReadFile(dir / "other"), "kept");
}

std::string ModeAndTime(const std::string &name)
{
    struct stat file_stat;
    if (stat(name.c_str(), &file_stat) != 0)
        return "none";
    char text[64];
    snprintf(text, sizeof text, "%04o %lld.%09ld", static_cast<unsigned>(file_stat.st_mode & 07777),
             static_cast<long long>(file_stat.st_mtim.tv_sec), file_stat.st_mtim.tv_nsec);
    return text;
}

void SetModeAndTime(const std::string &name, mode_t mode, time_t seconds)
{
    chmod(name.c_str(), mode);
    const decltype(stat::st_mtim) times[2] = {{seconds, 0}, {seconds, 123456789}};
    utimensat(AT_FDCWD, name.c_str(), times, 0);
}

std::string Owner(const std::string &name)
{
    struct stat file_stat;
    if (stat(name.c_str(), &file_stat) != 0)
        return "none";
    return std::to_string(file_stat.st_uid) + ":" + std::to_string(file_stat.st_gid);
}

// As gzip does: a private file stays private, a program stays runnable; a
// set-user-ID bit is not passed on. Run by root, the output keeps the owner
// and group of its source.
TEST(CommandLine, GivesTheOutputThePermissionsAndTimeOfItsSource)
{
    TempDir dir;
    WriteFile(dir / "real.dat", "abcabcabcabc");
    SetModeAndTime(dir / "real.dat", 0640, 1000000000);
    fs::create_symlink("real.dat", dir / "prog.dat");
    ASSERT_EQ(RunLzbor(dir.path(), {"prog.dat", "-c"}).status, 0);
    EXPECT_EQ(ModeAndTime(dir / "prog.lzq"), "0640 1000000000.123456789");
    SetModeAndTime(dir / "prog.lzq", 04751, 1500000000);
    ASSERT_EQ(RunLzbor(dir.path(), {"prog.lzq", "-x"}).status, 0);
    EXPECT_EQ(ModeAndTime(dir / "prog.bin"), "0751 1500000000.123456789");
    EXPECT_EQ(ReadFile(dir / "prog.bin"), "abcabcabcabc");
    EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"real.dat", "prog.dat", "prog.lzq", "prog.bin"}));

    if (geteuid() != 0)
        GTEST_SKIP() << "the owner of the output is given only by root";
    const std::string nobody = "65534:65534";
    ASSERT_EQ(chown((dir / "real.dat").c_str(), 65534, 65534), 0);
    ASSERT_EQ(RunLzbor(dir.path(), {"prog.dat", "-c"}).status, 0);
    EXPECT_EQ(Owner(dir / "prog.lzq"), nobody);
    EXPECT_EQ(ModeAndTime(dir / "prog.lzq"), "0640 1000000000.123456789");
    ASSERT_EQ(chmod((dir / "prog.lzq").c_str(), 06755), 0);
    ASSERT_EQ(RunLzbor(dir.path(), {"prog.lzq", "-x"}).status, 0);
    EXPECT_EQ(Owner(dir / "prog.bin"), nobody);
    EXPECT_EQ(ModeAndTime(dir / "prog.bin").substr(0, 4), "0755");
}

// A long run whose console is closed completes, and with its standard
// input and output shut at start, none of its texts lands in the output.
// One that a signal stops, or whose input changes, while it is held up on
// a console that nobody reads yet, leaves what the output name held as it
// was and no temporary, which until then is readable by its owner only.
TEST(CommandLine, ClosedConsolesAndSignals)
{
    TempDir dir;
    // More than a page of dots in each direction.
    Bytes input = RandomBytes(7, 20 << 20);
    WriteFile(dir / "big.dat", input);
    RunOptions closed, shut;
    closed.console_closed = true;
    shut.console_shut = true;
    Bytes stream;
    for (const RunOptions &options : {closed, shut}) {
        for (const std::vector<std::string> &args : {std::vector<std::string>{"big.dat", "-c"}, {"big.lzq", "-x"}}) {
            RunResult run = RunLzbor(dir.path(), args, options);
            EXPECT_EQ(run.status, 0) << args[0];
            EXPECT_EQ(run.signal, 0) << args[0];
        }
        EXPECT_TRUE(ReadFile(dir / "big.bin") == input) << options.console_shut;
        Bytes made = ReadFile(dir / "big.lzq");
        EXPECT_TRUE(stream.empty() || made == stream) << options.console_shut;
        stream = made;
    }

    enum Change { NO_CHANGE, TRUNCATE, APPEND };
    struct Case {
        const char *input;
        const char *op;
        const char *output;
        int signal;
        Change change;
    } cases[] = {{"big.lzq", "-x", "big.bin", SIGTERM, NO_CHANGE},
                 {"big.dat", "-c", "big.lzq", SIGINT, NO_CHANGE},
                 {"big.dat", "-c", "big.lzq", SIGTERM, NO_CHANGE},
                 {"big.dat", "-c", "big.lzq", SIGHUP, NO_CHANGE},
                 {"big.dat", "-c", "big.lzq", SIGUSR1, NO_CHANGE},
                 {"big.lzq", "-x", "big.bin", SIGALRM, NO_CHANGE},
                 {"big.dat", "-c", "big.lzq", 0, TRUNCATE},
                 {"big.dat", "-c", "big.lzq", 0, APPEND},
                 {"big.lzq", "-x", "big.bin", 0, TRUNCATE},
                 {"big.lzq", "-x", "big.bin", 0, APPEND}};
    RunOptions small;
    small.console_small = true;
    for (const Case &c : cases) {
        std::string what = std::string(c.input) + " " + c.op + " " + std::to_string(c.signal) + " " +
                           std::to_string(c.change);
        WriteFile(dir / c.input, c.op[1] == 'c' ? input : stream);
        WriteFile(dir / c.output, "before");
        Running running = StartLzbor(dir.path(), {c.input, c.op}, small);
        // Once the temporary has bytes, the input has been read from.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string temporary;
        struct stat temporary_stat = {};
        while (std::chrono::steady_clock::now() < deadline &&
               ((temporary = Temporary(dir.path())).empty() || stat(temporary.c_str(), &temporary_stat) != 0 ||
                temporary_stat.st_size == 0))
            usleep(1000);
        EXPECT_EQ(ModeAndTime(temporary).substr(0, 4), "0600") << what;
        if (c.change == TRUNCATE) {
            EXPECT_EQ(truncate((dir / c.input).c_str(), 1 << 20), 0);
        }
        if (c.change == APPEND)
            std::ofstream(dir / c.input, std::ios::binary | std::ios::app) << "more";
        if (c.signal != 0)
            kill(running.pid, c.signal);
        RunResult run = FinishLzbor(running);
        EXPECT_EQ(run.signal, c.signal) << what;
        if (c.change != NO_CHANGE) {
            EXPECT_EQ(run.status, 2) << what;
            Bytes tail = "\nError reading " + Bytes(c.input) + ".\n";
            EXPECT_EQ(run.out.substr(run.out.size() - std::min(run.out.size(), tail.size())), tail) << what;
            EXPECT_EQ(run.err, "lzbor: " + Bytes(c.input) + ": changed while it was read\n");
        }
        EXPECT_EQ(ReadFile(dir / c.output), "before") << what;
        EXPECT_EQ(Temporary(dir.path()), "") << what;
    }
}

// The rename that gives the output its name is the run's commit point: a
// signal that comes with it no longer decides the outcome, so the status
// tells what the name holds. A tracer delivers the signal, or fails the
// rename, at that very call.
TEST(CommandLine, TheRenameDecidesTheOutcome)
{
    if (Bytes(LZBOR_BINARY).find("emulated") != Bytes::npos || system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace and a native build are needed to act at the rename";
    TempDir dir;
    const Bytes text = "abcabcabcabc", stream = FromHex("B0 D8 AC 60 00 B0 00 00");
    WriteFile(dir / "c.dat", text);
    WriteFile(dir / "x.lzq", stream);
    struct Case {
        const char *input;
        const char *output;
        const char *injected;
        int status;
    } cases[] = {{"c.dat", "c.lzq", "signal=SIGTERM", 0},
                 {"x.lzq", "x.bin", "signal=SIGINT", 0},
                 {"c.dat", "c.lzq", "error=EXDEV", 3},
                 {"x.lzq", "x.bin", "error=EACCES:signal=SIGHUP", 3}};
    for (const Case &c : cases) {
        WriteFile(dir / c.output, "before");
        RunOptions traced;
        // A leak check cannot run under a tracer; a sanitized build's other
        // checks still do.
        traced.wrapper = {"strace", "-E", "ASAN_OPTIONS=abort_on_error=1:detect_leaks=0", "-f", "-qq", "-o",
                          "/dev/null", "-e", std::string("inject=rename,renameat,renameat2:") + c.injected};
        bool compress = Bytes(c.input) == "c.dat";
        RunResult run = RunLzbor(dir.path(), {c.input, compress ? "-c" : "-x"}, traced);
        EXPECT_EQ(run.signal, 0) << c.injected;
        EXPECT_EQ(run.status, c.status) << c.injected;
        Bytes made = compress ? stream : text;
        EXPECT_EQ(ReadFile(dir / c.output), c.status == 0 ? made : "before") << c.injected;
        EXPECT_EQ(Temporary(dir.path()), "") << c.injected;
    }
}

// The output's folder is held from the start: moved away and replaced by
// another of its name while the run goes on, it still gets the output, and
// nothing lands in the new one.
TEST(CommandLine, KeepsWritingIntoTheFolderItOpened)
{
    TempDir dir;
    fs::create_directory(dir / "d1");
    // More than a page of dots, so that the run waits on its console.
    Bytes input = RandomBytes(8, 8 << 20);
    WriteFile(dir / "d1/big.dat", input);
    RunOptions small;
    small.console_small = true;
    Running running = StartLzbor(dir.path(), {"d1/big.dat", "-c"}, small);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && Temporary(dir / "d1").empty())
        usleep(1000);
    ASSERT_EQ(rename((dir / "d1").c_str(), (dir / "d2").c_str()), 0);
    fs::create_directory(dir / "d1");
    RunResult run = FinishLzbor(running);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Listing(dir / "d1"), std::set<std::string>{});
    EXPECT_EQ(Listing(dir / "d2"), (std::set<std::string>{"big.dat", "big.lzq"}));
    EXPECT_EQ(RunLzbor(dir / "d2", {"big.lzq", "-x"}).status, 0);
    EXPECT_TRUE(ReadFile(dir / "d2/big.bin") == input);
}

}  // namespace
