// The match tree: ordering and links under the compressor's use, the match
// it reports, and the rules that decide which position is sent.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "lzss/index.h"
#include "lzss/tree.h"
#include "support.h"

namespace {

// The key of a position: its MAX_MATCH bytes, wrapping past the window's end.
int CompareKey(int a, int b)
{
    for (int i = 0; i < MAX_MATCH; i++) {
        int delta = window[(a + i) & WINDOW_MASK] - window[(b + i) & WINDOW_MASK];
        if (delta != 0)
            return delta;
    }
    return 0;
}

int CommonLength(int a, int b)
{
    int length = 0;
    while (length < MAX_MATCH &&
           window[(a + length) & WINDOW_MASK] == window[(b + length) & WINDOW_MASK])
        length++;
    return length;
}

// Walks the tree from the top and checks it: every child names its parent,
// the keys rise strictly in order, and the nodes reached are exactly the
// positions whose parent is set (node 0 aside, which is never a member).
std::vector<int> CheckedInOrder()
{
    std::vector<int> order;
    std::vector<int> stack;
    int node = tree[ROOT_NODE].larger;
    EXPECT_EQ(node == NO_NODE || tree[node].parent == ROOT_NODE, true);
    while (node != NO_NODE || !stack.empty()) {
        while (node != NO_NODE) {
            stack.push_back(node);
            int child = tree[node].smaller;
            if (child != NO_NODE) {
                EXPECT_EQ(tree[child].parent, node);
            }
            node = child;
            if (stack.size() > WINDOW_SIZE) {
                ADD_FAILURE() << "the tree has a cycle";
                return order;
            }
        }
        node = stack.back();
        stack.pop_back();
        if (!order.empty()) {
            EXPECT_LT(CompareKey(order.back(), node), 0) << order.back() << " before " << node;
        }
        order.push_back(node);
        int child = tree[node].larger;
        if (child != NO_NODE) {
            EXPECT_EQ(tree[child].parent, node);
        }
        node = child;
    }
    std::set<int> members;
    for (int p = 1; p < WINDOW_SIZE; p++)
        if (tree[p].parent != NO_NODE)
            members.insert(p);
    EXPECT_EQ(std::set<int>(order.begin(), order.end()), members);
    return order;
}

void PutKey(int position, const char *text)
{
    for (size_t i = 0; text[i] != '\0'; i++)
        window[(position + i) & WINDOW_MASK] = static_cast<unsigned char>(text[i]);
}

// A fresh tree over keys that differ in their first bytes; position 1 first.
void Build(const std::vector<std::pair<int, const char *>> &keys)
{
    ResetCodec();
    for (const auto &key : keys)
        PutKey(key.first, key.second);
    InitTree(keys.front().first);
    for (size_t i = 1; i < keys.size(); i++) {
        int position = 0;
        AddString(keys[i].first, &position);
    }
}

// Drives the tree the way the compressor does, one position per step:
// delete the position whose byte is overwritten, store the new byte,
// advance, insert. Every reported match must be the longest in the tree.
void Drive(uint32_t seed, int alphabet, int steps)
{
    ResetCodec();
    std::mt19937 random(seed);
    auto next_byte = [&] { return static_cast<unsigned char>('a' + random() % alphabet); };
    for (int i = 1; i <= MAX_MATCH; i++)
        window[i] = next_byte();
    InitTree(1);
    int current = 1;
    for (int step = 1; step <= steps; step++) {
        int incoming = (current + MAX_MATCH) & WINDOW_MASK;
        DeleteString(incoming);
        window[incoming] = next_byte();
        current = (current + 1) & WINDOW_MASK;
        int position = -1;
        int length = AddString(current, &position);
        if (current == 0) {
            EXPECT_EQ(length, 0);
            continue;
        }
        if (step % 61 == 0) {
            int longest = 0;
            for (int p = 1; p < WINDOW_SIZE; p++)
                if (p != current && tree[p].parent != NO_NODE)
                    longest = std::max(longest, CommonLength(current, p));
            if (length == MAX_MATCH)
                longest = MAX_MATCH;
            ASSERT_EQ(length, longest) << "step " << step;
        }
        ASSERT_EQ(CommonLength(current, position), length) << "step " << step;
        if (length == MAX_MATCH) {
            ASSERT_EQ(tree[position].parent, NO_NODE) << "a full match replaces the node";
        }
        if (step % 997 == 0 || step > steps - 3)
            CheckedInOrder();
    }
}

TEST(MatchTree, StaysOrderedAndLinkedUnderTheCompressorsUse)
{
    // Few letters give long matches, full-length replacements and deep
    // deletions; more letters give a bushy tree. Both wrap the window twice.
    Drive(1, 2, 20000);
    Drive(2, 4, 20000);
    Drive(3, 26, 20000);
}

TEST(MatchTree, AddingPositionZeroDoesNothing)
{
    Build({{1, "m"}, {30, "c"}, {60, "x"}});
    TreeNode before[WINDOW_SIZE + 1];
    memcpy(before, tree, sizeof tree);
    int position = 1234;
    EXPECT_EQ(AddString(0, &position), 0);
    EXPECT_EQ(position, 1234);
    EXPECT_EQ(memcmp(before, tree, sizeof tree), 0);
}

TEST(MatchTree, AFullMatchReplacesTheOlderPosition)
{
    ResetCodec();
    memset(window + 1, 'a', 19);
    InitTree(1);
    int position = 0;
    EXPECT_EQ(AddString(2, &position), MAX_MATCH);
    EXPECT_EQ(position, 1);
    EXPECT_EQ(tree[ROOT_NODE].larger, 2);
    EXPECT_EQ(tree[2].parent, ROOT_NODE);
    EXPECT_EQ(tree[1].parent, NO_NODE);
    EXPECT_EQ(CheckedInOrder(), std::vector<int>{2});
}

// The new position goes into the old one's link, on whichever side of the
// parent that is, and takes over its children.
TEST(MatchTree, AFullMatchTakesTheOldNodesLinkOnEitherSide)
{
    struct Case {
        const char *key;
        int old_node, sibling, smaller, larger;
    };
    for (const Case &c : {Case{"f", 30, 60, 90, 120}, Case{"t", 60, 30, 150, 180}}) {
        Build({{1, "m"}, {30, "f"}, {60, "t"}, {90, "c"}, {120, "h"}, {150, "p"}, {180, "w"}});
        PutKey(200, c.key);
        int position = 0;
        EXPECT_EQ(AddString(200, &position), MAX_MATCH);
        EXPECT_EQ(position, c.old_node);
        bool on_smaller_side = c.old_node == 30;
        EXPECT_EQ(tree[1].smaller, on_smaller_side ? 200 : c.sibling) << c.key;
        EXPECT_EQ(tree[1].larger, on_smaller_side ? c.sibling : 200) << c.key;
        EXPECT_EQ(tree[200].parent, 1);
        EXPECT_EQ(tree[200].smaller, c.smaller);
        EXPECT_EQ(tree[200].larger, c.larger);
        EXPECT_EQ(tree[c.old_node].parent, NO_NODE);
        CheckedInOrder();
    }
}

TEST(MatchTree, OnATieTheDeeperNodeIsReported)
{
    Build({{1, "ab"}, {30, "ac"}});
    PutKey(60, "ad");
    int position = 0;
    EXPECT_EQ(AddString(60, &position), 1);
    EXPECT_EQ(position, 30);
    // A shorter match on the way down does not displace the best so far; an
    // equal one further down does.
    Build({{1, "abc"}, {30, "b"}, {60, "abd"}});
    PutKey(90, "abe");
    EXPECT_EQ(AddString(90, &position), 2);
    EXPECT_EQ(position, 60);
}

TEST(MatchTree, DeletingTwoChildNodeMovesItsPredecessorUp)
{
    Build({{1, "m"}, {30, "f"}, {60, "t"}, {90, "c"}, {120, "h"}, {150, "g"}});
    EXPECT_EQ(FindNextNode(1), 120);
    DeleteString(1);
    EXPECT_EQ(tree[ROOT_NODE].larger, 120);
    EXPECT_EQ(tree[1].parent, NO_NODE);
    EXPECT_EQ(CheckedInOrder(), (std::vector<int>{90, 30, 150, 120, 60}));
    // The predecessor's own child took its old place.
    EXPECT_EQ(tree[30].larger, 150);
}

TEST(MatchTree, DeletingAnAbsentPositionDoesNothing)
{
    Build({{1, "m"}, {30, "f"}, {60, "t"}});
    DeleteString(30);
    TreeNode before[WINDOW_SIZE + 1];
    memcpy(before, tree, sizeof tree);
    DeleteString(30);
    DeleteString(500);
    EXPECT_EQ(memcmp(before, tree, sizeof tree), 0);
}

// Node 0 stands for "no node" in every link, so relinking an absent child
// stores into its parent field, and deleting position 0 acts on that store.
TEST(MatchTree, NodeZeroRemembersTheLastRelinkAndPositionZeroActsOnIt)
{
    Build({{1, "m"}, {30, "f"}, {60, "t"}});
    tree[0].parent = NO_NODE;
    TreeNode before[WINDOW_SIZE + 1];
    memcpy(before, tree, sizeof tree);
    DeleteString(0);
    EXPECT_EQ(memcmp(before, tree, sizeof tree), 0);

    // Deleting the leaf 30 stores its parent into node 0; a new leaf then
    // fills the free link, and deleting position 0 unlinks it again, since
    // node 1's larger link is set and so its smaller one is cleared.
    DeleteString(30);
    EXPECT_EQ(tree[0].parent, 1);
    PutKey(90, "c");
    int position = 0;
    AddString(90, &position);
    EXPECT_EQ(tree[1].smaller, 90);
    DeleteString(0);
    EXPECT_EQ(tree[0].parent, NO_NODE);
    EXPECT_EQ(tree[1].smaller, NO_NODE);
    EXPECT_EQ(tree[1].larger, 60);
    EXPECT_EQ(tree[90].parent, 1);

    // With the larger link free, it is the larger link that is cleared.
    Build({{1, "m"}, {30, "f"}, {60, "t"}});
    DeleteString(60);
    EXPECT_EQ(tree[0].parent, 1);
    DeleteString(0);
    EXPECT_EQ(tree[1].smaller, 30);
    EXPECT_EQ(tree[1].larger, NO_NODE);
    EXPECT_EQ(tree[0].parent, NO_NODE);
}

TEST(MatchTree, ReplacingAsksTheSmallerLinkFirst)
{
    Build({{1, "m"}, {30, "f"}});
    tree[0].parent = 30;
    ReplaceNode(0, 60);
    EXPECT_EQ(tree[30].smaller, 60);
    EXPECT_EQ(tree[30].larger, NO_NODE);
}

// The whole-tree check after which the match engine takes over again takes
// a tree in key order, but not one with a node in the look-ahead, whose
// bytes are being written over, nor one whose keys are out of order.
TEST(MatchTree, TheWholeTreeCheckTakesOnlyAProperTree)
{
    Build({{1, "mmmm"}, {40, "ffff"}, {80, "tttt"}, {120, "aaaa"}});
    EXPECT_TRUE(CheckTree(200));
    EXPECT_TRUE(CheckTree(102));
    EXPECT_FALSE(CheckTree(103));
    EXPECT_FALSE(CheckTree(119));
    PutKey(40, "zzzz");
    EXPECT_FALSE(CheckTree(200));
}

}  // namespace
