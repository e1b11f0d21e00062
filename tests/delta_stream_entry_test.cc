// Delta entries that carry one delta stream each (REC_DELTA_STREAM pieces in place of their
// data records): made by mendpack diff, checked, listed, extracted and undone by mendpack,
// applied by mendkit, and refused whole when any part of them does not hold.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "archive/mendarc.h"
#include "compress/crc32.h"
#include "compress/pak.h"
#include "fuzz/patch_edit.h"
#include "tests/apply_harness.h"
#include "tests/support.h"

namespace mktest {
namespace {

using patchedit::RecordAt;

constexpr std::size_t kMiB = 1 << 20;

std::string Damaged(const std::string& patch) {
    return "Damaged patchfile " + patch + ", nothing was changed, aborting.\n";
}

// The records of a patch file, from behind its header.
std::vector<RecordAt> RecordsOf(const Bytes& patch) {
    return patchedit::Records(patch, PATCHHEADER_SIZE);
}

std::size_t RecordBytes(const RecordAt& r) { return RECORDHEADER_SIZE + r.header.storedLength; }

// old/ is the release installed now and new/ the next one: a file with 10 bytes changed, a
// large one much rewritten (its stream takes several pieces), a library's next version under
// a name of its own, a small text and a new file.
class StreamEntries : public InTempDir {
  protected:
    void SetUp() override {
        WriteText("old/REF", "reference v1\n");
        WriteText("new/REF", "reference v1\n");
        Bytes ten = RandomBytes(kMiB, 1);
        WriteFile("old/ten.bin", ten, harness::kOldTime);
        for (std::size_t i = 0; i < 10; ++i) ten[300001 + i * 7] ^= 0xA5;
        WriteFile("new/ten.bin", ten, harness::kSourceTime);

        Bytes big = RandomBytes(3 * kMiB, 2);
        WriteFile("old/big.bin", big, harness::kOldTime);
        const Bytes fresh = RandomBytes(400000, 3);
        big.insert(big.begin() + 1000000, fresh.begin(), fresh.end());
        big.erase(big.begin() + 2500000, big.begin() + 2600000);
        WriteFile("new/big.bin", big, harness::kSourceTime);

        Bytes lib = RandomBytes(200000, 4);
        WriteFile("old/lib.so.1.1", lib, harness::kOldTime);
        WriteFile("new/lib.so.1.1", lib, harness::kOldTime);  // kept: a flat patch removes none
        lib[1234] ^= 1;
        WriteFile("new/lib.so.1.2", lib, harness::kSourceTime);

        WriteText("old/notes.txt", "the notes of the old release, and a few words more\n");
        WriteText("new/notes.txt", "the notes of the new release, and a few words more\n");
        WriteText("new/added.txt", "only in the new release\n");
    }

    // Makes the patch of old/ to new/ (a tree patch with `tree`) and returns its bytes.
    Bytes Diff(bool tree, const std::string& patch = "p.mpk") {
        const RunResult made = RunIn(dir_.path(), std::string("cd old && mendpack diff -q ") +
                                                      (tree ? "--tree" : "--flat") + " -o ../" +
                                                      patch + " -r REF . ../new");
        EXPECT_EQ(made.status, 0) << made.err;
        return ReadFile(Path(patch));
    }
    void Install(const char* dir = "inst") {
        ASSERT_EQ(RunIn(dir_.path(), std::string("rm -rf ") + dir + " && cp -a old " + dir).status,
                  0);
    }
    std::vector<std::pair<std::string, Bytes>> Release(const char* dir) {
        return Snapshot(Path(dir));
    }
};

// Both kinds of patch: each changed file is one stream entry, small where little changed; it
// is checked, rebuilt by test --install, extracted, applied, and undone.
TEST_F(StreamEntries, DiffWritesStreamsThatEveryReaderTakes) {
    for (const bool tree : {false, true}) {
        SCOPED_TRACE(tree ? "tree patch" : "flat patch");
        const Bytes patch = Diff(tree);
        // The files with a base are streams; no data record stands behind a base record. A
        // base named as its entry leaves its name out; the library's is spelt.
        std::size_t pieces = 0, stored = 0;
        std::vector<std::size_t> streamBytes, baseLengths;
        bool afterBase = false;
        for (const RecordAt& r : RecordsOf(patch)) {
            const std::uint16_t type = r.header.recordType;
            if (type == REC_DELTA_BASE) baseLengths.push_back(r.header.uncompressedLength);
            if (type == REC_DELTA_BASE) afterBase = true;
            if (afterBase && type == REC_DATA) ADD_FAILURE() << "data record in a delta entry";
            if (type == REC_DELTA_STREAM) {
                ++pieces;
                stored += RecordBytes(r);
                if (r.header.lastFlag != 0) streamBytes.push_back(std::exchange(stored, 0));
                EXPECT_LE(r.header.uncompressedLength, DATA_BLOCK_SIZE);
            }
            if (type == REC_FILEINFO || type == REC_TREE_ENTRY) afterBase = false;
        }
        // notes.txt costs less whole.
        ASSERT_EQ(streamBytes.size(), 3u) << "big.bin, lib.so.1.2 and ten.bin";
        EXPECT_EQ(baseLengths, (std::vector<std::size_t>{44, 47 + 10, 44}));
        EXPECT_GT(pieces, 6u) << "big.bin's stream is 400 KB at least";

        const RunResult listed = RunIn(dir_.path(), "mendpack list p.mpk");
        EXPECT_NE(listed.out.find("ten.bin  (delta from "), std::string::npos) << listed.out;
        EXPECT_NE(listed.out.find("big.bin  (delta from big.bin)"), std::string::npos)
            << listed.out;
        EXPECT_NE(listed.out.find("lib.so.1.2  (delta from lib.so.1.1)"), std::string::npos)
            << listed.out;

        Install();
        const auto before = Release("inst");
        const RunResult tested =
            RunIn(dir_.path(), "mendpack test p.mpk && mendpack test --install inst p.mpk");
        EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
        EXPECT_NE(tested.out.find("3 delta entries rebuilt from their bases in inst"),
                  std::string::npos)
            << tested.out;
        EXPECT_EQ(Release("inst"), before);

        Install("ex");
        EXPECT_EQ(RunIn(dir_.path(), "mendpack extract -q -C ex p.mpk").status, 0);
        EXPECT_EQ(ReadFile(Path("ex/big.bin")), ReadFile(Path("new/big.bin")));

        const RunResult applied = RunIn(
            dir_.path(), "cd inst && mendpack undo -q ../p.mpk -o ../u.mpk && mendkit ../p.mpk");
        ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
        EXPECT_EQ(Release("inst"), Release("new"));
        EXPECT_TRUE(harness::Leftovers(Path("inst").string()).empty());
        const RunResult undone = RunIn(dir_.path(), "cd inst && mendkit ../u.mpk");
        ASSERT_EQ(undone.status, 0) << undone.out << undone.err;
        // A flat patch cannot remove files: its undo leaves those it added.
        if (!tree)
            for (const char* added : {"inst/added.txt", "inst/lib.so.1.2"}) fs::remove(Path(added));
        EXPECT_EQ(Release("inst"), before);

        // 10 bytes changed in a megabyte: one small piece, where 64 KiB blocks cost a block
        // head each and one delta block per change.
        EXPECT_LT(*std::min_element(streamBytes.begin(), streamBytes.end()), 600u);
        const RunResult blocks = RunIn(dir_.path(), "cd old && mendpack diff -q --delta-blocks " +
                                                        std::string(tree ? "--tree" : "--flat") +
                                                        " -o ../b.mpk -r REF . ../new");
        ASSERT_EQ(blocks.status, 0) << blocks.err;
        EXPECT_LT(patch.size(), ReadFile(Path("b.mpk")).size());
        for (const RecordAt& r : RecordsOf(ReadFile(Path("b.mpk"))))
            EXPECT_NE(r.header.recordType, REC_DELTA_STREAM);
    }
}

// patch --delta-stream: the same entries, from the files of their names in the current folder.
TEST_F(StreamEntries, PatchWritesStreamsOnlyWhenAsked) {
    Install();
    const auto count = [&](const std::string& option) {
        const RunResult made =
            RunIn(Path("old"), "mendpack patch -q -b " + option +
                                   " -r REF -o ../q.mpk ../new/ten.bin ../new/big.bin");
        EXPECT_EQ(made.status, 0) << made.err;
        std::size_t pieces = 0;
        for (const RecordAt& r : RecordsOf(ReadFile(Path("q.mpk"))))
            pieces += r.header.recordType == REC_DELTA_STREAM ? 1 : 0;
        return pieces;
    };
    EXPECT_EQ(count("--delta"), 0u);
    EXPECT_GT(count("--delta-stream"), 0u);
    const RunResult applied = RunIn(dir_.path(), "cd inst && mendkit ../q.mpk");
    ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
    EXPECT_EQ(ReadFile(Path("inst/big.bin")), ReadFile(Path("new/big.bin")));
}

// Makes the block of the record at `r` sound again once its bytes were changed: a stored
// block's data and payload CRCs are the CRC-32 of its payload.
void Reseal(Bytes& patch, const RecordAt& r) {
    const std::size_t payload = r.offset + RECORDHEADER_SIZE + PAK_HEADER_SIZE;
    ASSERT_EQ(patch[r.offset + RECORDHEADER_SIZE + 2], PAK_METHOD_STORED);
    const std::uint32_t crc = crc32::Of(patch.data() + payload, r.header.uncompressedLength);
    patchedit::Store32(patch, r.offset + patchedit::kBlockDataCrc, crc);
    patchedit::Store32(patch, r.offset + patchedit::kBlockPayloadCrc, crc);
}

// A stream that does not hold is refused whole: mendkit changes nothing and says the patch is
// damaged, whether the check finds it or only the rebuilding does.
TEST_F(StreamEntries, StreamsThatDoNotHoldChangeNothing) {
    const Bytes patch = Diff(false);
    const std::vector<RecordAt> records = RecordsOf(patch);
    std::vector<RecordAt> pieces;
    for (const RecordAt& r : records)
        if (r.header.recordType == REC_DELTA_STREAM) pieces.push_back(r);
    ASSERT_GT(pieces.size(), 3u);
    // A piece inside big.bin's stream, and the last piece of a stream.
    const RecordAt& middle = pieces[pieces.size() / 2];
    const auto lastOf = [&] {
        for (const RecordAt& r : pieces)
            if (r.header.lastFlag != 0 && r.offset > pieces[0].offset) return r;
        return pieces.back();
    };
    const RecordAt last = lastOf();
    const auto cut = [](Bytes b, const RecordAt& r) {
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(r.offset),
                b.begin() + static_cast<std::ptrdiff_t>(r.offset + RecordBytes(r)));
        return b;
    };
    const struct {
        const char* what;
        std::function<Bytes()> make;
        bool checkFinds;  // mendpack test finds it without the installation
    } cases[] = {
        {"a piece outside an entry",
         [&] {
             Bytes b = patch;
             b.insert(
                 b.begin() + PATCHHEADER_SIZE,
                 patch.begin() + static_cast<std::ptrdiff_t>(middle.offset),
                 patch.begin() + static_cast<std::ptrdiff_t>(middle.offset + RecordBytes(middle)));
             return b;
         },
         true},
        {"the last piece missing", [&] { return cut(patch, last); }, true},
        {"the last piece not flagged",
         [&] {
             Bytes b = patch;
             b[last.offset + patchedit::kRecLastFlag] = 0;
             return b;
         },
         true},
        {"a piece missing in the middle", [&] { return cut(patch, middle); }, false},
        {"a piece's payload damaged",
         [&] {
             Bytes b = patch;
             b[middle.offset + RECORDHEADER_SIZE + PAK_HEADER_SIZE + 100] ^= 0x10;
             return b;
         },
         true},
        {"a piece's payload changed, its checksums made to agree",
         [&] {
             Bytes b = patch;
             b[middle.offset + RECORDHEADER_SIZE + PAK_HEADER_SIZE + 100] ^= 0x10;
             Reseal(b, middle);
             return b;
         },
         false},
        // The stream opens with the file's length and CRC-32: a CRC that the rebuilt file
        // does not have is found once all of it is rebuilt.
        {"the head's bytes changed, its checksums made to agree",
         [&] {
             Bytes b = patch;
             const RecordAt& first = pieces[0];
             for (std::size_t i = 1; i < 9; ++i)
                 b[first.offset + RECORDHEADER_SIZE + PAK_HEADER_SIZE + i] ^= 0x01;
             Reseal(b, first);
             return b;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(Path("bad.mpk"), c.make());
        Install();
        const harness::Snapshot before = harness::SnapTree(Path("inst").string());
        const RunResult run = harness::RunMendkit(Path("inst").string(), "../bad.mpk");
        EXPECT_EQ(run.status, 4) << run.out;
        EXPECT_EQ(run.out.substr(run.out.find("Damaged")), Damaged("../bad.mpk")) << run.out;
        EXPECT_EQ(harness::SnapTree(Path("inst").string()), before);
        EXPECT_EQ(RunIn(dir_.path(), "mendpack test -q bad.mpk").status != 0, c.checkFinds);
        EXPECT_NE(RunIn(dir_.path(), "mendpack test -q --install inst bad.mpk").status, 0);
    }
}

// A base that changes between the check and its stream's rebuilding is the base's doing, as
// for delta blocks: mendkit says the installation is incomplete and changes nothing.
TEST_F(StreamEntries, BaseChangedAfterTheCheckIsNoDamage) {
    Diff(false);
    Install();
    const harness::Snapshot before = harness::SnapTree(Path("inst").string());
    // The same length, status and name; other bytes where the stream copies from.
    const RunResult run =
        RunProgram({"/usr/bin/env", "MENDKIT_TEST_ON=checked",
                    "MENDKIT_TEST_RUN=printf 'ZZZZ' | dd of=big.bin bs=1 seek=200000 conv=notrunc "
                    "2>/dev/null && touch -r ../old/big.bin big.bin",
                    MENDKIT_STEPPED_PROGRAM, "../p.mpk"},
                   Path("inst"));
    EXPECT_EQ(run.status, 2) << run.out;
    harness::Snapshot after = harness::SnapTree(Path("inst").string());
    after.erase("big.bin");
    harness::Snapshot expected = before;
    expected.erase("big.bin");
    EXPECT_EQ(after, expected);
    EXPECT_TRUE(harness::Leftovers(Path("inst").string()).empty());
}

// Where the kernel will not copy a base's runs (the stream rebuilt on another file system than
// its base's: undo's scratch folder in a TMPDIR elsewhere), the runs are written from the base.
TEST_F(StreamEntries, RebuildsWhereTheKernelWillNotCopy) {
    struct stat here {
    }, shm{};
    if (::stat(".", &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    Diff(false);
    Install();
    const RunResult made =
        RunIn(dir_.path(),
              "cd inst && TMPDIR=/dev/shm mendpack undo -q ../p.mpk -o ../u.mpk && "
              "mendkit -q ../p.mpk && mendkit -q ../u.mpk");
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    fs::remove(Path("inst/added.txt"));
    fs::remove(Path("inst/lib.so.1.2"));
    EXPECT_EQ(Release("inst"), Release("old"));
}

// A run killed before any of its steps leaves, once recovered, the old release or the new.
TEST_F(StreamEntries, KilledAtAnyStepLeavesOneReleaseOrTheOther) {
    Diff(true);
    Install();
    const harness::Snapshot before = harness::SnapTree(Path("inst").string());
    const std::string steps = Path("steps").string();
    ASSERT_EQ(RunProgram({"/usr/bin/env", "MENDKIT_TEST_STEPS=" + steps, MENDKIT_STEPPED_PROGRAM,
                          "../p.mpk"},
                         Path("inst"))
                  .status,
              0);
    const harness::Snapshot after = harness::SnapTree(Path("inst").string());
    ASSERT_EQ(ReadFile(Path("inst/big.bin")), ReadFile(Path("new/big.bin")));
    const std::size_t count = harness::StepKinds(steps).size();
    ASSERT_GT(count, 3u);
    for (std::size_t stop = 1; stop <= count; ++stop) {
        SCOPED_TRACE("stopped before step " + std::to_string(stop));
        Install();
        const RunResult killed =
            RunProgram({"/usr/bin/env", "MENDKIT_TEST_STOP_AT=" + std::to_string(stop),
                        MENDKIT_STEPPED_PROGRAM, "../p.mpk"},
                       Path("inst"));
        ASSERT_EQ(killed.signal, SIGKILL);
        const RunResult recovered = RunIn(dir_.path(), "mendpack recover inst");
        EXPECT_EQ(recovered.status, 0) << recovered.err;
        const harness::Snapshot now = harness::SnapTree(Path("inst").string());
        EXPECT_TRUE(now == before || now == after) << "neither all old nor all new";
        EXPECT_TRUE(harness::Leftovers(Path("inst").string()).empty());
        if (HasFailure()) break;
    }
}

// mendkit holds a bounded part of a stream entry's file, whatever its size: a 48 MiB file
// with a few bytes changed is rebuilt in far less memory than the file.
TEST_F(StreamEntries, ApplyingALargeStreamHoldsLittleOfTheFile) {
    if (harness::UnderAddressSanitizer()) GTEST_SKIP() << "its shadow memory counts";
    Bytes large = RandomBytes(48 * kMiB, 9);
    WriteFile("old/large.bin", large, harness::kOldTime);
    large[30 * kMiB] ^= 1;
    large[7 * kMiB] ^= 1;
    WriteFile("new/large.bin", large, harness::kSourceTime);
    Diff(false);
    Install();
    Limits limits;
    limits.measurePeak = true;
    const RunResult run = harness::RunMendkit(Path("inst").string(), "../p.mpk", limits);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(ReadFile(Path("inst/large.bin")), large);
    EXPECT_LT(run.maxRssKiB, 40 * 1024) << "peak resident size in KiB";
}

}  // namespace
}  // namespace mktest
