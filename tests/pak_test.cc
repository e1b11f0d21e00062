/*
 * Checks that blocks made by PakCompress come back whole through PakExpand and PakExpandInto, and
 * that refused calls leave the caller's outputs alone. The Compress helper makes the blocks for
 * most tests, which then read the header by offset: magic at 0, method at 2, level at 3, payload
 * length at 4, data CRC at 8, uncompressed length at 12, payload CRC at 16. The parameterized
 * tests at the end change one place in a sound block and compare what the expanding functions and
 * PakCheck say about it. Anyone changing the header layout must change these offsets as well.
 */
#include <gtest/gtest.h>

#include <memory>

#include "compress/crc32.h"
#include "platform/os2.h"
#include "compress/pak.h"
#include "tests/support.h"

namespace mktest {
namespace {

// Areas handed out by PakCompress and PakExpand go back through DosFreeMem. As a deleter it also
// runs when an ASSERT leaves the test early.
struct Freed {
    void operator()(void* p) const { DosFreeMem(p); }
};
using Area = std::unique_ptr<void, Freed>;

// A block from PakCompress, copied into a buffer of the largest block size so that a mutated
// payload length still stays inside the bytes handed to the service.
Bytes Compress(const Bytes& input, std::uint32_t method = PAK_COMPRESS, std::uint32_t effort = 9) {
    void* raw = nullptr;
    const std::uint32_t rc =
        PakCompress(input.data(), static_cast<std::uint32_t>(input.size()), &raw, method, effort);
    EXPECT_EQ(rc, PAK_OK);
    // The EXPECT above has recorded the failure but does not stop the function, and raw must not
    // be read without a block. Callers can recognize the failure by the empty result.
    if (rc != PAK_OK) return {};
    const Area block(raw);
    const auto* p = static_cast<const std::uint8_t*>(raw);
    Bytes out(PAK_MAX_BLOCK, 0);
    std::copy(p, p + PAK_HEADER_SIZE + PakPayloadLength(raw), out.begin());
    return out;
}

struct RoundTrip {
    const char* what;
    Bytes input;
    std::uint8_t expectedMethod;
};

TEST(Pak, RoundTrip) {
    // All of these are compressed with PAK_COMPRESS, so a stored result means that compression did
    // not pay. 65536 bytes is the largest input; BadArgumentsFail shows 65537 refused.
    const RoundTrip cases[] = {
        {"empty", {}, PAK_METHOD_STORED},
        {"one byte", {0x41}, PAK_METHOD_STORED},
        {"compressible 64 KiB", TextLikeBytes(65536), PAK_METHOD_ZSTD},
        {"random 64 KiB", RandomBytes(65536, 3), PAK_METHOD_STORED},
        {"zeros, 65536 exactly", Bytes(65536, 0), PAK_METHOD_ZSTD},
        {"random 1000", RandomBytes(1000, 4), PAK_METHOD_STORED},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes block = Compress(c.input);
        ASSERT_FALSE(block.empty());
        EXPECT_EQ(block[0], 0x4F);
        EXPECT_EQ(block[1], 0x50);
        EXPECT_EQ(block[2], c.expectedMethod);
        const std::uint32_t payload = Load32(block, 4);
        // A stored payload is the input itself, so the lengths are equal. A zstd payload has to be
        // strictly shorter, or there was no gain in using it.
        if (c.expectedMethod == PAK_METHOD_STORED) {
            EXPECT_EQ(payload, c.input.size());
        } else {
            EXPECT_LT(payload, c.input.size());
        }
        EXPECT_EQ(Load32(block, 8), crc32::Of(c.input.data(), c.input.size()));
        EXPECT_EQ(Load32(block, 12), c.input.size());
        // The CRC at 8 covers the uncompressed data and this one the payload as it lies in the
        // block. In a stored block both cover the same bytes.
        EXPECT_EQ(Load32(block, 16), crc32::Of(block.data() + PAK_HEADER_SIZE, payload));
        EXPECT_EQ(PakUncompressedLength(block.data()), c.input.size());
        EXPECT_EQ(PakCheck(block.data()), PAK_OK);

        void* raw = nullptr;
        ASSERT_EQ(PakExpand(block.data(), &raw), PAK_OK);
        const Area area(raw);
        const auto* p = static_cast<const std::uint8_t*>(raw);
        EXPECT_EQ(Bytes(p, p + c.input.size()), c.input);

        Bytes into(PAK_MAX_INPUT);
        // The start value is no possible length, so even the empty case, where 0 is expected,
        // proves that the function wrote it.
        std::uint32_t produced = 0xFFFFFFFFu;
        ASSERT_EQ(PakExpandInto(block.data(), into.data(), into.size(), &produced), PAK_OK);
        EXPECT_EQ(produced, c.input.size());
        into.resize(produced);
        EXPECT_EQ(into, c.input);
    }
}

TEST(Pak, StoreMethodNeverCompresses) {
    // 4096 zeros would shrink well, so a payload of 4096 bytes shows that the method argument
    // decided and not the content.
    const Bytes block = Compress(Bytes(4096, 0), PAK_STORE, 1);
    EXPECT_EQ(block[2], PAK_METHOD_STORED);
    EXPECT_EQ(Load32(block, 4), 4096u);
}

TEST(Pak, EveryEffortRoundTrips) {
    const Bytes input = TextLikeBytes(20000);
    for (std::uint32_t effort = 1; effort <= 9; ++effort) {
        const Bytes block = Compress(input, PAK_COMPRESS, effort);
        // The buffer has exactly the size of the data, so expanding must manage without spare
        // room.
        Bytes out(input.size());
        std::uint32_t produced = 0;
        EXPECT_EQ(PakExpandInto(block.data(), out.data(), out.size(), &produced), PAK_OK) << effort;
        EXPECT_EQ(out, input) << effort;
    }
}

// A level named directly gives the block its effort gives, and every level 1 to 19 round-trips.
TEST(Pak, LevelsNamedDirectly) {
    const Bytes input = TextLikeBytes(20000);
    // Effort 9 stands for level 15 and effort 2 for level 3. The comparison covers the whole
    // block, header included, so the level byte must agree too.
    EXPECT_EQ(Compress(input, PAK_COMPRESS, PakEffortOfLevel(15)),
              Compress(input, PAK_COMPRESS, 9));
    EXPECT_EQ(Compress(input, PAK_COMPRESS, PakEffortOfLevel(3)), Compress(input, PAK_COMPRESS, 2));
    for (int level = 1; level <= static_cast<int>(PAK_MAX_LEVEL); ++level) {
        const Bytes block = Compress(input, PAK_COMPRESS, PakEffortOfLevel(level));
        EXPECT_EQ(block[3], level) << level;  // the head's level byte
        Bytes out(input.size());
        std::uint32_t produced = 0;
        EXPECT_EQ(PakExpandInto(block.data(), out.data(), out.size(), &produced), PAK_OK) << level;
        EXPECT_EQ(out, input) << level;
    }
}

TEST(Pak, BadArgumentsFail) {
    // One byte more than the largest input, so that the length 65537 case still describes bytes
    // that exist.
    const Bytes input(65537, 1);
    struct Case {
        const char* what;
        std::uint32_t length, method, effort;
    };
    const Case cases[] = {
        {"length 65537", 65537, PAK_COMPRESS, 9},
        {"method 2", 100, 2, 9},
        {"effort 0", 100, PAK_COMPRESS, 0},
        {"effort 10", 100, PAK_COMPRESS, 10},
        {"level 0", 100, PAK_COMPRESS, PakEffortOfLevel(0)},
        {"level 20", 100, PAK_COMPRESS, PakEffortOfLevel(20)},
    };
    for (const Case& c : cases) {
        // The variable's own address is a non-null value that no allocation can return, so any
        // write to block, even of null, is noticed.
        void* sentinel = &sentinel;
        void* block = sentinel;
        EXPECT_NE(PakCompress(input.data(), c.length, &block, c.method, c.effort), PAK_OK) << c.what;
        EXPECT_EQ(block, sentinel) << c.what << ": a block was handed out";
    }
    void* block = nullptr;
    EXPECT_NE(PakCompress(input.data(), 10, nullptr, PAK_COMPRESS, 9), PAK_OK);
    EXPECT_NE(PakCompress(nullptr, 10, &block, PAK_COMPRESS, 9), PAK_OK);
}

TEST(Pak, ExpandIntoTooSmallFails) {
    const Bytes block = Compress(TextLikeBytes(5000));
    // One byte too few for the 5000 bytes in the block; the call must fail and leave produced at
    // 77.
    Bytes out(4999);
    std::uint32_t produced = 77;
    EXPECT_NE(PakExpandInto(block.data(), out.data(), out.size(), &produced), PAK_OK);
    EXPECT_EQ(produced, 77u);
}

// One field of a sound block changed, and which of the two readers must notice.
struct Mutation {
    const char* what;
    bool zstd;  // mutate a zstd block, else a stored one
    std::size_t offset;
    std::uint32_t value;
    int width;  // 1: XOR the byte with value; 4: store value as u32; kAdd: add value to the u32
    // Holds for PakExpand and PakExpandInto alike, which must agree on every block.
    bool expandFails;
    // PakCheck's verdict can differ: in the table below a wrong data CRC is found only by
    // expanding, and a wrong payload CRC only by PakCheck.
    bool checkFails;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Mutation's namespace.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Mutation& m, std::ostream* os) { *os << m.what; }

// Negative, so it cannot be mistaken for a byte count. Adding 0xFFFFFFFF wraps around to one less:
// 3000 becomes 2999. The test body compares with the same number written out, so the two must
// change together.
constexpr int kAdd = -4;

class PakMutation : public ::testing::TestWithParam<Mutation> {};

TEST_P(PakMutation, IsNoticed) {
    const Mutation& m = GetParam();
    // Text-like data compresses and random data does not, which selects the kind of block; the
    // ASSERT on the method byte confirms it before anything is changed.
    const Bytes input = m.zstd ? TextLikeBytes(30000) : RandomBytes(3000, 11);
    Bytes block = Compress(input);
    ASSERT_EQ(block[2], m.zstd ? PAK_METHOD_ZSTD : PAK_METHOD_STORED);
    if (m.width == 1) {
        block[m.offset] = static_cast<std::uint8_t>(block[m.offset] ^ m.value);
    } else if (m.width == -4) {
        Store32(block, m.offset, Load32(block, m.offset) + m.value);
    } else {
        Store32(block, m.offset, m.value);
    }
    // The payload length tells the readers how far the payload goes, so a case that sets it
    // further than one past the maximum stops here, before any reader runs.
    ASSERT_LE(Load32(block, 4), PAK_MAX_PAYLOAD + 1u);

    void* sentinel = &sentinel;
    void* out = sentinel;
    const std::uint32_t expand = PakExpand(block.data(), &out);
    if (m.expandFails) {
        EXPECT_NE(expand, PAK_OK);
        EXPECT_EQ(out, sentinel) << "an area was handed out";
    } else {
        EXPECT_EQ(expand, PAK_OK);
        // After an unexpected failure out still holds the sentinel, an address on the stack that
        // must not be freed; DosFreeMem accepts null instead.
        DosFreeMem(expand == PAK_OK ? out : nullptr);
    }
    Bytes into(PAK_MAX_INPUT);
    std::uint32_t produced = 12345;
    const std::uint32_t expandInto = PakExpandInto(block.data(), into.data(), into.size(), &produced);
    EXPECT_EQ(expandInto != PAK_OK, m.expandFails);
    if (m.expandFails) {
        EXPECT_EQ(produced, 12345u);
    }
    EXPECT_EQ(PakCheck(block.data()) != PAK_OK, m.checkFails);
}

// Lengths show how the methods differ: one less in the uncompressed length of a zstd block escapes
// PakCheck, but in a stored block it no longer matches the payload length, so PakCheck fails as
// well.
INSTANTIATE_TEST_SUITE_P(
    Block, PakMutation,
    ::testing::Values(
        Mutation{"magic", true, 0, 0x01, 1, true, true},
        Mutation{"magic second byte", false, 1, 0x01, 1, true, true},
        Mutation{"method 2", true, 2, 2, 4, true, true},
        Mutation{"stored method on a zstd payload", true, 2, 0x01, 1, true, true},
        Mutation{"payload length one less", true, 4, 0xFFFFFFFFu, kAdd, true, true},
        Mutation{"payload length one more", true, 4, 1, kAdd, true, true},
        Mutation{"stored payload length one less", false, 4, 0xFFFFFFFFu, kAdd, true, true},
        Mutation{"payload length past the bound", true, 4, PAK_MAX_PAYLOAD + 1, 4, true, true},
        Mutation{"data CRC", true, 8, 0x80, 1, true, false},
        Mutation{"stored data CRC", false, 9, 0x01, 1, true, false},
        Mutation{"uncompressed length 65537", true, 12, 65537, 4, true, true},
        Mutation{"uncompressed length one less", true, 12, 0xFFFFFFFFu, kAdd, true, false},
        Mutation{"stored uncompressed length one less", false, 12, 0xFFFFFFFFu, kAdd, true, true},
        Mutation{"payload byte", true, 40, 0x10, 1, true, true},
        Mutation{"stored payload byte", false, 100, 0x10, 1, true, true},
        Mutation{"payload CRC", true, 16, 0x01, 1, false, true},
        Mutation{"stored payload CRC", false, 19, 0x01, 1, false, true}),
    [](const ::testing::TestParamInfo<Mutation>& p) {
        // GoogleTest allows only letters, digits and underscores in these names and needs them
        // unique, so the descriptions must still differ after the replacement: "data CRC" becomes
        // data_CRC.
        std::string name = p.param.what;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

}  // namespace
}  // namespace mktest
