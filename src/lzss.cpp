#include "lzss.h"

unsigned char window[WINDOW_SIZE];
TreeNode tree[WINDOW_SIZE + 1];

namespace {

constexpr int LITERAL_BITS = 8;

int Wrap(int position)
{
    return position & WINDOW_MASK;
}

// Counts the equal leading bytes of the keys at a and b and leaves in delta
// the difference of the first unequal pair (0 when all MAX_MATCH are equal).
int CompareKeys(int a, int b, int *delta)
{
    int i = 0;
    *delta = 0;
    for (; i < MAX_MATCH; i++) {
        *delta = window[Wrap(a + i)] - window[Wrap(b + i)];
        if (*delta != 0)
            break;
    }
    return i;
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
    int test = tree[ROOT_NODE].larger;
    int best_length = 0;
    for (;;) {
        int delta;
        int length = CompareKeys(new_node, test, &delta);
        if (length >= best_length) {
            best_length = length;
            *match_position = test;
            if (best_length >= MAX_MATCH) {
                ReplaceNode(test, new_node);
                return best_length;
            }
        }
        int32_t *child = delta >= 0 ? &tree[test].larger : &tree[test].smaller;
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
    int c = getc(input->file);
    if (c == EOF)
        input->ended = true;
    return c;
}

void SendLiteral(BitFile *output, int byte)
{
    OutputBit(output, 1);
    OutputBits(output, byte, LITERAL_BITS);
}

void SendMatch(BitFile *output, int position, int length)
{
    OutputBit(output, 0);
    OutputBits(output, position, WINDOW_BITS);
    OutputBits(output, length - MIN_MATCH, LENGTH_BITS);
}

void SendEnd(BitFile *output)
{
    OutputBit(output, 0);
    OutputBits(output, END_MARK, WINDOW_BITS);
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
    if (putc(byte, output) == EOF)
        return false;
    window[*write_position] = static_cast<unsigned char>(byte);
    *write_position = Wrap(*write_position + 1);
    return true;
}

}  // namespace

// A match is copied one byte at a time, so it may overlap the bytes it
// produces: a position one behind the write position repeats the last byte.
bool ExpandFile(BitFile *input, FILE *output)
{
    int write_position = 1;
    for (;;) {
        if (InputBit(input)) {
            if (!EmitByte(output, &write_position, InputBits(input, LITERAL_BITS)))
                return false;
            continue;
        }
        int position = InputBits(input, WINDOW_BITS);
        if (position == END_MARK)
            return true;
        int length = InputBits(input, LENGTH_BITS) + MIN_MATCH;
        for (int k = 0; k < length; k++)
            if (!EmitByte(output, &write_position, window[Wrap(position + k)]))
                return false;
    }
}
