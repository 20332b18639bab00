#include "lzss.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

unsigned char window[WINDOW_SIZE + WINDOW_MIRROR];
TreeNode tree[WINDOW_SIZE + 1];

namespace {

// Fixed by the format: the flag that leads every token, and a literal.
constexpr int FLAG_BITS = 1;
constexpr uint32_t LITERAL_FLAG = 1;
constexpr uint32_t MATCH_FLAG = 0;
constexpr int LITERAL_BITS = 8;
constexpr uint32_t LITERAL_MASK = (1u << LITERAL_BITS) - 1;

int Wrap(int position)
{
    return position & WINDOW_MASK;
}

// a where pick holds, else b, by a mask rather than a branch. Where the
// choice is as good as random, a branch is mispredicted half of the time,
// and the compiler often makes one of a plain choice.
uint32_t Select(bool pick, uint32_t a, uint32_t b)
{
    uint32_t mask = 0u - static_cast<uint32_t>(pick);
    return (a & mask) | (b & ~mask);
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

// Copying the window's head before every walk keeps the mirror right,
// whoever stored into the window last.
void UpdateMirror()
{
    memcpy(&window[WINDOW_SIZE], &window[0], WINDOW_MIRROR);
}

uint64_t LoadWord(int position)
{
    static_assert(WORD_BYTES == sizeof(uint64_t), "a key word is one load");
    return LoadBigEndian(&window[position]);
}

Key LoadKey(int position)
{
    Key key;
    for (int i = 0; i < KEY_WORDS; i++)
        key.word[i] = LoadWord(position + KEY_OFFSETS[i]);
    return key;
}

// Counts the equal leading bytes of key and the key at position, and tells
// whether key is the smaller (never when all MAX_MATCH are equal). The first
// unequal word holds the first unequal byte, which its leading zero bits
// after an exclusive or point to.
int CompareKeys(const Key &key, int position, bool *key_smaller)
{
    for (int i = 0; i < KEY_WORDS; i++) {
        uint64_t other = LoadWord(position + KEY_OFFSETS[i]);
        if (key.word[i] != other) {
            *key_smaller = key.word[i] < other;
            return KEY_OFFSETS[i] + __builtin_clzll(key.word[i] ^ other) / CHAR_BIT;
        }
    }
    *key_smaller = false;
    return MAX_MATCH;
}

}  // namespace

void InitTree(int r)
{
    tree[ROOT_NODE].larger = r;
    tree[r].parent = ROOT_NODE;
    tree[r].larger = NO_NODE;
    tree[r].smaller = NO_NODE;
}

namespace {

// Where a descent ends: the longest match met on the way and the slot that
// receives the new node: a link of parent, or with a full-length match the
// node parent itself, which the new one replaces.
struct Placement {
    int length;
    int position;
    int parent;
    bool smaller;
};

// The link of node on the given side. Either side is about as likely, so
// the link is picked by its offset in the node, not by a branch that would
// be mispredicted half of the time.
TreeLink &LinkOn(int node, bool smaller)
{
    uint32_t offset = Select(smaller, offsetof(TreeNode, smaller), offsetof(TreeNode, larger));
    return *reinterpret_cast<TreeLink *>(reinterpret_cast<unsigned char *>(&tree[node]) + offset);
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

// The descent of an insertion from node start, without changing the tree.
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
    LinkOn(place.parent, place.smaller) = static_cast<TreeLink>(new_node);
    tree[new_node].parent = place.parent;
    tree[new_node].larger = NO_NODE;
    tree[new_node].smaller = NO_NODE;
}

}  // namespace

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

namespace {
void PromotePredecessor(int p, int predecessor);
}  // namespace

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
// its own place by a contraction and takes the node's.
namespace {

void PromotePredecessor(int p, int predecessor)
{
    DeleteString(predecessor);
    ReplaceNode(p, predecessor);
}

}  // namespace

// ContractNode asks the parent about its larger link first, ReplaceNode about
// its smaller link first; the difference shows only through node 0. Either
// side is as likely: the compiler makes a conditional move of the link's
// address here, while in ReplaceNode it needs LinkOn to keep from a branch.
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
    LinkOn(parent, tree[parent].smaller == old_node) = static_cast<TreeLink>(new_node);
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

EngineStats engine_stats;
bool engine_check;

// The match engine.
//
// While the tree is proper (every node in it reachable from the top, every
// child naming its parent, the keys rising in order), the descent from the
// top is not needed to know where it would end:
// - A key never changes while its position is in the tree: a window byte is
//   overwritten only after every position whose key covers it has left.
// - The keys that share their first two bytes with the new key form one
//   subtree whose root is the shallowest of them, and every node above it
//   shares fewer than two bytes with the new key; so the descent may start
//   at that root, which cluster_root keeps for every two-byte prefix.
// - The descent passes through the key's neighbours in order, and its answer
//   follows from them alone: the longer of their common lengths, on a tie
//   the one whose empty link receives the new node (the predecessor when its
//   larger link is empty, else the successor). The tree is threaded in order
//   through next_in_order and previous_in_order, so the neighbours can be
//   looked for near a node that is likely close to the key, a finger: the
//   position after the previous match, which shares all but one of its
//   bytes with the key, or else the position added last with the same
//   prefix, which is the key's predecessor whenever keys arrive in rising
//   order (the counters that make the tree deepest do). Only where neither
//   finger leads to the neighbours within a few steps does a descent start,
//   at the prefix's root.
// - A node with two children is deleted by promoting its predecessor, which
//   the order ring names without the walk down to it.
// Deleting position 0 may cut a subtree off while its nodes still count as
// in the tree; from then on only the descent from the top gives the designed
// answer, and the engine uses it until a check finds the tree proper again.
//
// Every step of the engine changes the links exactly as the design's steps
// do: only the way to the slot is shorter.
namespace {

constexpr int PREFIX_BITS = 16;
constexpr int PREFIXES = 1 << PREFIX_BITS;
// Fallback insertions between two checks of the whole tree.
constexpr int CHECK_INTERVAL = 1024;
// ROOT_NODE heads the ring of nodes in key order.
constexpr int LIST_HEAD = ROOT_NODE;
constexpr int FINGER_STEPS = 4;
// The shortest previous match whose successor still shares a byte with the
// next key.
constexpr int FINGER_MIN_LENGTH = 2;

TreeLink cluster_root[PREFIXES];
// The position added last with each prefix, a hint that is checked before
// use, so prefixes may share an entry: a small table stays in the cache.
constexpr int LAST_ADDED_BITS = 12;
TreeLink last_added[1 << LAST_ADDED_BITS];
// Whether cluster_root may hold any entry.
bool cluster_roots_set;
TreeLink next_in_order[WINDOW_SIZE + 1];
TreeLink previous_in_order[WINDOW_SIZE + 1];
TreeLink walk_stack[WINDOW_SIZE + 1];
bool tree_proper;
int steps_to_check;
// The match reported for the previous position: the position after it
// shares all but the first of those bytes with the next key, and is then
// likely its neighbour in order.
int last_match;
int last_length;
// The key of the position inserted last, and that position.
constexpr int NO_KEY = -1;
Key current_key;
int current_key_position = NO_KEY;
// Whether the key stayed the same at its last move, and so is one byte
// throughout.
bool key_repeats;

// The prefix of a key from its first word.
int PrefixOf(uint64_t first_word)
{
    return static_cast<int>(first_word >> (CHAR_BIT * WORD_BYTES - PREFIX_BITS));
}

int Prefix(int node)
{
    return PrefixOf(LoadWord(node));
}

// Fibonacci hashing: the multiplier spreads neighbouring prefixes apart.
int LastAddedSlot(int prefix)
{
    constexpr uint32_t GOLDEN = 2654435769u;
    return static_cast<int>(static_cast<uint32_t>(prefix) * GOLDEN >> (32 - LAST_ADDED_BITS));
}

bool InTree(int node)
{
    return tree[node].parent != NO_NODE;
}

void LinkAfter(int node, int predecessor)
{
    int successor = next_in_order[predecessor];
    next_in_order[node] = successor;
    previous_in_order[node] = predecessor;
    previous_in_order[successor] = node;
    next_in_order[predecessor] = node;
}

// node takes the place of old_node, which has the same key.
void TakePlaceInOrder(int node, int old_node)
{
    int predecessor = previous_in_order[old_node];
    int successor = next_in_order[old_node];
    previous_in_order[node] = static_cast<TreeLink>(predecessor);
    next_in_order[node] = static_cast<TreeLink>(successor);
    next_in_order[predecessor] = static_cast<TreeLink>(node);
    previous_in_order[successor] = static_cast<TreeLink>(node);
}

void Unlink(int node)
{
    int predecessor = previous_in_order[node];
    int successor = next_in_order[node];
    next_in_order[predecessor] = successor;
    previous_in_order[successor] = predecessor;
}

// Nodes in the look-ahead are written over before their deletion comes, so
// none may be in a tree whose keys are to stay put.
bool LookAheadIsFree(int current)
{
    for (int i = 1; i < MAX_MATCH; i++)
        if (InTree(Wrap(current + i)))
            return false;
    return true;
}

// Walks the whole tree in order, checks that it is proper, and rebuilds the
// order ring and the cluster roots from it. Nodes are pushed in pre-order,
// so the first node met with a prefix is the shallowest.
bool CheckTree(int current)
{
    // The table is zero in a fresh process; left so, its pages are never
    // touched, which matters on a small input.
    if (cluster_roots_set)
        memset(cluster_root, 0, sizeof cluster_root);
    cluster_roots_set = true;
    next_in_order[LIST_HEAD] = previous_in_order[LIST_HEAD] = LIST_HEAD;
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
            walk_stack[depth++] = static_cast<TreeLink>(node);
            int prefix = Prefix(node);
            if (cluster_root[prefix] == NO_NODE)
                cluster_root[prefix] = static_cast<TreeLink>(node);
            int smaller = tree[node].smaller;
            if (smaller != NO_NODE && tree[smaller].parent != node)
                return false;
        }
        node = walk_stack[--depth];
        int last = previous_in_order[LIST_HEAD];
        if (last != LIST_HEAD) {
            bool smaller;
            CompareKeys(LoadKey(last), node, &smaller);
            if (!smaller)
                return false;
        }
        LinkAfter(node, last);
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

// The shallowest node with the given prefix in the subtree of node: the
// first one met going down towards it.
int FindCluster(int node, int prefix)
{
    while (node != NO_NODE) {
        int here = Prefix(node);
        if (here == prefix)
            break;
        node = here > prefix ? tree[node].smaller : tree[node].larger;
    }
    return node;
}

// Deleting position 0 acts on the node last stored into node 0's parent.
// When that node is in the tree with both children, its smaller subtree is
// cut off.
bool DeletionCutsTree()
{
    int parent = tree[NO_NODE].parent;
    return parent != NO_NODE && parent != ROOT_NODE && InTree(parent) &&
           tree[parent].smaller != NO_NODE && tree[parent].larger != NO_NODE;
}

// Whether going up from node, which lies below both or is one of them, a is
// met before b.
bool MetFirstGoingUp(int node, int a, int b)
{
    while (node != a && node != b)
        node = tree[node].parent;
    return node == a;
}

// Deletes p, keeping the order ring and the cluster roots.
//
// A node with one child or none gives its place to that child; if it was its
// cluster's root, the new root is in that child's subtree. A node with two
// children gives its place to its predecessor, which the order ring names
// without the walk down: that node then stands above everything that was
// below the deleted one, and so becomes the root of its own cluster if that
// root lay below the deleted node. The predecessor lies below both, so the
// one of the two met first on the way up from it is the lower; the way is
// short, as the predecessor is a few links below the deleted node.
void ForgetString(int p)
{
    if (p == NO_NODE) {
        if (DeletionCutsTree()) {
            tree_proper = false;
            steps_to_check = CHECK_INTERVAL;
            engine_stats.cuts++;
        }
        DeleteString(p);
        return;
    }
    if (!InTree(p))
        return;
    if (!tree_proper) {
        DeleteString(p);
        return;
    }
    Unlink(p);
    int prefix = Prefix(p);
    const TreeNode &node = tree[p];
    if (node.smaller == NO_NODE || node.larger == NO_NODE) {
        int child = node.larger == NO_NODE ? node.smaller : node.larger;
        DeleteString(p);
        if (cluster_root[prefix] == p)
            cluster_root[prefix] = static_cast<TreeLink>(FindCluster(child, prefix));
        // The engine needs a node to start from: an empty tree is left to the
        // literal steps until a check finds it grown again.
        if (tree[ROOT_NODE].larger == NO_NODE)
            tree_proper = false;
        return;
    }
    int moved = previous_in_order[p];
    if (engine_check && moved != FindNextNode(p))
        engine_stats.mismatches++;
    int moved_prefix = Prefix(moved);
    if (moved_prefix == prefix) {
        PromotePredecessor(p, moved);
        if (cluster_root[prefix] == p)
            cluster_root[prefix] = static_cast<TreeLink>(moved);
        return;
    }
    bool rises_above_root = MetFirstGoingUp(moved, cluster_root[moved_prefix], p);
    PromotePredecessor(p, moved);
    if (cluster_root[prefix] == p)
        cluster_root[prefix] = static_cast<TreeLink>(FindCluster(tree[moved].larger, prefix));
    if (rises_above_root)
        cluster_root[moved_prefix] = static_cast<TreeLink>(moved);
}

// The slot and match of a key from its neighbours in order; predecessor and
// successor are LIST_HEAD where there is none. LIST_HEAD is the root slot,
// whose larger link holds the top node, so it never takes the key itself.
// Which neighbour wins is anybody's guess, so it is picked without branches.
Placement FromNeighbours(int predecessor, int predecessor_length, int successor,
                         int successor_length)
{
    Placement place;
    bool below_predecessor = tree[predecessor].larger == NO_NODE;
    place.parent = below_predecessor ? predecessor : successor;
    place.smaller = !below_predecessor;
    int position = place.parent;
    position = predecessor_length > successor_length ? predecessor : position;
    position = successor_length > predecessor_length ? successor : position;
    place.position = position;
    place.length = std::max(predecessor_length, successor_length);
    return place;
}

// Looks for the key's neighbours in order near finger, a node that may be
// close to it: from finger it goes along the order ring towards the key,
// at most FINGER_STEPS nodes, until it passes the key. Near is the last node
// met on finger's side of the key, far the next one.
bool PlaceNearFinger(const Key &key, int finger, Placement *place)
{
    if (finger == NO_NODE || finger == LIST_HEAD || !InTree(finger))
        return false;
    bool key_smaller;
    int near = finger;
    int near_length = CompareKeys(key, near, &key_smaller);
    int far;
    int far_length = 0;
    for (int step = 0;; step++) {
        if (near_length == MAX_MATCH) {
            *place = {MAX_MATCH, near, near, false};
            return true;
        }
        far = key_smaller ? previous_in_order[near] : next_in_order[near];
        far_length = 0;
        if (far == LIST_HEAD)
            break;
        bool far_smaller;
        far_length = CompareKeys(key, far, &far_smaller);
        if (far_smaller != key_smaller)
            break;
        if (step == FINGER_STEPS)
            return false;
        near = far;
        near_length = far_length;
    }
    if (far_length == MAX_MATCH) {
        *place = {MAX_MATCH, far, far, false};
        return true;
    }
    *place = key_smaller ? FromNeighbours(far, far_length, near, near_length)
                         : FromNeighbours(near, near_length, far, far_length);
    return true;
}

// Moves the key kept in current_key on to position, and tells whether it
// stayed the same, as it does inside a run of one byte (or of any pattern
// whose period divides the key's shift of one byte, which is one byte).
//
// A key follows from the key of the position before, one byte further on:
// only its last byte is read, the one the compressor has just stored. A
// word read across that byte would wait until the store reached the cache,
// and so would a copy of the whole key made through memory; the words are
// updated in place. A key of one byte throughout stays the same, with
// nothing to roll, while the byte coming in is that byte too.
bool AdvanceKey(int position)
{
    bool rolled = current_key_position == Wrap(position - 1);
    current_key_position = position;
    uint64_t *word = current_key.word;
    if (rolled && key_repeats && window[Wrap(position + MAX_MATCH - 1)] == (word[0] & UCHAR_MAX))
        return true;
    if (!rolled) {
        current_key = LoadKey(position);
        key_repeats = false;
        return false;
    }
    static_assert(KEY_WORDS == 3, "a key is three words");
    constexpr int TOP_SHIFT = CHAR_BIT * (WORD_BYTES - 1);
    // Where the byte that moves from the last word into the middle one lies
    // in the last word.
    constexpr int CARRIED_SHIFT = (KEY_OFFSETS[2] - KEY_OFFSETS[1] - 1) * CHAR_BIT;
    uint64_t next[KEY_WORDS] = {
        word[0] << CHAR_BIT | word[1] >> TOP_SHIFT,
        word[1] << CHAR_BIT | (word[2] >> CARRIED_SHIFT & UCHAR_MAX),
        word[2] << CHAR_BIT | window[Wrap(position + MAX_MATCH - 1)],
    };
    uint64_t changed = 0;
    for (int i = 0; i < KEY_WORDS; i++) {
        changed |= next[i] ^ word[i];
        word[i] = next[i];
    }
    key_repeats = changed == 0;
    return key_repeats;
}

bool SamePlacement(const Placement &a, const Placement &b)
{
    return a.length == b.length && a.position == b.position && a.parent == b.parent &&
           (a.length >= MAX_MATCH || a.smaller == b.smaller);
}

// A fresh start over the tree that InitTree made, whose only node is 1.
void StartEngine()
{
    current_key_position = NO_KEY;
    last_length = 0;
    tree_proper = CheckTree(1);
}

// In check mode, compares an answer of the engine with the descent from the
// top, made on a freshly loaded key.
void CheckPlacement(int new_node, const Placement &place)
{
    if (engine_check && !SamePlacement(place, WalkTree(LoadKey(new_node), tree[ROOT_NODE].larger)))
        engine_stats.mismatches++;
}

// new_node takes the place of old_node, whose key it has.
void TakeOver(int new_node, int old_node, int prefix)
{
    TakePlaceInOrder(new_node, old_node);
    if (cluster_root[prefix] == old_node)
        cluster_root[prefix] = static_cast<TreeLink>(new_node);
    ReplaceNode(old_node, new_node);
}

// new_node goes into the empty link that place names; it follows its parent
// in order, or precedes it.
void Attach(int new_node, const Placement &place, int prefix)
{
    LinkAfter(new_node, Select(place.smaller, previous_in_order[place.parent], place.parent));
    if (cluster_root[prefix] == NO_NODE)
        cluster_root[prefix] = static_cast<TreeLink>(new_node);
    PlaceString(new_node, place);
}

// Keeps the fingers for the next insertion and reports the match.
int Reported(int new_node, int prefix, int position, int length, int *match_position)
{
    last_added[LastAddedSlot(prefix)] = static_cast<TreeLink>(new_node);
    last_match = position;
    last_length = length;
    *match_position = position;
    return length;
}

// Inserts new_node where AddString would, and reports the same match.
int InsertString(int current, int *match_position)
{
    if (current == END_MARK)
        return 0;
    if (!tree_proper) {
        engine_stats.fallback_steps++;
        current_key_position = NO_KEY;
        int length = AddString(current, match_position);
        if (--steps_to_check <= 0) {
            tree_proper = CheckTree(current);
            engine_stats.returns += tree_proper;
            steps_to_check = CHECK_INTERVAL;
        }
        return length;
    }
    int new_node = current;
    if (Wrap(new_node + MAX_MATCH - 1) < WINDOW_MIRROR)
        UpdateMirror();
    bool same_key = AdvanceKey(new_node);
    const Key &key = current_key;
    int prefix = PrefixOf(key.word[0]);
    // In a run the key equals the one inserted just before it, which is in
    // the tree unless that position was 0: the full-length match is there.
    int previous = Wrap(new_node - 1);
    if (same_key && InTree(previous)) {
        CheckPlacement(new_node, {MAX_MATCH, previous, previous, false});
        TakeOver(new_node, previous, prefix);
        return Reported(new_node, prefix, previous, MAX_MATCH, match_position);
    }
    Placement place;
    bool near_last_match = last_length >= FINGER_MIN_LENGTH &&
                           PlaceNearFinger(key, Wrap(last_match + 1), &place);
    if (!near_last_match && !PlaceNearFinger(key, last_added[LastAddedSlot(prefix)], &place)) {
        int start = cluster_root[prefix];
        place = WalkTree(key, start != NO_NODE ? start : tree[ROOT_NODE].larger);
    }
    CheckPlacement(new_node, place);
    if (place.length >= MAX_MATCH)
        TakeOver(new_node, place.parent, prefix);
    else
        Attach(new_node, place, prefix);
    return Reported(new_node, prefix, place.position, place.length, match_position);
}

}  // namespace

namespace {

// The input, read a block at a time and handed out a byte at a time; once
// it has ended (or failed) it is not read again.
struct Input {
    FILE *file;
    bool ended;
    const unsigned char *next;  // the next byte to hand out
    const unsigned char *end;   // the end of the bytes read into block
    unsigned char block[INPUT_BLOCK_SIZE];
};

// The block starts empty and is left as it is: only what is read into it
// is touched.
void StartInput(Input *input, FILE *file)
{
    input->file = file;
    input->ended = false;
    input->next = input->block;
    input->end = input->block;
}

// A short block is the last: fread comes back short only when the input
// ended or failed. Tells whether any byte came.
bool ReadBlock(Input *input)
{
    if (input->ended)
        return false;
    size_t count = fread(input->block, 1, sizeof input->block, input->file);
    input->next = input->block;
    input->end = input->block + count;
    input->ended = count < sizeof input->block;
    return count > 0;
}

int ReadByte(Input *input)
{
    if (input->next == input->end && !ReadBlock(input))
        return EOF;
    return *input->next++;
}

// Each token goes out as one field, its flag on top.
void SendLiteral(BitFile *output, int byte)
{
    OutputBits(output, LITERAL_FLAG << LITERAL_BITS | byte, FLAG_BITS + LITERAL_BITS);
}

void SendMatch(BitFile *output, int position, int length)
{
    OutputBits(output,
               MATCH_FLAG << (WINDOW_BITS + LENGTH_BITS) | position << LENGTH_BITS |
                   (length - MIN_MATCH),
               FLAG_BITS + WINDOW_BITS + LENGTH_BITS);
}

void SendEnd(BitFile *output)
{
    OutputBits(output, MATCH_FLAG << WINDOW_BITS | END_MARK, FLAG_BITS + WINDOW_BITS);
}

}  // namespace

// Greedy parse over a look-ahead of MAX_MATCH bytes ahead of the current
// position. Each byte consumed frees the position MAX_MATCH ahead, which is
// deleted from the tree before the next input byte overwrites it, and then
// the new current position is inserted; the match found by that insertion is
// what the next token sends.
bool CompressFile(FILE *input_file, BitFile *output)
{
    Input input;
    StartInput(&input, input_file);
    int look_ahead = 0;
    for (; look_ahead < MAX_MATCH; look_ahead++) {
        int c = ReadByte(&input);
        if (c == EOF)
            break;
        window[1 + look_ahead] = static_cast<unsigned char>(c);
    }
    InitTree(1);
    StartEngine();
    int match_length = 0;
    int match_position = 0;
    int current = 1;
    while (look_ahead > 0) {
        // Bytes past the end of the input may have matched too.
        if (match_length > look_ahead)
            match_length = look_ahead;
        int step_length;
        if (match_length < MIN_MATCH) {
            SendLiteral(output, window[current]);
            step_length = 1;
        } else {
            SendMatch(output, match_position, match_length);
            step_length = match_length;
        }
        for (int i = 0; i < step_length; i++) {
            int incoming = Wrap(current + MAX_MATCH);
            ForgetString(incoming);
            int c = ReadByte(&input);
            if (c == EOF)
                look_ahead--;
            else
                window[incoming] = static_cast<unsigned char>(c);
            current = Wrap(current + 1);
            if (look_ahead != 0)
                match_length = InsertString(current, &match_position);
        }
    }
    SendEnd(output);
    return !ferror(input_file);
}

// ------------------------------------------------------------------ expander
//
// Format notes, in the order a token's bits come:
// - flag, FLAG_BITS: LITERAL_FLAG for a literal, MATCH_FLAG for a match or
//   the end mark;
// - literal: LITERAL_BITS, the byte itself;
// - match: WINDOW_BITS of window position P, then LENGTH_BITS of length
//   - MIN_MATCH. Its bytes come from P, P + 1, ... one at a time, each
//   stored before the next is read, so a match may repeat its own output;
// - end: a position of END_MARK, with no length after it; then zero bits to
//   the end of the byte, and the file ends.
//
// The output is decoded into a buffer that keeps the window's history in
// front of the new bytes, so that a match is a copy from 1 to WINDOW_SIZE
// bytes back. A full block is written at once and the history moved to the
// front. ExpandToken decodes one token with every check and is the
// definition; ExpandFast is an accelerator that decodes the same tokens
// while the bounds below leave nothing to check.

namespace {

constexpr int BYTE_BITS = 8;
constexpr uint32_t LENGTH_MASK = (1u << LENGTH_BITS) - 1;
// A literal is the longest token that ExpandToken reads at once: the flag
// and its byte, or the flag and the top of a match's position. Every token
// is at least that long.
constexpr int HEAD_BITS = FLAG_BITS + LITERAL_BITS;
constexpr int POSITION_REST_BITS = WINDOW_BITS - LITERAL_BITS;
// A match, the longest token.
constexpr int LONGEST_TOKEN_BITS = FLAG_BITS + WINDOW_BITS + LENGTH_BITS;
static_assert(HEAD_BITS <= FLAG_BITS + WINDOW_BITS, "the end token holds a whole head");

// A window's worth of output stays in front of the block being filled; the
// first block finds zeros there, as the window starts. The block is large
// enough that writing it costs little next to decoding it, and no larger:
// every page of memory first touched costs several microseconds, which on a
// small file is more than decoding a page of output.
constexpr int HISTORY = WINDOW_SIZE;
constexpr int OUTPUT_BLOCK = 1 << 16;
// Block boundaries fall on whole windows, so a buffer offset tells the
// write position: offset x holds window position (x + 1) mod WINDOW_SIZE.
static_assert(HISTORY % WINDOW_SIZE == 0 && OUTPUT_BLOCK % WINDOW_SIZE == 0,
              "buffer offsets keep to window positions");
// A match is copied in whole words when it lies at least a word back.
constexpr int COPY_WORD = 8;
constexpr int COPY_WORDS = (MAX_MATCH + COPY_WORD - 1) / COPY_WORD;
// The most a token of the fast loop writes from the write point.
constexpr int FAST_OUTPUT_BYTES = COPY_WORDS * COPY_WORD;
static_assert(FAST_OUTPUT_BYTES >= MAX_MATCH, "the words cover the longest match");

// The fast loop runs while the write point is at or before the block's end,
// the block being full once the byte there is written.
unsigned char output_buffer[HISTORY + OUTPUT_BLOCK + FAST_OUTPUT_BYTES];
unsigned char *const block_start = output_buffer + HISTORY;
unsigned char *const block_end = block_start + OUTPUT_BLOCK;

// A write that fails is reported where a writer that puts one byte at a
// time through the C library's buffer would have noticed it: at the first
// byte after the last whole buffer that reached the file. The dots shown by
// then are those of the token that made that byte, so for every output byte
// at a multiple of that buffer's size the bytes taken by its token are kept.
constexpr int MIN_NOTE_SPACING = 512;
static_assert(OUTPUT_BLOCK % BUFSIZ == 0 && BUFSIZ >= MIN_NOTE_SPACING, "BUFSIZ spaces the notes");
static_assert(MIN_NOTE_SPACING > MAX_MATCH, "a token passes one note at most");

struct Output {
    FILE *file;
    unsigned char *next;  // the write point
    int64_t written;      // bytes of the file before block_start
    int note_spacing;     // the C library's buffer for the file
    unsigned char *mark;  // the next byte whose token's bytes taken are noted
    int64_t taken_at[OUTPUT_BLOCK / MIN_NOTE_SPACING + 1];
    int64_t refused;      // after a failed write: the byte that would have failed
};

// The C library sizes a stream's buffer by the file's block size, up to
// BUFSIZ.
int StdioBufferSize(FILE *file)
{
    struct stat file_stat;
    int fd = fileno(file);
    if (fd < 0 || fstat(fd, &file_stat) != 0 || file_stat.st_blksize <= 0 ||
        file_stat.st_blksize >= BUFSIZ)
        return BUFSIZ;
    int size = static_cast<int>(file_stat.st_blksize);
    return size >= MIN_NOTE_SPACING && OUTPUT_BLOCK % size == 0 ? size : BUFSIZ;
}

void StartOutput(Output *out, FILE *file)
{
    memset(output_buffer, 0, HISTORY);
    out->file = file;
    out->next = block_start;
    out->written = 0;
    out->note_spacing = StdioBufferSize(file);
    out->mark = block_start + out->note_spacing;
    out->refused = 0;
}

void NoteMark(Output *out, int64_t taken)
{
    out->taken_at[(out->mark - block_start) / out->note_spacing] = taken;
    out->mark += out->note_spacing;
}

// Writes the first count bytes of the block.
bool WriteBlock(Output *out, size_t count)
{
    if (fwrite(block_start, 1, count, out->file) == count)
        return true;
    int fd = fileno(out->file);
    off_t reached = fd < 0 ? -1 : lseek(fd, 0, SEEK_CUR);
    int64_t whole = reached < out->written ? out->written : reached;
    out->refused = (whole / out->note_spacing + 1) * out->note_spacing;
    return false;
}

// After a failed write: shows the dots up to the refused byte's token and
// tells whether that byte was decoded. If not, a writer byte by byte would
// have met the failure only on closing the file.
bool ShowRefusal(const Output *out, BitFile *input)
{
    if (out->refused >= out->written + (out->next - block_start))
        return false;
    CountBytes(input, out->taken_at[(out->refused - out->written) / out->note_spacing]);
    return true;
}

// Writes the full block and moves the history, with the bytes already
// decoded past the block, to the front. The dots go as far as the token that
// made the block's last byte: no later failure can be noticed before it.
bool FlushBlock(Output *out, BitFile *input)
{
    if (!WriteBlock(out, OUTPUT_BLOCK)) {
        ShowRefusal(out, input);
        return false;
    }
    out->written += OUTPUT_BLOCK;
    CountBytes(input, out->taken_at[OUTPUT_BLOCK / out->note_spacing]);
    memmove(output_buffer, output_buffer + OUTPUT_BLOCK, out->next - OUTPUT_BLOCK - output_buffer);
    out->next -= OUTPUT_BLOCK;
    out->mark = block_start + out->note_spacing;
    return true;
}

// The bytes of a match start this far back from the write point at.
ptrdiff_t Distance(const unsigned char *at, int position)
{
    return ((at - output_buffer - position) & WINDOW_MASK) + 1;
}

// taken: the bytes taken by the token the byte belongs to.
bool EmitByte(Output *out, BitFile *input, unsigned char byte, int64_t taken)
{
    if (out->next > block_end && !FlushBlock(out, input))
        return false;
    *out->next = byte;
    if (out->next == out->mark)
        NoteMark(out, taken);
    out->next++;
    return true;
}

enum Step { STEP_TOKEN, STEP_END, STEP_SHORT, STEP_WRITE_FAILED };

// One token, every check made: each field's bits are there (else the file
// ended or failed short of them), and the block is written when full. A
// match's bytes are copied one at a time, as the format defines them.
Step ExpandToken(BitFile *input, Output *out)
{
    BitReader &reader = input->reader;
    if (!FillBits(input, HEAD_BITS))
        return STEP_SHORT;
    uint32_t head = TakeBits(reader, HEAD_BITS);
    if (head >> LITERAL_BITS == LITERAL_FLAG)
        return EmitByte(out, input, head & LITERAL_MASK, TakenBytes(input)) ? STEP_TOKEN
                                                                           : STEP_WRITE_FAILED;
    if (!FillBits(input, POSITION_REST_BITS))
        return STEP_SHORT;
    int position = head << POSITION_REST_BITS | TakeBits(reader, POSITION_REST_BITS);
    if (position == END_MARK)
        return STEP_END;
    if (!FillBits(input, LENGTH_BITS))
        return STEP_SHORT;
    int length = TakeBits(reader, LENGTH_BITS) + MIN_MATCH;
    int64_t taken = TakenBytes(input);
    ptrdiff_t distance = Distance(out->next, position);
    for (int k = 0; k < length; k++)
        if (!EmitByte(out, input, out->next[-distance], taken))
            return STEP_WRITE_FAILED;
    return STEP_TOKEN;
}

// One token of the fast loop, with no check: the bits of the token are in
// the word and its bytes fit in the buffer. Returns false, taking nothing,
// at the end mark.
//
// Whether a token is a literal or a match is as hard to foresee as the data,
// so both go the same way: a literal is a one-byte copy from wherever its
// bits would point as a match's position (always inside the history), whose
// byte is then replaced by the literal's own. The choices between the two
// are shifts and masks by the flag, which the compiler does not turn back
// into branches. Only a match that overlaps its own first word is copied a
// byte at a time, and that is rare.
bool FastToken(BitReader &r, unsigned char *&next)
{
    static_assert(LITERAL_FLAG == 1 && MATCH_FLAG == 0, "the flag is 1 for a literal");
    static_assert(LONGEST_TOKEN_BITS >> 1 == HEAD_BITS, "a literal is half as long as a match");
    static_assert(MAX_MATCH >> CHAR_BIT == 0, "a length shifts out in a byte");
    uint32_t token = PeekBits(r, LONGEST_TOKEN_BITS);
    if (token >> LENGTH_BITS == END_MARK)
        return false;
    uint32_t literal = token >> (LONGEST_TOKEN_BITS - FLAG_BITS);
    SkipBits(r, LONGEST_TOKEN_BITS >> literal);
    uint32_t match_length = (token & LENGTH_MASK) + MIN_MATCH;
    int length = static_cast<int>(match_length >> (literal * CHAR_BIT) | literal);
    ptrdiff_t distance = Distance(next, token >> LENGTH_BITS);
    const unsigned char *from = next - distance;
    if ((distance | literal * COPY_WORD) < COPY_WORD) {
        for (int k = 0; k < length; k++)
            next[k] = from[k];
    } else {
        uint32_t first = from[0];
        for (int i = 0; i < COPY_WORDS; i++)
            memcpy(next + i * COPY_WORD, from + i * COPY_WORD, COPY_WORD);
        uint32_t byte = token >> (LONGEST_TOKEN_BITS - HEAD_BITS);
        next[0] = static_cast<unsigned char>(Select(literal, byte, first));
    }
    next += length;
    return true;
}

// The fast loop's bounds, checked before each token: the write point is at
// or before mark, which is never past block_end, and before each load the
// block holds a whole load at next. A load serves three tokens.
constexpr int TOKENS_PER_LOAD = 3;
static_assert(LOADED_BITS >= TOKENS_PER_LOAD * LONGEST_TOKEN_BITS, "one load holds the tokens");
static_assert(sizeof output_buffer - (HISTORY + OUTPUT_BLOCK) >= FAST_OUTPUT_BYTES,
              "a token from block_end stays inside the buffer");

// Data that does not compress is all literals, which FastToken would each
// copy as a match. So a load's bits are first looked at as literals: when
// all of them are, each is only its byte. Elsewhere this is seldom so, and
// the test seldom mispredicted.
constexpr int LITERALS_PER_LOAD = LOADED_BITS / HEAD_BITS;
static_assert(LITERALS_PER_LOAD <= COPY_WORD && COPY_WORD <= FAST_OUTPUT_BYTES,
              "the literals of a load are one word, inside the buffer");

// The flags' places in the bits if every token is a literal.
constexpr uint64_t LiteralFlags()
{
    uint64_t flags = 0;
    for (int i = 0; i < LITERALS_PER_LOAD; i++)
        flags |= uint64_t{LITERAL_FLAG} << (WORD_BITS - FLAG_BITS - i * HEAD_BITS);
    return flags;
}

bool LiteralsOnly(const BitReader &r)
{
    constexpr uint64_t FLAGS = LiteralFlags();
    return (r.bits & FLAGS) == FLAGS;
}

// The bytes go out as one word: a later load that met a store for each byte
// would wait for them.
void TakeLiterals(BitReader &r, unsigned char *&next)
{
    unsigned char bytes[COPY_WORD] = {};
    for (int i = 0; i < LITERALS_PER_LOAD; i++)
        bytes[i] = static_cast<unsigned char>(r.bits >> (WORD_BITS - (i + 1) * HEAD_BITS));
    memcpy(next, bytes, COPY_WORD);
    SkipBits(r, LITERALS_PER_LOAD * HEAD_BITS);
    next += LITERALS_PER_LOAD;
}

// Up to TOKENS_PER_LOAD tokens of one load; false once the write point is
// past mark or the end mark is next.
bool FastTokens(BitReader &r, unsigned char *&next, const unsigned char *mark)
{
    // Every literal but the last is made at or before mark.
    if (mark - next >= LITERALS_PER_LOAD - 1 && LiteralsOnly(r)) {
        TakeLiterals(r, next);
        return true;
    }
    // Unrolled, the count of tokens takes no register from the token's work.
#pragma GCC unroll TOKENS_PER_LOAD
    for (int i = 0; i < TOKENS_PER_LOAD; i++)
        if (next > mark || !FastToken(r, next))
            return false;
    return true;
}

// The tokens of ExpandToken, up to the first that makes the byte at mark. It
// stops in front of the end mark and leaves it to ExpandToken.
unsigned char *ExpandRun(BitReader *reader, unsigned char *next, const unsigned char *mark)
{
    BitReader r = *reader;
    while (r.end - r.next >= LOAD_BYTES) {
        LoadWord(r);
        if (!FastTokens(r, next, mark))
            break;
    }
    *reader = r;
    return next;
}

// Runs of ExpandRun from mark to mark, each noted, until a bound of the
// fast loop or the end mark stops one short of its mark, or the block is
// full.
void ExpandFast(BitFile *input, Output *out)
{
    while (out->next <= block_end) {
        out->next = ExpandRun(&input->reader, out->next, out->mark);
        if (out->next <= out->mark)
            return;
        NoteMark(out, TakenBytes(input));
    }
}

// A stream as the compressor writes it ends with its end token, zero bits to
// the end of that byte, and nothing after.
ExpandStatus CheckEnd(BitFile *input)
{
    BitReader &reader = input->reader;
    int padding = reader.bit_count % BYTE_BITS;
    if (TakeBits(reader, padding) != 0 || FillBits(input, 1))
        return EXPAND_DAMAGED;
    return InputFailed(input) ? EXPAND_READ_FAILED : EXPAND_DONE;
}

}  // namespace

// A truncated stream gets what was decoded written before the fatal stop; a
// read error is no truncation. The dots are those of the bytes whose bits
// were taken, up to the end token, or the whole file at a stop short of it.
ExpandStatus ExpandFile(BitFile *input, FILE *output)
{
    Output out;
    StartOutput(&out, output);
    Step step;
    do {
        ExpandFast(input, &out);
        step = ExpandToken(input, &out);
    } while (step == STEP_TOKEN);
    if (step == STEP_WRITE_FAILED)
        return EXPAND_WRITE_FAILED;
    if (step == STEP_SHORT && InputFailed(input)) {
        CountBytes(input, TakenBytes(input) + input->reader.bit_count / BYTE_BITS);
        return EXPAND_READ_FAILED;
    }
    if (!WriteBlock(&out, out.next - block_start) && ShowRefusal(&out, input))
        return EXPAND_WRITE_FAILED;
    if (step == STEP_SHORT)
        StopAtEnd(input);
    CountBytes(input, TakenBytes(input));
    if (out.refused != 0)
        return EXPAND_WRITE_FAILED;
    return CheckEnd(input);
}
