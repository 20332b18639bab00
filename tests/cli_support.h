// What the command-line tests share: the console texts the tool prints,
// and looks into the folders it writes in. cli_test.cpp checks the command
// line, its texts and the archives it reads; outputs_test.cpp the files
// written and left alone.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "support.h"

namespace fs = std::filesystem;

inline Bytes Repeat(const Bytes &piece, int count)
{
    Bytes text;
    for (int i = 0; i < count; i++)
        text += piece;
    return text;
}

inline const Bytes BANNER = "\n" + Bytes(20, ' ') + "\xDA" + Repeat("\xC4", 35) + "\xBF\n" +
                     Bytes(20, ' ') + "\xB3  Borlax LZSS Compression Utility  \xB3\n" +
                     Bytes(20, ' ') + "\xB3    Exact LZSS, 8 KiB window       \xB3\n" +
                     Bytes(20, ' ') + "\xB3" + Bytes(12, ' ') + "Version: 1.0" + Bytes(11, ' ') + "\xB3\n" +
                     Bytes(20, ' ') + "\xC0" + Repeat("\xC4", 35) + "\xD9\n\n";
inline const Bytes USAGE = "\xDA" + Repeat("\xC4", 76) + "\xBF\n" + "\xB3" + Bytes(34, ' ') + "USAGE" +
                    Bytes(37, ' ') + "\xB3\n" + "\xC0" + Repeat("\xC4", 76) + "\xD9\n\n" +
                    "lzbor filename -c|-x\n\n" + "     -c: Compress filename to .LZQ\n" +
                    "     -x: Expand filename to .BIN\n";

inline std::set<std::string> Listing(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(dir))
        names.insert(entry.path().lexically_relative(dir).string());
    return names;
}

// The temporary an output is written under, if the folder holds one.
inline std::string Temporary(const std::string &dir)
{
    for (const auto &entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind(".lzbor-", 0) == 0)
            return entry.path().string();
    return "";
}

inline const Bytes DAMAGED = "damaged, or no compressed file: data after its end, or padding bits that are not zero";

inline Bytes Dots(size_t bytes)
{
    return Bytes((bytes + 2047) / 2048, '.');
}

// Compresses name in dir and expands the result again, checking both runs'
// console output; returns the compressed bytes.
