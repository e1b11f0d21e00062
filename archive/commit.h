// The durable commit of a stage, and the recovery of a commit cut short.
#pragma once

#include <string>

#include "current.h"

namespace arc {

// The journal's name in the directory of the files it commits.
inline constexpr const char* kJournalName = ".mendkit-journal";

// Moves every staged file onto its name, all or nothing, as described in commit.cc. True when
// all are in place; false when nothing changed (or, when even undoing failed, the journal is
// left for the next run), with `*failedName` the output name that could not be replaced.
bool CommitStaged(const StageList& staged, std::string* failedName);

enum class Recovery {
    kNothing,     // no commit was cut short here (temporaries of an earlier run are removed)
    kFinished,    // a commit cut short was finished
    kRolledBack,  // a commit cut short was undone
    kFailed,      // a journal is there and could not be acted on; nothing was changed
};

// In the directory `dir` (a host path; "." for the current one): finishes or undoes the
// commit its journal records, then removes the temporary files an interrupted run left.
// `*failedName` receives the file that stood in the way when it fails.
Recovery RecoverDirectory(const std::string& dir, std::string* failedName);

}  // namespace arc
