#include "bitio.h"

#include <cstdlib>

namespace {

constexpr uint8_t FIRST_BIT = 0x80;
// One progress dot for every 2048 bytes moved: on the 1st, 2049th, ... byte.
constexpr int64_t DOT_INTERVAL_MASK = 0x7FF;

BitFile *OpenBitFile(const char *name, const char *mode)
{
    BitFile *bit_file = static_cast<BitFile *>(calloc(1, sizeof(BitFile)));
    if (bit_file == nullptr)
        return nullptr;
    bit_file->file = fopen(name, mode);
    if (bit_file->file == nullptr) {
        free(bit_file);
        return nullptr;
    }
    bit_file->current_byte = 0;
    bit_file->mask = FIRST_BIT;
    bit_file->byte_count = 0;
    return bit_file;
}

// The counter is tested before it is incremented, so the very first byte
// already shows a dot.
void CountByte(BitFile *bit_file)
{
    if ((bit_file->byte_count & DOT_INTERVAL_MASK) == 0)
        putchar('.');
    bit_file->byte_count++;
}

void PutBit(BitFile *bit_file, bool bit)
{
    if (bit)
        bit_file->current_byte |= bit_file->mask;
    bit_file->mask >>= 1;
    if (bit_file->mask == 0) {
        if (putc(bit_file->current_byte, bit_file->file) != bit_file->current_byte)
            fatal_error("Fatal error in OutputBit!\n");
        CountByte(bit_file);
        bit_file->current_byte = 0;
        bit_file->mask = FIRST_BIT;
    }
}

bool GetBit(BitFile *bit_file)
{
    if (bit_file->mask == FIRST_BIT) {
        bit_file->current_byte = getc(bit_file->file);
        if (bit_file->current_byte == EOF)
            fatal_error("Fatal error in InputBit!\n");
        CountByte(bit_file);
    }
    bool bit = (bit_file->current_byte & bit_file->mask) != 0;
    bit_file->mask >>= 1;
    if (bit_file->mask == 0)
        bit_file->mask = FIRST_BIT;
    return bit;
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

// The last partial byte is padded with zero bits. Since the stream is
// buffered, a full disk may show only here, when it is flushed and closed.
void CloseOutputBitFile(BitFile *bit_file)
{
    if (bit_file->mask != FIRST_BIT &&
        putc(bit_file->current_byte, bit_file->file) != bit_file->current_byte)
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
    PutBit(bit_file, bit != 0);
}

void OutputBits(BitFile *bit_file, uint32_t code, int count)
{
    for (uint32_t selector = 1u << (count - 1); selector != 0; selector >>= 1)
        PutBit(bit_file, (code & selector) != 0);
}

int InputBit(BitFile *bit_file)
{
    return GetBit(bit_file) ? 1 : 0;
}

uint32_t InputBits(BitFile *bit_file, int count)
{
    uint32_t result = 0;
    for (uint32_t selector = 1u << (count - 1); selector != 0; selector >>= 1)
        if (GetBit(bit_file))
            result |= selector;
    return result;
}
