// mendkit PATCH: applies a patch to the installation in the current directory.
//
// The library's ArcApplyPatch (archive/apply.cc) does the whole job, all or nothing; this
// driver reads the command line, prints the progress lines and the one message, and turns the
// result into the exit status. Before it, the signing library's trust step (sign/trust.cc)
// judges the patch's bytes when the installation holds a trust file.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "mendarc.h"
#include "mendsign.h"

namespace {

constexpr const char* kUsage =
    "\nMENDKIT - applies a patch to an installed package\n\nUsage -\n  MENDKIT <patchfile>";

// Each line goes out at once; when standard output is closed (a pipe whose reader left), the
// run stops before it changes anything.
int ShowProgress(const char* path) {
    if (std::printf(" - %s\n", path) < 0 || std::fflush(stdout) != 0) return errno == EPIPE ? -1 : 0;
    return 0;
}

// A folder made: " + .\etc\"; a file or folder removed: " x .\doc\old.txt".
int ShowChange(ArcChange change, const char* path) {
    const char mark = change == ARC_CHANGE_REMOVED ? 'x' : '+';
    if (std::printf(" %c %s\n", mark, path) < 0 || std::fflush(stdout) != 0) return errno == EPIPE ? -1 : 0;
    return 0;
}

void ShowRecovery(ArcRecovery how, void*) {
    if (how == ARC_RECOVERY_FINISHED)
        std::puts("An interrupted patch run was found here and finished.");
    else if (how == ARC_RECOVERY_ROLLED_BACK)
        std::puts("An interrupted patch run was found here and undone.");
    std::fflush(stdout);
}

// Ends the process by `signo`, as it would have ended had the signal not been held off.
[[noreturn]] void EndBy(int signo) {
    std::fflush(stdout);
    std::signal(signo, SIG_DFL);
    std::raise(signo);
    std::_Exit(128 + signo);
}

int Untrusted(const char* patchName) {
    std::printf("Patchfile %s is not signed by a trusted key, nothing was changed, aborting.\n",
                patchName);
    return 6;
}

// Prints the message of `report` and returns the exit status.
int Finish(const char* patchName, const ArcApplyReport& report) {
    switch (report.result) {
        case ARC_APPLIED:
            // What the file system here could not keep, said once rather than left unsaid.
            if ((report.unkept & ARC_UNKEPT_MODES) != 0)
                std::puts("The file system here keeps no file modes: the modes this patch carries were not kept.");
            if ((report.unkept & ARC_UNKEPT_TIMES) != 0)
                std::puts("The file system here keeps no exact file times: the times this patch carries were rounded.");
            return 0;
        case ARC_APPLY_CANNOT_OPEN:
            std::printf("Could not open patchfile %s, aborting.\n", patchName);
            return 1;
        // The message, then the file it is about when it is a delta entry's base.
        case ARC_APPLY_WRONG_VERSION:
            std::puts("Wrong version for this patch, aborting");
            if (report.outputName[0] != '\0')
                std::printf("%s holds another version than this patch needs.\n", report.outputName);
            return 2;
        case ARC_APPLY_INCOMPLETE:
            std::puts("Could not apply patch to incomplete installation, aborting.");
            if (report.outputName[0] != '\0')
                std::printf("%s is missing or is not a regular file.\n", report.outputName);
            return 3;
        case ARC_APPLY_DAMAGED:
            std::printf("Damaged patchfile %s, nothing was changed, aborting.\n", patchName);
            return 4;
        case ARC_APPLY_CANNOT_WRITE:
            std::printf("Could not write %s, aborting.\n", report.outputName);
            if (report.reason[0] != '\0') std::printf("%s: %s.\n", report.outputName, report.reason);
            return 5;
        case ARC_APPLY_UNTRUSTED: return Untrusted(patchName);
        // Nothing was changed and nothing is left behind; the process ends by the signal.
        case ARC_APPLY_INTERRUPTED: EndBy(report.signal != 0 ? report.signal : SIGTERM);
        case ARC_APPLY_STOPPED: EndBy(SIGPIPE);
        default: {
            // Never 0: a patch that did not apply is not reported as applied.
            const int rc = report.code != 0 ? report.code : static_cast<int>(report.result);
            std::printf("Internal patch error, rc=%d\n", rc);
            return rc;
        }
    }
}

// The trust step, before anything is read from the patch, the reference file included: with a
// trust file in the installation only a patch signed by one of its keys goes on, and then as
// the private copy that was checked, whose name `*openName` gives. 0 to go on; otherwise the
// exit status, its message printed.
int Trust(const char* patchName, SignPrivateCopy* copy, const char** openName) {
    *openName = patchName;
    switch (SignTrustPatch(patchName, SIGN_TRUST_FILE, copy)) {
        case SIGN_TRUST_NOT_ASKED: return 0;
        case SIGN_TRUST_GRANTED:
            *openName = copy->Name().c_str();
            return 0;
        case SIGN_TRUST_DAMAGED:
            std::printf("Damaged patchfile %s, nothing was changed, aborting.\n", patchName);
            return 4;
        case SIGN_TRUST_NO_PATCH:
            std::printf("Could not open patchfile %s, aborting.\n", patchName);
            return 1;
        default: return Untrusted(patchName);
    }
}

// The apply path's trust hook: the file it opened must be the private copy that was checked.
int IsCheckedCopy(int patchFd, void* copy) {
    return static_cast<const SignPrivateCopy*>(copy)->Holds(patchFd) ? 1 : 0;
}

}  // namespace

// The test suite also links this driver under another name, behind a main of its own that
// watches the steps of the commit; the installed program is this one.
#ifndef MENDKIT_DRIVER_MAIN
#define MENDKIT_DRIVER_MAIN main
#endif

int Run(int argc, char** argv);

int MENDKIT_DRIVER_MAIN(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::bad_alloc&) {
        // The library has removed whatever it wrote: like a file that cannot be written.
        std::puts("Could not write .\\, aborting.");
        return 5;
    }
}

int Run(int argc, char** argv) {
    if (argc != 2) {
        std::puts(kUsage);
        return 1;
    }
    const char* patchName = argv[1];
    // A commit an earlier run left cut short is finished or undone first, whatever this patch.
    ArcRecovery recovered = ARC_RECOVERY_NONE;
    char failed[OUTPUT_NAME_MAX + 1] = {};
    if (ArcRecover(&recovered, failed, sizeof failed) != 1) {
        std::printf("Could not write %s, aborting.\n", failed);
        return 5;
    }
    ShowRecovery(recovered, nullptr);
    SignPrivateCopy copy;
    const char* openName = patchName;
    if (const int status = Trust(patchName, &copy, &openName); status != 0) return status;
    ArcApplyHooks hooks;
    hooks.progress = ShowProgress;
    hooks.changed = ShowChange;
    if (openName != patchName) {
        hooks.trust = IsCheckedCopy;
        hooks.context = &copy;
    }
    hooks.recovered = ShowRecovery;
    ArcApplyReport report;
    ArcApplyPatch(openName, &hooks, &report);
    return Finish(patchName, report);
}
