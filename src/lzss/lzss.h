// The LZSS codec: what the rest of the program uses, and the format that its
// two directions share. compress.cpp writes the format and expand.cpp reads
// it; the compressor's matches come from the match engine (engine.h), which
// keeps the match tree (tree.h) over the window (key.h).
//
// Format notes. A compressed file is a bare bit stream, most significant bit
// first, with no header and no checksum. Each token starts with a flag bit:
// - LITERAL_FLAG, then LITERAL_BITS: a literal byte;
// - MATCH_FLAG, then WINDOW_BITS of window position P (never END_MARK) and
//   LENGTH_BITS of length - MIN_MATCH: copy MIN_MATCH to MAX_MATCH bytes
//   from P, P + 1, ... one at a time, each stored before the next is read,
//   so that a match may repeat its own output;
// - MATCH_FLAG, then a position of END_MARK with no length: the end; zero
//   bits pad the last byte, and the file ends there.
// The n-th byte of a file (from 0) lives at window position (n + 1) mod
// WINDOW_SIZE, in the compressor as in the expander, and a fresh window
// holds zeros.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bitio.h"

// Fixed by the format: the window, the fields of a match and the end mark.
constexpr int WINDOW_BITS = 13;
constexpr int WINDOW_SIZE = 1 << WINDOW_BITS;
constexpr int WINDOW_MASK = WINDOW_SIZE - 1;
constexpr int LENGTH_BITS = 4;
constexpr int MIN_MATCH = 3;
constexpr int MAX_MATCH = (1 << LENGTH_BITS) - 1 + MIN_MATCH;
constexpr int END_MARK = 0;

// Fixed by the format: the flag that leads every token, and a literal.
constexpr int FLAG_BITS = 1;
constexpr uint32_t LITERAL_FLAG = 1;
constexpr uint32_t MATCH_FLAG = 0;
constexpr int LITERAL_BITS = 8;
constexpr uint32_t LITERAL_MASK = (1u << LITERAL_BITS) - 1;

// The length of each kind of token.
constexpr int LITERAL_TOKEN_BITS = FLAG_BITS + LITERAL_BITS;
constexpr int MATCH_TOKEN_BITS = FLAG_BITS + WINDOW_BITS + LENGTH_BITS;
constexpr int END_TOKEN_BITS = FLAG_BITS + WINDOW_BITS;

// Position arithmetic is modulo the window.
inline int Wrap(int position)
{
    return position & WINDOW_MASK;
}

// What an expansion came to. A stream that ends before its end token does
// not come back here: the bit layer stops the process.
enum ExpandStatus {
    EXPAND_DONE,          // the end token was reached
    EXPAND_WRITE_FAILED,  // a byte could not be written
    EXPAND_READ_FAILED,   // the compressed file could not be read
    EXPAND_DAMAGED,       // the stream is not one the compressor writes
};

// Both run once per process over a window and tree that are still zero.
// CompressFile returns false when the input reported a read error (its
// output is then incomplete).
bool CompressFile(FILE *input, BitFile *output);
ExpandStatus ExpandFile(BitFile *input, FILE *output);
