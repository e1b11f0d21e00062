// Names compared as the system compares them, ASCII letters without case, on a host that
// compares them with case: the reference file and the files a patch replaces are found under
// names that differ only in case, when exactly one such file is there and none of exactly the
// name; entries whose names differ only in case are one file, the later one winning.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "apply_harness.h"
#include "mendarc.h"
#include "os2.h"
#include "support.h"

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

}  // namespace
}  // namespace mktest
