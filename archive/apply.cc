// Applying a patch to the installation in the current directory: the one path from the patch
// file to the installation's new state, step by step.
//
//   open     the patch file and its header
//   trust    the caller's check of the patch's bytes, before any record is read
//   check    the reference file's version, then the whole patch from end to end, with the base
//            of every delta entry
//   stage    every entry written whole under a temporary name beside the file it replaces
//   commit   the staged files moved onto their names
#include <cstdio>
#include <string>

#include "current.h"
#include "mendarc.h"

namespace arc {
namespace {

// The output name the stage was writing when it stopped: the last one announced.
std::string& LastOutputName() {
    static std::string name;
    return name;
}

ArcProgressFn callerProgress = nullptr;

int Announce(const char* outputName) {
    LastOutputName() = outputName;
    return callerProgress != nullptr ? callerProgress(outputName) : 0;
}

void Report(ArcApplyReport* report, ArcApplyResult result, const std::string& name = {}) {
    report->result = result;
    std::snprintf(report->outputName, sizeof report->outputName, "%s", name.c_str());
}

// Open and check the reference file's version: ARC_APPLIED when the patch fits.
ArcApplyResult Open(const char* patchName, ArcApplyReport* report) {
    const int rc = ArcOpenPatch(patchName, ARC_APPLY, nullptr, nullptr, nullptr);
    report->code = rc;
    switch (rc) {
        case PATCH_OK: return ARC_APPLIED;
        case PATCH_ERR_OPEN: return ARC_APPLY_CANNOT_OPEN;
        case PATCH_ERR_VERSION: return ARC_APPLY_WRONG_VERSION;
        case PATCH_ERR_INCOMPLETE: return ARC_APPLY_INCOMPLETE;
        case PATCH_ERR_NOT_PATCH: return ARC_APPLY_DAMAGED;
        default: return ARC_APPLY_INTERNAL;
    }
}

// Check: the whole patch, from where the header ends to the end of the file.
bool Check(ArcApplyReport* report) {
    ArcScanReport scan;
    if (ArcScan(ARC_SCAN_CHECK, ".\\", nullptr, nullptr, &scan) != 0) return true;
    switch (scan.problem) {
        case ARC_SCAN_IN_THE_WAY: Report(report, ARC_APPLY_CANNOT_WRITE, scan.outputName); break;
        // A delta entry's base is checked as the reference file is.
        case ARC_SCAN_BASE_MISSING: Report(report, ARC_APPLY_INCOMPLETE, scan.outputName); break;
        case ARC_SCAN_BASE_DIFFERS: Report(report, ARC_APPLY_WRONG_VERSION, scan.outputName); break;
        default: Report(report, ARC_APPLY_DAMAGED); break;
    }
    return false;
}

// Stage: every entry under its temporary name; nothing under an output name changes.
bool Stage(ArcProgressFn progress, ArcApplyReport* report) {
    callerProgress = progress;
    LastOutputName().clear();
    ArcBeginStage();
    while (ArcExtractEntry(nullptr, ".\\", Announce) != 0) {
    }
    callerProgress = nullptr;
    switch (ArcExtractResult()) {
        case ARC_NO_ENTRY: return true;
        case ARC_WRITE_FAILED: Report(report, ARC_APPLY_CANNOT_WRITE, LastOutputName()); break;
        // A base that changed after the check.
        case ARC_BASE_MISSING: Report(report, ARC_APPLY_INCOMPLETE); break;
        case ARC_BASE_DIFFERS: Report(report, ARC_APPLY_WRONG_VERSION); break;
        default: Report(report, ARC_APPLY_DAMAGED); break;
    }
    ArcDiscardStage();
    return false;
}

// Commit: every staged file onto its name.
bool Commit(ArcApplyReport* report) {
    const char* failed = nullptr;
    if (ArcCommitStage(&failed) != 0) return true;
    Report(report, ARC_APPLY_CANNOT_WRITE, failed != nullptr ? failed : "");
    return false;
}

ArcApplyResult Apply(const char* patchName, const ArcApplyHooks& hooks, ArcApplyReport* report) {
    if (const ArcApplyResult opened = Open(patchName, report); opened != ARC_APPLIED) {
        Report(report, opened);
        return opened;
    }
    struct Closer {
        ~Closer() { ArcClose(); }
    } closer;
    if (hooks.trust != nullptr && hooks.trust(fileno(Current().file.get()), hooks.context) == 0) {
        Report(report, ARC_APPLY_UNTRUSTED);
        return report->result;
    }
    if (!Check(report) || !Stage(hooks.progress, report) || !Commit(report)) return report->result;
    Report(report, ARC_APPLIED);
    return ARC_APPLIED;
}

}  // namespace
}  // namespace arc

int ArcApplyPatch(const char* patchName, const ArcApplyHooks* hooks, ArcApplyReport* report) {
    ArcApplyReport local;
    if (report == nullptr) report = &local;
    *report = ArcApplyReport{};
    const ArcApplyHooks none;
    return arc::Apply(patchName, hooks != nullptr ? *hooks : none, report);
}
