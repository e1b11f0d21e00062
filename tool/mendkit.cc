// mendkit PATCH: applies a patch to the installation in the current directory.
#include <cstdio>

#include "mendarc.h"

namespace {

constexpr const char* kUsage =
    "\nMENDKIT - applies a patch to an installed package\n\nUsage -\n  MENDKIT <patchfile>";

int ShowProgress(const char* path) { return std::printf(" - %s\n", path); }

int ExtractAll() {
    while (ArcExtractEntry(nullptr, ".\\", ShowProgress) != 0) {
    }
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
        case PATCH_OK:
            ExtractAll();
            ArcClose();
            return 0;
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
