// Bit files: a byte stream read or written one bit or one bit field at a
// time, most significant bit first.
#pragma once

#include <cstdint>
#include <cstdio>

struct BitFile {
    FILE *file;
    uint8_t mask;          // writing: bit of current_byte that the next bit goes into
    int32_t current_byte;  // writing: byte being assembled
    int64_t byte_count;    // bytes moved so far, for the progress dots; reading:
                           // bytes of which at least one bit was taken
    uint64_t bits;         // reading: bits fetched ahead, the next one on top
    int32_t bit_count;     // reading: how many of them are still to be taken
    int64_t fetched;       // reading: bytes fetched from the file so far
};

// The open functions yield no BitFile when the record or its stream cannot
// be had.
BitFile *OpenOutputBitFile(const char *name);
BitFile *OpenInputBitFile(const char *name);
// Writes bits onto a stream already open for writing, which the BitFile
// then owns; when no record can be had, the stream is closed at once.
BitFile *AttachOutputBitFile(FILE *file);
void CloseOutputBitFile(BitFile *bit_file);
void CloseInputBitFile(BitFile *bit_file);

void OutputBit(BitFile *bit_file, int bit);
void OutputBits(BitFile *bit_file, uint32_t code, int count);
int InputBit(BitFile *bit_file);
uint32_t InputBits(BitFile *bit_file, int count);

// Supplied by the front end: prints the message and ends the process with
// status -1. The bit layer calls it when a byte cannot be moved.
[[noreturn]] void fatal_error(const char *message);
