// Expands arbitrary bytes as a compressed stream and checks the expander
// against a plain model of the format, and the output against the most a
// stream of that size can yield.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bitio.h"
#include "harness.h"
#include "lzss/lzss.h"

namespace {

// Four zero bytes after any input end every stream: they complete a token
// left pending by the input (at most 17 more bits) and leave at least 14
// zero bits, a 0 flag and position 0, which is the end token. Whatever zero
// bytes the end token leaves unused make the stream a damaged one.
constexpr size_t PADDING = 4;

// The format as the model reads it: MSB-first bits; 1 and an 8-bit literal,
// or 0, a 13-bit position and a 4-bit length - 3; position 0 ends the
// stream. The n-th output byte (from 0) goes to window slot (n + 1) mod 8192
// and matches are copied byte by byte, so they may overlap their own output.
constexpr int MODEL_WINDOW = 8192;
constexpr int MODEL_POSITION_BITS = 13;
constexpr int MODEL_LENGTH_BITS = 4;
constexpr int MODEL_LITERAL_BITS = 8;
constexpr int MODEL_MIN_MATCH = 3;

class ModelReader {
public:
    explicit ModelReader(const std::vector<uint8_t> &bytes) : bytes_(bytes) {}
    size_t Position() const { return bit_; }

    unsigned Take(int count)
    {
        unsigned value = 0;
        for (int i = 0; i < count; i++, bit_++) {
            if (bit_ >= bytes_.size() * 8)
                Fail("the model ran past the padded stream");
            value = value << 1 | ((bytes_[bit_ / 8] >> (7 - bit_ % 8)) & 1u);
        }
        return value;
    }

private:
    const std::vector<uint8_t> &bytes_;
    size_t bit_ = 0;
};

// A stream ends whole when its end token's byte is its last, with zero bits
// after the token.
std::vector<uint8_t> ModelExpand(const std::vector<uint8_t> &stream, bool *whole)
{
    std::vector<uint8_t> output;
    std::vector<uint8_t> ring(MODEL_WINDOW, 0);
    size_t slot = 1;
    auto emit = [&](uint8_t byte) {
        output.push_back(byte);
        ring[slot] = byte;
        slot = (slot + 1) % MODEL_WINDOW;
    };
    ModelReader reader(stream);
    for (;;) {
        if (reader.Take(1) == 1) {
            emit(static_cast<uint8_t>(reader.Take(MODEL_LITERAL_BITS)));
            continue;
        }
        unsigned position = reader.Take(MODEL_POSITION_BITS);
        if (position == 0) {
            size_t end = reader.Position();
            size_t padding = (8 - end % 8) % 8;
            *whole = (end + padding) / 8 == stream.size() && reader.Take(static_cast<int>(padding)) == 0;
            return output;
        }
        unsigned length = reader.Take(MODEL_LENGTH_BITS) + MODEL_MIN_MATCH;
        for (unsigned k = 0; k < length; k++)
            emit(ring[(position + k) % MODEL_WINDOW]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static ScratchFile stream_file("lzbor-expand-stream");
    stream_file.Fill(data, size, PADDING);

    ExpandStatus status;
    std::vector<uint8_t> expanded = ExpandScratch(stream_file, &status);

    // Every token yields at most one byte per bit it spans (a literal 1 byte
    // for 9 bits, a match up to 18 bytes for 18 bits), and the end token
    // none. The one match that may run into the padding reads its missing
    // bits as zeros and so yields at most one byte more than the input bits
    // it took: 3 bytes from 2 bits at worst.
    if (expanded.size() > 8 * size + 1)
        Fail("more than 8 output bytes per input byte");

    std::vector<uint8_t> padded(data, data + size);
    padded.resize(size + PADDING, 0);
    bool whole = false;
    std::vector<uint8_t> expected = ModelExpand(padded, &whole);
    if (expected != expanded)
        Fail("ExpandFile disagrees with the model of the format");
    if (status != (whole ? EXPAND_DONE : EXPAND_DAMAGED))
        Fail("ExpandFile disagrees with the model on how the stream ends");
    return 0;
}
