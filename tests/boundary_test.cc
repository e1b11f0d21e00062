// The installation's folder is the whole world of a run: whatever someone who may write in it
// leaves there (journals and stage marks naming paths through links, delta bases that are no
// files of the installation, a folder swapped for a link while the run goes on, names with a
// NUL inside), nothing beside it is read, written, moved or removed. Each test keeps an
// outside/ folder beside the installation whose files must come through with their bytes,
// modes and times.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/apply_harness.h"
#include "platform/journal.h"
#include "archive/mendarc.h"
#include "fuzz/patch_edit.h"
#include "tests/support.h"

#ifndef MENDKIT_STEPPED_PROGRAM
#error "MENDKIT_STEPPED_PROGRAM must name the mendkit with watched steps"
#endif

namespace {

using namespace harness;
using mktest::CurrentDir;
using mktest::Pattern;
using mktest::ReadFile;
using mktest::TempDir;
using mktest::WriteFile;
namespace fs = std::filesystem;

constexpr const char* kIncomplete = "Could not apply patch to incomplete installation, aborting.\n";

// Journal record kinds, as the commit writes them.
constexpr std::uint16_t kReplace = 0x0101;
constexpr std::uint16_t kFolderMade = 0x0102;
constexpr std::uint16_t kFolderStatus = 0x0103;
constexpr std::uint16_t kRemove = 0x0104;
constexpr std::uint16_t kRemoveFolder = 0x0105;
constexpr std::uint16_t kReplaceChecked = 0x0106;
constexpr std::uint16_t kCommitted = 0x0201;
constexpr std::uint16_t kRollBack = 0x0202;
constexpr std::uint16_t kMarkFolder = 0x0301;

void Put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Put64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutName(Bytes& out, const std::string& name) {
    Put16(out, static_cast<std::uint16_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
}

struct stat Identity(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A replacement or removal record: the identity of `file`, then the target and the staged
// name beside it, whose kept name is the same with ".old"; a checked replacement carries the
// staged file's status behind them.
platform::JournalRecord StepRecord(std::uint16_t kind, const struct stat& file, bool hadOld,
                                   const std::string& target, const std::string& staged) {
    platform::JournalRecord r{kind, {}};
    Put64(r.payload, static_cast<std::uint64_t>(file.st_dev));
    Put64(r.payload, static_cast<std::uint64_t>(file.st_ino));
    r.payload.push_back(hadOld ? 1 : 0);
    PutName(r.payload, target);
    PutName(r.payload, staged);
    PutName(r.payload, staged + ".old");
    if (kind == kReplaceChecked) {
        Put64(r.payload, static_cast<std::uint64_t>(file.st_size));
        Put32(r.payload, 0);  // a CRC: an undone commit never looks at it
        Put32(r.payload, file.st_mode);
        Put32(r.payload, file.st_uid);
        Put32(r.payload, file.st_gid);
        Put64(r.payload, static_cast<std::uint64_t>(file.st_mtim.tv_sec));
        Put32(r.payload, static_cast<std::uint32_t>(file.st_mtim.tv_nsec));
    }
    return r;
}

platform::JournalRecord FolderStatusRecord(std::uint32_t mode, std::int64_t seconds, const std::string& name) {
    platform::JournalRecord r{kFolderStatus, {}};
    Put32(r.payload, mode);
    Put64(r.payload, static_cast<std::uint64_t>(seconds));
    Put32(r.payload, 0);
    PutName(r.payload, name);
    return r;
}

platform::JournalRecord NameRecord(std::uint16_t kind, const std::string& name) {
    platform::JournalRecord r{kind, {}};
    PutName(r.payload, name);
    return r;
}

platform::JournalRecord CommittedRecord(std::uint64_t steps) {
    platform::JournalRecord r{kCommitted, {}};
    Put64(r.payload, steps);
    return r;
}

Bytes JournalOf(const std::vector<platform::JournalRecord>& records) {
    Bytes out = mktest::ToBytes("MKJRNL1\n");
    for (const platform::JournalRecord& r : records) platform::EncodeJournalRecord(r, out);
    return out;
}

bool IsTemporary(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return path.compare(slash == std::string::npos ? 0 : slash + 1, 9, ".mendkit-") == 0;
}

std::vector<std::string> Temporaries(const Snapshot& snap) {
    std::vector<std::string> found;
    for (const auto& [name, node] : snap)
        if (IsTemporary(name)) found.push_back(name);
    return found;
}

// The entries of `snap` below `prefix` ("outside"), the folder itself included.
Snapshot Part(const Snapshot& snap, const std::string& prefix) {
    Snapshot part;
    for (const auto& [name, node] : snap)
        if (name == prefix || name.rfind(prefix + "/", 0) == 0) part.emplace(name, node);
    return part;
}

Snapshot Without(Snapshot snap, const std::string& prefix) {
    for (auto it = snap.begin(); it != snap.end();)
        it = it->first == prefix || it->first.rfind(prefix + "/", 0) == 0 ? snap.erase(it) : std::next(it);
    return snap;
}

std::string LastLine(const std::string& out) {
    std::string text = out;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const std::size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

bool IsCouldNotWrite(const std::string& line) {
    const std::string head = "Could not write ", tail = ", aborting.";
    return line.size() > head.size() + tail.size() && line.rfind(head, 0) == 0 &&
           line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether a run's output ends with "Could not write ..." and the line that gives its cause.
bool EndsWithCouldNotWrite(const std::string& out) {
    const std::string cause = LastLine(out);
    return !cause.empty() && !IsCouldNotWrite(cause) &&
           IsCouldNotWrite(LastLine(out.substr(0, out.size() - cause.size() - 1)));
}


// root/install/ is the installation, root/outside/ the world beside it: victim, v2, conf and
// an empty folder emptydir/. Patches, their sources and logs live in work/, out of the way.
class Boundary : public ::testing::Test {
protected:
    void SetUp() override {
        ResetOutside();
        fs::create_directories(install_);
        WriteFile(install_ + "/REF", ref_, kOldTime, 0644);
        WriteFile(work_ / "REF", ref_, kOldTime, 0644);
    }

    void ResetOutside() {
        fs::remove_all(outside_);
        fs::create_directories(outside_ + "/emptydir");
        WriteFile(outside_ + "/victim", victim_, kOldTime, 0640);
        WriteFile(outside_ + "/v2", Pattern(90, 2, true), kOldTime, 0600);
        WriteFile(outside_ + "/conf", Pattern(60, 3, true), kOldTime, 0644);
        mktest::SetTimes(outside_ + "/emptydir", kOldTime);
        mktest::SetTimes(outside_, kOldTime);
    }

    // Everything below root/: both folders, their times, and all they hold.
    Snapshot World() const { return SnapTree(root_.path()); }

    RunResult RunStepped(const std::vector<std::string>& env, const std::string& patch) {
        std::vector<std::string> argv = {"/usr/bin/env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(MENDKIT_STEPPED_PROGRAM);
        argv.push_back(patch);
        return mktest::RunProgram(argv, install_);
    }

    // A patch that rebuilds APP.BIN as `next` from `base`, which the installation then holds.
    std::string DeltaPatch(const Bytes& base, const Bytes& next) {
        fs::create_directories(work_ / "old");
        fs::create_directories(work_ / "new");
        WriteFile(work_ / "old/APP.BIN", base, kOldTime, 0644);
        WriteFile(work_ / "new/APP.BIN", next, kSourceTime, 0644);
        {
            const CurrentDir in(work_.path());
            EXPECT_TRUE(mktest::BuildDeltaPatch("delta.pat", "REF", {{"new\\APP.BIN", "old\\APP.BIN", "APP.BIN"}}));
        }
        WriteFile(install_ + "/APP.BIN", base, kOldTime, 0644);
        return (work_ / "delta.pat").string();
    }

    // A tree patch from work/OLD to work/NEW, made by mendpack diff; its REF is alike in both.
    std::string Diff(const std::string& oldDir, const std::string& newDir) {
        const std::string patch = (work_ / (newDir + ".pat")).string();
        const RunResult made = mktest::RunIn(work_.path(), "mendpack diff -o '" + patch + "' -r REF " + oldDir + " " + newDir);
        EXPECT_EQ(made.status, 0) << made.err;
        return patch;
    }

    // The installation made anew as a copy of work/FROM, every file and folder last written at
    // the old time and `nanoseconds`.
    void InstallCopyOf(const std::string& from, std::uint32_t nanoseconds = 0) {
        fs::remove_all(install_);
        fs::copy(work_ / from, install_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const timespec times[2] = {{kOldTime, static_cast<long>(nanoseconds)}, {kOldTime, static_cast<long>(nanoseconds)}};
        std::vector<fs::path> paths;
        for (const auto& e : fs::recursive_directory_iterator(install_)) paths.push_back(e.path());
        paths.emplace_back(install_);
        for (auto it = paths.rbegin(); it != paths.rend(); ++it)
            ASSERT_EQ(::utimensat(AT_FDCWD, it->c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << *it;
    }

    TempDir root_, work_;
    const std::string install_ = root_ / "install";
    const std::string outside_ = root_ / "outside";
    const Bytes ref_ = Pattern(100, 1, true);
    const Bytes victim_ = Pattern(120, 7, true);
};

// A journal or stage mark planted in the installation, whose names reach outside through
// links (or, for the rows that recover, stay inside). The next run of mendkit recovers before
// it looks at its patch, and mendpack recover does the same.
struct Planted {
    const char* what;
    std::function<void()> setup;  // what stands in the installation besides REF
    const char* file;             // the journal or stage mark to write; null: none
    std::function<std::vector<platform::JournalRecord>()> records;
    // Null: the recovery is refused and changes nothing anywhere. Otherwise it finishes, and
    // this checks what it did.
    std::function<void()> recovered = nullptr;
};

TEST_F(Boundary, PlantedJournalsThatReachOutsideAreRefusedAndChangeNothing) {
    const std::string journal = ".mendkit-journal", stage = ".mendkit-stage";
    const auto linkOut = [&] { fs::create_directory_symlink("../outside", install_ + "/lnk"); };
    const auto v2 = [&] { return Identity(outside_ + "/v2"); };
    const auto emptydir = [&] { return Identity(outside_ + "/emptydir"); };
    const auto sub = [&] {
        fs::create_directories(install_ + "/sub");
        WriteFile(install_ + "/sub/old", Pattern(30, 9, true), kOldTime, 0644);
        mktest::SetTimes(install_ + "/sub", kOldTime);
    };
    const std::vector<Planted> cases = {
        {"a folder status naming a link to a file outside",
         [&] { fs::create_symlink("../outside/victim", install_ + "/evil"); }, journal.c_str(),
         [&] { return std::vector{FolderStatusRecord(0777, kSourceTime, "./evil"), CommittedRecord(1)}; }},
        {"a folder status naming a folder through a link", linkOut, journal.c_str(),
         [&] { return std::vector{FolderStatusRecord(0700, kSourceTime, "./lnk/emptydir"), CommittedRecord(1)}; }},
        {"a removal through a link", linkOut, journal.c_str(),
         [&] { return std::vector{StepRecord(kRemove, v2(), true, "./lnk/v2", "./lnk/.mendkit-AAAAAA"), CommittedRecord(1)}; }},
        {"a new file undone through a link", linkOut, journal.c_str(),
         [&] {
             return std::vector{StepRecord(kReplace, v2(), false, "./lnk/v2", "./lnk/.mendkit-AAAAAA"),
                                CommittedRecord(1), platform::JournalRecord{kRollBack, {}}};
         }},
        {"a checked new file undone through a link", linkOut, journal.c_str(),
         [&] {
             return std::vector{StepRecord(kReplaceChecked, v2(), false, "./lnk/v2", "./lnk/.mendkit-AAAAAA"),
                                CommittedRecord(1), platform::JournalRecord{kRollBack, {}}};
         }},
        {"a folder removal through a link", linkOut, journal.c_str(),
         [&] {
             return std::vector{StepRecord(kRemoveFolder, emptydir(), true, "./lnk/emptydir", "./lnk/.mendkit-AAAAAA"),
                                CommittedRecord(1)};
         }},
        {"a folder made by the stage, undone through a link", linkOut, journal.c_str(),
         [&] {
             return std::vector{NameRecord(kFolderMade, "./lnk/emptydir"), CommittedRecord(1),
                                platform::JournalRecord{kRollBack, {}}};
         }},
        {"a stage mark naming a folder through a link", linkOut, stage.c_str(),
         [&] { return std::vector{NameRecord(kMarkFolder, "./lnk/emptydir")}; }},
        {"the journal a link to a file outside",
         [&] { fs::create_symlink("../outside/victim", install_ + "/" + journal); }, nullptr, {}},
        {"the stage mark a link to a file outside",
         [&] { fs::create_symlink("../outside/victim", install_ + "/" + stage); }, nullptr, {}},
        // Never waited on.
        {"the journal a FIFO", [&] { ASSERT_EQ(::mkfifo((install_ + "/" + journal).c_str(), 0600), 0); }, nullptr, {}},
        {"the stage mark a FIFO", [&] { ASSERT_EQ(::mkfifo((install_ + "/" + stage).c_str(), 0600), 0); }, nullptr, {}},
        // Journals as a run cut short leaves them: recovered as ever.
        {"a folder status and a removal inside", sub, journal.c_str(),
         [&] {
             return std::vector{FolderStatusRecord(0750, kSourceTime, "./sub"),
                                StepRecord(kRemove, Identity(install_ + "/sub/old"), true, "./sub/old", "./sub/.mendkit-AAAAAA"),
                                CommittedRecord(2)};
         },
         [&] {
             EXPECT_FALSE(fs::exists(install_ + "/sub/old"));
             EXPECT_EQ(mktest::ModeOf(install_ + "/sub"), 0750u);
             EXPECT_EQ(mktest::MtimeOf(install_ + "/sub"), kSourceTime);
         }},
        {"a removal through a link that stays inside",
         [&] {
             sub();
             fs::create_directory_symlink("sub", install_ + "/inlnk");
         },
         journal.c_str(),
         [&] {
             return std::vector{StepRecord(kRemove, Identity(install_ + "/sub/old"), true, "./inlnk/old", "./inlnk/.mendkit-AAAAAA"),
                                CommittedRecord(1)};
         },
         [&] {
             EXPECT_FALSE(fs::exists(install_ + "/sub/old"));
             EXPECT_TRUE(fs::is_symlink(install_ + "/inlnk"));
         }},
    };
    // Any patch will do, even none: the recovery comes first. A run that hangs is ended by the
    // timeout.
    const std::string mendkit = "timeout -k 5 10 mendkit '" + (work_ / "no-such-patch").string() + "'";
    for (const Planted& c : cases) {
        for (const bool byMendpack : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (byMendpack ? ", mendpack recover" : ", mendkit"));
            ResetOutside();
            fs::remove_all(install_);
            fs::create_directories(install_);
            WriteFile(install_ + "/REF", ref_, kOldTime, 0644);
            c.setup();
            if (c.file != nullptr) WriteFile(install_ + "/" + c.file, JournalOf(c.records()), kOldTime, 0600);
            mktest::SetTimes(install_, kOldTime);
            const Snapshot before = World();

            const RunResult run = byMendpack ? mktest::RunIn(root_.path(), "timeout -k 5 10 mendpack recover install")
                                             : mktest::RunIn(install_, mendkit);
            const Snapshot after = World();
            EXPECT_EQ(Part(after, "outside"), Part(before, "outside"));
            if (c.recovered == nullptr) {
                if (byMendpack) {
                    EXPECT_EQ(run.status, 1) << run.out << run.err;
                } else {
                    EXPECT_EQ(run.status, 5) << run.out;
                    EXPECT_TRUE(EndsWithCouldNotWrite(run.out)) << run.out;
                }
                EXPECT_EQ(after, before) << "the journal and everything else stay as they were";
            } else {
                if (byMendpack) {
                    EXPECT_EQ(run.status, 0) << run.err;
                    EXPECT_NE(run.out.find("was finished"), std::string::npos) << run.out;
                } else {
                    EXPECT_EQ(run.status, 1) << run.out;  // then the patch is missing
                    EXPECT_NE(run.out.find("found here and finished"), std::string::npos) << run.out;
                }
                EXPECT_EQ(Temporaries(SnapTree(install_)), std::vector<std::string>{});
                c.recovered();
            }
        }
    }
}

// A delta entry's base must be a file of the installation: a FIFO is never waited on, and a
// link, even to the very bytes the entry was made from, is never followed out.
TEST_F(Boundary, DeltaBaseThatIsNoFileOfTheInstallationIsRefusedWithoutWaiting) {
    const Bytes base = mktest::RandomBytes(70000, 3);
    Bytes next = base;
    for (std::size_t at = 500; at < next.size(); at += 7001) next[at] ^= 0x5A;
    const std::string patch = DeltaPatch(base, next);
    {
        // With its base in place the patch applies.
        const RunResult run = RunMendkit(install_, patch);
        ASSERT_EQ(run.status, 0) << run.out;
        ASSERT_EQ(ReadFile(install_ + "/APP.BIN"), next);
    }

    const std::string copy = outside_ + "/APP.BIN";
    const struct {
        const char* what;
        std::function<void()> setup;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo((install_ + "/APP.BIN").c_str(), 0644), 0); }},
        {"a link to a copy outside",
         [&] {
             WriteFile(copy, base, kOldTime, 0644);
             fs::create_symlink("../outside/APP.BIN", install_ + "/APP.BIN");
         }},
        {"a link to a copy outside, by its absolute name",
         [&] {
             WriteFile(copy, base, kOldTime, 0644);
             fs::create_symlink(copy, install_ + "/APP.BIN");
         }},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", install_ + "/APP.BIN"); }},
    };
    // Each program that reads the base, and what it says of it; a run that hangs is ended by
    // the timeout (status 124, or its signal).
    const std::string bounded = "timeout -k 5 10 ";
    const struct {
        const char* program;
        std::string command;
        const char* dir;
        int status;
        std::string says;
    } runs[] = {
        {"mendkit", bounded + "mendkit '" + patch + "'", "install", 3,
         std::string(kIncomplete) + ".\\APP.BIN is missing or is not a regular file.\n"},
        {"mendpack test --install", bounded + "mendpack test '" + patch + "' --install install", ".", 1,
         "base .\\APP.BIN of a delta entry"},
        {"mendpack extract", bounded + "mendpack extract '" + patch + "' -C install", ".", 1, "APP.BIN"},
    };
    for (const auto& c : cases) {
        for (const auto& r : runs) {
            SCOPED_TRACE(std::string("base ") + c.what + ", " + r.program);
            ResetOutside();
            fs::remove(install_ + "/APP.BIN");
            c.setup();
            const Snapshot before = World();
            // A read would make the copy's last access new again (it is older than a day).
            if (fs::exists(copy)) mktest::SetTimes(copy, kOldTime);
            const RunResult run = mktest::RunIn(root_ / r.dir, r.command);
            if (fs::exists(copy)) {
                EXPECT_EQ(mktest::AtimeOf(copy), kOldTime) << "the copy outside was read";
            }
            EXPECT_EQ(run.status, r.status) << (run.status == 124 ? "waited on the base\n" : "") << run.out << run.err;
            EXPECT_NE((run.out + run.err).find(r.says), std::string::npos) << run.out << run.err;
            EXPECT_EQ(World(), before);
            if (HasFailure()) return;
        }
    }
}

// A base rewritten between the check and the rebuild (its length kept) is the installation's
// doing: the run ends as for a base of another version, nothing changed, not as damage.
TEST_F(Boundary, ABaseChangedWhileItIsRebuiltFromIsOfAnotherVersion) {
    const Bytes base = mktest::RandomBytes(70000, 5);
    Bytes next = base;
    for (std::size_t at = 300; at < next.size(); at += 5003) next[at] ^= 0x3C;
    const std::string patch = DeltaPatch(base, next);
    // Once the check is done, the base's bytes change in place.
    const RunResult run = RunStepped(
        {"MENDKIT_TEST_ON=checked", "MENDKIT_TEST_RUN=printf 'XXXXXXXX' | dd of=APP.BIN bs=1 seek=100 conv=notrunc status=none"},
        patch);
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_EQ(run.out, "Wrong version for this patch, aborting\n.\\APP.BIN holds another version than this patch needs.\n");
    Bytes changed = base;
    for (std::size_t i = 0; i < 8; ++i) changed[100 + i] = 'X';
    EXPECT_EQ(ReadFile(install_ + "/APP.BIN"), changed);
    EXPECT_EQ(Temporaries(World()), std::vector<std::string>{});
}

// The folder a tree patch writes in is moved away and a link put in its place, before each
// step of a run in turn: nothing beside the installation changes, whatever the step, and the
// files of the folder (now under another name) are wholly old or, once the commit was past its
// last sync, wholly new.
TEST_F(Boundary, FolderSwappedForALinkAtAnyStepLeadsNothingOutside) {
    for (const char* d : {"old/sub", "new/sub"}) fs::create_directories(work_ / d);
    for (const char* d : {"old", "new"}) WriteFile(work_ / d / "REF", ref_, kOldTime, 0644);
    // Bytes alike in nothing, so that no entry is rebuilt from its old file.
    const Bytes oldConf = mktest::RandomBytes(200, 11), newConf = mktest::RandomBytes(240, 12),
                victim = mktest::RandomBytes(80, 13);
    WriteFile(work_ / "old/sub/conf", oldConf, kOldTime, 0644);
    WriteFile(work_ / "old/sub/victim", victim, kOldTime, 0644);
    WriteFile(work_ / "new/sub/conf", newConf, kSourceTime, 0644);
    const std::string patch = Diff("old", "new");

    const std::string log = (work_ / "steps").string();
    InstallCopyOf("old");
    ASSERT_EQ(RunStepped({"MENDKIT_TEST_STEPS=" + log}, patch).status, 0);
    ASSERT_EQ(ReadFile(install_ + "/sub/conf"), newConf);
    ASSERT_FALSE(fs::exists(install_ + "/sub/victim"));
    const std::vector<std::string> kinds = StepKinds(log);
    // Past the last sync the commit is done: what follows only cleans up.
    std::size_t lastSync = 0;
    for (std::size_t i = 0; i < kinds.size(); ++i)
        if (kinds[i] == "sync") lastSync = i + 1;
    ASSERT_GT(lastSync, 0u);

    const struct {
        const char* what;
        const char* command;
    } swaps[] = {
        {"a link that leads outside", "mv sub subREAL && ln -s ../outside sub"},
        // Inside, but not the folder the run found: it is not written either.
        {"a link to another folder inside",
         "mv sub subREAL && mkdir other && echo decoy > other/conf && echo decoy > other/victim && ln -s other sub"},
    };
    for (const auto& swap : swaps) {
        for (std::size_t step = 1; step <= kinds.size(); ++step) {
            SCOPED_TRACE(std::string("swapped for ") + swap.what + " before step " + std::to_string(step) + " (" +
                         kinds[step - 1] + ")");
            ResetOutside();
            InstallCopyOf("old");
            const Snapshot outsideBefore = Part(World(), "outside");
            const RunResult run =
                RunStepped({"MENDKIT_TEST_RUN_AT=" + std::to_string(step), std::string("MENDKIT_TEST_RUN=") + swap.command}, patch);
            ASSERT_TRUE(fs::is_symlink(install_ + "/sub")) << "the swap was not made";
            const Snapshot world = World();
            EXPECT_EQ(Part(world, "outside"), outsideBefore);
            EXPECT_EQ(Temporaries(world), std::vector<std::string>{});
            const std::string real = install_ + "/subREAL";
            if (step > lastSync) {
                EXPECT_EQ(run.status, 0) << run.out;
                EXPECT_EQ(ReadFile(real + "/conf"), newConf);
                EXPECT_FALSE(fs::exists(real + "/victim"));
            } else {
                EXPECT_EQ(run.status, 5) << run.out;
                EXPECT_TRUE(EndsWithCouldNotWrite(run.out)) << run.out;
                EXPECT_EQ(ReadFile(real + "/conf"), oldConf);
                EXPECT_EQ(ReadFile(real + "/victim"), victim);
            }
            if (fs::exists(install_ + "/other")) {
                EXPECT_EQ(mktest::ReadText(install_ + "/other/conf"), "decoy\n");
                EXPECT_TRUE(fs::exists(install_ + "/other/victim"));
            }
            if (HasFailure()) return;
        }
    }
}

// A stored name is the bytes before its one NUL, which is its last byte: a NUL before it hides
// a longer name, and the entry is damage.
TEST_F(Boundary, StoredNameWithANulBeforeItsEndIsDamage) {
    WriteFile(work_ / "a", Pattern(50, 21, true), kSourceTime, 0644);
    const std::string flat = (work_ / "flat.pat").string(), tree = (work_ / "tree.pat").string();
    {
        const CurrentDir in(work_.path());
        ASSERT_TRUE(mktest::BuildPatch("flat.pat", {"REF"}, {"a"}));
        ASSERT_EQ(ArcOpenPatch("tree.pat", ARC_CREATE, "REF", nullptr, nullptr), PATCH_OK);
        ASSERT_EQ(ArcAddTreeFile("a", "sub\\a", 1), 1);
        ASSERT_EQ(ArcClose(), 1);
    }
    const struct {
        const char* what;
        const std::string& patch;
        std::uint16_t record;
    } patches[] = {{"a flat patch", flat, REC_FILEINFO}, {"a tree patch", tree, REC_TREE_ENTRY}};
    const std::string names[] = {std::string("sub\\a\0/../../x", 14), std::string("a\0b", 3),
                                 std::string("sub\\a\0", 6)};
    for (const auto& p : patches) {
        const Bytes intact = ReadFile(p.patch);
        std::size_t at = 0;
        for (const patchedit::RecordAt& r : patchedit::Records(intact, PATCHHEADER_SIZE))
            if (at == 0 && r.header.recordType == p.record) at = r.offset;
        ASSERT_NE(at, 0u) << p.what;
        for (const std::string& name : names) {
            std::string shown = name;
            for (char& ch : shown)
                if (ch == '\0') ch = '@';
            SCOPED_TRACE(std::string(p.what) + ", stored name \"" + shown + "\" (@ a NUL)");
            fs::remove_all(install_);
            fs::create_directories(install_ + "/sub");
            WriteFile(install_ + "/REF", ref_, kOldTime, 0644);
            mktest::SetTimes(install_ + "/sub", kOldTime);
            mktest::SetTimes(install_, kOldTime);
            Bytes edited = intact;
            ASSERT_TRUE(patchedit::RewriteInfo(edited, at, [&](Bytes& info) { patchedit::SetInfoName(info, name); }));
            const std::string path = (work_ / "edited.pat").string();
            WriteFile(path, edited);
            const Snapshot before = World();
            const RunResult run = RunMendkit(install_, path);
            EXPECT_EQ(run.status, 4) << run.out;
            EXPECT_EQ(run.out, "Damaged patchfile " + path + ", nothing was changed, aborting.\n");
            EXPECT_EQ(World(), before);
        }
    }
}

// A run that fails once its stage has begun changes nothing, the folders' own times included
// (to the nanosecond), and names no file it did not put in place as unpacked.
TEST_F(Boundary, RunThatFailsAtItsStageLeavesFolderTimesAndListsNoFileItDidNotPlace) {
    for (const char* d : {"old/sub", "old/zz/inner", "new/sub", "new/zz/inner"}) fs::create_directories(work_ / d);
    for (const char* d : {"old", "new"}) WriteFile(work_ / d / "REF", ref_, kOldTime, 0644);
    std::uint32_t seed = 30;
    for (const char* f : {"a", "sub/x", "zz/inner/y"}) {
        WriteFile(work_ / "old" / f, mktest::RandomBytes(3000, seed++), kOldTime, 0644);
        WriteFile(work_ / "new" / f, mktest::RandomBytes(3000, seed++), kSourceTime, 0644);
    }
    const std::string patch = Diff("old", "new");
    const std::string last = " - .\\zz\\inner\\y\n";
    InstallCopyOf("old", 123456789);
    {
        const RunResult run = RunMendkit(install_, patch);
        ASSERT_EQ(run.status, 0) << run.out;
        ASSERT_NE(run.out.find(last), std::string::npos) << run.out;
        // The entry is the patch's last, staged after the other two.
        ASSERT_GT(run.out.find(last), run.out.find(" - .\\sub\\x\n")) << run.out;
    }

    // The data CRC in a block's head is found only when the block is expanded, at the stage.
    Bytes damaged = ReadFile(patch);
    std::size_t lastData = 0;
    for (const patchedit::RecordAt& r : patchedit::Records(damaged, PATCHHEADER_SIZE))
        if (r.header.recordType == REC_DATA) lastData = r.offset;
    ASSERT_NE(lastData, 0u);
    damaged[lastData + patchedit::kBlockDataCrc] ^= 0x01;
    const std::string damagedPatch = (work_ / "damaged.pat").string();
    WriteFile(damagedPatch, damaged);

    const struct {
        const char* what;
        std::vector<std::string> env;
        const std::string& patch;
        int status;
    } cases[] = {
        {"the last entry's folder made a file once the check is done",
         {"MENDKIT_TEST_ON=checked", "MENDKIT_TEST_RUN=rm -r zz/inner && echo x > zz/inner"}, patch, 5},
        {"the last entry's block damaged where only its expansion finds it", {}, damagedPatch, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InstallCopyOf("old", 123456789);
        const Snapshot before = World();
        const RunResult run = RunStepped(c.env, c.patch);
        EXPECT_EQ(run.status, c.status) << run.out;
        if (c.status == 5) {
            EXPECT_TRUE(EndsWithCouldNotWrite(run.out)) << run.out;
        }
        EXPECT_EQ(run.out.find(last), std::string::npos) << "listed as unpacked:\n" << run.out;
        // zz/ is what the test itself changed.
        const Snapshot after = World();
        EXPECT_EQ(Without(after, "install/zz"), Without(before, "install/zz"));
        EXPECT_EQ(after.at("install").mtimeNs, before.at("install").mtimeNs);
        EXPECT_EQ(after.at("install/sub").mtimeNs, before.at("install/sub").mtimeNs);
        EXPECT_EQ(Temporaries(after), std::vector<std::string>{});
    }
}

}  // namespace
