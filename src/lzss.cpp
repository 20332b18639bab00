#include "lzss.h"

#include <climits>
#include <cstring>

unsigned char window[WINDOW_SIZE + WINDOW_MIRROR];
TreeNode tree[WINDOW_SIZE + 1];

namespace {

constexpr int FLAG_BITS = 1;
constexpr uint32_t LITERAL_FLAG = 1;
constexpr uint32_t MATCH_FLAG = 0;
constexpr int LITERAL_BITS = 8;
constexpr uint32_t LITERAL_MASK = (1u << LITERAL_BITS) - 1;

int Wrap(int position)
{
    return position & WINDOW_MASK;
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
    uint64_t word;
    memcpy(&word, &window[position], WORD_BYTES);
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
        word = __builtin_bswap64(word);
    return word;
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

// Inserts new_node and reports the longest match met on the way down. On a
// tie the deeper node wins. A full-length match does not add a node: the new
// position takes the place of the old one, which holds the same key and
// would leave the window sooner.
int AddString(int new_node, int *match_position)
{
    if (new_node == END_MARK)
        return 0;
    UpdateMirror();
    Key key = LoadKey(new_node);
    int test = tree[ROOT_NODE].larger;
    int best_length = 0;
    for (;;) {
        bool smaller;
        int length = CompareKeys(key, test, &smaller);
        if (length >= best_length) {
            best_length = length;
            *match_position = test;
            if (best_length >= MAX_MATCH) {
                ReplaceNode(test, new_node);
                return best_length;
            }
        }
        TreeLink *child = smaller ? &tree[test].smaller : &tree[test].larger;
        if (*child == NO_NODE) {
            *child = new_node;
            tree[new_node].parent = test;
            tree[new_node].larger = NO_NODE;
            tree[new_node].smaller = NO_NODE;
            return best_length;
        }
        test = *child;
    }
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
        int replacement = FindNextNode(p);
        DeleteString(replacement);
        ReplaceNode(p, replacement);
    }
}

// ContractNode asks the parent about its larger link first, ReplaceNode about
// its smaller link first; the difference shows only through node 0.
void ContractNode(int old_node, int new_node)
{
    int parent = tree[old_node].parent;
    tree[new_node].parent = parent;
    if (tree[parent].larger == old_node)
        tree[parent].larger = new_node;
    else
        tree[parent].smaller = new_node;
    tree[old_node].parent = NO_NODE;
}

void ReplaceNode(int old_node, int new_node)
{
    int parent = tree[old_node].parent;
    if (tree[parent].smaller == old_node)
        tree[parent].smaller = new_node;
    else
        tree[parent].larger = new_node;
    tree[new_node] = tree[old_node];
    tree[tree[new_node].smaller].parent = new_node;
    tree[tree[new_node].larger].parent = new_node;
    tree[old_node].parent = NO_NODE;
}

int FindNextNode(int node)
{
    int next = tree[node].smaller;
    while (tree[next].larger != NO_NODE)
        next = tree[next].larger;
    return next;
}

namespace {

// The input, read one byte at a time; once it has ended (or failed) it is
// not read again.
struct Input {
    FILE *file;
    bool ended;
};

int ReadByte(Input *input)
{
    if (input->ended)
        return EOF;
    int c = getc_unlocked(input->file);
    if (c == EOF)
        input->ended = true;
    return c;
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
    Input input = {input_file, false};
    int look_ahead = 0;
    for (; look_ahead < MAX_MATCH; look_ahead++) {
        int c = ReadByte(&input);
        if (c == EOF)
            break;
        window[1 + look_ahead] = static_cast<unsigned char>(c);
    }
    InitTree(1);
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
            DeleteString(incoming);
            int c = ReadByte(&input);
            if (c == EOF)
                look_ahead--;
            else
                window[incoming] = static_cast<unsigned char>(c);
            current = Wrap(current + 1);
            if (look_ahead != 0)
                match_length = AddString(current, &match_position);
        }
    }
    SendEnd(output);
    return !ferror(input_file);
}

namespace {

bool EmitByte(FILE *output, int *write_position, int byte)
{
    if (putc_unlocked(byte, output) == EOF)
        return false;
    window[*write_position] = static_cast<unsigned char>(byte);
    *write_position = Wrap(*write_position + 1);
    return true;
}

}  // namespace

// A match is copied one byte at a time, so it may overlap the bytes it
// produces: a position one behind the write position repeats the last byte.
// The flag is read together with the LITERAL_BITS after it, which are a
// whole literal or the top of a match's position; every token is at least
// that long, so this never asks for bits the stream need not have.
ExpandStatus ExpandFile(BitFile *input, FILE *output)
{
    constexpr int HEAD_BITS = FLAG_BITS + LITERAL_BITS;
    constexpr int POSITION_REST_BITS = WINDOW_BITS - LITERAL_BITS;
    int write_position = 1;
    for (;;) {
        uint32_t head = InputBits(input, HEAD_BITS);
        if (head >> LITERAL_BITS == LITERAL_FLAG) {
            if (!EmitByte(output, &write_position, head & LITERAL_MASK))
                return EXPAND_WRITE_FAILED;
            continue;
        }
        int position = head << POSITION_REST_BITS | InputBits(input, POSITION_REST_BITS);
        if (position == END_MARK)
            return EXPAND_DONE;
        int length = InputBits(input, LENGTH_BITS) + MIN_MATCH;
        for (int k = 0; k < length; k++)
            if (!EmitByte(output, &write_position, window[Wrap(position + k)]))
                return EXPAND_WRITE_FAILED;
    }
}
