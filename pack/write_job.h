// Writing a patch or an archive, the one way patch, archive, diff and undo do it: the output
// reserved under a temporary name beside it, the archive created there, its records added, the
// archive closed, signed when a key was given, and moved into place under its name. A step that
// fails ends the job on one path: the archive is closed, the temporary file removed, and the
// exit status returned with the error printed once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "archive/archive.h"
#include "pack/signing.h"

namespace mendpack {

// Creates the archive at `os2Temp`, the temporary file's name in OS/2 form, in `archive` with
// the call for its kind; kExitOk, or the exit status with the error printed.
using CreateStep = std::function<int(arc::Archive& archive, const std::string& os2Temp)>;
// Adds the records to `archive`, the one being written; kExitOk, or the exit status with the
// error printed. The job closes the archive either way.
using AddStep = std::function<int(arc::Archive& archive)>;

// Writes `output` ("-": standard output) with those steps into an archive of its own, its
// blocks compressed at zstd level `level` (0: the library's), signed with `signer`'s key; the
// exit status.
int WriteOutput(const std::string& output, int level, const Signer& signer,
                const CreateStep& create, const AddStep& add);

// The create step of a patch whose reference is `refPath`, accepted in the versions `crcs`.
CreateStep CreatePatchStep(const std::string& output, const char* refPath,
                           const std::uint32_t crcs[3]);

}  // namespace mendpack
