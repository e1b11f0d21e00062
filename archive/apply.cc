// Applying a patch to the installation in the current directory: the one path from the patch
// file to the installation's new state, step by step.
//
//   lock     one run at a time: the installation's directory is locked (a second run waits)
//   recover  a commit an earlier run left cut short is finished or undone, and the temporary
//            files of an interrupted run are removed (commit.cc)
//   open     the patch file, once (a pipe is first copied into a private file); every later
//            step reads that one stream
//   trust    the caller's check of the patch's bytes, before any record is read
//   check    the reference file's version, then the whole patch from end to end, with the base
//            of every delta entry
//   stage    every entry written whole under a temporary name beside the file it replaces;
//            the stage must have read the very bytes the check read
//   commit   journalled and synced: every staged file onto its name, or none (commit.cc)
//
// SIGINT, SIGTERM and SIGHUP, and a progress callback that asks to stop (its output is
// closed), end the run with nothing changed up to the commit; once the commit has begun it is
// finished first. Running out of memory ends the run like a file that cannot be written.
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <utility>

#include "archive/archive.h"
#include "archive/commit.h"
#include "platform/lock.h"
#include "archive/mendarc.h"
#include "platform/signals.h"
#include "platform/steps.h"

namespace arc {
namespace {

// The caller's progress and change callbacks while the stage runs. A file's progress line
// waits until the file is staged whole: the library announces an entry before it writes it,
// and the line is shown once the stage has gone past it (the next entry or change is
// announced, or the stage ends sound). A file that is not staged gets no line.
class Announcer {
  public:
    Announcer(ArcProgressFn progress, ArcChangeFn changed)
        : progress_(progress), changed_(changed) {}

    void ShowPending() {
        if (!std::exchange(linePending_, false)) return;
        if (progress_ != nullptr && progress_(pendingLine_.c_str()) < 0) stopAsked_ = true;
    }
    int Announce(const char* outputName) {
        ShowPending();
        pendingLine_ = outputName;
        linePending_ = true;
        return stopAsked_ ? -1 : 0;
    }
    int AnnounceChange(ArcChange change, const char* outputName) {
        ShowPending();
        const int rc = changed_ != nullptr ? changed_(change, outputName) : 0;
        if (rc < 0) stopAsked_ = true;
        return rc;
    }
    bool stopAsked() const { return stopAsked_; }

  private:
    ArcProgressFn progress_;
    ArcChangeFn changed_;
    bool stopAsked_ = false;
    std::string pendingLine_;
    bool linePending_ = false;
};

// A name as the progress lines spell it, whether the library holds it as a host path
// ("./doc/a.txt", "." for the installation's folder) or as an output name: backslashes, and
// ".\\" in front of a name below the installation. An absolute name stays as it is.
std::string OutputForm(std::string name) {
    for (char& c : name)
        if (c == '/') c = '\\';
    if (name.empty() || name == ".") return ".\\";
    if (name.front() == '\\' || name.rfind(".\\", 0) == 0) return name;
    return ".\\" + name;
}

ArcApplyResult Report(ArcApplyReport* report, ArcApplyResult result, const std::string& name = {}) {
    report->result = result;
    // A file that cannot be written is always named; the installation's folder at the least.
    const std::string spelt = name.empty() && result != ARC_APPLY_CANNOT_WRITE ? name : OutputForm(name);
    std::snprintf(report->outputName, sizeof report->outputName, "%s", spelt.c_str());
    if (result == ARC_APPLY_INTERRUPTED) report->signal = platform::PendingSignal();
    return result;
}

// ARC_APPLY_CANNOT_WRITE for `failed`, with its reason.
ArcApplyResult CannotWrite(ArcApplyReport* report, const Failure& failed) {
    report->error = failed.error;
    report->removal = failed.removal ? 1 : 0;
    std::snprintf(report->detail, sizeof report->detail, "%s", failed.detail.c_str());
    return Report(report, ARC_APPLY_CANNOT_WRITE, failed.name);
}

// The same for `name`, with the reason the call that has just failed gave.
ArcApplyResult CannotWrite(ArcApplyReport* report, const std::string& name, int error = errno) {
    Failure failed;
    failed.name = name;
    failed.error = error;
    return CannotWrite(report, failed);
}

ArcApplyResult Interrupted(ArcApplyReport* report) {
    return Report(report, ARC_APPLY_INTERRUPTED);
}

// Recover: whatever patch this run was given.
ArcApplyResult Recover(const ArcApplyHooks& hooks, ArcApplyReport* report) {
    Failure failed;
    const Recovery done = RecoverDirectory(".", &failed);
    switch (done) {
        case Recovery::kNothing: break;
        case Recovery::kFinished: report->recovered = ARC_RECOVERY_FINISHED; break;
        case Recovery::kRolledBack: report->recovered = ARC_RECOVERY_ROLLED_BACK; break;
        case Recovery::kFailed:
            report->recovered = ARC_RECOVERY_FAILED;
            return CannotWrite(report, failed);
    }
    if (report->recovered != ARC_RECOVERY_NONE && hooks.recovered != nullptr)
        hooks.recovered(report->recovered, hooks.context);
    return ARC_APPLIED;
}

// Open and check the reference file's version: ARC_APPLIED when the patch fits.
ArcApplyResult Open(Archive& archive, const char* patchName, ArcApplyReport* report) {
    const ArcStatus opened = archive.OpenPatch(patchName);
    report->code = PatchResultOf(opened);
    switch (opened.code) {
        case ArcCode::kOk:
            return ARC_APPLIED;
        case ArcCode::kCannotOpen:
            return Report(report, platform::PendingSignal() != 0 ? ARC_APPLY_INTERRUPTED
                                                                 : ARC_APPLY_CANNOT_OPEN);
        // The reference file, as the header names it.
        case ArcCode::kWrongVersion:
            return Report(report, ARC_APPLY_WRONG_VERSION, archive.referenceName());
        case ArcCode::kIncomplete:
            return Report(report, ARC_APPLY_INCOMPLETE, archive.referenceName());
        case ArcCode::kNotPatch:
            return Report(report, ARC_APPLY_DAMAGED);
        default: return Report(report, ARC_APPLY_INTERNAL);
    }
}

// Check: the whole patch, from where the header ends to the end of the file.
ArcApplyResult Check(Archive& archive, ArcApplyReport* report) {
    ArcScanReport scan;
    if (archive.Scan(ARC_SCAN_CHECK, ".\\", ScanCalls{}, &scan).ok()) {
        report->unkept = scan.unkept;
        return ARC_APPLIED;
    }
    switch (scan.problem) {
        case ARC_SCAN_IN_THE_WAY: {
            Failure failed;
            failed.name = scan.outputName;
            failed.removal = scan.removal != 0;
            failed.detail = scan.detail;
            return CannotWrite(report, failed);
        }
        // A delta entry's base is checked as the reference file is.
        case ARC_SCAN_BASE_MISSING: return Report(report, ARC_APPLY_INCOMPLETE, scan.outputName);
        case ARC_SCAN_BASE_DIFFERS: return Report(report, ARC_APPLY_WRONG_VERSION, scan.outputName);
        case ARC_SCAN_INTERRUPTED: return Interrupted(report);
        case ARC_SCAN_NO_MEMORY: return CannotWrite(report, ".\\", ENOMEM);
        default: return Report(report, ARC_APPLY_DAMAGED);
    }
}

// Stage: every entry under its temporary name; nothing under an output name changes.
ArcApplyResult Stage(Archive& archive, ArcProgressFn progress, ArcChangeFn changed,
                     ArcApplyReport* report) {
    Announcer announcer(progress, changed);
    ExtractCalls calls;
    calls.progress = [&announcer](const char* outputName) {
        return announcer.Announce(outputName);
    };
    calls.changed = [&announcer](ArcChange change, const char* outputName) {
        return announcer.AnnounceChange(change, outputName);
    };
    archive.state().currentOutput.clear();
    archive.BeginStage();
    ArcStatus extracted;
    while (!announcer.stopAsked() && platform::PendingSignal() == 0 &&
           (extracted = archive.ExtractEntry(nullptr, ".\\", calls)).ok()) {
    }
    ArcApplyResult result = ARC_APPLIED;
    if (announcer.stopAsked()) {
        result = Report(report, ARC_APPLY_STOPPED);
    } else if (platform::PendingSignal() != 0) {
        result = Interrupted(report);
    } else {
        switch (extracted.code) {
            case ArcCode::kNoEntry:
                // The stage read the very bytes that were checked, or it took another file's.
                if (!archive.StageReadWhatWasChecked()) {
                    result = Report(report, ARC_APPLY_DAMAGED);
                    break;
                }
                // The last entry's line, once the stage ended sound.
                announcer.ShowPending();
                if (announcer.stopAsked()) result = Report(report, ARC_APPLY_STOPPED);
                break;
            case ArcCode::kWriteFailed:
            // The check found the path sound; what stands there now (a folder swapped for a
            // link, a file where a folder was) is the installation's, not the patch's.
            case ArcCode::kBadName: {
                Failure failed = archive.failure();
                failed.name = archive.currentOutput();
                result = CannotWrite(report, failed);
                break;
            }
            // A base that changed after the check.
            case ArcCode::kBaseMissing:
                result = Report(report, ARC_APPLY_INCOMPLETE, archive.currentOutput());
                break;
            case ArcCode::kBaseDiffers:
                result = Report(report, ARC_APPLY_WRONG_VERSION, archive.currentOutput());
                break;
            default: result = Report(report, ARC_APPLY_DAMAGED); break;
        }
    }
    if (result != ARC_APPLIED) archive.DiscardStage();
    return result;
}

// Commit: every staged file onto its name, or none. A signal that comes from here on waits
// until the commit is finished.
ArcApplyResult Commit(Archive& archive, ArcApplyReport* report) {
    if (platform::PendingSignal() != 0) {
        archive.DiscardStage();
        return Interrupted(report);
    }
    if (archive.CommitStage().ok()) return ARC_APPLIED;
    return CannotWrite(report, archive.failure());
}

ArcApplyResult Apply(Archive& archive, const char* patchName, const ArcApplyHooks& hooks,
                     ArcApplyReport* report) {
    platform::DirectoryLock lock;
    switch (lock.Lock(".")) {
        case platform::DirectoryLock::Result::kLocked: break;
        case platform::DirectoryLock::Result::kInterrupted: return Interrupted(report);
        case platform::DirectoryLock::Result::kFailed: return CannotWrite(report, ".\\");
    }
    if (Recover(hooks, report) != ARC_APPLIED) return report->result;
    if (platform::PendingSignal() != 0) return Interrupted(report);

    if (Open(archive, patchName, report) != ARC_APPLIED) return report->result;
    struct Closer {
        Archive& archive;
        ~Closer() { archive.Close(); }
    } const closer{archive};
    // The trust hook sees the descriptor every later step reads, before any record is read;
    // a caller that judged the patch's bytes before the run (mendkit's signature check)
    // confirms here that this is the file it judged.
    if (hooks.trust != nullptr && hooks.trust(archive.fd(), hooks.context) == 0)
        return Report(report, ARC_APPLY_UNTRUSTED);
    if (Check(archive, report) != ARC_APPLIED) return report->result;
    platform::Step("checked");
    if (Stage(archive, hooks.progress, hooks.changed, report) != ARC_APPLIED) return report->result;
    if (Commit(archive, report) != ARC_APPLIED) return report->result;
    return Report(report, ARC_APPLIED);
}

}  // namespace
}  // namespace arc

int ArcApplyPatch(const char* patchName, const ArcApplyHooks* hooks, ArcApplyReport* report) {
    ArcApplyReport local;
    if (report == nullptr) report = &local;
    *report = ArcApplyReport{};
    const ArcApplyHooks none;
    const platform::SignalGuard signals;
    arc::Archive& archive = arc::DefaultArchive();
    try {
        return arc::Apply(archive, patchName, hooks != nullptr ? *hooks : none, report);
    } catch (const std::bad_alloc&) {
        // Out of memory: like a file that cannot be written. The stage goes with the archive.
        archive.Close();
        return arc::CannotWrite(report, archive.currentOutput(), ENOMEM);
    }
}

int ArcRecoverReport(ArcRecovery* how, ArcApplyReport* report) {
    ArcRecovery localHow;
    if (how == nullptr) how = &localHow;
    ArcApplyReport localReport;
    if (report == nullptr) report = &localReport;
    *how = ARC_RECOVERY_NONE;
    *report = ArcApplyReport{};
    const platform::SignalGuard signals;
    platform::DirectoryLock lock;
    if (lock.Lock(".") != platform::DirectoryLock::Result::kLocked) {
        *how = ARC_RECOVERY_FAILED;
        arc::CannotWrite(report, ".\\");
        return 0;
    }
    arc::Failure failed;
    try {
        switch (arc::RecoverDirectory(".", &failed)) {
            case arc::Recovery::kNothing: return 1;
            case arc::Recovery::kFinished: *how = ARC_RECOVERY_FINISHED; return 1;
            case arc::Recovery::kRolledBack: *how = ARC_RECOVERY_ROLLED_BACK; return 1;
            case arc::Recovery::kFailed: break;
        }
    } catch (const std::bad_alloc&) {
        failed = arc::Failure{};
        failed.error = ENOMEM;
    }
    *how = ARC_RECOVERY_FAILED;
    report->recovered = ARC_RECOVERY_FAILED;
    arc::CannotWrite(report, failed);
    return 0;
}

int ArcRecover(ArcRecovery* how, char* failedName, std::size_t failedSize) {
    ArcApplyReport report;
    const int rc = ArcRecoverReport(how, &report);
    if (rc == 0 && failedName != nullptr && failedSize > 0)
        std::snprintf(failedName, failedSize, "%s", report.outputName);
    return rc;
}
