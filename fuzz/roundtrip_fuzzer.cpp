// Compresses arbitrary bytes, expands the stream again and requires the
// very same bytes back. The match engine runs in its check mode: each of
// its insertions must be the one the descent from the top makes, or the
// process ends (abort), which the fuzzer reports.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitio.h"
#include "harness.h"
#include "lzss/engine.h"
#include "lzss/lzss.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static ScratchFile plain_file("lzbor-roundtrip-plain");
    static ScratchFile stream_file("lzbor-roundtrip-stream");
    plain_file.Fill(data, size, 0);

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
    int64_t bound = (9 * static_cast<int64_t>(size) + 14 + 7) / 8;
    if (stream_file.Size() > bound)
        Fail("the stream is longer than the input sent as literals");

    ExpandStatus status;
    std::vector<uint8_t> expanded = ExpandScratch(stream_file, &status);
    if (status != EXPAND_DONE)
        Fail("the compressor's stream does not end as a whole stream");

    if (expanded != std::vector<uint8_t>(data, data + size))
        Fail("the expanded bytes differ from the input");
    return 0;
}
