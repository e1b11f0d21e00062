/*
 * Wraps liblzma's one-call raw coders. A raw stream has no header, so both ends must agree on the
 * filter and on the preset dictionary's bytes. Encoder and decoder take their options from one
 * helper; the size estimate sets its own, cheaper ones. Nothing is kept between calls: results go
 * into the caller's buffers.
 */
#include "delta/lzma_stage.h"

#include <lzma.h>

namespace delta {
namespace {

// The options of the streams; an encoder's dictionary covers the preset dictionary and the
// input (`inputSize`), and need not be larger: its match finder's tables grow with it.
lzma_options_lzma LzmaOptions(std::span<const std::uint8_t> dictionary, bool encoder,
                              std::size_t inputSize) {
    lzma_options_lzma o{};
    lzma_lzma_preset(&o, encoder ? 9 | LZMA_PRESET_EXTREME : 6);
    o.dict_size = kLzmaDictionary;
    if (encoder) {
        // Doubles from liblzma's 4 KiB minimum: 100,000 bytes of input without a preset dictionary
        // give 131,072. The decoder keeps the full 2 MiB, since a raw stream does not say which
        // size the encoder took.
        std::uint32_t d = LZMA_DICT_SIZE_MIN;
        while (d < kLzmaDictionary && d < dictionary.size() + inputSize) d *= 2;
        o.dict_size = d;
        // Differences and offsets: no gain from the previous byte's or the position's bits.
        o.lc = 1;
        o.lp = 0;
        o.pb = 0;
    }
    if (!dictionary.empty()) {
        o.preset_dict = dictionary.data();
        o.preset_dict_size = static_cast<std::uint32_t>(dictionary.size());
    }
    return o;
}

}  // namespace

bool LzmaCompress(std::span<const std::uint8_t> input, std::span<const std::uint8_t> dictionary,
                  std::vector<std::uint8_t>& out, bool text) {
    lzma_options_lzma o = LzmaOptions(dictionary, true, input.size());
    if (text) {
        // Plain bytes: the coder's own defaults for the literals' context.
        o.lc = LZMA_LC_DEFAULT;
        o.pb = LZMA_PB_DEFAULT;
    }
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    const std::size_t at = out.size();
    // Room for input that does not compress: 65,536 bytes get 65,536 + 4,096 + 256. Encoding
    // starts at the old end, so what `out` held stays in front.
    out.resize(at + input.size() + input.size() / 16 + 256);
    std::size_t pos = at;
    if (lzma_raw_buffer_encode(filters, nullptr, input.data(), input.size(), out.data(), &pos,
                               out.size()) != LZMA_OK)
        return false;
    out.resize(pos);
    return true;
}

std::size_t QuickSize(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& scratch) {
    lzma_options_lzma o{};
    lzma_lzma_preset(&o, 1);
    o.lc = 1;
    o.lp = 0;
    o.pb = 0;
    o.dict_size = std::uint32_t{128} << 10;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    scratch.resize(input.size() + input.size() / 16 + 256);
    std::size_t pos = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, input.data(), input.size(), scratch.data(), &pos,
                               scratch.size()) != LZMA_OK)
        return 0;
    // Even empty input makes a stream with an end byte, so a length of 0 cannot be mistaken for
    // success.
    return pos;
}

DeltaResult LzmaExpand(std::span<const std::uint8_t> stream,
                       std::span<const std::uint8_t> dictionary, std::uint8_t* out,
                       std::size_t capacity, std::size_t* produced) {
    lzma_options_lzma o = LzmaOptions(dictionary, false, 0);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::size_t in = 0, pos = 0;
    const lzma_ret r = lzma_raw_buffer_decode(filters, nullptr, stream.data(), &in, stream.size(),
                                              out, &pos, capacity);
    if (r == LZMA_MEM_ERROR) return DELTA_ERR_MEMORY;
    // Bytes left behind the stream's end count as damage, as do a cut-off stream and one that
    // needs more than `capacity`.
    if (r != LZMA_OK || in != stream.size()) return DELTA_ERR_FORMAT;
    *produced = pos;
    return DELTA_OK;
}

}  // namespace delta
