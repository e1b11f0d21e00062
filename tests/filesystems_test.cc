// What the installation's file system can carry: updates on file systems that cannot do
// everything ext4 does, mounted for the test where the machine lets it (as root: overlayfs,
// a small tmpfs, FAT through FUSE), skipped where it does not.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/apply_harness.h"
#include "tests/support.h"

namespace {

using namespace harness;
using mktest::Pattern;
using mktest::RunResult;
using mktest::TempDir;
using mktest::WriteFile;
namespace fs = std::filesystem;

// The tree as it stands, without the folders' own times: undoing a removal puts a folder's
// entries back, which changes the time of the folder they go into.
Snapshot Contents(const std::string& dir) {
    Snapshot snap = SnapTree(dir);
    for (auto& [path, node] : snap)
        if (node.kind == 'd') node.mtimeNs = 0;
    return snap;
}

// One step of a stepped run, as its log writes it: "7 rename ./a ./b".
struct Step {
    std::string kind, name, newName;
};
std::vector<Step> ReadSteps(const std::string& file) {
    std::vector<Step> steps;
    std::ifstream in(file);
    long index = 0;
    Step s;
    while (in >> index >> s.kind >> s.name >> s.newName) steps.push_back(s);
    return steps;
}

// An installation on overlayfs whose old release lies in the lower layer, mounted without
// redirect_dir: as in a container, a folder of the lower layer cannot be renamed (EXDEV).
class Overlay : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"old/gone/sub", "old/keep", "new/keep"}) fs::create_directories(work_ / d);
        for (const char* d : {"old", "new"}) WriteFile(work_ / d / "REF", Pattern(40, 1, true), kOldTime, 0644);
        WriteFile(work_ / "old/gone/file", Pattern(300, 2, true), kOldTime, 0640);
        WriteFile(work_ / "old/gone/sub/deep", Pattern(200, 3, true), kOldTime, 0600);
        WriteFile(work_ / "old/keep/conf", Pattern(100, 4, true), kOldTime, 0644);
        WriteFile(work_ / "new/keep/conf", Pattern(120, 5, true), kSourceTime, 0644);
        ::chmod((work_ / "old/gone").c_str(), 0750);
        const RunResult made = mktest::RunIn(work_.path(), "mendpack diff -q -o up.pat -r REF old new && cp -a old lower-src");
        ASSERT_EQ(made.status, 0) << made.err;
        patch_ = (work_ / "up.pat").string();
    }
    void TearDown() override { Unmount(); }

    // A fresh overlay of the old release; false (the test skipped) where it cannot be mounted.
    bool Mount() {
        Unmount();
        fs::remove_all(layers_.path());
        for (const char* d : {"upper", "work", "merged"}) fs::create_directories(layers_ / d);
        if (mktest::RunIn(layers_.path(), "cp -a '" + (work_ / "old").string() + "' lower").status != 0) return false;
        const std::string options = "lowerdir=" + (layers_ / "lower").string() + ",upperdir=" +
                                    (layers_ / "upper").string() + ",workdir=" + (layers_ / "work").string() +
                                    ",redirect_dir=off";
        mounted_ = ::mount("overlay", (layers_ / "merged").c_str(), "overlay", 0, options.c_str()) == 0;
        return mounted_;
    }
    void Unmount() {
        if (mounted_) ::umount2((layers_ / "merged").c_str(), MNT_DETACH);
        mounted_ = false;
    }
    std::string Merged() const { return (layers_ / "merged").string(); }

    RunResult Stepped(const std::vector<std::string>& env) {
        std::vector<std::string> argv = {"/usr/bin/env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(MENDKIT_STEPPED_PROGRAM);
        argv.push_back(patch_);
        return mktest::RunProgram(argv, Merged());
    }

    TempDir work_, layers_;
    std::string patch_;
    bool mounted_ = false;
};

TEST_F(Overlay, AFolderOfTheLowerLayerIsRemovedAndItsRemovalUndone) {
    if (!Mount()) GTEST_SKIP() << "overlayfs cannot be mounted here";
    // The file system says so itself: the folder cannot be renamed.
    ASSERT_NE(::rename((Merged() + "/gone").c_str(), (Merged() + "/gone2").c_str()), 0);
    ASSERT_EQ(errno, EXDEV);

    const std::string log = (work_ / "steps").string();
    const RunResult run = Stepped({"MENDKIT_TEST_STEPS=" + log});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(SnapTree(Merged()), SnapTree((work_ / "new").string()));
    EXPECT_TRUE(Leftovers(Merged()).empty());
    const std::vector<Step> steps = ReadSteps(log);

    // Killed before every step, the next run finishes or undoes what was begun: the tree is
    // wholly old or wholly new.
    const Snapshot oldTree = Contents((work_ / "old").string()), newTree = Contents((work_ / "new").string());
    for (std::size_t stop = 1; stop <= steps.size(); ++stop) {
        SCOPED_TRACE("killed before step " + std::to_string(stop) + " (" + steps[stop - 1].kind + " " +
                     steps[stop - 1].name + ")");
        ASSERT_TRUE(Mount());
        ASSERT_EQ(Stepped({"MENDKIT_TEST_STOP_AT=" + std::to_string(stop)}).signal, SIGKILL);
        const RunResult again = RunMendkit(Merged(), patch_);
        const Snapshot now = Contents(Merged());
        EXPECT_TRUE(now == oldTree || now == newTree) << again.out;
        EXPECT_TRUE(Leftovers(Merged()).empty());
        if (HasFailure()) return;
    }

    // A commit that fails once a folder was emptied puts it back as it was: its mode and what
    // it held. gone/sub is removed first (deepest first), by emptying; then gone/ is found
    // holding a file of someone else's, planted just before its removal is taken.
    std::size_t removeGone = 0;
    for (std::size_t i = 0; i < steps.size(); ++i)
        if (removeGone == 0 && steps[i].kind == "rename" && steps[i].name == "./gone") removeGone = i + 1;
    ASSERT_GT(removeGone, 1u);
    ASSERT_TRUE(Mount());
    const RunResult failed = Stepped({"MENDKIT_TEST_RUN_AT=" + std::to_string(removeGone - 1),
                                      "MENDKIT_TEST_RUN=touch gone/intruder"});
    EXPECT_EQ(failed.status, 5) << failed.out;
    Snapshot now = Contents(Merged());
    now.erase("gone/intruder");
    EXPECT_EQ(now, oldTree);
    EXPECT_EQ(mktest::ModeOf(Merged() + "/gone"), 0750u);
    EXPECT_TRUE(Leftovers(Merged()).empty());
}


// A file system mounted for a test from an image, through FUSE: exFAT (on a loop device) keeps
// no modes and makes no links, FAT (fusefat) sets no modes at all.
class Mounted {
public:
    Mounted(const fs::path& dir, const std::string& kind) : dir_(dir), kind_(kind) {
        fs::create_directories(dir_ / "m");
        std::string command = "truncate -s 32M img && ";
        if (kind == "exfat")
            command += "mkfs.exfat img >/dev/null 2>&1 && losetup -f --show img > loop && "
                       "mount.exfat-fuse \"$(cat loop)\" m >/dev/null 2>&1";
        else
            command += "mkfs.vfat img >/dev/null 2>&1 && fusefat -o rw+ img m >/dev/null 2>&1";
        mounted_ = ::geteuid() == 0 && mktest::RunIn(dir_, command).status == 0;
    }
    ~Mounted() {
        if (!mounted_) return;
        mktest::RunIn(dir_, "fusermount -u m; [ -f loop ] && losetup -d \"$(cat loop)\"; true");
    }
    bool mounted() const { return mounted_; }
    std::string path() const { return (dir_ / "m").string(); }

private:
    fs::path dir_;
    std::string kind_;
    bool mounted_ = false;
};

// What the file system cannot take is found before anything changes, named with its cause;
// what it takes but does not keep is said in one line.
TEST(FileSystems, WhatTheInstallationCannotCarryIsFoundFirst) {
    TempDir work;
    fs::create_directories(work / "src/bin");
    WriteFile(work / "src/REF", Pattern(40, 1, true), kOldTime, 0644);
    WriteFile(work / "src/bin/tool", Pattern(3000, 2, false), kSourceTime, 0755);
    WriteFile(work / "src/FLAT.TXT", Pattern(500, 3, true), kSourceTime, 0644);
    const RunResult made = mktest::RunIn(
        work.path() / "src",
        "mendpack patch -q -R -o ../tree.pat -r REF bin && ln -s tool bin/link && "
        "mendpack patch -q -R -o ../links.pat -r REF bin && mendpack patch -q -o ../flat.pat -r REF FLAT.TXT");
    ASSERT_EQ(made.status, 0) << made.err;
    struct Case {
        const char* kind;
        const char* patch;
        int status;
        std::string says;  // the whole output
    } cases[] = {
        {"exfat", "links.pat", 5,
         "Could not write .\\bin\\link, aborting.\nlinks cannot be made here: Function not implemented\n"},
        {"exfat", "tree.pat", 0,
         " + .\\bin\\\n - .\\bin\\tool\n"
         "The file system here keeps no file modes: the modes this patch carries were not kept.\n"},
        {"vfat", "tree.pat", 5,
         "Could not write .\\bin\\, aborting.\nmodes cannot be set here: Function not implemented\n"},
        {"vfat", "flat.pat", 0, " - .\\FLAT.TXT\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.patch);
        TempDir at;
        Mounted fsys(at.path(), c.kind);
        if (!fsys.mounted()) {
            std::printf("skipped: %s cannot be mounted here\n", c.kind);
            continue;
        }
        ASSERT_EQ(mktest::RunIn(at.path(), "cp '" + (work / "src/REF").string() + "' m/REF").status, 0);
        const std::vector<std::pair<std::string, mktest::Bytes>> before = mktest::Snapshot(fsys.path());
        const RunResult run = RunMendkit(fsys.path(), (work / c.patch).string());
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_EQ(run.out, c.says);
        if (c.status != 0) {
            EXPECT_EQ(mktest::Snapshot(fsys.path()), before);
        }
        // mendpack test --install judges the folder as mendkit does (run again on the folder
        // as the patch left it, or as it was).
        const RunResult test = mktest::RunIn(at.path(), "mendpack test '" + (work / c.patch).string() + "' --install m");
        if (c.status != 0) {
            EXPECT_EQ(test.status, 1);
            EXPECT_TRUE(test.err.find("cannot be made here") != std::string::npos ||
                        test.err.find("cannot be set here") != std::string::npos)
                << test.err;
        } else if (c.says.find("keeps no file modes") != std::string::npos) {
            EXPECT_NE(test.err.find("m: warning: its file system keeps no file modes"), std::string::npos) << test.err;
        }
        EXPECT_TRUE(Leftovers(fsys.path()).empty());
    }
}

}  // namespace
