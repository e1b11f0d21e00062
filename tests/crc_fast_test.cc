// The CRC engines against a bit-at-a-time oracle written straight from the polynomial.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "compress/crc32.h"

namespace {

// Takes and returns the raw register, with no inversion at either end, just as the engines do. The
// two can therefore be compared from any starting value, not only from all ones.
std::uint32_t Oracle(std::uint32_t c, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // Bits leave at the low end, so the polynomial is in its reflected form. It is XORed in
        // when the bit shifted out was one.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return c;
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform and a
// failure can be repeated.
std::vector<std::uint8_t> RandomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(gen());
    return v;
}

using Engine = std::uint32_t (*)(std::uint32_t, const void*, std::size_t);

struct NamedEngine {
    const char* name;
    Engine run;
    bool available;
};

// The folded engine is listed even where the processor cannot run it, so its tests show up as
// skipped instead of vanishing.
std::vector<NamedEngine> Engines() {
    return {
        {"Update", crc32::Update, true},
        {"table", crc32::detail::UpdateTable, true},
        {"folded", crc32::detail::UpdateFolded, crc32::detail::HasFolding()},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NamedEngine.
void PrintTo(const NamedEngine& e, std::ostream* os) { *os << e.name; }

class CrcEngine : public ::testing::TestWithParam<NamedEngine> {
protected:
    // A skip in SetUp keeps the test body from running, so an unavailable engine is never called.
    void SetUp() override {
        if (!GetParam().available) GTEST_SKIP() << "no carry-less multiplication here";
    }
};

TEST_P(CrcEngine, EveryLengthAndAlignmentMatchesOracle) {
    const Engine run = GetParam().run;
    // The 64 spare bytes hold the offsets: the furthest read ends at 63 + 2048 = 2111, within
    // 2112.
    const auto data = RandomBytes(2048 + 64, 1);
    std::mt19937 gen(2);
    for (std::size_t len = 0; len <= 2048; ++len) {
        // Every offset within a 16-byte lane over the lengths, plus one drawn at random.
        const std::size_t offsets[] = {len % 16, gen() % 64};
        for (const std::size_t off : offsets) {
            // Every third length starts from the customary all ones, the others from a random
            // register, so a wrongly mixed-in starting value cannot hide behind one constant.
            const std::uint32_t start = (len % 3 == 0) ? 0xFFFFFFFFu : static_cast<std::uint32_t>(gen());
            ASSERT_EQ(run(start, data.data() + off, len), Oracle(start, data.data() + off, len))
                << "length " << len << ", offset " << off;
        }
    }
}

TEST_P(CrcEngine, KnownValues) {
    const Engine run = GetParam().run;
    struct Case {
        std::string bytes;
        std::uint32_t crc;
    };
    const Case cases[] = {
        {"", 0x00000000u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    // The caller supplies both inversions. With no bytes the register comes back unchanged, and
    // inverting all ones gives 0.
    for (const Case& c : cases)
        EXPECT_EQ(~run(0xFFFFFFFFu, c.bytes.data(), c.bytes.size()), c.crc) << c.bytes.size();
}

TEST_P(CrcEngine, LargeBuffersAtRandomOffsets) {
    const Engine run = GetParam().run;
    const auto data = RandomBytes((1 << 20) + 4096, 3);
    std::mt19937 gen(4);
    for (int i = 0; i < 8; ++i) {
        const std::size_t off = gen() % 4096;
        // Offset and length are drawn apart, at most 4095 and 1048576, so their sum stays inside
        // the buffer.
        const std::size_t len = (1 << 20) - gen() % 4096;
        ASSERT_EQ(run(0xFFFFFFFFu, data.data() + off, len),
                  Oracle(0xFFFFFFFFu, data.data() + off, len))
            << "length " << len << ", offset " << off;
    }
}

TEST_P(CrcEngine, PiecesChainToTheWhole) {
    const Engine run = GetParam().run;
    const auto data = RandomBytes(200000, 5);
    const std::uint32_t whole = Oracle(0xFFFFFFFFu, data.data(), data.size());
    std::mt19937 gen(6);
    // Pieces of up to `limit` bytes: small ones exercise the hand-over between engines, large
    // ones the folding loop with a running value carried in.
    for (const std::size_t limit : {std::size_t{17}, std::size_t{300}, std::size_t{5000}, std::size_t{70000}}) {
        std::uint32_t c = 0xFFFFFFFFu;
        std::size_t pos = 0;
        while (pos < data.size()) {
            // A piece may be empty, and must then hand the register back unchanged. The minimum
            // trims the last piece to what is left.
            const std::size_t piece = std::min<std::size_t>(gen() % (limit + 1), data.size() - pos);
            c = run(c, data.data() + pos, piece);
            pos += piece;
        }
        EXPECT_EQ(c, whole) << "pieces up to " << limit;
    }
}

// The engine's name becomes the end of the test's name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Engines, CrcEngine, ::testing::ValuesIn(Engines()),
                         [](const ::testing::TestParamInfo<NamedEngine>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
