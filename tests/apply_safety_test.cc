// A patch applies whole or changes nothing: mendkit run on damaged, hostile and interrupted
// patches in temporary installations.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/apply_harness.h"
#include "common/endian.h"
#include "archive/mendarc.h"
#include "fuzz/patch_edit.h"

namespace {

using namespace harness;
using mktest::CurrentDir;
using mktest::Pattern;
using mktest::ReadFile;
using mktest::TempDir;
using mktest::WriteFile;
namespace fs = std::filesystem;

// A file to put into a patch: the name under which it is stored, its bytes, and the permissions
// its source file gets.
struct Item {
    std::string name;
    Bytes content;
    mode_t mode = 0644;
};

// Builds a patch of `items` for the reference file REF.DAT holding `ref`, from files written
// into `src`; the names are stored as given.
Bytes MakePatch(const std::string& src, const Bytes& ref, const std::vector<Item>& items) {
    // Writes REF.DAT and the items into src, all with the same time, and builds the patch from
    // there. The patch is returned as bytes, so that tests can cut or alter a copy without
    // touching a file.
    fs::create_directories(src);
    WriteFile(src + "/REF.DAT", ref, kSourceTime, 0644);
    for (const Item& item : items) WriteFile(src + "/" + item.name, item.content, kSourceTime, item.mode);
    std::vector<std::string> names;
    for (const Item& item : items) names.push_back(item.name);
    // The names are relative to src, so the build must run with src as the current directory; the
    // file names after it depend on that as well.
    const CurrentDir in(src);
    EXPECT_TRUE(mktest::BuildPatch("patch.tmp", {"REF.DAT"}, names));
    Bytes patch = ReadFile("patch.tmp");
    fs::remove("patch.tmp");
    return patch;
}

std::string DamagedMessage(const std::string& patch) {
    return "Damaged patchfile " + patch + ", nothing was changed, aborting.\n";
}

// The length is compared first: with a shorter s the unsigned subtraction would wrap to a huge
// position.
bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// An installation with REF.DAT and old versions of two of the three files a small patch
// carries. The patch's entries are A.TXT, B.BIN and C.DAT, a few hundred bytes each.
class ApplySafety : public ::testing::Test {
protected:
    // Applies the sound patch once to learn what success looks like, then puts the old
    // installation back. Tests thus compare with two known states, before_ and after_. An ASSERT
    // that fails here keeps the test body from running.
    void SetUp() override {
        fs::create_directories(outside_);
        patch_ = MakePatch(root_ / "src", ref_, newFiles_);
        records_ = patchedit::Records(patch_, PATCHHEADER_SIZE);
        ASSERT_EQ(records_.size(), 6u);  // information and one data record per entry
        ResetInstall();
        before_ = Snap(install_);
        const RunResult intact = Apply(patch_);
        ASSERT_EQ(intact.status, 0) << intact.out;
        ASSERT_EQ(intact.out, " - .\\A.TXT\n - .\\B.BIN\n - .\\C.DAT\n");
        after_ = Snap(install_);
        for (const Item& item : newFiles_) ASSERT_EQ(after_[item.name].content, item.content);
        ResetInstall();
    }

    // Writes the same bytes, times and modes each time, so that a snapshot after a reset equals
    // before_. C.DAT is left out on purpose, which makes the patch create one file and replace
    // two.
    void ResetInstall() {
        fs::remove_all(install_);
        fs::create_directories(install_);
        WriteFile(install_ + "/REF.DAT", ref_, kOldTime, 0644);
        WriteFile(install_ + "/A.TXT", Pattern(200, 11, true), kOldTime, 0640);
        WriteFile(install_ + "/B.BIN", Pattern(260, 12, false), kOldTime, 0644);
    }

    // The patch file lies beside the installation and not in it, so it never shows in a snapshot
    // of install_.
    RunResult Apply(const Bytes& patch, const Limits& limits = {}) {
        WriteFile(patchPath_, patch, kSourceTime, 0644);
        return RunMendkit(install_, patchPath_, limits);
    }

    // The installation once the first `count` entries of the patch are in place.
    Snapshot FirstEntriesApplied(std::size_t count) const {
        // Starts from the old state and takes over the first entries from the state after a full
        // run. A count of 0 gives before_, a count of 2 has A.TXT and B.BIN new and C.DAT still
        // absent.
        Snapshot expected = before_;
        for (std::size_t i = 0; i < count; ++i) expected[newFiles_[i].name] = after_.at(newFiles_[i].name);
        return expected;
    }

    // Records come in pairs, information then data, so entry 1 has records 2 and 3.
    std::size_t InfoRecord(std::size_t entry) const { return records_[2 * entry].offset; }
    std::size_t DataRecord(std::size_t entry) const { return records_[2 * entry + 1].offset; }

    // Must stay the first member: members are initialised in the order of declaration, and the
    // paths below are made from it.
    TempDir root_;
    const std::string install_ = root_ / "install";
    const std::string outside_ = root_ / "outside";
    const std::string patchPath_ = root_ / "patch";
    const Bytes ref_ = Pattern(100, 1, true);
    const std::vector<Item> newFiles_ = {{"A.TXT", Pattern(300, 2, true)},
                                         {"B.BIN", Pattern(250, 3, false)},
                                         {"C.DAT", Pattern(280, 4, true), 0600}};
    Bytes patch_;
    std::vector<patchedit::RecordAt> records_;
    Snapshot before_, after_;
};

TEST_F(ApplySafety, PatchCutAtEveryOffsetAppliesWholeEntriesOrNothing) {
    // Entry k begins at its information record; a patch cut there is a sound patch of the
    // first k entries.
    const std::vector<std::size_t> boundaries = {InfoRecord(0), InfoRecord(1), InfoRecord(2)};
    // Starts where the patch header ends, so the header is whole in each cut and only the records
    // are shortened.
    for (std::size_t cut = PATCHHEADER_SIZE; cut < patch_.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(patch_.size()));
        const RunResult run = Apply(Bytes(patch_.begin(), patch_.begin() + static_cast<std::ptrdiff_t>(cut)));
        const auto at = std::find(boundaries.begin(), boundaries.end(), cut);
        if (at != boundaries.end()) {
            EXPECT_EQ(run.status, 0) << run.out;
            // The place in boundaries is also the number of whole entries before the cut: at
            // InfoRecord(2) two entries are in place, and at InfoRecord(0) none, which still
            // counts as success.
            EXPECT_EQ(Snap(install_), FirstEntriesApplied(static_cast<std::size_t>(at - boundaries.begin())));
            // Needed only after a run that succeeded; a refused one has just been shown to leave
            // the installation as it was.
            ResetInstall();
        } else {
            EXPECT_EQ(run.status, 4);
            EXPECT_EQ(run.out, DamagedMessage(patchPath_));
            EXPECT_EQ(Snap(install_), before_);  // also: no temporary file left
        }
        // Stops at the first bad offset, because later ones would start from an installation that
        // may no longer be the old one.
        if (HasFailure()) break;
    }
}

class ApplySafetyFlip : public ApplySafety, public ::testing::WithParamInterface<int> {};

TEST_P(ApplySafetyFlip, EveryByteChangedAppliesIdenticallyOrChangesNothing) {
    const auto mask = static_cast<std::uint8_t>(GetParam());
    // The data CRC in a block's head is not covered by PakCheck; expansion finds it, and the
    // stage still keeps the installation unchanged.
    std::vector<std::size_t> dataCrcBytes;
    for (const auto& r : records_)
        for (std::size_t i = 0; i < 4; ++i) dataCrcBytes.push_back(r.offset + patchedit::kBlockDataCrc + i);

    std::map<int, int> statuses;
    std::vector<std::size_t> harmless;
    // Covers the whole patch, header included. A run may end in two ways only: status 0 with
    // exactly the state of the sound patch, or an error with the old state. An altered byte that
    // yields a third state fails the test.
    for (std::size_t offset = 0; offset < patch_.size(); ++offset) {
        SCOPED_TRACE("byte " + std::to_string(offset) + " ^ " + std::to_string(mask));
        Bytes damaged = patch_;
        // The mask is never zero, so the byte does change: 0x41 becomes 0x40 with the mask 0x01
        // and 0xBE with 0xFF.
        damaged[offset] ^= mask;
        const RunResult run = Apply(damaged);
        ++statuses[run.status];
        if (run.status == 0) {
            harmless.push_back(offset);
            EXPECT_EQ(Snap(install_), after_);
            ResetInstall();
        } else {
            // A program stopped by a signal, such as a crash, does not count as a refusal; the
            // signal is printed to tell the two apart.
            EXPECT_GT(run.status, 0) << "signal " << run.signal;
            EXPECT_EQ(Snap(install_), before_);
        }
        if (std::find(dataCrcBytes.begin(), dataCrcBytes.end(), offset) != dataCrcBytes.end()) {
            EXPECT_EQ(run.status, 4);
            // Only the end of the output is compared, so lines printed before the damage is found
            // are allowed.
            EXPECT_TRUE(EndsWith(run.out, DamagedMessage(patchPath_))) << run.out;
        }
        if (HasFailure()) break;
    }
    // Which bytes a reader may ignore, for whoever changes the format.
    std::string summary;
    for (const auto& [status, count] : statuses) summary += " status " + std::to_string(status) + ": " + std::to_string(count);
    std::string ignored;
    // Joins neighbouring offsets into ranges. One with a neighbour on both sides is skipped, the
    // last of a run gets a dash, any other a space: 4, 5, 6 and 9 become " 4-6 9".
    for (std::size_t i = 0; i < harmless.size(); ++i) {
        if (i > 0 && harmless[i] == harmless[i - 1] + 1 && (i + 1 < harmless.size() && harmless[i + 1] == harmless[i] + 1))
            continue;
        ignored += (i > 0 && harmless[i] == harmless[i - 1] + 1) ? "-" : " ";
        ignored += std::to_string(harmless[i]);
    }
    RecordProperty("statuses", summary);
    std::printf("[ mask %02x ]%s; status 0 at%s\n", mask, summary.c_str(), ignored.c_str());
}

INSTANTIATE_TEST_SUITE_P(Masks, ApplySafetyFlip, ::testing::Values(0x01, 0xFF),
                         [](const ::testing::TestParamInfo<int>& p) {
                             // Gives the two instances readable names in place of the numbers 0
                             // and 1.
                             return p.param == 0x01 ? std::string("LowBit") : std::string("AllBits");
                         });

TEST_F(ApplySafety, NamesThatWouldLeaveTheDirectoryAreRefusedBeforeAnythingIsWritten) {
    const std::string absolute = outside_ + "/ABS.TXT";
    // Covers parent and current directory, an empty last part, both kinds of slash, an absolute
    // path and control characters. The literal "A\x01" "B" is in two pieces because a hex escape
    // takes in all the hex digits that follow, and B is one.
    const std::vector<std::string> names = {
        "..", ".", "SUB\\..", "SUB\\", "../outside/EVIL.TXT", "SUB\\../EVIL.TXT", absolute,
        "A\x01" "B", "BELL\x07", "DEL\x7F", "LINE\nBREAK", "\x1b[2JCLEAR", std::string("TAB\tX"),
    };
    const Snapshot rootBefore = [&] {
        Snapshot s = Snap(root_.path());
        // Apply writes the patch file anew on each run, so it is left out of the comparison.
        s.erase("patch");
        return s;
    }();
    for (const std::string& name : names) {
        SCOPED_TRACE("stored name \"" + name + "\"");
        Bytes hostile = patch_;
        // Only the second entry gets the bad name. The sound A.TXT before it must not be applied
        // either, which shows that the names are checked before the first entry is put in place.
        ASSERT_TRUE(patchedit::RewriteInfo(hostile, InfoRecord(1),
                                           [&](Bytes& info) { patchedit::SetInfoName(info, name); }));
        const RunResult run = Apply(hostile);
        EXPECT_EQ(run.status, 4);
        EXPECT_EQ(run.out, DamagedMessage(patchPath_));
        EXPECT_EQ(Snap(install_), before_);
        // SetUp made this folder and put nothing in it, so any file found here was written through
        // a stored name.
        EXPECT_EQ(Snap(outside_), Snapshot{});
        Snapshot rootAfter = Snap(root_.path());
        rootAfter.erase("patch");
        EXPECT_EQ(rootAfter, rootBefore);  // directory times too: not even a temporary file
    }
}

TEST_F(ApplySafety, ForgedLengthsAreRefusedWithMemoryBounded) {
    using patchedit::Store32;
    // The largest value of a 32-bit field, one byte short of 4 GiB. Code that reserved memory by
    // such a field would run into the limits below.
    const std::uint32_t huge = 0xFFFFFFFF;
    const struct {
        const char* what;
        std::function<void(Bytes&)> forge;
    } cases[] = {
        {"information record's stored length", [&](Bytes& p) { Store32(p, InfoRecord(0) + patchedit::kRecStoredLength, huge); }},
        {"data record's stored length", [&](Bytes& p) { Store32(p, DataRecord(1) + patchedit::kRecStoredLength, huge); }},
        {"data record's uncompressed length", [&](Bytes& p) { Store32(p, DataRecord(1) + patchedit::kRecUncompressedLength, huge); }},
        {"information record's uncompressed length", [&](Bytes& p) { Store32(p, InfoRecord(1) + patchedit::kRecUncompressedLength, huge); }},
        {"block's payload length", [&](Bytes& p) { Store32(p, DataRecord(1) + patchedit::kBlockPayloadLength, huge); }},
        {"block's uncompressed length", [&](Bytes& p) { Store32(p, DataRecord(1) + patchedit::kBlockUncompressedLength, huge); }},
        {"entry's cbFile", [&](Bytes& p) {
             // Changes four bytes at offset 12 of the information through RewriteInfo, as the name
             // test does. An ASSERT in a lambda leaves only the lambda, so the loop below would
             // still run the case.
             ASSERT_TRUE(patchedit::RewriteInfo(p, InfoRecord(1), [&](Bytes& info) { le::Store32(info.data() + 12, huge); }));
         }},
    };
    // Under AddressSanitizer the shadow memory needs far more address space than any limit
    // worth setting; the resident size still tells.
    const bool asan = UnderAddressSanitizer();
    // The limit on address space, 256 MiB, catches memory that is reserved but never touched; the
    // peak of resident memory catches what is really used.
    const Limits limits{.addressSpace = asan ? 0 : std::uint64_t{256} << 20, .measurePeak = true};
    // In KiB, so 32 MiB for a normal build and 256 MiB with AddressSanitizer, which adds memory of
    // its own.
    const long boundKiB = asan ? 256 * 1024 : 32 * 1024;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes forged = patch_;
        c.forge(forged);
        const RunResult run = Apply(forged, limits);
        EXPECT_EQ(run.status, 4) << run.out;
        EXPECT_EQ(run.out, DamagedMessage(patchPath_));
        EXPECT_EQ(Snap(install_), before_);
        EXPECT_LT(run.maxRssKiB, boundKiB);
    }
}

TEST_F(ApplySafety, DirectoryAtAnOutputNameStopsBeforeAnythingChanges) {
    fs::remove(install_ + "/B.BIN");
    // B.BIN is the second entry, so a program that noticed the directory only on reaching it would
    // already have replaced A.TXT.
    fs::create_directory(install_ + "/B.BIN");
    // Taken anew, since before_ still has B.BIN as a file.
    const Snapshot before = Snap(install_);
    const RunResult run = Apply(patch_);
    EXPECT_EQ(run.status, 5);
    EXPECT_EQ(run.out, "Could not write .\\B.BIN, aborting.\na directory is in the way\n");
    EXPECT_EQ(Snap(install_), before);
}

TEST_F(ApplySafety, SymbolicLinkAtAnOutputNameIsReplacedNotFollowed) {
    const Bytes target = Pattern(90, 20, true);
    WriteFile(outside_ + "/TARGET", target, kOldTime, 0644);
    fs::remove(install_ + "/B.BIN");
    // The target is relative to the folder that holds the link, so it leads to outside_/TARGET.
    fs::create_symlink("../outside/TARGET", install_ + "/B.BIN");
    const Snapshot outsideBefore = Snap(outside_);
    const RunResult run = Apply(patch_);
    EXPECT_EQ(run.status, 0) << run.out;
    // The snapshot has bytes, mode and time, so even a rewrite of the target with the same content
    // would show.
    EXPECT_EQ(Snap(outside_), outsideBefore);
    // Snap does not follow links: kind 'f' means that the link itself gave way to a regular file.
    const Node b = Snap(install_)["B.BIN"];
    EXPECT_EQ(b.kind, 'f');
    EXPECT_EQ(b.content, newFiles_[1].content);
}

TEST_F(ApplySafety, ReadOnlyFileAtAnOutputNameIsReplacedAndStaysReadOnly) {
    std::vector<Item> files = newFiles_;
    files[1].mode = 0444;  // stored as FILE_READONLY
    const Bytes patch = MakePatch(root_ / "src-ro", ref_, files);
    // The old file is read-only as well. It can still be replaced, because putting another file
    // under its name needs write permission on the directory and not on the file.
    fs::permissions(install_ + "/B.BIN", fs::perms(0444));
    const RunResult run = Apply(patch);
    EXPECT_EQ(run.status, 0) << run.out;
    const Snapshot after = Snap(install_);
    EXPECT_EQ(after.at("B.BIN").content, files[1].content);
    EXPECT_EQ(after.at("B.BIN").mode, 0444u);
    EXPECT_EQ(after.at("A.TXT").mode, 0640u);  // the old file's permissions carry over
    EXPECT_TRUE(Leftovers(install_).empty());
}

TEST(ApplySafetyDisk, FullDiskEndsWithStatusFiveAndChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
    TempDir root;
    const std::string install = root / "install";
    fs::create_directory(install);
    // One MiB, 1048576 bytes, is too little for the 1500000 bytes of BIG.BIN. The patch and its
    // sources are kept outside the mount, so they take none of that room.
    if (::mount("tmpfs", install.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    // Declared after root and so destroyed before it: the mount is gone when the temporary folder
    // is cleaned up, also when an ASSERT or a skip leaves the test early. MNT_DETACH lets it go
    // even while something still uses it.
    struct Unmount {
        std::string dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{install};

    const Bytes ref = Pattern(100, 1, true);
    const Bytes patch = MakePatch(root / "src", ref,
                                  {{"A.TXT", Pattern(5000, 2, true)}, {"BIG.BIN", Pattern(1500000, 3, false)}});
    WriteFile(install + "/REF.DAT", ref, kOldTime, 0644);
    WriteFile(install + "/A.TXT", Pattern(300, 4, true), kOldTime, 0644);
    WriteFile(install + "/BIG.BIN", Pattern(400, 5, false), kOldTime, 0644);
    const Snapshot before = Snap(install);
    WriteFile(root / "patch", patch, kSourceTime, 0644);

    // The check finds that the staged files will not fit, before anything is written.
    const RunResult run = RunMendkit(install, root / "patch");
    EXPECT_EQ(run.status, 5);
    // Searched for and not compared whole, as the text after "no room: " is not fixed here.
    EXPECT_NE(run.out.find("Could not write .\\BIG.BIN, aborting.\nno room: "), std::string::npos)
        << run.out;
    EXPECT_EQ(Snap(install), before);

    // With room at the check, the disk filled by someone else before the stage: the first write
    // that fails ends the run, and nothing is in place.
    const Bytes fits = MakePatch(root / "src2", ref,
                                 {{"A.TXT", Pattern(5000, 2, true)}, {"BIG.BIN", Pattern(700000, 3, false)}});
    // Its two files come to 705000 bytes, which fit into the mount beside the small old ones, so
    // this patch passes the check for room.
    WriteFile(root / "patch2", fits, kSourceTime, 0644);
    const Snapshot roomy = Snap(install);
    // The stepped program gets its orders through the environment: at the step named "checked" it
    // is to run dd, which writes until the disk is full. dd then ends with an error, and the
    // closing "true" keeps the command from counting as failed.
    const RunResult filled = mktest::RunProgram(
        {"/usr/bin/env", "MENDKIT_TEST_ON=checked",
         "MENDKIT_TEST_RUN=dd if=/dev/zero of=filler bs=64k status=none 2>/dev/null; true", MENDKIT_STEPPED_PROGRAM,
         (root / "patch2").string()},
        install);
    EXPECT_EQ(filled.status, 5);
    EXPECT_TRUE(EndsWith(filled.out, "Could not write .\\A.TXT, aborting.\nNo space left on device\n"))
        << filled.out;
    // The filler is no part of the state compared and must go first.
    fs::remove(install + "/filler");
    EXPECT_EQ(Snap(install), roomy);
}

TEST(ApplySafetyKill, KilledAtAnyMomentEveryFileIsWhollyOldOrWhollyNew) {
    TempDir root;
    const std::string install = root / "install";
    const Bytes ref = Pattern(100, 1, true);
    std::vector<Item> files;
    std::vector<Bytes> old;
    // A fixed seed, so the file sizes are the same in each run of the test; only the moments of
    // the kills vary.
    std::mt19937 sizes(7);
    for (int i = 0; i < 20; ++i) {
        const std::size_t size = 1000000 + sizes() % 3000000;
        files.push_back({"F" + std::to_string(i) + ".BIN", Pattern(size, static_cast<std::uint32_t>(100 + i), false)});
        // The old file is always the shorter, 500007 bytes against 1000000 for instance. Old and
        // new therefore never look alike, and a file written in part matches neither.
        old.push_back(Pattern(size / 2 + 7, static_cast<std::uint32_t>(200 + i), false));
    }
    const Bytes patch = MakePatch(root / "src", ref, files);
    WriteFile(root / "patch", patch, kSourceTime, 0644);
    // Each round starts from old files only, since a killed run may have left some of them new, or
    // temporary files behind.
    auto reset = [&] {
        fs::remove_all(install);
        fs::create_directories(install);
        WriteFile(install + "/REF.DAT", ref, kOldTime, 0644);
        for (std::size_t i = 0; i < files.size(); ++i) WriteFile(install + "/" + files[i].name, old[i], kOldTime, 0644);
    };

    // How long a whole run takes here, so that the kills fall across all of it.
    reset();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(RunMendkit(install, root / "patch").status, 0);
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

    // The seed is printed and recorded so that the delays of a failed run can be used again; where
    // a kill lands still depends on the speed of the machine.
    const unsigned seed = std::random_device{}();
    std::printf("kill test: seed %u, a whole run takes %lld us\n", seed, static_cast<long long>(whole.count()));
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    int oldSeen = 0, newSeen = 0;
    for (int round = 0; round < 16; ++round) {
        reset();
        // Every other kill falls near the end, where the staged files are moved into place.
        const auto span = static_cast<unsigned>(whole.count() + 1);
        // Even rounds spread over the whole run, odd ones from 80 to just under 120 percent of it.
        // With a span of 1000000 us an odd round waits 800000 to 1199999 us, so some kills may
        // come after the end, when all files must be new.
        const auto delay = std::chrono::microseconds(round % 2 == 0 ? random() % span
                                                                    : span * 4 / 5 + random() % (span * 2 / 5));
        const pid_t pid = StartMendkit(install, root / "patch");
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        int status = 0;
        // Waits until the process is gone before any file is read, so the files cannot change
        // during the comparison. Until this call its id stays taken, even if it ended early, so
        // the kill cannot hit another process.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(delay.count()) + " us");
        for (std::size_t i = 0; i < files.size(); ++i) {
            const Bytes now = ReadFile(install + "/" + files[i].name);
            // Either state is right for each file by itself: a kill between two moves leaves some
            // files new and the rest old.
            const bool isOld = now == old[i], isNew = now == files[i].content;
            EXPECT_TRUE(isOld || isNew) << files[i].name << " holds " << now.size() << " bytes";
            oldSeen += isOld;
            newSeen += isNew;
        }
        if (HasFailure()) break;
    }
    // Printed and not checked, because the split depends on timing. It tells whether the kills
    // fell where files were being replaced.
    std::printf("kill test: %d files found old, %d new\n", oldSeen, newSeen);
}

TEST(ApplySafetyBadInputs, EveryCollectedBadInputFailsTheScan) {
    TempDir out;
    const std::string destination = [&] {
        std::string d = out.path();
        // The destination is handed over with backslashes: "/tmp/x" becomes "\tmp\x".
        std::replace(d.begin(), d.end(), '/', '\\');
        return d;
    }();
    int files = 0;
    for (const auto& e : fs::directory_iterator(MENDKIT_BAD_INPUTS)) {
        SCOPED_TRACE(e.path().filename().string());
        ++files;
        ArcHeaderInfo header;
        // A file refused on opening has failed as it should, and there is no archive to scan or
        // close.
        if (ArcOpenForReading(e.path().c_str(), &header) != 1) continue;  // refused at once
        ArcScanReport report;
        EXPECT_EQ(ArcScan(ARC_SCAN_EXPAND, destination.c_str(), nullptr, nullptr, &report), 0);
        // Besides the result of 0 the report must name a problem, so a caller can tell what was
        // found.
        EXPECT_NE(report.problem, ARC_SCAN_SOUND);
        ArcClose();
    }
    // An empty folder would let the loop pass without testing a single input.
    EXPECT_GT(files, 0);
}

}  // namespace
