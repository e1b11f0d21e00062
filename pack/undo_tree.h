// undo of a tree patch (undo.cc tells the rest).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pack/commands.h"
#include "pack/common.h"
#include "pack/signing.h"

namespace mendpack {

// Writes the undo patch of the tree patch open for reading, whose entries (scanned with the
// installation here as destination), removals (a folder's with a backslash behind) and folder
// records are given: every file the patch replaces or removes is carried as it is now, under
// its path, with its mode and time; every file it creates is removed; every folder on the way
// or whose mode and time it sets, and the installation's own folder, is carried with its mode
// and time. A file carried is a delta entry against the file the patch leaves at its path,
// where that is smaller: `after` holds those files, unpacked into a scratch folder, by their
// folded paths with slashes (empty: every file whole). `refNow` and
// `refStat` are the reference file as it is now. `treeFlags` are the patch's (ARC_TREE_*): with
// ARC_TREE_EXACT_CASE names match exactly, in the installation, in `after` (then by paths as
// they stand) and in the undo patch, which carries the flag too. Otherwise a file the patch
// removes and writes under a name of other case (a rename) is renamed back. The exit status.
int UndoTree(const UndoOptions& opt, const ArcHeaderInfo& header, std::uint32_t treeFlags,
             const std::vector<Entry>& entries,
             const std::vector<std::string>& removals, const std::vector<std::string>& folders,
             const std::map<std::string, std::string>& after, std::uint32_t refNow,
             const struct stat& refStat, const Signer& signer);

// What both kinds of undo share.
// The file the patch leaves at the stored path `stored`, unpacked into the scratch folder:
// `after` holds those files by their folded paths with slashes (by paths as they stand with
// `exact`). Its name in OS/2 form, the base of the undo's entry for that path; empty when the
// patch leaves none there.
std::string BaseLeftByPatch(const std::map<std::string, std::string>& after,
                            const std::string& stored, bool exact);
// The first line an undo prints once written: "OUTPUT: undoes PATCH; accepts REF with CRC-32 X".
void TellUndoes(const UndoOptions& opt, const ArcHeaderInfo& header, std::uint32_t refAfter);

}  // namespace mendpack
