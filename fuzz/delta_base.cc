/*
 * Builds the base once, on the first call, from a fixed-seed 32-bit generator, so that callers
 * share one repeatable file of alternating 4,096-byte stretches of text characters and binary.
 */
#include "fuzz/delta_base.h"

namespace fuzz {

const std::vector<std::uint8_t>& DeltaBase() {
    static const std::vector<std::uint8_t> base = [] {
        std::vector<std::uint8_t> b(150000);
        std::uint32_t x = 20261218;
        for (std::size_t i = 0; i < b.size(); ++i) {
            x = x * 1103515245u + 12345u;
            const bool text = (i / 4096) % 2 == 0;
            b[i] = text ? static_cast<std::uint8_t>("the base of delta entries\n"[(x >> 16) % 26])
                        : static_cast<std::uint8_t>(x >> 16);
        }
        return b;
    }();
    return base;
}

}  // namespace fuzz
