// LZSS codec over an 8192-byte sliding window.
//
// The compressed file is a bare bit stream of tokens, each led by a flag
// bit: 1 and an 8-bit literal, or 0, a 13-bit window position and a 4-bit
// length (3 to 18 bytes, stored as length - 3). Position 0 is never the
// start of a match; a 0 flag followed by position 0 ends the stream.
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
// The match tree's own.
constexpr int ROOT_NODE = WINDOW_SIZE;
constexpr int NO_NODE = 0;

// The n-th byte of a file (from 0) lives at window position (n + 1) mod 8192,
// in the compressor as in the expander. Past its end the window repeats its
// first MAX_MATCH - 1 bytes, so that every key lies in one piece. AddString
// brings that copy up to date itself: whoever stores into the window stores
// into positions 0 to WINDOW_SIZE - 1 only.
constexpr int WINDOW_MIRROR = MAX_MATCH - 1;
extern unsigned char window[WINDOW_SIZE + WINDOW_MIRROR];

// The match tree: one binary search tree over the window positions, keyed
// by the MAX_MATCH bytes that start at each. Node p is window position p;
// ROOT_NODE's larger link holds the top node. A position is in the tree
// exactly when its parent is non-zero. Links of 16 bits hold every node
// number and keep the tree at 48 KiB.
using TreeLink = uint16_t;
static_assert(ROOT_NODE <= UINT16_MAX, "a link holds every node number");
struct TreeNode {
    TreeLink parent;
    TreeLink smaller;
    TreeLink larger;
};
extern TreeNode tree[WINDOW_SIZE + 1];

void InitTree(int r);
int AddString(int new_node, int *match_position);
void DeleteString(int p);
void ContractNode(int old_node, int new_node);
void ReplaceNode(int old_node, int new_node);
int FindNextNode(int node);

// The compressor inserts and deletes through a match engine that finds, for
// every insertion, the same match and the same slot as AddString's descent
// from the top, with far less work, and falls back on that descent while the
// tree is out of order. Its figures, for tests and debugging:
struct EngineStats {
    uint64_t cuts;            // times deleting position 0 cut a subtree off
    uint64_t fallback_steps;  // insertions made by the descent from the top
    uint64_t returns;         // times a check found the tree proper again
    uint64_t mismatches;      // check mode: fast answers that differed
};
extern EngineStats engine_stats;
// Check mode, for the tests: every fast insertion is first worked out by the
// descent from the top, without changing the tree, and the two must agree in
// length, position and slot.
extern bool engine_check;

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
