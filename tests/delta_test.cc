// The delta codec: encoding and decoding of blocks against a base, and refusal of payloads it
// did not write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "delta/delta.h"
#include "delta/delta_ops.h"
#include "delta/forms.h"
#include "tests/support.h"

namespace {

using mktest::Bytes;

// The base with `edit` applied at several places: bytes replaced, inserted and removed.
Bytes Edited(const Bytes& base) {
    Bytes t = base;
    for (std::size_t at = 1000; at + 40 < t.size(); at += 23'456) {
        for (std::size_t i = 0; i < 12; ++i) t[at + i] = static_cast<std::uint8_t>(t[at + i] ^ 0x5A);
        const Bytes inserted = mktest::RandomBytes(30 + at % 50, static_cast<std::uint32_t>(at));
        t.insert(t.begin() + static_cast<std::ptrdiff_t>(at + 20), inserted.begin(), inserted.end());
        t.erase(t.begin() + static_cast<std::ptrdiff_t>(at + 5000),
                t.begin() + static_cast<std::ptrdiff_t>(at + 5000 + 17));
    }
    return t;
}

// Program-like changes: every 4-byte word at a stride grows by one, as addresses do when code
// moves, so matches are approximate.
Bytes Shifted(const Bytes& base) {
    Bytes t = base;
    for (std::size_t at = 64; at + 4 <= t.size(); at += 97) t[at] = static_cast<std::uint8_t>(t[at] + 1);
    return t;
}

// Machine-code-like bytes: units of 11 random bytes and a call (E8, a 32-bit displacement) to
// the start of another unit, most often one of 16 that many call. With `inserts`, 1337 bytes of padding (90) go in front of every
// 1000th unit and every call still reaches the unit it called, as when code grows between two
// builds.
Bytes Code(std::size_t units, bool inserts) {
    const Bytes filler = mktest::RandomBytes(units * 11, 21);
    const Bytes added(1337, 0x90);
    std::vector<std::size_t> start(units);
    std::size_t at = 0;
    for (std::size_t u = 0; u < units; ++u) {
        if (inserts && u % 1000 == 999) at += added.size();
        start[u] = at;
        at += 16;
    }
    Bytes b(at);
    std::uint32_t x = 12345;
    for (std::size_t u = 0; u < units; ++u) {
        if (inserts && u % 1000 == 999) std::copy(added.begin(), added.end(), b.begin() + static_cast<std::ptrdiff_t>(start[u] - added.size()));
        std::copy_n(filler.begin() + static_cast<std::ptrdiff_t>(u * 11), 11, b.begin() + static_cast<std::ptrdiff_t>(start[u]));
        x = x * 1103515245u + 12345u;
        const std::size_t callee = (x >> 8) % 8 != 0 ? (x >> 12) % 16 * (units / 16) : (x >> 8) % units;
        const auto rel = static_cast<std::uint32_t>(start[callee] - (start[u] + 16));
        b[start[u] + 11] = 0xE8;
        for (int i = 0; i < 4; ++i) b[start[u] + 12 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(rel >> (8 * i));
    }
    return b;
}

// A table of 64-bit addresses, rising by strides of 16 to 1024; with `moved`, every address
// from the 5000th on is 0x1C4 higher, as when the code they point to moved.
Bytes Addresses(std::size_t count, bool moved) {
    Bytes b(count * 8);
    std::uint64_t address = 0x401000;
    std::uint32_t x = 777;
    for (std::size_t i = 0; i < count; ++i) {
        x = x * 1103515245u + 12345u;
        address += 16 * (1 + (x >> 16) % 64);
        const std::uint64_t v = address + (moved && i >= 5000 ? 0x1C4 : 0);
        for (int k = 0; k < 8; ++k) b[i * 8 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    return b;
}

struct Case {
    const char* name;
    Bytes base;
    Bytes target;
    double most;  // payload bytes at most this fraction of the target's
};

std::vector<Case> Cases() {
    const Bytes text = mktest::TextLike(300'000, 7);
    const Bytes random = mktest::RandomBytes(200'000, 3);
    Bytes grown = random;
    const Bytes tail = mktest::RandomBytes(10'000, 4);
    grown.insert(grown.end(), tail.begin(), tail.end());
    // Longer than the stretch of blocks one thread matches at a time.
    const Bytes large = mktest::RandomBytes(2'500'000, 6);
    Bytes patched = large;
    std::memcpy(patched.data() + 1'900'000, "XXXXXXXX", 8);
    return {
        {"empty target", random, {}, 0},
        {"large, 8 bytes changed", large, patched, 0.001},
        {"no base", {}, mktest::RandomBytes(70'000, 5), 1.01},
        {"same bytes", random, random, 0.01},
        {"text edited", text, Edited(text), 0.05},
        {"addresses changed", random, Shifted(random), 0.05},
        {"code moved, calls kept", Code(15'000, false), Code(15'000, true), 0.055},
        {"addresses moved", Addresses(20'000, false), Addresses(20'000, true), 0.005},
        {"grown at the end", random, grown, 0.06},
        {"one block exactly", random, Bytes(random.begin(), random.begin() + DELTA_BLOCK_SIZE), 0.01},
        {"one byte past a block", random, Bytes(random.begin() + 9, random.begin() + 9 + DELTA_BLOCK_SIZE + 1), 0.01},
        {"one byte", random, Bytes{random[500]}, 40.0},
    };
}

std::vector<std::vector<std::uint8_t>> Encode(const Bytes& base, const Bytes& target, unsigned threads) {
    std::vector<std::vector<std::uint8_t>> payloads;
    EXPECT_TRUE(DeltaEncode(base, target, DeltaOptions{threads}, &payloads));
    return payloads;
}

TEST(Delta, EncodedBlocksDecodeToTheTargetAndAreSmall) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const auto payloads = Encode(c.base, c.target, 1);
        ASSERT_EQ(payloads.size(), (c.target.size() + DELTA_BLOCK_SIZE - 1) / DELTA_BLOCK_SIZE);
        // The threads share the work, not the result.
        EXPECT_EQ(Encode(c.base, c.target, 4), payloads);

        DeltaMemoryBase base(c.base);
        std::size_t bytes = 0;
        Bytes out(DELTA_BLOCK_SIZE);
        for (std::size_t b = 0; b < payloads.size(); ++b) {
            const std::size_t at = b * DELTA_BLOCK_SIZE;
            const std::size_t n = std::min(DELTA_BLOCK_SIZE, c.target.size() - at);
            ASSERT_EQ(DeltaDecodeBlock(payloads[b], base, out.data(), n), DELTA_OK) << "block " << b;
            ASSERT_EQ(0, std::memcmp(out.data(), c.target.data() + at, n)) << "block " << b;
            // Asked for another length, a block refuses.
            EXPECT_NE(DeltaDecodeBlock(payloads[b], base, out.data(), n - 1), DELTA_OK);
            bytes += payloads[b].size();
        }
        EXPECT_LE(static_cast<double>(bytes), c.most * static_cast<double>(c.target.size()) + 64);
    }
}

TEST(Delta, CutPayloadsAreRefused) {
    const Bytes text = mktest::TextLike(150'000, 9);
    const Bytes target = Edited(text);
    const auto payloads = Encode(text, target, 2);
    DeltaMemoryBase base(text);
    Bytes out(DELTA_BLOCK_SIZE);
    for (std::size_t b = 0; b < payloads.size(); ++b) {
        const std::size_t n = std::min(DELTA_BLOCK_SIZE, target.size() - b * DELTA_BLOCK_SIZE);
        for (std::size_t cut = 0; cut < payloads[b].size(); cut += 1 + cut / 8) {
            const std::span<const std::uint8_t> part(payloads[b].data(), cut);
            EXPECT_NE(DeltaDecodeBlock(part, base, out.data(), n), DELTA_OK) << b << " cut at " << cut;
        }
        Bytes longer = payloads[b];
        longer.push_back(0);
        EXPECT_NE(DeltaDecodeBlock(longer, base, out.data(), n), DELTA_OK) << b;
    }
}

Bytes Ops(std::vector<DeltaOp> ops, std::size_t differences, std::size_t literals,
          const DeltaPrefix* prefix = nullptr) {
    Bytes payload;
    EXPECT_TRUE(DeltaWriteOps(ops, Bytes(differences, 0), Bytes(literals, 'x'), prefix, &payload));
    return payload;
}

TEST(Delta, MalformedPayloadsAreRefused) {
    const Bytes bytes = mktest::RandomBytes(1000, 1);
    DeltaMemoryBase base(bytes);
    const DeltaPrefix outside{900, 200}, empty{0, 0}, huge{0, std::uint64_t{1} << 30};
    struct Bad {
        const char* name;
        Bytes payload;
        std::size_t length;
        DeltaResult want;
    } bads[] = {
        {"empty", {}, 10, DELTA_ERR_FORMAT},
        {"unknown form", {0x7F, 1, 2, 3}, 3, DELTA_ERR_FORMAT},
        {"form after the last", {static_cast<std::uint8_t>(delta::kFormCount), 1, 2, 3}, 3, DELTA_ERR_FORMAT},
        {"literal of another length", {0, 'a', 'b'}, 3, DELTA_ERR_LENGTH},
        {"longer than a block", Bytes(DELTA_BLOCK_SIZE + 2, 0), DELTA_BLOCK_SIZE + 1, DELTA_ERR_LENGTH},
        {"match past the base's end", Ops({{998, 4, 0}}, 4, 0), 4, DELTA_ERR_RANGE},
        {"match far outside the base", Ops({{1u << 31, 4, 0}}, 4, 0), 4, DELTA_ERR_RANGE},
        {"match before the base's start", Ops({{5, 5, 0}, {~std::uint64_t{0} - 2, 4, 0}}, 9, 0), 9, DELTA_ERR_RANGE},
        {"fewer bytes than asked for", Ops({{0, 10, 5}}, 10, 5), 16, DELTA_ERR_LENGTH},
        {"more bytes than asked for", Ops({{0, 10, 5}}, 10, 5), 14, DELTA_ERR_LENGTH},
        {"differences missing", Ops({{0, 10, 5}}, 9, 5), 15, DELTA_ERR_FORMAT},
        {"literals left over", Ops({{0, 10, 5}}, 10, 6), 15, DELTA_ERR_FORMAT},
        {"prefix outside the base", Ops({{0, 10, 0}}, 10, 0, &outside), 10, DELTA_ERR_RANGE},
        {"empty prefix", Ops({{0, 10, 0}}, 10, 0, &empty), 10, DELTA_ERR_FORMAT},
        {"prefix too large", Ops({{0, 10, 0}}, 10, 0, &huge), 10, DELTA_ERR_FORMAT},
        {"not an LZMA2 stream", {2, 0xFF, 0x28, 0xB5, 0x2F, 0xFD, 0, 0, 0}, 4, DELTA_ERR_FORMAT},
        {"bytes not an LZMA2 stream", {4, 0, 16, 0x28, 0xB5, 0x2F, 0xFD, 0, 0, 0}, 4, DELTA_ERR_FORMAT},
        {"copies with a literal missing", {1, 1, 10, 2, 0, 'a'}, 12, DELTA_ERR_FORMAT},
        {"copies past the base's end", {1, 1, 10, 0, 0xCE, 0x0F}, 10, DELTA_ERR_RANGE},
    };
    Bytes out(DELTA_BLOCK_SIZE + 1);
    for (const Bad& b : bads)
        EXPECT_EQ(DeltaDecodeBlock(b.payload, base, out.data(), b.length), b.want) << b.name;

    // The same operations written correctly decode, with and without a prefix, and as copies.
    const DeltaPrefix inside{100, 800};
    const Bytes copies = {1, 1, 10, 5, 0, 'x', 'x', 'x', 'x', 'x'};
    for (const Bytes& good : {Ops({{0, 10, 5}}, 10, 5), Ops({{0, 10, 5}}, 10, 5, &inside), copies}) {
        ASSERT_EQ(DeltaDecodeBlock(good, base, out.data(), 15), DELTA_OK);
        EXPECT_EQ(0, std::memcmp(out.data(), bytes.data(), 10));
        EXPECT_EQ(Bytes(out.begin() + 10, out.begin() + 15), Bytes(5, 'x'));
    }
}

// A code site's word is the new displacement minus the old one plus the match's shift (where it
// lands in the block minus where it starts in the base); the other bytes take differences.
TEST(Delta, CodeSitesTakeWords) {
    Bytes bytes(200, 0x90);
    const Bytes call = {0xE8, 0x10, 0x00, 0x00, 0x00};         // a call: its word at 1
    const Bytes load = {0x48, 0x8D, 0x05, 0xF0, 0xFF, 0xFF, 0xFF}; // RIP-relative: its word at 3
    std::copy(call.begin(), call.end(), bytes.begin() + 2);
    std::copy(load.begin(), load.end(), bytes.begin() + 110);
    DeltaMemoryBase base(bytes);
    // Match 0: base [0, 12) at 0, shift 0, its call's displacement 0x10 -> 0x30.
    // Match 1: base [100, 120) at 12, shift -88, its load's -0x10 -> +0x100.
    Bytes differences(12 - 4 + 20 - 4, 0);
    differences[0] = 1;   // base byte 0
    differences[8] = 2;   // base byte 100
    auto word = [&](std::int64_t v) {
        for (int i = 0; i < 4; ++i) differences.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
    };
    word(0x30 - 0x10 + 0);
    word(0x100 - (-0x10) + (12 - 100));
    Bytes payload;
    ASSERT_TRUE(DeltaWriteOps(std::vector<DeltaOp>{{0, 12, 0}, {100, 20, 0}}, differences, {}, nullptr, &payload, DeltaDiffs::kSites));
    Bytes want(32);
    std::copy_n(bytes.begin(), 12, want.begin());
    std::copy_n(bytes.begin() + 100, 20, want.begin() + 12);
    want[0] = 0x91;
    want[3] = 0x30;
    want[12] = 0x92;
    const Bytes moved = {0x00, 0x01, 0x00, 0x00};
    std::copy(moved.begin(), moved.end(), want.begin() + 12 + 13);
    Bytes out(32);
    ASSERT_EQ(DeltaDecodeBlock(payload, base, out.data(), out.size()), DELTA_OK);
    EXPECT_EQ(out, want);
    // One word short: refused.
    differences.resize(differences.size() - 1);
    ASSERT_TRUE(DeltaWriteOps(std::vector<DeltaOp>{{0, 12, 0}, {100, 20, 0}}, differences, {}, nullptr, &payload, DeltaDiffs::kSites));
    EXPECT_EQ(DeltaDecodeBlock(payload, base, out.data(), out.size()), DELTA_ERR_FORMAT);
}

// In the word forms every 32-bit word of a match at a multiple of 4 in the block is one
// difference, carries included; the bytes around them differ byte by byte.
TEST(Delta, AlignedWordsDifferAsWords) {
    Bytes bytes(40, 0xFF);
    DeltaMemoryBase base(bytes);
    // Match 0: base [1, 14) at 0: words at 0, 4, 8, then byte 12.
    // Match 1: base [20, 30) at 13: bytes 13 to 15, the word at 16, bytes 20 to 22.
    const Bytes differences = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1,
                               1, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    Bytes payload;
    ASSERT_TRUE(DeltaWriteOps(std::vector<DeltaOp>{{1, 13, 0}, {20, 10, 0}}, differences, {}, nullptr, &payload,
                              DeltaDiffs::kWords));
    const Bytes want = {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF};
    Bytes out(want.size());
    ASSERT_EQ(DeltaDecodeBlock(payload, base, out.data(), out.size()), DELTA_OK);
    EXPECT_EQ(out, want);
}

// A base of 6 GiB that exists only as a function of the offset: decoding reads the ranges it
// needs through the reader, never the whole base.
class VirtualBase final : public DeltaBaseReader {
public:
    static constexpr std::uint64_t kSize = std::uint64_t{6} << 30;
    static std::uint8_t At(std::uint64_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }
    std::uint64_t Size() const override { return kSize; }
    bool Read(std::uint64_t offset, void* out, std::size_t length) override {
        if (fail || offset > kSize || length > kSize - offset) return false;
        largest = std::max(largest, length);
        auto* p = static_cast<std::uint8_t*>(out);
        for (std::size_t i = 0; i < length; ++i) p[i] = At(offset + i);
        return true;
    }
    std::size_t largest = 0;
    bool fail = false;
};

// The table of forms in docs/format.md is the codec's table: the same forms, in order of their
// byte, each row word for word.
TEST(Delta, FormatDocumentListsTheCodecsForms) {
    std::ifstream doc(MENDKIT_FORMAT_DOC);
    ASSERT_TRUE(doc) << MENDKIT_FORMAT_DOC;
    std::vector<std::string> rows;
    bool inSection = false;
    for (std::string line; std::getline(doc, line);) {
        if (line.starts_with("## ")) inSection = line == "## Delta payloads";
        if (inSection && line.size() > 2 && line.starts_with("| ") && line[2] >= '0' && line[2] <= '9')
            rows.push_back(line);
    }
    ASSERT_EQ(rows.size(), delta::kFormCount);
    for (const delta::Form& form : delta::kForms)
        EXPECT_EQ(rows[form.tag], "| " + std::to_string(form.tag) + " | " + std::string(form.text) + " |")
            << form.name;
}

TEST(Delta, ReadsOnlyTheRangesItNeeds) {
    VirtualBase base;
    const std::uint64_t far = std::uint64_t{5} << 30;
    const DeltaPrefix prefix{far - 4096, 8192};
    Bytes diff(3100, 0);
    diff[7] = 1;
    Bytes payload;
    ASSERT_TRUE(DeltaWriteOps(std::vector<DeltaOp>{{far, 3000, 0}, {VirtualBase::kSize - 100, 100, 0}},
                              diff, {}, &prefix, &payload));
    Bytes out(3100);
    ASSERT_EQ(DeltaDecodeBlock(payload, base, out.data(), out.size()), DELTA_OK);
    for (std::size_t i = 0; i < 3000; ++i)
        ASSERT_EQ(out[i], static_cast<std::uint8_t>(VirtualBase::At(far + i) + (i == 7))) << i;
    for (std::size_t i = 0; i < 100; ++i)
        ASSERT_EQ(out[3000 + i], VirtualBase::At(VirtualBase::kSize - 100 + i)) << i;
    EXPECT_EQ(base.largest, 8192u);

    base.fail = true;
    EXPECT_EQ(DeltaDecodeBlock(payload, base, out.data(), out.size()), DELTA_ERR_BASE);
}

}  // namespace
