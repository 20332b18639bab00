// The codec through CompressFile and ExpandFile: the exact bytes the
// compressor writes, the expander's reading of the format, round trips.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <vector>

#include "bitio.h"
#include "lzss.h"
#include "support.h"

namespace {

Bytes Sha256Hex(const Bytes &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    Bytes text;
    for (unsigned int i = 0; i < size; i++) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

TEST(Compressor, WritesTheExactStreamForShortInputs)
{
    struct Case {
        Bytes input;
        const char *stream;
    } cases[] = {
        {"", "00 00"},
        {"a", "B0 80 00"},
        {"ab", "B0 D8 80 00"},
        {"abc", "B0 D8 AC 60 00 00"},
        {"xyzxy", "BC 5E 6F 57 8B C8 00 00"},
        {"abcdabcd", "B0 D8 AC 76 40 00 44 00 00"},
        {"abcabcabcabc", "B0 D8 AC 60 00 B0 00 00"},
        {Bytes(25, 'a'), "B0 80 03 E0 09 98 00 00"},
        {"the rain in spain stays mainly in the plain",
         "BA 5A 2C B2 0B 95 86 D3 6E 90 00 0E 17 3B 80 00 C3 73 BA 58 6F 37 39 05 B4 00 F0 B6 "
         "5E 40 09 10 00 46 E1 6C 00 18 00 00"},
    };
    for (const Case &c : cases) {
        Bytes stream = CompressBytes(c.input);
        EXPECT_EQ(Hex(stream), c.stream) << "input \"" << c.input << "\"";
        EXPECT_EQ(ExpandBytes(stream), c.input);
    }
}

TEST(Compressor, SendsZerosAsMatchesJustBehindTheCurrentPosition)
{
    Bytes stream = CompressBytes(Bytes(8192, '\0'));
    EXPECT_EQ(stream.size(), 1028u);
    std::vector<Token> tokens = Tokens(stream);
    ASSERT_EQ(tokens.size(), 457u);
    EXPECT_TRUE(tokens.front().literal);
    for (int i = 0; i < 455; i++) {
        const Token &token = tokens[1 + i];
        ASSERT_FALSE(token.literal);
        EXPECT_EQ(token.value, 1 + 18 * i);
        EXPECT_EQ(token.length, 18);
    }
    // The current position is 0 for the last byte: always a literal there.
    EXPECT_TRUE(tokens.back().literal);
}

TEST(Compressor, WritesTheReferenceStream)
{
    Bytes input = ReferenceInput();
    EXPECT_EQ(input.substr(0, 24), "ccbdddcdacbdaabdbdbcccdd");
    Bytes stream = CompressBytes(input);
    EXPECT_EQ(stream.size(), 10918u);
    EXPECT_EQ(Hex(stream.substr(0, 12)), "B1 D8 EC 56 4B 25 92 C7 64 B0 80 04");
    EXPECT_EQ(Sha256Hex(stream), "ecb14ffc7886bfc527fb6f725706436a5c533fa701d17ca6a1449d03afb24970");
    int literals = 0;
    for (const Token &token : Tokens(stream))
        literals += token.literal;
    EXPECT_EQ(literals, 35);
    EXPECT_EQ(Tokens(stream).size(), 35u + 4834u);
    EXPECT_EQ(ExpandBytes(stream), input);
}

TEST(Compressor, RoundTripsShortInputsAndWindowWraps)
{
    for (size_t size = 0; size <= 40; size++) {
        EXPECT_EQ(ExpandBytes(CompressBytes(RandomBytes(7, size, 3))), RandomBytes(7, size, 3));
        EXPECT_EQ(ExpandBytes(CompressBytes(Bytes(size, 'z'))), Bytes(size, 'z'));
    }
    for (size_t size : {8173, 8174, 8191, 8192, 8193, 8210, 16383, 16384, 16385, 40000}) {
        for (int alphabet : {2, 20, 256}) {
            Bytes input = RandomBytes(static_cast<uint32_t>(size), size, alphabet);
            Bytes stream = CompressBytes(input);
            ASSERT_EQ(ExpandBytes(stream), input) << size << " bytes over " << alphabet;
            // Bytes past the end of the input may match, but are never sent.
            size_t total = 0;
            for (const Token &token : Tokens(stream))
                total += token.length;
            EXPECT_EQ(total, size);
        }
    }
}

// The regular files of a folder in name order, none larger than max_size.
std::vector<std::string> FilesIn(const std::string &folder, uintmax_t max_size)
{
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file() && !entry.is_symlink() && entry.file_size() <= max_size)
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// CompressBytes checks every insertion of the match engine against the
// descent from the top; these are real files for it: the standard corpus
// and a few MB of the system's programs and licence texts.
TEST(MatchEngine, AgreesWithTheDescentOnRealFiles)
{
    if (!std::filesystem::is_directory(LZBOR_CORPUS))
        GTEST_SKIP() << "the corpus is looked for in " LZBOR_CORPUS ", which does not exist";
    std::vector<std::string> files;
    for (const char *folder : {LZBOR_CORPUS "/canterbury", LZBOR_CORPUS "/large"})
        for (const std::string &file : FilesIn(folder, UINTMAX_MAX))
            if (std::filesystem::path(file).filename() != "SHA1SUMS")
                files.push_back(file);
    ASSERT_EQ(files.size(), 13u) << "the corpus is expected in " LZBOR_CORPUS;
    constexpr uintmax_t SYSTEM_BYTES = 3 << 20;
    uintmax_t system_bytes = 0;
    for (const char *folder : {"/usr/share/common-licenses", "/usr/bin"})
        for (const std::string &file : FilesIn(folder, 1 << 20))
            if (system_bytes < SYSTEM_BYTES) {
                files.push_back(file);
                system_bytes += std::filesystem::file_size(file);
            }
    EXPECT_GE(system_bytes, SYSTEM_BYTES);
    for (const std::string &file : files) {
        Bytes input = ReadFile(file);
        ASSERT_EQ(ExpandBytes(CompressBytes(input)), input) << file;
    }
}

TEST(MatchEngine, FallsBackWhileATreeIsCutAndReturns)
{
    // Alternating letters make every insertion replace an equal key, and
    // each replacement stores the new node into node 0's parent as it
    // re-parents the replaced node's absent child. Where other bytes begin,
    // the next two keys hang below the node stored last, one on each side,
    // and deleting position 0 a few steps later cuts its smaller side off.
    // The bytes after that run on until the cut-off nodes have left.
    Bytes input;
    for (int i = 0; i < 8177; i++)
        input += "ab"[i % 2];
    for (char c : RandomBytes(3, 20000, 4))
        input += static_cast<char>('a' + c);
    Bytes stream = CompressBytes(input);
    EXPECT_EQ(engine_stats.cuts, 1u);
    EXPECT_GT(engine_stats.fallback_steps, 0u);
    EXPECT_EQ(engine_stats.returns, 1u);
    EXPECT_EQ(ExpandBytes(stream), input);
}

TEST(Compressor, ReportsAReadErrorOfItsInput)
{
    TempDir dir;
    FILE *folder = fopen(dir.path().c_str(), "rb");
    ASSERT_NE(folder, nullptr);
    EXPECT_FALSE(CompressInto(folder, dir / "out"));
    fclose(folder);
}

TEST(Expander, ReadsTheFormatsCorners)
{
    EXPECT_EQ(ExpandBytes(FromHex("00 00")), "");

    StreamWriter literals;
    literals.Literal(0xFF);
    literals.Literal(0x00);
    EXPECT_EQ(ExpandBytes(literals.End()), Bytes("\xFF\0", 2));

    // A match one behind the write position repeats the last byte.
    StreamWriter repeat;
    repeat.Literal('q');
    repeat.Match(1, 18);
    EXPECT_EQ(ExpandBytes(repeat.End()), Bytes(19, 'q'));

    // Positions never written read as the zeros of a fresh window.
    StreamWriter unwritten;
    unwritten.Literal('q');
    unwritten.Match(4000, 3);
    EXPECT_EQ(ExpandBytes(unwritten.End()), Bytes("q\0\0\0", 4));
}

TEST(Expander, WrapsPositionsPastTheEndOfTheWindow)
{
    // Byte n of the output lives at position (n + 1) mod 8192.
    Bytes data = RandomBytes(11, WINDOW_SIZE + 10);
    StreamWriter writer;
    for (unsigned char c : data)
        writer.Literal(c);
    writer.Match(8190, 5);
    writer.Match(8185, 18);
    Bytes expected = data + data.substr(8189, 5) + data.substr(8184, 18);
    EXPECT_EQ(ExpandBytes(writer.End()), expected);
}

// Streams of every kind of token, checked against the format's own
// definition: long enough to cross many blocks of input and output at every
// phase, with matches at the shortest distances, where copies overlap, and
// positions that run past 8191.
TEST(Expander, DecodesLikeTheFormatAcrossBlocksAndWindows)
{
    StreamWriter near;
    int produced = 20;
    for (int i = 0; i < produced; i++)
        near.Literal('a' + i);
    for (int distance = 1; distance <= 17; distance++) {
        for (int length = 3; length <= 18; length++) {
            near.Match(produced + 1 - distance, length);
            produced += length;
        }
    }
    Bytes stream = near.End();
    EXPECT_EQ(ExpandBytes(stream), Decode(Tokens(stream)));

    struct Case {
        uint32_t seed;
        int tokens;
        int literal_percent;
        int alphabet;  // of the literals
    } cases[] = {{1, 200000, 50, 256}, {2, 150000, 5, 4}, {3, 120000, 95, 256}, {4, 100000, 0, 1}};
    for (const Case &c : cases) {
        std::mt19937 random(c.seed);
        StreamWriter writer;
        for (int i = 0; i < c.tokens; i++) {
            if (static_cast<int>(random() % 100) < c.literal_percent)
                writer.Literal(static_cast<int>(random() % c.alphabet));
            else
                writer.Match(1 + static_cast<int>(random() % 8191), 3 + static_cast<int>(random() % 16));
        }
        stream = writer.End();
        EXPECT_TRUE(ExpandBytes(stream) == Decode(Tokens(stream))) << "seed " << c.seed;
    }
}

// A stream as the compressor writes it ends with its end token, zero bits to
// the end of the byte, and nothing after; anything else is damage. What was
// decoded is written all the same.
TEST(Expander, RefusesWhatFollowsTheEndToken)
{
    Bytes long_input = RandomBytes(8, 200000, 16);
    Bytes long_stream = CompressBytes(long_input);
    struct Case {
        Bytes stream;
        ExpandStatus status;
        Bytes output;
    } cases[] = {
        {FromHex("00 00"), EXPAND_DONE, ""},
        {FromHex("B0 80 00"), EXPAND_DONE, "a"},
        {FromHex("00 00 00"), EXPAND_DAMAGED, ""},
        {FromHex("00 03 FF FF"), EXPAND_DAMAGED, ""},
        {FromHex("00 01"), EXPAND_DAMAGED, ""},
        {FromHex("B0 80 01"), EXPAND_DAMAGED, "a"},
        {FromHex("B0 80 00 1F 8B"), EXPAND_DAMAGED, "a"},
        {long_stream, EXPAND_DONE, long_input},
        {long_stream + '\0', EXPAND_DAMAGED, long_input},
    };
    for (const Case &c : cases) {
        TempDir dir;
        WriteFile(dir / "in", c.stream);
        ResetCodec();
        FILE *out = fopen((dir / "out").c_str(), "wb");
        EXPECT_EQ(ExpandInto(dir / "in", out), c.status) << Hex(c.stream.substr(0, 8));
        fclose(out);
        EXPECT_TRUE(ReadFile(dir / "out") == c.output) << Hex(c.stream.substr(0, 8));
    }
}

TEST(Expander, ReportsAFailedWriteAndAFailedRead)
{
    TempDir dir;
    WriteFile(dir / "in", CompressBytes(RandomBytes(3, 20000)));
    ResetCodec();
    FILE *full = fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(ExpandInto(dir / "in", full), EXPAND_WRITE_FAILED);
    fclose(full);
    // A folder opens, but every read of it fails.
    ResetCodec();
    FILE *out = fopen((dir / "out").c_str(), "wb");
    EXPECT_EQ(ExpandInto(dir.path(), out), EXPAND_READ_FAILED);
    fclose(out);
}

}  // namespace
