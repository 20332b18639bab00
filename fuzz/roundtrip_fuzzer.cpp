// Compresses arbitrary bytes, expands the stream again and requires the
// very same bytes back. The match engine runs in its check mode: each of
// its insertions must be the one the descent from the top makes, or the
// process ends (abort), which the fuzzer reports.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bitio.h"
#include "harness.h"
#include "lzss/engine.h"
#include "lzss/lzss.h"

namespace {

// The first byte tells how the rest stands for the bytes compressed. With
// its low bit clear, the rest is those bytes. With it set, the rest is read
// in pairs, a byte and a count, the byte repeated 1 + count * RUN_STEP
// times (a last odd byte is itself), so that a few pairs make inputs past
// the expander's 64 KiB output block and past the window many times over.
// The input is cut at MAX_INPUT, which spans two output blocks and more
// while each run stays quick in check mode.
constexpr uint8_t RUNS_FLAG = 1;
constexpr size_t RUN_STEP = 64;
constexpr size_t MAX_INPUT = 160 << 10;

std::vector<uint8_t> PlainInput(const uint8_t *data, size_t size)
{
    if (size == 0 || (data[0] & RUNS_FLAG) == 0)
        return std::vector<uint8_t>(data + (size != 0), data + size);
    std::vector<uint8_t> plain;
    for (size_t i = 1; i < size && plain.size() < MAX_INPUT; i += 2) {
        size_t count = i + 1 < size ? 1 + data[i + 1] * RUN_STEP : 1;
        plain.insert(plain.end(), std::min(count, MAX_INPUT - plain.size()), data[i]);
    }
    return plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static ScratchFile plain_file("lzbor-roundtrip-plain");
    static ScratchFile stream_file("lzbor-roundtrip-stream");
    std::vector<uint8_t> input = PlainInput(data, size);
    plain_file.Fill(input.data(), input.size(), 0);

    ClearCodec();
    engine_stats = {};
    engine_check = true;
    FILE *plain = fopen(plain_file.name(), "rb");
    if (plain == nullptr)
        Fail("cannot open the scratch input");
    BitFile *compressed = OpenOutputBitFile(stream_file.name());
    if (compressed == nullptr)
        Fail("OpenOutputBitFile failed on the scratch stream");
    bool read_ok = CompressFile(plain, compressed);
    CloseOutputBitFile(compressed);
    fclose(plain);
    if (!read_ok)
        Fail("CompressFile reported a read error on a memory file");

    // A match of 3 to 18 bytes costs 18 bits where literals would cost 27 to
    // 162, so no stream is longer than all literals plus the 14-bit end.
    int64_t bound = (9 * static_cast<int64_t>(input.size()) + 14 + 7) / 8;
    if (stream_file.Size() > bound)
        Fail("the stream is longer than the input sent as literals");

    Expansion expansion = ExpandScratch(stream_file);
    if (expansion.stop != nullptr || expansion.status != EXPAND_DONE)
        Fail("the compressor's stream does not end as a whole stream");

    if (expansion.bytes != input)
        Fail("the expanded bytes differ from the input");
    return 0;
}
