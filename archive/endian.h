// Explicit little-endian loads and stores for the on-disk structures.
#pragma once

#include <cstdint>

namespace le {

// Built from single bytes by shifts, so neither the host's byte order nor the alignment of `p`
// matters.
inline std::uint16_t Load16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// Widened before shifting: as an int, a top byte of 0x80 or more would reach the sign bit.
inline std::uint32_t Load32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
inline void Store16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
// Lowest byte first: 0x11223344 is stored as 44 33 22 11.
inline void Store32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace le
