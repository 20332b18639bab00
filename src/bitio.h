// Bit files: a byte stream read or written one bit or one bit field at a
// time, most significant bit first.
#pragma once

#include <cstdint>
#include <cstdio>

struct BitFile {
    FILE *file;
    uint8_t mask;          // bit of current_byte that the next bit goes into or comes from
    int32_t current_byte;  // byte being assembled (writing) or last byte fetched (reading)
    int64_t byte_count;    // bytes moved so far, for the progress dots
};

// The open functions yield no BitFile when the record or its stream cannot
// be had.
BitFile *OpenOutputBitFile(const char *name);
BitFile *OpenInputBitFile(const char *name);
void CloseOutputBitFile(BitFile *bit_file);
void CloseInputBitFile(BitFile *bit_file);

void OutputBit(BitFile *bit_file, int bit);
void OutputBits(BitFile *bit_file, uint32_t code, int count);
int InputBit(BitFile *bit_file);
uint32_t InputBits(BitFile *bit_file, int count);

// Supplied by the front end: prints the message and ends the process with
// status -1. The bit layer calls it when a byte cannot be moved.
[[noreturn]] void fatal_error(const char *message);
