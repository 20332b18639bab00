// The names of an output and of its temporary, the same on every system.
// Each output layer (outfile.cpp, outfile_windows.cpp) finds the folder part
// of a name by its own system's rules. The Windows layer makes the two
// full names here; the POSIX layer holds the folder open and names the
// temporary within it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>

// The temporary's name in the output's folder: short and of fixed length,
// so that it fits in any folder, whatever the output's own name. The X's
// are made unique when the file is created.
constexpr char TEMPORARY_NAME[] = ".lzbor-XXXXXX";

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
