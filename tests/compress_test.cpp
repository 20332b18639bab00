// The compressor through CompressFile: the exact bytes it writes, round
// trips through the expander, and its input's failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lzss/lzss.h"
#include "support.h"

namespace {

// A stream too long to spell out in full is known by its 64-bit FNV-1a
// hash: each step (xor a byte, multiply by an odd number) is one-to-one, so
// two streams of one length that differ in a single byte never share it,
// and two streams that differ otherwise share it by a chance of about one
// in 2^64.
uint64_t Fnv1a64(const Bytes &data)
{
    const uint64_t offset_basis = 0xcbf29ce484222325u;
    const uint64_t prime = 0x100000001b3u;
    uint64_t hash = offset_basis;
    for (unsigned char byte : data)
        hash = (hash ^ byte) * prime;
    return hash;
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
    EXPECT_EQ(Fnv1a64(stream), 0x811a1c588d9de5feu);
    int literals = 0;
    for (const Token &token : Tokens(stream))
        literals += token.literal;
    EXPECT_EQ(literals, 35);
    EXPECT_EQ(Tokens(stream).size(), 35u + 4834u);
    EXPECT_EQ(ExpandBytes(stream), input);
}

// Runs and copies, whose steps the engine takes a match at a time from the
// bytes read so far, meet the window's wraps, the input's block ends and
// the input's end too.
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
        Bytes copies;
        while (copies.size() < size)
            copies += RandomBytes(9, 100);
        copies.resize(size);
        for (const Bytes &input : {Bytes(size, '\0'), copies})
            ASSERT_EQ(ExpandBytes(CompressBytes(input)), input) << size << " bytes of runs or copies";
    }
}

TEST(Compressor, ReportsAReadErrorOfItsInput)
{
    TempDir dir;
    FILE *folder = fopen(dir.path().c_str(), "rb");
    ASSERT_NE(folder, nullptr);
    EXPECT_FALSE(CompressInto(folder, dir / "out"));
    fclose(folder);
}

}  // namespace
