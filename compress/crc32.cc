#include "compress/crc32.h"

#include <cstring>

#include "common/endian.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MENDKIT_CRC_FOLDING 1
#include <immintrin.h>
#endif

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

using le::Load32;

#if MENDKIT_CRC_FOLDING

// Folding constants, derived from the polynomial at compile time.
//
// In this bit order the first bit of the data is the highest power of x, so a 128-bit lane read
// from memory holds, in its low 64 bits, the high half H of a polynomial A = H·x^64 + L. To move
// A forward by D bits (past the lanes that follow it) it is replaced by a value of the same
// residue that sits D bits later: A·x^D = H·x^(D+64) + L·x^D (mod P). Each half is multiplied
// by a residue of degree below 32, so the sum fits one lane again. A carry-less product of two
// reflected operands comes out one bit low and, since the residue is stored as a 33-bit value
// (reflected 32 bits shifted up by one, which absorbs that bit), 32 bits of degree short; the
// constants therefore are the residues of x^(D+32) for H and of x^(D-32) for L.
//
// XPowMod(n) is x^n mod P with P = x^32 + 0x04C11DB7 (the polynomial in the usual bit order,
// whose reflection is 0xEDB88320), coefficient of x^i in bit i.
constexpr std::uint32_t XPowMod(unsigned n) {
    std::uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & (std::uint64_t{1} << 32)) r ^= 0x104C11DB7u;
    }
    return static_cast<std::uint32_t>(r);
}
constexpr std::uint32_t Reflect32(std::uint32_t v) {
    std::uint32_t r = 0;
    for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1u) << (31 - i);
    return r;
}
constexpr std::uint64_t FoldConstant(unsigned n) {
    return std::uint64_t{Reflect32(XPowMod(n))} << 1;
}
static_assert(Reflect32(0x04C11DB7u) == 0xEDB88320u);
static_assert(XPowMod(32) == 0x04C11DB7u);

// Eight lanes of 128 bits run side by side (7.3 GB/s here against 6.2 with four), so the fold
// distance in the main loop is 1024 bits; the distance between neighbouring lanes is 128 bits.
constexpr unsigned kLanes = 8;
constexpr std::size_t kStride = kLanes * 16;
constexpr std::uint64_t kFar[2] = {FoldConstant(kStride * 8 + 32), FoldConstant(kStride * 8 - 32)};
constexpr std::uint64_t kNear[2] = {FoldConstant(128 + 32), FoldConstant(128 - 32)};

__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i a, __m128i k, __m128i next) {
    const __m128i hi = _mm_clmulepi64_si128(a, k, 0x00);
    const __m128i lo = _mm_clmulepi64_si128(a, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i Load128(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

#endif

}  // namespace

namespace detail {

std::uint32_t UpdateTable(std::uint32_t c, const void* data, std::size_t n) {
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

#if MENDKIT_CRC_FOLDING

bool HasFolding() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    }();
    return has;
}

__attribute__((target("pclmul,sse4.1"))) std::uint32_t UpdateFolded(std::uint32_t c,
                                                                     const void* data,
                                                                     std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    if (n < 2 * kStride) return UpdateTable(c, p, n);

    // The running value is the pending remainder of what came before; it lines up with the
    // first 32 bits of the data.
    __m128i x[kLanes];
    for (unsigned i = 0; i < kLanes; ++i) x[i] = Load128(p + 16 * i);
    x[0] = _mm_xor_si128(x[0], _mm_cvtsi32_si128(static_cast<int>(c)));
    p += kStride;
    n -= kStride;

    const __m128i far = _mm_set_epi64x(static_cast<long long>(kFar[1]),
                                       static_cast<long long>(kFar[0]));
    while (n >= kStride) {
        for (unsigned i = 0; i < kLanes; ++i) x[i] = Fold(x[i], far, Load128(p + 16 * i));
        p += kStride;
        n -= kStride;
    }

    const __m128i near = _mm_set_epi64x(static_cast<long long>(kNear[1]),
                                        static_cast<long long>(kNear[0]));
    __m128i acc = x[0];
    for (unsigned i = 1; i < kLanes; ++i) acc = Fold(acc, near, x[i]);
    while (n >= 16) {
        acc = Fold(acc, near, Load128(p));
        p += 16;
        n -= 16;
    }

    // `acc` is now a 128-bit message with the same remainder as everything folded so far;
    // the table engine reduces it and carries on with the last bytes.
    alignas(16) unsigned char rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), acc);
    return UpdateTable(UpdateTable(0, rest, sizeof rest), p, n);
}

#else

bool HasFolding() { return false; }

std::uint32_t UpdateFolded(std::uint32_t c, const void* data, std::size_t n) {
    return UpdateTable(c, data, n);
}

#endif

}  // namespace detail

std::uint32_t Update(std::uint32_t c, const void* data, std::size_t n) {
    return detail::HasFolding() ? detail::UpdateFolded(c, data, n)
                                : detail::UpdateTable(c, data, n);
}

namespace {

// a * b modulo the polynomial, bits reflected (x^0 is the top bit).
constexpr std::uint32_t MultiplyModP(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
        if ((a & bit) != 0) product ^= b;
        b = (b & 1) != 0 ? (b >> 1) ^ 0xEDB88320u : b >> 1;
    }
    return product;
}

// Entry k is x^(2^k) modulo the polynomial.
constexpr std::array<std::uint32_t, 67> kPowers = [] {  // k to 3 + 63: lengths of 64 bits
    std::array<std::uint32_t, 67> t{};
    std::uint32_t p = 1u << 30;  // x^1
    for (std::uint32_t& e : t) {
        e = p;
        p = MultiplyModP(p, p);
    }
    return t;
}();

}  // namespace

std::uint32_t Combine(std::uint32_t first, std::uint32_t second, std::uint64_t secondLength) {
    // Appending n bytes multiplies the first CRC by x^(8n); the preset and final XORs of the
    // two cancel but for the second's, which stays.
    std::uint32_t shift = 1u << 31;  // x^0
    for (unsigned k = 3; secondLength != 0; secondLength >>= 1, ++k)
        if ((secondLength & 1) != 0) shift = MultiplyModP(kPowers[k], shift);
    return MultiplyModP(shift, first) ^ second;
}

}  // namespace crc32
