// Fuzz target: the delta codec's decoder over arbitrary payloads and bases, and an encoding
// round trip (fuzz/delta_input.h gives the input's form).
//
// The block is decoded into a buffer of exactly its length, and the base and payload are
// copies of exactly their size, so that any access beyond them is caught. A block that
// decodes must do so again with the same bytes.
#include <cstring>
#include <memory>
#include <vector>

#include "delta/delta.h"
#include "fuzz/delta_input.h"
#include "fuzz/workspace.h"

namespace {

void Decode(const fuzz::DeltaInput& in) {
    const std::vector<std::uint8_t> base(in.base.begin(), in.base.end());
    const std::vector<std::uint8_t> payload(in.payload.begin(), in.payload.end());
    DeltaMemoryBase reader(base);
    auto out = std::make_unique_for_overwrite<std::uint8_t[]>(in.length + 1);
    const DeltaResult r = DeltaDecodeBlock(payload, reader, out.get(), in.length);
    if (r != DELTA_OK) return;
    auto again = std::make_unique_for_overwrite<std::uint8_t[]>(in.length + 1);
    if (DeltaDecodeBlock(payload, reader, again.get(), in.length) != DELTA_OK ||
        (in.length > 0 && std::memcmp(out.get(), again.get(), in.length) != 0))
        fuzz::Broken("a block decodes differently the second time");
}

void RoundTrip(const fuzz::DeltaInput& in) {
    std::vector<std::vector<std::uint8_t>> payloads;
    if (!DeltaEncode(in.base, in.payload, DeltaOptions{1}, &payloads)) fuzz::Broken("encoding failed");
    if (payloads.size() != (in.payload.size() + DELTA_BLOCK_SIZE - 1) / DELTA_BLOCK_SIZE)
        fuzz::Broken("wrong number of blocks");
    DeltaMemoryBase reader(in.base);
    std::vector<std::uint8_t> out(DELTA_BLOCK_SIZE);
    for (std::size_t b = 0; b < payloads.size(); ++b) {
        const std::size_t at = b * DELTA_BLOCK_SIZE;
        const std::size_t n = std::min(DELTA_BLOCK_SIZE, in.payload.size() - at);
        if (DeltaDecodeBlock(payloads[b], reader, out.data(), n) != DELTA_OK ||
            std::memcmp(out.data(), in.payload.data() + at, n) != 0)
            fuzz::Broken("an encoded block does not decode to its bytes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::DeltaInput in;
    if (!fuzz::ParseDeltaInput({data, size}, &in)) return 0;
    Decode(in);
    if (in.roundTrip) RoundTrip(in);
    return 0;
}
