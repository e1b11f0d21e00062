#include "pack/write_job.h"

#include <cerrno>

#include "pack/common.h"
#include "archive/mendarc.h"

namespace mendpack {

int WriteOutput(const std::string& output, const Signer& signer, const CreateStep& create,
                const AddStep& add) {
    const std::string label = OutputLabel(output);
    PendingOutput out(output);
    if (!out.Reserve()) return Fail(label, CannotWrite(errno));
    errno = 0;
    if (const int status = create(out.Os2Temp()); status != kExitOk) return status;
    if (const int status = add(); status != kExitOk) {
        ArcClose();
        return status;
    }
    errno = 0;
    if (ArcClose() != 1) return Fail(label, CannotWrite(errno));
    if (!signer.Sign(out.HostTemp(), output)) return kExitFailed;
    if (!out.Commit()) return Fail(label, CannotWrite(errno));
    return kExitOk;
}

CreateStep CreatePatchStep(const std::string& output, const char* refPath,
                           const std::uint32_t crcs[3]) {
    return [output, refPath, crcs](const std::string& os2Temp) {
        if (ArcCreatePatch(os2Temp.c_str(), refPath, crcs) == PATCH_OK) return kExitOk;
        return Fail(OutputLabel(output), CannotWrite(errno));
    };
}

}  // namespace mendpack
