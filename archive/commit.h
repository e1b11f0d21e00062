// The durable commit of a stage, and the recovery of a commit cut short.
#pragma once

#include <string>
#include <vector>

#include "platform/beneath.h"
#include "archive/current.h"

namespace arc {


// The journal's name in the directory of the files it commits.
inline constexpr const char* kJournalName = ".mendkit-journal";

// Moves every staged file onto its name, all or nothing, as described in commit.cc. True when
// all are in place; false when nothing changed (or, when even undoing failed, the journal is
// left for the next run), with `*failed` the output name that could not be replaced.
// `madeFolders` (host paths, in the order made) are the folders the stage made for them: an
// undone commit removes them again. Every name is reached through `root`, the installation,
// where the journal goes too; a folder on the way that is no longer the one the stage found
// fails the commit before anything changes.
// `folderMeta` are the folders whose mode and times are set once every file is in place.
bool CommitStaged(platform::Root& root, const StageList& staged, const std::vector<std::string>& madeFolders,
                  const std::vector<std::pair<std::string, FileMeta>>& folderMeta,
                  Failure* failed);

// The mark of a tree patch's stage, in the installation's folder while files are staged in its
// folders: created before the first of them is staged, naming every folder the stage makes
// before it is made. A run that finds it without a commit to finish removes the temporary
// files below the installation and the folders it names, the deepest first; a folder named
// and never made is no longer there, or holds what another put there, and stays.
inline constexpr const char* kStageMarkName = ".mendkit-stage";
// Creates the mark naming `folders` (host paths, each parent first), written and synced once.
bool MarkStage(platform::Root& root, const std::vector<std::string>& folders = {});
// Adds one folder to the mark, synced: for a folder the mark did not name from the start.
bool MarkFolder(platform::Root& root, const std::string& folder);
void UnmarkStage(platform::Root& root);

enum class Recovery {
    kNothing,     // no commit was cut short here (temporaries of an earlier run are removed)
    kFinished,    // a commit cut short was finished
    kRolledBack,  // a commit cut short was undone
    kFailed,      // a journal is there and could not be acted on; nothing was changed
};

// In the directory `dir` (a host path; "." for the current one): finishes or undoes the
// commit its journal records, then removes the temporary files an interrupted run left.
// The journal is taken as untrusted: a name that leads out of `dir` (through a link on the
// way), or a file that is not the one it records, makes it fail with nothing changed.
// `*failed` receives the file that stood in the way when it fails.
Recovery RecoverDirectory(const std::string& dir, Failure* failed);

}  // namespace arc
