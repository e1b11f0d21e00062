// CRC-32 as in IEEE 802.3 (reflected, polynomial 0xEDB88320, preset and final XOR 0xFFFFFFFF).
// The engine under the archive library's checksum calls and the block checksums.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace crc32 {

// Entry n is n shifted right eight times, each shift XORed with the polynomial when the bit
// shifted out was 1. Computed by the compiler, so the table is constant data.
inline constexpr std::array<std::uint32_t, 256> kTable = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[n] = c;
    }
    return t;
}();
static_assert(kTable[1] == 0x77073096u && kTable[255] == 0x2D02EF8Du);

// Continues a running (uncomplemented) value over `n` bytes. Start with 0xFFFFFFFF and
// complement the result to get the CRC.
std::uint32_t Update(std::uint32_t running, const void* data, std::size_t n);

// The engines behind Update, for tests and measurements. Update picks the folding engine when
// the processor has carry-less multiplication and the table engine otherwise.
namespace detail {
// Slicing by eight, on any processor.
std::uint32_t UpdateTable(std::uint32_t running, const void* data, std::size_t n);
// True when UpdateFolded may be called on this processor.
bool HasFolding();
// Folding with carry-less multiplication (x86-64 PCLMULQDQ); the table engine for what is too
// short to fold. Only when HasFolding() is true.
std::uint32_t UpdateFolded(std::uint32_t running, const void* data, std::size_t n);
}  // namespace detail

// The CRC-32 of one buffer.
inline std::uint32_t Of(const void* data, std::size_t n) {
    return ~Update(0xFFFFFFFFu, data, n);
}

// The CRC of two buffers one after the other, from the CRC of each and the second's length:
// what a file's CRC is from the CRCs of its blocks, without reading them again.
std::uint32_t Combine(std::uint32_t first, std::uint32_t second, std::uint64_t secondLength);

}  // namespace crc32
