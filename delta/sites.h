// The model of machine code and tables behind the site and word forms: where 32-bit words that
// change together sit in a match.
//
// In x86-64 machine code most differences between two builds are the 32-bit displacements of
// calls, jumps and RIP-relative operands: code and data moved, so every reference to them
// changed. Byte-wise differences of such a word scatter (carries), and the same move shows up
// as another difference at every site. A site form takes the displacement of every such site
// in a match as one 32-bit word, new minus old plus the match's shift (where its bytes land in
// the block minus where they start in the base): a reference to code or data that moved by d
// then differs by d wherever it is, and the words of one block repeat. Sites are found in the
// base's bytes of each match, so the decoder finds the same ones; a site in data rather than
// code costs only its own bytes.
//
// Data (tables of offsets, pointers) changes the same way, at words aligned in the file: a word
// form takes every 32-bit word of a match that starts at a multiple of 4 in the block as one
// difference, new minus old; the bytes of a match before its first such word and after its
// last differ byte-wise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/endian.h"

namespace delta {

struct SiteTables {
    bool modrm[256] = {};    // an opcode whose ModRM byte follows it
    bool modrm0F[256] = {};  // the same after 0F
};

constexpr SiteTables MakeSiteTables() {
    SiteTables t;
    for (const int op :
         {0x00, 0x01, 0x02, 0x03, 0x08, 0x09, 0x0A, 0x0B, 0x11, 0x13, 0x19, 0x1B, 0x20,
          0x21, 0x22, 0x23, 0x28, 0x29, 0x2A, 0x2B, 0x30, 0x31, 0x32, 0x33, 0x38, 0x39,
          0x3A, 0x3B, 0x63, 0x69, 0x6B, 0x80, 0x81, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88,
          0x89, 0x8A, 0x8B, 0x8D, 0xC6, 0xC7, 0xD1, 0xD3, 0xF6, 0xF7, 0xFE, 0xFF})
        t.modrm[op] = true;
    for (int op = 0x10; op <= 0x17; ++op) t.modrm0F[op] = true;
    for (int op = 0x40; op <= 0x4F; ++op) t.modrm0F[op] = true;
    for (const int op :
         {0x28, 0x29, 0x2A, 0x2C, 0x2D, 0x2E, 0x2F, 0x51, 0x54, 0x57, 0x58, 0x59, 0x5A,
          0x5C, 0x5E, 0x6E, 0x6F, 0x7E, 0x7F, 0xAF, 0xB6, 0xB7, 0xBE, 0xBF, 0xD6, 0xEF})
        t.modrm0F[op] = true;
    return t;
}
inline constexpr SiteTables kSiteTables = MakeSiteTables();

// Where a site starts when the scan stands at p[0] with `left` bytes of the match from there
// on (p[0, left)): E8 or E9 and the word after it (call, jmp); 0F 80 to 0F 8F and the word after
// them (conditional jumps); an opcode of the tables with a ModRM byte of mod 00 and r/m 101
// (RIP-relative) and the word after that. 0 when none does (a site never starts at p[0]). Reads
// p[0, 3) at most, and only what lies inside.
inline std::size_t SiteAt(const std::uint8_t* p, std::size_t left) {
    const std::uint8_t c = p[0];
    if ((c == 0xE8 || c == 0xE9) && left >= 5) return 1;
    if (c == 0x0F && left >= 6 && (p[1] & 0xF0) == 0x80) return 2;
    if (c == 0x0F && left >= 7 && kSiteTables.modrm0F[p[1]] && (p[2] & 0xC7) == 0x05) return 3;
    if (kSiteTables.modrm[c] && left >= 6 && (p[1] & 0xC7) == 0x05) return 2;
    return 0;
}

// Calls `site(i)` for the start i of every site in `p[0, n)`, in order; sites never overlap
// and lie inside. The scan goes on behind a site, else at the next byte.
template <typename Site>
void ForEachSite(const std::uint8_t* p, std::size_t n, Site site) {
    std::size_t i = 0;
    while (i < n) {
        const std::size_t s = SiteAt(p + i, n - i);
        if (s == 0) {
            ++i;
            continue;
        }
        site(i + s);
        i += s + 4;
    }
}

// Whether a word of the word forms starts at `offset` of the block with `left` bytes of its
// match from there on.
inline bool WordAt(std::size_t offset, std::size_t left) { return offset % 4 == 0 && left >= 4; }

// The little-endian 32-bit words of sites and aligned words.
using le::Load32;
using le::Store32;

}  // namespace delta
