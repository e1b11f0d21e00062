// Tree patches: files stored under their paths with their modes and times, the folders they
// need, checked as a whole and applied all or nothing by mendkit; made by `mendpack patch -R`.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/apply_harness.h"
#include "archive/archive.h"
#include "archive/mendarc.h"
#include "fuzz/patch_edit.h"
#include "tests/support.h"
#include "archive/tree_writer.h"

#ifndef MENDKIT_STEPPED_PROGRAM
#error "MENDKIT_STEPPED_PROGRAM must name the mendkit with watched steps"
#endif

namespace {

using namespace harness;
using mktest::Pattern;
using mktest::TempDir;
using mktest::WriteFile;
namespace fs = std::filesystem;

// 946684800 is midnight UTC on 1 January 2000, so with 40 days added the old time is 10 February
// 2000. The new time is midnight UTC on 1 March 2004, the date the listings are checked for
// further down.
constexpr std::int64_t kOldTime = 946684800 + 86400 * 40;
constexpr std::int64_t kNewTime = 1078099200;

// The same tree without the folders' own times, which staging files in them changes.
Snapshot WithoutFolderTimes(Snapshot snap) {
    // The snapshot is taken by value, so the caller's copy keeps its times. Both sides of a
    // comparison have to pass through here, or a zeroed folder time meets a real one and they
    // differ.
    for (auto& [name, node] : snap)
        if (node.kind == 'd') node.mtimeNs = 0;
    return snap;
}

// Tells whether the last part of some path in the snapshot starts with mendkit's prefix for
// temporary names.
bool HasTemporaries(const Snapshot& snap) {
    for (const auto& [name, node] : snap) {
        const std::size_t slash = name.rfind('/');
        // Nine is the length of the prefix. In "etc/.mendkit-1" the last slash is at 3, so the
        // comparison starts at 4; a name without a slash is compared from 0. A part shorter than
        // nine characters just compares unequal.
        if (name.compare(slash == std::string::npos ? 0 : slash + 1, 9, ".mendkit-") == 0) return true;
    }
    return false;
}

// src/ holds the next release (bin/, doc/, etc/plugins/), install/ the one installed now: the
// update changes bin/tool, adds etc/ with etc/plugins/ and a file in each, and leaves doc/.
class TreePatch : public ::testing::Test {
protected:
    // Builds the new release, makes the patch from it once, then lays out the old installation. A
    // fatal failure on the way leaves before Reset, so install/ does not exist then.
    void SetUp() override {
        fs::create_directories(src_ + "/bin");
        fs::create_directories(src_ + "/doc");
        fs::create_directories(src_ + "/etc/plugins");
        WriteFile(src_ + "/REF", ref_, kNewTime, 0644);
        WriteFile(src_ + "/bin/tool", Pattern(90000, 2, false), kNewTime, 0755);
        WriteFile(src_ + "/doc/readme", Pattern(300, 3, true), kNewTime, 0644);
        WriteFile(src_ + "/etc/plugins/a.so", Pattern(5000, 4, false), kNewTime, 0750);
        WriteFile(src_ + "/etc/main.conf", Pattern(100, 5, true), kNewTime, 0600);
        // Nanoseconds that no FILESTATUS3 could carry.
        const timespec tool[2] = {{kNewTime, 123456789}, {kNewTime, 123456789}};
        // WriteFile is given whole seconds, so the fraction is set afterwards. It has to come back
        // to the nanosecond when the patch is applied.
        ASSERT_EQ(::utimensat(AT_FDCWD, (src_ + "/bin/tool").c_str(), tool, 0), 0);
        ::chmod((src_ + "/etc").c_str(), 0700);
        // Folder times come after the last file is written, because creating an entry in a folder
        // updates the folder's own time. The tests compare these times exactly with the installed
        // tree.
        for (const char* dir : {"/bin", "/doc", "/etc/plugins", "/etc"}) mktest::SetTimes(src_ + dir, kNewTime);
        // The command runs inside src/, so the stored paths start at bin, doc and etc. REF serves
        // as the reference file and is not itself stored among the files.
        const RunResult made = mktest::RunIn(src_, "mendpack patch -o ../patch -r REF -R bin doc etc");
        ASSERT_EQ(made.status, 0) << made.err;
        Reset();
    }

    // Brings back the old installation from nothing, so a test can apply the patch repeatedly.
    // bin/tool differs from the release in content, size, mode and time, doc/readme in time alone,
    // and etc/ is absent. The release and the patch are left as they are.
    void Reset() {
        fs::remove_all(install_);
        fs::create_directories(install_ + "/bin");
        fs::create_directories(install_ + "/doc");
        WriteFile(install_ + "/REF", ref_, kOldTime, 0644);
        WriteFile(install_ + "/bin/tool", Pattern(80000, 12, false), kOldTime, 0644);
        WriteFile(install_ + "/doc/readme", Pattern(300, 3, true), kOldTime, 0644);
    }

    // Runs the stepped mendkit on the patch from within install/. The variables go through env, so
    // they reach that one process and leave the environment of the test itself unchanged.
    RunResult RunStepped(const std::vector<std::string>& env) {
        std::vector<std::string> argv = {"/usr/bin/env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(MENDKIT_STEPPED_PROGRAM);
        argv.push_back(patch_);
        return mktest::RunProgram(argv, install_);
    }

    // Must stay the first member: members are initialised in the order they are declared, and the
    // three paths below are built from it. It is also destroyed last.
    TempDir root_;
    const std::string src_ = root_ / "src";
    const std::string install_ = root_ / "install";
    const std::string patch_ = root_ / "patch";
    const mktest::Bytes ref_ = Pattern(100, 1, true);
};

// The whole installed tree is compared with the release, folders included, so a wrong mode, a
// wrong time or a stray file fails here without a check of its own.
TEST_F(TreePatch, EveryFileLandsInItsFolderWithItsModeAndTimeAndNewFoldersAreMade) {
    const RunResult run = RunMendkit(install_, patch_);
    ASSERT_EQ(run.status, 0) << run.out;
    for (const char* line : {" - .\\bin\\tool\n", " - .\\etc\\plugins\\a.so\n", " - .\\etc\\main.conf\n"})
        EXPECT_NE(run.out.find(line), std::string::npos) << run.out;

    Snapshot expected = SnapTree(src_);
    // REF has the same bytes and mode on both sides but keeps its old time in the installation, so
    // the expectation is moved to that time, converted from seconds to nanoseconds.
    expected.at("REF").mtimeNs = kOldTime * 1000000000;  // not in the patch
    EXPECT_EQ(SnapTree(install_), expected);
    // The comparison above would also pass if both trees had lost the fraction, so the exact value
    // is spelled out once.
    EXPECT_EQ(SnapTree(install_).at("bin/tool").mtimeNs, kNewTime * 1000000000 + 123456789);
    // Nothing lands flat at the top.
    EXPECT_FALSE(fs::exists(install_ + "/tool"));
    EXPECT_FALSE(fs::exists(install_ + "/a.so"));
}

TEST_F(TreePatch, TimesAreTheSameInstantWhateverTheTimeZone) {
    // In a POSIX zone string the sign is reversed: "XYZ-5" lies five hours ahead of UTC. The patch
    // was made in SetUp before the zone changed, so a time kept as local time would come out
    // shifted.
    const mktest::TimeZone zone("XYZ-5");
    ASSERT_EQ(RunMendkit(install_, patch_).status, 0);
    EXPECT_EQ(mktest::MtimeOf(install_ + "/etc/main.conf"), kNewTime);
}

// Every path is checked before anything changes: what stands in the installation on the way
// to a file or folder of the patch.
TEST_F(TreePatch, PathsThatCannotBeWrittenAreRefusedBeforeAnythingChanges) {
    // Stands beside install/, where a followed link could put files without the snapshot of
    // install/ showing it.
    const std::string outside = root_ / "outside";
    struct Case {
        const char* what;
        std::function<void()> setup;
        // Part of the output that names the path which stopped the run, written with mendkit's
        // backslashes.
        const char* message;
    };
    const std::vector<Case> cases = {
        {"a file where a new folder must go", [&] { WriteFile(install_ + "/etc", Pattern(5, 1, true)); },
         "Could not write .\\etc"},
        {"a file where an inner folder must go",
         [&] {
             fs::create_directories(install_ + "/etc");
             WriteFile(install_ + "/etc/plugins", Pattern(5, 1, true));
         },
         "Could not write .\\etc\\plugins"},
        {"a folder where a file must go", [&] { fs::create_directories(install_ + "/etc/main.conf/x"); },
         "Could not write .\\etc\\main.conf"},
        {"a link on the way that leads outside",
         [&] {
             fs::create_directories(outside);
             fs::create_directory_symlink(outside, install_ + "/etc");
         },
         "Could not write .\\etc"},
        {"a link on the way that leads to a file",
         [&] { fs::create_symlink("doc/readme", install_ + "/etc"); }, "Could not write .\\etc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        // Clears what an earlier case left, so that the check at the end of the loop concerns the
        // case that made the folder.
        fs::remove_all(outside);
        c.setup();
        // Taken after the setup, since the obstacle belongs to the state that has to survive the
        // refusal.
        const Snapshot before = SnapTree(install_);
        const RunResult run = RunMendkit(install_, patch_);
        // Status 5 stands in these tests for a path that cannot be written; damaged patches are
        // expected to give 4.
        EXPECT_EQ(run.status, 5) << run.out;
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find(" - "), std::string::npos) << "nothing is unpacked";
        EXPECT_EQ(SnapTree(install_), before);
        // Only the case with the outward link creates this folder. It has to be still empty, or
        // the run wrote through the link.
        if (fs::exists(outside)) {
            EXPECT_TRUE(fs::is_empty(outside));
        }
    }
}

// The counterpart of the refused links: this target is relative and stays inside the installation.
// The link itself must survive, not be replaced by a real folder, and the files must arrive in the
// folder it points to.
TEST_F(TreePatch, LinkToAFolderInsideTheInstallationIsFollowed) {
    fs::create_directories(install_ + "/real-etc");
    fs::create_directory_symlink("real-etc", install_ + "/etc");
    const RunResult run = RunMendkit(install_, patch_);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(fs::is_symlink(install_ + "/etc"));
    EXPECT_EQ(mktest::ReadFile(install_ + "/real-etc/plugins/a.so"), mktest::ReadFile(src_ + "/etc/plugins/a.so"));
}

// The commit fails on the last file: the files put in place are old again and the folders the
// run made are gone.
TEST_F(TreePatch, CommitThatFailsPartWayLeavesTheTreeAsItWas) {
    const Snapshot before = SnapTree(install_);
    // Once the journal step is reached, the command swaps doc/readme for a folder that is not
    // empty. A file cannot be renamed over such a folder, so the commit fails after the journal
    // exists and has to be rolled back.
    const RunResult run = RunStepped({"MENDKIT_TEST_ON=journal", "MENDKIT_TEST_RUN=rm doc/readme && mkdir -p doc/readme/x"});
    EXPECT_EQ(run.status, 5) << run.out;
    // The expected tree is the old one with the change made by the command worked in: doc/readme
    // as a file is gone, and the two folders are taken over as they are found now.
    Snapshot expected = before;
    Snapshot now = SnapTree(install_);
    expected.erase("doc/readme");
    for (const char* made : {"doc/readme", "doc/readme/x"}) {
        // Checked before the lookup below, because the index operator would add an empty entry to
        // both snapshots for a missing folder and the comparison would still pass.
        ASSERT_EQ(now.count(made), 1u) << made;
        expected[made] = now[made];
    }
    EXPECT_EQ(WithoutFolderTimes(now), WithoutFolderTimes(expected));
    EXPECT_FALSE(fs::exists(install_ + "/etc"));
}

// Killed before any step of a run: the next run leaves every file and folder old, or every one
// new, and nothing of mendkit's anywhere in the tree.
TEST_F(TreePatch, StoppedAtEveryStepRecoveryLeavesTheWholeTreeOldOrNew) {
    // The two permitted outcomes are recorded first, the old tree untouched and the new one from a
    // plain run. Every interrupted run is then measured against them.
    const Snapshot before = WithoutFolderTimes(SnapTree(install_));
    ASSERT_EQ(RunMendkit(install_, patch_).status, 0);
    const Snapshot after = WithoutFolderTimes(SnapTree(install_));
    Reset();
    const std::string stepsFile = root_ / "steps";
    // An uninterrupted run writes one line per step to this file. The number of lines is the range
    // of stopping points for the loop below.
    ASSERT_EQ(RunStepped({"MENDKIT_TEST_STEPS=" + stepsFile}).status, 0);
    std::size_t steps = 0;
    {
        std::istringstream in(mktest::ReadText(stepsFile));
        for (std::string line; std::getline(in, line);) ++steps;
    }
    // Guards against an empty or nearly empty step file, with which the loop would pass having
    // tested next to nothing.
    ASSERT_GT(steps, 5u);
    int finished = 0;
    for (std::size_t stop = 1; stop <= steps; ++stop) {
        SCOPED_TRACE("stopped before step " + std::to_string(stop));
        Reset();
        // The death by SIGKILL is checked as well: a run that ended by itself would mean the stop
        // was never reached, and the recovery would have nothing to prove.
        ASSERT_EQ(RunStepped({"MENDKIT_TEST_STOP_AT=" + std::to_string(stop)}).signal, SIGKILL);
        const RunResult recover = mktest::RunIn(root_.path(), "mendpack recover install");
        EXPECT_EQ(recover.status, 0) << recover.err;
        // Adds one when the recovery reports that it carried the commit through instead of undoing
        // it.
        finished += recover.out.find("was finished") != std::string::npos;
        const Snapshot now = WithoutFolderTimes(SnapTree(install_));
        EXPECT_TRUE(now == after || now == before) << "neither all old nor all new";
        EXPECT_FALSE(HasTemporaries(now));
        // Ends at the first failing step, as later ones would mostly repeat the same failure.
        if (HasFailure()) break;
    }
    // Some stops have to fall late enough for recovery to complete the update. Without this, a
    // recovery that put back the old tree every time would pass the loop.
    EXPECT_GT(finished, 0);
}

// Patches the writer never makes: edited with the library's own record code.
class TreeRecords : public mktest::InTempDir {
protected:
    void SetUp() override {
        WriteFile("REF", mktest::ToBytes("reference"));
        WriteFile("one", Pattern(700, 1, true), kNewTime, 0755);
        WriteFile("two", Pattern(70000, 2, false), kNewTime, 0644);
        fs::create_directories("inst");
        WriteFile("inst/REF", mktest::ToBytes("reference"));
    }
    // A patch of tree entries, each {source, stored name}.
    void Build(const std::vector<std::pair<const char*, const char*>>& files) {
        // The library calls take no handle: the open patch is state inside the library, so open,
        // add and close must follow one another for one patch at a time. ARC_CREATE lets a test
        // build the same name again in a loop.
        ASSERT_EQ(ArcOpenPatch("patch", ARC_CREATE, "REF", nullptr, nullptr), PATCH_OK);
        for (const auto& [source, name] : files) ASSERT_EQ(ArcAddTreeFile(source, name, 1), 1) << name;
        ASSERT_EQ(ArcClose(), 1);
    }
    // The patch path is relative to inst, where mendkit runs, hence the step up.
    RunResult Apply() { return RunMendkit((fs::current_path() / "inst").string(), "../patch"); }
};

TEST_F(TreeRecords, WriterRefusesPathsThatLeaveTheInstallation) {
    ASSERT_EQ(ArcOpenPatch("patch", ARC_CREATE, "REF", nullptr, nullptr), PATCH_OK);
    // Stored names use the backslash between parts. Even "a\..\one" is refused, although it would
    // resolve to a place inside, and so are a forward slash, a trailing separator and a control
    // byte.
    for (const char* name : {"..\\one", "a\\..\\one", "\\one", "C:\\one", "a\\\\one", "a\\.\\one", "a\\", "a/b", "a\\b\x01"})
        EXPECT_EQ(ArcAddTreeFile("one", name, 1), 0) << name;
    // The refusals must leave the open patch usable, so a sound path is still accepted afterwards.
    EXPECT_EQ(ArcAddTreeFile("one", "a\\b\\one", 1), 1);
    ArcClose();
}

// The tree writer puts records handed in any order where the format wants them: the same bytes
// as the library's calls made one by one in that order, a patch mendkit applies.
TEST_F(TreeRecords, TreeWriterWritesRecordsInTheFormatsOrderWhateverTheOrderHanded) {
    fs::create_directories("src/d/e");
    fs::create_directories("inst/old/sub");
    WriteFile("inst/old/gone", mktest::ToBytes("gone"));
    ASSERT_EQ(ArcOpenPatch("patch", ARC_CREATE, "REF", nullptr, nullptr), PATCH_OK);
    ASSERT_EQ(ArcAddTreeTop("src"), 1);
    ASSERT_EQ(ArcAddTreeFolder("src\\d", "d"), 1);
    ASSERT_EQ(ArcAddTreeFolder("src\\d\\e", "d\\e"), 1);
    ASSERT_EQ(ArcAddTreeFile("one", "d\\e\\one", 1), 1);
    ASSERT_EQ(ArcAddTreeFile("two", "d\\two", 1), 1);
    ASSERT_EQ(ArcAddTreeRemoval("old\\gone"), 1);
    ASSERT_EQ(ArcAddTreeFolderRemoval("old\\sub"), 1);
    ASSERT_EQ(ArcAddTreeFolderRemoval("old"), 1);
    ASSERT_EQ(ArcClose(), 1);
    const mktest::Bytes inOrder = mktest::ReadFile("patch");

    // Handed backwards; the folder removals once as listed (parents first), once deepest first.
    const auto handBackwards = [](ArcTreeWriter& writer, bool parentsFirst) {
        writer.AddFolderRemoval(parentsFirst ? "old" : "old\\sub");
        writer.AddFolderRemoval(parentsFirst ? "old\\sub" : "old");
        writer.AddRemoval("old\\gone");
        writer.AddFile("one", "d\\e\\one", nullptr, nullptr);
        writer.AddFolder("src\\d\\e", "d\\e");
        writer.AddFolder("src\\d", "d");
        writer.AddFile("two", "d\\two", nullptr, nullptr);
        writer.SetTop("src");
    };
    for (const bool parentsFirst : {true, false}) {
        SCOPED_TRACE(parentsFirst ? "folder removals parents first" : "deepest first");
        ASSERT_EQ(ArcOpenPatch("patch", ARC_CREATE, "REF", nullptr, nullptr), PATCH_OK);
        ArcTreeWriter writer;
        handBackwards(writer, parentsFirst);
        ASSERT_EQ(writer.Write(2, nullptr, nullptr), 1);
        ASSERT_EQ(ArcClose(), 1);
        EXPECT_TRUE(mktest::ReadFile("patch") == inOrder);
    }
    // Into an Archive of its own, while the C-style calls have another open for writing: the
    // same bytes there, and nothing in the other.
    {
        ASSERT_EQ(ArcOpenPatch("other", ARC_CREATE, "REF", nullptr, nullptr), PATCH_OK);
        arc::Archive archive;
        ASSERT_TRUE(archive.CreatePatch("held", "REF", nullptr, nullptr).ok());
        ArcTreeWriter writer;
        handBackwards(writer, true);
        const arc::ArcStatus written = writer.Write(archive, 2, nullptr, nullptr);
        EXPECT_TRUE(written.ok()) << written.message;
        ASSERT_TRUE(archive.Close().ok());
        ASSERT_EQ(ArcClose(), 1);
        EXPECT_TRUE(mktest::ReadFile("held") == inOrder);
        EXPECT_EQ(fs::file_size("other"), PATCHHEADER_SIZE);
    }
    const RunResult run = Apply();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(fs::exists("inst/d/e/one"));
    EXPECT_FALSE(fs::exists("inst/old"));
}

// A record that cannot be added stops the writing and is named by its tag; of a run of files,
// the run's first is where it stopped.
TEST_F(TreeRecords, TreeWriterNamesTheRecordThatCouldNotBeAdded) {
    struct Case {
        const char* what;
        const char* folderSource;  // of the folder record, tag 0
        const char* secondFile;    // tag 2, behind "one" (tag 1)
        std::size_t failed, stopped;
        int error;  // the system's reason, where a call of the system failed
    } cases[] = {
        {"a folder that is none", "one", "two", 0, 0, 0},
        {"a file that cannot be read", "src", "missing", 2, 1, ENOENT},
    };
    fs::create_directories("src");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(ArcOpenPatch("patch", ARC_CREATE, "REF", nullptr, nullptr), PATCH_OK);
        ArcTreeWriter writer;
        writer.AddFolder(c.folderSource, "d", 0);
        writer.AddFile("one", "d\\one", nullptr, nullptr, 1);
        writer.AddFile(c.secondFile, "d\\two", nullptr, nullptr, 2);
        std::vector<std::size_t> written;
        const auto told = [](std::size_t tag, int added, int, void* context) {
            if (added == 1) static_cast<std::vector<std::size_t>*>(context)->push_back(tag);
            return added;
        };
        EXPECT_EQ(writer.Write(1, told, &written), 0);
        ArcClose();
        EXPECT_EQ(writer.Failed(), c.failed);
        EXPECT_EQ(writer.Stopped(), c.stopped);
        EXPECT_EQ(written.size(), c.failed) << "the records ahead of the one that failed";

        // Into an Archive held by handle: the same places, and the status says why.
        arc::Archive archive;
        ASSERT_TRUE(archive.CreatePatch("held", "REF", nullptr, nullptr).ok());
        written.clear();
        const arc::ArcStatus status = writer.Write(archive, 1, told, &written);
        EXPECT_EQ(status.code, arc::ArcCode::kWriteFailed);
        EXPECT_EQ(status.error, c.error);
        EXPECT_EQ(writer.Failed(), c.failed);
        EXPECT_EQ(writer.Stopped(), c.stopped);
        EXPECT_EQ(written.size(), c.failed);
    }
}

TEST_F(TreeRecords, PathsAndLengthsThatDoNotHoldAreRefusedAndChangeNothing) {
    struct Case {
        const char* what;
        std::function<void(mktest::Bytes&)> edit;  // of the built patch
        int status;
    };
    using patchedit::Records;
    // Finds the first record of a type, starting behind the patch header. The function returns a
    // value, so it cannot use a fatal assertion; it records a failure and hands back an empty
    // record.
    const auto firstOf = [](const mktest::Bytes& file, std::uint16_t type) {
        for (const patchedit::RecordAt& r : Records(file, PATCHHEADER_SIZE))
            if (r.header.recordType == type) return r;
        ADD_FAILURE() << "no record of type " << type;
        return patchedit::RecordAt{};
    };
    const auto renamed = [&](const char* name) {
        // The name is captured by value because the parameter is gone by the time the edit runs.
        // The lookup can be captured by reference, as it lives until the end of the test.
        return [&, name](mktest::Bytes& file) {
            ASSERT_TRUE(patchedit::RewriteInfo(file, firstOf(file, REC_TREE_ENTRY).offset,
                                               [&](mktest::Bytes& info) { patchedit::SetInfoName(info, name); }));
        };
    };
    // Makes an edit that shifts the 64-bit length in the metadata record. The sum is unsigned and
    // wraps, so adding the value with all bits set takes one away: 700 becomes 699.
    const auto metaLength = [&](std::uint64_t delta) {
        return [&, delta](mktest::Bytes& file) {
            const mktest::RecordAt meta = [&] {
                for (const mktest::RecordAt& r : mktest::WalkRecords(file, PATCHHEADER_SIZE))
                    if (r.recordType == REC_FILE_META) return r;
                return mktest::RecordAt{};
            }();
            // The length is held as two 32-bit halves, the low one at 16 and the high one at 20.
            // Adding 4 GiB to 700 leaves the low half at 700 and turns the high half from 0 to 1.
            file = mktest::ReplaceRecordContent(file, meta, [&](mktest::Bytes& bytes) {
                const std::uint64_t length =
                    (std::uint64_t{mktest::Load32(bytes, 20)} << 32 | mktest::Load32(bytes, 16)) + delta;
                mktest::Store32(bytes, 16, static_cast<std::uint32_t>(length));
                mktest::Store32(bytes, 20, static_cast<std::uint32_t>(length >> 32));
            });
        };
    };
    const std::vector<Case> cases = {
        {"a .. part", renamed("a\\..\\..\\one"), 4},
        {"an absolute path", renamed("\\tmp\\one"), 4},
        {"a control byte", renamed("a\\o\x07ne"), 4},
        {"an empty part", renamed("a\\\\one"), 4},
        // The low 32 bits agree: only the 64-bit length tells.
        {"a length 4 GiB longer than the data", metaLength(std::uint64_t{1} << 32), 4},
        {"a length one byte short", metaLength(~std::uint64_t{0}), 4},
        {"the metadata record taken away",
         [&](mktest::Bytes& file) {
             const patchedit::RecordAt meta = firstOf(file, REC_FILE_META);
             // The record ends after its header and its stored bytes. Both are cut out, which
             // leaves the tree entry without the metadata that belongs before it.
             const std::size_t end = meta.offset + RECORDHEADER_SIZE + meta.header.storedLength;
             file.erase(file.begin() + static_cast<std::ptrdiff_t>(meta.offset),
                        file.begin() + static_cast<std::ptrdiff_t>(end));
         },
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a newly built sound patch, so one edit never adds to another.
        Build({{"one", "a\\one"}});
        mktest::Bytes file = mktest::ReadFile("patch");
        c.edit(file);
        WriteFile("patch", file);
        const Snapshot before = SnapTree("inst");
        const RunResult run = Apply();
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_EQ(SnapTree("inst"), before);
    }
}

TEST_F(TreeRecords, PatchThatPutsAFileWhereItNeedsAFolderIsRefused) {
    // The clash is tried in both orders, file first and folder first, so it has to be found
    // whichever entry comes first. "A\b" against "a" also shows that names are matched without
    // regard to case. A refused run leaves inst unchanged, so no reset is needed between the two.
    for (const auto& order : {std::vector<std::pair<const char*, const char*>>{{"one", "a"}, {"two", "A\\b"}},
                              std::vector<std::pair<const char*, const char*>>{{"two", "a\\b"}, {"one", "a"}}}) {
        Build(order);
        const RunResult run = Apply();
        EXPECT_EQ(run.status, 5) << run.out;
        EXPECT_EQ(SnapTree("inst").size(), 1u);  // REF alone
    }
}

TEST_F(TreeRecords, ListShowsPathsAndFlatPatchOfFolderNamesWarnsThatItUnpacksFlat) {
    fs::create_directories("bin");
    WriteFile("bin/tool", Pattern(10, 1, true));
    // Without -R the folders are not kept as part of the patch's layout. This is permitted, so the
    // status stays 0 and the notice goes to the error stream; the run with -R below must leave
    // that stream empty.
    const RunResult flat = mktest::RunIn(fs::current_path(), "mendpack patch -o flat -r REF bin/tool");
    EXPECT_EQ(flat.status, 0);
    EXPECT_NE(flat.err.find("bin/tool: warning: stored with its folders, it unpacks flat"), std::string::npos) << flat.err;
    const RunResult tree = mktest::RunIn(fs::current_path(), "mendpack patch -o tree -r REF -R bin");
    EXPECT_EQ(tree.status, 0) << tree.err;
    EXPECT_EQ(tree.err, "");
    const RunResult list = mktest::RunIn(fs::current_path(), "mendpack list tree");
    EXPECT_NE(list.out.find("bin\\tool"), std::string::npos) << list.out;
    // The undo patch carries the file under its path.
    const RunResult undo = mktest::RunIn(fs::current_path(), "mendpack undo tree -o undo && mendpack list undo");
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_NE(undo.out.find("  restores bin\\tool\n"), std::string::npos) << undo.out;
}

}  // namespace

namespace {

// Two releases with folders: `mendpack diff` makes one tree patch that turns the old into the
// new, every change in its folder, changed files rebuilt from their old version.
TEST(TreeDiff, OnePatchTurnsTheOldTreeIntoTheNewOne) {
    TempDir root;
    const std::string oldDir = root / "old", newDir = root / "new", inst = root / "inst";
    for (const std::string& d : {oldDir, newDir})
        for (const char* sub : {"/bin", "/doc", "/lib"}) fs::create_directories(d + sub);
    fs::create_directories(newDir + "/etc/plugins");
    const mktest::Bytes tool = Pattern(200000, 1, false);
    mktest::Bytes newTool = tool;
    // One flipped byte in 200000 makes the new tool a clear case for a delta. XOR with a value
    // other than zero is certain to change it.
    newTool[5000] ^= 0x55;
    for (const std::string& d : {oldDir, newDir}) {
        WriteFile(d + "/REF", Pattern(50, 2, true), kOldTime, 0644);
        WriteFile(d + "/doc/same", Pattern(500, 3, true), kOldTime, 0644);
    }
    WriteFile(oldDir + "/bin/tool", tool, kOldTime, 0755);
    WriteFile(newDir + "/bin/tool", newTool, kNewTime, 0755);
    WriteFile(oldDir + "/doc/readme", Pattern(300, 4, true), kOldTime, 0644);
    WriteFile(newDir + "/doc/readme", Pattern(300, 4, true), kOldTime, 0755);  // mode alone
    WriteFile(oldDir + "/lib/libx.so.1.1", Pattern(9000, 5, false), kOldTime, 0644);
    // The same 9000 bytes as version 1.1 under a new name, so the patch has to find its base in a
    // file with another name and remove that file as well.
    WriteFile(newDir + "/lib/libx.so.1.2", Pattern(9000, 5, false), kNewTime, 0644);
    WriteFile(newDir + "/etc/plugins/p.so", Pattern(700, 6, false), kNewTime, 0640);
    // A folder the new release drops, with a folder and files in it.
    fs::create_directories(oldDir + "/gone/deeper");
    WriteFile(oldDir + "/gone/x.txt", Pattern(40, 7, true), kOldTime, 0644);
    WriteFile(oldDir + "/gone/deeper/y.txt", Pattern(40, 8, true), kOldTime, 0600);
    fs::permissions(newDir + "/etc/plugins", static_cast<fs::perms>(0750));
    // Set after the tree is complete, since adding files changes the times of their folders. The
    // permissions call above does not touch them.
    for (const char* sub : {"/bin", "/doc", "/lib", "/etc/plugins", "/etc"}) mktest::SetTimes(newDir + sub, kNewTime);
    fs::copy(oldDir, inst, fs::copy_options::recursive);
    // fs::copy does not carry the times over, so the copy gets them set by hand. REF and doc/same
    // need it most: the patch leaves them alone, yet they must equal the new release in the
    // comparison after the update.
    const auto steadyTimes = [&] {
        for (const char* f : {"/REF", "/bin/tool", "/doc/readme", "/doc/same", "/lib/libx.so.1.1",
                              "/gone/x.txt", "/gone/deeper/y.txt", "/gone/deeper", "/gone", "/bin",
                              "/doc", "/lib"})
            mktest::SetTimes(inst + f, kOldTime);
    };
    steadyTimes();

    // The output of both commands ends up in one string, so the checks below cover the report of
    // the diff and the listing alike.
    const RunResult made = mktest::RunIn(root.path(), "mendpack diff -v -o patch -r REF old new && mendpack list patch");
    ASSERT_EQ(made.status, 0) << made.err;
    // The summary counts files apart from the folders and removals.
    EXPECT_NE(made.out.find("patch: 4 files, 210000 bytes, 5 folders, 5 removals\n"), std::string::npos) << made.out;
    EXPECT_NE(made.out.find("bin\\tool  (delta from bin\\tool)"), std::string::npos) << made.out;
    EXPECT_NE(made.out.find("lib\\libx.so.1.2  (delta from lib\\libx.so.1.1)"), std::string::npos) << made.out;
    EXPECT_EQ(made.out.find("doc\\same"), std::string::npos) << "files alike are left out";
    EXPECT_EQ(made.err, "");

    // What the patch makes and removes is listed beside its files, in text and JSON, and
    // `test --install` says of each whether something stands there now.
    const RunResult shown = mktest::RunIn(root.path(), "mendpack list --json patch && mendpack test patch --install inst");
    ASSERT_EQ(shown.status, 0) << shown.err;
    for (const char* line :
         {"  2004-03-01 00:00:00  0750  etc\\plugins\\  (folder)\n", "-     gone\\  (removed)\n",
          "-     lib\\libx.so.1.1  (removed)\n"})
        EXPECT_NE(made.out.find(line), std::string::npos) << line << made.out;
    // In the raw strings two backslashes are two characters, the JSON escape for one. In the
    // ordinary strings the same spelling means a single backslash.
    for (const char* part :
         {R"({"name": "etc\\plugins", "mode": "0750", "date": "2004-03-01", "time": "00:00:00"})",
          R"({"name": "gone", "folder": true})", R"({"name": "lib\\libx.so.1.1", "folder": false})",
          "  etc\\plugins\\ -> .\\etc\\plugins\\ (a folder, new)\n", "  gone\\ -> .\\gone\\ (removed)\n",
          "  lib\\libx.so.1.1 -> .\\lib\\libx.so.1.1 (removed)\n"})
        EXPECT_NE(shown.out.find(part), std::string::npos) << part << shown.out;

    // A folder where a file is to be removed: refused before anything changes.
    fs::rename(inst + "/lib/libx.so.1.1", root / "keep");
    fs::create_directories(inst + "/lib/libx.so.1.1/x");
    const Snapshot refusedBefore = SnapTree(inst);
    const RunResult refused = RunMendkit(inst, "../patch");
    EXPECT_EQ(refused.status, 5) << refused.out;
    EXPECT_NE(refused.out.find("Could not write .\\lib\\libx.so.1.1"), std::string::npos) << refused.out;
    EXPECT_EQ(SnapTree(inst), refusedBefore);
    fs::remove_all(inst + "/lib/libx.so.1.1");
    fs::rename(root / "keep", inst + "/lib/libx.so.1.1");

    // Taken only now, because moving the library away and back gave lib/ a new time. The undo
    // patch has to restore exactly this state.
    const Snapshot before = SnapTree(inst);
    // Has to run before the update, while the old files it saves are still in the installation.
    const RunResult undoMade = mktest::RunIn(inst, "mendpack undo ../patch -o ../undo");
    ASSERT_EQ(undoMade.status, 0) << undoMade.err;
    EXPECT_NE(undoMade.out.find("  removes etc\\plugins\\p.so\n"), std::string::npos) << undoMade.out;
    EXPECT_NE(undoMade.out.find("  restores lib\\libx.so.1.1\n"), std::string::npos) << undoMade.out;
    EXPECT_NE(undoMade.out.find("  restores gone\\deeper\\y.txt\n"), std::string::npos) << undoMade.out;
    // The inner folder is listed before the outer one, since a folder can be removed only once it
    // is empty.
    EXPECT_NE(undoMade.out.find("  removes etc\\plugins\\\n  removes etc\\\n"), std::string::npos) << undoMade.out;
    const RunResult run = RunMendkit(inst, "../patch");
    ASSERT_EQ(run.status, 0) << run.out;
    const Snapshot expected = SnapTree(newDir);
    EXPECT_EQ(SnapTree(inst), expected);  // libx.so.1.1 and gone/ removed

    // The undo patch gives back every file and folder with its mode and time, and removes
    // what the patch made.
    const RunResult undone = RunMendkit(inst, "../undo");
    ASSERT_EQ(undone.status, 0) << undone.out;
    EXPECT_EQ(SnapTree(inst), before);

    // Killed before any step: the next run leaves all old or all new, the removal included.
    const std::string stepsFile = root / "steps";
    // Rebuilds the installation from the old release. The recorded state before the update still
    // fits it once folder times are set aside.
    const auto reset = [&] {
        fs::remove_all(inst);
        fs::copy(oldDir, inst, fs::copy_options::recursive);
        steadyTimes();
    };
    const auto stepped = [&](const std::string& env) {
        return mktest::RunProgram({"/usr/bin/env", env, MENDKIT_STEPPED_PROGRAM, "../patch"}, inst);
    };
    reset();
    ASSERT_EQ(stepped("MENDKIT_TEST_STEPS=" + stepsFile).status, 0);
    const std::size_t steps = [&] {
        std::istringstream in(mktest::ReadText(stepsFile));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }();
    for (std::size_t stop = 1; stop <= steps; ++stop) {
        SCOPED_TRACE("stopped before step " + std::to_string(stop));
        reset();
        ASSERT_EQ(stepped("MENDKIT_TEST_STOP_AT=" + std::to_string(stop)).signal, SIGKILL);
        const RunResult recover = mktest::RunIn(root.path(), "mendpack recover inst");
        EXPECT_EQ(recover.status, 0) << recover.err;
        // Folder times are left out at first because a run that is undone may already have changed
        // them by staging files.
        const Snapshot now = WithoutFolderTimes(SnapTree(inst));
        EXPECT_TRUE(now == WithoutFolderTimes(expected) || now == WithoutFolderTimes(before))
            << "neither all old nor all new";
        // A commit finished by the recovery gives every folder its time, the installation's too.
        if (now == WithoutFolderTimes(expected)) {
            EXPECT_EQ(SnapTree(inst), expected);
            // The snapshot of inst does not contain inst itself, so the parent folder is read to
            // compare its time with that of the new release.
            Snapshot top = Snap(root.path());
            EXPECT_EQ(top["inst"].mtimeNs, top["new"].mtimeNs);
        }
        EXPECT_FALSE(HasTemporaries(now));
        if (HasFailure()) break;
    }
}

// The record of the installation's own folder: one that does not hold, or stands between a
// metadata record and its entry, is damage, and nothing changes, the folder's time included.
TEST(TreeDiff, UnsoundRecordOfTheInstallationsFolderChangesNothing) {
    TempDir root;
    const std::string oldDir = root / "old", newDir = root / "new", inst = root / "inst";
    for (const std::string& d : {oldDir, newDir}) {
        fs::create_directories(d + "/bin");
        WriteFile(d + "/REF", Pattern(50, 2, true), kOldTime, 0644);
    }
    WriteFile(oldDir + "/bin/tool", Pattern(3000, 1, false), kOldTime, 0755);
    WriteFile(newDir + "/bin/tool", Pattern(3000, 9, false), kNewTime, 0755);
    ASSERT_EQ(mktest::RunIn(root.path(), "mendpack diff -q -o patch -r REF old new").status, 0);
    const mktest::Bytes patch = mktest::ReadFile(root / "patch");
    // Finds the record for the installation's own folder. Its position is valid for the bytes
    // passed in and no longer after an edit that moves them.
    const auto top = [&](const mktest::Bytes& file) {
        for (const mktest::RecordAt& r : mktest::WalkRecords(file, PATCHHEADER_SIZE))
            if (r.recordType == REC_TREE_TOP) return r;
        ADD_FAILURE() << "no record of the installation's folder";
        return mktest::RecordAt{};
    };
    // Turns an edit of the record's content into a function on the whole patch, the shape the
    // cases use. The edit is copied in, as the parameter does not outlive this call.
    const auto content = [&](std::function<void(mktest::Bytes&)> edit) {
        return [edit](const mktest::Bytes& file, const mktest::RecordAt& r) {
            return mktest::ReplaceRecordContent(file, r, edit);
        };
    };
    struct Case {
        const char* what;
        std::function<mktest::Bytes(const mktest::Bytes&, const mktest::RecordAt&)> edit;
    };
    const std::vector<Case> cases = {
        {"a byte short", content([](mktest::Bytes& b) { b.pop_back(); })},
        {"a mode above 07777", content([](mktest::Bytes& b) { mktest::Store32(b, 0, 010000); })},
        {"nanoseconds of a whole second", content([](mktest::Bytes& b) { mktest::Store32(b, 12, 1000000000); })},
        {"between a metadata record and its entry",
         [](const mktest::Bytes& file, const mktest::RecordAt& r) {
             // The record is copied out before it is cut, and its bytes are not altered: its place
             // alone makes the patch unsound.
             const mktest::Bytes record(file.begin() + static_cast<std::ptrdiff_t>(r.offset),
                                        file.begin() + static_cast<std::ptrdiff_t>(r.end()));
             mktest::Bytes out = file;
             out.erase(out.begin() + static_cast<std::ptrdiff_t>(r.offset),
                       out.begin() + static_cast<std::ptrdiff_t>(r.end()));
             // The patch is walked again because the cut may have shifted the records behind it.
             // Inserting at the end of the first metadata record puts the moved one directly
             // before the entry which that metadata describes.
             for (const mktest::RecordAt& m : mktest::WalkRecords(out, PATCHHEADER_SIZE))
                 if (m.recordType == REC_FILE_META) {
                     out.insert(out.begin() + static_cast<std::ptrdiff_t>(m.end()), record.begin(), record.end());
                     break;
                 }
             return out;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(inst);
        fs::copy(oldDir, inst, fs::copy_options::recursive);
        mktest::SetTimes(inst + "/bin", kOldTime);
        // The installation's folder is set last, after everything in it has been created, so that
        // its time is a known value to check against.
        mktest::SetTimes(inst, kOldTime);
        const Snapshot before = SnapTree(inst);
        WriteFile(root / "bad", c.edit(patch, top(patch)));
        const RunResult run = RunMendkit(inst, "../bad");
        EXPECT_EQ(run.status, 4) << run.out;
        EXPECT_EQ(SnapTree(inst), before);
        // Checked separately, because the snapshot covers what is inside the folder but not the
        // folder's own time.
        EXPECT_EQ(mktest::MtimeOf(inst), kOldTime);
    }
}

// A path that is a folder in one release and a file or link in the other: refused when the
// patch is made, rather than made into a patch that every installation refuses.
TEST(TreeDiff, PathThatIsAFolderInOneReleaseAndNotInTheOtherIsRefused) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> makeOld, makeNew;
    };
    // The three makers share one signature, so a case can pair any two of them as the old and the
    // new state of the same path.
    const auto file = [](const std::string& p) { WriteFile(p, Pattern(10, 1, true), kOldTime, 0644); };
    const auto folder = [&](const std::string& p) {
        fs::create_directories(p);
        file(p + "/inside");
    };
    // The target is relative to bin/, where there is no REF, so the link dangles. The conflict has
    // to be seen from the link itself, not from what it leads to.
    const auto link = [](const std::string& p) { fs::create_symlink("REF", p); };
    const std::vector<Case> cases = {
        {"a file becomes a folder", file, folder},
        {"a folder becomes a file", folder, file},
        {"a folder becomes a link", folder, link},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Created inside the loop, so each case has its own empty root and no patch from an
        // earlier one can be found at the end.
        TempDir root;
        for (const char* d : {"old", "new"}) {
            fs::create_directories(root / d / "bin");
            WriteFile(root / d / "REF", Pattern(50, 2, true), kOldTime, 0644);
        }
        c.makeOld(root / "old/bin/x");
        c.makeNew(root / "new/bin/x");
        const RunResult made = mktest::RunIn(root.path(), "mendpack diff -o patch -r REF old new");
        EXPECT_EQ(made.status, 1);
        // The message names the path in the new release and goes on with the kind of thing found
        // there; the next check looks for the reason.
        EXPECT_NE(made.err.find("new/bin/x: a "), std::string::npos) << made.err;
        EXPECT_NE(made.err.find("cannot turn one into the other"), std::string::npos) << made.err;
        // A refused diff must not leave an output file that could be taken for a usable patch.
        EXPECT_FALSE(fs::exists(root / "patch"));
    }
}


// Releases without folders: a flat patch carries files at the top with the status of a file
// of the original system, which has no mode bits. Whatever it cannot carry (a removal, a mode
// that changes, a new file's executable bits) makes diff write a tree patch, and --flat says
// so instead of losing it.
TEST(TreeDiff, ReleasesWithoutFoldersGetATreePatchWhenAFlatOneCannotCarryTheChange) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& oldDir, const fs::path& newDir)> make;
        const char* flatError;  // null: a flat patch carries it
    };
    const auto file = [](const fs::path& p, mode_t mode, int seed) {
        WriteFile(p, Pattern(200, seed, true), kOldTime, mode);
    };
    const std::vector<Case> cases = {
        {"contents change only", [&](const fs::path&, const fs::path& n) { file(n / "app.sh", 0755, 9); }, nullptr},
        {"a file is removed", [&](const fs::path& o, const fs::path&) { file(o / "old.txt", 0644, 4); },
         "old/old.txt: removed, and a flat patch cannot remove files"},
        {"a mode changes", [&](const fs::path&, const fs::path& n) { file(n / "app.sh", 0640, 9); },
         "new/app.sh: its mode changes to 0640"},
        {"a new file is executable", [&](const fs::path&, const fs::path& n) { file(n / "new-tool", 0755, 5); },
         "new/new-tool: new with mode 0755"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        for (const char* d : {"old", "new"}) {
            fs::create_directories(root / d);
            WriteFile(root / d / "REF", Pattern(50, 2, true), kOldTime, 0644);
            file(root / d / "app.sh", 0755, 3);
        }
        c.make(root / "old", root / "new");
        const RunResult flat = mktest::RunIn(root.path(), "mendpack diff --flat -o flat.pat -r REF old new");
        if (c.flatError != nullptr) {
            EXPECT_EQ(flat.status, 1);
            EXPECT_NE(flat.err.find(c.flatError), std::string::npos) << flat.err;
            EXPECT_FALSE(fs::exists(root / "flat.pat"));
        } else {
            EXPECT_EQ(flat.status, 0) << flat.err;
        }
        // Without an option, and with --tree, the update is exact: the installation ends as
        // the new release, modes, removals and the folder's own time included.
        for (const char* option : {"", "--tree "}) {
            SCOPED_TRACE(option);
            const RunResult made =
                mktest::RunIn(root.path(), std::string("mendpack diff ") + option + "-o up.pat -r REF old new");
            ASSERT_EQ(made.status, 0) << made.err;
            EXPECT_EQ(made.err, "");
            fs::remove_all(root / "inst");
            ASSERT_EQ(mktest::RunIn(root.path(), "cp -a old inst").status, 0);
            const RunResult run = RunMendkit((root / "inst").string(), "../up.pat");
            ASSERT_EQ(run.status, 0) << run.out;
            EXPECT_EQ(SnapTree((root / "inst").string()), SnapTree((root / "new").string()));
        }
    }
}

}  // namespace

namespace {

// The kinds of the steps a stepped run of `patch` in `install` took, in order.
std::vector<std::string> StepsOfRun(const std::string& install, const std::string& patch, const std::string& log) {
    const RunResult run = mktest::RunProgram(
        {"/usr/bin/env", "MENDKIT_TEST_STEPS=" + log, MENDKIT_STEPPED_PROGRAM, patch}, install);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    return harness::StepKinds(log);
}

bool SyncCoversFolders(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct statfs fsInfo{};
    const bool known = ::fstatfs(fd, &fsInfo) == 0 &&
                       (fsInfo.f_type == EXT4_SUPER_MAGIC || fsInfo.f_type == XFS_SUPER_MAGIC ||
                        fsInfo.f_type == BTRFS_SUPER_MAGIC);
    ::close(fd);
    return known;
}

}  // namespace

// A patch that makes two folders and one that makes twenty, nested and side by side, applied
// into an installation that holds only the reference: the stage names all its folders in its
// mark with one write, and the commit puts their entries on the disk with one sync of the file
// system, so that both take the same journal writes and syncs.
TEST(TreeSyncs, TheStageAndCommitSyncAsOftenWhateverTheFoldersMade) {
    TempDir work;
    const Bytes ref = Pattern(100, 1, true);
    if (!SyncCoversFolders(work.path())) GTEST_SKIP() << "the temporary folder's file system syncs folders one by one";
    fs::create_directories(work / "old");
    WriteFile(work / "old/REF", ref, harness::kOldTime, 0644);
    WriteFile(work / "REF", ref, harness::kOldTime, 0644);
    const struct {
        const char* name;
        std::vector<std::string> files;
    } trees[] = {
        {"few", {"a/one", "b/two"}},
        {"many",
         {"a/one", "b/two", "a/x/y/z/deep", "a/x/y/w/side", "c/d/e/f/g/h/i/j/k", "l/m", "l/n", "o/p/q", "r/s/t",
          "u/v/w/x", "U/V"}},
    };
    std::vector<std::vector<std::string>> kinds;
    for (const auto& tree : trees) {
        SCOPED_TRACE(tree.name);
        const fs::path dir = work / tree.name;
        fs::create_directories(dir);
        WriteFile(dir / "REF", ref, harness::kOldTime, 0644);
        std::uint32_t seed = 10;
        for (const std::string& file : tree.files) {
            fs::create_directories((dir / file).parent_path());
            WriteFile(dir / file, Pattern(64, ++seed, true), harness::kSourceTime, 0644);
        }
        const std::string patch = (work / (std::string(tree.name) + ".pat")).string();
        const RunResult made = mktest::RunIn(work.path(), "mendpack diff -o '" + patch + "' -r REF old " + tree.name);
        ASSERT_EQ(made.status, 0) << made.err;
        const std::string install = (work / (std::string(tree.name) + "-install")).string();
        fs::copy(work / "old", install, fs::copy_options::recursive);
        kinds.push_back(StepsOfRun(install, patch, (work / (std::string(tree.name) + ".steps")).string()));
        for (const std::string& file : tree.files) EXPECT_TRUE(fs::is_regular_file(install + "/" + file)) << file;
    }
    const auto count = [](const std::vector<std::string>& steps, const char* kind) {
        return std::count(steps.begin(), steps.end(), std::string(kind));
    };
    for (const char* kind : {"sync", "journal"})
        EXPECT_EQ(count(kinds[1], kind), count(kinds[0], kind)) << kind;
}
