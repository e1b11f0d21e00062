/*
 * Checks the library's checksum calls against fixed values and against a slow bitwise CRC computed
 * here. CrcBuffer and CrcFile give finished values, while crc32::Update carries the raw register,
 * so chained calls start from all ones and invert once at the end. The file tests compare CrcFile
 * with CrcBuffer on the same bytes and so lean on the buffer tests being right.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "compress/crc32.h"
#include "archive/mendarc.h"
#include "tests/support.h"

namespace mktest {
namespace {

// Bit at a time, no table: an oracle that shares nothing with the library's engine.
std::uint32_t BitwiseCrc(const Bytes& data) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : data) {
        c ^= b;
        // Selects without a branch: 0 - 1 wraps to all ones and lets the polynomial through, while
        // 0 - 0 masks it out.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

TEST(Crc, CheckValues) {
    EXPECT_EQ(CrcBuffer("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(CrcBuffer("", 0), 0u);
    // A null pointer is accepted when the length is zero, and gives the same 0 as an empty string.
    EXPECT_EQ(CrcBuffer(nullptr, 0), 0u);
    EXPECT_EQ(crc32::kTable[1], 0x77073096u);
}

TEST(Crc, MatchesBitwiseOracle) {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    lengths.push_back(65536 + 17);
    for (std::size_t n : lengths) {
        // The seed follows from the length, so a failure message is enough to rebuild the data.
        const Bytes data = RandomBytes(n, static_cast<std::uint32_t>(n) + 1);
        EXPECT_EQ(CrcBuffer(data.data(), static_cast<std::uint32_t>(n)), BitwiseCrc(data))
            << "length " << n << ", seed " << n + 1;
    }
}

TEST(Crc, TwoPartsEqualWhole) {
    const Bytes data = RandomBytes(1000, 42);
    const std::uint32_t whole = CrcBuffer(data.data(), 1000);
    // Splits at 0 and 1000 leave one part empty, and that part must not disturb the running value.
    for (std::size_t split : {0u, 1u, 3u, 499u, 1000u}) {
        std::uint32_t running = crc32::Update(0xFFFFFFFFu, data.data(), split);
        running = crc32::Update(running, data.data() + split, data.size() - split);
        EXPECT_EQ(~running, whole) << "split at " << split;
    }
}

TEST(Crc, CombinedPartsEqualWhole) {
    const Bytes data = RandomBytes(70000, 43);
    for (std::size_t split : {0u, 1u, 8u, 255u, 4096u, 65536u, 69999u, 70000u}) {
        const std::uint32_t first = CrcBuffer(data.data(), static_cast<std::uint32_t>(split));
        const std::uint32_t second =
            CrcBuffer(data.data() + split, static_cast<std::uint32_t>(data.size() - split));
        // Combine works on two finished CRCs and needs the length of the second part, not of the
        // first. At 70000 the second part is empty, its CRC is 0, and the first must come through
        // unchanged.
        EXPECT_EQ(crc32::Combine(first, second, data.size() - split), BitwiseCrc(data))
            << "split at " << split;
    }
}

TEST(SumBytes, KnownValues) {
    EXPECT_EQ(static_cast<std::uint32_t>(SumBytes("", 0)), 0xFFFFFFFFu);
    // The bytes are summed, the low eight bits inverted and the upper bits set. For "abc" the sum
    // is 294, which is 38 modulo 256; 255 - 38 = 217 is 0xD9, and as a signed number the result is
    // -39.
    EXPECT_EQ(static_cast<std::uint32_t>(SumBytes("abc", 3)), 0xFFFFFFD9u);
    EXPECT_EQ(static_cast<std::uint32_t>(SumBytes("123456789", 9)), 0xFFFFFF22u);
    EXPECT_EQ(SumBytes("abc", 3), -39);
    const Bytes high(300, 0xFF);  // sum 76500: wraps past 8 bits many times
    EXPECT_EQ(static_cast<std::uint32_t>(SumBytes(high.data(), 300)),
              0xFFFFFF00u | (0xFFu - (76500u % 256u)));
}

class CrcFileTest : public InTempDir {};

TEST_F(CrcFileTest, EqualsCrcBufferOfContent) {
    // Carriage returns, NULs and 0x1A must count as plain bytes. The second case gives its length
    // because of the NUL inside, and its literal is split because the 'a' of "after" would
    // otherwise be read as part of the hex escape.
    const Bytes cases[] = {
        ToBytes("line one\r\nline two\n"),
        ToBytes(std::string_view("nul\0inside\x1a" "after eof mark\r", 26)),
        Bytes{0x1A},
        Bytes{'\r'},
        RandomBytes(3 * 1024 * 1024 + 5, 9),  // beyond the library's read block
    };
    for (const Bytes& content : cases) {
        WriteFile("F", content);
        std::uint32_t crc = 0x12345678u;
        ASSERT_EQ(CrcFile("F", &crc), 1);
        EXPECT_EQ(crc, CrcBuffer(content.data(), static_cast<std::uint32_t>(content.size())))
            << "length " << content.size();
    }
}

TEST_F(CrcFileTest, EmptyFileGivesZero) {
    WriteFile("EMPTY", {});
    std::uint32_t crc = 0xDEADBEEFu;
    // Success is told by the return value, since a CRC of 0 is a valid result.
    EXPECT_EQ(CrcFile("EMPTY", &crc), 1);
    EXPECT_EQ(crc, 0u);
}

// The destination may be written only once the whole read has succeeded. A directory shows why: on
// POSIX systems it can be opened for reading, and only the read fails.
TEST_F(CrcFileTest, UnopenableLeavesDestination) {
    fs::create_directory("DIR");
    for (const char* name : {"MISSING", "", "DIR", "NO\\SUCH\\FILE"}) {
        std::uint32_t crc = 0xDEADBEEFu;
        EXPECT_EQ(CrcFile(name, &crc), 0) << name;
        EXPECT_EQ(crc, 0xDEADBEEFu) << name;
    }
    std::uint32_t crc = 0xDEADBEEFu;
    EXPECT_EQ(CrcFile(nullptr, &crc), 0);
    EXPECT_EQ(crc, 0xDEADBEEFu);
}

TEST_F(CrcFileTest, BackslashNamesReachSubfolders) {
    fs::create_directory("SUB");
    const Bytes content = ToBytes("123456789");
    WriteFile("SUB/F", content);
    std::uint32_t crc = 0;
    // POSIX treats a backslash as an ordinary character in a name, so the library has to turn it
    // into a slash to find the file written as "SUB/F".
    ASSERT_EQ(CrcFile("SUB\\F", &crc), 1);
    EXPECT_EQ(crc, 0xCBF43926u);
}

}  // namespace
}  // namespace mktest
