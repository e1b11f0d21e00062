// The record format shared by patch files and plain archives.
//
// RECORDHEADER, 14 bytes, in front of every record:
//
//   offset size field
//   0      2    signature            SIG_PATCH or SIG_ARCHIVE, the same in every record
//   2      2    recordType           REC_FILEINFO, REC_DATA, REC_END; others are passed over
//   4      1    reserved             written 0, ignored
//   5      1    lastFlag             nonzero on the record that ends an entry's data
//   6      4    uncompressedLength   bytes the block expands to
//   10     4    storedLength         bytes of the block that follows, its 20-byte head included
//
// An entry is one REC_FILEINFO record, whose block expands to the FILEINFORECORD
//
//   0      24   fileStatus           FILESTATUS3 (see platform/os2.h)
//   24     2    nameLength           n + 1
//   26     n+1  fileName             the stored name and a NUL
//   n+27   25   filler               zero
//
// followed by REC_DATA records of up to 65536 file bytes each, the last one flagged. This
// writer closes every entry with a flagged record, an empty one when the file's length is a
// multiple of 65536 (0 included). The first writer flagged only records of fewer than 65536
// bytes, so its entry of an empty file is the information record alone and that of a file of
// whole blocks ends with a full record not flagged; a status of all zeros is its mark of a
// file whose status it could not read (its size then says nothing). EntryEnd tells readers
// where such entries end.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/mendarc.h"
#include "platform/os2.h"
#include "compress/pak.h"
#include "common/unique_fd.h"

namespace arc {

class ReadProof;

// The effort the library's blocks are compressed with unless the archive's writer chose a
// level (Archive::SetLevel).
inline constexpr std::uint32_t kWriterEffort = 9;

// The effort for a zstd level of 1 to 19 as Archive::SetLevel takes it; 0 is kWriterEffort.
constexpr std::uint32_t WriterEffort(int level) {
    return level == 0 ? kWriterEffort : PakEffortOfLevel(level);
}

struct RecordHeader {
    std::uint16_t signature = 0;
    std::uint16_t recordType = 0;
    std::uint8_t reserved = 0;
    std::uint8_t lastFlag = 0;
    std::uint32_t uncompressedLength = 0;
    std::uint32_t storedLength = 0;
};

void EncodeRecordHeader(const RecordHeader& h, std::span<std::uint8_t, RECORDHEADER_SIZE> out);
RecordHeader DecodeRecordHeader(std::span<const std::uint8_t, RECORDHEADER_SIZE> in);

inline constexpr std::size_t kFileInfoNameOffset = 26;
inline constexpr std::size_t kFileInfoFixed = 52;  // all but the name's characters

// A FILEINFORECORD read back: the status image and the name, viewing the caller's bytes.
struct FileInfo {
    const std::uint8_t* status = nullptr;  // FILESTATUS3_SIZE bytes
    std::string_view name;
};

// Parses `bytes`, the first uncompressedLength bytes of an expanded REC_FILEINFO block. False
// when they are fewer than FILEINFO_MIN or more than FILEINFO_MAX, or the name has no NUL.
bool ParseFileInfo(std::span<const std::uint8_t> bytes, FileInfo* info);

// Where an entry's data ends when its records are not closed by a flagged one.
class EntryEnd {
public:
    explicit EntryEnd(const std::uint8_t* status);
    // Counts a data record of `length` bytes.
    void Add(std::uint32_t length) {
        data_ += length;
        last_ = length;
        ++records_;
    }
    // Whether the entry may end here without a flagged record: no data record yet or a full
    // last one, and the data adding up to the recorded size (unless the status is unknown).
    // It does end here when the next record opens an entry or ends the archive, or the file
    // ends.
    bool MayEndHere() const {
        return (records_ == 0 || last_ == DATA_BLOCK_SIZE) &&
               (unknown_ || static_cast<std::uint32_t>(data_) == size_);
    }
    // Whether the data adds up to the recorded size, or the status is unknown.
    bool SizeAgrees() const { return unknown_ || static_cast<std::uint32_t>(data_) == size_; }
    // The status is all zeros: the writer could not read it, and it restores nothing.
    bool unknown() const { return unknown_; }
    // The size the status records (cbFile).
    std::uint32_t size() const { return size_; }

private:
    std::uint64_t data_ = 0;
    std::uint32_t last_ = 0;
    std::uint32_t records_ = 0;
    std::uint32_t size_ = 0;
    bool unknown_ = false;
};

// A record that closes an entry left open: one that opens the next entry or ends the archive.
inline bool ClosesOpenEntry(const RecordHeader& h, std::uint16_t signature) {
    return h.signature == signature && (h.recordType == REC_FILEINFO || h.recordType == REC_END);
}

// The dictionary of an archive being read. It comes in one or more REC_DICTIONARY records that
// follow one another, each a piece of it, the last one flagged; once that one is added the
// whole becomes the dictionary in use.
class DictionaryPieces {
public:
    // Adds the piece in `block` (read whole; `last` from its record), expanding it into `data`,
    // room for PAK_MAX_INPUT bytes; after the last piece the whole is prepared into `*inUse`
    // (emptied when it is no dictionary). False when the block is unsound or itself needs a
    // dictionary, the pieces grow beyond PAK_MAX_DICTIONARY, or the finished dictionary is no
    // dictionary.
    bool Add(const std::uint8_t* block, std::uint8_t* data, bool last,
             std::shared_ptr<PakDictionary>* inUse);
    // Some pieces were added, but not the last.
    bool Pending() const { return !bytes_.empty(); }
    void Clear() { bytes_ = {}; }

private:
    std::vector<std::uint8_t> bytes_;
};

// Reads records from a stream, checking every length before it is used.
class RecordReader {
public:
    enum class Result { kOk, kEnd, kDamaged };

    explicit RecordReader(std::FILE* f) : f_(f) {}

    // kEnd when no byte is left; kDamaged when a header is cut short or cannot be read.
    Result ReadHeader(RecordHeader* h);

    // Reads the block of a record whose header was just read into `block` (room for
    // PAK_MAX_BLOCK bytes). kDamaged unless the stored length is 20 plus the payload length
    // the block's head gives, within the service's bound, and the whole block arrives.
    Result ReadBlock(const RecordHeader& h, std::uint8_t* block);

    // Passes over the block of a record whose header was just read.
    Result SkipBlock(const RecordHeader& h);

    // Reads the next header without taking it: the stream stays where it was. kEnd when no
    // byte is left, kDamaged when a header is cut short or the stream cannot go back.
    Result PeekHeader(RecordHeader* h);

    // Bytes read or passed over since the reader was made, without asking the stream.
    std::uint64_t consumed() const { return consumed_; }

    // Every byte read from here on also goes into `proof` (none when null). Bytes passed
    // over are not read; the record header that says how many is.
    void Prove(ReadProof* proof) { proof_ = proof; }

private:
    std::FILE* f_;
    ReadProof* proof_ = nullptr;
    std::uint64_t consumed_ = 0;
};

}  // namespace arc
