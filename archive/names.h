// Finding the file a name means as the system compares names: without case for the ASCII
// letters, on a host that compares them with case.
//
// Each part of a name is taken as it stands when a file of exactly that name exists. Otherwise
// the one file of its folder whose name equals it with the letters A to Z and a to z compared
// without case is the one meant, under its own name; when several or none match, the part stays
// as it stands. Names the library is about to create count as there: two entries whose names
// differ only in case are one file. A name the patch removes is no longer there to be matched
// without case: a later entry of another case is a new file under its own name (a rename).
// In exact mode (a patch whose names match exactly) every name is taken as it stands.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/name_set.h"
#include "platform/beneath.h"

namespace arc {

class NameFinder {
public:
    // The host path of the file `os2Name` means. With `root`, the folders below it are looked
    // at through it, never through a link that leads out.
    std::string Find(std::string_view os2Name, platform::Root* root = nullptr);
    // What the last Find learnt of the host path it gave, when that is `hostPath`, looked at as
    // it stands through `root` (not matched without case, not in exact mode). False when it
    // does not know; Note and NoteRemoved forget it.
    bool LastStatus(const std::string& hostPath, const platform::Root* root,
                    platform::Lstatted* status) const;
    // `hostPath` is being created: later names that match it without case mean it.
    void Note(const std::string& hostPath);
    // `hostPath` is being removed: a later name that differs from it only in case and names
    // no file exactly stays as it stands.
    void NoteRemoved(const std::string& hostPath);
    // Names taken as they stand, never looked up without case; until Clear.
    void SetExact(bool exact) {
        exact_ = exact;
        lastKnown_ = false;
        lastStatusKnown_ = false;
    }
    // Forgets the folders read so far, the names noted and exact mode.
    void Clear();

private:
    std::string FindAnew(std::string_view os2Name, platform::Root* root);
    // The names of a folder by their folded form, read once.
    const std::vector<std::string>* Matches(const std::string& folder, const std::string& folded,
                                            platform::Root* root);

    std::unordered_map<std::string, std::unordered_map<std::string, std::vector<std::string>>>
        folders_;
    // Host paths noted and removed, compared folded; a noted one keeps its first spelling.
    common::NameSet noted_, removed_;
    bool exact_ = false;
    // The last name found and what it meant: the check and the stage ask for a name twice in
    // a row (its folders, then the entry), and nothing they do in between changes the answer.
    // Whatever notes a name, or a name removed, forgets it.
    std::string lastName_, lastFound_;
    platform::Root* lastRoot_ = nullptr;
    bool lastKnown_ = false;
    // The lstat of the last part that the last Find made through its root, of `lastLooked_`.
    std::string lastLooked_;
    platform::Lstatted lastStatus_;
    bool lastStatusKnown_ = false;
};

// A host path in OS/2 form: every slash becomes a backslash.
std::string Os2Form(std::string_view hostPath);

}  // namespace arc
