// The expander through ExpandFile: its reading of the format, checked
// against the format's own definition, and what it refuses or reports.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "lzss/lzss.h"
#include "support.h"

namespace {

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
    // Literals whose bits, read on as a match's position, point 1 to 7
    // bytes back: the fast loop moves their words from overlapping places.
    // The first stream was found that way; the second makes every distance,
    // with a match after each literal to keep the loop on its token path.
    StreamWriter overlapping;
    produced = 0;
    for (int back = 1; back <= 7; back++) {
        for (int made = 0; made < 3;) {
            int position = (produced + 1 - back) & WINDOW_MASK;
            if ((position & 31) < 16) {
                overlapping.Literal(position >> 5);
                overlapping.Match((position & 15) << 9 | 1, 3);
                produced += 4;
                made++;
            } else {
                overlapping.Literal('x');
                produced++;
            }
        }
    }
    // The first output block's last byte and the one after it come from
    // tokens taken one at a time, where the fast loop stops short of the end
    // of the fourth 16 KiB block read: the block must go out only after both.
    StreamWriter block_end_slow;
    block_end_slow.Literal(0xFF);
    for (int i = 0; i < 455 + 9; i++)
        block_end_slow.Match(1, i < 455 ? 18 : 3);
    for (int i = 0; i < 60000; i++)
        block_end_slow.Literal(0xFF);
    const Bytes found = FromHex("A0 FF FF E0 00 85 07 FF FF 00 04 28 3F FF F8 00 20 00 00");
    for (const Bytes &stream : {near.End(), found, overlapping.End(), block_end_slow.End()})
        EXPECT_EQ(ExpandBytes(stream), Decode(Tokens(stream))) << Hex(stream.substr(0, 8));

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
        Bytes stream = writer.End();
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
