// Pieces of the entry writer (add.cc) that other ways of writing entries share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "archive/archive.h"
#include "archive/current.h"

namespace arc {

// Writes one record of type `type` carrying `block`, a block made from `length` bytes.
bool WriteRecord(CurrentArchive& cur, std::uint16_t type, std::uint32_t length, const void* block,
                 std::uint8_t lastFlag);

// Writes the head of a tree patch (REC_TREE_HEAD with cur.treeFlags, then its empty flagged
// REC_DATA record); WriteRecord calls it ahead of the first tree record.
bool WriteTreeHead(CurrentArchive& cur);

// The threads that compress the blocks of whole files and the slots of the blocks on their
// way, kept by a caller that adds files in many short runs (a tree's, between its folders)
// rather than started for every run. `threads` as common::ThreadsFor answers; with `fewer`,
// threads that cannot be started leave the work to those that can, down to the caller's own,
// otherwise they throw std::system_error. Memory that runs short throws std::bad_alloc.
class AddThreads {
  public:
    struct State;

    AddThreads(unsigned threads, bool fewer);
    AddThreads(const AddThreads&) = delete;
    AddThreads& operator=(const AddThreads&) = delete;
    ~AddThreads();

    State* state() const { return state_.get(); }

  private:
    std::unique_ptr<State> state_;
};

// Adds the files read from `sources[i]` and stored as `names[i]` whole, as Archive::AddFiles
// does; with `tree` as tree entries, the bytes AddEntry writes for a tree file without a base
// (and on the threads that can be started). Each file is read a block at a time as the blocks
// ahead of it are written, so that what is held does not grow with the files. The blocks are
// compressed on `kept` (null: on `threads` threads started for the call). Flushes the stream
// at its end. `*stopped` (unless null) tells whether nothing more may be written: a write
// failed, `onFile` asked to stop, or an entry was left part written; files that only failed to
// be added leave it false.
ArcStatus AddWholeFiles(CurrentArchive& cur, const char* const* sources, const char* const* names,
                        std::size_t count, unsigned threads, const AddCall& onFile, bool tree,
                        AddThreads* kept, bool* stopped);

// Builds the FILEINFORECORD of the file open as `fd` under the stored name `name` of `n`
// characters (at most NAME_MAX_STORED) into `info` (room for FILEINFO_MAX bytes); its length.
std::uint32_t BuildFileInfo(int fd, const char* name, std::size_t n, std::uint8_t* info);

}  // namespace arc
