// A choice between two values without a branch, for the tree, the engine
// and the expander, where the choice is as hard to foresee as the data.
#pragma once

#include <cstdint>

// a where pick holds, else b, by a mask rather than a branch. Where the
// choice is as good as random, a branch is mispredicted half of the time,
// and the compiler often makes one of a plain choice.
inline uint32_t Select(bool pick, uint32_t a, uint32_t b)
{
    uint32_t mask = 0u - static_cast<uint32_t>(pick);
    return (a & mask) | (b & ~mask);
}

