// The record format as ArcAddFile writes it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "archive/mendarc.h"
#include "platform/os2.h"
#include "compress/pak.h"
#include "tests/support.h"

namespace mktest {
namespace {

// Each test builds a patch or an archive, reads the file back whole and steps through its records
// with WalkRecords. What an information record should hold is worked out from the file on disk, so
// ExpectedFileInfo has to run while that file still has the status it was stored with.
// ExpectSameInfo then evens out the two times that the record does not take from the host.
class Records : public InTempDir {
protected:
    // The FILEINFORECORD that a file of this name should give, status from the file itself.
    static Bytes ExpectedFileInfo(const std::string& name) {
        // The layout is 24 bytes of status, a two-byte little-endian length that counts the
        // closing NUL, the name, the NUL and 25 zero bytes, so 52 bytes more than the name. A.TXT
        // gives 24 + 2 + 5 + 1 + 25 = 57, the 0x39 in the first record head below.
        Bytes info(24, 0);
        const int fd = ::open(HostPath(name).c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(DosQueryFileInfo(fd, FIL_STANDARD, info.data(), 24), NO_ERROR);
        ::close(fd);
        const auto n = static_cast<std::uint16_t>(name.size() + 1);
        info.push_back(static_cast<std::uint8_t>(n));
        info.push_back(static_cast<std::uint8_t>(n >> 8));
        info.insert(info.end(), name.begin(), name.end());
        info.push_back(0);
        info.insert(info.end(), 25, 0);
        return info;
    }
    // Compares with the host's status as the record stores it: the creation and the last
    // access are the last write's.
    static void ExpectSameInfo(const Bytes& actual, Bytes expected) {
        ASSERT_EQ(actual.size(), expected.size());
        // Bytes 8 to 11 are the date and time of the last write; they overwrite 0 to 3 and 4 to 7.
        // The parameter is taken by value, so the caller's bytes stay as they were.
        std::copy_n(expected.begin() + 8, 4, expected.begin());
        std::copy_n(expected.begin() + 8, 4, expected.begin() + 4);
        EXPECT_EQ(actual, expected);
    }
    // Ten bytes reach from the signature through the uncompressed length. The stored length behind
    // them is left out because it depends on how well the block packed.
    static Bytes Head(const Bytes& file, const RecordAt& r) {
        return Bytes(file.begin() + static_cast<std::ptrdiff_t>(r.offset),
                     file.begin() + static_cast<std::ptrdiff_t>(r.offset + 10));
    }
};

// A data record holds at most 65536 bytes, so 70000 become one full record and one of 4464
// (0x1170). Only the second carries the last flag, the sixth byte of the head.
TEST_F(Records, PatchEntryOf70000Bytes) {
    const TimeZone tz("UTC");
    WriteFile("REF", ToBytes("ref"));
    const Bytes content = RandomBytes(70000, 70000);
    WriteFile("A.TXT", content, UtcSeconds(2020, 5, 6, 7, 8, 10));
    ASSERT_TRUE(BuildPatch("P", {"REF"}, {"A.TXT"}));
    const Bytes p = ReadFile("P");
    const auto records = WalkRecords(p, PATCHHEADER_SIZE);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].offset, 272u);
    EXPECT_EQ(Head(p, records[0]), (Bytes{0x24, 0x13, 0x01, 0x00, 0x00, 0x01, 0x39, 0, 0, 0}));
    EXPECT_EQ(Head(p, records[1]), (Bytes{0x24, 0x13, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}));
    EXPECT_EQ(Head(p, records[2]), (Bytes{0x24, 0x13, 0x03, 0x00, 0x00, 0x01, 0x70, 0x11, 0x00, 0x00}));
    EXPECT_EQ(records[2].end(), p.size()) << "the file ends behind the last record";
    for (const RecordAt& r : records) {
        // A stored block is a head of 20 bytes and a payload, whose length stands at offset 4 of
        // the block.
        EXPECT_EQ(r.storedLength, 20 + Load32(p, r.blockOffset() + 4));
        EXPECT_EQ(r.uncompressedLength, PakUncompressedLength(p.data() + r.blockOffset()));
    }

    const Bytes info = ExpandRecord(p, records[0]);
    ExpectSameInfo(info, ExpectedFileInfo("A.TXT"));
    EXPECT_EQ(Load32(info, 12), 70000u);  // cbFile
    Bytes data = ExpandRecord(p, records[1]);
    const Bytes tail = ExpandRecord(p, records[2]);
    data.insert(data.end(), tail.begin(), tail.end());
    EXPECT_EQ(data, content);

    // The same entry in a plain archive differs in the signature bytes only, and starts at 0.
    // Reading the file moved its last access; give it back the times it had.
    WriteFile("A.TXT", content, UtcSeconds(2020, 5, 6, 7, 8, 10));
    ASSERT_TRUE(BuildArchive("A", {"A.TXT"}));
    // Record offsets count from the start of the patch, but this copy lacks the header, so the
    // loop takes PATCHHEADER_SIZE off again: the record at 272 lands at 0.
    Bytes expected(p.begin() + PATCHHEADER_SIZE, p.end());
    for (const RecordAt& r : records) {
        expected[r.offset - PATCHHEADER_SIZE] = 0xAD;
        expected[r.offset - PATCHHEADER_SIZE + 1] = 0xDE;
    }
    EXPECT_EQ(ReadFile("A"), expected);
}

TEST_F(Records, DataRecordsBySize) {
    struct Case {
        std::size_t size;
        std::vector<std::pair<std::uint32_t, std::uint8_t>> data;  // {length, lastFlag}
    };
    // A full record of 65536 bytes is never marked as the last. A file whose size is a multiple of
    // that therefore ends in an empty record with the flag set, and an empty file still gets one
    // data record.
    const Case cases[] = {
        {0, {{0, 1}}},
        {1, {{1, 1}}},
        {65535, {{65535, 1}}},
        {65536, {{65536, 0}, {0, 1}}},
        {65537, {{65536, 0}, {1, 1}}},
        {131072, {{65536, 0}, {65536, 0}, {0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        WriteFile("X", RandomBytes(c.size, static_cast<std::uint32_t>(c.size)));
        ASSERT_TRUE(BuildArchive("A", {"X"}));
        const Bytes a = ReadFile("A");
        const auto records = WalkRecords(a, 0);
        ASSERT_EQ(records.size(), c.data.size() + 1);
        EXPECT_EQ(records.back().end(), a.size());
        EXPECT_EQ(records[0].recordType, REC_FILEINFO);
        // The name X has one character: 1 + 52 = 53.
        EXPECT_EQ(records[0].uncompressedLength, 53u);
        EXPECT_EQ(records[0].lastFlag, 1);
        for (std::size_t i = 0; i < c.data.size(); ++i) {
            const RecordAt& r = records[i + 1];
            EXPECT_EQ(r.recordType, REC_DATA) << i;
            EXPECT_EQ(r.uncompressedLength, c.data[i].first) << i;
            EXPECT_EQ(r.lastFlag, c.data[i].second) << i;
        }
        for (const RecordAt& r : records) {
            EXPECT_EQ(r.signature, SIG_ARCHIVE);
            EXPECT_EQ(r.reserved, 0);
            EXPECT_EQ(r.storedLength, 20 + Load32(a, r.blockOffset() + 4));
            EXPECT_EQ(PakCheck(a.data() + r.blockOffset()), PAK_OK);
        }
    }
}

TEST_F(Records, NamesAreStoredAsGiven) {
    fs::create_directories("SUB/DIR");
    const std::string longDir(200, 'D');
    fs::create_directory(longDir);
    // 200 + 1 + 34 = 235 characters is a length still accepted; the next test shows 236 refused.
    const std::string name235 = longDir + "\\" + std::string(34, 'n');
    ASSERT_EQ(name235.size(), 235u);
    const std::vector<std::string> names = {"SUB\\DIR\\Data.Bin", "sub/dir/mixed\\..\\x",
                                            "C", name235};
    WriteFile("SUB/DIR/Data.Bin", ToBytes("1"));
    // The host resolves "mixed/../x" only if the folder "mixed" exists, though the file itself
    // lies beside it. The record must keep the unresolved spelling, mixed separators included.
    fs::create_directories("sub/dir/mixed");
    WriteFile("sub/dir/x", ToBytes("2"));
    WriteFile("C", ToBytes("3"));
    WriteFile(HostPath(name235), ToBytes("4"));
    ASSERT_TRUE(BuildArchive("A", names));
    const Bytes a = ReadFile("A");
    const auto records = WalkRecords(a, 0);
    std::size_t seen = 0;
    for (const RecordAt& r : records) {
        if (r.recordType != REC_FILEINFO) continue;
        // Guards the index below: a surplus information record ends the test instead of reading
        // past the names.
        ASSERT_LT(seen, names.size());
        const std::string& name = names[seen++];
        EXPECT_EQ(r.uncompressedLength, name.size() + 52);
        ExpectSameInfo(ExpandRecord(a, r), ExpectedFileInfo(name));
    }
    EXPECT_EQ(seen, names.size());
    EXPECT_EQ(records.back().end(), a.size());
}

TEST_F(Records, RefusedAdditionsWriteNothing) {
    const std::string longDir(200, 'D');
    fs::create_directory(longDir);
    const std::string name236 = longDir + "\\" + std::string(35, 'n');
    WriteFile(HostPath(name236), ToBytes("x"));
    // Times that reading does not change: every archive stores the same status of the file.
    WriteFileWithSteadyTimes("OK", ToBytes("ok"));
    fs::create_directory("DIR");

    ASSERT_EQ(ArcOpen("A", ARC_CREATE), 1);
    ASSERT_EQ(ArcAddFile("OK"), 1);
    ASSERT_EQ(ArcClose(), 1);
    const Bytes before = ReadFile("A");
    // Each refused name is tried on its own, appended to the one sound entry.
    for (const std::string& name : {name236, std::string("MISSING"), std::string("DIR"),
                                    std::string("")}) {
        ASSERT_EQ(ArcOpen("B", ARC_CREATE), 1);
        ASSERT_EQ(ArcAddFile("OK"), 1);
        // A refusal returns 0 but leaves the archive open and usable: closing it still succeeds,
        // and its bytes equal those of the archive that never saw the bad name.
        EXPECT_EQ(ArcAddFile(name.c_str()), 0) << name.size();
        ASSERT_EQ(ArcClose(), 1);
        EXPECT_EQ(ReadFile("B"), before) << name.size();
    }
    EXPECT_EQ(ArcAddFile("OK"), 0) << "no archive open";
    EXPECT_EQ(ArcAddFile(nullptr), 0);
}

TEST_F(Records, EntriesFollowOneAnother) {
    WriteFile("REF", ToBytes("ref"));
    WriteFile("X", RandomBytes(100, 1));
    WriteFile("Y", RandomBytes(70000, 2));
    ASSERT_TRUE(BuildPatch("P", {"REF"}, {"X", "Y", "X"}));
    const Bytes p = ReadFile("P");
    std::vector<std::uint16_t> types;
    for (const RecordAt& r : WalkRecords(p, PATCHHEADER_SIZE)) {
        types.push_back(r.recordType);
        EXPECT_EQ(r.signature, SIG_PATCH);
    }
    // Type 1 is file information, type 3 data. X needs one data record and Y, at 70000 bytes, two.
    // Naming X twice stores it twice, as duplicates are not merged.
    EXPECT_EQ(types, (std::vector<std::uint16_t>{1, 3, 1, 3, 3, 1, 3}));
}

}  // namespace
}  // namespace mktest
