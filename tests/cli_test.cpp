// The tool through its command line: its switches and names, its console
// bytes and exit statuses, round trips, and the archives it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "cli_support.h"


namespace {

Bytes RoundTrip(const TempDir &dir, const std::string &name, const std::string &stem)
{
    Bytes input = ReadFile(dir / name);
    RunResult compress = RunLzbor(dir.path(), {name, "-c"});
    Bytes stream = ReadFile(dir / (stem + ".lzq"));
    EXPECT_EQ(compress.status, 0);
    // The padded last byte prints no dot, which shows only when it would be
    // the first of a block of 2048.
    Bytes counted = Dots(stream.size());
    if (stream.size() % 2048 == 1 && compress.out.find(counted + "\n") == Bytes::npos)
        counted.pop_back();
    EXPECT_EQ(compress.out, BANNER + "finding " + name + "\nFound\nCompressing: " + name + " " + counted +
                                "\nOperation Successful!\n");
    RunResult expand = RunLzbor(dir.path(), {stem + ".lzq", "-x"});
    EXPECT_EQ(expand.status, 0);
    EXPECT_EQ(expand.out, BANNER + "finding " + stem + ".lzq\nFound\nExpanding: " + stem + ".lzq " +
                              Dots(stream.size()) + "\nOperation Successful!\n");
    EXPECT_TRUE(ReadFile(dir / (stem + ".bin")) == input) << name << " did not round-trip";
    return stream;
}

// A malformed command is status 4, with what was wrong on standard error;
// help is status 0.
TEST(CommandLine, ShowsTheUsageForEveryMalformedCommand)
{
    TempDir dir;
    WriteFile(dir / "a.dat", "abc");
    WriteFile(dir / "b.dat", "abc");
    const Bytes count = "a file name and -c or -x are expected", help = "";
    const std::pair<std::vector<std::string>, Bytes> commands[] = {
        {{}, count}, {{"a.dat"}, count}, {{"a.dat", "-c", "-x"}, count}, {{"a.dat", "-c", "extra"}, count},
        {{"a.dat", "-?"}, help}, {{"a.dat", "-h"}, help}, {{"/H", "a.dat"}, help},
        {{"-c", "-x"}, "-x: a second operation"}, {{"-c", "-c"}, "-c: a second operation"},
        {{"a.dat", "b.dat"}, "b.dat: a second file name"}, {{"", "a.dat"}, "a.dat: a second file name"},
        {{"", "-c"}, "the file name is empty"}, {{"-x", ""}, "the file name is empty"},
        {{"a.dat", "-"}, "-: unknown switch"}, {{"a.dat", "/"}, "/: unknown switch"},
        {{"a.dat", "-q"}, "-q: unknown switch"}, {{"a.dat", "-\xE9"}, "-\xE9: unknown switch"},
        {{"-hello.txt", "-c"}, "-hello.txt: a help switch beside an operation; a file so named is given as ./-hello.txt"},
        {{"-x", "/H"}, "/H: a help switch beside an operation"},
        {{"--help"}, help}, {{"a.dat", "--help"}, help}, {{"--help", "--version"}, help},
        {{"--help", "x", "-c"}, "--help: a help switch beside an operation; a file so named is given as ./--help"},
        {{"a.dat", "-x", "--version"},
         "--version: a version switch beside an operation; a file so named is given as ./--version"},
        {{"a.dat", "--helpme"}, "--helpme: unknown switch"}, {{"a.dat", "--"}, "--: unknown switch"}};
    for (const auto &[args, problem] : commands) {
        RunResult run = RunLzbor(dir.path(), args);
        EXPECT_EQ(run.status, problem.empty() ? 0 : 4) << ::testing::PrintToString(args);
        EXPECT_TRUE(run.out == BANNER + USAGE) << "args: " << ::testing::PrintToString(args);
        EXPECT_EQ(run.err, problem.empty() ? "" : "lzbor: " + problem + "\n");
    }
    EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"a.dat", "b.dat"}));
}

// The version is the one line after the banner, asked for first or alone.
TEST(CommandLine, PrintsTheVersionAskedForWithoutAnOperation)
{
    TempDir dir;
    const std::pair<std::vector<std::string>, Bytes> commands[] = {
        {{"--version"}, "lzbor 1.0\n"}, {{"a.dat", "--version"}, "lzbor 1.0\n"},
        {{"--version", "-h"}, "lzbor 1.0\n"}, {{"/?", "--version"}, USAGE}};
    for (const auto &[args, shown] : commands) {
        RunResult run = RunLzbor(dir.path(), args);
        EXPECT_EQ(run.status, 0) << ::testing::PrintToString(args);
        EXPECT_TRUE(run.out == BANNER + shown) << ::testing::PrintToString(args);
        EXPECT_EQ(run.err, "");
    }
}

// The same text with its code page 437 box characters in UTF-8.
Bytes InUtf8(const Bytes &text)
{
    const std::map<char, Bytes> glyphs = {{'\xDA', "┌"}, {'\xC4', "─"}, {'\xBF', "┐"},
                                          {'\xB3', "│"}, {'\xC0', "└"}, {'\xD9', "┘"}};
    Bytes utf8;
    for (char c : text) {
        auto glyph = glyphs.find(c);
        utf8 += glyph == glyphs.end() ? Bytes(1, c) : glyph->second;
    }
    return utf8;
}

// Only a terminal whose locale the system knows as UTF-8 gets the boxes in
// UTF-8; a pipe or another locale gets today's bytes. Names and the
// system's messages are printed as ever either way.
TEST(CommandLine, DrawsTheBoxesInUtf8ForAUtf8TerminalOnly)
{
    TempDir dir;
    struct Case {
        bool terminal;
        const char *locale;
        bool utf8;
    } cases[] = {{true, "C.UTF-8", true}, {true, "C", false}, {true, "xx_YY.UTF-8", false},
                 {false, "C.UTF-8", false}};
    // A locale that this machine's programs cannot load (a big-endian build
    // under an emulator reads the host's locale files) leaves the tool no
    // UTF-8 to find.
    bool utf8_loads = setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    setlocale(LC_CTYPE, "C");
    for (const Case &c : cases) {
        if (c.utf8 && !utf8_loads) {
            std::cout << "C.UTF-8 cannot be loaded here: the terminal in UTF-8 is left out\n";
            continue;
        }
        RunOptions options;
        options.console_terminal = c.terminal;
        options.locale = c.locale;
        const Bytes banner = c.utf8 ? InUtf8(BANNER) : BANNER;
        RunResult run = RunLzbor(dir.path(), {"-h"}, options);
        EXPECT_EQ(run.status, 0) << c.locale << c.terminal;
        EXPECT_TRUE(run.out == banner + (c.utf8 ? InUtf8(USAGE) : USAGE)) << c.locale << c.terminal;
        run = RunLzbor(dir.path(), {"Привет ☃.dat", "-c"}, options);
        EXPECT_EQ(run.status, 1) << c.locale << c.terminal;
        EXPECT_TRUE(run.out == banner + "finding Привет ☃.dat\nError attempting to open Привет ☃.dat.\n")
            << c.locale << c.terminal;
        EXPECT_EQ(run.err, "lzbor: Привет ☃.dat: No such file or directory\n");
    }
}

TEST(CommandLine, AcceptsEverySwitchFormInEitherOrder)
{
    for (const char *compress : {"-c", "-C", "-compress", "/c", "/C"}) {
        TempDir dir;
        WriteFile(dir / "level.dat", "abcabcabcabc");
        RunResult run = RunLzbor(dir.path(), {compress, "level.dat"});
        EXPECT_EQ(run.status, 0) << compress;
        EXPECT_EQ(Hex(ReadFile(dir / "level.lzq")), "B0 D8 AC 60 00 B0 00 00") << compress;
        for (const char *expand : {"-x", "-X", "/x", "-xpand"}) {
            run = RunLzbor(dir.path(), {"level.lzq", expand});
            EXPECT_EQ(run.status, 0) << expand;
            EXPECT_EQ(ReadFile(dir / "level.bin"), "abcabcabcabc") << expand;
            fs::remove(dir / "level.bin");
        }
    }
}

TEST(CommandLine, PrintsTheProgressOfBothOperations)
{
    TempDir dir;
    // 3000 bytes of noise compress to between 2049 and 4096 bytes.
    WriteFile(dir / "level.dat", RandomBytes(1, 3000));
    RunResult run = RunLzbor(dir.path(), {"level.dat", "-c"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, BANNER + "finding level.dat\nFound\nCompressing: level.dat ..\nOperation Successful!\n");
    WriteFile(dir / "ref.txt", ReferenceInput());
    Bytes stream = RoundTrip(dir, "ref.txt", "ref");
    EXPECT_EQ(stream.size(), 10918u);
    EXPECT_EQ(Dots(stream.size()), "......");
    WriteFile(dir / "empty", "");
    EXPECT_EQ(RoundTrip(dir, "empty", "empty"), Bytes(2, '\0'));
}

TEST(CommandLine, DerivesTheOutputNameFromTheLastPathComponent)
{
    struct Case {
        const char *input;
        const char *output;
    } cases[] = {{"level.dat", "level.lzq"},
                 {"a.b.c", "a.b.lzq"},
                 {"map", "map.lzq"},
                 {".profile", ".profile.lzq"},
                 {"./map", "./map.lzq"},
                 {"tiles/set.old/map", "tiles/set.old/map.lzq"},
                 {"tiles/set.old/map.x", "tiles/set.old/map.lzq"},
                 {"Привет.txt", "Привет.lzq"},
                 {"tiles/例え.データ", "tiles/例え.lzq"},
                 {"my notes ☃ 😀.txt", "my notes ☃ 😀.lzq"}};
    for (const Case &c : cases) {
        TempDir dir;
        fs::create_directories(dir / "tiles/set.old");
        WriteFile(dir / c.input, "xyzxy");
        RunResult run = RunLzbor(dir.path(), {c.input, "-c"});
        EXPECT_EQ(run.status, 0) << c.input;
        EXPECT_EQ(Hex(ReadFile(dir / c.output)), "BC 5E 6F 57 8B C8 00 00") << c.input;
        std::set<std::string> expected = {"tiles", "tiles/set.old",
                                          fs::path(c.input).lexically_normal().string(),
                                          fs::path(c.output).lexically_normal().string()};
        EXPECT_EQ(Listing(dir.path()), expected) << c.input;
    }
    TempDir dir;
    fs::create_directories(dir / "tiles/set.old");
    WriteFile(dir / "tiles/set.old/map.lzq", FromHex("BC 5E 6F 57 8B C8 00 00"));
    EXPECT_EQ(RunLzbor(dir.path(), {"tiles/set.old/map.lzq", "-x"}).status, 0);
    EXPECT_EQ(ReadFile(dir / "tiles/set.old/map.bin"), "xyzxy");
}

TEST(CommandLine, TakesAbsoluteAndLongNames)
{
    TempDir dir;
    std::string absolute = dir / "level.dat";
    WriteFile(absolute, "abcdabcd");
    RunResult run = RunLzbor("/", {absolute, "-c"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, BANNER + "finding " + absolute + "\nFound\nCompressing: " + absolute +
                           " .\nOperation Successful!\n");
    EXPECT_EQ(Hex(ReadFile(dir / "level.lzq")), "B0 D8 AC 76 40 00 44 00 00");

    // A path of several hundred characters and a component near the
    // system's limit, which the output name must still fit.
    std::string folders = Bytes(200, 'd') + "/" + Bytes(200, 'e');
    fs::create_directories(dir / folders);
    std::string stem = folders + "/" + Bytes(240, 'n');
    WriteFile(dir / (stem + ".dat"), ReferenceInput());
    RoundTrip(dir, stem + ".dat", stem);
}

// Whatever is not a regular file is refused unopened: a FIFO would hang the
// run, and a device is no file.
TEST(CommandLine, RoundTripsLargeFilesOfEveryKind)
{
    TempDir dir;
    WriteFile(dir / "random.dat", RandomBytes(3, 1 << 20));
    Bytes counters;
    for (uint32_t i = 0; counters.size() < (1u << 20); i++)
        counters += {static_cast<char>(i >> 16), static_cast<char>(i >> 8), static_cast<char>(i)};
    WriteFile(dir / "counters.dat", counters);
    WriteFile(dir / "words.dat", Repeat("level map tiles set ", 1 << 16) + RandomBytes(4, 1 << 16, 4));
    // Real data from the system: headers and a program.
    Bytes system;
    for (const auto &entry : fs::directory_iterator("/usr/include"))
        if (entry.is_regular_file() && system.size() < (2u << 20))
            system += ReadFile(entry.path());
    system += ReadFile(LZBOR_BINARY);
    WriteFile(dir / "system.dat", system);
    for (const char *stem : {"random", "counters", "words", "system"})
        RoundTrip(dir, std::string(stem) + ".dat", stem);
}

// A stream cut before its end token must not pass for a whole file, and it
// leaves what the output name held as it was: cut a short stream at every
// byte, and a long one around the blocks it is read and written in.
TEST(DamagedArchive, EveryTruncationIsFatal)
{
    TempDir dir;
    Bytes input = "the rain in spain stays mainly in the plain" + RandomBytes(5, 400, 8);
    WriteFile(dir / "short.dat", input);
    WriteFile(dir / "long.dat", RandomBytes(9, 600000, 24));
    ASSERT_EQ(RunLzbor(dir.path(), {"short.dat", "-c"}).status, 0);
    ASSERT_EQ(RunLzbor(dir.path(), {"long.dat", "-c"}).status, 0);
    for (const char *stem : {"short", "long"}) {
        Bytes stream = ReadFile(dir / (std::string(stem) + ".lzq"));
        std::vector<size_t> sizes;
        if (stream.size() < 1000) {
            for (size_t size = 0; size < stream.size(); size++)
                sizes.push_back(size);
        } else {
            sizes = {65535, 65536, 65537, 3 * 65536 + 7, stream.size() - 1};
        }
        for (size_t size : sizes) {
            WriteFile(dir / "cut.lzq", stream.substr(0, size));
            WriteFile(dir / "cut.bin", "before");
            RunResult run = RunLzbor(dir.path(), {"cut.lzq", "-x"});
            EXPECT_EQ(run.status, 255) << size;
            Bytes expected = "Expanding: cut.lzq " + Dots(size) + "Fatal error in InputBit!\n";
            EXPECT_EQ(run.out.substr(run.out.size() - std::min(run.out.size(), expected.size())), expected) << size;
            EXPECT_EQ(run.err, "lzbor: cut.lzq: truncated, or not a compressed file: it ends before its end mark\n")
                << size;
            EXPECT_EQ(ReadFile(dir / "cut.bin"), "before") << stem << " cut to " << size;
            EXPECT_EQ(Temporary(dir.path()), "") << stem << " cut to " << size;
        }
    }
}

// The format has no checksum, but a stream as the compressor writes it ends
// with its end token, zero bits to the end of that byte, and nothing after.
TEST(DamagedArchive, BytesAfterTheEndOrPaddingBitsAreRefused)
{
    TempDir dir;
    WriteFile(dir / "ref.dat", ReferenceInput());
    ASSERT_EQ(RunLzbor(dir.path(), {"ref.dat", "-c"}).status, 0);
    Bytes reference = ReadFile(dir / "ref.lzq");
    struct Case {
        Bytes stream;
        size_t used;  // bytes up to the end token
    } cases[] = {{FromHex("B0 80 00 00"), 3},
                 {FromHex("B0 80 01"), 3},
                 {FromHex("00 00 1F 8B 08 00"), 2},
                 {reference + "\n", reference.size()}};
    for (const Case &c : cases) {
        WriteFile(dir / "bad.lzq", c.stream);
        WriteFile(dir / "bad.bin", "before");
        RunResult run = RunLzbor(dir.path(), {"bad.lzq", "-x"});
        EXPECT_EQ(run.status, 2) << Hex(c.stream.substr(0, 6));
        EXPECT_EQ(run.out, BANNER + "finding bad.lzq\nFound\nExpanding: bad.lzq " + Dots(c.used) +
                               "\nError reading bad.lzq.\n");
        EXPECT_EQ(run.err, "lzbor: bad.lzq: " + DAMAGED + "\n");
        EXPECT_EQ(ReadFile(dir / "bad.bin"), "before");
        EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"ref.dat", "ref.lzq", "bad.lzq", "bad.bin"}));
    }
}

TEST(DamagedArchive, FlippedBitsAndNoiseNeverCrashOrRunAway)
{
    TempDir dir;
    WriteFile(dir / "ref.dat", ReferenceInput().substr(0, 3000));
    ASSERT_EQ(RunLzbor(dir.path(), {"ref.dat", "-c"}).status, 0);
    Bytes stream = ReadFile(dir / "ref.lzq");
    std::mt19937 random(6);
    for (int trial = 0; trial < 150; trial++) {
        Bytes damaged;
        if (trial % 2 == 0) {
            damaged = stream;
            for (int flips = 1 + trial % 5; flips > 0; flips--)
                damaged[random() % damaged.size()] ^= static_cast<char>(1 << random() % 8);
        } else {
            damaged = RandomBytes(static_cast<uint32_t>(trial), 1 + random() % 400);
        }
        WriteFile(dir / "bad.lzq", damaged);
        WriteFile(dir / "bad.bin", "before");
        RunResult run = RunLzbor(dir.path(), {"bad.lzq", "-x"});
        EXPECT_TRUE(run.status == 0 || run.status == 2 || run.status == 255)
            << "trial " << trial << " status " << run.status;
        // Every token takes at least one bit per byte it yields; a failure
        // leaves the file before it.
        if (run.status == 0) {
            EXPECT_LE(fs::file_size(dir / "bad.bin"), 8 * damaged.size()) << "trial " << trial;
        } else {
            EXPECT_EQ(ReadFile(dir / "bad.bin"), "before") << "trial " << trial;
        }
        EXPECT_EQ(Temporary(dir.path()), "") << "trial " << trial;
    }
}

}  // namespace
