/*
 * Runs a create step and an add step on one archive under a temporary name, then closes, signs and
 * commits it, each stage only once the one before it succeeded. CreatePatchStep supplies the
 * create step for patches.
 */
#include "pack/write_job.h"

#include <cerrno>

#include "archive/mendarc.h"
#include "pack/common.h"

namespace mendpack {

int WriteOutput(const std::string& output, int level, const Signer& signer,
                const CreateStep& create, const AddStep& add) {
    const std::string label = OutputLabel(output);
    PendingOutput out(output);
    if (!out.Reserve()) return Fail(label, CannotWrite(errno));
    arc::Archive archive;
    if (const int status = create(archive, out.Os2Temp()); status != kExitOk) return status;
    if (const arc::ArcStatus set = archive.SetLevel(level); !set.ok()) {
        archive.Close();
        return Fail(label, set.message);
    }
    if (const int status = add(archive); status != kExitOk) {
        archive.Close();
        return status;
    }
    if (const arc::ArcStatus closed = archive.Close(); !closed.ok())
        return Fail(label, CannotWrite(closed.error));
    // The signature covers the finished bytes, so it waits for Close; Commit comes last, so the
    // final name is taken only by a signed file when there is a key.
    if (!signer.Sign(out.HostTemp(), output)) return kExitFailed;
    if (!out.Commit()) return Fail(label, CannotWrite(errno));
    return kExitOk;
}

CreateStep CreatePatchStep(const std::string& output, const char* refPath,
                           const std::uint32_t crcs[3]) {
    // refPath and crcs are captured as pointers, so the caller's string and array must live until
    // the step has run.
    return [output, refPath, crcs](arc::Archive& archive, const std::string& os2Temp) {
        const arc::ArcStatus created = archive.CreatePatch(os2Temp.c_str(), refPath, crcs);
        if (created.ok()) return kExitOk;
        return Fail(OutputLabel(output), CannotWrite(created.error));
    };
}

}  // namespace mendpack
