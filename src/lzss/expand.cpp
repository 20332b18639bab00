// The expander: decodes the tokens of the format (lzss.h) from an input bit
// file into its output stream, a block at a time. It needs nothing of the
// compressor's: no window of key.h, no tree; its window is the history kept
// in front of the output block.
#include <cassert>
#include <climits>
#include <cstddef>
#include <cstring>

#include "bitio.h"
#include "lzss.h"
#include "select.h"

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
constexpr int HEAD_BITS = LITERAL_TOKEN_BITS;
constexpr int POSITION_REST_BITS = WINDOW_BITS - LITERAL_BITS;
// A match, the longest token.
constexpr int LONGEST_TOKEN_BITS = MATCH_TOKEN_BITS;
static_assert(HEAD_BITS <= END_TOKEN_BITS, "the end token holds a whole head");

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
// The bit layer's BlockOutput reckons where that byte is.
constexpr int MIN_NOTE_SPACING = 512;
static_assert(OUTPUT_BLOCK % BUFSIZ == 0 && BUFSIZ >= MIN_NOTE_SPACING, "BUFSIZ spaces the notes");
static_assert(MIN_NOTE_SPACING > MAX_MATCH, "a token passes one note at most");

struct Output {
    BlockOutput file;     // the file, whose written bytes lie before block_start
    unsigned char *next;  // the write point
    unsigned char *mark;  // the next byte whose token's bytes taken are noted
    // A note is read only once its byte was written (see FlushBlock and
    // ShowRefusal); should that slip, a zero shows no dots where stack
    // garbage could show a billion. Only the notes start zeroed: with the
    // whole record value-initialised, GCC's decoding loop ran 3% more
    // instructions.
    int64_t taken_at[OUTPUT_BLOCK / MIN_NOTE_SPACING + 1] = {};
};

// A note is kept at every multiple of the C library's buffer, which must
// then divide the block and not be too small; failing that, the reckoning
// is made with BUFSIZ.
int NoteSpacing(FILE *file)
{
    int size = StdioBufferSize(file);
    return size >= MIN_NOTE_SPACING && OUTPUT_BLOCK % size == 0 ? size : BUFSIZ;
}

void StartOutput(Output *out, FILE *file)
{
    memset(output_buffer, 0, HISTORY);
    StartBlockOutput(&out->file, file, NoteSpacing(file));
    out->next = block_start;
    out->mark = block_start + out->file.buffer_size;
}

void NoteMark(Output *out, int64_t taken)
{
    out->taken_at[(out->mark - block_start) / out->file.buffer_size] = taken;
    out->mark += out->file.buffer_size;
}

// After a failed write: shows the dots up to the refused byte's token and
// tells whether that byte was decoded. If not, a writer byte by byte would
// have met the failure only on closing the file.
bool ShowRefusal(const Output *out, BitFile *input)
{
    const BlockOutput &file = out->file;
    if (file.refused >= file.written + (out->next - block_start))
        return false;
    // The refused byte is a decoded one at a multiple of the buffer, so the
    // write point, and with it mark, has passed it and its note was taken.
    int64_t note = (file.refused - file.written) / file.buffer_size;
    assert(block_start + note * file.buffer_size < out->mark);
    CountBytes(input, out->taken_at[note]);
    return true;
}

// Writes the full block and moves the history, with the bytes already
// decoded past the block, to the front. The dots go as far as the token that
// made the byte at block_end, the first after the block: no later failure
// can be noticed before it.
//
// The block goes out only once that byte is written, so that its note, the
// last, was taken for this block: the slot still holds the previous block's
// note otherwise, or, in the first block, the zero it starts with.
bool FlushBlock(Output *out, BitFile *input)
{
    assert(out->next > block_end && out->mark > block_end);
    if (!WriteAtOnce(&out->file, block_start, OUTPUT_BLOCK)) {
        ShowRefusal(out, input);
        return false;
    }
    CountBytes(input, out->taken_at[OUTPUT_BLOCK / out->file.buffer_size]);
    memmove(output_buffer, output_buffer + OUTPUT_BLOCK, out->next - OUTPUT_BLOCK - output_buffer);
    out->next -= OUTPUT_BLOCK;
    out->mark = block_start + out->file.buffer_size;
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
// byte at a time, and that is rare. A literal's words may overlap the place
// they come from, so they are moved rather than copied: with a whole word
// loaded before it is stored, both compile to the same load and store.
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
            memmove(next + i * COPY_WORD, from + i * COPY_WORD, COPY_WORD);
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
//
// RefillWord wants a word that is not full. ExpandToken, which runs before
// every run, leaves at most WORD_BITS - HEAD_BITS bits in it, and a round of
// the loop takes at least one token.
unsigned char *ExpandRun(BitReader *reader, unsigned char *next, const unsigned char *mark)
{
    BitReader r = *reader;
    while (r.end - r.next >= LOAD_BYTES) {
        RefillWord(r);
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
    if (!WriteAtOnce(&out.file, block_start, out.next - block_start) && ShowRefusal(&out, input))
        return EXPAND_WRITE_FAILED;
    if (step == STEP_SHORT)
        StopAtEnd(input);
    CountBytes(input, TakenBytes(input));
    if (out.file.refused != 0)
        return EXPAND_WRITE_FAILED;
    return CheckEnd(input);
}
