// An archive held by handle: a patch file or a plain archive, open for reading, checking,
// staging or writing.
//
// An Archive owns everything that belongs to one open file: the stream, the stage, the name
// finder, the dictionary its blocks are compressed with and the bases found sound. Nothing of
// it is shared with another Archive, so that two may be open at once; one Archive is used from
// one thread at a time. Callbacks are passed to the call that makes them, never kept beyond
// it. Every call that can fail answers with an ArcStatus: what happened, in a few words why,
// and the system's reason when a call of the system failed; nothing is told through errno.
//
// The C-style calls of mendarc.h are thin wrappers over one default Archive (DefaultArchive),
// with the results they document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "archive/current.h"
#include "archive/mendarc.h"

namespace arc {

enum class ArcCode : int {
    kOk = 0,
    kCannotOpen,    // the file cannot be opened, created or written, or is shorter than its header
    kWrongVersion,  // the reference file is of none of the accepted versions
    kIncomplete,    // a reference file cannot be opened
    kNotPatch,      // what follows the header is no record of a patch
    kNotOpen,       // no archive open (or not as the call needs it)
    kNoEntry,       // the archive ended with no entry found
    kDamaged,       // a record or block is unsound, or an entry ends early
    kWriteFailed,   // a file could not be created or written (failure() tells why)
    kBadName,       // a name was refused
    kInTheWay,      // something stands at an entry's output name
    kBaseMissing,   // a delta entry's base cannot be read
    kBaseDiffers,   // a delta entry's base holds other bytes than it was made from
    kInterrupted,   // a signal came
    kStopped,       // a callback asked to stop
    kNoMemory,      // memory ran short
    kNoThreads,     // threads could not be started
};

struct ArcStatus {
    ArcCode code = ArcCode::kOk;
    std::string message;  // empty for kOk
    // The system's reason for the failure (an errno value: ENOSPC, EACCES, ENOMEM when memory
    // ran short), 0 when none was given or no call of the system failed.
    int error = 0;

    bool ok() const { return code == ArcCode::kOk; }
};

// What an extraction tells as it goes: each output name before its file is written, and each
// folder made and everything removed while staging (see ArcProgressFn and ArcChangeFn in
// mendarc.h). Either may be empty; results are ignored.
struct ExtractCalls {
    std::function<int(const char* outputName)> progress;
    std::function<int(ArcChange change, const char* outputName)> changed;
};

// What a scan tells as it goes: every entry once its records are checked (return 0 to stop),
// every removal record, every folder record and the record of the installation's own folder
// (with the empty path). Any may be empty; names are valid during the call only.
struct ScanCalls {
    std::function<int(const ArcEntryInfo& entry)> entry;
    std::function<void(const char* path, bool folder)> removal;
    std::function<void(const char* path, std::uint32_t mode, std::int64_t seconds,
                       std::uint32_t nanoseconds)>
        folder;
};

// Called by the calls that add files for every file, in order, once its entry is written
// (`added`) or has failed; return 0 to stop: no later file is added (see ArcAddFn).
using AddCall = std::function<int(std::size_t index, bool added)>;

class Archive {
  public:
    Archive() = default;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    ~Archive() { Close(); }

    // Opens the patch `name` for applying: makes sure that a record of a patch follows its
    // header (when anything does) and checks the file its header names against the accepted
    // CRC-32 values. On kOk the archive stands at its first record; otherwise none is open.
    // kCannotOpen, kNotPatch, kIncomplete (the reference file cannot be read) or kWrongVersion.
    ArcStatus OpenPatch(const char* name);
    // Creates the patch `name` with the header for the reference files `ref1` (required) and
    // `ref2`, `ref3` (may be null), as they are on disk now.
    ArcStatus CreatePatch(const char* name, const char* ref1, const char* ref2, const char* ref3);
    // Creates the patch `name` with a header naming `refPath` (1 to 259 characters) and the
    // three accepted CRC-32 values as given.
    ArcStatus CreatePatch(const char* name, const char* refPath, const std::uint32_t refCrc[3]);
    // Opens the plain archive `name` for reading, or creates it (`write`).
    ArcStatus Open(const char* name, bool write);
    // Opens a patch or a plain archive for reading whatever its reference file says, and tells
    // which it is in `*header` (see ArcOpenForReading).
    ArcStatus OpenForReading(const char* name, ArcHeaderInfo* header);
    // Closes the file, writing out what is buffered, and drops the stage, the dictionary and
    // the bases found sound. kWriteFailed when data being written did not reach the file.
    ArcStatus Close();
    bool open() const { return static_cast<bool>(state_.file); }

    // Checks the archive from where it stands to its end, as ArcScan does, leaving it where it
    // stood; what was found in `*report`.
    ArcStatus Scan(ArcScanMode mode, const char* destination, const ScanCalls& calls,
                   ArcScanReport* report);
    // Extracts the next entry, or the next whose stored name is `filter`, as ArcExtractEntry
    // does. kOk when an entry was written; kNoEntry when the archive ended.
    ArcStatus ExtractEntry(const char* filter, const char* destination, const ExtractCalls& calls);
    // Writing, as the ArcAdd... calls of mendarc.h write (each of them answers for one of
    // these): kOk when every record was written; kNotOpen when no archive is being written or
    // the call comes too late (a dictionary behind records, tree flags behind the tree head),
    // kNoMemory when memory ran short, kNoThreads when threads could not be started, and
    // kWriteFailed for the rest (a file that cannot be read, a name refused, a write that
    // failed). AddFiles flushes the stream at its end, as ArcAddFilesFrom does.
    ArcStatus AddDictionary(const void* dictionary, std::size_t size);
    ArcStatus AddFiles(const char* const* sources, const char* const* names, std::size_t count,
                       unsigned threads, const AddCall& onFile);
    // One entry as ArcAddDeltaFile, ArcAddTreeDeltaFile or ArcAddTreeFile writes it (`file`'s
    // base file null for a whole tree entry), and several as ArcAddDeltaFiles.
    ArcStatus AddEntry(const ArcDeltaFile& file, unsigned threads, int* delta);
    ArcStatus AddEntries(std::span<const ArcDeltaFile> files, unsigned threads, int* deltas,
                         const AddCall& onFile);
    ArcStatus SetTreeFlags(std::uint32_t flags);
    // The zstd level, 1 to 19, of the blocks written from now on into the archive being
    // written; 0 for the library's own choice, which every archive starts with. Readers need
    // nothing of it. kNotOpen when no archive is being written, kWriteFailed for another level.
    ArcStatus SetLevel(int level);
    // Whether the delta entries written from now on carry one delta stream each
    // (REC_DELTA_STREAM records) instead of data records of delta blocks; every archive starts
    // without. A reader without the record refuses such entries as damage. kNotOpen when no
    // archive is being written.
    ArcStatus SetDeltaStreams(bool on);
    ArcStatus AddTreeLink(const char* source, const char* name);
    ArcStatus AddTreeFolder(const char* source, const char* name);
    ArcStatus AddTreeTop(const char* source);
    ArcStatus AddTreeRemoval(const char* name, bool folder);

    // Where delta entries' bases are looked up instead of the destination (null: there again).
    void SetBaseFolder(const char* folder);

    // The stage: see ArcBeginStage, ArcCommitStage and ArcDiscardStage.
    void BeginStage();
    ArcStatus CommitStage();
    void DiscardStage();
    // Whether the stage read exactly the bytes the last sound check read.
    bool StageReadWhatWasChecked();

    // What stood in the way of the last ExtractEntry or CommitStage that failed.
    const Failure& failure() const { return state_.failure; }
    // The output name the last ExtractEntry was at.
    const std::string& currentOutput() const { return state_.currentOutput; }
    // The patch's reference file as its header names it (last read or written).
    const char* referenceName() const { return reinterpret_cast<const char*>(state_.header); }
    // The descriptor of the open file; -1 when none is open.
    int fd() const;

    // The state the library's internal calls work on.
    CurrentArchive& state() { return state_; }

  private:
    CurrentArchive state_;
};

// Trains a dictionary for the files read from `sources[i]` and stored as `names[i]`, as
// ArcTrainDictionaryFrom does, into `dictionary`, which has room for `capacity` bytes; `*size`
// receives its length, 0 when the files are too few or too small for one that saves more than
// it costs (kOk all the same: they are then best added without one). kNoMemory when memory ran
// short, which decides nothing; kWriteFailed when an argument is missing. `level` is the one
// the archive's blocks will take (Archive::SetLevel; 0 for the library's).
ArcStatus TrainDictionaryFrom(const char* const* sources, const char* const* names,
                              std::size_t count, void* dictionary, std::size_t capacity,
                              std::size_t* size, int level = 0);

// The one Archive the C-style calls of mendarc.h work on; never destroyed.
Archive& DefaultArchive();

// The status of a call that wrote to `cur`: kOk when `written`, else what `error` (an errno
// value the writing left, 0 for none, kept in the status) and the state of `cur` tell. errno is
// left as it was.
ArcStatus WriteStatus(const CurrentArchive& cur, bool written, int error);

// The result ArcOpenPatch gives for what OpenPatch or CreatePatch answered (PATCH_*).
int PatchResultOf(const ArcStatus& status);

}  // namespace arc
