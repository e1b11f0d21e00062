// mendkit PATCH: applies a patch to the installation in the current directory.
//
// A patch applies whole or not at all: it is checked from end to end before anything is
// written, every entry is then unpacked beside the file it replaces, and only when all of them
// are complete are they moved onto their names.
#include <cstdio>
#include <string>

#include "mendarc.h"

namespace {

constexpr const char* kUsage =
    "\nMENDKIT - applies a patch to an installed package\n\nUsage -\n  MENDKIT <patchfile>";
constexpr const char* kDestination = ".\\";

// Exit statuses beyond the results of ArcOpenPatch.
constexpr int kStatusDamaged = 4;
constexpr int kStatusCannotWrite = 5;

std::string lastOutputName;

int ShowProgress(const char* path) {
    lastOutputName = path;
    return std::printf(" - %s\n", path);
}

ArcExtractOutcome ExtractAll() {
    while (ArcExtractEntry(nullptr, kDestination, ShowProgress) != 0) {
    }
    return ArcExtractResult();
}

int Damaged(const char* patchName) {
    std::printf("Damaged patchfile %s, nothing was changed, aborting.\n", patchName);
    return kStatusDamaged;
}

int CannotWrite(const std::string& outputName) {
    std::printf("Could not write %s, aborting.\n", outputName.c_str());
    return kStatusCannotWrite;
}

// Checks the open patch, then unpacks it all or nothing; returns the exit status.
int Apply(const char* patchName) {
    ArcScanReport report;
    if (ArcScan(ARC_SCAN_CHECK, kDestination, nullptr, nullptr, &report) == 0) {
        if (report.problem == ARC_SCAN_IN_THE_WAY) return CannotWrite(report.outputName);
        return Damaged(patchName);
    }
    ArcBeginStage();
    switch (ExtractAll()) {
        case ARC_NO_ENTRY: break;
        case ARC_WRITE_FAILED:
            ArcDiscardStage();
            return CannotWrite(lastOutputName);
        default:
            ArcDiscardStage();
            return Damaged(patchName);
    }
    const char* failed = nullptr;
    if (ArcCommitStage(&failed) == 0) return CannotWrite(failed != nullptr ? failed : "");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::puts(kUsage);
        return 1;
    }
    const char* patchName = argv[1];
    const int rc = ArcOpenPatch(patchName, ARC_APPLY, nullptr, nullptr, nullptr);
    switch (rc) {
        case PATCH_OK: {
            const int status = Apply(patchName);
            ArcClose();
            return status;
        }
        case PATCH_ERR_OPEN:
            std::printf("Could not open patchfile %s, aborting.\n", patchName);
            return 1;
        case PATCH_ERR_VERSION:
            std::puts("Wrong version for this patch, aborting");
            return 2;
        case PATCH_ERR_INCOMPLETE:
            std::puts("Could not apply patch to incomplete installation, aborting.");
            return 3;
        default:
            std::printf("Internal patch error, rc=%d\n", rc);
            return rc;
    }
}
