// The built mendkit and mendpack programs, run in a temporary installation.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "archive/mendarc.h"
#include "tests/support.h"

#include <functional>

namespace mktest {
namespace {

// RunProgram does not search PATH, so `program` has to be a path and goes in front as argv[0]. The
// arguments follow with no shell between, which lets "with blank.pat" and "..\\short.pat" arrive
// as single, unaltered words.
RunResult RunTool(const char* program, const std::vector<std::string>& args, const fs::path& dir) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, dir);
}

// Compared with the whole of standard output, so the leading blank line and the final newline
// count too.
constexpr const char* kUsage =
    "\nMENDKIT - applies a patch to an installed package\n\nUsage -\n  MENDKIT <patchfile>\n";
constexpr const char* kIncomplete = "Could not apply patch to incomplete installation, aborting.\n";
constexpr const char* kWrongVersion = "Wrong version for this patch, aborting\n";

// The folder holds the patches and the files they carry; inst/ is the installation.
class Tools : public InTempDir {
protected:
    // Relative names work here because InTempDir has already made the temporary directory current.
    // Both REF files hold the same bytes, which is what lets a patch made against one be accepted
    // in inst/. The sources differ on purpose: random bytes, a read-only compressible file and an
    // empty file.
    void SetUp() override {
        fs::create_directories("src");
        fs::create_directories("inst");
        WriteFile("REF", ToBytes("reference v1"));
        WriteFile("inst/REF", ToBytes("reference v1"));
        WriteFile("src/A", RandomBytes(70000, 1), UtcSeconds(2001, 2, 3, 4, 5, 6), 0644);
        WriteFile("src/B", TextLikeBytes(5000), UtcSeconds(2011, 12, 13, 14, 15, 16), 0444);
        WriteFile("src/C", {}, UtcSeconds(2020, 1, 1, 0, 0, 0), 0600);
    }
    // Runs inside inst/, so the patches lying one level up are named "../good.pat" and the like,
    // while Mendpack runs in the folder above and names its inputs "src/A".
    RunResult Mendkit(const std::vector<std::string>& args) {
        return RunTool(MENDKIT_PROGRAM, args, Path("inst"));
    }
    RunResult Mendpack(const std::vector<std::string>& args) {
        return RunTool(MENDPACK_PROGRAM, args, dir_.path());
    }
    // As a member it is set before SetUp runs, and so also before the library builds a patch
    // inside the test process.
    TimeZone tz_{"UTC"};  // also for the programs, which inherit it

    // A new file gets the usual mode from the umask; the archive carries only read-only.
    void ExpectInstalledLikeSources() {
        // The umask can only be read by setting it, so the second call puts the old value straight
        // back.
        const mode_t mask = ::umask(022);
        ::umask(mask);
        for (const char* n : {"A", "B", "C"}) {
            const fs::path src = Path("src") / n, got = Path("inst") / n;
            EXPECT_EQ(ReadFile(got), ReadFile(src)) << n;
            EXPECT_EQ(MtimeOf(got), MtimeOf(src)) << n;
            mode_t expected = 0666 & ~mask;
            // With a umask of 022 the expected mode starts as 0666 & ~022 = 0644. B is 0444 in
            // src/, has no owner write bit and so becomes 0444; C is 0600 there but is still
            // expected as 0644.
            if ((ModeOf(src) & 0200) == 0) expected &= static_cast<mode_t>(~0222);
            EXPECT_EQ(ModeOf(got), expected) << n;
        }
    }
};

TEST_F(Tools, MendkitResults) {
    ASSERT_TRUE(BuildPatch("good.pat", {"REF"}, {"src\\A", "src\\B", "src\\C"}));
    ASSERT_TRUE(BuildPatch("empty.pat", {"REF"}, {}));
    WriteFile("OTHER", ToBytes("only here"));
    ASSERT_TRUE(BuildPatch("noref.pat", {"OTHER"}, {"src\\A"}));
    WriteFile("VREF", ToBytes("version one"));
    WriteFile("inst/VREF", ToBytes("version two"));
    ASSERT_TRUE(BuildPatch("wrong.pat", {"VREF"}, {"src\\A"}));
    WriteFile("short.pat", Bytes(271, 0));

    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    // Failures first: none of them may change the installation.
    const Case failures[] = {
        {{}, kUsage, 1},
        {{"../good.pat", "extra"}, kUsage, 1},
        {{"../missing.pat"}, "Could not open patchfile ../missing.pat, aborting.\n", 1},
        {{"with blank.pat"}, "Could not open patchfile with blank.pat, aborting.\n", 1},
        {{"..\\short.pat"}, "Could not open patchfile ..\\short.pat, aborting.\n", 1},
        {{"../noref.pat"}, std::string(kIncomplete) + ".\\OTHER is missing or is not a regular file.\n", 3},
        {{"../wrong.pat"}, std::string(kWrongVersion) + ".\\VREF holds another version than this patch needs.\n", 2},
        {{"../empty.pat"}, "", 0},
    };
    const auto before = Snapshot(Path("inst"));
    for (const Case& c : failures) {
        const RunResult r = Mendkit(c.args);
        const std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.err, "") << what;
    }
    EXPECT_EQ(Snapshot(Path("inst")), before);

    const RunResult r = Mendkit({"../good.pat"});
    EXPECT_EQ(r.out, " - .\\A\n - .\\B\n - .\\C\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ExpectInstalledLikeSources();
}

TEST_F(Tools, MendkitStopsAtAFileThatCannotBeWritten) {
    ASSERT_TRUE(BuildPatch("good.pat", {"REF"}, {"src\\A", "src\\B", "src\\C"}));
    fs::create_directory("inst/B");
    const RunResult r = Mendkit({"../good.pat"});
    // Found before anything is written: nothing changes, not even the entries before it.
    EXPECT_EQ(r.out, "Could not write .\\B, aborting.\na directory is in the way\n");
    EXPECT_EQ(r.status, 5);
    EXPECT_FALSE(fs::exists("inst/A"));
    EXPECT_FALSE(fs::exists("inst/C"));
}

// A tree patch from old/ to new/: a file changed (a), a folder made (sub\, with x), a folder
// removed (d\, with f) and a file too large for a small temporary folder (big); inst/ is a
// copy of old/ for each run.
class ToolsTree : public Tools {
protected:
    void SetUp() override {
        Tools::SetUp();
        for (const char* root : {"old", "new"}) {
            fs::create_directories(Path(root));
            // The same time in both: the reference file is not carried.
            WriteFile(Path(root) / "REF", ToBytes("reference v1"), UtcSeconds(2020, 1, 1, 0, 0, 0));
        }
        WriteFile("old/a", ToBytes("a 1"));
        WriteFile("new/a", ToBytes("a 2"));
        fs::create_directories("old/d");
        WriteFile("old/d/f", ToBytes("f"));
        fs::create_directories("new/sub");
        WriteFile("new/sub/x", ToBytes("x"));
        WriteFile("new/big", RandomBytes(100000, 7));
        const RunResult made = Mendpack({"diff", "-q", "-o", "tree.pat", "-r", "REF", "old", "new"});
        ASSERT_EQ(made.status, 0) << made.err;
    }
    void FreshInstallation() {
        fs::remove_all("inst");
        fs::copy("old", "inst", fs::copy_options::recursive);
    }
};

// Every writing command fails on the last step of its write as the others do: a folder where
// the output goes is named with the cause, stays as it was, and no temporary file is left.
TEST_F(ToolsTree, WritingCommandsThatCannotPutTheOutputInPlaceLeaveNothing) {
    ASSERT_EQ(Mendpack({"patch", "-q", "-o", "flat.pat", "-r", "REF", "src/A"}).status, 0);
    FreshInstallation();
    fs::create_directories("out.pat/kept");
    struct Case {
        const char* what;
        const char* in;  // the folder it runs in
        std::vector<std::string> args;
        const char* label;
    };
    const Case cases[] = {
        {"patch", ".", {"patch", "-b", "-o", "out.pat", "-r", "REF", "src/A"}, "out.pat"},
        {"archive", ".", {"archive", "-o", "out.pat", "src/A", "src/B"}, "out.pat"},
        {"tree archive", ".", {"archive", "-R", "-o", "out.pat", "src"}, "out.pat"},
        {"diff", ".", {"diff", "-o", "out.pat", "-r", "REF", "old", "new"}, "out.pat"},
        {"undo of a tree patch", "inst", {"undo", "../tree.pat", "-o", "../out.pat"}, "../out.pat"},
        {"undo of a flat patch", "inst", {"undo", "../flat.pat", "-o", "../out.pat"}, "../out.pat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = RunTool(MENDPACK_PROGRAM, c.args, Path(c.in));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("mendpack: ") + c.label + ": cannot write: Is a directory\n");
        EXPECT_TRUE(fs::is_directory("out.pat/kept"));
        EXPECT_TRUE(NamesStartingWith(dir_.path(), "out.pat.part-").empty());
    }
}

// Every file that cannot be written is named with its ".\", then the cause on a line of its own:
// what stands in the way, or the system's reason; a removal says that it is one. Nothing changes.
TEST_F(ToolsTree, MendkitNamesTheFileAndTheCause) {
    struct Case {
        const char* what;
        std::function<void()> inject;
        bool asNobody;  // run as an unprivileged user (needs root to switch to one)
        std::string out;
    };
    const Case cases[] = {
        {"a file where a folder goes", [] { WriteFile("inst/sub", ToBytes("in the way")); }, false,
         "Could not write .\\sub, aborting.\na file stands where a folder must go\n"},
        {"a folder to remove holds a file the patch does not know",
         [] { WriteFile("inst/d/extra", ToBytes("local")); }, false,
         "Could not write .\\d, aborting.\ncould not remove it: Directory not empty\n"},
        {"a folder where a file goes",
         [] {
             fs::remove("inst/a");
             fs::create_directories("inst/a/inner");
         },
         false,
         "Could not write .\\a, aborting.\na directory is in the way\n"},
        {"an unprivileged user", [] {}, true, "Could not write .\\a, aborting.\nPermission denied\n"},
    };
    const bool canSwitch = ::geteuid() == 0 && fs::exists("/usr/bin/setpriv");
    // An unprivileged user reaches the patch and the program through the folders on the way.
    fs::permissions(dir_.path(), fs::perms(0755));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.asNobody && !canSwitch) continue;
        FreshInstallation();
        c.inject();
        const auto before = Snapshot(Path("inst"));
        std::vector<std::string> argv;
        if (c.asNobody) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv.insert(argv.end(), {MENDKIT_PROGRAM, "-q", "../tree.pat"});
        const RunResult r = RunProgram(argv, Path("inst"));
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(Snapshot(Path("inst")), before);
    }
}

// A small tmpfs, for what only a real file system says: read-only, or full.
class SmallMount {
public:
    SmallMount(const fs::path& dir, const char* options) : dir_(dir) {
        fs::create_directories(dir);
        mounted_ = ::geteuid() == 0 && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
    }
    SmallMount(const SmallMount&) = delete;
    SmallMount& operator=(const SmallMount&) = delete;
    ~SmallMount() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    bool MakeReadOnly() {
        return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    fs::path dir_;
    bool mounted_ = false;
};

TEST_F(ToolsTree, MendkitGivesTheReasonOfAFileSystem) {
    fs::create_directories("inst");
    SmallMount inst(Path("inst"), "size=1m,mode=0755");
    SmallMount tmp(Path("tmp"), "size=16k,mode=1777");
    if (!inst.mounted() || !tmp.mounted()) GTEST_SKIP() << "needs root and a tmpfs to mount";
    fs::copy("old", "inst", fs::copy_options::recursive);

    // A patch from standard input that the temporary folder cannot hold: the message says so.
    const RunResult piped = RunIn(dir_.path(), "cat tree.pat | TMPDIR=\"$PWD/tmp\" mendkit -C inst -");
    EXPECT_EQ(piped.out,
              "Could not open patchfile -, aborting.\n"
              "Standard input could not be copied into the temporary folder: No space left on device\n");
    EXPECT_EQ(piped.status, 1);

    // A read-only mount.
    ASSERT_TRUE(inst.MakeReadOnly());
    const auto before = Snapshot(Path("inst"));
    const RunResult r = Mendkit({"-q", "../tree.pat"});
    EXPECT_EQ(r.out, "Could not write .\\a, aborting.\nRead-only file system\n");
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(Snapshot(Path("inst")), before);
}

TEST_F(Tools, MendpackPatchAppliedByMendkit) {
    WriteFile("REF2", ToBytes("reference v2"));
    const RunResult made =
        Mendpack({"patch", "-o", "made.pat", "-r", "REF", "-r", "REF2", "src/A", "src/B", "src/C"});
    EXPECT_EQ(made.status, 0) << made.err;
    ASSERT_TRUE(fs::exists("made.pat"));
    EXPECT_TRUE(NamesStartingWith(dir_.path(), "made.pat.part-").empty());

    // Accepted in the second version as well.
    WriteFile("inst/REF", ToBytes("reference v2"));
    // The installation has no REF2; its REF now holds the bytes of the second reference, and that
    // alone must be enough.
    const RunResult r = Mendkit({"../made.pat"});
    EXPECT_EQ(r.out, " - .\\A\n - .\\B\n - .\\C\n");
    EXPECT_EQ(r.status, 0);
    ExpectInstalledLikeSources();
}

TEST_F(Tools, MendpackArchive) {
    const RunResult made = Mendpack({"archive", "-o", "made.arc", "src/A", "src/B"});
    EXPECT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(ArcOpen("made.arc", ARC_READ), 1);
    fs::create_directory("OUT");
    // The lower-case name must find the entry added as src/A. The null name then takes the entry
    // after it, B, and the next call finds none left and returns 0.
    EXPECT_EQ(ArcExtractEntry("src\\a", "OUT", Progress::Record), 1);
    EXPECT_EQ(ArcExtractEntry(nullptr, "OUT", Progress::Record), 1);
    EXPECT_EQ(ArcExtractEntry(nullptr, "OUT", Progress::Record), 0);
    EXPECT_EQ(ArcExtractResult(), ARC_NO_ENTRY);
    EXPECT_EQ(Progress::Names(), (std::vector<std::string>{"OUT\\A", "OUT\\B"}));
    EXPECT_EQ(ReadFile("OUT/A"), ReadFile("src/A"));
}

TEST_F(Tools, MendpackRefusals) {
    fs::create_directory("other");
    WriteFile("other/A", ToBytes("same base name"));
    fs::create_directory("adir");
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    // The cases share one folder and one output name. That works because no case may leave out.pat
    // behind, so the next one starts without it.
    const Case cases[] = {
        {"same base name", {"patch", "-o", "out.pat", "-r", "REF", "src/A", "other/A"}},
        {"same base name, archive", {"archive", "-o", "out.pat", "src/A", "other/A"}},
        {"missing input", {"patch", "-o", "out.pat", "-r", "REF", "src/A", "src/MISSING"}},
        {"directory input", {"archive", "-o", "out.pat", "src/A", "adir"}},
        {"missing reference", {"patch", "-o", "out.pat", "-r", "NOREF", "src/A"}},
        {"no files", {"archive", "-o", "out.pat"}},
    };
    for (const Case& c : cases) {
        const RunResult r = Mendpack(c.args);
        EXPECT_NE(r.status, 0) << c.what;
        EXPECT_NE(r.err, "") << c.what;
        EXPECT_FALSE(fs::exists("out.pat")) << c.what;
        EXPECT_TRUE(NamesStartingWith(dir_.path(), "out.pat.part-").empty()) << c.what;
    }
}

TEST_F(Tools, MendpackKeepsAnOlderOutputWhenItFails) {
    WriteFile("out.pat", ToBytes("older"));
    // The missing input comes after a good one, and the earlier output must survive with its bytes
    // intact.
    const RunResult r = Mendpack({"patch", "-o", "out.pat", "-r", "REF", "src/A", "src/MISSING"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(ReadFile("out.pat"), ToBytes("older"));
    EXPECT_TRUE(NamesStartingWith(dir_.path(), "out.pat.part-").empty());
}

}  // namespace
}  // namespace mktest
