// The match engine's search: where a new key goes in a proper tree, found
// from its neighbours in key order rather than by the descent from the top.
// engine.cpp asks it for every insertion that is no step of a run; search.cpp
// answers from the order ring and the prefix table (index.h), and falls back
// on the tree's own descent (tree.h) from the root of the key's prefix.
#pragma once

#include "key.h"
#include "tree.h"

// Where a key goes: the tree's slot and match, and the key's neighbours in
// order when the way to the slot met them (else NO_KEY), so that the order
// ring takes a new node without looking them up again. That look would wait
// on the slot, at the end of the longest chain of loads of an insertion.
struct Location {
    Placement place;
    int predecessor;
    int successor;
};

// The slot and match of a key, the cheapest way first: a prefix with no keys
// names the neighbours at once; else the fingers, the ends of the prefix's
// keys, and last the descent from the prefix's root. A finger with another
// prefix than the key's is too far off to be worth the walk.
Location Locate(const Key &key, int prefix);
