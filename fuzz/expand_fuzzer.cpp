// Expands arbitrary bytes as a compressed stream and checks the expander
// against a plain model of the format: the bytes written, how the stream
// ends (whole, damaged or cut short), and the most a stream of that size can
// yield.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bitio.h"
#include "harness.h"
#include "lzss/lzss.h"

namespace {

// The first input byte tells how the rest is fed. With its low bit set, the
// bytes go as they are, and a stream that ends before its end token stops
// the expander. Otherwise four zero bytes follow them, which end every
// stream: they complete a token left pending by the input (at most 17 more
// bits) and leave at least 14 zero bits, a 0 flag and position 0, which is
// the end token. Whatever zero bytes the end token leaves unused make the
// stream a damaged one.
constexpr uint8_t AS_IS_FLAG = 1;
constexpr size_t PADDING = 4;
constexpr char STOP_AT_CUT[] = "Fatal error in InputBit!\n";

// The format as the model reads it: MSB-first bits; 1 and an 8-bit literal,
// or 0, a 13-bit position and a 4-bit length - 3; position 0 ends the
// stream. The n-th output byte (from 0) goes to window slot (n + 1) mod 8192
// and matches are copied byte by byte, so they may overlap their own output.
constexpr int MODEL_WINDOW = 8192;
constexpr int MODEL_POSITION_BITS = 13;
constexpr int MODEL_LENGTH_BITS = 4;
constexpr int MODEL_LITERAL_BITS = 8;
constexpr int MODEL_MIN_MATCH = 3;

// A read past the stream's last bit yields zeros and marks the stream cut.
class ModelReader {
public:
    explicit ModelReader(const std::vector<uint8_t> &bytes) : bytes_(bytes) {}
    size_t Position() const { return bit_; }
    bool Cut() const { return cut_; }

    unsigned Take(int count)
    {
        unsigned value = 0;
        for (int i = 0; i < count; i++, bit_++) {
            cut_ = cut_ || bit_ >= bytes_.size() * 8;
            if (!cut_)
                value = value << 1 | ((bytes_[bit_ / 8] >> (7 - bit_ % 8)) & 1u);
        }
        return value;
    }

private:
    const std::vector<uint8_t> &bytes_;
    size_t bit_ = 0;
    bool cut_ = false;
};

enum Ending { ENDS_WHOLE, ENDS_DAMAGED, ENDS_CUT };

// A stream ends whole when its end token's byte is its last, with zero bits
// after the token; a token whose bits are not all there yields nothing.
std::vector<uint8_t> ModelExpand(const std::vector<uint8_t> &stream, Ending *ending)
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
            auto byte = static_cast<uint8_t>(reader.Take(MODEL_LITERAL_BITS));
            if (reader.Cut())
                break;
            emit(byte);
            continue;
        }
        unsigned position = reader.Take(MODEL_POSITION_BITS);
        if (reader.Cut())
            break;
        if (position == 0) {
            size_t end = reader.Position();
            size_t padding = (8 - end % 8) % 8;
            bool whole = (end + padding) / 8 == stream.size() && reader.Take(static_cast<int>(padding)) == 0;
            *ending = whole ? ENDS_WHOLE : ENDS_DAMAGED;
            return output;
        }
        unsigned length = reader.Take(MODEL_LENGTH_BITS) + MODEL_MIN_MATCH;
        if (reader.Cut())
            break;
        for (unsigned k = 0; k < length; k++)
            emit(ring[(position + k) % MODEL_WINDOW]);
    }
    *ending = ENDS_CUT;
    return output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    bool as_is = (data[0] & AS_IS_FLAG) != 0;
    const uint8_t *bytes = data + 1;
    size_t stream_size = size - 1;
    size_t padding = as_is ? 0 : PADDING;
    static ScratchFile stream_file("lzbor-expand-stream");
    stream_file.Fill(bytes, stream_size, padding);

    Expansion expansion = ExpandScratch(stream_file);
    const std::vector<uint8_t> &expanded = expansion.bytes;

    // Every token yields at most one byte per bit it spans (a literal 1 byte
    // for 9 bits, a match up to 18 bytes for 18 bits), and the end token
    // none. The one match that may run into the padding reads its missing
    // bits as zeros and so yields at most one byte more than the input bits
    // it took: 3 bytes from 2 bits at worst.
    if (expanded.size() > 8 * stream_size + (as_is ? 0 : 1))
        Fail("more than 8 output bytes per input byte");

    std::vector<uint8_t> stream(bytes, bytes + stream_size);
    stream.resize(stream_size + padding, 0);
    Ending ending = ENDS_CUT;
    std::vector<uint8_t> expected = ModelExpand(stream, &ending);
    if (!as_is && ending == ENDS_CUT)
        Fail("the model found no end token in a padded stream");
    // What was decoded is written before a stop or a refusal as well.
    if (expected != expanded)
        Fail("ExpandFile disagrees with the model of the format");
    if (ending == ENDS_CUT) {
        if (expansion.stop == nullptr || strcmp(expansion.stop, STOP_AT_CUT) != 0)
            Fail("ExpandFile did not stop at a stream cut short");
    } else if (expansion.stop != nullptr) {
        Fail("ExpandFile stopped short of the end token");
    } else if (expansion.status != (ending == ENDS_WHOLE ? EXPAND_DONE : EXPAND_DAMAGED)) {
        Fail("ExpandFile disagrees with the model on how the stream ends");
    }
    return 0;
}
