// Bit files: packing order, padding, progress dots and the fatal stops.
#include <gtest/gtest.h>

#include <vector>

#include "bitio.h"
#include "support.h"

namespace {

// Writes bits through a fresh output bit file and returns the file's bytes;
// the dots printed on the way go to *dots.
Bytes WriteBits(const std::function<void(BitFile *)> &writer, Bytes *dots = nullptr)
{
    TempDir dir;
    Bytes printed = CaptureStdout([&] {
        BitFile *out = OpenOutputBitFile((dir / "bits").c_str());
        ASSERT_NE(out, nullptr);
        writer(out);
        CloseOutputBitFile(out);
    });
    if (dots != nullptr)
        *dots = printed;
    return ReadFile(dir / "bits");
}

TEST(BitFileOutput, PacksMostSignificantBitFirstAndPadsTheLastByte)
{
    EXPECT_EQ(Hex(WriteBits([](BitFile *out) {
                  OutputBit(out, 1);
                  OutputBits(out, 0x61, 8);
                  OutputBit(out, 0);
                  OutputBits(out, 0, 13);
              })),
              "B0 80 00");
    // A whole number of bytes gets no padding byte.
    EXPECT_EQ(Hex(WriteBits([](BitFile *out) { OutputBits(out, 0xA5, 8); })), "A5");
    EXPECT_EQ(Hex(WriteBits([](BitFile *out) { OutputBits(out, 0x1FFF, 13); })), "FF F8");
    // Only the low count bits of a code are written, all 32 of them too.
    EXPECT_EQ(Hex(WriteBits([](BitFile *out) { OutputBits(out, 0xFFF5, 4); })), "50");
    EXPECT_EQ(Hex(WriteBits([](BitFile *out) {
                  OutputBit(out, 1);
                  OutputBits(out, 0x89ABCDEF, 32);
              })),
              "C4 D5 E6 F7 80");
    EXPECT_EQ(WriteBits([](BitFile *) {}), "");
}

// The bits gather in a word and go into the block four bytes at a time, and
// the block to the file when it is full. Fields of every width, across the
// block ends, are the file's bits, the last byte padded.
TEST(BitFileOutput, WritesFieldsAcrossBlocks)
{
    std::vector<bool> bits;
    Bytes file = WriteBits([&](BitFile *out) {
        for (uint32_t i = 0; bits.size() < 3 * BLOCK_SIZE * 8 + 5; i++) {
            int count = 1 + i * 7 % 32;
            uint32_t code = i * 2654435761u;
            OutputBits(out, code, count);
            for (int k = count - 1; k >= 0; k--)
                bits.push_back(code >> k & 1);
        }
    });
    Bytes expected((bits.size() + 7) / 8, '\0');
    for (size_t bit = 0; bit < bits.size(); bit++)
        if (bits[bit])
            expected[bit / 8] = static_cast<char>(expected[bit / 8] | 0x80 >> bit % 8);
    EXPECT_EQ(file, expected);
}

// The padded last byte written on close is not counted.
TEST(BitFileOutput, PrintsADotForTheFirstByteOfEvery2048)
{
    struct Case {
        int bits;
        const char *dots;
    } cases[] = {{0, ""}, {14, "."}, {2048 * 8, "."}, {2049 * 8, ".."}, {4096 * 8 + 5, ".."}, {4097 * 8, "..."}};
    for (const Case &c : cases) {
        Bytes dots;
        Bytes bytes = WriteBits(
            [&](BitFile *out) {
                for (int i = 0; i < c.bits; i++)
                    OutputBit(out, i & 1);
            },
            &dots);
        EXPECT_EQ(bytes.size(), static_cast<size_t>((c.bits + 7) / 8)) << c.bits << " bits";
        EXPECT_EQ(dots, c.dots) << c.bits << " bits";
    }
}

// The counters must not wrap after 2 GiB or 4 GiB of compressed data. The
// dots of a block's bytes come once the block is written.
TEST(BitFileOutput, CountsBytesPastFourGibibytes)
{
    TempDir dir;
    Bytes dots = CaptureStdout([&] {
        BitFile *out = OpenOutputBitFile((dir / "bits").c_str());
        out->byte_count = out->output.written = (int64_t{1} << 32) - 1;
        OutputBits(out, 0x41, 8);
        printf("|");
        OutputBits(out, 0x42, 8);
        CloseOutputBitFile(out);
    });
    EXPECT_EQ(dots, "|.");
    EXPECT_EQ(ReadFile(dir / "bits"), "AB");
}

TEST(BitFileInput, ReadsFieldsAcrossByteBoundaries)
{
    TempDir dir;
    WriteFile(dir / "bits", FromHex("B0 D8 AC 60 00 B0 00 00"));
    Bytes dots = CaptureStdout([&] {
        BitFile *in = OpenInputBitFile((dir / "bits").c_str());
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(InputBit(in), 1);
        EXPECT_EQ(InputBits(in, 8), 0x61u);
        EXPECT_EQ(InputBit(in), 1);
        EXPECT_EQ(InputBits(in, 8), 0x62u);
        EXPECT_EQ(InputBit(in), 1);
        EXPECT_EQ(InputBits(in, 8), 0x63u);
        EXPECT_EQ(InputBit(in), 0);
        EXPECT_EQ(InputBits(in, 13), 1u);
        EXPECT_EQ(InputBits(in, 4), 6u);
        EXPECT_EQ(InputBit(in), 0);
        EXPECT_EQ(InputBits(in, 13), 0u);
        // Closing in the middle of a byte is silent.
        CloseInputBitFile(in);
    });
    EXPECT_EQ(dots, ".");
}

TEST(BitFileInput, PrintsADotWhenTheByteThatStartsA2048BlockIsFetched)
{
    TempDir dir;
    Bytes data(4100, '\x5A');
    WriteFile(dir / "bits", data);
    BitFile *in = nullptr;
    Bytes dots = CaptureStdout([&] { in = OpenInputBitFile((dir / "bits").c_str()); });
    EXPECT_EQ(dots, "");
    // 2048 bytes and the first bit of the next one: the dot of that byte
    // comes with its first bit, in the middle of a 13-bit field.
    dots = CaptureStdout([&] {
        for (int i = 0; i < 2047; i++)
            InputBits(in, 8);
        EXPECT_EQ(InputBits(in, 3), 2u);
        EXPECT_EQ(InputBits(in, 13), 0x1A5Au);
    });
    EXPECT_EQ(dots, "..");
    CaptureStdout([&] { CloseInputBitFile(in); });
}

// The file comes a block at a time; the expander's fast loop loads whole
// words from the block and the rest goes a byte at a time. Fields of every
// width, read either way across the block ends, are the file's bits.
TEST(BitFileInput, ReadsFieldsAcrossBlocksByWordOrByByte)
{
    TempDir dir;
    Bytes data = RandomBytes(12, 3 * BLOCK_SIZE + 5);
    WriteFile(dir / "bits", data);
    auto bit_at = [&](size_t bit) { return (static_cast<unsigned char>(data[bit / 8]) >> (7 - bit % 8)) & 1u; };
    CaptureStdout([&] {
        BitFile *in = OpenInputBitFile((dir / "bits").c_str());
        size_t bit = 0;
        for (int i = 0; bit + 32 <= data.size() * 8; i++) {
            int count = 1 + i * 7 % 32;
            uint32_t value;
            if (i % 3 == 0 && in->reader.end - in->reader.next >= LOAD_BYTES) {
                RefillWord(in->reader);
                value = PeekBits(in->reader, count);
                SkipBits(in->reader, count);
            } else {
                value = InputBits(in, count);
            }
            uint32_t expected = 0;
            for (int k = 0; k < count; k++)
                expected = expected << 1 | bit_at(bit + k);
            ASSERT_EQ(value, expected) << "bit " << bit << ", " << count << " wide";
            bit += count;
        }
        EXPECT_EQ(TakenBytes(in), static_cast<int64_t>((bit + 7) / 8));
        CloseInputBitFile(in);
    });
}

TEST(BitFileOpen, YieldsNoBitFileWhenTheStreamCannotBeOpened)
{
    TempDir dir;
    EXPECT_EQ(OpenInputBitFile((dir / "missing").c_str()), nullptr);
    EXPECT_EQ(OpenOutputBitFile((dir / "no-folder/out").c_str()), nullptr);
    EXPECT_FALSE(Exists(dir / "no-folder"));
}

using BitFileDeathTest = ::testing::Test;

TEST(BitFileDeathTest, ReadingPastTheEndIsFatal)
{
    TempDir dir;
    WriteFile(dir / "empty", "");
    WriteFile(dir / "one", "\xFF");
    EXPECT_EXIT(
        {
            BitFile *in = OpenInputBitFile((dir / "empty").c_str());
            InputBit(in);
        },
        ::testing::ExitedWithCode(255), "^Fatal error in InputBit!\n$");
    EXPECT_EXIT(
        {
            BitFile *in = OpenInputBitFile((dir / "one").c_str());
            InputBits(in, 13);
        },
        ::testing::ExitedWithCode(255), "^Fatal error in InputBit!\n$");
}

// /dev/full takes every write into the stream's buffer and refuses it when
// the buffer is flushed, at the latest when the bit file is closed.
TEST(BitFileDeathTest, AFailedFlushOnCloseIsFatal)
{
    EXPECT_EXIT(
        {
            BitFile *out = OpenOutputBitFile("/dev/full");
            OutputBits(out, 0x155, 9);
            CloseOutputBitFile(out);
        },
        ::testing::ExitedWithCode(255), "^Fatal error in CloseBitFile!\n$");
}

}  // namespace
