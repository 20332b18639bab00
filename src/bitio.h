// Bit files: a byte stream read or written one bit or one bit field at a
// time, most significant bit first.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Reading goes through a block of the file at a time. The next bits wait in
// a 64-bit word, the next one on top; the bits below bit_count are zero or
// the bits that follow them in the file, so that loading more bytes is an OR.
// A small block keeps the pages touched few (see the expander's output).
constexpr int INPUT_BLOCK_SIZE = 1 << 14;
constexpr int WORD_BITS = 64;
// One unaligned load of a whole word: the bytes a refill may read at next.
constexpr int LOAD_BYTES = WORD_BITS / 8;
// After a refill by RefillWord the word holds at least this many bits.
constexpr int LOADED_BITS = WORD_BITS - 8;

struct BitReader {
    uint64_t bits;               // the next bits, the first on top
    int bit_count;               // how many of them are the file's
    const unsigned char *next;   // first byte of the block not yet in bits
    const unsigned char *end;    // end of the bytes read into the block
};

struct BitFile {
    FILE *file;
    uint64_t pending;      // writing: the bits not yet written, in the low pending_bits
    int pending_bits;      // writing: how many (fewer than 8 between calls)
    int64_t byte_count;    // bytes moved so far, for the progress dots; reading:
                           // bytes of which at least one bit was taken
    BitReader reader;      // reading
    int64_t block_offset;  // reading: file offset of block[0]
    unsigned char block[INPUT_BLOCK_SIZE];
};

// The open functions yield no BitFile when the record or its stream cannot
// be had.
BitFile *OpenOutputBitFile(const char *name);
BitFile *OpenInputBitFile(const char *name);
// Write or read bits on a stream already open, which the BitFile then owns;
// when no record can be had, the stream is closed at once.
BitFile *AttachOutputBitFile(FILE *file);
BitFile *AttachInputBitFile(FILE *file);
void CloseOutputBitFile(BitFile *bit_file);
void CloseInputBitFile(BitFile *bit_file);

void OutputBit(BitFile *bit_file, int bit);
void OutputBits(BitFile *bit_file, uint32_t code, int count);
// Both stop the process, after the dots of every byte of the file, when the
// file ends (or fails) before the bits wanted.
int InputBit(BitFile *bit_file);
uint32_t InputBits(BitFile *bit_file, int count);

// For a reader that takes its bits itself and prints the dots in its own
// time. FillBits tops up the bits from the block, and the block from the
// file, and tells whether count bits (at most LOADED_BITS) are there.
bool FillBits(BitFile *bit_file, int count);
// The bytes of which at least one bit was taken.
int64_t TakenBytes(const BitFile *bit_file);
// Prints the dots of the bytes up to count, where these were not yet shown.
void CountBytes(BitFile *bit_file, int64_t count);
// The stop for a file that ended before the bits wanted: the dots of all its
// bytes, then the fatal message.
[[noreturn]] void StopAtEnd(BitFile *bit_file);
// Whether reading the file failed, rather than ending.
bool InputFailed(const BitFile *bit_file);

// What the system tells of the file under a stream, for the expander's
// account of where a writer of one byte at a time would have failed: its
// preferred block size (0 when unknown) and the position of its descriptor
// (-1 when unknown).
int64_t FileBlockSize(FILE *file);
int64_t FileOffset(FILE *file);

// Supplied by the front end: prints the message and ends the process with
// status -1. The bit layer calls it when a byte cannot be moved.
[[noreturn]] void fatal_error(const char *message);

inline uint32_t PeekBits(const BitReader &reader, int count)
{
    // Two shifts, so that a count of 0 shifts by no more than 63.
    return static_cast<uint32_t>(reader.bits >> (WORD_BITS - 1 - count) >> 1);
}

inline void SkipBits(BitReader &reader, int count)
{
    reader.bits <<= count;
    reader.bit_count -= count;
}

inline uint32_t TakeBits(BitReader &reader, int count)
{
    uint32_t value = PeekBits(reader, count);
    SkipBits(reader, count);
    return value;
}

// The eight bytes at bytes as one number, the first byte on top, so that
// comparing two such numbers orders them as their bytes.
inline uint64_t LoadBigEndian(const unsigned char *bytes)
{
    uint64_t word;
    memcpy(&word, bytes, sizeof word);
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
        word = __builtin_bswap64(word);
    return word;
}

// Tops the word up to at least LOADED_BITS with one big-endian load of the
// LOAD_BYTES at next, which must all lie before end. Only whole bytes count
// as moved; the bits of the next byte that also came in are its own, so a
// later load puts the same bits there. The word must not be full: with
// WORD_BITS in it the shift would be undefined and next would run away.
inline void RefillWord(BitReader &reader)
{
    static_assert(LOAD_BYTES == sizeof(uint64_t), "one load fills the word");
    assert(reader.bit_count < WORD_BITS && reader.end - reader.next >= LOAD_BYTES);
    reader.bits |= LoadBigEndian(reader.next) >> reader.bit_count;
    reader.next += static_cast<unsigned>(WORD_BITS - 1 - reader.bit_count) / 8;
    reader.bit_count |= LOADED_BITS;
}
