// The match engine: inserts and deletes positions in the match tree with
// the very links that the tree's own steps (tree.cpp) would make, and finds
// each insertion's match and slot with far less work than their descent
// from the top. The compressor (compress.cpp) drives it.
#include "engine.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "index.h"
#include "search.h"
#include "select.h"
#include "tree.h"

EngineStats engine_stats;
bool engine_check;

// While the tree is proper (every node in it reachable from the top, every
// child naming its parent, the keys rising in order), the descent from the
// top is not needed to know where it would end:
// - A key never changes while its position is in the tree: a window byte is
//   overwritten only after every position whose key covers it has left.
// - The keys that share their first two bytes with the new key form one
//   subtree whose root is the shallowest of them, and every node above it
//   shares fewer than two bytes with the new key; so the descent may start
//   at that root, which the prefix table keeps for every two-byte prefix.
// - The descent passes through the key's neighbours in order, and its answer
//   follows from them alone: the longer of their common lengths, on a tie
//   the one whose empty link receives the new node (the predecessor when its
//   larger link is empty, else the successor). The tree is threaded in order
//   through next_in_order and previous_in_order, and the search (search.h)
//   finds the neighbours near nodes likely close to the key, or from the
//   prefix table.
// - A node with two children is deleted by promoting its predecessor, which
//   the order ring names without the walk down to it.
// - Inside a run of one byte every key equals the one before it, and each
//   insertion only gives the run's node a new name. The renaming waits until
//   the run ends or a deletion comes, and is then done once.
// - Inside a copy of older bytes, each key equals the key after the previous
//   one's match, as long as the incoming byte equals that key's last. Runs
//   and copies go on a match at a time (CarryMatchOn), checked a byte at a
//   time, with no search.
// Deleting position 0 may cut a subtree off while its nodes still count as
// in the tree; from then on only the descent from the top gives the designed
// answer, and the engine uses it until a check finds the tree proper again.
//
// Every step of the engine changes the links exactly as the tree's own steps
// do: only the way to the slot is shorter.
namespace {

// Fallback insertions between two checks of the whole tree.
constexpr int CHECK_INTERVAL = 1024;

// In check mode: where the engine and the tree's own steps disagree, the
// process ends at once. Going on, the engine's next steps could follow links
// it broke round and round, and a test would hang rather than fail.
[[noreturn, gnu::cold, gnu::noinline]] void Disagreed()
{
    fputs("lzbor: the match engine and the descent from the top disagreed\n", stderr);
    abort();
}

void Expect(bool agreed)
{
    if (!agreed)
        Disagreed();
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

// p, about to leave the tree, leaves the first place of its prefix to its
// successor if that has the same prefix; tells whether p was the prefix's
// last key.
bool LeavePrefix(int p, int prefix)
{
    if (engine.prefixes[prefix].first != p)
        return false;
    int successor = engine.next_in_order[p];
    if (successor != LIST_HEAD && Prefix(successor) == prefix) {
        engine.prefixes[prefix].first = static_cast<TreeLink>(successor);
        return false;
    }
    MarkEmpty(prefix);
    return true;
}

// new_node takes the place of old_node, whose key it has.
void TakeOver(int new_node, int old_node, int prefix)
{
    TakePlaceInOrder(new_node, old_node);
    // Both fields are read before either is written, so that the two loads
    // go out together.
    PrefixEntry &entry = engine.prefixes[prefix];
    bool was_root = entry.root == old_node;
    bool was_first = entry.first == old_node;
    if (was_root)
        entry.root = static_cast<TreeLink>(new_node);
    if (was_first)
        entry.first = static_cast<TreeLink>(new_node);
    ReplaceNode(old_node, new_node);
}

// Gives the node of a run the name it has by now (see InsertString). Once a
// run, and out of the way of the steps that only ask whether one is pending.
[[gnu::noinline]] void RenameRunNode()
{
    TakeOver(engine.run_position, engine.run_node, Prefix(engine.run_node));
    engine.run_node = NO_KEY;
}

void SettleRun()
{
    if (engine.run_node != NO_KEY)
        RenameRunNode();
}

// In check mode: the tree must have its right names whenever a step other
// than a run's meets it.
void CheckSettled()
{
    if (engine_check)
        Expect(engine.run_node == NO_KEY);
}

}  // namespace

// Deletes p, keeping the order ring and the prefix table.
//
// A node with one child or none gives its place to that child; if it was its
// cluster's root, the new root is in that child's subtree, unless it was the
// last key of its prefix. A node with two children gives its place to its
// predecessor, which the order ring names without the walk down: that node
// then stands above everything that was below the deleted one, and so
// becomes the root of its own cluster if that root lay below the deleted
// node. The predecessor lies below both, so the one of the two met first on
// the way up from it is the lower; the way is short, as the predecessor is
// a few links below the deleted node.
//
// The run's node is renamed first: until then the tree knows it by the name
// of the run's first position, which may be the very one freed now, and
// only under its right name does a position not in the tree show as such
// and leave the tree alone.
void ForgetString(int p)
{
    SettleRun();
    CheckSettled();
    if (p != NO_NODE && !InTree(p))
        return;
    if (p == NO_NODE) {
        if (DeletionCutsTree()) {
            engine.tree_proper = false;
            engine.steps_to_check = CHECK_INTERVAL;
            engine_stats.cuts++;
        }
        DeleteString(p);
        return;
    }
    if (!engine.tree_proper) {
        DeleteString(p);
        return;
    }
    int prefix = Prefix(p);
    bool last_of_prefix = LeavePrefix(p, prefix);
    Unlink(p);
    PrefixEntry &entry = engine.prefixes[prefix];
    const TreeNode &node = tree[p];
    // Both links are tested at once: the case is as hard to foresee as the
    // data, and two tests in turn would be two branches to mispredict.
    if ((node.smaller == NO_NODE) | (node.larger == NO_NODE)) {
        // DeleteString's contraction, whose case is known here.
        int child = node.larger == NO_NODE ? node.smaller : node.larger;
        ContractNode(p, child);
        if (entry.root == p)
            entry.root = static_cast<TreeLink>(last_of_prefix ? NO_NODE : FindCluster(child, prefix));
        // The engine needs a node to start from: an empty tree is left to the
        // literal steps until a check finds it grown again.
        if (tree[ROOT_NODE].larger == NO_NODE)
            engine.tree_proper = false;
        return;
    }
    int moved = engine.previous_in_order[p];
    if (engine_check)
        Expect(moved == FindNextNode(p));
    int moved_prefix = Prefix(moved);
    if (moved_prefix == prefix) {
        PromotePredecessor(p, moved);
        if (entry.root == p)
            entry.root = static_cast<TreeLink>(moved);
        return;
    }
    PrefixEntry &moved_entry = engine.prefixes[moved_prefix];
    bool rises_above_root = MetFirstGoingUp(moved, moved_entry.root, p);
    PromotePredecessor(p, moved);
    if (entry.root == p)
        entry.root = static_cast<TreeLink>(
            last_of_prefix ? NO_NODE : FindCluster(tree[moved].larger, prefix));
    if (rises_above_root)
        moved_entry.root = static_cast<TreeLink>(moved);
}

namespace {

// Moves the engine's current_key on to position, and tells whether it
// stayed the same, as it does inside a run of one byte (or of any pattern
// whose period divides the key's shift of one byte, which is one byte).
//
// The first two words hold bytes stored at least two positions ago, and are
// loaded afresh. The last word ends in the byte the compressor has just
// stored: a word read across it would wait until the store reached the
// cache, so it is rolled on from the key before, by that one byte. A key of
// one byte throughout stays as it is while the byte coming in is that byte.
bool AdvanceKey(int position)
{
    bool rolled = engine.current_key_position == Wrap(position - 1);
    engine.current_key_position = position;
    uint64_t *word = engine.current_key.word;
    int incoming = window[Wrap(position + MAX_MATCH - 1)];
    if (rolled && engine.key_repeats && incoming == static_cast<int>(word[0] & UCHAR_MAX))
        return true;
    static_assert(KEY_WORDS == 3 && KEY_OFFSETS[2] + WORD_BYTES == MAX_MATCH,
                  "the last word ends with the key");
    uint64_t next[KEY_WORDS] = {
        KeyWord(position),
        KeyWord(position + KEY_OFFSETS[1]),
        rolled ? word[2] << CHAR_BIT | incoming : KeyWord(position + KEY_OFFSETS[2]),
    };
    uint64_t changed = 0;
    for (int i = 0; i < KEY_WORDS; i++) {
        changed |= next[i] ^ word[i];
        word[i] = next[i];
    }
    engine.key_repeats = rolled && changed == 0;
    return engine.key_repeats;
}

bool SamePlacement(const Placement &a, const Placement &b)
{
    return a.length == b.length && a.position == b.position && a.parent == b.parent &&
           (a.length >= MAX_MATCH || a.smaller == b.smaller);
}

// In check mode, checks a step of a run: the descent from the top must end
// at the run's node, under its name in the tree.
void CheckRunStep(int new_node)
{
    if (engine_check)
        Expect(SamePlacement({MAX_MATCH, engine.run_node, engine.run_node, false},
                             WalkTree(LoadKey(new_node), tree[ROOT_NODE].larger)));
}

}  // namespace

// A fresh start over the tree that InitTree made, whose only node is 1.
void StartEngine()
{
    engine.current_key_position = NO_KEY;
    engine.last_length = 0;
    engine.run_node = NO_KEY;
    engine.tree_proper = CheckTree(1);
}

namespace {

// In check mode, compares an answer of the engine with the descent from the
// top, made on a freshly loaded key.
void CheckPlacement(int new_node, const Placement &place)
{
    CheckSettled();
    if (engine_check)
        Expect(SamePlacement(place, WalkTree(LoadKey(new_node), tree[ROOT_NODE].larger)));
}

// The neighbours in order of a key that goes into the empty link that place
// names: it follows that link's node in order, or precedes it. In check mode
// neighbours already known are checked against these.
void FindNeighbours(Location *location)
{
    const Placement &place = location->place;
    int predecessor = Select(place.smaller, engine.previous_in_order[place.parent], place.parent);
    int successor = engine.next_in_order[predecessor];
    if (location->predecessor == NO_KEY) {
        location->predecessor = predecessor;
        location->successor = successor;
    } else if (engine_check) {
        Expect(location->predecessor == predecessor && location->successor == successor);
    }
}

// new_node goes into the empty link that place names. Placed just before its
// prefix's first key, it becomes the first.
void Attach(int new_node, Location location, int prefix)
{
    if (location.predecessor == NO_KEY || engine_check)
        FindNeighbours(&location);
    LinkBetween(new_node, location.predecessor, location.successor);
    PrefixEntry &entry = engine.prefixes[prefix];
    if (entry.root == NO_NODE) {
        entry.root = static_cast<TreeLink>(new_node);
        MarkOccupied(prefix, new_node);
    } else if (location.successor == entry.first) {
        entry.first = static_cast<TreeLink>(new_node);
    }
    PlaceString(new_node, location.place);
}

// Keeps the finger after the match for the next insertion and reports the
// match.
int ReportMatch(int position, int length, int *match_position)
{
    engine.last_match = position;
    engine.last_length = length;
    *match_position = position;
    return length;
}

// A step of a run: new_node stands for the run's node from now on, and the
// full-length match is the position before it.
int RunStep(int new_node, int *match_position)
{
    CheckRunStep(new_node);
    engine.run_position = new_node;
    return ReportMatch(Wrap(new_node - 1), MAX_MATCH, match_position);
}

// Keeps both fingers for the next insertion and reports the match.
int Reported(int new_node, int prefix, int position, int length, int *match_position)
{
    engine.last_added[LastAddedSlot(prefix)] = static_cast<TreeLink>(new_node);
    return ReportMatch(position, length, match_position);
}

}  // namespace

// Inserts new_node where AddString would, and reports the same match.
int InsertString(int current, int *match_position)
{
    if (current == END_MARK)
        return 0;
    if (!engine.tree_proper) {
        engine_stats.fallback_steps++;
        engine.current_key_position = NO_KEY;
        int length = AddString(current, match_position);
        if (--engine.steps_to_check <= 0) {
            engine.tree_proper = CheckTree(current);
            engine_stats.returns += engine.tree_proper;
            engine.steps_to_check = CHECK_INTERVAL;
        }
        return length;
    }
    int new_node = current;
    if (Wrap(new_node + MAX_MATCH - 1) < WINDOW_MIRROR)
        UpdateMirror();
    bool same_key = AdvanceKey(new_node);
    const Key &key = engine.current_key;
    int prefix = PrefixOf(key.word[0]);
    // In a run the key equals the one inserted just before it, which is in
    // the tree unless that position was 0: the full-length match is there,
    // and the new position takes its place. That changes nothing but the
    // name of one node, so the renaming waits until the run ends or the next
    // deletion (SettleRun), which comes before every insertion: until then
    // the tree keeps the name run_node for the node that is by now
    // run_position, and the steps of the run taken a match at a time
    // (CarryMatchOn) go on with it. The finger after the match is new_node
    // itself, so the hint of the position added last is not worth its
    // update.
    CheckSettled();
    int previous = Wrap(new_node - 1);
    if (same_key && InTree(previous)) {
        engine.run_node = previous;
        return RunStep(new_node, match_position);
    }
    Location location = Locate(key, prefix);
    const Placement &place = location.place;
    CheckPlacement(new_node, place);
    if (place.length >= MAX_MATCH)
        TakeOver(new_node, place.parent, prefix);
    else
        Attach(new_node, location, prefix);
    return Reported(new_node, prefix, place.position, place.length, match_position);
}

// After a match of all its bytes, the steps that follow are often all alike,
// and are then taken here a match at a time, each with a check that the
// likeness holds instead of a search:
// - a run of one byte (zeros above all), while its node's renaming waits:
//   each step whose incoming byte is the run's, and whose freed position is
//   not in the tree, is a run's step;
// - a copy of older bytes (logs, sources): a key that matched all its bytes
//   at match_position is followed by one that shares all but its last byte
//   with the key after the match, and all of them when the incoming byte is
//   that key's last; that key, when in the tree, is the one with those
//   bytes, and the new position takes its place.
// Steps stop short of the window's end, where positions wrap and the
// window's copy of its head is kept up.
namespace {

int CarryRunOn(int current, const unsigned char *incoming, int count)
{
    auto run_byte = static_cast<unsigned char>(engine.current_key.word[0]);
    int steps = 0;
    for (; steps < count; steps++) {
        int new_node = current + steps + 1;
        int freed = new_node + MAX_MATCH - 1;
        if (incoming[steps] != run_byte || InTree(freed))
            break;
        window[freed] = run_byte;
        CheckRunStep(new_node);
    }
    if (steps > 0) {
        engine.current_key_position = current + steps;
        int match_position;
        RunStep(current + steps, &match_position);
    }
    return steps;
}

// The step of a copy into new_node after a match of all its bytes at
// match_position; tells whether it was one. The node after the match must be
// in the tree, and not position 0, which is never inserted (node 0's parent
// is a stale link). Where it is the position before new_node, the step is a
// run's, cheaper still unless the freed position is in the tree. It is never
// the freed position: that was the oldest in the tree when the match was
// found, so the node after the match is younger, and its bytes all come
// after the freed position, stored before this step.
bool CopyStep(int new_node, int match_position, int byte)
{
    int old_node = Wrap(match_position + 1);
    int freed = new_node + MAX_MATCH - 1;
    if (old_node == NO_NODE || (old_node == Wrap(new_node - 1) && !InTree(freed)) || !InTree(old_node) ||
        byte != window[Wrap(old_node + MAX_MATCH - 1)])
        return false;
    ForgetString(freed);
    window[freed] = static_cast<unsigned char>(byte);
    CheckPlacement(new_node, {MAX_MATCH, old_node, old_node, false});
    int prefix = Prefix(old_node);
    TakeOver(new_node, old_node, prefix);
    int reported;
    Reported(new_node, prefix, old_node, MAX_MATCH, &reported);
    return true;
}

int CarryCopyOn(int current, int match_position, const unsigned char *incoming, int count)
{
    int steps = 0;
    while (steps < count && CopyStep(current + steps + 1, match_position, incoming[steps])) {
        match_position = Wrap(match_position + 1);
        steps++;
    }
    if (steps > 0) {
        // The last key is the one at its match, whose bytes were stored long
        // ago: loaded from there, it need not wait for the stores just made.
        engine.current_key = LoadKey(match_position);
        engine.current_key_position = current + steps;
        engine.key_repeats = false;
    }
    return steps;
}

}  // namespace

// Out of line, so that the compressor's loop, which calls it once a match,
// keeps the code it has without it; and with the steps that it shares with
// that loop copied in, so that the loop keeps them inlined.
[[gnu::noinline, gnu::flatten]] CarriedSteps CarryMatchOn(int current, int match_position,
                                                          const unsigned char *incoming, int count)
{
    count = std::min(count, WINDOW_SIZE - MAX_MATCH - current);
    int steps = 0;
    if (engine.run_node != NO_KEY && engine.run_position == current) {
        steps = CarryRunOn(current, incoming, count);
        // A run that meets a position still in the tree, whose deletion
        // needs the run's node under its own name, goes on as a copy of the
        // byte before.
        if (steps < count) {
            SettleRun();
            steps += CarryCopyOn(current + steps, current + steps - 1, incoming + steps, count - steps);
        }
    } else if (engine.run_node == NO_KEY && engine.tree_proper) {
        steps = CarryCopyOn(current, match_position, incoming, count);
    }
    engine_stats.carried_steps += steps;
    return {steps, engine.last_match};
}
