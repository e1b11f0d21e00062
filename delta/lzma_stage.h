// The entropy stage of delta payloads: raw LZMA2 streams (no container), optionally made with a
// range of the base as preset dictionary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "delta/delta.h"

namespace delta {

// The dictionary of the LZMA2 streams: what the decoder holds besides the block.
inline constexpr std::uint32_t kLzmaDictionary = std::uint32_t{2} << 20;

// The largest range of the base a payload may name as its preset dictionary. The decoder
// holds it in memory for the block.
inline constexpr std::uint64_t kMaxPrefix = kLzmaDictionary;

// Appends a raw LZMA2 stream of `input` to `out`, with `dictionary` as preset dictionary
// when not empty; with `text`, tuned for plain bytes rather than operations. False when
// liblzma fails.
bool LzmaCompress(std::span<const std::uint8_t> input, std::span<const std::uint8_t> dictionary,
                  std::vector<std::uint8_t>& out, bool text = false);

// The length of a quick raw LZMA2 stream of `input` (the fastest preset, no preset dictionary),
// made in `scratch`: a guess at which of several streams compresses best. 0 when liblzma fails
// (for memory): then no guess is made, since one made without this stream would choose
// another form than a run with the memory for it.
std::size_t QuickSize(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& scratch);

// Expands the raw LZMA2 stream `stream`, all of it, into `out` of room `capacity`, with
// `dictionary` as preset dictionary when not empty; `*produced` is how many bytes it made.
DeltaResult LzmaExpand(std::span<const std::uint8_t> stream,
                       std::span<const std::uint8_t> dictionary, std::uint8_t* out,
                       std::size_t capacity, std::size_t* produced);

}  // namespace delta
