/*
 * Walks the record stream one header at a time, as a state machine whose flags say what must or
 * may come next. Next reads a header, checks it against those flags and the kKinds table, and
 * yields an event; the caller then deals with the block and hands the expanded bytes of small
 * records to Parse. NextData has an entry's data to give once Parse has accepted the entry, and
 * Next drains whatever the caller leaves of it. Refuse and Yield set last_, which makes a refusal
 * stick and tells Parse when it holds the tree head's data record.
 */
#include "archive/walk.h"

#include <cstring>
#include <utility>

namespace arc {
namespace {

using Result = RecordReader::Result;

// These adapters give the parsers the one signature Kind::parse needs. Each fills its own part of
// the payload, so a metadata record already parsed survives the base record that may stand between
// it and its entry.
bool ParseHead(std::span<const std::uint8_t> bytes, WalkPayload* out) {
    return ParseTreeHead(bytes, &out->treeFlags);
}
bool ParseTop(std::span<const std::uint8_t> bytes, WalkPayload* out) {
    return ParseTopRecord(bytes, &out->top);
}
bool ParseMeta(std::span<const std::uint8_t> bytes, WalkPayload* out) {
    return ParseFileMeta(bytes, &out->meta, true);
}
bool ParseBase(std::span<const std::uint8_t> bytes, WalkPayload* out) {
    return ParseBaseRecord(bytes, &out->base);
}
bool ParseFolder(std::span<const std::uint8_t> bytes, WalkPayload* out) {
    return ParseFolderRecord(bytes, &out->folder);
}
bool ParseRemove(std::span<const std::uint8_t> bytes, WalkPayload* out) {
    return ParseRemoval(bytes, &out->removal, &out->removalWhat);
}

constexpr const char* kHeadWithoutData = "tree head without its data record";
constexpr const char* kEntryCutShort = "entry ends before its last record";
constexpr const char* kStreamOutOfPlace = "delta stream out of place";

using Kind = RecordWalker::Kind;
// Every kind of record, and what may stand in front of it. An entry's own rules (its data,
// its metadata record) and the tree head's data record are the walker's code.
constexpr Kind kKinds[] = {
    {REC_DICTIONARY, WalkEvent::kDictionaryPiece, false, false, false, nullptr, nullptr},
    {REC_TREE_HEAD, WalkEvent::kTreeHead, false, false, false, "unreadable tree head", ParseHead},
    {REC_TREE_TOP, WalkEvent::kTreeTop, false, false, true,
     "unreadable record of the installation's folder", ParseTop},
    {REC_FILE_META, WalkEvent::kMeta, false, false, true, "unreadable metadata record", ParseMeta},
    {REC_DELTA_BASE, WalkEvent::kBase, false, true, false, "unreadable base record", ParseBase},
    {REC_TREE_FOLDER, WalkEvent::kFolder, false, false, true, "unreadable folder record",
     ParseFolder},
    {REC_TREE_REMOVE, WalkEvent::kRemoval, false, false, true, "unreadable removal record",
     ParseRemove},
    {REC_FILEINFO, WalkEvent::kEntry, true, false, false, "unreadable information record", nullptr},
    {REC_TREE_ENTRY, WalkEvent::kEntry, true, true, false, "unreadable information record",
     nullptr},
    {REC_DATA, WalkEvent::kData, false, false, false, nullptr, nullptr},
    {REC_DELTA_STREAM, WalkEvent::kStreamPiece, false, false, false, nullptr, nullptr},
    {REC_END, WalkEvent::kEnd, false, false, false, nullptr, nullptr},
    {REC_SIGNATURE, WalkEvent::kSignature, false, false, false, nullptr, nullptr},
};
// With afterBase and afterMeta false, an unknown record is refused between a base or metadata
// record and its entry.
constexpr Kind kUnknown = {0, WalkEvent::kOther, false, false, false, nullptr, nullptr};

}  // namespace

const RecordWalker::Kind& RecordWalker::KindOf(std::uint16_t type) {
    for (const Kind& kind : kKinds)
        if (kind.type == type) return kind;
    return kUnknown;
}

// Leaves the reader, signature, start and loose-data choice alone: those belong to Read. Read in
// turn clears none of this state, so a new file needs both calls.
void RecordWalker::Reset() {
    ended_ = signed_ = piecesPending_ = pendingBase_ = pendingMeta_ = false;
    headSeen_ = headData_ = treeRecords_ = false;
    entryHasBase_ = entryHasMeta_ = entryOpen_ = dataPending_ = dataLast_ = false;
    stream_ = anyData_ = false;
    baseAt_ = metaAt_ = entryBaseAt_ = entryMetaAt_ = 0;
    end_.reset();
    payload_ = WalkPayload{};
    refusal_ = nullptr;
    refusalAt_ = 0;
    // Any value but kRefused would do here; that one would keep the walk stopped.
    last_ = WalkEvent::kEnd;
}

void RecordWalker::Read(RecordReader* reader, std::uint16_t signature, std::uint64_t start,
                        LooseData loose) {
    reader_ = reader;
    loose_ = loose;
    signature_ = signature;
    start_ = start;
}

// Keeps the pointer, not a copy, so `why` must outlive the walk; the callers pass literals.
// `where` may lie before the current position, as for a base record whose entry never came.
WalkEvent RecordWalker::Refuse(std::uint64_t where, const char* why) {
    refusal_ = why;
    refusalAt_ = where;
    return last_ = WalkEvent::kRefused;
}

WalkEvent RecordWalker::Yield(WalkEvent event, std::uint64_t at) {
    at_ = at;
    return last_ = event;
}

WalkEvent RecordWalker::NextData() {
    if (last_ == WalkEvent::kRefused) return last_;
    // Also the answer between a yielded kEntry and its Parse, since Parse is what opens the entry.
    if (!entryOpen_) return WalkEvent::kEntryEnd;
    // A record is counted one call late, so that Produced can correct its length first: a block
    // whose header says 65536 but which expands to 40000 counts as 40000. The last flag is acted
    // on here too, after the caller has had the record.
    if (dataPending_) {
        dataPending_ = false;
        if (!stream_) end_->Add(dataLength_);
        if (dataLast_) {
            entryOpen_ = false;
            return Yield(WalkEvent::kEntryEnd, Tell());
        }
    }
    const std::uint64_t at = Tell();
    RecordHeader h;
    // An entry may end without a flagged record, so the next header is only peeked at: if it
    // closes the entry, it must still be there for Next to read.
    if (!stream_ && end_->MayEndHere()) {
        const Result next = reader_->PeekHeader(&h);
        if (next == Result::kEnd || (next == Result::kOk && ClosesOpenEntry(h, signature_))) {
            entryOpen_ = false;
            return Yield(WalkEvent::kEntryEnd, at);
        }
    }
    if (reader_->ReadHeader(&h) != Result::kOk) return Refuse(at, kEntryCutShort);
    if (h.signature != signature_) return Refuse(at, "record of another archive");
    // A stream is the whole of the data of an entry behind a base record.
    const bool piece = h.recordType == REC_DELTA_STREAM;
    // An entry's data is all stream or all plain: a piece is refused behind plain data here, and
    // plain data behind a piece by the check below.
    if (piece && (!entryHasBase_ || (anyData_ && !stream_))) return Refuse(at, kStreamOutOfPlace);
    if (!piece && (h.recordType != REC_DATA || stream_)) return Refuse(at, kEntryCutShort);
    if (piece && (h.uncompressedLength == 0 || h.uncompressedLength > DATA_BLOCK_SIZE))
        return Refuse(at, "delta stream piece of no bytes or more than 65536");
    stream_ = piece;
    anyData_ = true;
    header_ = h;
    dataPending_ = true;
    dataLast_ = h.lastFlag != 0;
    dataLength_ = h.uncompressedLength;
    return Yield(piece ? WalkEvent::kStreamPiece : WalkEvent::kData, at);
}

WalkEvent RecordWalker::Next() {
    if (last_ == WalkEvent::kRefused) return last_;
    // What is left of an entry is passed over.
    while (entryOpen_) {
        // Reading goes on at the next header, so the caller must already have read or skipped the
        // block of the record last yielded.
        switch (NextData()) {
            case WalkEvent::kData:
            case WalkEvent::kStreamPiece:
                // Blocks skipped here are counted with their header's length, as nothing is
                // expanded.
                if (reader_->SkipBlock(header_) != Result::kOk)
                    return Refuse(at_, "cannot pass over record");
                break;
            case WalkEvent::kRefused:
                return last_;
            default:
                break;
        }
    }
    if (ended_) return Yield(WalkEvent::kEnd, Tell());
    const std::uint64_t at = Tell();
    if (signed_) {
        RecordHeader h;
        // A damaged header is refused as well: only a clean end of file may follow the signature.
        if (reader_->PeekHeader(&h) != Result::kEnd)
            return Refuse(at, "records behind the signature");
        ended_ = true;
        return Yield(WalkEvent::kEnd, at);
    }
    RecordHeader h;
    switch (reader_->ReadHeader(&h)) {
        case Result::kOk:
            break;
        case Result::kEnd:
            if (headData_) return Refuse(at, kHeadWithoutData);
            if (piecesPending_) return Refuse(at, "dictionary ends before its last piece");
            // The position given is that of the record left waiting, not the end of the file.
            if (pendingBase_) return Refuse(baseAt_, "base record without its entry");
            if (pendingMeta_) return Refuse(metaAt_, "metadata record without its tree entry");
            ended_ = true;
            return Yield(WalkEvent::kEnd, at);
        case Result::kDamaged:
            return Refuse(at, headData_ ? kHeadWithoutData : "record header cut short");
    }
    header_ = h;
    // Must come before the general rules below, which would treat this data record as one outside
    // an entry.
    if (headData_) {
        headData_ = false;
        if (h.signature != signature_ || h.recordType != REC_DATA || h.lastFlag == 0 ||
            h.uncompressedLength != 0)
            return Refuse(at, kHeadWithoutData);
        return Yield(WalkEvent::kTreeHeadData, at);
    }
    if (h.signature != signature_) return Refuse(at, "record of another archive");
    const Kind& kind = KindOf(h.recordType);
    if (piecesPending_ && kind.event != WalkEvent::kDictionaryPiece)
        return Refuse(at, "dictionary ends before its last piece");
    // Metadata, base, tree entry passes, as the base row allows afterMeta and the tree entry row
    // allows both. Base before metadata, two bases in a row, or a flat entry behind metadata is
    // refused.
    if (pendingBase_ && !kind.afterBase) return Refuse(baseAt_, "base record without its entry");
    if (pendingMeta_ && !kind.afterMeta)
        return Refuse(metaAt_, "metadata record without its tree entry");
    // Tree entries do not set this themselves; the metadata record each needs in front has already
    // done so.
    treeRecords_ = treeRecords_ || kind.treeRecord;
    switch (kind.event) {
        case WalkEvent::kDictionaryPiece:
            piecesPending_ = h.lastFlag == 0;
            break;
        case WalkEvent::kTreeHead:
            if (headSeen_ || treeRecords_) return Refuse(at, "tree head out of place");
            headSeen_ = true;
            headData_ = true;
            break;
        case WalkEvent::kMeta:
            pendingMeta_ = true;
            metaAt_ = at;
            break;
        case WalkEvent::kBase:
            pendingBase_ = true;
            baseAt_ = at;
            break;
        case WalkEvent::kEntry:
            // Taking the flags over clears them for the next entry. The two offsets are copied
            // regardless and mean something only where the matching flag is set.
            entryHasBase_ = std::exchange(pendingBase_, false);
            entryHasMeta_ = std::exchange(pendingMeta_, false);
            entryBaseAt_ = baseAt_;
            entryMetaAt_ = metaAt_;
            break;
        case WalkEvent::kData:
            if (loose_ == LooseData::kPassedOver) return Yield(WalkEvent::kOther, at);
            return Refuse(at, "data record outside an entry");
        case WalkEvent::kStreamPiece:
            if (loose_ == LooseData::kPassedOver) return Yield(WalkEvent::kOther, at);
            return Refuse(at, "delta stream outside an entry");
        case WalkEvent::kSignature:
            signed_ = true;
            break;
        case WalkEvent::kEnd:
            ended_ = true;
            break;
        default:
            break;
    }
    return Yield(kind.event, at);
}

const char* RecordWalker::Parse(std::span<const std::uint8_t> bytes) {
    // Decided by the event, since the REC_DATA row has no parser and would be reported as
    // unreadable.
    if (last_ == WalkEvent::kTreeHeadData) return bytes.empty() ? nullptr : kHeadWithoutData;
    const Kind& kind = KindOf(header_.recordType);
    if (kind.event != WalkEvent::kEntry) {
        if (kind.parse == nullptr || bytes.size() != header_.uncompressedLength ||
            !kind.parse(bytes, &payload_))
            return kind.unreadable != nullptr ? kind.unreadable : "unreadable record";
        return nullptr;
    }
    // Unlike the other small records, an entry may come in a buffer longer than its header's
    // length; the excess is ignored.
    if (header_.uncompressedLength > bytes.size())
        return "information record shorter than its record says";
    // Keeps the copy below within info_, which holds FILEINFO_MAX bytes.
    if (header_.uncompressedLength > FILEINFO_MAX) return kind.unreadable;
    std::memcpy(info_, bytes.data(), header_.uncompressedLength);
    if (!ParseFileInfo(std::span<const std::uint8_t>(info_, header_.uncompressedLength),
                       &payload_.info))
        return kind.unreadable;
    payload_.tree = header_.recordType == REC_TREE_ENTRY;
    // A base named as its entry takes the entry's stored name.
    if (entryHasBase_ && payload_.base.ownName) payload_.base.name = payload_.info.name;
    // A flat entry behind a metadata record was refused when its header was read.
    if (payload_.tree && !entryHasMeta_) return "tree entry without its metadata record";
    // Reached only when every check has passed, so a refused entry is never opened. NextData
    // relies on end_ being set by then.
    end_.emplace(payload_.info.status);
    entryOpen_ = true;
    dataPending_ = false;
    stream_ = anyData_ = false;
    return nullptr;
}

}  // namespace arc
