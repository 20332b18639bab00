// The match engine, through which the compressor inserts and deletes the
// window positions of the match tree (tree.h). Every insertion finds the
// same match and the same slot as AddString's descent from the top, with far
// less work, and falls back on that descent while the tree is out of order;
// every deletion is DeleteString's.
#pragma once

#include <cstdint>

// A fresh start over the tree that InitTree made, whose only node is 1.
void StartEngine();
// Inserts position current where AddString would, and reports the same
// match.
int InsertString(int current, int *match_position);
// Deletes position p as DeleteString does.
void ForgetString(int p);
// Takes steps after a full-length match at match_position, which
// InsertString reported for position current, as the compressor would take
// them one by one (ForgetString, a store of the incoming byte, InsertString),
// for as long as they carry a run of one byte or a copy of older bytes on.
// The incoming bytes are count bytes from incoming; the steps taken store
// theirs into the window. The steps may be none; the match is the last's.
struct CarriedSteps {
    int steps;
    int match_position;
};
CarriedSteps CarryMatchOn(int current, int match_position, const unsigned char *incoming, int count);

// The engine's figures, for tests and debugging.
struct EngineStats {
    uint64_t cuts;            // times deleting position 0 cut a subtree off
    uint64_t fallback_steps;  // insertions made by the descent from the top
    uint64_t returns;         // times a check found the tree proper again
    uint64_t carried_steps;   // steps of runs and copies taken a match at a time
};
extern EngineStats engine_stats;
// Check mode, for the tests: every fast insertion is first worked out by the
// descent from the top, without changing the tree, and the two must agree in
// length, position and slot; every promoted predecessor is FindNextNode's.
// A disagreement ends the process (abort), with a line on standard error.
extern bool engine_check;
