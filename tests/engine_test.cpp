// The match engine: every insertion of CompressBytes is checked against the
// descent from the top, on real files and on a tree that is cut and returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "lzss/engine.h"
#include "support.h"

namespace {

// The regular files of a folder in name order, none larger than max_size.
std::vector<std::string> FilesIn(const std::string &folder, uintmax_t max_size)
{
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file() && !entry.is_symlink() && entry.file_size() <= max_size)
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// CompressBytes checks every insertion of the match engine against the
// descent from the top; these are real files for it: the standard corpus
// and a few MB of the system's programs and licence texts.
TEST(MatchEngine, AgreesWithTheDescentOnRealFiles)
{
    if (!std::filesystem::is_directory(LZBOR_CORPUS))
        GTEST_SKIP() << "the corpus is looked for in " LZBOR_CORPUS ", which does not exist";
    std::vector<std::string> files;
    for (const char *folder : {LZBOR_CORPUS "/canterbury", LZBOR_CORPUS "/large"})
        for (const std::string &file : FilesIn(folder, UINTMAX_MAX))
            if (std::filesystem::path(file).filename() != "SHA1SUMS")
                files.push_back(file);
    ASSERT_EQ(files.size(), 13u) << "the corpus is expected in " LZBOR_CORPUS;
    constexpr uintmax_t SYSTEM_BYTES = 3 << 20;
    uintmax_t system_bytes = 0;
    for (const char *folder : {"/usr/share/common-licenses", "/usr/bin"})
        for (const std::string &file : FilesIn(folder, 1 << 20))
            if (system_bytes < SYSTEM_BYTES) {
                files.push_back(file);
                system_bytes += std::filesystem::file_size(file);
            }
    EXPECT_GE(system_bytes, SYSTEM_BYTES);
    for (const std::string &file : files) {
        Bytes input = ReadFile(file);
        ASSERT_EQ(ExpandBytes(CompressBytes(input)), input) << file;
    }
}

// Inputs whose keys mostly have a two-byte prefix that no other key has, or
// only a few: such a key is placed from the nearest occupied prefixes, which
// may lie far off, above every other key or below it, or at the ends of its
// own prefix's keys; runs of one byte, whose node is renamed late; and
// copies of older bytes, whose steps are taken a match at a time, from near
// and far (8174 back, the oldest position in the tree) and across the
// window's end.
TEST(MatchEngine, AgreesWithTheDescentWherePrefixesAreFew)
{
    Bytes sparse;
    for (char c : RandomBytes(5, 60000, 3))
        sparse += "\x00\x7F\xFF"[static_cast<int>(c)];
    Bytes counters;
    for (uint32_t i = 0xFFF000; counters.size() < 60000; i++)
        for (int shift : {16, 8, 0})
            counters += static_cast<char>(i >> shift);
    Bytes runs;
    for (uint32_t seed = 0; runs.size() < 60000; seed++)
        runs += RandomBytes(seed, 40 + seed % 300) + Bytes(seed % 50, static_cast<char>(seed));
    // A run across the window's end, and one longer than the window, whose
    // node's first name comes up for deletion while the run goes on.
    Bytes long_runs = RandomBytes(6, 8100) + Bytes(300, 'a') + Bytes(17000, 'b') +
                      RandomBytes(7, 2000) + Bytes(40, 'c');
    Bytes copies = RandomBytes(8, 300);
    for (uint32_t seed = 0; copies.size() < 60000; seed++) {
        const size_t distances[] = {1, 2, 19, 300, 8174};
        size_t distance = std::min(copies.size(), distances[seed % 5]);
        for (uint32_t i = 0; i < 18 + seed % 70; i++)
            copies += copies[copies.size() - distance];
        copies += RandomBytes(seed, seed % 3);
    }
    for (const Bytes &input : {RandomBytes(4, 100000), sparse, counters, runs, long_runs, copies}) {
        ASSERT_EQ(ExpandBytes(CompressBytes(input)), input) << Hex(input.substr(0, 8));
    }
    // Most steps of long runs and copies are taken a match at a time.
    for (const Bytes *input : {&long_runs, &copies}) {
        CompressBytes(*input);
        EXPECT_GT(engine_stats.carried_steps, input->size() / 2) << Hex(input->substr(0, 8));
    }
}

// Inputs whose compression cuts the tree, with their streams as they must
// be, beside the project: a round trip cannot tell a different but valid
// parse, and check mode shares the tree's steps with the engine, so only
// the exact bytes show a cut made by another rule.
TEST(MatchEngine, WritesTheGoldenStreamsOfCutTrees)
{
    if (!std::filesystem::is_directory(LZBOR_GOLDEN))
        GTEST_SKIP() << "the golden streams are looked for in " LZBOR_GOLDEN ", which does not exist";
    std::vector<std::string> inputs;
    for (const std::string &file : FilesIn(LZBOR_GOLDEN, UINTMAX_MAX))
        if (std::filesystem::path(file).extension() == ".dat")
            inputs.push_back(file);
    ASSERT_GE(inputs.size(), 6u) << "the golden streams are expected in " LZBOR_GOLDEN;
    uint64_t cuts = 0;
    for (const std::string &input : inputs) {
        Bytes stream = CompressBytes(ReadFile(input));
        cuts += engine_stats.cuts;
        std::string expected = std::filesystem::path(input).replace_extension(".lzq");
        EXPECT_TRUE(stream == ReadFile(expected)) << input << " does not compress into " << expected;
    }
    EXPECT_GT(cuts, inputs.size());
}

TEST(MatchEngine, FallsBackWhileATreeIsCutAndReturns)
{
    // Alternating letters make every insertion replace an equal key, and
    // each replacement stores the new node into node 0's parent as it
    // re-parents the replaced node's absent child. Where other bytes begin,
    // the next two keys hang below the node stored last, one on each side,
    // and deleting position 0 a few steps later cuts its smaller side off.
    // The bytes after that run on until the cut-off nodes have left.
    Bytes input;
    for (int i = 0; i < 8177; i++)
        input += "ab"[i % 2];
    for (char c : RandomBytes(3, 20000, 4))
        input += static_cast<char>('a' + c);
    Bytes stream = CompressBytes(input);
    EXPECT_EQ(engine_stats.cuts, 1u);
    EXPECT_GT(engine_stats.fallback_steps, 0u);
    EXPECT_EQ(engine_stats.returns, 1u);
    EXPECT_EQ(ExpandBytes(stream), input);
}

}  // namespace
