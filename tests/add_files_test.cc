// ArcAddFiles writes what ArcAddFile would, whatever the number of threads, and reports every
// file that it could not add; the tree writer's files without a base are the entries the delta
// writer makes of them; and a large file is never held whole while it is added.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "archive/mendarc.h"
#include "archive/tree_writer.h"
#include "platform/os2.h"
#include "compress/pak.h"
#include "tests/apply_harness.h"
#include "tests/support.h"

namespace {

using mktest::Bytes;
using mktest::TempDir;

// One input set: a label for the failure trace and the size of each file to add. MakeFiles writes
// one file per size, so an index into sizes is also the index of the file's name and of its
// content.
struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
};

std::vector<Case> Cases() {
    std::vector<std::size_t> many;
    // Gives sizes from 512 to 4096 bytes, all below one block: i = 0 gives 512, i = 1 gives 1489,
    // and i = 4 wraps, 3908 % 3585 being 323, to give 835. As 977 and 3585 share no factor, no two
    // of the 300 files have the same size.
    for (std::size_t i = 0; i < 300; ++i) many.push_back(512 + (i * 977) % 3585);
    // The sizes sit around the block of 65536 bytes, where a reader that goes block by block can
    // slip: nothing at all, one byte less, exactly one block, one byte more. The several megabytes
    // are 48 whole blocks and a tail of 17 bytes.
    return {
        {"empty", {0}},
        {"one byte", {1}},
        {"just under a block", {65535}},
        {"one block", {65536}},
        {"just over a block", {65537}},
        {"several megabytes", {3 * 1024 * 1024 + 17}},
        {"mixed", {0, 65536, 1, 200000, 65537, 7}},
        {"many small files", many},
    };
}

// Writes the files of `sizes` into `dir`; their names.
std::vector<std::string> MakeFiles(const TempDir& dir, const std::vector<std::size_t>& sizes,
                                   std::vector<Bytes>* contents = nullptr) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Files are named by position, "0.dat", "1.dat" and so on; the names returned are full
        // paths in the order of the sizes.
        std::string name = std::to_string(i);
        name += ".dat";
        names.push_back(dir / name);
        Bytes b = mktest::TextLike(sizes[i], static_cast<std::uint32_t>(i + 1));
        mktest::WriteFileWithSteadyTimes(names.back(), b);
        // The bytes are moved out only after they are written. Callers that train a dictionary or
        // make base files ask for them.
        if (contents != nullptr) contents->push_back(std::move(b));
    }
    return names;
}

// An archive of `names` written by ArcAddFile one at a time, or by ArcAddFiles on `threads`.
Bytes Sequential(const std::string& out, const std::vector<std::string>& names, const Bytes& dict) {
    // The archive calls take no handle: they work on the one archive now open, so the order is
    // open, dictionary, files, close. EXPECT is used because an ASSERT cannot stand in a function
    // that returns a value.
    EXPECT_EQ(ArcOpen(out.c_str(), ARC_CREATE), 1);
    if (!dict.empty()) {
        EXPECT_EQ(ArcAddDictionary(dict.data(), dict.size()), 1);
    }
    for (const std::string& n : names) EXPECT_EQ(ArcAddFile(n.c_str()), 1) << n;
    EXPECT_EQ(ArcClose(), 1);
    // Read back only after ArcClose, so that the comparison sees the finished archive.
    return mktest::ReadFile(out);
}

// Must make the same calls as Sequential but for the adding itself, so that a difference in the
// bytes can only come from ArcAddFiles.
Bytes Batch(const std::string& out, const std::vector<std::string>& names, const Bytes& dict,
            unsigned threads) {
    // The pointers borrow from the strings in names, which must stay unchanged until ArcAddFiles
    // returns.
    std::vector<const char*> p;
    for (const std::string& n : names) p.push_back(n.c_str());
    EXPECT_EQ(ArcOpen(out.c_str(), ARC_CREATE), 1);
    if (!dict.empty()) {
        EXPECT_EQ(ArcAddDictionary(dict.data(), dict.size()), 1);
    }
    EXPECT_EQ(ArcAddFiles(p.data(), p.size(), threads, nullptr, nullptr), 1);
    EXPECT_EQ(ArcClose(), 1);
    return mktest::ReadFile(out);
}

// The archive written one file at a time is the reference, made once per case. Each thread count
// then writes batch.mar afresh and must give the same bytes, so neither the order in which threads
// finish nor their number may show in the output.
TEST(AddFiles, ThreadsWriteWhatOneFileAtATimeWrites) {
    for (const Case& c : Cases()) {
        for (const bool withDictionary : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (withDictionary ? ", dictionary" : ""));
            TempDir dir;
            std::vector<Bytes> contents;
            const std::vector<std::string> names = MakeFiles(dir, c.sizes, &contents);
            Bytes dict;
            if (withDictionary) {
                // This sample of 256 KiB serves the training only and is not added to the archive.
                // It gives the trainer material even in cases such as "empty" and "one byte".
                contents.push_back(mktest::TextLike(256 * 1024, 99));
                dict = mktest::TrainedDictionary(contents, 16 * 1024);
                ASSERT_FALSE(dict.empty());
            }
            const Bytes expected = Sequential(dir / "seq.mar", names, dict);
            // Without this, two runs that both wrote nothing would compare equal and pass.
            ASSERT_FALSE(expected.empty());
            for (const unsigned threads : {1u, 2u, 8u, 0u}) {
                SCOPED_TRACE("threads " + std::to_string(threads));
                const Bytes got = Batch(dir / "batch.mar", names, dict, threads);
                EXPECT_EQ(got.size(), expected.size());
                // Compared inside EXPECT_TRUE so that a failure prints an offset and not two whole
                // archives. If one archive is the beginning of the other, the offset is the length
                // of the shorter.
                EXPECT_TRUE(got == expected)
                    << "first difference at byte "
                    << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin();
            }
        }
    }
}

// What the Record callback gathers, with the answer it is to give after a failed file. The calls
// are kept in the order they arrive, since the tests check that order too.
struct Reports {
    std::vector<std::pair<std::size_t, int>> calls;
    bool goOn = true;
};

// Notes the call before it answers, so the report that stops the run is in the list as well.
// Returns 1 to go on and 0 to stop: a file that was added always gives 1, a failed one gives 1
// only while goOn is set.
int Record(std::size_t index, int added, void* context) {
    auto* r = static_cast<Reports*>(context);
    r->calls.emplace_back(index, added);
    return added != 0 || r->goOn ? 1 : 0;
}

// Puts one bad file at index 1 and expects the archive to be the one that the good files alone
// would give. Each kind of bad file is tried with the callback going on and with it stopping.
TEST(AddFiles, UnreadableFileInTheMiddleIsReported) {
    TempDir dir;
    std::vector<std::string> names = MakeFiles(dir, {70000, 3000, 100});
    const std::string missing = dir / "missing.dat";
    // A folder exists and has a status, so it fails in another way than the missing name does.
    const std::string folder = dir.path().string();
    std::vector<std::string> bads = {missing, folder};
    // A small file that its status shows but that cannot be opened (the threads that compress
    // read such files themselves); root opens it all the same.
    const std::string locked = dir / "locked.dat";
    mktest::WriteFile(locked, mktest::TextLike(500, 3));
    if (::geteuid() != 0 && ::chmod(locked.c_str(), 0) == 0) bads.push_back(locked);
    for (const bool goOn : {true, false}) {
        for (const std::string& bad : bads) {
            SCOPED_TRACE(bad + (goOn ? ", going on" : ", stopping"));
            const std::vector<std::string> all = {names[0], bad, names[1], names[2]};
            std::vector<std::string> good = {names[0]};
            // Going on, the files behind the bad one are added too; stopping, the archive ends
            // with the file before it.
            if (goOn) good = {names[0], names[1], names[2]};
            const Bytes expected = Sequential(dir / "seq.mar", good, {});

            std::vector<const char*> p;
            for (const std::string& n : all) p.push_back(n.c_str());
            Reports reports;
            reports.goOn = goOn;
            ASSERT_EQ(ArcOpen((dir / "batch.mar").c_str(), ARC_CREATE), 1);
            // The result is 0 even when the callback chose to go on, as one file was not added.
            // ArcClose still gives 1, because the archive itself is sound.
            EXPECT_EQ(ArcAddFiles(p.data(), p.size(), 4, Record, &reports), 0);
            EXPECT_EQ(ArcClose(), 1);
            EXPECT_EQ(mktest::ReadFile(dir / "batch.mar"), expected);
            std::vector<std::pair<std::size_t, int>> want = {{0, 1}, {1, 0}};
            // The indexes are places in the list passed in, so the bad file is 1 and names[1] is
            // 2. Reports come in list order although four threads work, and after an answer of 0
            // no further one may arrive.
            if (goOn) want = {{0, 1}, {1, 0}, {2, 1}, {3, 1}};
            EXPECT_EQ(reports.calls, want);
        }
    }
}

// On Linux /dev/full accepts an open but fails each write with "no space left", so the archive
// opens and the error appears only later.
TEST(AddFiles, WriteFailureIsNotSuccess) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    const std::vector<std::string> names = MakeFiles(dir, {100, 3 * 1024 * 1024});
    std::vector<const char*> p;
    for (const std::string& n : names) p.push_back(n.c_str());
    Reports reports;
    ASSERT_EQ(ArcOpen("/dev/full", ARC_CREATE), 1);
    EXPECT_EQ(ArcAddFiles(p.data(), p.size(), 4, Record, &reports), 0);
    // The close must fail as well, so that a caller who looks at nothing but its result still
    // learns that the archive was not written.
    EXPECT_EQ(ArcClose(), 0);
    ASSERT_FALSE(reports.calls.empty());
    // Only the last report is fixed: the large file, index 1, failed. What was reported for the
    // small file before it is left open.
    EXPECT_EQ(reports.calls.back(), std::make_pair(std::size_t{1}, 0));
}

// The tree writer reads its files without a base a block at a time; the entries are byte for
// byte those the delta writer makes of the whole files, files with a base among them.
TEST(AddFiles, TreeFilesAreTheEntriesTheDeltaWriterMakes) {
    for (const Case& c : Cases()) {
        for (const bool withDictionary : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (withDictionary ? ", dictionary" : ""));
            TempDir dir;
            std::vector<Bytes> contents;
            const std::vector<std::string> sources = MakeFiles(dir, c.sizes, &contents);
            // Every third file has a base: an older copy with a few bytes changed.
            std::vector<std::string> names, bases;
            for (std::size_t i = 0; i < sources.size(); ++i) {
                names.push_back("d\\" + std::to_string(i) + ".dat");
                // An empty string means "no base" and keeps bases in step with sources. Only
                // indexes 1, 4, 7 and so on get a base, so the cases of a single file have none,
                // while "mixed" has them for 65536 and 65537 bytes.
                bases.emplace_back();
                if (i % 3 != 1 || contents[i].size() < 2) continue;
                Bytes old = contents[i];
                // An exclusive or with a value that is not zero always alters the byte, so the
                // base truly differs from the new file. For 65536 bytes the byte altered is number
                // 32768.
                old[old.size() / 2] ^= 0x5A;
                bases.back() = sources[i] + ".old";
                mktest::WriteFile(bases.back(), old);
            }
            Bytes dict;
            if (withDictionary) {
                contents.push_back(mktest::TextLike(256 * 1024, 99));
                dict = mktest::TrainedDictionary(contents, 16 * 1024);
                ASSERT_FALSE(dict.empty());
            }
            // Both writers start through this one lambda, so the dictionary cannot be a cause of
            // difference between the two archives.
            const auto open = [&](const std::string& out) {
                EXPECT_EQ(ArcOpen(out.c_str(), ARC_CREATE), 1);
                if (!dict.empty()) {
                    EXPECT_EQ(ArcAddDictionary(dict.data(), dict.size()), 1);
                }
            };
            // Each element holds pointers into sources, names and bases. Those vectors must not
            // grow from here on: a reallocation moves short strings and would leave the pointers
            // dangling.
            std::vector<ArcDeltaFile> files;
            for (std::size_t i = 0; i < sources.size(); ++i) {
                const bool base = !bases[i].empty();
                files.push_back({sources[i].c_str(), names[i].c_str(),
                                 base ? bases[i].c_str() : nullptr,
                                 base ? names[i].c_str() : nullptr, 1});
            }
            open(dir / "whole.pat");
            EXPECT_EQ(ArcAddDeltaFiles(files.data(), files.size(), 2, nullptr, nullptr, nullptr),
                      1);
            EXPECT_EQ(ArcClose(), 1);
            const Bytes expected = mktest::ReadFile(dir / "whole.pat");
            for (const unsigned threads : {1u, 4u, 0u}) {
                SCOPED_TRACE("threads " + std::to_string(threads));
                open(dir / "tree.pat");
                ArcTreeWriter writer;
                // Added in the order the delta writer got them, because the order of the entries
                // is part of the bytes compared.
                for (const ArcDeltaFile& f : files)
                    writer.AddFile(f.source, f.name, f.baseFile, f.baseName);
                EXPECT_EQ(writer.Write(threads, nullptr, nullptr), 1);
                EXPECT_EQ(ArcClose(), 1);
                const Bytes got = mktest::ReadFile(dir / "tree.pat");
                EXPECT_TRUE(got == expected)
                    << "first difference at byte "
                    << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin();
            }
        }
    }
}

// Fits Record to the tree writer's callback, which has one more number that these tests do not
// look at. The tag takes the place of the index.
int RecordTree(std::size_t tag, int added, int, void* context) {
    return Record(tag, added, context);
}

// A file of the tree that cannot be read is reported in its place; going on, the files behind
// it are written, those with a base and those without, and Write fails with the file named.
TEST(AddFiles, TreeFileThatCannotBeReadIsReportedInItsPlace) {
    TempDir dir;
    const std::vector<std::string> sources = MakeFiles(dir, {70000, 3000, 100, 5000});
    const std::string missing = dir / "missing.dat";
    Bytes old = mktest::ReadFile(sources[2]);
    // The file is 100 bytes long, so byte 50 exists; changing it makes a base that differs from
    // the source.
    old[50] ^= 1;
    mktest::WriteFile(dir / "2.old", old);
    const std::string base = dir / "2.old";
    // 0 and the missing one without a base, 2 with one, 3 without.
    const std::vector<ArcDeltaFile> all = {
        {sources[0].c_str(), "a\\0", nullptr, nullptr, 1},
        {missing.c_str(), "a\\m", nullptr, nullptr, 1},
        {sources[2].c_str(), "a\\2", base.c_str(), "a\\2", 1},
        {sources[3].c_str(), "a\\3", nullptr, nullptr, 1},
    };
    for (const bool goOn : {true, false}) {
        SCOPED_TRACE(goOn ? "going on" : "stopping");
        std::vector<ArcDeltaFile> good = {all[0]};
        // The reference archive leaves out all[1], the missing file, since a file that cannot be
        // read must leave nothing behind in the tree.
        if (goOn) good = {all[0], all[2], all[3]};
        ASSERT_EQ(ArcOpen((dir / "good.pat").c_str(), ARC_CREATE), 1);
        EXPECT_EQ(ArcAddDeltaFiles(good.data(), good.size(), 4, nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(ArcClose(), 1);

        Reports reports;
        reports.goOn = goOn;
        ASSERT_EQ(ArcOpen((dir / "tree.pat").c_str(), ARC_CREATE), 1);
        ArcTreeWriter writer;
        // The tag is the place in the list, so the missing file is reported as 1 and the reports
        // can be compared as in the flat test.
        for (std::size_t i = 0; i < all.size(); ++i)
            writer.AddFile(all[i].source, all[i].name, all[i].baseFile, all[i].baseName, i);
        EXPECT_EQ(writer.Write(4, RecordTree, &reports), 0);
        EXPECT_EQ(writer.Failed(), 1u);
        EXPECT_EQ(ArcClose(), 1);
        EXPECT_EQ(mktest::ReadFile(dir / "tree.pat"), mktest::ReadFile(dir / "good.pat"));
        std::vector<std::pair<std::size_t, int>> want = {{0, 1}, {1, 0}};
        if (goOn) want = {{0, 1}, {1, 0}, {2, 1}, {3, 1}};
        EXPECT_EQ(reports.calls, want);
    }
}

// mendpack holds a few blocks per thread of a file it adds, not the file: a sparse file of
// 384 MiB, as a tree entry, a flat entry and in a plain archive.
TEST(AddFiles, LargeFileIsNotHeldWhole) {
    if (harness::UnderAddressSanitizer()) GTEST_SKIP() << "AddressSanitizer's own memory";
    TempDir dir;
    {
        const int fd = ::open((dir / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Sets the length without writing, so the file is almost entirely a hole and takes hardly
        // any disk. The file offset stays at 0, hence the write that follows lands on the first
        // three bytes and leaves the length as it is.
        EXPECT_EQ(::ftruncate(fd, off_t{384} << 20), 0);
        ASSERT_EQ(::write(fd, "end", 3), 3);  // a byte that is no hole, at the start
        ::close(fd);
    }
    mktest::WriteText(dir / "ref.txt", "ref\n");
    const std::vector<std::string> common = {"-q", "-j", "4", "--level", "1", "--no-dictionary",
                                             "-o", "out.pat"};
    const struct {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"patch -R", {"patch", "-R", "-r", "ref.txt"}},
        {"patch", {"patch", "-r", "ref.txt"}},
        {"archive", {"archive"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The subcommand and its own options come first, then the shared ones, and the input last.
        // The names are relative because the program runs in dir.
        std::vector<std::string> argv = {MENDPACK_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), common.begin(), common.end());
        argv.push_back("big.bin");
        const mktest::RunResult r = mktest::RunProgram(argv, dir.path(), {.measurePeak = true});
        EXPECT_EQ(r.status, 0) << r.err;
        // Read whole, the file alone would be 384 MiB.
        EXPECT_LT(r.maxRssKiB, 64 * 1024);
    }
}

TEST(AddFiles, NeedsAnArchiveBeingWritten) {
    TempDir dir;
    const std::vector<std::string> names = MakeFiles(dir, {10});
    const char* p[] = {names[0].c_str()};
    // Drops any archive that an earlier test in this process left open. The result is not looked
    // at, since there may be none. The file named exists, so the failure expected below is due to
    // the absent archive alone.
    ArcClose();
    EXPECT_EQ(ArcAddFiles(p, 1, 2, nullptr, nullptr), 0);
}

}  // namespace
