// The match engine's search (search.h). The descent from the top passes
// through the new key's neighbours in order, and its answer follows from
// them alone, so the search looks for them near a node that is likely close
// to the key, a finger, along the order ring (index.h): the position after
// the previous match, which shares all but one of its bytes with the key,
// or else the position added last with the same prefix, which is the key's
// predecessor whenever keys arrive in rising order (the counters that make
// the tree deepest do). A key whose prefix has no keys, or that comes before
// the first key of its prefix or after the last, is placed from the prefix
// table as quickly. Only where none of these leads to the neighbours does a
// descent start, at the prefix's root.
#include "search.h"

#include <algorithm>

#include "index.h"

namespace {

constexpr int FINGER_STEPS = 6;
// The shortest previous match worth following. The position after a match
// of two bytes shares only one with the next key, and lies more than
// FINGER_STEPS nodes from it four times in five (text); after three bytes,
// one time in three.
constexpr int FINGER_MIN_LENGTH = 3;

// The place of a key that equals node's: node's own.
Location AtNode(int node)
{
    return {{MAX_MATCH, node, node, false}, NO_KEY, NO_KEY};
}

// The slot and match of a key from its neighbours in order; predecessor and
// successor are LIST_HEAD where there is none. LIST_HEAD is the root slot,
// whose larger link holds the top node, so it never takes the key itself.
// Which neighbour wins is anybody's guess, so it is picked without branches.
Location FromNeighbours(int predecessor, int predecessor_length, int successor,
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
    return {place, predecessor, successor};
}

// Looks for the key's neighbours in order near finger, a node that may be
// close to it: from finger it goes along the order ring towards the key,
// at most FINGER_STEPS nodes, until it passes the key. Near is the last node
// met on finger's side of the key, far the next one.
[[gnu::always_inline]] inline bool PlaceNearFinger(const Key &key, int finger, Location *place)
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
            *place = AtNode(near);
            return true;
        }
        far = key_smaller ? engine.previous_in_order[near] : engine.next_in_order[near];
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
        *place = AtNode(far);
        return true;
    }
    *place = key_smaller ? FromNeighbours(far, far_length, near, near_length)
                         : FromNeighbours(near, near_length, far, far_length);
    return true;
}

// The walk from the second finger, out of line. The first finger's walk,
// which places most keys of text, is inlined where it is tried; a second
// copy inlined would crowd the code of the insertion, which the keys of
// random bytes, placed by neither finger, run through.
[[gnu::noinline]] bool PlaceNearAdded(const Key &key, int finger, Location *place)
{
    return PlaceNearFinger(key, finger, place);
}

// The common length of key and node, 0 for LIST_HEAD, which has no key.
int LengthWith(const Key &key, int node)
{
    bool key_smaller;
    return node == LIST_HEAD ? 0 : CompareKeys(key, node, &key_smaller);
}

// The slot and match of a key that comes just before successor in order.
Location PlaceBefore(const Key &key, int successor, int successor_length)
{
    int predecessor = engine.previous_in_order[successor];
    return FromNeighbours(predecessor, LengthWith(key, predecessor), successor, successor_length);
}

// Looks for the key's neighbours at the ends of its prefix's keys: before
// the first or after the last, where a new key of a prefix with few keys
// mostly goes.
bool PlaceAtPrefixEnds(const Key &key, int prefix, Location *place)
{
    int first = engine.prefixes[prefix].first;
    bool key_smaller;
    int first_length = CompareKeys(key, first, &key_smaller);
    if (first_length == MAX_MATCH) {
        *place = AtNode(first);
        return true;
    }
    if (key_smaller) {
        *place = PlaceBefore(key, first, first_length);
        return true;
    }
    int after = FirstAbove(prefix);
    int last = engine.previous_in_order[after];
    int last_length = first_length;
    if (last != first)
        last_length = CompareKeys(key, last, &key_smaller);
    if (last_length == MAX_MATCH) {
        *place = AtNode(last);
        return true;
    }
    if (key_smaller)
        return false;
    *place = FromNeighbours(last, last_length, after, LengthWith(key, after));
    return true;
}

}  // namespace

// The slot and match of a key, the cheapest way first: a prefix with no keys
// names the neighbours at once; else the fingers, the ends of the prefix's
// keys, and last the descent from the prefix's root. A finger with another
// prefix than the key's is too far off to be worth the walk.
Location Locate(const Key &key, int prefix)
{
    int root = engine.prefixes[prefix].root;
    if (root == NO_NODE) {
        int successor = FirstAbove(prefix);
        return PlaceBefore(key, successor, LengthWith(key, successor));
    }
    Location place;
    if (engine.last_length >= FINGER_MIN_LENGTH &&
        PlaceNearFinger(key, Wrap(engine.last_match + 1), &place))
        return place;
    int added = engine.last_added[LastAddedSlot(prefix)];
    if (Prefix(added) == prefix && PlaceNearAdded(key, added, &place))
        return place;
    if (PlaceAtPrefixEnds(key, prefix, &place))
        return place;
    return {WalkTree(key, root), NO_KEY, NO_KEY};
}
