// Shared by the libFuzzer targets: files in memory that the codec opens by
// name, as the front end does, and fresh codec state between inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lzss/lzss.h"

// An anonymous in-memory file (memfd), reached through /proc/self/fd so the
// bit layer can fopen it. Nothing is left on disk, even when the process
// aborts on a finding.
class ScratchFile {
public:
    explicit ScratchFile(const char *label);
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;

    const char *name() const { return name_.c_str(); }
    // Replaces the contents with the given bytes followed by zero_tail zero
    // bytes.
    void Fill(const uint8_t *data, size_t size, size_t zero_tail);
    int64_t Size() const;

private:
    int fd_;
    std::string name_;
};

// The codec keeps its window, match tree and match engine's state in
// module-level records that a fresh process finds all zero; every run in the
// fuzzer starts from that.
void ClearCodec();

// An expansion into memory: the bytes written, and how it ended, by
// ExpandFile's status or by the bit layer's fatal stop at a stream that ends
// before its end token.
struct Expansion {
    std::vector<uint8_t> bytes;
    ExpandStatus status;
    const char *stop;  // the stop's message, or nullptr where ExpandFile returned
};

// Expands the stream in file into memory; a failed write, read or open is a
// finding. The expander keeps nothing of the compressor's, so the codec's
// state is left as it is.
Expansion ExpandScratch(const ScratchFile &file);

// Reports a broken property and aborts, so libFuzzer keeps the input.
[[noreturn]] void Fail(const char *what);
