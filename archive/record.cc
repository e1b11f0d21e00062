/*
 * Converts record headers and file information between bytes and fields, and reads records from a
 * stream. RecordReader counts the bytes it passes and feeds those it reads to a ReadProof when one
 * is set. ReadBlock and SkipBlock need the header just read, with the stream standing right behind
 * it. DictionaryPieces expands blocks one by one and joins them into a dictionary at the last.
 */
#include "archive/record.h"

#include <cstring>
#include <utility>

#include "common/endian.h"
#include "archive/proof.h"

namespace arc {

// Stored field by field at offsets 0 to 13, so the layout does not depend on the padding of
// RecordHeader.
void EncodeRecordHeader(const RecordHeader& h, std::span<std::uint8_t, RECORDHEADER_SIZE> out) {
    std::uint8_t* p = out.data();
    le::Store16(p + 0, h.signature);
    le::Store16(p + 2, h.recordType);
    p[4] = h.reserved;
    p[5] = h.lastFlag;
    le::Store32(p + 6, h.uncompressedLength);
    le::Store32(p + 10, h.storedLength);
}

RecordHeader DecodeRecordHeader(std::span<const std::uint8_t, RECORDHEADER_SIZE> in) {
    const std::uint8_t* p = in.data();
    RecordHeader h;
    h.signature = le::Load16(p + 0);
    h.recordType = le::Load16(p + 2);
    h.reserved = p[4];
    h.lastFlag = p[5];
    h.uncompressedLength = le::Load32(p + 6);
    h.storedLength = le::Load32(p + 10);
    return h;
}

// On success `info` points into `bytes` and copies nothing, so the buffer must outlive it.
bool ParseFileInfo(std::span<const std::uint8_t> bytes, FileInfo* info) {
    if (bytes.size() < FILEINFO_MIN || bytes.size() > FILEINFO_MAX) return false;
    const auto* name = reinterpret_cast<const char*>(bytes.data() + kFileInfoNameOffset);
    const std::size_t room = bytes.size() - kFileInfoNameOffset;
    const void* nul = std::memchr(name, '\0', room);
    if (nul == nullptr) return false;
    // A name is read up to its NUL; one whose recorded length puts further characters behind
    // a NUL is damage, not a shorter name.
    const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(nul) - name);
    const std::size_t recorded = le::Load16(bytes.data() + kFileInfoNameOffset - 2);
    // For "a.txt" (5 characters) a recorded 5 or 6 passes, the latter counting the NUL; 9 is
    // refused if the room holds 9. A recorded length beyond the room is not held against the name.
    if (recorded > length + 1 && recorded <= room) return false;
    info->status = bytes.data();
    info->name = std::string_view(name, static_cast<std::size_t>(static_cast<const char*>(nul) - name));
    return true;
}

EntryEnd::EntryEnd(const std::uint8_t* status) {
    size_ = le::Load32(status + 12);  // cbFile
    // A size of 0 with other status bytes set is a real empty file; only a status of all zeros
    // leaves the size unknown.
    unknown_ = true;
    for (std::size_t i = 0; i < FILESTATUS3_SIZE; ++i)
        if (status[i] != 0) unknown_ = false;
}

// Leaves the stream where it was and neither counts nor proves the bytes, since ReadHeader will
// take them again. The stream must be seekable.
RecordReader::Result RecordReader::PeekHeader(RecordHeader* h) {
    std::uint8_t raw[RECORDHEADER_SIZE];
    const std::size_t got = std::fread(raw, 1, sizeof raw, f_);
    if (got == 0 && !std::ferror(f_)) return Result::kEnd;
    // A partial header is put back too, before it is reported as damage.
    if (got > 0 && fseeko(f_, -static_cast<off_t>(got), SEEK_CUR) != 0) return Result::kDamaged;
    if (got != sizeof raw) return Result::kDamaged;
    *h = DecodeRecordHeader(raw);
    return Result::kOk;
}

RecordReader::Result RecordReader::ReadHeader(RecordHeader* h) {
    std::uint8_t raw[RECORDHEADER_SIZE];
    const std::size_t got = std::fread(raw, 1, sizeof raw, f_);
    // Only a stream that stops exactly between records is an end; a header cut short is damage.
    if (got == 0 && !std::ferror(f_)) return Result::kEnd;
    if (got != sizeof raw) return Result::kDamaged;
    consumed_ += sizeof raw;
    if (proof_ != nullptr) proof_->Add(raw, sizeof raw);
    *h = DecodeRecordHeader(raw);
    return Result::kOk;
}

RecordReader::Result RecordReader::ReadBlock(const RecordHeader& h, std::uint8_t* block) {
    // Checked before the read, because the length comes from the file and `block` need only hold
    // PAK_MAX_BLOCK bytes.
    if (h.storedLength < PAK_HEADER_SIZE || h.storedLength > PAK_MAX_BLOCK)
        return Result::kDamaged;
    if (std::fread(block, 1, h.storedLength, f_) != h.storedLength) return Result::kDamaged;
    consumed_ += h.storedLength;
    if (proof_ != nullptr) proof_->Add(block, h.storedLength);
    // The block states its own payload length, which must agree with the record header. The bytes
    // are already counted and proved by now.
    if (PAK_HEADER_SIZE + PakPayloadLength(block) != h.storedLength) return Result::kDamaged;
    return Result::kOk;
}

RecordReader::Result RecordReader::SkipBlock(const RecordHeader& h) {
    if (std::fseek(f_, static_cast<long>(h.storedLength), SEEK_CUR) != 0) return Result::kDamaged;
    // Counted but not added to the proof, whose checksum covers only bytes that were read.
    consumed_ += h.storedLength;
    return Result::kOk;
}

bool DictionaryPieces::Add(const std::uint8_t* block, std::uint8_t* data, bool last,
                           std::shared_ptr<PakDictionary>* inUse) {
    std::uint32_t produced = 0;
    // Pieces are expanded without a dictionary, so one that needs it is refused first. `data` must
    // have room for PAK_MAX_INPUT bytes. The last test keeps the total within PAK_MAX_DICTIONARY,
    // so its subtraction cannot wrap.
    const bool sound =
        !PakNeedsDictionary(block) &&
        PakExpandIntoWith(nullptr, block, data, PAK_MAX_INPUT, &produced) == PAK_OK &&
        produced > 0 && produced <= PAK_MAX_DICTIONARY - bytes_.size();
    // One bad piece drops those gathered before it.
    if (!sound) {
        Clear();
        return false;
    }
    // Room for the largest dictionary at once, so that the pieces are never moved; pages that
    // stay unused are never touched.
    if (bytes_.empty() && !last) bytes_.reserve(PAK_MAX_DICTIONARY);
    bytes_.insert(bytes_.end(), data, data + produced);
    // The exchange leaves `bytes_` empty for the next dictionary, even if making this one fails.
    // Before the last piece `inUse` is not touched.
    return !last || PakMakeDictionary(std::exchange(bytes_, {}), inUse) == PAK_OK;
}

}  // namespace arc
