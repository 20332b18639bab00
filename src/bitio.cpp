#include "bitio.h"

#include <cstdlib>

namespace {

constexpr int BYTE_BITS = 8;
constexpr uint8_t FIRST_BIT = 1u << (BYTE_BITS - 1);
constexpr int64_t DOT_INTERVAL = 2048;

// A new record for an open stream, which it then owns; without a record the
// stream is closed at once.
BitFile *AttachBitFile(FILE *file)
{
    BitFile *bit_file = static_cast<BitFile *>(calloc(1, sizeof(BitFile)));
    if (bit_file == nullptr) {
        fclose(file);
        return nullptr;
    }
    bit_file->file = file;
    // calloc left every other field at zero: the block is empty.
    bit_file->mask = FIRST_BIT;
    bit_file->reader.next = bit_file->block;
    bit_file->reader.end = bit_file->block;
    return bit_file;
}

BitFile *OpenBitFile(const char *name, const char *mode)
{
    FILE *file = fopen(name, mode);
    return file == nullptr ? nullptr : AttachBitFile(file);
}

// How many dots the first count bytes show: one on the 1st, 2049th, ... byte.
uint64_t DotsFor(int64_t count)
{
    return (static_cast<uint64_t>(count) + DOT_INTERVAL - 1) / DOT_INTERVAL;
}

// The bits of current_byte still free, from mask down.
int FreeBits(const BitFile *bit_file)
{
    return __builtin_ctz(bit_file->mask) + 1;
}

uint32_t LowBits(uint32_t value, int count)
{
    return value & ((1u << count) - 1);
}

void WriteByte(BitFile *bit_file)
{
    if (putc_unlocked(bit_file->current_byte, bit_file->file) != bit_file->current_byte)
        fatal_error("Fatal error in OutputBit!\n");
    CountBytes(bit_file, bit_file->byte_count + 1);
    bit_file->current_byte = 0;
    bit_file->mask = FIRST_BIT;
}

// Reads the next block of the file, once the last one has been moved into
// the bits.
void ReadBlock(BitFile *bit_file)
{
    BitReader &reader = bit_file->reader;
    bit_file->block_offset += reader.end - bit_file->block;
    size_t count = fread(bit_file->block, 1, sizeof bit_file->block, bit_file->file);
    reader.next = bit_file->block;
    reader.end = bit_file->block + count;
}

}  // namespace

BitFile *OpenOutputBitFile(const char *name)
{
    return OpenBitFile(name, "wb");
}

BitFile *OpenInputBitFile(const char *name)
{
    return OpenBitFile(name, "rb");
}

BitFile *AttachOutputBitFile(FILE *file)
{
    return AttachBitFile(file);
}

BitFile *AttachInputBitFile(FILE *file)
{
    return AttachBitFile(file);
}

// The last partial byte is padded with zero bits. Since the stream is
// buffered, a full disk may show only here, when it is flushed and closed.
void CloseOutputBitFile(BitFile *bit_file)
{
    if (bit_file->mask != FIRST_BIT &&
        putc_unlocked(bit_file->current_byte, bit_file->file) != bit_file->current_byte)
        fatal_error("Fatal error in CloseBitFile!\n");
    if (fclose(bit_file->file) != 0)
        fatal_error("Fatal error in CloseBitFile!\n");
    free(bit_file);
}

void CloseInputBitFile(BitFile *bit_file)
{
    fclose(bit_file->file);
    free(bit_file);
}

void OutputBit(BitFile *bit_file, int bit)
{
    OutputBits(bit_file, bit != 0, 1);
}

// Moves the bits a byte's worth at a time: each round fills what is free of
// current_byte from the top of what is left of the code.
void OutputBits(BitFile *bit_file, uint32_t code, int count)
{
    int free_bits = FreeBits(bit_file);
    while (count >= free_bits) {
        count -= free_bits;
        bit_file->current_byte |= LowBits(code >> count, free_bits);
        WriteByte(bit_file);
        free_bits = BYTE_BITS;
    }
    if (count > 0) {
        free_bits -= count;
        bit_file->current_byte |= LowBits(code, count) << free_bits;
        bit_file->mask = static_cast<uint8_t>(1u << (free_bits - 1));
    }
}

void CountBytes(BitFile *bit_file, int64_t count)
{
    for (uint64_t dot = DotsFor(bit_file->byte_count); dot < DotsFor(count); dot++)
        putchar('.');
    bit_file->byte_count = count;
}

// Bytes go into the word one at a time here, so that no load reaches past
// what was read. The file's end only matters once a bit beyond it is wanted.
bool FillBits(BitFile *bit_file, int count)
{
    BitReader &reader = bit_file->reader;
    while (reader.bit_count <= LOADED_BITS) {
        if (reader.next == reader.end) {
            ReadBlock(bit_file);
            if (reader.next == reader.end)
                break;
        }
        reader.bits |= static_cast<uint64_t>(*reader.next++) << (LOADED_BITS - reader.bit_count);
        reader.bit_count += BYTE_BITS;
    }
    return reader.bit_count >= count;
}

int64_t TakenBytes(const BitFile *bit_file)
{
    const BitReader &reader = bit_file->reader;
    return bit_file->block_offset + (reader.next - bit_file->block) - reader.bit_count / BYTE_BITS;
}

// Bits were wanted from every byte of the file by then.
void StopAtEnd(BitFile *bit_file)
{
    CountBytes(bit_file, bit_file->block_offset + (bit_file->reader.end - bit_file->block));
    fatal_error("Fatal error in InputBit!\n");
}

bool InputFailed(const BitFile *bit_file)
{
    return ferror(bit_file->file) != 0;
}

int InputBit(BitFile *bit_file)
{
    return static_cast<int>(InputBits(bit_file, 1));
}

// The bytes are fetched ahead, yet the dots and the point of a fatal stop
// are those of a reader that fetches a byte when its first bit is wanted:
// the dots follow the bytes that bits were taken from.
uint32_t InputBits(BitFile *bit_file, int count)
{
    if (bit_file->reader.bit_count < count && !FillBits(bit_file, count))
        StopAtEnd(bit_file);
    uint32_t result = TakeBits(bit_file->reader, count);
    CountBytes(bit_file, TakenBytes(bit_file));
    return result;
}
