// The check of the whole match tree that starts the match engine, and that
// finds the tree proper again after a cut: one walk in order, which also
// rebuilds the order ring and the prefix table (index.h).
#include <cstring>

#include "index.h"

Engine engine;

namespace {

// Nodes in the look-ahead are written over before their deletion comes, so
// none may be in a tree whose keys are to stay put.
bool LookAheadIsFree(int current)
{
    for (int i = 1; i < MAX_MATCH; i++)
        if (InTree(Wrap(current + i)))
            return false;
    return true;
}

}  // namespace

// Nodes are pushed in pre-order, so the first node met with a prefix is the
// shallowest.
bool CheckTree(int current)
{
    // The table is zero in a fresh process; left so, its pages are never
    // touched, which matters on a small input.
    if (engine.prefixes_set) {
        memset(engine.prefixes, 0, sizeof engine.prefixes);
        memset(engine.prefix_occupied, 0, sizeof engine.prefix_occupied);
    }
    engine.prefixes_set = true;
    engine.next_in_order[LIST_HEAD] = engine.previous_in_order[LIST_HEAD] = LIST_HEAD;
    int top = tree[ROOT_NODE].larger;
    if (top == NO_NODE || tree[top].parent != ROOT_NODE || !LookAheadIsFree(current))
        return false;
    UpdateMirror();
    int depth = 0;
    int reached = 0;
    int node = top;
    while (node != NO_NODE || depth > 0) {
        for (; node != NO_NODE; node = tree[node].smaller) {
            if (depth > WINDOW_SIZE)
                return false;
            engine.walk_stack[depth++] = static_cast<TreeLink>(node);
            int prefix = Prefix(node);
            if (engine.prefixes[prefix].root == NO_NODE)
                engine.prefixes[prefix].root = static_cast<TreeLink>(node);
            int smaller = tree[node].smaller;
            if (smaller != NO_NODE && tree[smaller].parent != node)
                return false;
        }
        node = engine.walk_stack[--depth];
        int last = engine.previous_in_order[LIST_HEAD];
        if (last != LIST_HEAD) {
            bool smaller;
            CompareKeys(LoadKey(last), node, &smaller);
            if (!smaller)
                return false;
        }
        LinkAfter(node, last);
        int prefix = Prefix(node);
        if (last == LIST_HEAD || Prefix(last) != prefix)
            MarkOccupied(prefix, node);
        reached++;
        int larger = tree[node].larger;
        if (larger != NO_NODE && tree[larger].parent != node)
            return false;
        node = larger;
    }
    int members = 0;
    for (int p = 1; p < WINDOW_SIZE; p++)
        members += InTree(p);
    return members == reached;
}
