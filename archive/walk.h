// The one reader of the record stream: what kinds of record there are, what each holds and
// what may stand around it.
//
// Invariants the walker keeps for every reader (the check, the extraction, the listing):
//   - every record carries the archive's signature;
//   - the pieces of a dictionary follow one another, the last one flagged;
//   - a base record stands directly in front of its entry (or of its tree entry);
//   - a metadata record stands in front of its tree entry, its base record between them
//     when it has one, and no tree entry comes without one;
//   - a tree head comes once, before any other tree record, and is followed directly by one
//     empty data record, flagged;
//   - the pieces of a delta stream stand in place of the data records of an entry behind a
//     base record, every record of its data one, the last one flagged;
//   - data records belong to the entry in front of them (unpacking passes over loose ones,
//     see LooseData); an entry's data ends with a flagged record, or (the first writer's
//     entries) where EntryEnd says it may and the next record opens an entry or ends the
//     archive;
//   - the signature record is the file's last.
// A record refused names what is wrong and where, in the check's words; a walk refused stays
// refused until Reset.
//
// A new kind of record is a WalkEvent, one row of the table in walk.cc (its type, its event,
// what it may follow, its parser) and, when it holds something, a field of WalkPayload; each
// reader then says what the event means to it.
//
// The walker reads record heads only; the reader that gets an event reads (or passes over)
// the record's block itself, and hands small records' expanded bytes to Parse. Records of
// kinds the walker does not know are yielded as kOther, for the reader to pass over.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "archive/base.h"
#include "archive/record.h"
#include "archive/tree.h"

namespace arc {

enum class WalkEvent : std::uint8_t {
    kDictionaryPiece,  // REC_DICTIONARY: one piece; the header's flag marks the last
    kTreeHead,         // REC_TREE_HEAD: the flags of a tree patch
    kTreeHeadData,     // the empty data record that follows the tree head
    kTreeTop,          // REC_TREE_TOP: the installation's folder's mode and time
    kMeta,             // REC_FILE_META: mode, time and length of the tree entry that follows
    kBase,             // REC_DELTA_BASE: the base of the entry that follows
    kFolder,           // REC_TREE_FOLDER
    kRemoval,          // REC_TREE_REMOVE
    kEntry,            // REC_FILEINFO or REC_TREE_ENTRY: its data follows, read by NextData
    kData,             // REC_DATA of the entry open
    kStreamPiece,      // REC_DELTA_STREAM: a piece of the delta stream of the entry open
    kEntryEnd,         // the entry open has no more data
    kSignature,        // REC_SIGNATURE: nothing may follow it
    kOther,            // a record of a kind this reader does not know: passed over
    kEnd,              // REC_END, or the file ends where it may
    kRefused,          // the stream breaks a rule: refusal() and refusalAt() say which, where
};

// What the last small record parsed held.
struct WalkPayload {
    std::uint32_t treeFlags = 0;  // kTreeHead
    FileMeta meta;                // kMeta, kept for the tree entry that follows
    FileMeta top;                 // kTreeTop
    BaseRecord base;              // kBase, kept for the entry that follows
    FolderRecord folder;          // kFolder
    std::string removal;          // kRemoval: the path, and what is removed
    std::uint8_t removalWhat = 0;
    FileInfo info;      // kEntry: its status and name, valid until the next entry
    bool tree = false;  // kEntry: a tree entry
};

class RecordWalker {
  public:
    RecordWalker() = default;
    RecordWalker(const RecordWalker&) = delete;
    RecordWalker& operator=(const RecordWalker&) = delete;

    // Forgets every record met: the next record read is a file's first.
    void Reset();
    // What becomes of a data record outside an entry: the check refuses it; unpacking passes
    // over it as kOther, as it does the data of an entry whose kind it does not know.
    enum class LooseData : std::uint8_t { kRefused, kPassedOver };
    // Reads from `reader` from here on, records of `signature`; `start` is where the reader's
    // first byte stands in the file (offsets are counted from the file's start).
    void Read(RecordReader* reader, std::uint16_t signature, std::uint64_t start,
              LooseData loose = LooseData::kRefused);

    // The next record outside an entry's data. An entry left open is passed over to its end
    // first, its blocks unread.
    WalkEvent Next();
    // The next record of the entry just parsed: kData, kStreamPiece (the entry's data is a
    // delta stream; entryIsStream() says so from its first piece on), kEntryEnd once its data
    // is over, or kRefused.
    WalkEvent NextData();
    // With a kData record's block expanded: its length, when it is not the one its header
    // records (the header's length counts otherwise).
    void Produced(std::uint32_t length) { dataLength_ = length; }

    // Parses the expanded bytes of the small record just yielded (every kind but a dictionary
    // piece, data and the signature). Null when they are sound and in their place, or what is
    // wrong with them.
    const char* Parse(std::span<const std::uint8_t> bytes);

    const RecordHeader& header() const { return header_; }
    std::uint64_t at() const { return at_; }  // where the record just yielded stands
    const char* refusal() const { return refusal_; }
    std::uint64_t refusalAt() const { return refusalAt_; }
    const WalkPayload& payload() const { return payload_; }
    // Where the stream stands now.
    std::uint64_t Tell() const { return start_ + reader_->consumed(); }

    // The entry open (or the last one): whether a base record and a metadata record stood in
    // front of it and where, and how its data ends.
    bool entryHasBase() const { return entryHasBase_; }
    std::uint64_t entryBaseAt() const { return entryBaseAt_; }
    std::uint64_t entryMetaAt() const { return entryMetaAt_; }
    const EntryEnd& entryEnd() const { return *end_; }
    // Whether the entry open (or the last one) carries a delta stream: its pieces count for
    // nothing in entryEnd(), whose sizes the stream's own head stands in for.
    bool entryIsStream() const { return stream_; }

    // What a kind of record is and what may stand in front of it.
    struct Kind {
        std::uint16_t type;
        WalkEvent event;
        bool afterBase;          // may follow a base record (its entry)
        bool afterMeta;          // may follow a metadata record
        bool treeRecord;         // no tree head may follow it
        const char* unreadable;  // what Parse says of bytes that do not hold
        bool (*parse)(std::span<const std::uint8_t> bytes, WalkPayload* out);
    };
    // The kind of `type`; kinds not known are kOther, which stand between entries, never
    // between a base or metadata record and its entry.
    static const Kind& KindOf(std::uint16_t type);

  private:
    WalkEvent Refuse(std::uint64_t where, const char* why);
    WalkEvent Yield(WalkEvent event, std::uint64_t at);

    RecordReader* reader_ = nullptr;
    std::uint16_t signature_ = 0;
    std::uint64_t start_ = 0;
    LooseData loose_ = LooseData::kRefused;
    RecordHeader header_;
    std::uint64_t at_ = 0;
    WalkEvent last_ = WalkEvent::kEnd;
    const char* refusal_ = nullptr;
    std::uint64_t refusalAt_ = 0;
    WalkPayload payload_;

    bool ended_ = false;          // REC_END was met
    bool signed_ = false;         // the signature was met
    bool piecesPending_ = false;  // a dictionary piece came, not the last
    bool pendingBase_ = false;    // a base record came; its entry must follow
    std::uint64_t baseAt_ = 0;
    bool pendingMeta_ = false;  // a metadata record came; its tree entry must follow
    std::uint64_t metaAt_ = 0;
    bool headSeen_ = false;      // a tree head was met
    bool headData_ = false;      // the tree head's data record must come next
    bool treeRecords_ = false;   // a tree record was met: no head may follow
    bool entryHasBase_ = false;  // the entry yielded last came behind a base record
    bool entryHasMeta_ = false;  // ... behind a metadata record
    std::uint64_t entryBaseAt_ = 0, entryMetaAt_ = 0;
    bool entryOpen_ = false;        // its data is being read
    bool dataPending_ = false;      // a data record was yielded and is not counted yet
    bool dataLast_ = false;         // it is flagged
    bool stream_ = false;           // the entry's data is a delta stream
    bool anyData_ = false;          // a record of the entry's data was met
    std::uint32_t dataLength_ = 0;  // its length
    std::optional<EntryEnd> end_;
    std::uint8_t info_[FILEINFO_MAX] = {};
};

}  // namespace arc
