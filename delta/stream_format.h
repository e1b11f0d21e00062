// The bytes of a delta stream (docs/format.md, "Delta streams"), shared by its encoder and
// decoder: a form byte, the head (the rebuilt file's length and CRC-32), then one raw LZMA2
// stream of segments. A segment is its number of operations, the operations, the difference
// bytes of its matches, then its literal bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace delta {

// The stream's first byte.
inline constexpr std::uint8_t kStreamForm = 1;

// The dictionary of the stream's LZMA2 coder; the decoder holds this much.
inline constexpr std::uint32_t kStreamDictionary = std::uint32_t{8} << 20;

// An operation is one number, its length shifted left by two bits over its kind; a match or a
// copy run then has its base offset, zigzagged, relative to where the previous match or copy
// run of the stream ended (0 at the stream's start).
enum StreamOp : unsigned {
    kOpLiteral = 0,  // `length` bytes from the segment's literals
    kOpMatch = 1,    // `length` bytes of the base plus as many of the segment's differences
    kOpCopy = 2,     // `length` bytes of the base as they are
};
inline constexpr unsigned kOpKindBits = 2;

// How a segment's matches carry their differences: its first number is its count of
// operations shifted left by two bits over one of these.
enum StreamDiffs : unsigned {
    kDiffBytes = 0,  // a byte per match byte, new minus old
    kDiffSites = 1,  // a byte per match byte but the four of each code site (delta/sites.h)
                     // of the match's base bytes; then, behind all of them, one little-endian
                     // word per site, new minus old plus the match's shift
    kDiffWords = 2,  // the same, but each word at a multiple of 4 of the file one word, new
                     // minus old
};
inline constexpr unsigned kDiffModeBits = 2;

// The most a segment holds: operations, and difference bytes (the decoder holds both).
inline constexpr std::size_t kMaxSegmentOps = std::size_t{1} << 16;
inline constexpr std::size_t kMaxSegmentDifferences = std::size_t{1} << 20;

}  // namespace delta
