// The match engine's indexes over the tree, kept beside its links: the ring
// of the nodes in key order and the table of two-byte prefixes, with the
// engine's whole state. engine.cpp keeps them step by step; rebuild.cpp
// checks the whole tree and rebuilds them from it.
#pragma once

#include <climits>
#include <cstdint>

#include "key.h"
#include "tree.h"

constexpr int PREFIX_BITS = 16;
constexpr int PREFIXES = 1 << PREFIX_BITS;
// ROOT_NODE heads the ring of nodes in key order.
constexpr int LIST_HEAD = ROOT_NODE;
// The hint table of the position added last with each prefix is small, so
// that it stays in the cache.
constexpr int LAST_ADDED_BITS = 12;
constexpr int OCCUPIED_WORD_BITS = 64;
constexpr int OCCUPIED_WORDS = PREFIXES / OCCUPIED_WORD_BITS;

// What the engine keeps for a two-byte prefix that has keys in the tree:
// side by side, since an insertion or a deletion that needs one mostly needs
// the other too.
struct PrefixEntry {
    // The root of the subtree of the keys that have the prefix.
    TreeLink root;
    // The first of those keys in order.
    TreeLink first;
};
constexpr int NO_KEY = -1;

// The engine's state, kept from one insertion or deletion to the next.
struct Engine {
    // Whether the tree is proper; while it is not, the descent from the top
    // answers, and a check now and then looks whether it is proper again.
    bool tree_proper;
    // Fallback insertions left until that check.
    int steps_to_check;
    // The match reported for the previous position: the position after it
    // shares all but the first of those bytes with the next key, and is then
    // likely its neighbour in order.
    int last_match;
    int last_length;
    // The key of the position inserted last, and that position (NO_KEY
    // when the next key is to be loaded whole).
    Key current_key;
    int current_key_position;
    // Whether the key stayed the same at its last move, and so is one byte
    // throughout.
    bool key_repeats;
    // The node of a run of one byte, under the name it has in the tree, and
    // the position it stands for by now; run_node is NO_KEY when no run is
    // pending.
    int run_node;
    int run_position;
    // Whether the prefix table may hold any entry: it is zero in a fresh
    // process, and left so its pages are never touched.
    bool prefixes_set;
    // For each two-byte prefix, its entry; root is NO_NODE where it has no
    // keys.
    PrefixEntry prefixes[PREFIXES];
    // A bit for each prefix that has keys, the lowest prefix of a word in its
    // lowest bit.
    uint64_t prefix_occupied[OCCUPIED_WORDS];
    // The position added last with each prefix, by LastAddedSlot: a hint
    // that is checked before use, so prefixes may share an entry.
    TreeLink last_added[1 << LAST_ADDED_BITS];
    // The ring of the nodes in key order, through LIST_HEAD.
    TreeLink next_in_order[WINDOW_SIZE + 1];
    TreeLink previous_in_order[WINDOW_SIZE + 1];
    // CheckTree's way down from the top.
    TreeLink walk_stack[WINDOW_SIZE + 1];
};
extern Engine engine;

// The prefix of a key from its first word.
inline int PrefixOf(uint64_t first_word)
{
    return static_cast<int>(first_word >> (CHAR_BIT * WORD_BYTES - PREFIX_BITS));
}

inline int Prefix(int node)
{
    return PrefixOf(KeyWord(node));
}

// Fibonacci hashing: the multiplier spreads neighbouring prefixes apart.
inline int LastAddedSlot(int prefix)
{
    constexpr uint32_t GOLDEN = 2654435769u;
    return static_cast<int>(static_cast<uint32_t>(prefix) * GOLDEN >> (32 - LAST_ADDED_BITS));
}

inline bool InTree(int node)
{
    return tree[node].parent != NO_NODE;
}

inline uint64_t OccupiedBit(int prefix)
{
    return uint64_t{1} << (prefix % OCCUPIED_WORD_BITS);
}

inline void MarkOccupied(int prefix, int first)
{
    engine.prefix_occupied[prefix / OCCUPIED_WORD_BITS] |= OccupiedBit(prefix);
    engine.prefixes[prefix].first = static_cast<TreeLink>(first);
}

inline void MarkEmpty(int prefix)
{
    engine.prefix_occupied[prefix / OCCUPIED_WORD_BITS] &= ~OccupiedBit(prefix);
}

// The first key in order of the nearest occupied prefix above prefix, or
// LIST_HEAD where there is none: the successor of every key whose prefix
// lies between the two.
inline int FirstAbove(int prefix)
{
    int index = prefix / OCCUPIED_WORD_BITS;
    // Shifted in two steps, the top prefix of a word leaves no bit.
    uint64_t above = engine.prefix_occupied[index] >> (prefix % OCCUPIED_WORD_BITS) >> 1;
    if (above != 0)
        return engine.prefixes[prefix + 1 + __builtin_ctzll(above)].first;
    while (++index < OCCUPIED_WORDS) {
        uint64_t bits = engine.prefix_occupied[index];
        if (bits != 0)
            return engine.prefixes[index * OCCUPIED_WORD_BITS + __builtin_ctzll(bits)].first;
    }
    return LIST_HEAD;
}

inline void LinkBetween(int node, int predecessor, int successor)
{
    engine.next_in_order[node] = static_cast<TreeLink>(successor);
    engine.previous_in_order[node] = static_cast<TreeLink>(predecessor);
    engine.previous_in_order[successor] = static_cast<TreeLink>(node);
    engine.next_in_order[predecessor] = static_cast<TreeLink>(node);
}

inline void LinkAfter(int node, int predecessor)
{
    LinkBetween(node, predecessor, engine.next_in_order[predecessor]);
}

// node takes the place of old_node, which has the same key.
inline void TakePlaceInOrder(int node, int old_node)
{
    LinkBetween(node, engine.previous_in_order[old_node], engine.next_in_order[old_node]);
}

inline void Unlink(int node)
{
    int predecessor = engine.previous_in_order[node];
    int successor = engine.next_in_order[node];
    engine.next_in_order[predecessor] = successor;
    engine.previous_in_order[successor] = predecessor;
}

// Walks the whole tree in order, checks that it is proper, and rebuilds the
// order ring and the prefix table from it; current is the position about
// to be inserted.
bool CheckTree(int current);
