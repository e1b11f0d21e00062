// recover: finishes or undoes the commit of a mendkit run that was cut short in DIR, as the
// next mendkit run there would before anything else.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pack/commands.h"
#include "pack/common.h"
#include "pack/options.h"

namespace mendpack {

int Recover(const RecoverOptions& opt) {
    ScopedChdir into;
    if (!into.Enter(opt.directory)) return Fail(opt.directory, std::strerror(errno));
    ArcRecovery how = ARC_RECOVERY_NONE;
    char failed[OUTPUT_NAME_MAX + 1] = {};
    if (ArcRecover(&how, failed, sizeof failed) != 1)
        return Fail(opt.directory, std::string("cannot recover: ") + failed + " stands in the way");
    if (Quiet()) return kExitOk;
    switch (how) {
        case ARC_RECOVERY_FINISHED:
            std::printf("%s: an interrupted patch run was finished\n", opt.directory.c_str());
            break;
        case ARC_RECOVERY_ROLLED_BACK:
            std::printf("%s: an interrupted patch run was undone\n", opt.directory.c_str());
            break;
        default:
            std::printf("%s: nothing to recover\n", opt.directory.c_str());
            break;
    }
    return kExitOk;
}

}  // namespace mendpack
