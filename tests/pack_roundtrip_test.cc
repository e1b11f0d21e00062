// patch -> undo -> apply -> undo: the installation gets its bytes, times and modes back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>

#include "tests/support.h"

namespace {

using mktest::ReadText;
using mktest::RunIn;
using mktest::WriteText;

// What the test compares of a file before the patch and after the undo. The access time is left
// out, so reading a file for its snapshot cannot upset the comparison.
struct Snapshot {
    std::string bytes;
    std::int64_t mtime = 0;
    unsigned mode = 0;
    bool operator==(const Snapshot&) const = default;
};

Snapshot Take(const std::string& path) {
    struct stat st {};
    // EXPECT_EQ rather than ASSERT_EQ, because ASSERT_EQ returns without a value and cannot stand
    // in a function that returns a Snapshot.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type from st_mode and keeps the permission bits: 0100640 for a
    // regular file becomes 0640.
    return {ReadText(path), static_cast<std::int64_t>(st.st_mtime), st.st_mode & 07777u};
}

std::int64_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm when{};
    when.tm_year = year - 1900, when.tm_mon = month - 1, when.tm_mday = day;
    // With tm_isdst at -1, mktime works out whether daylight saving time holds on that date; a
    // fixed 0 or 1 could move the result by an hour.
    when.tm_hour = hour, when.tm_min = minute, when.tm_sec = second, when.tm_isdst = -1;
    return std::mktime(&when);
}

struct InstalledFile {
    const char* name;
    std::string content;
    unsigned mode;
    std::int64_t mtime;  // even seconds: the format keeps times to two seconds
};

TEST(PackRoundTrip, UndoGivesBackBytesTimesAndModes) {
    mktest::TempDir world;
    const std::string inst = world.path().string() + "/inst";
    // DATA.DAT starts read-only, so the patch has to replace a file its owner may not write.
    // CONF.INI becomes empty and EMPTY.LOG stops being empty, which covers both directions.
    const std::vector<InstalledFile> installed = {
        {"APP.EXE", "application 1.0\n", 0755, LocalTime(2019, 1, 2, 3, 4, 6)},
        {"DATA.DAT", std::string(200000, 'd') + "end\n", 0444, LocalTime(2020, 7, 8, 9, 10, 12)},
        {"CONF.INI", "[settings]\nlevel=1\n", 0640, LocalTime(2018, 11, 30, 23, 58, 58)},
        {"EMPTY.LOG", "", 0600, LocalTime(2017, 5, 5, 5, 5, 4)},
        {"KEEP.TXT", "not in the patch\n", 0644, LocalTime(2016, 2, 29, 12, 0, 0)},
    };
    for (const InstalledFile& f : installed) {
        // The order matters: a mode such as 0444 set first could refuse the write, and writing
        // after SetTimes would change the last write time again.
        WriteText(inst + "/" + f.name, f.content);
        std::filesystem::permissions(inst + "/" + f.name, std::filesystem::perms(f.mode));
        mktest::SetTimes(inst + "/" + f.name, f.mtime);
    }
    WriteText(world.path().string() + "/new/APP.EXE", "application 2.0\n");
    WriteText(world.path().string() + "/new/DATA.DAT", std::string(70000, 'e'));
    WriteText(world.path().string() + "/new/CONF.INI", "");
    WriteText(world.path().string() + "/new/EMPTY.LOG", "now there is something\n");
    WriteText(world.path().string() + "/new/ADDED.TXT", "new in 2.0\n");
    std::map<std::string, Snapshot> before;
    for (const InstalledFile& f : installed) before[f.name] = Take(inst + "/" + f.name);

    // The undo pack is made here, before fix.mpk is applied, while the directory still holds the
    // old files.
    const mktest::RunResult made = RunIn(
        inst,
        "mendpack patch -o ../fix.mpk -r APP.EXE ../new/APP.EXE ../new/DATA.DAT ../new/CONF.INI "
        "../new/EMPTY.LOG ../new/ADDED.TXT && mendpack undo ../fix.mpk -o ../undo.mpk");
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_NE(made.err.find("mendpack: ADDED.TXT: warning: cannot be removed"), std::string::npos)
        << made.err;

    const mktest::RunResult applied = RunIn(inst, "mendkit ../fix.mpk");
    ASSERT_EQ(applied.status, 0) << applied.out;
    EXPECT_EQ(ReadText(inst + "/APP.EXE"), "application 2.0\n");
    EXPECT_EQ(ReadText(inst + "/DATA.DAT"), std::string(70000, 'e'));
    // 0200 is the owner's write bit, which the installed DATA.DAT with mode 0444 did not have.
    EXPECT_NE(Take(inst + "/DATA.DAT").mode & 0200u, 0u) << "the new DATA.DAT is writable";

    const mktest::RunResult undone = RunIn(inst, "mendkit ../undo.mpk");
    ASSERT_EQ(undone.status, 0) << undone.out;
    // KEEP.TXT is compared too, so a file outside the patch must come through both runs unchanged.
    for (const InstalledFile& f : installed) {
        const Snapshot after = Take(inst + "/" + f.name);
        const Snapshot& old = before[f.name];
        EXPECT_EQ(after.bytes, old.bytes) << f.name;
        EXPECT_EQ(after.mtime, old.mtime) << f.name;
        EXPECT_EQ(after.mode, old.mode) << f.name;
    }
    EXPECT_EQ(ReadText(inst + "/ADDED.TXT"), "new in 2.0\n") << "a patch cannot delete files";

    // The undo fits only the patched installation: applied again, it finds version 1.0.
    EXPECT_EQ(RunIn(inst, "mendkit ../undo.mpk").status, 2);
    // And the patch fits again.
    EXPECT_EQ(RunIn(inst, "mendpack test ../fix.mpk -i .").status, 0);
}

}  // namespace
