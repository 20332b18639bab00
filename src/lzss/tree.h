// The match tree: one binary search tree over the window positions, keyed
// by the MAX_MATCH bytes that start at each (key.h), and the steps that
// define every change to it (tree.cpp). The compressor changes it only
// through the match engine (engine.h), which finds the same slots faster
// and falls back on these steps.
#pragma once

#include <cstdint>

#include "key.h"
#include "lzss.h"

// Node p is window position p; ROOT_NODE's larger link holds the top node.
// A position is in the tree exactly when its parent is non-zero. Links of
// 16 bits hold every node number and keep the tree at 48 KiB.
constexpr int ROOT_NODE = WINDOW_SIZE;
constexpr int NO_NODE = 0;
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

// The parts of the steps above that the match engine uses on its own.

// Where a descent ends: the longest match met on the way and the slot that
// receives the new node: a link of parent, or with a full-length match the
// node parent itself, which the new one replaces.
struct Placement {
    int length;
    int position;
    int parent;
    bool smaller;
};

// The descent of an insertion from node start, without changing the tree.
Placement WalkTree(const Key &key, int start);
// Puts new_node into the slot that place names.
void PlaceString(int new_node, const Placement &place);
// The deletion of p, a node with two children, whose predecessor in key
// order is predecessor.
void PromotePredecessor(int p, int predecessor);
