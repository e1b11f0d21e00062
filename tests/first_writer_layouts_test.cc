// Patches as the first writer left them: it flagged only data records of fewer than 65536
// bytes, so the entry of an empty file is its information record alone and that of a file of
// whole blocks ends with a full record not flagged; and it stored a status of all zeros for a
// file whose status it could not read. The fixtures are written by the library's writer and
// then given those layouts. The check, the scan and ArcExtractEntry must read them whole, and
// mendkit must apply them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/apply_harness.h"
#include "archive/mendarc.h"
#include "tests/support.h"

namespace mktest {
namespace {

constexpr std::int64_t kStoredTime = 978350400;  // 2001-01-01 12:00:00 UTC

struct LayoutCase {
    const char* name;
    std::vector<std::size_t> sizes;     // one file F0, F1, ... of each size, in this order
    std::vector<std::size_t> unknown;   // files whose status is written as all zeros
    bool endRecord = false;             // a REC_END record follows the last entry
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

std::string FileName(std::size_t i) { return "F" + std::to_string(i); }

Bytes Content(std::size_t i, std::size_t size) { return Pattern(size, 100 + static_cast<std::uint32_t>(i), false); }

// The file without the empty flagged records that close this writer's entries of whole blocks.
Bytes WithoutClosingRecords(const Bytes& file) {
    Bytes out(file.begin(), file.begin() + PATCHHEADER_SIZE);
    for (const RecordAt& r : WalkRecords(file, PATCHHEADER_SIZE)) {
        if (r.recordType == REC_DATA && r.uncompressedLength == 0 && r.lastFlag != 0) continue;
        out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(r.offset),
                   file.begin() + static_cast<std::ptrdiff_t>(r.end()));
    }
    return out;
}

// The information record of entry `entry` (counted from 0) edited by `edit`.
Bytes EditInfo(const Bytes& file, std::size_t entry, const std::function<void(Bytes&)>& edit) {
    std::size_t seen = 0;
    for (const RecordAt& r : WalkRecords(file, PATCHHEADER_SIZE))
        if (r.recordType == REC_FILEINFO && seen++ == entry) return ReplaceRecordContent(file, r, edit);
    ADD_FAILURE() << "no entry " << entry;
    return file;
}

// A record of type `type` behind everything, its block the empty block of a closing record.
Bytes WithRecordBehind(const Bytes& file, const Bytes& emptyRecord, std::uint16_t type) {
    Bytes out = file;
    Bytes record = emptyRecord;
    Store16(record, 2, type);
    record[5] = 0;
    out.insert(out.end(), record.begin(), record.end());
    return out;
}

// One empty flagged record as the writer closes entries with, taken from a patch of it.
Bytes EmptyRecordOf(const Bytes& file) {
    for (const RecordAt& r : WalkRecords(file, PATCHHEADER_SIZE))
        if (r.recordType == REC_DATA && r.uncompressedLength == 0)
            return Bytes(file.begin() + static_cast<std::ptrdiff_t>(r.offset),
                         file.begin() + static_cast<std::ptrdiff_t>(r.end()));
    return {};
}

class FirstWriterLayout : public InTempDir {
protected:
    // Writes the files of `sizes` and a patch of them for the reference REF, with this
    // writer's layout, into PATCH (bytes returned).
    Bytes BuildWithWriter(const std::vector<std::size_t>& sizes) {
        WriteFile("REF", ToBytes("reference"));
        std::vector<std::string> names;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            WriteFile(FileName(i), Content(i, sizes[i]), kStoredTime);
            names.push_back(FileName(i));
        }
        EXPECT_TRUE(BuildPatch("PATCH", {"REF"}, names));
        for (const std::string& n : names) fs::remove(n);
        return ReadFile("PATCH");
    }
    TimeZone tz_{"UTC"};
};

class ReadsWhole : public FirstWriterLayout, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(ReadsWhole, InTheCheckTheScanExtractionAndMendkit) {
    const LayoutCase& c = GetParam();
    const Bytes modern = BuildWithWriter(c.sizes);
    Bytes old = WithoutClosingRecords(modern);
    for (std::size_t i : c.unknown)
        old = EditInfo(old, i, [](Bytes& info) { std::fill(info.begin(), info.begin() + 24, 0); });
    if (c.endRecord) old = WithRecordBehind(old, EmptyRecordOf(modern), REC_END);
    WriteFile("OLD", old);

    // The check before applying, and the expanding scan.
    for (const ArcScanMode mode : {ARC_SCAN_CHECK, ARC_SCAN_EXPAND}) {
        ArcHeaderInfo header;
        ASSERT_EQ(ArcOpenForReading("OLD", &header), 1);
        ArcScanReport report;
        EXPECT_EQ(ArcScan(mode, ".\\", nullptr, nullptr, &report), 1)
            << "mode " << mode << ": " << report.detail << " at " << report.offset;
        EXPECT_EQ(report.entries, c.sizes.size());
        ArcClose();
    }

    // Extraction, entry by entry, through the opened patch.
    ASSERT_EQ(ArcOpenPatch("OLD", ARC_APPLY, nullptr, nullptr, nullptr), PATCH_OK);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        ASSERT_EQ(ArcExtractEntry(nullptr, ".\\", nullptr), 1) << FileName(i);
        EXPECT_EQ(ReadFile(FileName(i)), Content(i, c.sizes[i])) << FileName(i);
        const bool unknown = std::find(c.unknown.begin(), c.unknown.end(), i) != c.unknown.end();
        // A status the writer could not read restores nothing.
        EXPECT_EQ(MtimeOf(FileName(i)) == kStoredTime, !unknown) << FileName(i);
    }
    EXPECT_EQ(ArcExtractEntry(nullptr, ".\\", nullptr), 0);
    EXPECT_EQ(ArcExtractResult(), ARC_NO_ENTRY);
    ArcClose();

    // mendkit, in an installation of its own.
    fs::create_directories("inst");
    WriteFile("inst/REF", ToBytes("reference"));
    const RunResult r = harness::RunMendkit(Path("inst"), Path("OLD"));
    EXPECT_EQ(r.status, 0) << r.out;
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
        EXPECT_EQ(ReadFile(Path("inst") / FileName(i)), Content(i, c.sizes[i])) << FileName(i);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadsWhole,
    ::testing::Values(LayoutCase{"EmptyFileLast", {3, 0}, {}},
                      LayoutCase{"EmptyFileFirst", {0, 3}, {}},
                      LayoutCase{"EmptyFilesOnly", {0, 0}, {}},
                      LayoutCase{"WholeBlockLast", {3, 65536}, {}},
                      LayoutCase{"WholeBlocksBetweenOthers", {131072, 0, 65536, 5}, {}},
                      LayoutCase{"WholeBlockBeforeEndRecord", {65536}, {}, true},
                      LayoutCase{"EmptyFileBeforeEndRecord", {5, 0}, {}, true},
                      LayoutCase{"UnknownStatusEndsAtTheFlaggedRecord", {70000, 4}, {0}},
                      LayoutCase{"UnknownStatusOfWholeBlocks", {131072, 4}, {0}},
                      LayoutCase{"UnknownStatusOfEmptyFiles", {0, 0, 9}, {0, 1}}),
    [](const ::testing::TestParamInfo<LayoutCase>& p) { return std::string(p.param.name); });

// What still is damage in those layouts: an entry left open must add up to its size and be
// followed by an entry, REC_END or the end of the file.
TEST_F(FirstWriterLayout, OpenEntriesThatDoNotEndSoundlyAreDamage) {
    const Bytes modern = BuildWithWriter({65536, 3});
    const Bytes old = WithoutClosingRecords(modern);
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"size larger than the data",
         EditInfo(old, 0, [](Bytes& info) { Store32(info, 12, 65537); })},
        {"size smaller than the data",
         EditInfo(old, 0, [](Bytes& info) { Store32(info, 12, 65535); })},
        {"a record of another type behind the open entry",
         WithRecordBehind(WithoutClosingRecords(BuildWithWriter({65536})), EmptyRecordOf(modern),
                          0x22)},
    };
    fs::create_directories("inst");
    for (const auto& [what, bytes] : cases) {
        WriteFile("BAD", bytes);
        ArcHeaderInfo header;
        ASSERT_EQ(ArcOpenForReading("BAD", &header), 1) << what;
        ArcScanReport report;
        EXPECT_EQ(ArcScan(ARC_SCAN_CHECK, ".\\", nullptr, nullptr, &report), 0) << what;
        EXPECT_EQ(report.problem, ARC_SCAN_DAMAGED) << what;
        ArcClose();
        WriteFile("inst/REF", ToBytes("reference"));
        const auto before = harness::Snap(Path("inst"));
        const RunResult r = harness::RunMendkit(Path("inst"), Path("BAD"));
        EXPECT_EQ(r.status, 4) << what << "\n" << r.out;
        EXPECT_EQ(harness::Snap(Path("inst")), before) << what;
    }
}

}  // namespace
}  // namespace mktest
