#include "lzss.h"

#include <sys/stat.h>
#include <unistd.h>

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
// first block finds zeros there, as the window starts.
constexpr int HISTORY = WINDOW_SIZE;
constexpr int OUTPUT_BLOCK = 1 << 18;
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
bool FastToken(BitReader &r, unsigned char *&next)
{
    uint32_t token = PeekBits(r, LONGEST_TOKEN_BITS);
    if (token >> (LONGEST_TOKEN_BITS - FLAG_BITS) == LITERAL_FLAG) {
        *next++ = static_cast<unsigned char>(token >> (LONGEST_TOKEN_BITS - HEAD_BITS));
        SkipBits(r, HEAD_BITS);
        return true;
    }
    int position = token >> LENGTH_BITS;
    if (position == END_MARK)
        return false;
    int length = (token & LENGTH_MASK) + MIN_MATCH;
    SkipBits(r, LONGEST_TOKEN_BITS);
    ptrdiff_t distance = Distance(next, position);
    const unsigned char *from = next - distance;
    if (distance >= COPY_WORD) {
        for (int i = 0; i < COPY_WORDS; i++)
            memcpy(next + i * COPY_WORD, from + i * COPY_WORD, COPY_WORD);
    } else {
        for (int k = 0; k < length; k++)
            next[k] = from[k];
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

// Up to TOKENS_PER_LOAD tokens of one load; false once the write point is
// past mark or the end mark is next.
bool FastTokens(BitReader &r, unsigned char *&next, const unsigned char *mark)
{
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
