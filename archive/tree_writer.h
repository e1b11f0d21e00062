// Writing the tree records of a patch in the order the format lays down (docs/format.md,
// "Tree entries"), whatever the order they are handed in:
//
//   the installation's own folder (REC_TREE_TOP), at most one;
//   the folders and entries (files and links), in the order handed, each folder ahead of the
//     entries inside it: a folder handed behind an entry inside it is written just ahead of the
//     first such, the folders above it first (folders among themselves keep the order handed,
//     parents first as a listing gives them);
//   the removals of files and links, in the order handed;
//   the removals of folders, the deepest first: handed parents first, as folders are listed,
//     they are written in the reverse order; handed otherwise, by depth.
//
// A rename in case only is the exception the format makes: the old name's removal stands among
// the entries, ahead of the entry of its new name, where it is handed.
//
// The records are written with the calls of the archive being written (arc::Archive's
// AddTreeTop, AddTreeFolder, AddEntries, AddTreeLink and AddTreeRemoval, and the writer of
// whole files for the files without a base, which reads them a block at a time); the tree head
// with the writer's flags comes ahead of the first. Runs of files between other records are
// encoded together, several at once, which gives the same bytes as one by one; the threads
// that compress whole files are started once for all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/mendarc.h"

namespace arc {
class AddThreads;
}

// Called as each record handed to the writer is written (`added` 1, `delta` 1 for a delta
// entry), and for a file that could not be added (`added` 0, as ArcAddDeltaFiles reports it).
// `tag` is the one the record was handed with. 0 back stops the writing.
using ArcTreeFn = int (*)(std::size_t tag, int added, int delta, void* context);

class ArcTreeWriter {
  public:
    static constexpr std::size_t kNoTag = SIZE_MAX;

    // `flags` (ARC_TREE_*) go into the tree head; with ARC_TREE_EXACT_CASE paths that differ in
    // case are different folders, otherwise they are one.
    explicit ArcTreeWriter(std::uint32_t flags = 0) : flags_(flags) {}
    ArcTreeWriter(const ArcTreeWriter&) = delete;
    ArcTreeWriter& operator=(const ArcTreeWriter&) = delete;

    // Each call hands one record: `source` is an OS/2 name, `name` the stored tree path (as for
    // ArcAddTreeFile), `tag` the caller's own number for it. Nothing is written until Write.
    // The installation's own folder, `source` the folder whose mode and time it carries; a later
    // call replaces an earlier one.
    void SetTop(const char* source, std::size_t tag = kNoTag);
    void AddFolder(const char* source, const char* name, std::size_t tag = kNoTag);
    // A file, rebuilt from `baseFile` (stored as `baseName`) where that is smaller, as
    // ArcAddTreeDeltaFile; without a base (nullptr) whole, as ArcAddTreeFile.
    void AddFile(const char* source, const char* name, const char* baseFile, const char* baseName,
                 std::size_t tag = kNoTag);
    void AddLink(const char* source, const char* name, std::size_t tag = kNoTag);
    // The removal of the file or link at `name`; with `rename` the old name of a rename in case
    // only, which stays among the entries where it is handed, ahead of its new name's entry.
    void AddRemoval(const char* name, std::size_t tag = kNoTag, bool rename = false);
    // The removal of the folder at `name`, empty once the removals inside it are done.
    void AddFolderRemoval(const char* name, std::size_t tag = kNoTag);

    // Writes every record handed into `archive`, files on `threads` threads (as for
    // Archive::AddFiles). kOk when all were written; otherwise the status of the call that
    // failed, with the system's reason in `error` (ENOMEM when memory ran short, EINVAL when the
    // flags were refused); Failed and Stopped then say where.
    arc::ArcStatus Write(arc::Archive& archive, unsigned threads, ArcTreeFn onRecord,
                         void* context);
    // As Write into the archive the C-style calls of mendarc.h write: 1 when all were written,
    // 0 otherwise with errno the failure's reason.
    int Write(unsigned threads, ArcTreeFn onRecord, void* context);

    // After a failed Write: the tag of the record that could not be added, or kNoTag when
    // writing itself failed.
    std::size_t Failed() const { return failed_; }
    // The tag of the record being written when Write stopped; of a run of files, the run's
    // first. kNoTag when it stopped before the first record.
    std::size_t Stopped() const { return stopped_; }

  private:
    enum class Kind { kTop, kFolder, kFile, kLink, kRemoval, kFolderRemoval };
    struct Record {
        Kind kind = Kind::kFile;
        std::string source, name, baseFile, baseName;
        bool hasBase = false;
        std::size_t tag = kNoTag;
    };

    std::string Key(const std::string& name) const;
    std::vector<const Record*> Ordered() const;
    arc::ArcStatus WriteOne(arc::Archive& archive, const Record& record, ArcTreeFn onRecord,
                            void* context);
    // `kept`: the threads of the files' blocks, started at the first run that needs them.
    arc::ArcStatus WriteFiles(arc::Archive& archive, const std::vector<const Record*>& run,
                              unsigned threads, ArcTreeFn onRecord, void* context,
                              std::unique_ptr<arc::AddThreads>* kept);

    std::uint32_t flags_;
    bool hasTop_ = false;
    Record top_;
    std::vector<Record> body_;            // folders, entries and the removals of renames
    std::vector<Record> removals_;        // of files and links
    std::vector<Record> folderRemovals_;  // as handed
    bool memoryShort_ = false;
    std::size_t failed_ = kNoTag;
    std::size_t stopped_ = kNoTag;
};
