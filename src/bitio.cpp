// Bit files: the records behind bitio.h, their blocks, the progress dots
// and the fatal stops.
#include "bitio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

constexpr int BYTE_BITS = 8;
constexpr int64_t DOT_INTERVAL = 2048;
// A block holds one of the C library's buffers at least (see StartWriter).
static_assert(BLOCK_SIZE >= BUFSIZ && BUFSIZ >= STORE_BYTES, "a block holds a buffer");

// Windows tells no block size, and the reckoning is then with BUFSIZ.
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

// Where a writer of one byte at a time fails: it flushes a whole buffer
// when it puts the byte after it, and fails there if the file cannot take
// all of it. The file's end tells how far the file took the writes; were
// it unknown, the bytes written before count as taken.
int64_t RefusedByte(const BlockOutput *output)
{
    int64_t reached = FileOffset(output->file);
    int64_t whole = reached < output->written ? output->written : reached;
    return (whole / output->buffer_size + 1) * output->buffer_size;
}

// The bytes go to the C library one of its buffers at a time, from a
// multiple of its size in the file on; it then makes the very writes to the
// file that a writer of one byte at a time makes, a buffer each, in the
// same order: how far a full disk lets writes go may depend on their sizes.
bool WritePieces(BlockOutput *output, const unsigned char *bytes, size_t count)
{
    size_t piece = output->buffer_size;
    for (size_t done = 0; done < count; done += piece) {
        size_t length = count - done < piece ? count - done : piece;
        if (fwrite(bytes + done, 1, length, output->file) != length) {
            output->refused = RefusedByte(output);
            return false;
        }
    }
    return true;
}

// A new record for an open stream, which it then owns; without a record the
// stream is closed at once.
BitFile *AttachBitFile(FILE *file)
{
    // The block is left as it comes: only what is read or stored is touched.
    BitFile *bit_file = static_cast<BitFile *>(malloc(sizeof(BitFile)));
    if (bit_file == nullptr) {
        fclose(file);
        return nullptr;
    }
    bit_file->file = file;
    bit_file->byte_count = 0;
    bit_file->reader = {0, 0, bit_file->block, bit_file->block};
    bit_file->block_offset = 0;
    return bit_file;
}

// Each block written is a whole number of the C library's buffers, so that
// every block starts where a writer of one byte at a time would flush (see
// WritePieces).
void StartWriter(BitFile *bit_file)
{
    BlockOutput &output = bit_file->output;
    StartBlockOutput(&output, bit_file->file, StdioBufferSize(bit_file->file));
    int length = BLOCK_SIZE - BLOCK_SIZE % output.buffer_size;
    bit_file->writer = {0, 0, bit_file->block, bit_file->block + length};
}

// How many dots the first count bytes show: one on the 1st, 2049th, ... byte.
uint64_t DotsFor(int64_t count)
{
    return (static_cast<uint64_t>(count) + DOT_INTERVAL - 1) / DOT_INTERVAL;
}

// A write failed: the dots of the bytes up to count, and the message, with
// errno as the write left it for the front end.
[[noreturn]] void StopWriting(BitFile *bit_file, int64_t count, const char *message)
{
    int cause = errno;
    CountBytes(bit_file, count);
    errno = cause;
    fatal_error(message);
}

// The whole bytes left in the word, and a last partial one padded with zero
// bits. They fit in the block's tail: next is at most at the limit.
void StoreLastBytes(BitWriter &writer)
{
    for (; writer.bit_count >= BYTE_BITS; writer.bit_count -= BYTE_BITS)
        *writer.next++ = static_cast<uint8_t>(writer.bits >> (writer.bit_count - BYTE_BITS));
    if (writer.bit_count > 0)
        *writer.next++ = static_cast<uint8_t>(writer.bits << (BYTE_BITS - writer.bit_count));
}

// Reads the next block of the file, once the last one has been moved into
// the bits.
void ReadBlock(BitFile *bit_file)
{
    BitReader &reader = bit_file->reader;
    bit_file->block_offset += reader.end - bit_file->block;
    size_t count = fread(bit_file->block, 1, BLOCK_SIZE, bit_file->file);
    reader.next = bit_file->block;
    reader.end = bit_file->block + count;
}

}  // namespace

BitFile *OpenOutputBitFile(const char *name)
{
    FILE *file = fopen(name, "wb");
    return file == nullptr ? nullptr : AttachOutputBitFile(file);
}

BitFile *OpenInputBitFile(const char *name)
{
    FILE *file = fopen(name, "rb");
    return file == nullptr ? nullptr : AttachInputBitFile(file);
}

BitFile *AttachOutputBitFile(FILE *file)
{
    BitFile *bit_file = AttachBitFile(file);
    if (bit_file != nullptr)
        StartWriter(bit_file);
    return bit_file;
}

BitFile *AttachInputBitFile(FILE *file)
{
    return AttachBitFile(file);
}

// A writer of one byte at a time would meet a failure that falls on the
// padded last byte, or past the bytes put (when the stream is flushed and
// closed), only here, after the dots of every byte.
void CloseOutputBitFile(BitFile *bit_file)
{
    BitWriter &writer = bit_file->writer;
    BlockOutput &output = bit_file->output;
    int64_t whole_bytes = output.written + (writer.next - bit_file->block) + writer.bit_count / BYTE_BITS;
    StoreLastBytes(writer);
    if (!WriteLastBlock(&output, bit_file->block, writer.next - bit_file->block)) {
        if (output.refused < whole_bytes)
            StopWriting(bit_file, output.refused, "Fatal error in OutputBit!\n");
        StopWriting(bit_file, whole_bytes, "Fatal error in CloseBitFile!\n");
    }
    CountBytes(bit_file, whole_bytes);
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

// The dots go as far as the bytes written. The store that passed the limit
// made the byte there, so a writer of one byte at a time would have met a
// failure of this block by then, at a byte already made.
void WriteFullBlock(BitFile *bit_file)
{
    BitWriter &writer = bit_file->writer;
    BlockOutput &output = bit_file->output;
    if (!WriteBlock(&output, bit_file->block, writer.limit - bit_file->block))
        StopWriting(bit_file, output.refused, "Fatal error in OutputBit!\n");
    CountBytes(bit_file, output.written);
    size_t over = writer.next - writer.limit;
    memcpy(bit_file->block, writer.limit, over);
    writer.next = bit_file->block + over;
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

// The C library sizes a stream's buffer by the file's block size, up to
// BUFSIZ.
int StdioBufferSize(FILE *file)
{
    int64_t block_size = FileBlockSize(file);
    return block_size <= 0 || block_size >= BUFSIZ ? BUFSIZ : static_cast<int>(block_size);
}

void StartBlockOutput(BlockOutput *output, FILE *file, int buffer_size)
{
    *output = {file, 0, buffer_size, 0};
}

// The C library may keep the block's last buffer back; flushed now, the
// next block starts with its buffer empty, and a failure of that buffer is
// met before the byte after it.
bool WriteBlock(BlockOutput *output, const unsigned char *bytes, size_t count)
{
    if (!WritePieces(output, bytes, count))
        return false;
    if (fflush(output->file) != 0) {
        output->refused = RefusedByte(output);
        return false;
    }
    output->written += count;
    return true;
}

// What the C library keeps back of the last block, it writes when the
// stream is closed, as it would for the writer of one byte at a time.
bool WriteLastBlock(BlockOutput *output, const unsigned char *bytes, size_t count)
{
    if (!WritePieces(output, bytes, count))
        return false;
    output->written += count;
    return true;
}

bool WriteAtOnce(BlockOutput *output, const unsigned char *bytes, size_t count)
{
    if (fwrite(bytes, 1, count, output->file) != count) {
        output->refused = RefusedByte(output);
        return false;
    }
    output->written += count;
    return true;
}
