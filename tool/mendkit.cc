// mendkit PATCH: applies a patch to the installation in the current directory.
// mendkit [-q] [-C DIR] [--] PATCH|-: the same, quietly, in DIR, with the patch perhaps read
// from standard input; -h/--help and --version tell about the program.
//
// The library's ArcApplyPatch (archive/apply.cc) does the whole job, all or nothing; this
// driver reads the command line, prints the progress lines and the one message, and turns the
// result into the exit status. Before it, the signing library's trust step (sign/trust.cc)
// judges the patch's bytes when the installation holds a trust file.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "archive/mendarc.h"
#include "sign/mendsign.h"

namespace {

#ifndef MENDKIT_VERSION
#define MENDKIT_VERSION "unknown"
#endif

constexpr const char* kUsage =
    "\nMENDKIT - applies a patch to an installed package\n\nUsage -\n  MENDKIT <patchfile>";

// What --help adds to the usage text.
constexpr const char* kOptions =
    "\nOptions -\n"
    "  -C DIR       apply the patch to the installation in DIR, not the current folder\n"
    "  -q           print no progress lines\n"
    "  -            read the patch from standard input\n"
    "  --           what follows is the patch, even when its name begins with '-'\n"
    "  -h, --help   show this text\n"
    "  --version    show the version";

// Progress lines are printed unless -q asked for none.
bool quiet = false;

// Each line goes out at once; when standard output is closed (a pipe whose reader left), the
// run stops before it changes anything.
int ShowProgress(const char* path) {
    if (quiet) return 0;
    if (std::printf(" - %s\n", path) < 0 || std::fflush(stdout) != 0) return errno == EPIPE ? -1 : 0;
    return 0;
}

// A folder made: " + .\etc\"; a file or folder removed: " x .\doc\old.txt".
int ShowChange(ArcChange change, const char* path) {
    if (quiet) return 0;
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

// Lets the process open as many descriptors as the hard limit allows, up to 65,536: the
// library keeps a quarter of the soft limit's worth of folder handles open, and the default
// soft limit of many systems (1,024) is well below what a big tree's folders need. Nothing is
// changed when the soft limit is as high already, and a refusal leaves it as it was.
void RaiseOpenFileLimit() {
    constexpr rlim_t kMost = 65536;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kMost : std::min(limit.rlim_max, kMost);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return;
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

int Untrusted(const char* patchName) {
    std::printf("Patchfile %s is not signed by a trusted key, nothing was changed, aborting.\n",
                patchName);
    return 6;
}

// "Could not write %s, aborting." for `report`, then the reason on a line of its own: the
// system's words for the call that failed, or what stood in the way where none did; a removal
// says that it is one.
int CannotWrite(const ArcApplyReport& report) {
    std::printf("Could not write %s, aborting.\n", report.outputName);
    const char* reason = report.error != 0 ? std::strerror(report.error) : report.detail;
    if (reason[0] != '\0') std::printf(report.removal != 0 ? "could not remove it: %s\n" : "%s\n", reason);
    return 5;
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
        // The message, then the file it is about: the reference file or a delta entry's base.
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
        case ARC_APPLY_CANNOT_WRITE: return CannotWrite(report);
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
// A patch read from standard input is the private copy already (`*openName` its name).
int Trust(const char* patchName, SignPrivateCopy* copy, const char** openName) {
    switch (SignTrustPatch(*openName, SIGN_TRUST_FILE, copy)) {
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
        ArcApplyReport report;
        report.error = ENOMEM;
        std::snprintf(report.outputName, sizeof report.outputName, ".\\");
        return CannotWrite(report);
    }
}

namespace {

// The command line: the patch's name (null: none given; "-": standard input), the folder to
// apply it in (null: the current one), and whether it asks for help or the version.
struct CommandLine {
    const char* patch = nullptr;
    const char* folder = nullptr;
    bool help = false;
    bool version = false;
};

// False for a command line that is wrong: an unknown option, -C without its folder, no patch
// or more than one.
bool Parse(int argc, char** argv, CommandLine* line) {
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && (arg == "-h" || arg == "--help")) {
            line->help = true;
        } else if (options && arg == "--version") {
            line->version = true;
        } else if (options && arg == "-q") {
            quiet = true;
        } else if (options && arg == "-C") {
            if (++i == argc) return false;
            line->folder = argv[i];
        } else if (options && arg.size() > 2 && arg.compare(0, 2, "-C") == 0) {
            line->folder = argv[i] + 2;
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            return false;
        } else {
            if (line->patch != nullptr) return false;
            line->patch = argv[i];
        }
    }
    return line->help || line->version || line->patch != nullptr;
}

}  // namespace

int Run(int argc, char** argv) {
    // Before the library opens a folder: it reads the limit once.
    RaiseOpenFileLimit();
    CommandLine line;
    if (!Parse(argc, argv, &line)) {
        std::puts(kUsage);
        return 1;
    }
    if (line.help) {
        std::printf("%s\n%s\n", kUsage, kOptions);
        return 0;
    }
    if (line.version) {
        std::puts("mendkit " MENDKIT_VERSION);
        return 0;
    }
    const char* patchName = line.patch;
    const bool fromInput = std::strcmp(patchName, "-") == 0;
    // A patch named on the command line is found where mendkit was started, whatever folder
    // it applies in.
    std::string patchPath = patchName;
    if (line.folder != nullptr && !fromInput && patchPath[0] != '/') {
        char here[4096];
        if (::getcwd(here, sizeof here) == nullptr) {
            std::printf("Could not open patchfile %s, aborting.\n%s\n", patchName, std::strerror(errno));
            return 1;
        }
        patchPath = std::string(here) + "/" + patchPath;
    }
    if (line.folder != nullptr && ::chdir(line.folder) != 0) {
        const int error = errno;
        std::printf("Could not enter %s, aborting.\n%s\n", line.folder, std::strerror(error));
        return 1;
    }
    // A commit an earlier run left cut short is finished or undone first, whatever this patch.
    ArcRecovery recovered = ARC_RECOVERY_NONE;
    ArcApplyReport recovery;
    if (ArcRecoverReport(&recovered, &recovery) != 1) return CannotWrite(recovery);
    ShowRecovery(recovered, nullptr);
    SignPrivateCopy copy;
    const char* openName = patchPath.c_str();
    // Standard input is read once, into the private copy that a signed patch is checked in.
    if (fromInput) {
        if (const int error = SignCopyStream(STDIN_FILENO, &copy); error != 0) {
            std::printf("Could not open patchfile %s, aborting.\n", patchName);
            std::printf("Standard input could not be copied into the temporary folder: %s\n",
                        std::strerror(error));
            return 1;
        }
        openName = copy.Name().c_str();
    }
    if (const int status = Trust(patchName, &copy, &openName); status != 0) return status;
    ArcApplyHooks hooks;
    hooks.progress = ShowProgress;
    hooks.changed = ShowChange;
    if (fromInput || openName != patchPath.c_str()) {
        hooks.trust = IsCheckedCopy;
        hooks.context = &copy;
    }
    hooks.recovered = ShowRecovery;
    ArcApplyReport report;
    ArcApplyPatch(openName, &hooks, &report);
    return Finish(patchName, report);
}
