// The match tree's steps, which define every change to it and so every
// match the compressor sends: an insertion is a descent from the top, a
// deletion a contraction or the promotion of the predecessor. The match
// engine (engine.cpp) calls the same steps once it knows the slot.
#include "tree.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

unsigned char window[WINDOW_SIZE + WINDOW_MIRROR];
TreeNode tree[WINDOW_SIZE + 1];

namespace {

// Stores into the link of node on the given side. Either side is about as
// likely, so the link is picked by its offset in the node, not by a branch
// that would be mispredicted half of the time (nor by a table of the two
// addresses, which the compiler builds on the stack and reads back).
void SetLinkOn(int node, bool smaller, int value)
{
    auto link = static_cast<TreeLink>(value);
    size_t offset = smaller ? offsetof(TreeNode, smaller) : offsetof(TreeNode, larger);
    memcpy(reinterpret_cast<unsigned char *>(&tree[node]) + offset, &link, sizeof link);
}

// The link a descent follows out of node. A descent goes either way about
// as often, so both links are read as one word and the way is picked by a
// shift, not by a branch that would be mispredicted half of the time.
int ChildOn(int node, bool smaller)
{
    static_assert(offsetof(TreeNode, larger) == offsetof(TreeNode, smaller) + sizeof(TreeLink),
                  "the two links lie side by side");
    constexpr int LITTLE_ENDIAN_ORDER = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    constexpr int LINK_BITS = CHAR_BIT * sizeof(TreeLink);
    uint32_t links;
    memcpy(&links, reinterpret_cast<const unsigned char *>(&tree[node]) + offsetof(TreeNode, smaller),
           sizeof links);
    int shift = (static_cast<int>(smaller) ^ LITTLE_ENDIAN_ORDER) * LINK_BITS;
    return static_cast<int>(links >> shift & ((1u << LINK_BITS) - 1));
}

}  // namespace

void InitTree(int r)
{
    tree[ROOT_NODE].larger = r;
    tree[r].parent = ROOT_NODE;
    tree[r].larger = NO_NODE;
    tree[r].smaller = NO_NODE;
}

// On a tie the deeper node wins.
Placement WalkTree(const Key &key, int start)
{
    Placement place = {0, 0, 0, false};
    int test = start;
    for (;;) {
        bool smaller;
        int length = CompareKeys(key, test, &smaller);
        if (length >= MAX_MATCH) {
            place.length = length;
            place.position = test;
            place.parent = test;
            return place;
        }
        bool better = length >= place.length;
        place.length = better ? length : place.length;
        place.position = better ? test : place.position;
        int child = ChildOn(test, smaller);
        if (child == NO_NODE) {
            place.parent = test;
            place.smaller = smaller;
            return place;
        }
        test = child;
    }
}

// A full-length match does not add a node: the new position takes the place
// of the old one, which holds the same key and would leave the window sooner.
void PlaceString(int new_node, const Placement &place)
{
    if (place.length >= MAX_MATCH) {
        ReplaceNode(place.parent, new_node);
        return;
    }
    SetLinkOn(place.parent, place.smaller, new_node);
    tree[new_node].parent = place.parent;
    tree[new_node].larger = NO_NODE;
    tree[new_node].smaller = NO_NODE;
}

// Inserts new_node by a descent from the top and reports the longest match
// met on the way.
int AddString(int new_node, int *match_position)
{
    if (new_node == END_MARK)
        return 0;
    UpdateMirror();
    Placement place = WalkTree(LoadKey(new_node), tree[ROOT_NODE].larger);
    PlaceString(new_node, place);
    *match_position = place.position;
    return place.length;
}

// Node 0 is no node in every link, yet the relinking below stores into its
// parent whenever it re-parents an absent child, and deleting position 0
// acts on that stale parent. The compressed bytes depend on these stores, so
// they are kept exactly.
void DeleteString(int p)
{
    if (tree[p].parent == NO_NODE)
        return;
    if (tree[p].larger == NO_NODE) {
        ContractNode(p, tree[p].smaller);
    } else if (tree[p].smaller == NO_NODE) {
        ContractNode(p, tree[p].larger);
    } else {
        PromotePredecessor(p, FindNextNode(p));
    }
}

// The predecessor of a node with two children has no larger child: it leaves
// its own place by the contraction that DeleteString would make of it, and
// takes the node's.
void PromotePredecessor(int p, int predecessor)
{
    ContractNode(predecessor, tree[predecessor].smaller);
    ReplaceNode(p, predecessor);
}

// ContractNode asks the parent about its larger link first, ReplaceNode about
// its smaller link first; the difference shows only through node 0. Either
// side is as likely: the compiler makes a conditional move of the link's
// address here, while in ReplaceNode it needs SetLinkOn to keep from a branch.
void ContractNode(int old_node, int new_node)
{
    TreeNode &parent = tree[tree[old_node].parent];
    tree[new_node].parent = tree[old_node].parent;
    TreeLink *link = parent.larger == old_node ? &parent.larger : &parent.smaller;
    *link = static_cast<TreeLink>(new_node);
    tree[old_node].parent = NO_NODE;
}

void ReplaceNode(int old_node, int new_node)
{
    int parent = tree[old_node].parent;
    SetLinkOn(parent, tree[parent].smaller == old_node, new_node);
    tree[new_node] = tree[old_node];
    tree[tree[new_node].smaller].parent = static_cast<TreeLink>(new_node);
    tree[tree[new_node].larger].parent = static_cast<TreeLink>(new_node);
    tree[old_node].parent = NO_NODE;
}

int FindNextNode(int node)
{
    int next = tree[node].smaller;
    while (tree[next].larger != NO_NODE)
        next = tree[next].larger;
    return next;
}
