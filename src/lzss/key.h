// The compressor's window and the keys that the match tree orders: the
// MAX_MATCH bytes that start at each window position. The compressor stores
// into the window; the tree (tree.cpp) and the match engine (engine.cpp)
// compare keys through the words loaded here.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>

#include "bitio.h"
#include "lzss.h"

// Past its end the window repeats its first MAX_MATCH - 1 bytes, so that
// every key lies in one piece. The tree's steps bring that copy up to date
// themselves: whoever stores into the window stores into positions 0 to
// WINDOW_SIZE - 1 only.
constexpr int WINDOW_MIRROR = MAX_MATCH - 1;
extern unsigned char window[WINDOW_SIZE + WINDOW_MIRROR];

// Copying the window's head before every walk keeps the mirror right,
// whoever stored into the window last.
inline void UpdateMirror()
{
    memcpy(&window[WINDOW_SIZE], &window[0], WINDOW_MIRROR);
}

// A key is compared as three big-endian words, so that comparing two words
// as numbers orders them as their bytes. The last word is read back from the
// key's end to stay inside the key; the bytes it shares with the middle word
// are known equal whenever it is looked at.
constexpr int WORD_BYTES = 8;
constexpr int KEY_WORDS = 3;
constexpr int KEY_OFFSETS[KEY_WORDS] = {0, WORD_BYTES, MAX_MATCH - WORD_BYTES};
static_assert(MAX_MATCH > 2 * WORD_BYTES && MAX_MATCH <= KEY_WORDS * WORD_BYTES,
              "three words cover a key");
static_assert(WINDOW_SIZE - 1 + MAX_MATCH <= WINDOW_SIZE + WINDOW_MIRROR,
              "every key ends inside the window or its mirror");

struct Key {
    uint64_t word[KEY_WORDS];
};

// The WORD_BYTES window bytes from position on, as one number.
inline uint64_t KeyWord(int position)
{
    static_assert(WORD_BYTES == sizeof(uint64_t), "a key word is one load");
    return LoadBigEndian(&window[position]);
}

inline Key LoadKey(int position)
{
    Key key;
    for (int i = 0; i < KEY_WORDS; i++)
        key.word[i] = KeyWord(position + KEY_OFFSETS[i]);
    return key;
}

// Counts the equal leading bytes of key and the key at position, and tells
// whether key is the smaller (never when all MAX_MATCH are equal). The first
// unequal word holds the first unequal byte, which its leading zero bits
// after an exclusive or point to.
inline int CompareKeys(const Key &key, int position, bool *key_smaller)
{
    for (int i = 0; i < KEY_WORDS; i++) {
        uint64_t other = KeyWord(position + KEY_OFFSETS[i]);
        if (key.word[i] != other) {
            *key_smaller = key.word[i] < other;
            return KEY_OFFSETS[i] + __builtin_clzll(key.word[i] ^ other) / CHAR_BIT;
        }
    }
    *key_smaller = false;
    return MAX_MATCH;
}
