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
constexpr int BLOCK_SIZE = 1 << 14;
constexpr int WORD_BITS = 64;
// One unaligned load of a whole word: the bytes a refill may read at next.
constexpr int LOAD_BYTES = WORD_BITS / 8;
// After a refill by RefillWord the word holds at least this many bits.
constexpr int LOADED_BITS = WORD_BITS - 8;

// Writing gathers the bits in a word, the last one lowest, and stores them
// into the same block four bytes at a time, as soon as the word has them.
// The block goes to the stream once a store passes its limit, a whole
// number of the C library's buffers (see BlockOutput); the bytes of that
// store past the limit start the next block.
constexpr int STORE_BYTES = 4;
constexpr int STORE_BITS = STORE_BYTES * 8;

struct BitReader {
    uint64_t bits;               // the next bits, the first on top
    int bit_count;               // how many of them are the file's
    const unsigned char *next;   // first byte of the block not yet in bits
    const unsigned char *end;    // end of the bytes read into the block
};

struct BitWriter {
    uint64_t bits;          // the bits not yet stored, in the low bit_count; those
                            // above are left over and never stored
    int bit_count;          // fewer than STORE_BITS between calls
    unsigned char *next;    // where the next store goes
    unsigned char *limit;   // the block is written once next passes it
};

// A stream written a block at a time, whose failed write is placed where a
// writer that put one byte at a time through the C library's buffer would
// have met it: at the byte after the last whole buffer that reached the
// file, the byte that found the buffer full and could not flush it.
struct BlockOutput {
    FILE *file;
    int64_t written;   // bytes handed to the stream so far
    int buffer_size;   // the C library's buffer, by which that writer flushes
    int64_t refused;   // after a failed write: the byte it would have failed at
};

struct BitFile {
    FILE *file;
    int64_t byte_count;    // bytes whose dots are shown; reading: bytes of which
                           // at least one bit was taken; writing: bytes written
    BitReader reader;      // reading
    int64_t block_offset;  // reading: file offset of block[0]
    BitWriter writer;      // writing
    BlockOutput output;    // writing: the stream under the block
    // A store that starts at the limit lands in the tail.
    unsigned char block[BLOCK_SIZE + STORE_BYTES];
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

// OutputBits, inline below, writes the low count bits of code, at most 32.
void OutputBit(BitFile *bit_file, int bit);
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

// The size of the C library's buffer for a stream, by which a writer of
// one byte at a time flushes it.
int StdioBufferSize(FILE *file);
// Starts a stream with nothing written, reckoning with buffer_size.
void StartBlockOutput(BlockOutput *output, FILE *file, int buffer_size);
// Write count bytes, from a multiple of buffer_size in the file on, and
// tell whether all went to the file; when not, refused is set. WriteBlock
// is for a block that more bytes follow, WriteLastBlock for the last: both
// hand the bytes over a buffer at a time, as the writer of one byte at a
// time would, for the compressor, whose output is the smaller. WriteAtOnce
// hands them over in one piece, for the expander, whose output is large:
// fewer writes, but on a full disk that takes small writes further than
// one large one, the refused byte may come early.
bool WriteBlock(BlockOutput *output, const unsigned char *bytes, size_t count);
bool WriteLastBlock(BlockOutput *output, const unsigned char *bytes, size_t count);
bool WriteAtOnce(BlockOutput *output, const unsigned char *bytes, size_t count);

// The writer's way out of OutputBits once a store has passed the limit.
[[gnu::cold]] void WriteFullBlock(BitFile *bit_file);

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

// The bytes of value into the four at bytes, the first byte on top.
inline void StoreBigEndian(unsigned char *bytes, uint32_t value)
{
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
        value = __builtin_bswap32(value);
    memcpy(bytes, &value, sizeof value);
}

// The token sends of the compressor come here: a shift and an OR, and once
// in about three sends, a store. The mask is made in 64 bits, so that a
// count of 32 keeps the whole code.
inline void OutputBits(BitFile *bit_file, uint32_t code, int count)
{
    static_assert(STORE_BITS + 32 <= WORD_BITS, "the word takes a whole code on top of a store's bits");
    BitWriter &writer = bit_file->writer;
    writer.bits = writer.bits << count | (code & ((uint64_t{1} << count) - 1));
    writer.bit_count += count;
    if (writer.bit_count < STORE_BITS)
        return;
    // The store may alias the record, so next is read before it.
    unsigned char *next = writer.next;
    writer.bit_count -= STORE_BITS;
    StoreBigEndian(next, static_cast<uint32_t>(writer.bits >> writer.bit_count));
    writer.next = next + STORE_BYTES;
    if (writer.next > writer.limit)
        WriteFullBlock(bit_file);
}
