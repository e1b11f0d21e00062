// Delta entries: files rebuilt from the file the installation holds now (their base), written
// by the library, checked and applied by mendkit, made and inspected by mendpack.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/apply_harness.h"
#include "archive/base.h"
#include "fuzz/delta_base.h"
#include "archive/mendarc.h"
#include "fuzz/patch_edit.h"
#include "tests/support.h"

namespace mktest {
namespace {

// Compared with mendkit's whole output, so the final newline counts and no other text may come
// with them.
constexpr const char* kIncomplete = "Could not apply patch to incomplete installation, aborting.\n";
constexpr const char* kWrongVersion = "Wrong version for this patch, aborting\n";

// `bytes` with a few bytes changed here and there and a run inserted: a new release of it.
Bytes Edited(Bytes bytes, std::uint32_t seed) {
    // The seed shifts the positions. For APP.BIN, seed 1 over 150001 bytes changes offsets 778,
    // 10751 and so on, 15 bytes in all. Input no longer than 777 + seed gets no changed byte, just
    // the inserted run.
    for (std::size_t at = 777 + seed; at < bytes.size(); at += 9973) bytes[at] ^= 0x5A;
    const Bytes run = Pattern(500, seed, true);
    // Everything behind the middle moves by 500 bytes, so a delta has to find the second half at
    // another offset in its base. APP.BIN grows from 150001 to 150501 bytes.
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2), run.begin(), run.end());
    return bytes;
}

// Runs the program with dir as its working folder, so relative names in args are taken from there.
RunResult Tool(const char* program, const std::vector<std::string>& args, const fs::path& dir) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, dir);
}

// One entry as a checking scan reports it.
struct Seen {
    // An empty base marks an entry stored whole.
    std::string name, base;
    std::uint32_t deltaRecords = 0;
};

// Scan callback: context is the vector to fill. Names are copied into strings, so the list stays
// usable after the patch is closed. Returning 1 lets the scan go on.
int Collect(const ArcEntryInfo* e, void* context) {
    static_cast<std::vector<Seen>*>(context)->push_back(
        {e->name, e->baseName != nullptr ? e->baseName : "", e->deltaRecords});
    return 1;
}

// Opens, scans and closes in one go; the library keeps the open patch itself, so no other patch
// may be open when this is called. The scan's own result is not looked at, because callers also
// pass damaged patches and read the outcome from report.
std::vector<Seen> Entries(const std::string& patch, ArcScanReport* report) {
    std::vector<Seen> seen;
    ArcHeaderInfo header;
    EXPECT_EQ(ArcOpenForReading(patch.c_str(), &header), 1);
    ArcScan(ARC_SCAN_CHECK, nullptr, Collect, &seen, report);
    ArcClose();
    return seen;
}

// old/ and inst/ hold the release installed now, new/ the next one; the patches are made in
// the top folder, whose REF is the installation's reference file.
class DeltaEntries : public InTempDir {
protected:
    // Writes both releases to disk and keeps their bytes in old_ and new_, which the tests compare
    // against later. new_ is derived from old_, so old_ has to be filled first.
    void SetUp() override {
        for (const char* d : {"old", "new", "inst"}) fs::create_directories(d);
        // The reference file has the same bytes in the top folder, where patches are made, and in
        // inst, where they are applied; otherwise the installation would not match the patch.
        for (const char* d : {".", "inst"}) WriteFile(fs::path(d) / "REF", ToBytes("reference v1"));
        // The sizes are chosen around the 65536-byte block: APP.BIN ends in a partial third block,
        // EVEN.BIN fills exactly two, LIB.SO.1.1 takes two and TINY.TXT a small part of one.
        old_ = {{"APP.BIN", RandomBytes(150001, 1)},
                {"EVEN.BIN", RandomBytes(2 * 65536, 2)},
                {"LIB.SO.1.1", Pattern(90000, 3, false)},
                {"TINY.TXT", ToBytes("tiny old text")}};
        for (const auto& [name, bytes] : old_) {
            WriteFile(fs::path("old") / name, bytes, UtcSeconds(2020, 1, 1, 0, 0, 0));
            WriteFile(fs::path("inst") / name, bytes, UtcSeconds(2020, 1, 1, 0, 0, 0));
        }
        // LIB.SO changes its name with its version, so its base is a file of another name. The
        // other three replace the very file they are rebuilt from.
        new_ = {{"APP.BIN", Edited(old_["APP.BIN"], 1)},
                {"EVEN.BIN", Bytes(old_["EVEN.BIN"])},
                {"LIB.SO.1.2", Edited(old_["LIB.SO.1.1"], 3)},
                {"TINY.TXT", ToBytes("tiny new text")}};
        // One bit differs and the length stays at 131072, so the new file still ends on a block
        // boundary.
        new_["EVEN.BIN"][100] ^= 1;
        // The new files get a time other than the old ones' 2020, so ExpectInstalledNew can tell
        // that applying set it.
        for (const auto& [name, bytes] : new_)
            WriteFile(fs::path("new") / name, bytes, UtcSeconds(2024, 5, 6, 7, 8, 10));
    }

    // The delta patch of new/ against old/: every file from the old one of its name, LIB.SO.1.2
    // from LIB.SO.1.1.
    bool BuildUpdate(const std::string& patch, bool force = true) {
        // Each row gives the new file, the old file read while making the patch, and the name the
        // base has in the installation. Forcing is the default here so that all four become delta
        // entries, TINY.TXT too, and the tests can count on it.
        return BuildDeltaPatch(patch, "REF",
                               {{"new\\APP.BIN", "old\\APP.BIN", "APP.BIN"},
                                {"new\\EVEN.BIN", "old\\EVEN.BIN", "EVEN.BIN"},
                                {"new\\LIB.SO.1.2", "old\\LIB.SO.1.1", "LIB.SO.1.1"},
                                {"new\\TINY.TXT", "old\\TINY.TXT", "TINY.TXT"}},
                               force);
    }
    // Checks content and time of the new release's files. It says nothing of others, so LIB.SO.1.1
    // beside LIB.SO.1.2 passes.
    void ExpectInstalledNew() {
        for (const auto& [name, bytes] : new_) {
            EXPECT_EQ(ReadFile(Path("inst") / name), bytes) << name;
            EXPECT_EQ(MtimeOf(Path("inst") / name), UtcSeconds(2024, 5, 6, 7, 8, 10)) << name;
        }
    }

    TimeZone tz_{"UTC"};
    std::map<std::string, Bytes> old_, new_;
};

TEST_F(DeltaEntries, EntriesNameTheirBasesAndApplyFromThem) {
    ASSERT_TRUE(BuildUpdate("up.pat"));
    ArcScanReport report;
    const std::vector<Seen> seen = Entries("up.pat", &report);
    EXPECT_EQ(report.problem, ARC_SCAN_SOUND) << report.detail;
    EXPECT_EQ(report.deltaEntries, 4u);
    ASSERT_EQ(seen.size(), 4u);
    const char* bases[] = {"APP.BIN", "EVEN.BIN", "LIB.SO.1.1", "TINY.TXT"};
    // Counted in blocks of 65536 bytes of the new file: APP.BIN's 150501 bytes take 3, EVEN.BIN's
    // 131072 take 2, LIB.SO.1.2's 90500 take 2 and TINY.TXT's 13 take 1.
    const std::uint32_t deltaRecords[] = {3, 2, 2, 1};  // EVEN.BIN's empty last record is not one
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].base, bases[i]) << seen[i].name;
        EXPECT_EQ(seen[i].deltaRecords, deltaRecords[i]) << seen[i].name;
    }

    // Runs inside inst, so the patch is named from there and the base names are looked up there.
    const RunResult r = harness::RunMendkit(Path("inst"), "../up.pat");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInstalledNew();
    // A base of another name stays as it was.
    EXPECT_EQ(ReadFile(Path("inst/LIB.SO.1.1")), old_["LIB.SO.1.1"]);
    EXPECT_TRUE(harness::Leftovers(Path("inst")).empty());
}

TEST_F(DeltaEntries, ABaseMissingOrOfOtherContentChangesNothing) {
    ASSERT_TRUE(BuildUpdate("up.pat"));
    const auto other = [](const fs::path& file) {
        Bytes b = ReadFile(file);
        b[4000] ^= 0x11;
        WriteFile(file, b);
    };
    // The bases are hashed side by side; the first in the patch's order that is wrong is named.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        int status;
        const char* message;
        const char* named = "LIB.SO.1.1";
    } cases[] = {
        {"base missing", [](const fs::path& lib) { fs::remove(lib); }, 3, kIncomplete},
        {"base a folder", [](const fs::path& lib) { fs::remove(lib), fs::create_directory(lib); }, 3, kIncomplete},
        {"same length, other bytes", other, 2, kWrongVersion},
        {"longer", [](const fs::path& lib) { WriteFile(lib, Pattern(90001, 3, false)); }, 2, kWrongVersion},
        {"missing behind an earlier base of other bytes",
         [&](const fs::path& lib) { fs::remove(lib), other(lib.parent_path() / "APP.BIN"); }, 2, kWrongVersion, "APP.BIN"},
        {"other bytes behind an earlier base missing",
         [&](const fs::path& lib) { other(lib), fs::remove(lib.parent_path() / "APP.BIN"); }, 3, kIncomplete, "APP.BIN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path inst = Path("inst-" + std::to_string(&c - cases));
        fs::copy(Path("inst"), inst);
        c.change(inst / "LIB.SO.1.1");
        const harness::Snapshot before = harness::Snap(inst);
        const RunResult r = harness::RunMendkit(inst, "../up.pat");
        EXPECT_EQ(r.status, c.status);
        // The message, then a line naming the base.
        const std::string named = std::string(".\\") + c.named +
                                  (c.status == 3 ? " is missing or is not a regular file.\n"
                                                 : " holds another version than this patch needs.\n");
        EXPECT_EQ(r.out, c.message + named);
        EXPECT_EQ(harness::Snap(inst), before);

        const RunResult t = Tool(MENDPACK_PROGRAM, {"test", "up.pat", "--install", inst.filename().string()}, dir_.path());
        EXPECT_EQ(t.status, 1);
        EXPECT_NE(t.err.find(std::string("base .\\") + c.named + " of a delta entry"), std::string::npos) << t.err;
    }
}

TEST_F(DeltaEntries, DamageAnywhereIsReportedBeforeAMissingBase) {
    ASSERT_TRUE(BuildUpdate("up.pat"));
    Bytes patch = ReadFile("up.pat");
    const auto records = patchedit::Records(patch, PATCHHEADER_SIZE);
    // The flipped bit sits in the last record while the missing base belongs to the first entry.
    // Exit 4 instead of 3 therefore shows that the whole patch is checked before a missing base is
    // reported.
    patch[records.back().offset + patchedit::kBlockPayloadCrc] ^= 1;  // TINY.TXT's block
    WriteFile("damaged.pat", patch);
    fs::remove(Path("inst/APP.BIN"));
    const harness::Snapshot before = harness::Snap(Path("inst"));
    const RunResult r = harness::RunMendkit(Path("inst"), "../damaged.pat");
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "Damaged patchfile ../damaged.pat, nothing was changed, aborting.\n");
    EXPECT_EQ(harness::Snap(Path("inst")), before);
}

TEST_F(DeltaEntries, BrokenBaseRecordsAreDamage) {
    ASSERT_TRUE(BuildUpdate("up.pat"));
    const Bytes patch = ReadFile("up.pat");
    const auto records = patchedit::Records(patch, PATCHHEADER_SIZE);
    // The cases below cut and copy the bytes from the header's end up to records[1] as the base
    // record, and rewrite records[0] in place. These two checks make sure that the layout is as
    // they take it.
    ASSERT_EQ(records[0].header.recordType, REC_DELTA_BASE);
    ASSERT_EQ(records[1].header.recordType, REC_FILEINFO);
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        const char* detail;
    } cases[] = {
        {"base record removed",
         [&](Bytes& b) { b.erase(b.begin() + PATCHHEADER_SIZE, b.begin() + static_cast<std::ptrdiff_t>(records[1].offset)); },
         "delta block without its base record"},
        {"base record twice",
         [&](Bytes& b) {
             const Bytes base(b.begin() + PATCHHEADER_SIZE, b.begin() + static_cast<std::ptrdiff_t>(records[1].offset));
             // Two base records now stand in a row, so the first is followed by another base
             // record and not by the entry it belongs to.
             b.insert(b.begin() + PATCHHEADER_SIZE, base.begin(), base.end());
         },
         "base record without its entry"},
        {"base record at the end",
         [&](Bytes& b) { b.insert(b.end(), b.begin() + PATCHHEADER_SIZE, b.begin() + static_cast<std::ptrdiff_t>(records[1].offset)); },
         "base record without its entry"},
        {"base name climbing out",
         [&](Bytes& b) {
             ASSERT_TRUE(patchedit::RewriteInfo(b, records[0].offset, [](Bytes& r) {
                 // The name starts at byte 46 and byte 44 holds its length with the terminating
                 // NUL. "..\APP.BIN" has 10 characters, so 11 is stored and the lengths agree;
                 // what is left to refuse is the name itself, which leads out of the installation
                 // folder.
                 r.resize(46);
                 const std::string name = "..\\APP.BIN";
                 r.insert(r.end(), name.begin(), name.end());
                 r.push_back(0);
                 r[44] = static_cast<std::uint8_t>(name.size() + 1);
             }));
         },
         "unreadable base record"},
        {"base record one byte short",
         [&](Bytes& b) { ASSERT_TRUE(patchedit::RewriteInfo(b, records[0].offset, [](Bytes& r) { r.pop_back(); })); },
         "unreadable base record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Damage is done to a copy, so each case starts from the sound patch.
        Bytes damaged = patch;
        c.damage(damaged);
        WriteFile("damaged.pat", damaged);
        ArcScanReport report;
        // Called for the report; the entries seen before the damage do not matter here.
        Entries("damaged.pat", &report);
        EXPECT_EQ(report.problem, ARC_SCAN_DAMAGED);
        EXPECT_STREQ(report.detail, c.detail);
        const harness::Snapshot before = harness::Snap(Path("inst"));
        // mendkit must come to the same verdict as the scan: exit 4 and an untouched installation.
        EXPECT_EQ(harness::RunMendkit(Path("inst"), "../damaged.pat").status, 4);
        EXPECT_EQ(harness::Snap(Path("inst")), before);
    }
}

// Without the forcing knob every block takes the smaller of its two forms, so a delta patch is
// never larger than the whole one, and an entry whose deltas do not pay is the whole entry.
TEST_F(DeltaEntries, EveryEntryTakesTheSmallerForm) {
    // Times that reading does not change, so that the whole entries of both patches are alike.
    WriteFileWithSteadyTimes("old/TEXT", Pattern(200000, 5, false));
    WriteFileWithSteadyTimes("new/TEXT", TextLikeBytes(200000));  // compresses well, shares nothing
    WriteFileWithSteadyTimes("new/APP.BIN", new_["APP.BIN"]);
    for (const char* name : {"TEXT", "APP.BIN"}) {
        SCOPED_TRACE(name);
        const std::string stored = std::string("new\\") + name;
        // The patch with the file stored whole, as the yardstick for size and, where no delta
        // pays, for the exact bytes.
        ASSERT_TRUE(BuildPatch("whole.pat", {"REF"}, {stored}));
        ASSERT_EQ(ArcOpenPatch("delta.pat", ARC_CREATE, "REF", nullptr, nullptr), PATCH_OK);
        // Starts at -1, which is neither answer. ArcAddDeltaFile sets it to 0 when the entry was
        // written whole.
        int delta = -1;
        // The same string serves as the file to read and as the entry's name, as in whole.pat;
        // another name would make the two patches differ even with equal content.
        ASSERT_EQ(ArcAddDeltaFile(stored.c_str(), stored.c_str(), (std::string("old\\") + name).c_str(), name, 0, &delta), 1);
        ASSERT_EQ(ArcClose(), 1);
        const Bytes whole = ReadFile("whole.pat"), made = ReadFile("delta.pat");
        EXPECT_LE(made.size(), whole.size());
        // Either outcome is accepted, but it must agree with the patch: 0 means byte for byte the
        // whole patch, anything else exactly one delta entry.
        if (delta == 0) {
            EXPECT_EQ(made, whole);
        } else {
            ArcScanReport report;
            Entries("delta.pat", &report);
            EXPECT_EQ(report.deltaEntries, 1u);
        }
    }
}

// Files encoded several at once give the patch of adding them one at a time, byte for byte,
// whatever the threads; a file that cannot be read is reported, and the callback decides
// whether the rest follows.
TEST_F(DeltaEntries, SeveralFilesAtOnceWriteThePatchOfOneAtATime) {
    // Times that reading does not change, so that both ways see the same status.
    for (const auto& [name, bytes] : new_) WriteFileWithSteadyTimes(fs::path("new") / name, bytes);
    WriteFileWithSteadyTimes("new/TEXT", TextLikeBytes(200000));  // no base: a tree file whole
    struct File {
        const char *source, *name, *baseFile, *baseName;
    };
    // MISSING stands in the middle, so there are files before it that must be written and files
    // after it that follow or not as the callback says. TEXT has no base and takes part in tree
    // patches alone.
    const std::vector<File> files = {{"new\\APP.BIN", "APP.BIN", "old\\APP.BIN", "APP.BIN"},
                                     {"new\\TEXT", "doc\\TEXT", nullptr, nullptr},
                                     {"new\\MISSING", "MISSING", "old\\APP.BIN", "APP.BIN"},
                                     {"new\\EVEN.BIN", "EVEN.BIN", "old\\EVEN.BIN", "EVEN.BIN"},
                                     {"new\\LIB.SO.1.2", "LIB.SO.1.2", "old\\LIB.SO.1.1", "LIB.SO.1.1"},
                                     {"new\\TINY.TXT", "TINY.TXT", "old\\TINY.TXT", "TINY.TXT"}};
    constexpr std::size_t kMissing = 2;
    struct Reported {
        std::vector<std::pair<std::size_t, int>> calls;
        bool goOn = true;
    };
    // Captures nothing, so it converts to the plain function pointer the library takes; its state
    // comes in through context. A 0 returned for the unreadable file stops the batch, a 1 lets it
    // go on.
    auto onFile = [](std::size_t index, int added, void* context) {
        auto* r = static_cast<Reported*>(context);
        r->calls.push_back({index, added});
        return added == 1 || r->goOn ? 1 : 0;
    };
    struct Case {
        bool tree;
        unsigned threads;
        bool goOn;  // after the missing file
    } cases[] = {{false, 0, true}, {false, 1, true}, {false, 3, false}, {true, 0, true}, {true, 2, false}};
    // Builds alone.pat by single calls and batch.pat by one call, then compares the files, the
    // order of the callbacks and the delta flags.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "tree " << c.tree << ", threads " << c.threads);
        // One at a time: the files up to the missing one, and after it when going on.
        ASSERT_EQ(ArcOpenPatch("alone.pat", ARC_CREATE, "REF", nullptr, nullptr), PATCH_OK);
        std::vector<int> alone;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const File& f = files[i];
            // Flat patches leave TEXT out here and in the batch below, so both hold the same
            // entries.
            if (!c.tree && f.baseFile == nullptr) continue;
            if (i == kMissing) continue;
            if (i > kMissing && !c.goOn) break;
            // Stays 0 for TEXT, whose call has no delta result to give; the batch must report 0
            // for it as well.
            int delta = 0;
            const int ok = !c.tree ? ArcAddDeltaFile(f.source, f.name, f.baseFile, f.baseName, c.threads, &delta)
                           : f.baseFile ? ArcAddTreeDeltaFile(f.source, f.name, f.baseFile, f.baseName, c.threads, &delta)
                                        : ArcAddTreeFile(f.source, f.name, c.threads);
            ASSERT_EQ(ok, 1) << f.name;
            alone.push_back(delta);
        }
        ASSERT_EQ(ArcClose(), 1);

        std::vector<ArcDeltaFile> batch;
        for (const File& f : files)
            if (c.tree || f.baseFile != nullptr)
                batch.push_back({f.source, f.name, f.baseFile, f.baseName, c.tree ? 1 : 0});
        // Without TEXT, which stands before it, the missing file moves from index 2 to index 1 of
        // the batch.
        const std::size_t missing = c.tree ? kMissing : kMissing - 1;
        ASSERT_EQ(ArcOpenPatch("batch.pat", ARC_CREATE, "REF", nullptr, nullptr), PATCH_OK);
        std::vector<int> deltas(batch.size(), -1);
        Reported reported;
        reported.goOn = c.goOn;
        // Returns 0 because one file could not be read, even when the callback let the rest
        // follow. The patch can still be closed and holds the files that were added.
        EXPECT_EQ(ArcAddDeltaFiles(batch.data(), batch.size(), c.threads, deltas.data(), onFile, &reported), 0);
        ASSERT_EQ(ArcClose(), 1);
        EXPECT_EQ(ReadFile("batch.pat"), ReadFile("alone.pat"));

        std::vector<std::pair<std::size_t, int>> calls;
        std::vector<int> written;
        // The calls expected are in the order of the batch, whatever the threads. When stopping,
        // they end with the missing file: for the flat case that is {0, 1}, {1, 0}, and APP.BIN is
        // the one entry written.
        for (std::size_t i = 0; i < batch.size() && (c.goOn || i <= missing); ++i) {
            calls.push_back({i, i == missing ? 0 : 1});
            if (i != missing) written.push_back(deltas[i]);
        }
        EXPECT_EQ(reported.calls, calls);
        EXPECT_EQ(written, alone);
    }
}

TEST_F(DeltaEntries, AppliesWithMemoryBoundedWhateverTheSize) {
    if (harness::UnderAddressSanitizer()) GTEST_SKIP() << "AddressSanitizer's own memory";
    // Large enough to stand out: holding even one of the files in memory would go far past the 12
    // MiB allowed at the end.
    const Bytes big = RandomBytes(48u << 20, 9);
    WriteFile("old/BIG", big);
    WriteFile("inst/BIG", big);
    WriteFile("new/BIG", Edited(big, 9));
    ASSERT_TRUE(BuildDeltaPatch("big.pat", "REF", {{"new\\BIG", "old\\BIG", "BIG"}}));
    const RunResult r = harness::RunMendkit(Path("inst"), "../big.pat", Limits{.measurePeak = true});
    EXPECT_EQ(r.status, 0) << r.out;
    std::uint32_t got = 0, want = 0;
    // CRCs are compared here, so the test need not load the 48 MiB results again.
    ASSERT_EQ(CrcFile("inst\\BIG", &got), 1);
    ASSERT_EQ(CrcFile("new\\BIG", &want), 1);
    EXPECT_EQ(got, want);
    // Neither file is held whole: 48 MiB each. mendkit needs about 5 MiB, whatever this process
    // holds, since the launcher that runs it is small.
    EXPECT_LT(r.maxRssKiB, 12 * 1024);
}

TEST_F(DeltaEntries, ListShowsDeltaEntriesAndTheirBases) {
    ASSERT_TRUE(BuildUpdate("up.pat"));
    const RunResult text = Tool(MENDPACK_PROGRAM, {"list", "up.pat"}, dir_.path());
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("new\\LIB.SO.1.2  (delta from LIB.SO.1.1)\n"), std::string::npos) << text.out;
    const RunResult json = Tool(MENDPACK_PROGRAM, {"list", "--json", "up.pat"}, dir_.path());
    // baseSize is the length of the old file, 90000, not the 90500 bytes of the new one.
    EXPECT_NE(json.out.find("\"base\": \"LIB.SO.1.1\", \"baseSize\": 90000}"), std::string::npos) << json.out;

    const RunResult test = Tool(MENDPACK_PROGRAM, {"test", "up.pat"}, dir_.path());
    EXPECT_EQ(test.status, 0) << test.err;
    // With no installation given there are no bases to rebuild from, so the blocks themselves are
    // all that can be checked, and the output says so. With --install the same entries are
    // rebuilt.
    EXPECT_NE(test.out.find("4 delta entries: blocks checked, not rebuilt"), std::string::npos) << test.out;
    const RunResult fits = Tool(MENDPACK_PROGRAM, {"test", "up.pat", "--install", "inst"}, dir_.path());
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_NE(fits.out.find("4 delta entries rebuilt from their bases in inst\n"), std::string::npos) << fits.out;
    EXPECT_NE(fits.out.find("up.pat fits inst\n"), std::string::npos) << fits.out;
}

TEST_F(DeltaEntries, ExtractOfADeltaEntryNeedsAFolderWithItsBase) {
    ASSERT_TRUE(BuildUpdate("up.pat"));
    fs::create_directories("empty");
    const RunResult none = Tool(MENDPACK_PROGRAM, {"extract", "up.pat", "-C", "empty", "new\\APP.BIN"}, dir_.path());
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("new\\APP.BIN: rebuilt from APP.BIN, which is not in empty; give -C a folder that holds it"),
              std::string::npos)
        << none.err;
    // The refusal must come before anything is created: no partial file is left behind.
    EXPECT_TRUE(fs::is_empty(Path("empty")));

    fs::copy_file(Path("old/APP.BIN"), Path("empty/APP.BIN"));
    const RunResult done = Tool(MENDPACK_PROGRAM, {"extract", "up.pat", "-C", "empty", "new\\APP.BIN"}, dir_.path());
    EXPECT_EQ(done.status, 0) << done.err;
    // The entry's folder part is dropped, so the result lands on the very file it was rebuilt
    // from. That base has to stay readable until the rebuilding is done.
    EXPECT_EQ(ReadFile(Path("empty/APP.BIN")), new_["APP.BIN"]);
}

TEST_F(DeltaEntries, UndoOfADeltaPatchGivesTheOldFilesBack) {
    ASSERT_TRUE(BuildUpdate("up.pat"));
    // A temporary folder of this test's own: other tests make undo patches at the same time.
    fs::create_directories(Path("tmp"));
    ::setenv("TMPDIR", Path("tmp").c_str(), 1);
    // The undo has to be made before the patch is applied, while inst still holds the old files it
    // is to bring back.
    const RunResult undo = Tool(MENDPACK_PROGRAM, {"undo", "../up.pat", "-o", "../undo.pat"}, Path("inst"));
    ASSERT_EQ(undo.status, 0) << undo.err;
    // The undo is rebuilt from the files the patch leaves, where that is smaller: a file with a
    // few bytes changed is.
    ArcScanReport report;
    const std::vector<Seen> seen = Entries("undo.pat", &report);
    ASSERT_EQ(seen.size(), 3u);  // LIB.SO.1.2 is new: nothing to give back
    EXPECT_EQ(seen[0].name, "APP.BIN");
    EXPECT_EQ(seen[0].base, "APP.BIN");
    ::unsetenv("TMPDIR");
    EXPECT_TRUE(fs::is_empty(Path("tmp")));  // the scratch folder is gone
    // The undo's deltas are based on the new files, so the patch must be applied before the undo
    // can be.
    ASSERT_EQ(harness::RunMendkit(Path("inst"), "../up.pat").status, 0);
    ExpectInstalledNew();
    const RunResult back = harness::RunMendkit(Path("inst"), "../undo.pat");
    EXPECT_EQ(back.status, 0) << back.out;
    // Covers LIB.SO.1.1 too, which neither patch touches. LIB.SO.1.2 is not looked at, since the
    // undo has no entry for it.
    for (const auto& [name, bytes] : old_) EXPECT_EQ(ReadFile(Path("inst") / name), bytes) << name;
}

TEST_F(DeltaEntries, DiffCarriesWhatIsNewOrChanged) {
    // Alike to the second of their times too, however the two writes fall.
    WriteFile("old/SAME.TXT", ToBytes("alike in both"), 1600000000);
    WriteFile("new/SAME.TXT", ToBytes("alike in both"), 1600000000);
    WriteFile("old/GONE.TXT", ToBytes("only in the old release"));
    WriteFile("new/NEWS.TXT", ToBytes("only in the new release"));
    // A flat patch cannot remove what the new release dropped: asked for one, diff says so
    // and writes nothing; without the option it makes a tree patch, which removes them.
    const RunResult flat =
        Tool(MENDPACK_PROGRAM, {"diff", "--flat", "-o", "up.pat", "-r", "APP.BIN", "old", "new"}, dir_.path());
    EXPECT_EQ(flat.status, 1);
    EXPECT_NE(flat.err.find("old/GONE.TXT: removed, and a flat patch cannot remove files"), std::string::npos)
        << flat.err;
    EXPECT_FALSE(fs::exists(Path("up.pat")));
    const RunResult r = Tool(MENDPACK_PROGRAM, {"diff", "-o", "up.pat", "-r", "APP.BIN", "old", "new"}, dir_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    ArcScanReport report;
    const std::vector<Seen> seen = Entries("up.pat", &report);
    ASSERT_EQ(report.problem, ARC_SCAN_SOUND) << report.detail;
    std::vector<std::string> names;
    for (const Seen& s : seen) {
        names.push_back(s.name);
        // Where a delta pays, it is against the old file of the name or of the version.
        if (!s.base.empty()) {
            EXPECT_EQ(s.base, s.name == "LIB.SO.1.2" ? "LIB.SO.1.1" : s.name);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"APP.BIN", "EVEN.BIN", "LIB.SO.1.2", "NEWS.TXT", "TINY.TXT"}));

    ArcHeaderInfo header;
    ASSERT_EQ(ArcOpenForReading("up.pat", &header), 1);
    ArcClose();
    EXPECT_STREQ(header.refPath, "APP.BIN");
    std::uint32_t crc = 0;
    ASSERT_EQ(CrcFile("old\\APP.BIN", &crc), 1);
    EXPECT_EQ(header.refCrc[0], crc);

    fs::rename(Path("inst/REF"), Path("REF.keep"));
    const RunResult apply = harness::RunMendkit(Path("inst"), "../up.pat");
    EXPECT_EQ(apply.status, 0) << apply.out;
    ExpectInstalledNew();
    EXPECT_EQ(ReadText(Path("inst/NEWS.TXT")), "only in the new release");
    EXPECT_FALSE(fs::exists(Path("inst/LIB.SO.1.1")));
    EXPECT_FALSE(fs::exists(Path("inst/GONE.TXT")));
}

// The first two rows show the release folder and the first -r name, which is looked up in old; a
// further -r name is reported as it was given.
TEST_F(DeltaEntries, DiffRefusesWhatItCannotUse) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"-r", "APP.BIN", "missing", "new"}, "mendpack: missing: "},
        {{"-r", "NOPE", "old", "new"}, "mendpack: old/NOPE: cannot read reference file"},
        {{"-r", "APP.BIN", "-r", "nope", "old", "new"}, "mendpack: nope: cannot read reference file"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"diff", "-o", "up.pat"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = Tool(MENDPACK_PROGRAM, args, dir_.path());
        EXPECT_EQ(r.status, 1) << c.error;
        // rfind with position 0 matches at the start alone, so this asks whether the error begins
        // with the expected text.
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
        // Looks for names that begin with up.pat, so a leftover with something added to the name
        // would be noticed as well.
        EXPECT_TRUE(NamesStartingWith(dir_.path(), "up.pat").empty());
    }
}

TEST_F(DeltaEntries, PatchWithDeltaUsesTheFilesHereAsBases) {
    // No file of an input's name here: the patch is the one made without --delta.
    const std::vector<std::string> files{"new/APP.BIN", "new/TINY.TXT"};
    std::vector<std::string> args{"patch", "-o", "plain.pat", "-r", "REF"};
    args.insert(args.end(), files.begin(), files.end());
    ASSERT_EQ(Tool(MENDPACK_PROGRAM, args, dir_.path()).status, 0);
    // Index 2 is the value of -o. The two runs differ in the output name and in --delta, nothing
    // else.
    args[2] = "delta.pat";
    args.push_back("--delta");
    ASSERT_EQ(Tool(MENDPACK_PROGRAM, args, dir_.path()).status, 0);
    EXPECT_EQ(ReadFile("delta.pat"), ReadFile("plain.pat"));

    // Made in the installation, the files there are the bases.
    for (const char* name : {"../plain.pat", "../here.pat"}) {
        // Makes plain.pat anew from inside inst, so the two patches compared below come from the
        // same folder and the same inputs and differ in --delta alone.
        std::vector<std::string> here{"patch", "-o", name, "-r", "REF", "../new/APP.BIN", "../new/TINY.TXT"};
        if (std::string(name) == "../here.pat") here.push_back("--delta");
        const RunResult r = Tool(MENDPACK_PROGRAM, here, Path("inst"));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Not strictly smaller: a block whose delta does not pay is stored whole, so equal sizes are
    // allowed.
    EXPECT_LE(fs::file_size("here.pat"), fs::file_size("plain.pat"));
    EXPECT_EQ(harness::RunMendkit(Path("inst"), "../here.pat").status, 0);
    EXPECT_EQ(ReadFile(Path("inst/APP.BIN")), new_["APP.BIN"]);
    EXPECT_EQ(ReadFile(Path("inst/TINY.TXT")), new_["TINY.TXT"]);
}

// A small base is held whole once first read: reads near one another, far apart, backwards,
// long ones, and at the file's end all give the file's bytes, and nothing beyond it is read.
TEST(BaseReads, GiveTheFilesBytesWhereverTheyFall) {
    TempDir dir;
    const Bytes bytes = RandomBytes(700000, 21);
    WriteFile(dir.path() / "BASE", bytes);
    const int fd = ::open((dir.path() / "BASE").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    arc::BaseRecord record;
    ASSERT_TRUE(arc::DigestFile(fd, &record));
    ::close(fd);
    arc::BaseFile base;
    platform::Root root;
    ASSERT_TRUE(root.Open(dir.path()));
    ASSERT_EQ(base.Open(root, dir.path() / "BASE", record), arc::BaseState::kSound);
    const struct {
        std::uint64_t offset;
        std::size_t length;
    } reads[] = {{0, 10},          {40, 20},         {300000, 17},  {280000, 9},
                 {299990, 50000},  {540000, 30},     {0, 200000},   {100, 131072},
                 {699995, 5},      {700000, 0},      {262140, 8},   {12, 1}};
    for (const auto& r : reads) {
        SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.length));
        Bytes got(r.length + 1, 0xEE);
        ASSERT_TRUE(base.Read(r.offset, got.data(), r.length));
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(r.length),
                               bytes.begin() + static_cast<std::ptrdiff_t>(r.offset)));
        EXPECT_EQ(got[r.length], 0xEE);  // nothing written beyond
    }
    std::uint8_t one = 0;
    EXPECT_FALSE(base.Read(699999, &one, 2));
    EXPECT_FALSE(base.Read(700001, &one, 0));
}

// The bad inputs of the fuzz targets' replay, checked where their base is, as the patch
// reader's target keeps it: each is refused for its own fault.
TEST(DeltaBadInputs, AreRefusedWithTheirBaseThere) {
    TempDir out;
    const Bytes& base = fuzz::DeltaBase();
    WriteFile(out.path() / fuzz::kDeltaBaseName, base);
    std::string destination = out.path();
    // The library takes names with backslashes, so the temporary folder's path is turned into that
    // form before it is passed as the destination.
    std::replace(destination.begin(), destination.end(), '/', '\\');
    // Patches whose base record does not match the file report a differing base; those whose own
    // records do not fit together are damage, even with a sound base in place.
    const struct {
        const char* file;
        ArcScanProblem problem;
        const char* detail;
    } cases[] = {
        {"delta-base-hash.patch", ARC_SCAN_BASE_DIFFERS, "base holds other content"},
        {"delta-base-length.patch", ARC_SCAN_BASE_DIFFERS, "base holds other content"},
        {"delta-base-without-entry.patch", ARC_SCAN_DAMAGED, "base record without its entry"},
        {"delta-without-base-record.patch", ARC_SCAN_DAMAGED, "delta block without its base record"},
        {"delta-range-outside.patch", ARC_SCAN_DAMAGED, "delta block does not rebuild to its recorded bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = std::string(MENDKIT_BAD_INPUTS) + "/" + c.file;
        ArcHeaderInfo header;
        ASSERT_EQ(ArcOpenForReading(path.c_str(), &header), 1);
        ArcScanReport report;
        // The expanding scan gets the folder with the base, so delta blocks are really rebuilt. A
        // delta that reaches outside its base is found in that step, which a scan without the base
        // could not do.
        EXPECT_EQ(ArcScan(ARC_SCAN_EXPAND, destination.c_str(), nullptr, nullptr, &report), 0);
        EXPECT_EQ(report.problem, c.problem);
        EXPECT_STREQ(report.detail, c.detail);
        ArcClose();
    }
    // None of the scans may have written to the base, although it lies in the destination folder.
    EXPECT_EQ(ReadFile(out.path() / fuzz::kDeltaBaseName), base);
}

}  // namespace
}  // namespace mktest
