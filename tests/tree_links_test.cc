// Symbolic links in tree patches: carried as links by mendpack, checked by mendkit before
// anything changes, made in the same commit as the files, and given back by the undo patch.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/apply_harness.h"
#include "archive/mendarc.h"
#include "tests/support.h"

#ifndef MENDKIT_STEPPED_PROGRAM
#error "MENDKIT_STEPPED_PROGRAM must name the mendkit with watched steps"
#endif

namespace {

using namespace harness;
using mktest::Pattern;
using mktest::TempDir;
using mktest::WriteFile;
namespace fs = std::filesystem;

// Both values are Unix seconds in UTC: the old one is forty days into 2000, the new one lies in
// 2004. They are whole seconds and far apart, so an entry left with the wrong release's time, or
// with the time of the test run, shows up in a comparison.
constexpr std::int64_t kOldTime = 946684800 + 86400 * 40;
constexpr std::int64_t kNewTime = 1078099200;

// AT_SYMLINK_NOFOLLOW stamps the link itself; without it the call would change the target's time,
// or fail for a link that dangles. ReleaseLinks makes bin/tool before the file it points to, so
// dangling links do pass through here. A failed assertion returns from this helper, not from the
// calling test.
void MakeLink(const std::string& target, const std::string& at, std::int64_t seconds) {
    fs::create_symlink(target, at);
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << at;
}

// Every link below `dir` with its own modification time, which SnapTree leaves out.
std::map<std::string, std::int64_t> LinkTimes(const std::string& dir) {
    std::map<std::string, std::int64_t> out;
    // The iterator does not follow links to folders by default, so such a link is listed once as
    // an entry and the walk stays inside `dir`.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_symlink()) continue;
        struct stat st{};
        EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
        // Keys are relative to `dir`, which lets two trees at different places compare equal. The
        // seconds are widened to 64 bits before the multiplication; 1078099200 becomes about
        // 1.08e18 nanoseconds, well within range.
        out[e.path().lexically_relative(dir).string()] = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    }
    return out;
}

// Looks at the last part of each path, so a leftover is found at any depth: in "lib/.mendkit-x"
// the slash is at 3 and the nine characters from 4 on are compared. A name without a slash is
// compared from its start.
bool HasTemporaries(const Snapshot& snap) {
    for (const auto& [name, node] : snap) {
        const std::size_t slash = name.rfind('/');
        if (name.compare(slash == std::string::npos ? 0 : slash + 1, 9, ".mendkit-") == 0) return true;
    }
    return false;
}

// Works on its own copy, so the caller's snapshot keeps its folder times. Those times move
// whenever an entry is created or removed in a folder, even if a stopped run is then rolled back
// completely.
Snapshot WithoutFolderTimes(Snapshot snap) {
    for (auto& [name, node] : snap)
        if (node.kind == 'd') node.mtimeNs = 0;
    return snap;
}

// Patches of links made with the library, applied to inst/ (REF and an empty lib/).
class LinkPatch : public mktest::InTempDir {
protected:
    // REF exists twice with the same bytes: the one here is what Build makes the patch against,
    // the one in inst/ is what mendkit finds. If they differed, the patch would be turned down
    // before its links were looked at.
    void SetUp() override {
        WriteFile("REF", mktest::ToBytes("reference"));
        WriteFile("one", Pattern(700, 1, true), kNewTime, 0644);
        Reset();
    }
    // Leaves "REF", "one" and the patch alone and renews only the installation. remove_all deletes
    // links without following them, so a link to /etc/passwd from an earlier case does no harm to
    // its target.
    void Reset() {
        fs::remove_all("inst");
        fs::create_directories("inst/lib");
        WriteFile("inst/REF", mktest::ToBytes("reference"));
    }
    struct Item {
        const char* stored;
        const char* target;  // null: the file "one"
    };
    // Writes the records in the order of `items`, which the cases about a link and a file below it
    // rely on. With `flags` zero the flag call is left out altogether.
    void Build(const std::vector<Item>& items, std::uint32_t flags = 0) {
        fs::remove_all("links");
        fs::create_directories("links");
        ASSERT_EQ(ArcOpenPatch("patch", ARC_CREATE, "REF", nullptr, nullptr), PATCH_OK);
        if (flags != 0) {
            ASSERT_EQ(ArcSetTreeFlags(flags), 1);
        }
        int n = 0;
        for (const Item& item : items) {
            if (item.target == nullptr) {
                ASSERT_EQ(ArcAddTreeFile("one", item.stored, 1), 1) << item.stored;
                continue;
            }
            // The link to be packed needs a real link on disk as its source. Numbered names keep
            // the sources apart whatever their stored names are, and the targets need not exist,
            // since create_symlink does not check them.
            const std::string source = "links/" + std::to_string(n++);
            fs::create_symlink(item.target, source);
            ASSERT_EQ(ArcAddTreeLink(source.c_str(), item.stored), 1) << item.stored;
        }
        ASSERT_EQ(ArcClose(), 1);
    }
    // The patch path is relative to inst/, where the run takes place, so it names the file Build
    // wrote one level up.
    RunResult Apply() { return RunMendkit((fs::current_path() / "inst").string(), "../patch"); }
};

// mendkit's check: links that leave the installation, and links the patch would write through
// or put where a folder stands, stop the run before anything changes.
TEST_F(LinkPatch, LinksThatLeaveOrStandInTheWayAreRefusedBeforeAnythingChanges) {
    struct Case {
        const char* what;
        std::vector<Item> items;
        std::uint32_t flags;
        std::function<void()> setup;
        const char* refused;  // the name mendkit reports; null: applied
    };
    // Targets count from the link's own folder. From lib, "../../outside" reaches the top with its
    // first ".." and leaves with the second; "sub/../../.." goes into sub, back to lib, to the top
    // and then out; "../REF" stops at the top. In top\l the stored path suggests one level of
    // depth, but top is a link to ".", so a single ".." already leaves. The file-below-a-link pair
    // appears in both orders, and the link is the name reported each time.
    const std::vector<Case> cases = {
        {"an absolute target", {{"lib\\abs", "/etc/passwd"}}, 0, {}, ".\\lib\\abs"},
        {"a target that climbs out", {{"lib\\up", "../../outside"}}, 0, {}, ".\\lib\\up"},
        {"a .. behind a named part", {{"lib\\x", "sub/../../.."}}, 0, {}, ".\\lib\\x"},
        {"an absolute target the patch allows", {{"lib\\abs", "/etc/passwd"}}, ARC_TREE_OUTSIDE_LINKS, {}, nullptr},
        {"up one and down again stays inside", {{"lib\\ok", "../REF"}}, 0, {}, nullptr},
        // The folder is the top, reached through a link: ".." from it leaves.
        {"a folder that really is the top",
         {{"top\\l", "../outside"}},
         0,
         [] { fs::create_directory_symlink(".", "inst/top"); },
         ".\\top\\l"},
        {"a file below a link of the patch", {{"lib\\dir", "."}, {"lib\\dir\\one", nullptr}}, 0, {}, ".\\lib\\dir"},
        {"a link where the patch needs a folder", {{"lib\\dir\\one", nullptr}, {"lib\\dir", "."}}, 0, {},
         ".\\lib\\dir"},
        {"a link where a folder stands",
         {{"lib\\plugins", "elsewhere"}},
         0,
         [] { fs::create_directories("inst/lib/plugins"); },
         ".\\lib\\plugins"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        // Must follow Reset, which would wipe what it puts in place, and precede the snapshot,
        // which has to contain it. Cases without a setup hold an empty function, and calling that
        // would throw.
        if (c.setup) c.setup();
        Build(c.items, c.flags);
        const Snapshot before = SnapTree("inst");
        const RunResult run = Apply();
        if (c.refused == nullptr) {
            EXPECT_EQ(run.status, 0) << run.out;
            // Turns the stored separator into a slash: in "lib\abs" the backslash is at index 3,
            // giving "lib/abs". A further applied case has to start with a three-letter folder and
            // have no deeper path for this to hold.
            const fs::path made = fs::path("inst") / std::string(c.items[0].stored).replace(3, 1, "/");
            // Reads the text of the link without following it, so the outside target is neither
            // opened nor required to exist.
            EXPECT_EQ(fs::read_symlink(made).string(), c.items[0].target);
            continue;
        }
        EXPECT_EQ(run.status, 5) << run.out;
        EXPECT_NE(run.out.find(std::string("Could not write ") + c.refused), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find(" - "), std::string::npos) << "nothing is unpacked";
        EXPECT_EQ(SnapTree("inst"), before);
    }
}

// A tree patch from before tree patches had their head still applies as it did.
TEST_F(LinkPatch, TreePatchWithoutAHeadStillApplies) {
    // The stored patch was made for a reference that ends in a newline, unlike the one SetUp
    // writes; with the other content mendkit would stop at the version check.
    WriteFile("inst/REF", mktest::ToBytes("reference\n"));
    const RunResult run = RunMendkit((fs::current_path() / "inst").string(),
                                     std::string(MENDKIT_EARLIER_PATCHES) + "/tree.patch");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(mktest::ReadText("inst/etc/app.conf"), "key=value\n");
    EXPECT_EQ(mktest::ModeOf("inst/etc/app.conf"), 0640u);
    EXPECT_EQ(mktest::MtimeOf("inst/etc/app.conf"), kNewTime);
    EXPECT_EQ(mktest::ReadText("inst/etc/plugins/p.txt"), "plugin\n");
}

// mendpack extract makes links as mendkit does, and refuses the same targets.
TEST_F(LinkPatch, ExtractMakesLinksAndRefusesOutsideTargetsUnlessThePatchAllowsThem) {
    for (const std::uint32_t flags : {0u, ARC_TREE_OUTSIDE_LINKS}) {
        SCOPED_TRACE(flags);
        Build({{"lib\\inside", "../REF"}, {"lib\\abs", "/etc/passwd"}}, flags);
        fs::remove_all("out");
        fs::create_directories("out");
        const RunResult run = mktest::RunIn(fs::current_path(), "mendpack extract patch -C out");
        // The inside link comes first in the patch and is made in both runs: refusing lib\abs
        // makes the exit status nonzero but does not take back what was already extracted.
        EXPECT_EQ(fs::read_symlink("out/lib/inside"), "../REF");
        if (flags == 0) {
            EXPECT_NE(run.status, 0);
            // is_symlink examines the entry itself. exists would follow the link and answer for
            // /etc/passwd instead.
            EXPECT_FALSE(fs::is_symlink("out/lib/abs"));
        } else {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(fs::read_symlink("out/lib/abs"), "/etc/passwd");
        }
        EXPECT_TRUE(Leftovers("out/lib").empty());
    }
}

// mendpack makes no patch with a link mendkit would refuse unless asked, and says which link
// and which option.
TEST(LinkMaking, OutsideLinksNeedTheOptionWhichThePatchRecordsAndListShows) {
    TempDir root;
    for (const char* d : {"a/lib", "b/lib"}) fs::create_directories(root / d);
    WriteFile(root / "a/REF", Pattern(10, 1, true));
    WriteFile(root / "b/REF", Pattern(10, 1, true));
    struct Case {
        const char* target;
        const char* command;
    };
    const std::vector<Case> cases = {
        {"/usr/lib/libz.so.1", "cd b && mendpack patch -o ../p -r REF -R lib"},
        {"../../libz.so.1", "cd b && mendpack patch -o ../p -r REF -R lib"},
        {"/usr/lib/libz.so.1", "mendpack diff -o p -r REF a b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " with " + c.target);
        // Clears the link and patch of the previous case; create_symlink throws if the name is
        // taken, and an old p would spoil the check that a refusal writes nothing. On the first
        // pass both are absent, which remove accepts.
        fs::remove(root / "b/lib/libz.so");
        fs::remove(root / "p");
        fs::create_symlink(c.target, root / "b/lib/libz.so");
        const RunResult refused = mktest::RunIn(root.path(), c.command);
        EXPECT_NE(refused.status, 0);
        // Searched for as a part of the message, so it matches whether the command prints the path
        // from inside b or, as diff may, with the release folder in front.
        EXPECT_NE(refused.err.find("lib/libz.so: a link to "), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("--allow-outside-links"), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(root / "p"));
        // The parentheses keep the "cd b" of the patch commands in a subshell, so "mendpack list
        // p" runs in the root, where p is written. The option can simply be appended because the
        // mendpack call ends each command.
        const RunResult made =
            mktest::RunIn(root.path(), "(" + std::string(c.command) + " --allow-outside-links) && mendpack list p");
        EXPECT_EQ(made.status, 0) << made.err;
        EXPECT_NE(made.out.find(std::string("lib\\libz.so -> ") + c.target), std::string::npos) << made.out;
        EXPECT_NE(made.out.find("its links may lead outside the installation"), std::string::npos) << made.out;
    }
}

// The undo of a patch that replaces a link of the installation leading outside it carries that
// link back only when asked, as patch and diff do.
TEST(LinkMaking, UndoRestoresAnOutsideLinkOnlyWithTheOption) {
    TempDir root;
    fs::create_directories(root / "new/lib");
    fs::create_directories(root / "inst/lib");
    WriteFile(root / "new/REF", Pattern(10, 1, true));
    WriteFile(root / "inst/REF", Pattern(10, 1, true));
    fs::create_symlink("libz.so.1", root / "new/lib/libz.so");
    fs::create_symlink("/usr/lib/libz.so.1", root / "inst/lib/libz.so");
    ASSERT_EQ(mktest::RunIn(root / "new", "mendpack patch -o ../p -r REF -R lib").status, 0);
    // The undo is made while the installation still holds its original link, since that is where
    // the old target is read from. After the patch is applied that target is gone.
    const RunResult refused = mktest::RunIn(root / "inst", "mendpack undo ../p -o ../u");
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("--allow-outside-links"), std::string::npos) << refused.err;
    const RunResult made = mktest::RunIn(root / "inst", "mendpack undo ../p -o ../u --allow-outside-links");
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(RunMendkit(root / "inst", "../p").status, 0);
    EXPECT_EQ(fs::read_symlink(root / "inst/lib/libz.so"), "libz.so.1");
    const RunResult undone = RunMendkit(root / "inst", "../u");
    ASSERT_EQ(undone.status, 0) << undone.out;
    EXPECT_EQ(fs::read_symlink(root / "inst/lib/libz.so"), "/usr/lib/libz.so.1");
}

// Two releases with links: the next one changes a link's target, adds and removes links, turns
// a file into a link and a link into a file. The old one is installed in inst/.
class ReleaseLinks : public ::testing::Test {
protected:
    void SetUp() override {
        for (const std::string& d : {oldDir_, newDir_})
            for (const char* sub : {"/bin", "/lib/tool", "/doc"}) fs::create_directories(d + sub);
        for (const std::string& d : {oldDir_, newDir_}) {
            WriteFile(d + "/REF", Pattern(50, 2, true), kOldTime, 0644);
            WriteFile(d + "/doc/readme", Pattern(300, 3, true), kOldTime, 0644);
            MakeLink("../lib/tool/run", d + "/bin/tool", kOldTime);  // alike in both
        }
        WriteFile(oldDir_ + "/lib/tool/run", Pattern(9000, 4, false), kOldTime, 0755);
        WriteFile(newDir_ + "/lib/tool/run", Pattern(9000, 5, false), kNewTime, 0755);
        WriteFile(oldDir_ + "/lib/libfoo.so.1", Pattern(5000, 6, false), kOldTime, 0644);
        WriteFile(newDir_ + "/lib/libfoo.so.2", Pattern(5000, 7, false), kNewTime, 0644);
        MakeLink("libfoo.so.1", oldDir_ + "/lib/libfoo.so", kOldTime);
        MakeLink("libfoo.so.2", newDir_ + "/lib/libfoo.so", kNewTime);
        MakeLink("readme", oldDir_ + "/doc/old-name", kOldTime);        // removed
        MakeLink("../doc/readme", newDir_ + "/bin/readme", kNewTime);   // new
        WriteFile(oldDir_ + "/doc/notes", Pattern(40, 8, true), kOldTime, 0600);
        MakeLink("readme", newDir_ + "/doc/notes", kNewTime);           // a file, then a link
        MakeLink("readme", oldDir_ + "/doc/index", kOldTime);
        MakeLink("readme", newDir_ + "/doc/index", kNewTime);           // its time alone
        MakeLink("readme", oldDir_ + "/doc/changes", kOldTime);
        WriteFile(newDir_ + "/doc/changes", Pattern(60, 9, true), kNewTime, 0640);  // the reverse
        // Comes after the last entry is written, because creating a file or link in a folder
        // changes the folder's time.
        for (const char* sub : {"/bin", "/lib/tool", "/lib", "/doc"}) mktest::SetTimes(newDir_ + sub, kNewTime);
        const RunResult made = mktest::RunIn(root_.path(), "mendpack diff -o patch -r REF old new");
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(made.err, "");
        Reset();
    }
    // copy_symlinks keeps links as links instead of copying what they point to. The copy gives
    // entries fresh times, so the old ones are set again; entries the patch does not touch, such
    // as doc/readme and bin/tool, are compared with the new release by time. A file, folder or
    // link added to the old release in SetUp belongs in these lists too.
    void Reset() {
        fs::remove_all(inst_);
        fs::copy(oldDir_, inst_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        for (const char* f : {"/REF", "/doc/readme", "/lib/tool/run", "/lib/libfoo.so.1", "/doc/notes",
                              "/bin", "/lib/tool", "/lib", "/doc"})
            mktest::SetTimes(inst_ + f, kOldTime);
        for (const char* l : {"/bin/tool", "/lib/libfoo.so", "/doc/old-name", "/doc/changes", "/doc/index"}) {
            const timespec times[2] = {{kOldTime, 0}, {kOldTime, 0}};
            ::utimensat(AT_FDCWD, (inst_ + l).c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
    }
    // `env` is one NAME=value setting. env replaces itself with the stepped program, so a kill of
    // that program arrives as the signal of this run.
    RunResult RunStepped(const std::string& env) {
        return mktest::RunProgram({"/usr/bin/env", env, MENDKIT_STEPPED_PROGRAM, "../patch"}, inst_);
    }

    // root_ has to stay ahead of the paths: members are initialised in the order of declaration,
    // and the paths are built from it.
    TempDir root_;
    const std::string oldDir_ = root_ / "old", newDir_ = root_ / "new", inst_ = root_ / "inst";
};

TEST_F(ReleaseLinks, DiffApplyAndUndoGiveEachReleaseBackWithItsLinksAndTheirTimes) {
    const RunResult list = mktest::RunIn(root_.path(), "mendpack list patch");
    for (const char* line : {"lib\\libfoo.so -> libfoo.so.2\n", "bin\\readme -> ../doc/readme\n", "doc\\notes -> readme\n"})
        EXPECT_NE(list.out.find(line), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("bin\\tool"), std::string::npos) << "a link alike in both is left out";

    // Taken before the undo patch is made, so the last two checks also cover the undo command
    // leaving the installation as it found it.
    const Snapshot before = SnapTree(inst_);
    const auto linksBefore = LinkTimes(inst_);
    const RunResult undoMade = mktest::RunIn(inst_, "mendpack undo ../patch -o ../undo");
    ASSERT_EQ(undoMade.status, 0) << undoMade.err;
    // The undo works in the opposite direction: bin\readme is new in the patch and so gets
    // removed, doc\old-name is removed by the patch and so comes back.
    for (const char* line : {"  restores lib\\libfoo.so\n", "  removes bin\\readme\n", "  restores doc\\old-name\n"})
        EXPECT_NE(undoMade.out.find(line), std::string::npos) << undoMade.out;

    const RunResult run = RunMendkit(inst_, "../patch");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find(" - .\\lib\\libfoo.so\n"), std::string::npos) << run.out;
    EXPECT_EQ(SnapTree(inst_), SnapTree(newDir_));
    // Needed besides the tree comparison, which leaves link times out: doc/index differs between
    // the releases in nothing else.
    EXPECT_EQ(LinkTimes(inst_), LinkTimes(newDir_));
    // Reads through the link, which shows that its relative target resolves to the new library
    // within inst/.
    EXPECT_EQ(mktest::ReadFile(inst_ + "/lib/libfoo.so"), mktest::ReadFile(newDir_ + "/lib/libfoo.so.2"));

    const RunResult undone = RunMendkit(inst_, "../undo");
    ASSERT_EQ(undone.status, 0) << undone.out;
    EXPECT_EQ(SnapTree(inst_), before);
    EXPECT_EQ(LinkTimes(inst_), linksBefore);
}

// Killed before any step of a run: the next run leaves every file and link old, or every one
// new, and no temporary file or link anywhere.
TEST_F(ReleaseLinks, StoppedAtEveryStepRecoveryLeavesEveryLinkOldOrNew) {
    const Snapshot before = WithoutFolderTimes(SnapTree(inst_));
    const Snapshot after = WithoutFolderTimes(SnapTree(newDir_));
    const std::string stepsFile = root_ / "steps";
    // One complete run logs a line per step; the number of lines sets how many stops the loop
    // below tries.
    ASSERT_EQ(RunStepped("MENDKIT_TEST_STEPS=" + stepsFile).status, 0);
    ASSERT_EQ(WithoutFolderTimes(SnapTree(inst_)), after);
    std::size_t steps = 0;
    {
        std::istringstream in(mktest::ReadText(stepsFile));
        for (std::string line; std::getline(in, line);) ++steps;
    }
    ASSERT_GT(steps, 5u);
    int finished = 0, undone = 0;
    for (std::size_t stop = 1; stop <= steps; ++stop) {
        SCOPED_TRACE("stopped before step " + std::to_string(stop));
        Reset();
        // Checking for SIGKILL proves the run was really cut short. A run that got to its end
        // would satisfy the comparisons below without testing recovery.
        ASSERT_EQ(RunStepped("MENDKIT_TEST_STOP_AT=" + std::to_string(stop)).signal, SIGKILL);
        const RunResult recover = mktest::RunIn(root_.path(), "mendpack recover inst");
        EXPECT_EQ(recover.status, 0) << recover.err;
        const Snapshot now = WithoutFolderTimes(SnapTree(inst_));
        EXPECT_TRUE(now == after || now == before) << "neither all old nor all new";
        // The two releases differ, so a stop that passes the check above raises exactly one of the
        // two counters.
        finished += now == after;
        undone += now == before;
        EXPECT_FALSE(HasTemporaries(now));
        if (HasFailure()) break;
    }
    // A recovery that always rolled back, or always went forward, would pass every check in the
    // loop. Requiring both outcomes shows that the stops fall on either side of the point where a
    // run is finished rather than undone.
    EXPECT_GT(finished, 0);
    EXPECT_GT(undone, 0);
}

}  // namespace
