// The commit against the world around the run: mendkit stopped at every step of its commit,
// signals at random moments, two runs at once, the patch changed after its check, patches from
// pipes, references that are no files, little memory, owners, and mendpack test --install
// judging targets as mendkit does.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/apply_harness.h"
#include "platform/journal.h"
#include "archive/mendarc.h"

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

struct Item {
    std::string name;
    Bytes content;
};

// An installation whose reference file REF.DAT is replaced by the patch itself, among old
// files it replaces and a file it creates: once the reference is new, the patch no longer
// fits, so an installation left half done could never be finished by applying it again.
class Commit : public ::testing::Test {
protected:
    void SetUp() override { Build(newFiles_, patch_); }

    // Every build writes its source files into the one folder, over the files there: a file
    // rewritten keeps its inode and so its creation time, which is stored with it and cannot be
    // set. Two patches of the same files then differ only where their contents do; files made
    // anew would take the time of each build, two seconds apart at times.
    void Build(const std::vector<Item>& files, const std::string& patch) {
        const std::string src = root_ / "src";
        fs::create_directories(src + "/new");
        WriteFile(src + "/REF.DAT", oldRef_, kSourceTime, 0644);
        std::vector<std::string> names;
        for (const Item& item : files) {
            WriteFile(src + "/new/" + item.name, item.content, kSourceTime, 0644);
            names.push_back("new\\" + item.name);
        }
        const CurrentDir in(src);
        ASSERT_TRUE(mktest::BuildPatch(patch, {"REF.DAT"}, names));
    }

    void Reset() {
        fs::remove_all(install_);
        fs::create_directories(install_);
        WriteFile(install_ + "/REF.DAT", oldRef_, kOldTime, 0644);
        WriteFile(install_ + "/A.TXT", Pattern(200, 11, true), kOldTime, 0640);
        WriteFile(install_ + "/B.BIN", Pattern(70000, 12, false), kOldTime, 0644);
    }

    // The installation before and after a whole run, once.
    void Learn() {
        Reset();
        before_ = Snap(install_);
        const RunResult run = RunMendkit(install_, patch_);
        ASSERT_EQ(run.status, 0) << run.out;
        after_ = Snap(install_);
        Reset();
    }

    RunResult RunStepped(const std::vector<std::string>& env, const std::string& patch) {
        std::vector<std::string> argv = {"/usr/bin/env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(MENDKIT_STEPPED_PROGRAM);
        argv.push_back(patch);
        return mktest::RunProgram(argv, install_);
    }

    // Every file of the installation old, or every one new, and nothing of mendkit's left.
    void ExpectWholeState(const char* when) {
        SCOPED_TRACE(when);
        const Snapshot now = Snap(install_);
        EXPECT_TRUE(now == before_ || now == after_) << "neither all old nor all new";
        EXPECT_TRUE(Leftovers(install_).empty());
    }

    TempDir root_;
    const std::string install_ = root_ / "install";
    const std::string patch_ = root_ / "patch";
    const Bytes oldRef_ = Pattern(100, 1, true);
    const std::vector<Item> newFiles_ = {{"A.TXT", Pattern(300, 2, true)},
                                         {"B.BIN", Pattern(140000, 3, false)},
                                         {"REF.DAT", Pattern(120, 4, true)},
                                         {"C.DAT", Pattern(280, 5, true)}};
    Snapshot before_, after_;
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One step as the stepped mendkit logged it.
struct Op {
    std::size_t index = 0;
    std::string kind, name, newName;
};

std::vector<Op> ReadSteps(const std::string& file) {
    const Bytes bytes = ReadFile(file);
    std::vector<Op> ops;
    for (const std::string& line : Lines(std::string(bytes.begin(), bytes.end()))) {
        std::istringstream in(line);
        Op op;
        in >> op.index >> op.kind >> op.name >> op.newName;
        ops.push_back(op);
    }
    return ops;
}

TEST_F(Commit, StoppedAtEveryStepTheNextRunLeavesAllOldOrAllNew) {
    Learn();
    // The steps of a whole run, in order.
    const std::string stepsFile = root_ / "steps";
    ASSERT_EQ(RunStepped({"MENDKIT_TEST_STEPS=" + stepsFile}, patch_).status, 0);
    std::vector<std::string> kinds;
    for (const Op& op : ReadSteps(stepsFile)) kinds.push_back(op.kind);
    // Checked, the journal, one sync of the file system, a link for each of the three files
    // replaced, four renames, the directory's sync, then the cleaning.
    const std::vector<std::string> protocol = {"checked", "journal", "sync", "link", "rename",
                                               "link",    "rename",  "link", "rename", "rename",
                                               "sync"};
    ASSERT_GE(kinds.size(), protocol.size());
    EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + static_cast<std::ptrdiff_t>(protocol.size())), protocol);
    Reset();

    int finished = 0, undone = 0;
    for (std::size_t stop = 1; stop <= kinds.size(); ++stop) {
        SCOPED_TRACE("stopped before step " + std::to_string(stop) + " (" + kinds[stop - 1] + ")");
        Reset();
        const RunResult killed = RunStepped({"MENDKIT_TEST_STOP_AT=" + std::to_string(stop)}, patch_);
        ASSERT_EQ(killed.signal, SIGKILL);
        // Each file is whole, old or new, even before anything is recovered.
        for (const auto& [name, node] : Snap(install_)) {
            if (name.rfind(".mendkit-", 0) == 0) continue;
            EXPECT_TRUE(node == before_[name] || node == after_[name]) << name;
        }
        // The next run recovers whatever patch it is given: every other time mendkit with the
        // same patch, otherwise mendpack recover.
        if (stop % 2 == 0) {
            const RunResult next = RunMendkit(install_, patch_);
            if (next.out.find("found here and finished") != std::string::npos) {
                ++finished;
                EXPECT_EQ(next.status, 2) << next.out;  // the reference is new already
            } else {
                if (next.out.find("found here and undone") != std::string::npos) ++undone;
                EXPECT_EQ(next.status, 0) << next.out;
            }
            EXPECT_EQ(Snap(install_), after_);
        } else {
            const RunResult recover = mktest::RunIn(root_.path(), "mendpack recover install");
            EXPECT_EQ(recover.status, 0) << recover.err;
            finished += recover.out.find("was finished") != std::string::npos;
            undone += recover.out.find("was undone") != std::string::npos;
            ExpectWholeState("after mendpack recover");
        }
        EXPECT_TRUE(Leftovers(install_).empty());
        if (HasFailure()) break;
    }
    // Once the journal is on the disk, a stopped commit is finished.
    EXPECT_GT(finished, 0);
    EXPECT_EQ(undone, 0);
}

// Power loss, simulated: the run's steps are logged with the installation as it stood before
// each (as hard links, so that files keep their inodes). A sync of the file system or of the
// folder makes everything before it durable; of what came after the last such sync, any subset
// of the name changes (links, renames, removals) may be on the disk, in any order. Before the
// first sync nothing is: the journal may be missing, cut or whole, and each staged file whole,
// gone, or of its length and status with other bytes. Every such state is built, then mendpack
// recover must leave every file old or every file new.
TEST_F(Commit, PowerLostAtAnyMomentRecoveryLeavesAllOldOrAllNew) {
    Learn();
    const std::string snaps = root_ / "snaps", log = root_ / "steps";
    fs::create_directories(snaps);
    ASSERT_EQ(RunStepped({"MENDKIT_TEST_STEPS=" + log, "MENDKIT_TEST_SNAPSHOTS=" + snaps}, patch_).status, 0);
    const std::vector<Op> ops = ReadSteps(log);
    const std::string end = snaps + "/" + std::to_string(ops.size() + 1);
    ASSERT_EQ(mktest::RunIn(install_, "cp -al . '" + end + "'").status, 0);
    auto before = [&](std::size_t index) { return snaps + "/" + std::to_string(index); };
    std::vector<std::size_t> barriers = {0};
    std::size_t journalAt = 0;
    for (const Op& op : ops) {
        if (op.kind == "journal") journalAt = op.index;
        if (op.kind == "sync") barriers.push_back(op.index);
    }
    barriers.push_back(ops.size() + 1);
    ASSERT_NE(journalAt, 0u);
    ASSERT_LT(journalAt, barriers[1]);  // the first sync makes the journal durable too
    const std::string journalName = ops[journalAt - 1].name.substr(2);

    std::size_t states = 0;
    const std::string state = root_ / "state";
    auto check = [&](const std::string& what, bool mayFinish = true) {
        SCOPED_TRACE(what);
        ++states;
        const RunResult recover = mktest::RunIn(root_.path(), "mendpack recover state");
        EXPECT_EQ(recover.status, 0) << recover.err;
        const Snapshot now = Snap(state);
        EXPECT_TRUE(now == before_ || (mayFinish && now == after_)) << "neither all old nor all new";
        EXPECT_TRUE(Leftovers(state).empty());
        EXPECT_FALSE(fs::exists(state + "/" + journalName));
    };
    auto build = [&](const std::string& from) {
        fs::remove_all(state);
        ASSERT_EQ(mktest::RunIn(root_.path(), "cp -al '" + from + "' state").status, 0);
    };

    // Before the first sync: the staged files as the journal found them, each whole or not.
    {
        const std::string staged = before(barriers[1]);
        std::vector<std::string> files;
        for (const std::string& name : Leftovers(staged))
            if (name != journalName && name.rfind(".mendkit-stage", 0) != 0) files.push_back(name);
        ASSERT_FALSE(files.empty());
        ASSERT_LT(files.size(), 6u);
        const Bytes journal = ReadFile(staged + "/" + journalName);
        for (int kept = 0; kept < 3 && !HasFailure(); ++kept) {  // journal gone, cut, whole
            for (std::uint32_t lost = 0; lost < (1u << files.size()) && !HasFailure(); ++lost) {
                // The journal a copy: undoing appends to it, and the snapshots share its inode.
                build(staged);
                fs::remove(state + "/" + journalName);
                if (kept > 0) {
                    const std::size_t length = kept == 1 ? journal.size() / 2 : journal.size();
                    WriteFile(state + "/" + journalName,
                              Bytes(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(length)),
                              kOldTime, 0600);
                }
                // A lost file: every other one gone, the rest with their length, mode and time
                // but other bytes (written in place, then given back: the snapshots share it).
                std::vector<std::pair<std::string, Bytes>> changed;
                std::string what = "before the sync, journal " + std::string(kept == 0 ? "gone" : kept == 1 ? "cut" : "whole") + ", lost:";
                for (std::size_t k = 0; k < files.size(); ++k) {
                    if ((lost & (1u << k)) == 0) continue;
                    const std::string path = state + "/" + files[k];
                    what += " " + files[k];
                    if (k % 2 == 1) {
                        fs::remove(path);
                        continue;
                    }
                    Bytes bytes = ReadFile(path);
                    if (bytes.empty()) continue;
                    changed.emplace_back(staged + "/" + files[k], bytes);
                    struct stat st{};
                    ASSERT_EQ(::stat(path.c_str(), &st), 0);
                    Bytes other(bytes.size(), 0);
                    WriteFile(path, other);
                    const struct timespec times[2] = {st.st_atim, st.st_mtim};
                    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
                }
                // Finished only with the whole journal and every staged file sound.
                check(what, kept == 2 && lost == 0);
                for (const auto& [path, bytes] : changed) {
                    struct stat st{};
                    ASSERT_EQ(::stat(path.c_str(), &st), 0);
                    WriteFile(path, bytes);
                    const struct timespec times[2] = {st.st_atim, st.st_mtim};
                    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
                }
            }
        }
    }
    for (std::size_t b = 1; b + 1 < barriers.size() && !HasFailure(); ++b) {
        const std::size_t from = barriers[b], to = barriers[b + 1];
        std::vector<Op> pending;
        for (std::size_t i = from + 1; i < to; ++i)
            if (ops[i - 1].kind != "sync" && ops[i - 1].kind != "checked") pending.push_back(ops[i - 1]);
        ASSERT_LT(pending.size(), 12u);
        for (std::uint32_t subset = 0; subset < (1u << pending.size()) && !HasFailure(); ++subset) {
            build(before(from + 1));
            std::string what = "after sync " + std::to_string(from) + ":";
            for (std::size_t k = 0; k < pending.size(); ++k) {
                if ((subset & (1u << k)) == 0) continue;
                const Op& op = pending[k];
                what += " " + std::to_string(op.index) + op.kind;
                const std::string a = state + "/" + op.name.substr(2);
                const std::string n = op.newName == "-" ? std::string() : state + "/" + op.newName.substr(2);
                if (op.kind == "link") {
                    ::link(a.c_str(), n.c_str());
                } else if (op.kind == "rename") {
                    ::rename(a.c_str(), n.c_str());
                } else if (op.kind == "unlink") {
                    ::unlink(a.c_str());
                }
            }
            check(what);
        }
    }
    std::printf("power loss: %zu states built and recovered\n", states);
}

// A journal an earlier build left, stopped before its first link: its replacements carry no
// status (kind 0x0101), it was written after the sync, and it is finished as it stands.
TEST_F(Commit, AJournalWithoutStatusesIsFinished) {
    Learn();
    const std::string stepsFile = root_ / "steps";
    ASSERT_EQ(RunStepped({"MENDKIT_TEST_STEPS=" + stepsFile}, patch_).status, 0);
    std::size_t firstLink = 0;
    for (const Op& op : ReadSteps(stepsFile))
        if (firstLink == 0 && op.kind == "link") firstLink = op.index;
    ASSERT_NE(firstLink, 0u);
    Reset();
    ASSERT_EQ(RunStepped({"MENDKIT_TEST_STOP_AT=" + std::to_string(firstLink)}, patch_).signal, SIGKILL);
    const std::string journal = install_ + "/.mendkit-journal";
    std::vector<platform::JournalRecord> records;
    platform::Root root;
    ASSERT_TRUE(root.Open(install_));
    ASSERT_EQ(platform::ReadJournal(root, journal, &records), platform::JournalState::kRead);
    const std::string_view magic = "MKJRNL1\n";
    Bytes earlier(magic.begin(), magic.end());  // the journal as an earlier build writes it
    int replaced = 0;
    for (platform::JournalRecord record : records) {
        if (record.kind == 0x0106) {
            record.kind = 0x0101;
            record.payload.resize(record.payload.size() - 36);
            ++replaced;
        }
        platform::EncodeJournalRecord(record, earlier);
    }
    EXPECT_EQ(replaced, 4);
    fs::remove(journal);
    WriteFile(journal, earlier, kOldTime, 0600);
    const RunResult recover = mktest::RunIn(root_.path(), "mendpack recover install");
    EXPECT_EQ(recover.status, 0) << recover.err;
    EXPECT_NE(recover.out.find("was finished"), std::string::npos) << recover.out;
    EXPECT_EQ(Snap(install_), after_);
}

TEST_F(Commit, RenameFailingPartWayIsUndoneAndChangesNothing) {
    Learn();
    // Between the check and the commit, B.BIN becomes a directory the commit cannot replace.
    const RunResult run = RunStepped(
        {"MENDKIT_TEST_ON=journal", "MENDKIT_TEST_RUN=rm B.BIN && mkdir B.BIN && touch B.BIN/x"}, patch_);
    EXPECT_EQ(run.status, 5);
    EXPECT_EQ(run.out.substr(run.out.rfind(" - ")), " - .\\C.DAT\nCould not write .\\B.BIN, aborting.\nIs a directory\n");
    Snapshot expected = before_;
    const Snapshot now = Snap(install_);
    expected["B.BIN"] = now.at("B.BIN");
    EXPECT_EQ(expected["B.BIN"].kind, 'd');
    EXPECT_EQ(now, expected);  // A.TXT, put in place before B.BIN failed, is old again

    // Killed at every step of the undoing: the next run undoes it further, never finishes it.
    const std::string stepsFile = root_ / "undo-steps";
    Reset();
    ASSERT_EQ(RunStepped({"MENDKIT_TEST_STEPS=" + stepsFile, "MENDKIT_TEST_ON=journal",
                          "MENDKIT_TEST_RUN=rm B.BIN && mkdir B.BIN && touch B.BIN/x"}, patch_).status, 5);
    const std::vector<Op> ops = ReadSteps(stepsFile);
    std::size_t failedAt = 0;  // the link that fails on the directory
    for (const Op& op : ops)
        if (failedAt == 0 && op.kind == "link" && op.name == "./B.BIN") failedAt = op.index;
    ASSERT_NE(failedAt, 0u);
    int undone = 0;
    for (std::size_t stop = failedAt + 1; stop <= ops.size(); ++stop) {
        SCOPED_TRACE("stopped before step " + std::to_string(stop) + " (" + ops[stop - 1].kind + ")");
        Reset();
        const RunResult killed = RunStepped({"MENDKIT_TEST_STOP_AT=" + std::to_string(stop), "MENDKIT_TEST_ON=journal",
                                             "MENDKIT_TEST_RUN=rm B.BIN && mkdir B.BIN && touch B.BIN/x"}, patch_);
        ASSERT_EQ(killed.signal, SIGKILL);
        const RunResult recover = mktest::RunIn(root_.path(), "mendpack recover install");
        EXPECT_EQ(recover.status, 0) << recover.err;
        EXPECT_EQ(recover.out.find("was finished"), std::string::npos) << recover.out;
        undone += recover.out.find("was undone") != std::string::npos;
        Snapshot after = Snap(install_);
        expected["B.BIN"] = after.at("B.BIN");
        EXPECT_EQ(after, expected);
        if (HasFailure()) break;
    }
    EXPECT_GT(undone, 0);
}

TEST_F(Commit, SignalsBeforeTheCommitChangeNothingAndDuringItWaitForItsEnd) {
    // Larger files, so that a signal may fall anywhere in a run.
    std::vector<Item> files;
    for (int i = 0; i < 12; ++i)
        files.push_back({"F" + std::to_string(i) + ".BIN", Pattern(600000, static_cast<std::uint32_t>(40 + i), false)});
    files.push_back({"REF.DAT", Pattern(120, 4, true)});
    const std::string big = root_ / "big";
    Build(files, big);
    Reset();
    const Snapshot before = Snap(install_);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(RunMendkit(install_, big).status, 0);
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    const Snapshot after = Snap(install_);

    const unsigned seed = std::random_device{}();
    std::printf("signal test: seed %u, a whole run takes %lld us\n", seed, static_cast<long long>(whole.count()));
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    int changed = 0, unchanged = 0;
    for (int round = 0; round < 18; ++round) {
        Reset();
        const int signo = signals[round % 3];
        // Every other signal falls in the first half, where the stage is written.
        const auto span = static_cast<unsigned>(whole.count() / (round % 2 == 0 ? 2 : 1) + 1);
        const auto delay = std::chrono::microseconds(random() % span);
        SCOPED_TRACE("round " + std::to_string(round) + ": signal " + std::to_string(signo) + " after " +
                     std::to_string(delay.count()) + " us");
        const pid_t pid = StartMendkit(install_, big);
        std::this_thread::sleep_for(delay);
        ::kill(pid, signo);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const Snapshot now = Snap(install_);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            EXPECT_EQ(now, after);
            ++changed;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << "status " << status;
            // Ended by the signal before its commit, or once the commit was done and the
            // signal no longer held off; never with a temporary file left.
            EXPECT_TRUE(now == before || now == after);
            now == before ? ++unchanged : ++changed;
        }
        if (HasFailure()) break;
    }
    std::printf("signal test: %d runs ended before the commit, %d after it\n", unchanged, changed);

    // A signal that comes during the commit waits for its end.
    Reset();
    const RunResult during = RunStepped({"MENDKIT_TEST_ON=rename", "MENDKIT_TEST_RUN=kill -INT $PPID"}, big);
    EXPECT_EQ(during.status, 0) << during.out;
    EXPECT_EQ(Snap(install_), after);
}

TEST_F(Commit, ClosedStandardOutputBeforeTheCommitChangesNothing) {
    Learn();
    // The reader of the pipe is gone before mendkit prints its first line.
    const RunResult run = mktest::RunIn(
        install_, "{ sleep 0.3; mendkit '" + patch_ + "'; echo $? > ../status; } | true; cat ../status");
    EXPECT_EQ(run.out, "141\n");
    EXPECT_EQ(Snap(install_), before_);
}

TEST_F(Commit, SecondRunWaitsForTheFirstAndThenJudgesWhatItLeft) {
    Learn();
    // The first run holds the installation while it stages; the second starts meanwhile.
    const std::string started = root_ / "started";
    std::thread first([&] {
        const RunResult run = RunStepped(
            {"MENDKIT_TEST_ON=checked", "MENDKIT_TEST_RUN=touch '" + started + "'; sleep 1"}, patch_);
        EXPECT_EQ(run.status, 0) << run.out;
    });
    while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const RunResult second = RunMendkit(install_, patch_);
    first.join();
    // It waited: by then the reference was new.
    EXPECT_EQ(second.status, 2) << second.out;
    EXPECT_EQ(Snap(install_), after_);

    // Started together, again and again: one applies, the other finds the new version.
    for (int trial = 0; trial < 12; ++trial) {
        Reset();
        const pid_t a = StartMendkit(install_, patch_), b = StartMendkit(install_, patch_);
        int sa = 0, sb = 0;
        ASSERT_EQ(::waitpid(a, &sa, 0), a);
        ASSERT_EQ(::waitpid(b, &sb, 0), b);
        ASSERT_TRUE(WIFEXITED(sa) && WIFEXITED(sb));
        EXPECT_EQ(WEXITSTATUS(sa) + WEXITSTATUS(sb), 2) << WEXITSTATUS(sa) << " " << WEXITSTATUS(sb);
        EXPECT_EQ(Snap(install_), after_);
        if (HasFailure()) break;
    }
}

TEST_F(Commit, PatchChangedAfterItsCheckIsRefusedAndChangesNothing) {
    Learn();
    // Another patch for the same reference, of the same length, other bytes.
    std::vector<Item> other = newFiles_;
    other[1].content = Pattern(140000, 9, false);  // stored as it is: the same length
    const std::string otherPatch = root_ / "other";
    Build(other, otherPatch);
    const Bytes patch = ReadFile(patch_);
    ASSERT_EQ(patch.size(), ReadFile(otherPatch).size());
    const auto records = mktest::WalkRecords(patch, PATCHHEADER_SIZE);
    ASSERT_GE(records.size(), 4u);
    const struct {
        const char* what;
        std::string command;
    } cases[] = {
        // A cut where an entry begins leaves a sound patch of the first entries.
        {"cut after the first entry", "truncate -s " + std::to_string(records[2].offset) + " '" + patch_ + "'"},
        {"cut inside an entry", "truncate -s " + std::to_string(records[3].offset + 7) + " '" + patch_ + "'"},
        {"rewritten in place", "cat '" + otherPatch + "' > '" + patch_ + "'"},
        {"replaced by another file", "cp '" + otherPatch + "' '" + patch_ + ".new' && mv '" + patch_ + ".new' '" + patch_ + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        WriteFile(patch_, patch, kSourceTime, 0644);
        const RunResult run = RunStepped({"MENDKIT_TEST_ON=checked", "MENDKIT_TEST_RUN=" + c.command}, patch_);
        if (std::string(c.what) == "replaced by another file") {
            // The open file is read to its end: the new file under the name is not looked at.
            EXPECT_EQ(run.status, 0) << run.out;
            EXPECT_EQ(Snap(install_), after_);
            continue;
        }
        EXPECT_EQ(run.status, 4) << run.out;
        EXPECT_NE(run.out.find("Damaged patchfile " + patch_ + ", nothing was changed, aborting.\n"), std::string::npos) << run.out;
        EXPECT_EQ(Snap(install_), before_);
    }
}

TEST_F(Commit, PatchFromAPipeIsReadWhole) {
    Learn();
    const RunResult run = mktest::RunIn(install_, "cat '" + patch_ + "' | mendkit /dev/stdin");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(Snap(install_), after_);
    // A device is no patch file.
    Reset();
    const RunResult device = RunMendkit(install_, "/dev/zero");
    EXPECT_EQ(device.status, 1);
    EXPECT_EQ(device.out, "Could not open patchfile /dev/zero, aborting.\n");
    EXPECT_EQ(Snap(install_), before_);
}

TEST_F(Commit, ReferenceThatIsNoRegularFileMeansAnIncompleteInstallation) {
    Learn();
    const char* setups[] = {
        "rm REF.DAT && mkfifo REF.DAT",
        "rm REF.DAT && ln -s /dev/zero REF.DAT",
        "rm REF.DAT && ln -s /dev/urandom REF.DAT",
        "rm REF.DAT && mkdir REF.DAT",
    };
    for (const char* setup : setups) {
        SCOPED_TRACE(setup);
        Reset();
        ASSERT_EQ(mktest::RunIn(install_, setup).status, 0);
        const Snapshot before = Snap(install_);
        const RunResult run = mktest::RunIn(install_, "timeout 10 mendkit '" + patch_ + "'");
        EXPECT_EQ(run.status, 3);
        EXPECT_EQ(run.out, "Could not apply patch to incomplete installation, aborting.\n"
                           ".\\REF.DAT is missing or is not a regular file.\n");
        EXPECT_EQ(Snap(install_), before);
        // mendpack test --install judges it the same way.
        const RunResult test = mktest::RunIn(root_.path(), "timeout 10 mendpack test '" + patch_ + "' -i install");
        EXPECT_EQ(test.status, 1);
        EXPECT_NE(test.err.find("reference REF.DAT is missing"), std::string::npos) << test.err;
    }
}

TEST_F(Commit, RunningOutOfMemoryChangesNothingAndLeavesNoTemporaries) {
    if (UnderAddressSanitizer()) GTEST_SKIP() << "AddressSanitizer's shadow memory needs the address space";
    // Many entries, so that memory may run out anywhere: while the stage grows, in the commit.
    std::vector<Item> files;
    for (int i = 0; i < 100; ++i) files.push_back({"M" + std::to_string(i), Pattern(3000, static_cast<std::uint32_t>(i), true)});
    files.push_back({"REF.DAT", Pattern(120, 4, true)});
    const std::string many = root_ / "many";
    Build(files, many);
    Reset();
    const Snapshot before = Snap(install_);
    int applied = 0, refused = 0;
    // From the least address space the program starts in, up to where it runs whole.
    std::uint64_t least = 2048;
    while (least < 65536 && RunMendkit(install_, "", Limits{least << 10}).status != 1) least += 128;
    for (std::uint64_t kib = least; kib <= least + 2048; kib += 128) {
        SCOPED_TRACE(std::to_string(kib) + " KiB of address space");
        Reset();
        const RunResult run = RunMendkit(install_, many, Limits{kib << 10});
        EXPECT_EQ(run.signal, 0) << run.out;
        if (run.status == 0) {
            ++applied;
            EXPECT_EQ(Snap(install_).size(), before.size() + 100);
        } else {
            ++refused;
            EXPECT_EQ(run.status, 5) << run.out;
            EXPECT_EQ(Snap(install_), before);
        }
        EXPECT_TRUE(Leftovers(install_).empty());
    }
    std::printf("memory test: %d runs applied, %d refused\n", applied, refused);
    EXPECT_GT(applied, 0);
    EXPECT_GT(refused, 0);
}

TEST_F(Commit, ReplacedFilesKeepOwnerAndGroupWhereAllowedAndTheEntryNeverFailsForIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    Learn();
    ASSERT_EQ(::chown((install_ + "/A.TXT").c_str(), 4242, 4343), 0);
    ASSERT_EQ(RunMendkit(install_, patch_).status, 0);
    struct stat st{};
    ASSERT_EQ(::lstat((install_ + "/A.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);

    // A user who may not give the file its group: the entry is applied all the same, with the
    // old file's mode.
    Reset();
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    ASSERT_EQ(mktest::RunIn(install_, "chown -R 65534:65534 . && chgrp 4343 A.TXT && chmod 0640 A.TXT && chmod a+r '" + patch_ + "'").status, 0);
    const RunResult run = mktest::RunIn(install_, "setpriv --reuid=65534 --regid=65534 --clear-groups mendkit '" + patch_ + "'");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_EQ(::lstat((install_ + "/A.TXT").c_str(), &st), 0);
    EXPECT_EQ(ReadFile(install_ + "/A.TXT"), newFiles_[0].content);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Commit, TestInstallJudgesEveryTargetAsMendkitDoes) {
    Learn();
    const struct {
        const char* setup;  // in the installation
        bool fits;          // mendkit applies the patch; mendpack test --install agrees
        const char* undo;   // so that the directory can be removed again
    } cases[] = {
        {"rm B.BIN && mkfifo B.BIN", true, ""},
        {"rm B.BIN && ln -s /dev/null B.BIN", true, ""},
        {"rm B.BIN && mknod B.BIN c 1 3", true, ""},
        {"rm B.BIN && mkdir B.BIN", false, ""},
        {"chattr +i B.BIN", false, "chattr -i B.BIN"},
        {"chattr +a B.BIN", false, "chattr -a B.BIN"},
        {"chattr +a .", false, "chattr -a ."},
        {"touch C.DAT && mount --bind /dev/null C.DAT", false, "umount C.DAT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        Reset();
        if (mktest::RunIn(install_, std::string(c.setup) + " 2>/dev/null").status != 0) {
            std::printf("skipped (not possible here): %s\n", c.setup);
            continue;
        }
        const Snapshot before = Snap(install_);
        const RunResult test = mktest::RunIn(root_.path(), "mendpack test '" + patch_ + "' -i install");
        const RunResult apply = mktest::RunIn(install_, "timeout 10 mendkit '" + patch_ + "'");
        const bool unchanged = Snap(install_) == before;
        if (c.undo[0] != '\0') mktest::RunIn(install_, c.undo);
        EXPECT_EQ(test.status, c.fits ? 0 : 1) << test.out << test.err;
        EXPECT_EQ(apply.status, c.fits ? 0 : 5) << apply.out;
        EXPECT_EQ(unchanged, !c.fits);
    }
}

}  // namespace
