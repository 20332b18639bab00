#include "bitio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// The C library's put of one byte without taking the stream's lock, which
// Windows names apart.
#ifdef _WIN32
#define PUT_UNLOCKED _putc_nolock
#else
#define PUT_UNLOCKED putc_unlocked
#endif

constexpr int BYTE_BITS = 8;
constexpr int64_t DOT_INTERVAL = 2048;
// A byte brings a dot when the bytes before it are a multiple of
// DOT_INTERVAL, which this mask tells.
constexpr int64_t DOT_MASK = DOT_INTERVAL - 1;
static_assert((DOT_INTERVAL & DOT_MASK) == 0, "the dot interval is a power of two");

// A new record for an open stream, which it then owns; without a record the
// stream is closed at once.
BitFile *AttachBitFile(FILE *file)
{
    // The block is left as it comes: a writer never touches its pages.
    BitFile *bit_file = static_cast<BitFile *>(malloc(sizeof(BitFile)));
    if (bit_file == nullptr) {
        fclose(file);
        return nullptr;
    }
    bit_file->file = file;
    bit_file->pending = 0;
    bit_file->pending_bits = 0;
    bit_file->byte_count = 0;
    bit_file->reader = {0, 0, bit_file->block, bit_file->block};
    bit_file->block_offset = 0;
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

// The mask is made in 64 bits, so that a count of 32 keeps the whole code.
uint64_t LowBits(uint32_t value, int count)
{
    return value & ((uint64_t{1} << count) - 1);
}

// Bytes go through the stream's buffer one at a time, so that a full disk is
// met at the byte that found the buffer full and could not flush it, with
// the dots of every byte before it shown.
bool PutByte(BitFile *bit_file, uint8_t byte)
{
    return PUT_UNLOCKED(byte, bit_file->file) == byte;
}

void WriteByte(BitFile *bit_file, uint8_t byte)
{
    if (!PutByte(bit_file, byte))
        fatal_error("Fatal error in OutputBit!\n");
    int64_t count = bit_file->byte_count + 1;
    if ((bit_file->byte_count & DOT_MASK) == 0)
        CountBytes(bit_file, count);
    else
        bit_file->byte_count = count;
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
    int padding = BYTE_BITS - bit_file->pending_bits;
    uint8_t last_byte = static_cast<uint8_t>(bit_file->pending << padding);
    if (bit_file->pending_bits > 0 && !PutByte(bit_file, last_byte))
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

// The code goes below the bits waiting, and every whole byte on top goes
// out. Bits above pending_bits are left in the word: no byte is taken from
// them.
void OutputBits(BitFile *bit_file, uint32_t code, int count)
{
    bit_file->pending = bit_file->pending << count | LowBits(code, count);
    bit_file->pending_bits += count;
    while (bit_file->pending_bits >= BYTE_BITS) {
        bit_file->pending_bits -= BYTE_BITS;
        WriteByte(bit_file, static_cast<uint8_t>(bit_file->pending >> bit_file->pending_bits));
    }
}

// The writer needs it once in DOT_INTERVAL bytes; as a cold function it
// stays out of the writer's loop, which then keeps fewer registers.
[[gnu::cold]] void CountBytes(BitFile *bit_file, int64_t count)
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

// Windows tells no block size, and the expander then reckons with BUFSIZ.
int64_t FileBlockSize(FILE *file)
{
#ifdef _WIN32
    (void)file;
    return 0;
#else
    struct stat file_stat;
    int fd = fileno(file);
    if (fd < 0 || fstat(fd, &file_stat) != 0)
        return 0;
    return file_stat.st_blksize;
#endif
}

// Windows's lseek has 32 bits.
int64_t FileOffset(FILE *file)
{
    int fd = fileno(file);
#ifdef _WIN32
    return fd < 0 ? -1 : _lseeki64(fd, 0, SEEK_CUR);
#else
    return fd < 0 ? -1 : lseek(fd, 0, SEEK_CUR);
#endif
}
