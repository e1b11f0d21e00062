// Names compared as the system compares them, ASCII letters without case, on a host that
// compares them with case: the reference file and the files a patch replaces are found under
// names that differ only in case, when exactly one such file is there and none of exactly the
// name; flat entries whose names differ only in case are one file, the later one winning. A
// tree patch may put no two of its paths on one name, renames a file whose name changes only
// in case, and may say that its names match exactly instead.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "archive/mendarc.h"
#include "platform/os2.h"
#include "tests/apply_harness.h"
#include "tests/support.h"

namespace mktest {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;  // name -> content

struct CaseNames {
    const char* name;
    Files installed;        // host names in the installation
    const char* reference;  // the name the patch stores; its content is "ref"
    Files entries;          // stored names, in patch order
    int status;             // of mendkit
    Files after;            // every file in the installation afterwards
};

void PrintTo(const CaseNames& c, std::ostream* os) { *os << c.name; }

// Writes `content` to `path`, making the folders it needs.
void Put(const fs::path& path, const std::string& content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    WriteFile(path, ToBytes(content));
}

class NamesWithoutCase : public InTempDir, public ::testing::WithParamInterface<CaseNames> {};

TEST_P(NamesWithoutCase, AsTheSystemComparesThem) {
    const CaseNames& c = GetParam();
    // The patch, built by the library from files under their stored names.
    fs::create_directories("build");
    {
        CurrentDir in(Path("build"));
        Put(HostPath(c.reference), "ref");
        std::vector<std::string> names;
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            // Each entry in a folder of its own, so that names that differ in case can be made.
            const std::string stored = "E" + std::to_string(i) + "\\" + c.entries[i].first;
            Put(HostPath(stored), c.entries[i].second);
            names.push_back(stored);
        }
        ASSERT_TRUE(BuildPatch("..\\PATCH", {c.reference}, names));
        ASSERT_EQ(ArcClose(), 1);
    }
    fs::create_directories("inst");
    for (const auto& [name, content] : c.installed) Put(Path("inst") / name, content);

    const RunResult r = harness::RunMendkit(Path("inst"), Path("PATCH"));
    EXPECT_EQ(r.status, c.status) << r.out;

    std::vector<std::pair<std::string, Bytes>> expected;
    for (const auto& [name, content] : c.after) expected.emplace_back(name, ToBytes(content));
    std::sort(expected.begin(), expected.end());
    std::vector<std::pair<std::string, Bytes>> got;
    for (auto& [name, content] : Snapshot(Path("inst")))
        if (fs::is_regular_file(Path("inst") / name)) got.emplace_back(name, std::move(content));
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NamesWithoutCase,
    ::testing::Values(
        CaseNames{"EntryReplacesTheFileOfOtherCase",
                  {{"ref", "ref"}, {"readme.txt", "old"}}, "ref", {{"README.TXT", "new"}}, 0,
                  {{"ref", "ref"}, {"readme.txt", "new"}}},
        CaseNames{"ReferenceOfOtherCase", {{"REF.DAT", "ref"}}, "ref.dat", {{"A", "a"}}, 0,
                  {{"REF.DAT", "ref"}, {"A", "a"}}},
        CaseNames{"ReferenceInAFolderOfOtherCase", {{"sub/Ref.Dat", "ref"}}, "SUB\\REF.DAT",
                  {{"A", "a"}}, 0, {{"sub/Ref.Dat", "ref"}, {"A", "a"}}},
        CaseNames{"ReferenceOfSeveralCasesNoneExact", {{"ref.dat", "ref"}, {"REF.DAT", "ref"}},
                  "Ref.Dat", {{"A", "a"}}, 3, {{"ref.dat", "ref"}, {"REF.DAT", "ref"}}},
        CaseNames{"ExactNameFirst",
                  {{"ref", "ref"}, {"readme.txt", "lower"}, {"README.TXT", "upper"}}, "ref",
                  {{"README.TXT", "new"}}, 0,
                  {{"ref", "ref"}, {"readme.txt", "lower"}, {"README.TXT", "new"}}},
        CaseNames{"SeveralMatchesNoneExactKeepTheStoredName",
                  {{"ref", "ref"}, {"readme.txt", "lower"}, {"Readme.txt", "mixed"}}, "ref",
                  {{"README.TXT", "new"}}, 0,
                  {{"ref", "ref"}, {"readme.txt", "lower"}, {"Readme.txt", "mixed"},
                   {"README.TXT", "new"}}},
        CaseNames{"EntriesOfOtherCaseAreOneFile", {{"ref", "ref"}}, "ref",
                  {{"A.TXT", "first"}, {"a.txt", "second"}}, 0,
                  {{"ref", "ref"}, {"A.TXT", "second"}}},
        CaseNames{"LaterEntryWinsOnTheInstalledFile", {{"ref", "ref"}, {"readme.txt", "old"}}, "ref",
                  {{"README.TXT", "first"}, {"Readme.Txt", "second"}}, 0,
                  {{"ref", "ref"}, {"readme.txt", "second"}}},
        CaseNames{"OnlyAsciiLettersFold", {{"ref", "ref"}, {"\xE4.txt", "old"}}, "ref",
                  {{"\xC4.TXT", "new"}}, 0,
                  {{"ref", "ref"}, {"\xE4.txt", "old"}, {"\xC4.TXT", "new"}}}),
    [](const ::testing::TestParamInfo<CaseNames>& p) { return std::string(p.param.name); });

// A replaced file hands on its mode whether it was found under the stored name or under one of
// other case, and a new file next to them takes the mode of none: what the check and the stage
// saw of each name is the file the name means.
TEST_F(InTempDir, ReplacedFilesHandOnTheModeOfTheFileFound) {
    fs::create_directories("build");
    {
        CurrentDir in(Path("build"));
        Put("ref", "ref");
        Put("E0/Same.txt", "new same");
        Put("E1/OTHER.TXT", "new other");
        Put("E2/fresh.txt", "new fresh");
        ASSERT_TRUE(
            BuildPatch("..\\PATCH", {"ref"}, {"E0\\Same.txt", "E1\\OTHER.TXT", "E2\\fresh.txt"}));
        ASSERT_EQ(ArcClose(), 1);
    }
    fs::create_directories("inst");
    Put(Path("inst") / "ref", "ref");
    WriteFile(Path("inst") / "Same.txt", ToBytes("old same"), {}, 0640);
    WriteFile(Path("inst") / "other.txt", ToBytes("old other"), {}, 0604);
    const RunResult r = harness::RunMendkit(Path("inst"), Path("PATCH"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(Path("inst") / "Same.txt"), ToBytes("new same"));
    EXPECT_EQ(ModeOf(Path("inst") / "Same.txt"), 0640u);
    EXPECT_EQ(ReadFile(Path("inst") / "other.txt"), ToBytes("new other"));
    EXPECT_EQ(ModeOf(Path("inst") / "other.txt"), 0604u);
    EXPECT_FALSE(fs::exists(Path("inst") / "OTHER.TXT"));
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(ModeOf(Path("inst") / "fresh.txt"), 0666u & ~mask);
}

// mendpack sees the installation as mendkit does: the file of other case is replaced, not new,
// and undo carries it under its own name.
TEST_F(InTempDir, MendpackFindsNamesAsMendkitDoes) {
    WriteText("new/README.TXT", "new\n");
    WriteText("inst/app.exe", "app\n");
    WriteText("inst/readme.txt", "old\n");
    const RunResult made = RunIn(Path("inst"),
                                 "mendpack patch -b -o ../fix.mpk -r APP.EXE ../new/README.TXT && "
                                 "mendpack test ../fix.mpk -i . && mendpack undo -q ../fix.mpk "
                                 "-o ../undo.mpk && mendpack list ../undo.mpk");
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_NE(made.out.find("accepted version 1"), std::string::npos) << made.out;
    EXPECT_NE(made.out.find("(1 replaced, 0 new)"), std::string::npos) << made.out;
    EXPECT_NE(made.out.find("  readme.txt\n1 entry"), std::string::npos) << made.out;
    const RunResult applied = RunIn(Path("inst"), "mendkit ../fix.mpk && mendkit ../undo.mpk && ls");
    EXPECT_EQ(applied.out, " - .\\README.TXT\n - .\\readme.txt\napp.exe\nreadme.txt\n");
    EXPECT_EQ(ReadText(Path("inst/readme.txt")), "old\n");
}

// A tree patch built with the library, each item a file (from "one"), a folder record or a
// removal, checked by mendkit and by mendpack test in an installation holding REF and
// d/README.md.
TEST_F(InTempDir, TreePathsOnOneNameAreDamageAndACaseRenameIsNot) {
    struct Item {
        char kind;  // 'f' file, 'd' folder, 'r' removal
        const char* name;
    };
    struct Case {
        const char* what;
        std::uint32_t flags;
        std::vector<Item> items;
        int status;                       // of mendkit: 0 or 4 (damaged, nothing changed)
        std::vector<std::string> after;   // with 0: every file of the installation afterwards
    };
    const std::vector<Case> cases = {
        {"two files of other case", 0, {{'f', "A.TXT"}, {'f', "a.txt"}}, 4, {}},
        {"one file twice", 0, {{'f', "a.txt"}, {'f', "a.txt"}}, 4, {}},
        {"two folders spelt apart", 0, {{'d', "Lib"}, {'f', "lib\\x"}}, 4, {}},
        {"a file removed and written", 0, {{'r', "d\\README.md"}, {'f', "d\\README.md"}}, 4, {}},
        {"a file written, then removed in other case", 0,
         {{'f', "d\\readme.md"}, {'r', "d\\README.md"}}, 4, {}},
        {"two removals of one name", 0, {{'r', "d\\README.md"}, {'r', "d\\readme.md"}}, 4, {}},
        {"a removal below a file of other case", 0, {{'f', "x"}, {'r', "X\\y"}}, 4, {}},
        {"removed, then written in other case: a rename", 0,
         {{'r', "d\\README.md"}, {'f', "d\\readme.md"}}, 0, {"REF", "d/readme.md"}},
        {"names matched exactly: two files", ARC_TREE_EXACT_CASE,
         {{'f', "Data.txt"}, {'f', "data.txt"}}, 0, {"Data.txt", "REF", "d/README.md", "data.txt"}},
        {"names matched exactly: one file twice", ARC_TREE_EXACT_CASE,
         {{'f', "a.txt"}, {'f', "a.txt"}}, 4, {}},
    };
    Put(Path("REF"), "ref");
    Put(Path("one"), "one");
    fs::create_directories(Path("folder"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Path("inst"));
        Put(Path("inst/REF"), "ref");
        Put(Path("inst/d/README.md"), "old");
        ASSERT_EQ(ArcOpenPatch("patch", ARC_CREATE, "REF", nullptr, nullptr), PATCH_OK);
        if (c.flags != 0) {
            ASSERT_EQ(ArcSetTreeFlags(c.flags), 1);
        }
        for (const Item& item : c.items) {
            const int added = item.kind == 'f'   ? ArcAddTreeFile("one", item.name, 1)
                              : item.kind == 'd' ? ArcAddTreeFolder("folder", item.name)
                                                 : ArcAddTreeRemoval(item.name);
            ASSERT_EQ(added, 1) << item.name;
        }
        ASSERT_EQ(ArcClose(), 1);
        const auto before = Snapshot(Path("inst"));

        const RunResult test = RunIn(Path("inst"), "mendpack test ../patch -i .");
        // Apart from any installation too.
        const RunResult alone = RunIn(Path("inst"), "mendpack test ../patch");
        const RunResult run = harness::RunMendkit(Path("inst").string(), "../patch");
        EXPECT_EQ(run.status, c.status) << run.out;
        if (c.status != 0) {
            EXPECT_NE(test.status, 0) << test.out;
            EXPECT_NE((test.out + test.err).find("damaged"), std::string::npos) << test.out << test.err;
            EXPECT_NE((alone.out + alone.err).find("damaged"), std::string::npos) << alone.out << alone.err;
            EXPECT_EQ(run.out.find(" - "), std::string::npos) << "nothing is unpacked";
            EXPECT_EQ(Snapshot(Path("inst")), before);
            continue;
        }
        EXPECT_EQ(test.status, 0) << test.out << test.err;
        EXPECT_EQ(alone.status, 0) << alone.out << alone.err;
        std::vector<std::string> names;
        for (const auto& [name, content] : Snapshot(Path("inst")))
            if (fs::is_regular_file(Path("inst") / name)) names.push_back(name);
        EXPECT_EQ(names, c.after);
    }
}

// Every writer refuses two inputs that land on one name, naming both, and writes nothing.
TEST_F(InTempDir, WritersRefuseTwoInputsOnOneName) {
    WriteText("a/Makefile", "one\n");
    WriteText("b/makefile", "two\n");
    WriteText("tree/lib/Makefile", "one\n");
    WriteText("tree/lib/makefile", "two\n");
    WriteText("old/app", "app\n");
    WriteText("old/Makefile", "old\n");
    WriteText("new/app", "app\n");
    WriteText("new/Makefile", "one\n");
    WriteText("new/makefile", "two\n");
    struct Case {
        const char* command;
        const char* first;  // the two inputs named
        const char* second;
    };
    const Case cases[] = {
        {"mendpack patch -o out -r old/app a/Makefile b/makefile", "a/Makefile", "b/makefile"},
        {"mendpack archive -o out a/Makefile b/makefile", "a/Makefile", "b/makefile"},
        {"mendpack patch -o out -r old/app -R tree/lib", "tree/lib/Makefile", "tree/lib/makefile"},
        {"mendpack diff -o out -r app old new", "new/Makefile", "new/makefile"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const RunResult r = RunIn(dir_.path(), c.command);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.first), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.second), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(Path("out")));
    }
}

// diff carries a file renamed only in case as a rename that leaves the new spelling, and its
// undo brings the old one back; a folder so renamed needs names matched exactly.
TEST_F(InTempDir, RenameInCaseOnlyAppliesAndUndoes) {
    WriteText("old/app", "app\n");
    WriteText("old/d/README.md", "read me\n");
    WriteText("old/Docs/guide", "guide\n");
    fs::create_directories("new");
    const RunResult made = RunIn(dir_.path(),
                                 "cp -a old/app old/d new/ && mv new/d/README.md new/d/readme.md && "
                                 "cp -a old inst && mendpack diff -q -o fix.mpk -r app old new && "
                                 "cd inst && mendpack test -q ../fix.mpk -i . && "
                                 "mendpack undo -q ../fix.mpk -o ../undo.mpk");
    ASSERT_EQ(made.status, 0) << made.err;
    const RunResult applied = RunIn(Path("inst"), "mendkit ../fix.mpk && ls d");
    EXPECT_EQ(applied.status, 0) << applied.out;
    EXPECT_NE(applied.out.find("\nreadme.md\n"), std::string::npos) << applied.out;
    EXPECT_EQ(ReadText(Path("inst/d/readme.md")), "read me\n");
    const RunResult undone = RunIn(Path("inst"), "mendkit ../undo.mpk && ls d");
    EXPECT_EQ(undone.status, 0) << undone.out;
    EXPECT_NE(undone.out.find("\nREADME.md\n"), std::string::npos) << undone.out;
    EXPECT_EQ(Snapshot(Path("inst")), Snapshot(Path("old")));

    // The folder: refused without names matched exactly, carried with them.
    const RunResult folder = RunIn(dir_.path(),
                                   "rm -rf new inst fix.mpk && cp -a old new && mv new/Docs new/docs && "
                                   "cp -a old inst && mendpack diff -q -o fix.mpk -r app old new");
    EXPECT_EQ(folder.status, 1);
    EXPECT_NE(folder.err.find("new/docs: renamed from old/Docs only in case"), std::string::npos)
        << folder.err;
    EXPECT_FALSE(fs::exists(Path("fix.mpk")));
    const RunResult exact = RunIn(dir_.path(),
                                  "mendpack diff -q --exact-case -o fix.mpk -r app old new && "
                                  "cd inst && mendpack undo -q ../fix.mpk -o ../undo.mpk && "
                                  "mendkit ../fix.mpk && ls && mendkit ../undo.mpk");
    EXPECT_EQ(exact.status, 0) << exact.out << exact.err;
    EXPECT_NE(exact.out.find("\ndocs\n"), std::string::npos) << exact.out;
    EXPECT_EQ(Snapshot(Path("inst")), Snapshot(Path("old")));
}

// A rename in case only stopped before any step of its run is finished or undone by the next
// run: the installation holds the old spelling or the new one, never both or neither.
TEST_F(InTempDir, RenameInCaseOnlyStoppedAtEveryStepIsAllOldOrAllNew) {
    WriteText("old/app", "app\n");
    WriteText("old/d/README.md", "read me\n");
    const RunResult made = RunIn(dir_.path(),
                                 "cp -a old new && mv new/d/README.md new/d/readme.md && "
                                 "echo more >> new/d/readme.md && mendpack diff -q -o fix.mpk -r app old new");
    ASSERT_EQ(made.status, 0) << made.err;
    const auto reset = [&] { ASSERT_EQ(RunIn(dir_.path(), "rm -rf inst && cp -a old inst").status, 0); };
    // Files and links as they are; folders by their kind and mode, as a stopped run and its
    // recovery may leave their times.
    const auto state = [&] {
        harness::Snapshot snap = harness::SnapTree(Path("inst").string());
        for (auto& [name, node] : snap)
            if (node.kind == 'd') node.mtimeNs = 0;
        return snap;
    };
    const std::string stepped = MENDKIT_STEPPED_PROGRAM;
    const std::string steps = Path("steps").string();
    reset();
    const harness::Snapshot before = state();
    ASSERT_EQ(RunProgram({"/usr/bin/env", "MENDKIT_TEST_STEPS=" + steps, stepped, "../fix.mpk"}, Path("inst")).status, 0);
    const harness::Snapshot after = state();
    ASSERT_TRUE(after.contains("d/readme.md") && !after.contains("d/README.md"));
    const std::string log = ReadText(steps);
    const std::size_t count = static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    ASSERT_GT(count, 3u);
    for (std::size_t stop = 1; stop <= count; ++stop) {
        SCOPED_TRACE("stopped before step " + std::to_string(stop));
        reset();
        const RunResult killed = RunProgram(
            {"/usr/bin/env", "MENDKIT_TEST_STOP_AT=" + std::to_string(stop), stepped, "../fix.mpk"}, Path("inst"));
        ASSERT_EQ(killed.signal, SIGKILL);
        const RunResult recovered = RunIn(dir_.path(), "mendpack recover inst");
        EXPECT_EQ(recovered.status, 0) << recovered.err;
        const harness::Snapshot now = state();
        EXPECT_TRUE(now == before || now == after) << "neither all old nor all new";
        EXPECT_TRUE(harness::Leftovers(Path("inst").string()).empty());
        EXPECT_TRUE(harness::Leftovers(Path("inst/d").string()).empty());
        if (HasFailure()) break;
    }
}

// Names that differ only in case in a release make diff match names exactly: both files are
// carried, applied and restored by the undo, and the patch says so.
TEST_F(InTempDir, ExactCaseTreeKeepsBothNamesThroughApplyAndUndo) {
    WriteText("old/app", "app\n");
    WriteText("old/s/Data.txt", "upper 1\n");
    WriteText("old/s/data.txt", "lower 1\n");
    const RunResult made = RunIn(dir_.path(),
                                 "cp -a old new && cp -a old inst && echo 'upper 2' > new/s/Data.txt && "
                                 "echo 'lower 2' > new/s/data.txt && "
                                 "mendpack diff -o fix.mpk -r app old new && mendpack list fix.mpk && "
                                 "cd inst && mendpack undo ../fix.mpk -o ../undo.mpk && "
                                 "mendpack list ../undo.mpk");
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_NE(made.out.find("names match exactly, as old/s/Data.txt and old/s/data.txt differ only in case"),
              std::string::npos) << made.out;
    EXPECT_NE(made.out.find("restores s\\Data.txt\n  restores s\\data.txt\n"), std::string::npos) << made.out;
    // Both the patch and its undo say that their names match exactly.
    const std::string said = "its names match exactly";
    const std::size_t first = made.out.find(said);
    ASSERT_NE(first, std::string::npos) << made.out;
    EXPECT_NE(made.out.find(said, first + 1), std::string::npos) << made.out;

    const RunResult applied = RunIn(Path("inst"), "mendkit ../fix.mpk");
    EXPECT_EQ(applied.status, 0) << applied.out;
    EXPECT_EQ(ReadText(Path("inst/s/Data.txt")), "upper 2\n");
    EXPECT_EQ(ReadText(Path("inst/s/data.txt")), "lower 2\n");
    const RunResult undone = RunIn(Path("inst"), "mendkit ../undo.mpk");
    EXPECT_EQ(undone.status, 0) << undone.out;
    EXPECT_EQ(Snapshot(Path("inst")), Snapshot(Path("old")));
}

}  // namespace
}  // namespace mktest
