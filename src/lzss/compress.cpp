// The compressor: reads the input a block at a time into the window, parses
// it greedily with the matches that the match engine (engine.cpp) reports,
// and writes the tokens of the format (lzss.h) through an output bit file.
#include <algorithm>
#include <cstdio>

#include "engine.h"
#include "key.h"
#include "lzss.h"
#include "tree.h"

namespace {

// The input, read a block at a time and handed out a byte at a time; once
// it has ended (or failed) it is not read again.
struct Input {
    FILE *file;
    bool ended;
    const unsigned char *next;  // the next byte to hand out
    const unsigned char *end;   // the end of the bytes read into block
    unsigned char block[BLOCK_SIZE];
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
    OutputBits(output, LITERAL_FLAG << LITERAL_BITS | byte, LITERAL_TOKEN_BITS);
}

void SendMatch(BitFile *output, int position, int length)
{
    OutputBits(output,
               MATCH_FLAG << (WINDOW_BITS + LENGTH_BITS) | position << LENGTH_BITS |
                   (length - MIN_MATCH),
               MATCH_TOKEN_BITS);
}

void SendEnd(BitFile *output)
{
    OutputBits(output, MATCH_FLAG << WINDOW_BITS | END_MARK, END_TOKEN_BITS);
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
        for (int step = 0; step < step_length; step++) {
            // Inside a run or a copy the engine takes the steps itself, from
            // the bytes already read, as long as the run or copy goes on.
            if (match_length == MAX_MATCH) {
                CarriedSteps carried = CarryMatchOn(current, match_position, input.next,
                                                    std::min<int>(step_length - step, input.end - input.next));
                input.next += carried.steps;
                current = Wrap(current + carried.steps);
                step += carried.steps;
                match_position = carried.steps > 0 ? carried.match_position : match_position;
                if (step == step_length)
                    break;
            }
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
