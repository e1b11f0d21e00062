// The journal of a commit: a small file of records, written and synced before the commit
// changes anything, so that a commit cut short (a crash, a kill, power loss) can be finished
// or undone by the next run.
//
// Layout, little-endian: the 8 bytes "MKJRNL1\n", then records, each
//
//   0   2   kind     what the record says; its meaning belongs to the caller
//   2   4   length   bytes of payload
//   6   n   payload
//   6+n 16  check    BLAKE2b-128 of kind, length and payload
//
// A reader takes the records up to the first one that is cut short or fails its check: a
// journal torn by a crash while it was written reads as the records that were complete.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/beneath.h"

namespace platform {

struct JournalRecord {
    std::uint16_t kind = 0;
    std::vector<std::uint8_t> payload;
};

// Appends the encoded form of `record` to `out`.
void EncodeJournalRecord(const JournalRecord& record, std::vector<std::uint8_t>& out);
// The journal is reached through `root` (beneath.h): `path` is a host path below it, never a
// link. Creates the journal `path` (it must not exist), writes `records` (encoded records one
// after another), and syncs the file and the folder that holds it (`dir`). One journal step
// and two syncs.
bool WriteJournal(Root& root, const std::string& dir, const std::string& path,
                  const std::vector<std::uint8_t>& records);
// A journal written without a sync: the caller's one sync of the file system makes it durable
// together with what it names. Its records are handed over one at a time and written out a
// piece at a time, so that a journal of very many records is never held whole. One that is
// not closed is closed when this goes; the caller removes it.
class JournalFile {
  public:
    JournalFile() = default;
    JournalFile(const JournalFile&) = delete;
    JournalFile& operator=(const JournalFile&) = delete;
    ~JournalFile();
    // Creates the journal `path` below `root` (it must not exist). One journal step.
    bool Create(Root& root, const std::string& path);
    bool Add(const JournalRecord& record);
    // Writes what is left, starts its writeback and closes it; false when any write failed.
    bool Close();

  private:
    bool Flush();
    int fd_ = -1;
    std::vector<std::uint8_t> pending_;
};
// Appends one record to the journal and syncs it. One journal step and one sync.
bool AppendJournal(Root& root, const std::string& path, const JournalRecord& record);

enum class JournalState { kAbsent, kRead, kUnreadable };
// Reads the journal's records (see above). kAbsent when there is no journal; kUnreadable when
// what stands at `path` is no regular file (a link, a FIFO) or not a journal.
JournalState ReadJournal(Root& root, const std::string& path, std::vector<JournalRecord>* records);
// The records of a journal's bytes, as ReadJournal takes them.
JournalState ParseJournal(std::span<const std::uint8_t> bytes, std::vector<JournalRecord>* records);

}  // namespace platform
