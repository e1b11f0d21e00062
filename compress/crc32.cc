#include "crc32.h"

#include <cstring>

namespace crc32 {
namespace {

// Slicing by eight: kSlices[k][n] is the CRC of byte n followed by k zero bytes, derived from
// the standard table at compile time.
constexpr std::array<std::array<std::uint32_t, 256>, 8> kSlices = [] {
    std::array<std::array<std::uint32_t, 256>, 8> s{};
    s[0] = kTable;
    for (int k = 1; k < 8; ++k)
        for (int n = 0; n < 256; ++n)
            s[k][n] = (s[k - 1][n] >> 8) ^ kTable[s[k - 1][n] & 0xFF];
    return s;
}();

std::uint32_t Load32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

}  // namespace

std::uint32_t Update(std::uint32_t c, const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (n >= 8) {
        const std::uint32_t lo = Load32(p) ^ c;
        const std::uint32_t hi = Load32(p + 4);
        c = kSlices[7][lo & 0xFF] ^ kSlices[6][(lo >> 8) & 0xFF] ^
            kSlices[5][(lo >> 16) & 0xFF] ^ kSlices[4][lo >> 24] ^ kSlices[3][hi & 0xFF] ^
            kSlices[2][(hi >> 8) & 0xFF] ^ kSlices[1][(hi >> 16) & 0xFF] ^ kSlices[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) c = (c >> 8) ^ kTable[(c ^ *p++) & 0xFF];
    return c;
}

}  // namespace crc32
