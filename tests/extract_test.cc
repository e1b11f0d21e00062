// ArcExtractEntry: output names, the name filter, walking an archive, damage and replacement.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "archive/mendarc.h"
#include "platform/os2.h"
#include "archive/output.h"
#include "tests/support.h"

namespace mktest {
namespace {

// Common ground for the extraction tests: a test builds an archive in its own folder, opens it
// with Open and calls Next once per entry. Each call goes on from where the one before stopped, so
// a test that wants the first entry again has to reopen the archive.
class Extract : public InTempDir {
protected:
    // Returns 1 when an entry came out and 0 otherwise; the reason for a 0 is then read from
    // ArcExtractResult, before another call replaces it. A null filter takes whichever entry comes
    // next.
    static int Next(const char* filter = nullptr, const char* destination = ".\\") {
        return ArcExtractEntry(filter, destination, Progress::Record);
    }
    static std::vector<std::string>& Names() { return Progress::Names(); }
    // Opens archive `name` for reading, failing the test when it cannot.
    static void Open(const char* name) { ASSERT_EQ(ArcOpen(name, ARC_READ), 1); }
    // A member, so the zone holds from building the archive to reading the extracted file's time;
    // the tests compare those times with UtcSeconds.
    TimeZone tz_{"UTC"};
};

// Output names. Each case is extracted for real and checked through the callback; names that
// would land outside the test's folder are checked by building them only.
struct NameCase {
    const char* stored;
    const char* destination;  // null: none
    const char* expected;
};

// googletest finds this overload by the type of its argument and uses it to show the case in a
// failure message.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.stored << " -> " << c.expected; }

class OutputNames : public Extract, public ::testing::WithParamInterface<NameCase> {};

// BuildArchive reads its sources from disk, so the file has to exist under the stored name first.
// The result is then checked three ways: the name given to the callback, the content on disk, and
// BuildOutputName called directly.
TEST_P(OutputNames, ReachTheCallbackAndTheDisk) {
    const NameCase& c = GetParam();
    fs::create_directories("SUB");
    fs::create_directories("OUT");
    WriteFile(HostPath(c.stored), ToBytes("content"));
    ASSERT_TRUE(BuildArchive("A", {c.stored}));
    // With DATA.BIN and no destination, source and output are the same path. Were the source left
    // there, the content check would pass even if nothing had been extracted.
    fs::remove(HostPath(c.stored));
    Open("A");
    EXPECT_EQ(Next(nullptr, c.destination), 1);
    EXPECT_EQ(Names(), std::vector<std::string>{c.expected});
    EXPECT_EQ(ReadFile(HostPath(c.expected)), ToBytes("content"));
    EXPECT_EQ(arc::BuildOutputName(c.stored, c.destination), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutputNames,
    ::testing::Values(NameCase{"SUB\\DATA.BIN", ".\\", ".\\DATA.BIN"},
                      NameCase{"SUB\\DATA.BIN", "OUT", "OUT\\DATA.BIN"},
                      NameCase{"SUB\\DATA.BIN", "OUT\\", "OUT\\DATA.BIN"},
                      NameCase{"DATA.BIN", "OUT", "OUT\\DATA.BIN"},
                      NameCase{"C:DATA.BIN", ".\\", ".\\C:DATA.BIN"},
                      NameCase{"SUB\\DATA.BIN", nullptr, "SUB\\DATA.BIN"},
                      NameCase{"DATA.BIN", nullptr, "DATA.BIN"}),
    [](const ::testing::TestParamInfo<NameCase>& p) {
        // Letters and digits as they are, every other byte as "_".
        const auto word = [](std::string s) {
            // The cast matters because std::isalnum is undefined for negative values, which a
            // plain char above 127 can be.
            for (char& c : s)
                if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
            return s;
        };
        return word(p.param.stored) +
               (p.param.destination == nullptr ? std::string("_NoDestination")
                                               : "_Into_" + word(p.param.destination));
    });

// An empty destination is not the same as none: the stored folder is still dropped and a separator
// still put in front. With a null destination the stored path is kept whole, and one that starts
// at the root gives an empty result.
TEST(OutputNameRules, BuiltWithoutWriting) {
    // Both would write at the root of the host; the rules are checked on the name alone.
    EXPECT_EQ(arc::BuildOutputName("SUB\\DATA.BIN", ""), "\\DATA.BIN");
    EXPECT_EQ(arc::BuildOutputName("\\DATA.BIN", "OUT"), "OUT\\DATA.BIN");
    EXPECT_EQ(arc::BuildOutputName("\\DATA.BIN", nullptr), "");
}

// Stored names that must be refused. The entry is written under a placeholder name and its
// name then replaced in the archive.
struct RefusedCase {
    // Becomes the test's name, so it must be unique and hold letters and digits only.
    const char* what;
    std::string stored;
    const char* destination;
};

// Prints the label alone, since stored names here hold control bytes such as ESC that would
// otherwise go to the terminal.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.what; }

class RefusedNames : public Extract, public ::testing::WithParamInterface<RefusedCase> {};

// Works one folder below the test's own, so that a name climbing one level, such as ..\escape,
// would land where the snapshot sees it. Names that lead further away, such as /tmp/escape, are
// caught by the result code and by the callback not having been called.
TEST_P(RefusedNames, WriteNothingAnywhere) {
    const RefusedCase& c = GetParam();
    fs::create_directory("work");
    const CurrentDir inWork(Path("work"));
    WriteFile("PLACEHOLDER", ToBytes("content"));
    WriteFile("NEXT", ToBytes("next"));
    // Exists so that the TooLong case cannot fail for want of a folder. Its 32 characters, a
    // separator and the 235 of the name make 268, while the name alone is below the 255 bytes
    // common file systems allow.
    fs::create_directory("a-destination-folder-of-32-chars");
    ASSERT_TRUE(BuildArchive("A", {"PLACEHOLDER", "NEXT"}));
    Bytes a = ReadFile("A");
    // Record 0 is the information record of PLACEHOLDER, the first entry. The rebuilt record has
    // to pass the reader's checks, or the result would be ARC_DAMAGED and not ARC_BAD_NAME.
    a = ReplaceRecordContent(a, WalkRecords(a, 0)[0], [&](Bytes& info) {
        // Keeps the 26 bytes in front of the name and drops the rest; the new name, its
        // terminating zero and 25 zero bytes follow.
        info.resize(26);
        info.insert(info.end(), c.stored.begin(), c.stored.end());
        info.push_back(0);
        info.insert(info.end(), 25, 0);
        // The length at offset 24 counts the terminating zero: 3 for "..", 1 for an empty name,
        // 236 for the 235-byte one.
        Store16(info, 24, static_cast<std::uint16_t>(c.stored.size() + 1));
    });
    WriteFile("A", a);
    // Both sources go before the snapshot. NEXT has to go because, without a destination or with
    // .\, its output takes the same path and a leftover source would pass for it.
    fs::remove("PLACEHOLDER");
    fs::remove("NEXT");
    const auto before = Snapshot(dir_.path());

    Open("A");
    EXPECT_EQ(Next(nullptr, c.destination), 0);
    EXPECT_EQ(ArcExtractResult(), ARC_BAD_NAME);
    EXPECT_TRUE(Names().empty());
    // Compares the whole test folder, so a temporary file left behind fails the case as well.
    EXPECT_EQ(Snapshot(dir_.path()), before);
    // The refused entry's data is passed over and the next entry comes out.
    EXPECT_EQ(Next(nullptr, c.destination), 1);
    const std::string next = c.destination == nullptr ? std::string("NEXT")
                                                       : arc::BuildOutputName("NEXT", c.destination);
    EXPECT_EQ(ReadFile(HostPath(next)), ToBytes("next"));
}

// With a destination only the part behind the last backslash is used, so those cases put the bad
// part there; in ..\../escape that part is ../escape, whose slash the host would take as a
// separator. Without a destination the whole stored path counts, hence the absolute paths and the
// .. parts.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedNames,
    ::testing::Values(RefusedCase{"EmptyBase", "SUB\\", ".\\"},
                      RefusedCase{"EmptyName", "", ".\\"},
                      RefusedCase{"Dot", "SUB\\.", ".\\"},
                      RefusedCase{"DotDot", "..", ".\\"},
                      RefusedCase{"SlashInBase", "..\\../escape", ".\\"},
                      RefusedCase{"SlashUp", "../escape", ".\\"},
                      RefusedCase{"ControlByte", "A\nB", ".\\"},
                      RefusedCase{"Escape", "A\x1b[2J", ".\\"},
                      RefusedCase{"Delete", "A\x7f", ".\\"},
                      RefusedCase{"TooLong", std::string(235, 'n'), "a-destination-folder-of-32-chars"},
                      RefusedCase{"AbsoluteNoDestination", "\\escape", nullptr},
                      RefusedCase{"AbsoluteSlashNoDestination", "/tmp/escape", nullptr},
                      RefusedCase{"DotDotPartNoDestination", "SUB\\..\\..\\escape", nullptr},
                      RefusedCase{"DotDotFirstNoDestination", "..\\escape", nullptr},
                      RefusedCase{"ControlNoDestination", "SUB\\A\tB", nullptr},
                      RefusedCase{"EmptyNoDestination", "", nullptr}),
    [](const ::testing::TestParamInfo<RefusedCase>& p) { return std::string(p.param.what); });

// The filter is compared with the whole stored path, ignoring the case of ASCII letters. So
// data.bin passes over SUB\DATA.BIN, the first entry, and takes the second.
TEST_F(Extract, NameFilter) {
    fs::create_directory("SUB");
    WriteFile("SUB/DATA.BIN", ToBytes("in sub"));
    WriteFile("DATA.BIN", ToBytes("top"));
    WriteFile("\xC4X", ToBytes("high"));
    ASSERT_TRUE(BuildArchive("A", {"SUB\\DATA.BIN", "DATA.BIN", "\xC4X"}));
    fs::remove("DATA.BIN");
    fs::create_directory("OUT");

    Open("A");
    EXPECT_EQ(Next("data.bin", "OUT"), 1);
    EXPECT_EQ(Names(), std::vector<std::string>{"OUT\\DATA.BIN"});
    EXPECT_EQ(ReadFile("OUT/DATA.BIN"), ToBytes("top"));
    // The search goes on behind the entry just extracted and does not wrap round; only the third
    // entry is left, and it does not match.
    EXPECT_EQ(Next("data.bin", "OUT"), 0);
    EXPECT_EQ(ArcExtractResult(), ARC_NO_ENTRY);

    Open("A");
    EXPECT_EQ(Next("sub\\Data.Bin", "OUT"), 1);
    EXPECT_EQ(ReadFile("OUT/DATA.BIN"), ToBytes("in sub"));

    // Bytes above 127 are equal only to themselves.
    Open("A");
    // 0xE4 and 0xC4 differ by 0x20, just as ASCII letters of either case do, so a comparison that
    // folded every byte that way would wrongly match here.
    EXPECT_EQ(Next("\xE4x", "OUT"), 0);
    EXPECT_EQ(ArcExtractResult(), ARC_NO_ENTRY);
    Open("A");
    EXPECT_EQ(Next("\xC4x", "OUT"), 1);
}

TEST_F(Extract, FilterPassesOverEarlierEntries) {
    // At 70000 bytes each file takes more than one 65536-byte block, so passing over P and Q means
    // passing over several data records each. The letter is the seed, which keeps the three
    // contents different.
    for (const char* n : {"P", "Q", "R"}) WriteFile(n, RandomBytes(70000, static_cast<std::uint32_t>(n[0])));
    const Bytes r = ReadFile("R");
    ASSERT_TRUE(BuildArchive("A", {"P", "Q", "R"}));
    fs::create_directory("OUT");
    Open("A");
    EXPECT_EQ(Next("R", "OUT"), 1);
    EXPECT_EQ(Names(), std::vector<std::string>{"OUT\\R"});
    EXPECT_EQ(ReadFile("OUT/R"), r);
    EXPECT_EQ(Next("R", "OUT"), 0);
    EXPECT_FALSE(fs::exists("OUT/P"));
    EXPECT_FALSE(fs::exists("OUT/Q"));
}

// The archive itself is called A, and the first output, .\A, takes over that name while the
// archive is open. B and C still come out, which holds only if output is put in place as a new
// file and not written into the existing one.
TEST_F(Extract, ThreeEntriesThenNone) {
    fs::create_directory("src");
    const Bytes contents[] = {RandomBytes(10, 1), TextLikeBytes(200000), Bytes{}};
    const char* names[] = {"src\\A", "src\\B", "src\\C"};
    for (int i = 0; i < 3; ++i) WriteFile(HostPath(names[i]), contents[i]);
    ASSERT_TRUE(BuildArchive("A", {names[0], names[1], names[2]}));
    Open("A");
    EXPECT_EQ(Next(), 1);
    EXPECT_EQ(Next(), 1);
    EXPECT_EQ(Next(), 1);
    EXPECT_EQ(ArcExtractResult(), ARC_EXTRACTED);
    EXPECT_EQ(Next(), 0);
    EXPECT_EQ(ArcExtractResult(), ARC_NO_ENTRY);
    // Asking again after the end gives 0 again; the walk does not start over.
    EXPECT_EQ(Next(), 0);
    EXPECT_EQ(Names(), (std::vector<std::string>{".\\A", ".\\B", ".\\C"}));
    EXPECT_EQ(ReadFile("A"), contents[0]);
    EXPECT_EQ(ReadFile("B"), contents[1]);
    EXPECT_EQ(ReadFile("C"), contents[2]);
}

TEST_F(Extract, SizesAtBlockBoundariesRoundTrip) {
    // Sizes on both sides of one 65536-byte block, exactly two blocks, and 200001, which is three
    // full blocks and 3393 bytes. Y comes out right only if the reader stops exactly at X's last
    // record.
    for (const std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 131072u, 200001u}) {
        WriteFile("X", RandomBytes(size, static_cast<std::uint32_t>(size)));
        WriteFile("Y", ToBytes("after"));
        ASSERT_TRUE(BuildArchive("A", {"X", "Y"}));
        const Bytes x = ReadFile("X");
        fs::create_directory("OUT");
        Open("A");
        EXPECT_EQ(Next(nullptr, "OUT"), 1) << size;
        EXPECT_EQ(Next(nullptr, "OUT"), 1) << size;
        EXPECT_EQ(ReadFile("OUT/X"), x) << size;
        EXPECT_EQ(ReadFile("OUT/Y"), ToBytes("after")) << size;
        // The next size must start without an old OUT/X.
        fs::remove_all("OUT");
    }
}

// Archives of entries A, B, C whose records are then changed.
class ExtractDamaged : public Extract {
protected:
    void SetUp() override {
        WriteFile("A", ToBytes("first"));
        WriteFile("B", RandomBytes(150000, 2));
        WriteFile("C", ToBytes("third"));
        ASSERT_TRUE(BuildArchive("ARC", {"A", "B", "C"}));
        archive_ = ReadFile("ARC");
        records_ = WalkRecords(archive_, 0);
        // The first record of each entry is its information record, the others hold data. So 0 and
        // 1 are A's, 2 to 5 are B's, and 6 and 7 are C's; B's 150000 bytes make two full blocks
        // and one of 18928. The tests below rely on these indexes.
        ASSERT_EQ(records_.size(), 8u);  // A: 2, B: 4, C: 2
        fs::create_directory("OUT");
    }
    void Write(const Bytes& bytes) { WriteFile("ARC", bytes); }
    // Header field of record `index` set to `value`.
    void SetField(std::size_t index, std::size_t fieldOffset, const Bytes& value) {
        // Starts from the undamaged archive, so a second call drops what the first one changed.
        // Bytes are overwritten in place, which keeps the offsets in records_ valid.
        Bytes a = archive_;
        std::copy(value.begin(), value.end(),
                  a.begin() + static_cast<std::ptrdiff_t>(records_[index].offset + fieldOffset));
        Write(a);
    }
    // Extracts into OUT until a call fails and returns one result per call, the failing one last.
    // An undamaged archive gives three times ARC_EXTRACTED, then ARC_NO_ENTRY.
    std::vector<int> RunAll() {
        Open("ARC");
        std::vector<int> results;
        // Four calls are enough for three entries and the end; the bound keeps a reader that never
        // reports the end from looping for good.
        for (int i = 0; i < 5; ++i) {
            const int rc = Next(nullptr, "OUT");
            // Success is written as a plain 0, so the expected lists rely on ARC_EXTRACTED being
            // 0.
            results.push_back(rc == 1 ? 0 : static_cast<int>(ArcExtractResult()));
            if (rc == 0) break;
        }
        return results;
    }
    Bytes archive_;
    std::vector<RecordAt> records_;
};

TEST_F(ExtractDamaged, EndRecordStops) {
    // The record type is two bytes at offset 2, low byte first. An end record is a regular end, so
    // the result is ARC_NO_ENTRY although C's records still follow.
    SetField(2, 2, {static_cast<std::uint8_t>(REC_END), 0});  // B's information record
    EXPECT_EQ(RunAll(), (std::vector<int>{ARC_EXTRACTED, ARC_NO_ENTRY}));
    EXPECT_EQ(Names(), std::vector<std::string>{"OUT\\A"});
}

// The signature record is the file's last for unpacking as for the check: entries behind it
// were added to a signed file.
TEST_F(ExtractDamaged, NothingBehindASignatureRecordIsUnpacked) {
    SetField(2, 2, {static_cast<std::uint8_t>(REC_SIGNATURE), 0});  // B's information record
    EXPECT_EQ(RunAll(), (std::vector<int>{ARC_EXTRACTED, ARC_DAMAGED}));
    EXPECT_EQ(Names(), std::vector<std::string>{"OUT\\A"});
    EXPECT_FALSE(fs::exists("OUT/C"));
}

TEST_F(ExtractDamaged, AnotherSignatureStops) {
    SetField(2, 0, {0x24, 0x13});
    EXPECT_EQ(RunAll(), (std::vector<int>{ARC_EXTRACTED, ARC_DAMAGED}));
    EXPECT_EQ(Names(), std::vector<std::string>{"OUT\\A"});
    EXPECT_FALSE(fs::exists("OUT/B"));
}

TEST_F(ExtractDamaged, UnknownRecordTypeIsPassedOver) {
    // B's data records, 3 to 5, now have no information record in front of them; they are passed
    // over too, and the walk goes on to C.
    SetField(2, 2, {0x07, 0x00});
    EXPECT_EQ(RunAll(), (std::vector<int>{ARC_EXTRACTED, ARC_EXTRACTED, ARC_NO_ENTRY}));
    EXPECT_EQ(Names(), (std::vector<std::string>{"OUT\\A", "OUT\\C"}));
    EXPECT_EQ(ReadFile("OUT/C"), ToBytes("third"));
}

TEST_F(ExtractDamaged, FieldsReadersIgnore) {
    Bytes a = archive_;
    for (const RecordAt& r : records_) a[r.offset + 4] = 0xFF;  // reserved
    a[records_[5].offset + 5] = 0x80;                          // lastFlag other than 1
    Write(a);
    EXPECT_EQ(RunAll(), (std::vector<int>{ARC_EXTRACTED, ARC_EXTRACTED, ARC_EXTRACTED, ARC_NO_ENTRY}));
    EXPECT_EQ(ReadFile("OUT/B"), ReadFile("B"));
}

// Damage inside entry B, which must leave an old OUT\B exactly as it was.
struct Damage {
    const char* what;
    std::size_t record;       // index into the records of A, B, C
    std::size_t offset;       // from the record's start
    // Flipping bits changes the byte whatever it held, which writing a fixed value would not
    // guarantee.
    std::uint8_t xorMask;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.what; }

class DamagedEntry : public ExtractDamaged, public ::testing::WithParamInterface<Damage> {};

// In most cases the damage sits in B's second data record, so the first has already been read when
// it is found. What was expanded by then must not reach OUT\B, and the old file must keep its
// content, time and mode.
TEST_P(DamagedEntry, LeavesTheOldFile) {
    const Damage& d = GetParam();
    const std::int64_t oldTime = UtcSeconds(2005, 5, 5, 5, 5, 6);
    WriteFile("OUT/B", ToBytes("old content"), oldTime, 0640);
    Bytes a = archive_;
    a[records_[d.record].offset + d.offset] ^= d.xorMask;
    Write(a);

    const std::vector<int> results = RunAll();
    ASSERT_GE(results.size(), 2u);
    EXPECT_EQ(results[0], ARC_EXTRACTED);
    EXPECT_EQ(results[1], ARC_DAMAGED);
    EXPECT_EQ(ReadFile("OUT/B"), ToBytes("old content"));
    EXPECT_EQ(MtimeOf("OUT/B"), oldTime);
    EXPECT_EQ(ModeOf("OUT/B"), 0640u);
    EXPECT_TRUE(NamesStartingWith(Path("OUT"), ".mendkit-").empty());
}

// A record has a 14-byte header, then a block with a 20-byte header of its own, so 14 + 20 + 100
// is byte 100 of the payload. The stored length ends at byte 13: flipping bit 0 of byte 10 changes
// it by one, while 0x80 in byte 13 changes it by 2147483648.
INSTANTIATE_TEST_SUITE_P(
    Table, DamagedEntry,
    ::testing::Values(Damage{"DataPayloadByte", 4, 14 + 20 + 100, 0x01},
                      Damage{"DataCrc", 4, 14 + 8, 0x01},
                      Damage{"DataSignature", 4, 0, 0x01},
                      Damage{"DataStoredLength", 4, 10, 0x01},
                      Damage{"DataStoredLengthHuge", 4, 13, 0x80},
                      Damage{"BlockMagic", 3, 14, 0x01}),
    [](const ::testing::TestParamInfo<Damage>& p) { return std::string(p.param.what); });

// A file of many compressed blocks, expanded several at a time and written a batch behind: it
// comes out whole, and damage to any one block (the first, one inside a batch, the first of a
// later batch, the last of another, the very last) fails the entry and leaves the old file.
TEST_F(Extract, DamageToAnyBlockOfALargeCompressedFileLeavesTheOldFile) {
    const std::int64_t oldTime = UtcSeconds(2005, 5, 5, 5, 5, 6);
    WriteFile("BIG", Pattern(150 * 65536 + 1234, 7, true));
    WriteFile("AFTER", ToBytes("after"));
    ASSERT_TRUE(BuildArchive("ARC", {"BIG", "AFTER"}));
    const Bytes archive = ReadFile("ARC");
    std::vector<RecordAt> blocks;  // BIG's data records
    // The size test leaves out BIG's tail of 1234 bytes and AFTER's only block, so the list holds
    // the 150 full blocks.
    for (const RecordAt& r : WalkRecords(archive, 0))
        if (r.recordType == REC_DATA && r.uncompressedLength == 65536) blocks.push_back(r);
    ASSERT_GE(blocks.size(), 150u);
    ASSERT_LT(blocks[0].storedLength, 65536u / 2) << "the blocks are compressed";
    fs::create_directory("OUT");

    Open("ARC");
    EXPECT_EQ(Next(nullptr, "OUT"), 1);
    EXPECT_EQ(Next(nullptr, "OUT"), 1);
    EXPECT_EQ(ReadFile("OUT/BIG"), ReadFile("BIG"));
    EXPECT_EQ(ReadFile("OUT/AFTER"), ToBytes("after"));

    for (const std::size_t damaged :
         {std::size_t{0}, std::size_t{5}, std::size_t{64}, std::size_t{127}, blocks.size() - 1}) {
        SCOPED_TRACE("block " + std::to_string(damaged));
        // Written anew on each pass; the first pass would otherwise find the good copy extracted
        // above.
        WriteFile("OUT/BIG", ToBytes("old content"), oldTime, 0640);
        Bytes a = archive;
        const RecordAt& r = blocks[damaged];
        a[r.blockOffset() + r.storedLength / 2] ^= 0x10;
        WriteFile("ARC", a);
        Open("ARC");
        EXPECT_EQ(Next(nullptr, "OUT"), 0);
        EXPECT_EQ(ArcExtractResult(), ARC_DAMAGED);
        EXPECT_EQ(ReadFile("OUT/BIG"), ToBytes("old content"));
        EXPECT_EQ(MtimeOf("OUT/BIG"), oldTime);
        EXPECT_EQ(ModeOf("OUT/BIG"), 0640u);
        EXPECT_TRUE(NamesStartingWith(Path("OUT"), ".mendkit-").empty());
    }
}

TEST_F(ExtractDamaged, LastEntryWithoutRecordMarkedLast) {
    // Record 7 is C's only data record. All of C's content is there and intact, but without a
    // record marked last the entry counts as cut short, and nothing is written.
    SetField(7, 5, {0});
    EXPECT_EQ(RunAll(), (std::vector<int>{ARC_EXTRACTED, ARC_EXTRACTED, ARC_DAMAGED}));
    EXPECT_FALSE(fs::exists("OUT/C"));
    EXPECT_TRUE(NamesStartingWith(Path("OUT"), ".mendkit-").empty());
}

TEST_F(ExtractDamaged, InformationRecordDamageFindsNoEntry) {
    Bytes a = archive_;
    a[records_[2].blockOffset() + 8] ^= 0x01;  // data CRC of B's information block
    Write(a);
    // The entry's name is in the damaged block, so the callback is not called for B.
    EXPECT_EQ(RunAll(), (std::vector<int>{ARC_EXTRACTED, ARC_DAMAGED}));
    EXPECT_EQ(Names(), std::vector<std::string>{"OUT\\A"});
}

TEST_F(ExtractDamaged, TruncationSweep) {
    const std::int64_t oldTime = UtcSeconds(2005, 5, 5, 5, 5, 6);
    // Cut points in and around every record of B, the second entry.
    std::vector<std::size_t> cuts;
    // Seven cuts in each of B's four records: at its start, inside its header, at the block's
    // start and last header byte, halfway through, and one byte short of its end.
    for (std::size_t i = 2; i <= 5; ++i) {
        const RecordAt& r = records_[i];
        for (const std::size_t at : {r.offset, r.offset + 1, r.offset + 13, r.blockOffset(),
                                     r.blockOffset() + 19, r.blockOffset() + r.storedLength / 2,
                                     r.end() - 1})
            cuts.push_back(at);
    }
    for (const std::size_t cut : cuts) {
        SCOPED_TRACE(cut);
        Names().clear();
        WriteFile("OUT/B", ToBytes("old content"), oldTime, 0640);
        Write(Bytes(archive_.begin(), archive_.begin() + static_cast<std::ptrdiff_t>(cut)));
        const std::vector<int> results = RunAll();
        // A cut right where B begins leaves an archive that ends properly after A. At every other
        // cut B has been started and not finished, which is damage.
        const int expected = cut == records_[2].offset ? ARC_NO_ENTRY : ARC_DAMAGED;
        EXPECT_EQ(results, (std::vector<int>{ARC_EXTRACTED, expected}));
        EXPECT_EQ(ReadFile("OUT/B"), ToBytes("old content"));
        EXPECT_EQ(MtimeOf("OUT/B"), oldTime);
        EXPECT_EQ(ModeOf("OUT/B"), 0640u);
        EXPECT_TRUE(NamesStartingWith(Path("OUT"), ".mendkit-").empty());
    }
}

// Unlike damage, a failed write does not end the walk: the callback has already been given OUT\B,
// the entry's data is passed over, and the next call brings out C.
TEST_F(Extract, DirectoryAtOutputName) {
    for (const char* n : {"A", "B", "C"}) WriteFile(n, ToBytes(n));
    ASSERT_TRUE(BuildArchive("ARC", {"A", "B", "C"}));
    fs::create_directories("OUT/B");
    Open("ARC");
    EXPECT_EQ(Next(nullptr, "OUT"), 1);
    EXPECT_EQ(Next(nullptr, "OUT"), 0);
    EXPECT_EQ(ArcExtractResult(), ARC_WRITE_FAILED);
    EXPECT_EQ(Names(), (std::vector<std::string>{"OUT\\A", "OUT\\B"}));
    EXPECT_TRUE(fs::is_directory("OUT/B"));
    EXPECT_TRUE(fs::is_empty("OUT/B"));
    EXPECT_EQ(Next(nullptr, "OUT"), 1);
    EXPECT_EQ(ReadFile("OUT/C"), ToBytes("C"));
    EXPECT_TRUE(NamesStartingWith(Path("OUT"), ".mendkit-").empty());
}

TEST_F(Extract, ReplacementKeepsPermissionBits) {
    WriteFile("F", ToBytes("new"), {}, 0644);
    ASSERT_TRUE(BuildArchive("ARC", {"F"}));
    fs::create_directory("OUT");
    for (const mode_t mode : {0600u, 0640u, 0705u}) {
        WriteFile("OUT/F", ToBytes("old"), {}, mode);
        Open("ARC");
        ASSERT_EQ(Next(nullptr, "OUT"), 1);
        EXPECT_EQ(ReadFile("OUT/F"), ToBytes("new"));
        EXPECT_EQ(ModeOf("OUT/F"), mode) << std::oct << mode;
    }
    // A new file gets 0666 less the umask.
    fs::remove("OUT/F");
    // umask can only be read by setting it, so the old value is put back at once. With a mask of
    // 022 the new file's mode is 0644.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    Open("ARC");
    ASSERT_EQ(Next(nullptr, "OUT"), 1);
    EXPECT_EQ(ModeOf("OUT/F"), 0666u & ~mask);
}

TEST_F(Extract, SetUserIdIsNotHandedOn) {
    WriteFile("F", ToBytes("new"), {}, 0644);
    ASSERT_TRUE(BuildArchive("ARC", {"F"}));
    fs::create_directory("OUT");
    // 06755 is 0755 with the set-user-ID and set-group-ID bits; the replacement takes over the
    // nine permission bits only.
    WriteFile("OUT/F", ToBytes("old"), {}, 06755);
    Open("ARC");
    ASSERT_EQ(Next(nullptr, "OUT"), 1);
    EXPECT_EQ(ModeOf("OUT/F"), 0755u);
}

TEST_F(Extract, SymlinkIsReplacedNotFollowed) {
    WriteFile("F", ToBytes("new"));
    WriteFile("G", ToBytes("g"));
    ASSERT_TRUE(BuildArchive("ARC", {"F", "G"}));
    fs::create_directory("OUT");
    WriteFile("TARGET", ToBytes("must stay"));
    // Link targets are relative to OUT, so both point into the test folder, one at an existing
    // file and one at nothing. Writing through the links would change TARGET or create NOWHERE.
    fs::create_symlink("../TARGET", "OUT/F");
    fs::create_symlink("../NOWHERE", "OUT/G");
    Open("ARC");
    ASSERT_EQ(Next(nullptr, "OUT"), 1);
    ASSERT_EQ(Next(nullptr, "OUT"), 1);
    EXPECT_FALSE(fs::is_symlink("OUT/F"));
    EXPECT_FALSE(fs::is_symlink("OUT/G"));
    EXPECT_EQ(ReadFile("OUT/G"), ToBytes("g"));
    EXPECT_EQ(ReadFile("OUT/F"), ToBytes("new"));
    EXPECT_EQ(ReadFile("TARGET"), ToBytes("must stay"));
    EXPECT_FALSE(fs::exists("NOWHERE"));
}

TEST_F(Extract, RestoresTimesAndReadOnly) {
    const std::int64_t t = UtcSeconds(2012, 12, 12, 12, 12, 12);
    WriteFile("RW", RandomBytes(70000, 8), t, 0644);
    WriteFile("RO", ToBytes("read only"), t + 3600, 0444);
    // Seven seconds past 12:12:12 is 12:12:19, an odd second, which comes back as 12:12:18.
    WriteFile("ODD", ToBytes("odd"), t + 7, 0600);
    ASSERT_TRUE(BuildArchive("ARC", {"RW", "RO", "ODD"}));
    fs::create_directory("OUT");
    Open("ARC");
    ASSERT_EQ(Next(nullptr, "OUT"), 1);
    ASSERT_EQ(Next(nullptr, "OUT"), 1);
    ASSERT_EQ(Next(nullptr, "OUT"), 1);
    EXPECT_EQ(MtimeOf("OUT/RW"), t);
    EXPECT_EQ(MtimeOf("OUT/RO"), t + 3600);
    EXPECT_EQ(MtimeOf("OUT/ODD"), t + 6);  // two-second steps
    // Only the write bits are compared, since the rest of a new file's mode depends on the umask.
    EXPECT_EQ(ModeOf("OUT/RW") & 0200, 0200u);
    EXPECT_EQ(ModeOf("OUT/RO") & 0222, 0u);

    // A read-only file in the way is replaced, and the stored attributes win.
    WriteFile("OUT/RW", ToBytes("old"), {}, 0444);
    Open("ARC");
    ASSERT_EQ(Next(nullptr, "OUT"), 1);
    EXPECT_EQ(ReadFile("OUT/RW"), ReadFile("RW"));
    EXPECT_EQ(ModeOf("OUT/RW") & 0200, 0200u);
}

// The destination drops D1 and D2, so both entries are written to .\X; the second replaces the
// first without an error, and the order in the archive decides.
TEST_F(Extract, LaterEntryOfTheSameNameWins) {
    fs::create_directories("D1");
    fs::create_directories("D2");
    WriteFile("D1/X", ToBytes("first"));
    WriteFile("D2/X", ToBytes("second"));
    ASSERT_TRUE(BuildArchive("ARC", {"D1\\X", "D2\\X"}));
    Open("ARC");
    EXPECT_EQ(Next(), 1);
    EXPECT_EQ(Next(), 1);
    EXPECT_EQ(Names(), (std::vector<std::string>{".\\X", ".\\X"}));
    EXPECT_EQ(ReadFile("X"), ToBytes("second"));
}

TEST_F(Extract, PatchEntriesNeedPatchSignature) {
    WriteFile("REF", ToBytes("r"));
    WriteFile("F", ToBytes("f"));
    ASSERT_TRUE(BuildPatch("P", {"REF"}, {"F"}));
    // Read as a plain archive, the header's bytes and the patch signature are no records.
    Open("P");
    // Opening the patch as a plain archive succeeds; it is the first extraction that finds no
    // entry to take.
    EXPECT_EQ(Next(), 0);
    EXPECT_TRUE(Names().empty());
}

}  // namespace
}  // namespace mktest
