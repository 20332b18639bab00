// The names of an output and of its temporary, the same on every system.
// Each output layer (outfile.cpp, outfile_windows.cpp) finds the folder part
// of a name by its own system's rules. The Windows layer makes the two
// full names here; the POSIX layer holds the folder open and names the
// temporary within it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The temporary's name in the output's folder: short and of fixed length,
// so that it fits in any folder, whatever the output's own name. The X's
// are made unique when the file is created.
constexpr char TEMPORARY_NAME[] = ".lzbor-XXXXXX";
// The X's at its end, and the names tried before the creation gives up.
constexpr int TEMPORARY_LETTERS = 6;
constexpr int NAME_TRIES = 100;
static_assert(TEMPORARY_NAME[sizeof TEMPORARY_NAME - 1 - TEMPORARY_LETTERS] == 'X' &&
                  TEMPORARY_NAME[sizeof TEMPORARY_NAME - 2] == 'X',
              "the temporary's name ends in its X's");
// A prime step between the seeds of two tries, so that their letters differ
// from the first on.
constexpr uint32_t NAME_SEED_STEP = 7919;

// Fills the X's at the end of temporary, a name that ends in TEMPORARY_NAME,
// with letters for the given try from seed. They need not be unpredictable,
// only unlikely to be taken: a name taken is tried again.
inline void VaryTemporary(char *temporary, uint32_t seed, int attempt)
{
    seed += static_cast<uint32_t>(attempt) * NAME_SEED_STEP;
    char *letters = temporary + strlen(temporary) - TEMPORARY_LETTERS;
    for (int i = 0; i < TEMPORARY_LETTERS; i++) {
        letters[i] = static_cast<char>('a' + seed % 26);
        seed /= 26;
    }
}

// output = name; temporary = the first folder bytes of name, then
// TEMPORARY_NAME. False with errno ENAMETOOLONG, and neither written, when
// one of them does not fit its buffer.
inline bool NameOutputAndTemporary(const char *name, size_t folder, char *output, size_t output_size,
                                   char *temporary, size_t temporary_size)
{
    if (strlen(name) >= output_size || folder + sizeof TEMPORARY_NAME > temporary_size) {
        errno = ENAMETOOLONG;
        return false;
    }
    strcpy(output, name);
    memcpy(temporary, name, folder);
    memcpy(temporary + folder, TEMPORARY_NAME, sizeof TEMPORARY_NAME);
    return true;
}
