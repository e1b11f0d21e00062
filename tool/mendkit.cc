// mendkit PATCH: applies a patch to the installation in the current directory.
//
// The library's ArcApplyPatch (archive/apply.cc) does the whole job, all or nothing; this
// driver reads the command line, prints the progress lines and the one message, and turns the
// result into the exit status.
#include <cstdio>

#include "mendarc.h"

namespace {

constexpr const char* kUsage =
    "\nMENDKIT - applies a patch to an installed package\n\nUsage -\n  MENDKIT <patchfile>";

int ShowProgress(const char* path) { return std::printf(" - %s\n", path); }

// Prints the message of `report` and returns the exit status.
int Finish(const char* patchName, const ArcApplyReport& report) {
    switch (report.result) {
        case ARC_APPLIED: return 0;
        case ARC_APPLY_CANNOT_OPEN:
            std::printf("Could not open patchfile %s, aborting.\n", patchName);
            return 1;
        case ARC_APPLY_WRONG_VERSION:
            std::puts("Wrong version for this patch, aborting");
            return 2;
        case ARC_APPLY_INCOMPLETE:
            std::puts("Could not apply patch to incomplete installation, aborting.");
            return 3;
        case ARC_APPLY_DAMAGED:
            std::printf("Damaged patchfile %s, nothing was changed, aborting.\n", patchName);
            return 4;
        case ARC_APPLY_CANNOT_WRITE:
            std::printf("Could not write %s, aborting.\n", report.outputName);
            return 5;
        default: {
            // Never 0: a patch that did not apply is not reported as applied.
            const int rc = report.code != 0 ? report.code : static_cast<int>(report.result);
            std::printf("Internal patch error, rc=%d\n", rc);
            return rc;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::puts(kUsage);
        return 1;
    }
    ArcApplyHooks hooks;
    hooks.progress = ShowProgress;
    ArcApplyReport report;
    ArcApplyPatch(argv[1], &hooks, &report);
    return Finish(argv[1], report);
}
