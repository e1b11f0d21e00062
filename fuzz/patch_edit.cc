/*
 * Edits archive or patch images held in memory. Records finds where each record starts; from those
 * offsets a caller can overwrite a field with Store32 or have RewriteInfo expand a record's block,
 * pass it to a callback and splice the recompressed record in. A splice can change the record's
 * size, so offsets found earlier for later records may then be stale.
 */
#include "fuzz/patch_edit.h"

#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "common/endian.h"
#include "platform/os2.h"
#include "compress/pak.h"

namespace patchedit {
namespace {

struct BlockFree {
    void operator()(void* p) const { DosFreeMem(p); }
};

}  // namespace

std::vector<RecordAt> Records(const Bytes& file, std::size_t start) {
    std::vector<RecordAt> records;
    std::size_t at = start;
    // A header at 100 with storedLength 50 leads to 100 + 14 + 50 = 164. A last record whose block
    // runs past the end is still listed.
    while (at + RECORDHEADER_SIZE <= file.size()) {
        RecordAt r;
        r.offset = at;
        r.header = arc::DecodeRecordHeader(
            std::span<const std::uint8_t, RECORDHEADER_SIZE>(file.data() + at, RECORDHEADER_SIZE));
        records.push_back(r);
        at += RECORDHEADER_SIZE + r.header.storedLength;
    }
    return records;
}

// Needs at + 4 <= file.size().
void Store32(Bytes& file, std::size_t at, std::uint32_t value) { le::Store32(file.data() + at, value); }

bool RewriteInfo(Bytes& file, std::size_t offset, const std::function<void(Bytes& info)>& edit) {
    if (offset + RECORDHEADER_SIZE > file.size()) return false;
    arc::RecordHeader h = arc::DecodeRecordHeader(
        std::span<const std::uint8_t, RECORDHEADER_SIZE>(file.data() + offset, RECORDHEADER_SIZE));
    const std::size_t blockAt = offset + RECORDHEADER_SIZE;
    const std::size_t oldStored = h.storedLength;
    // PakExpand gets a pointer without a length, so the block must be known to lie inside the file
    // first.
    if (h.storedLength < PAK_HEADER_SIZE || blockAt + h.storedLength > file.size()) return false;

    void* expanded = nullptr;
    if (PakExpand(file.data() + blockAt, &expanded) != PAK_OK) return false;
    const std::unique_ptr<void, BlockFree> area(expanded);
    const auto* bytes = static_cast<const std::uint8_t*>(expanded);
    Bytes info(bytes, bytes + PakUncompressedLength(file.data() + blockAt));
    edit(info);

    void* rebuilt = nullptr;
    if (PakCompress(info.data(), static_cast<std::uint32_t>(info.size()), &rebuilt, PAK_COMPRESS,
                    9) != PAK_OK)
        return false;
    const std::unique_ptr<void, BlockFree> block(rebuilt);
    const std::size_t blockSize = PAK_HEADER_SIZE + PakPayloadLength(rebuilt);
    h.uncompressedLength = static_cast<std::uint32_t>(info.size());
    h.storedLength = static_cast<std::uint32_t>(blockSize);

    // Built apart from the file, which stays unchanged on every false return.
    Bytes record(RECORDHEADER_SIZE + blockSize);
    arc::EncodeRecordHeader(h, std::span<std::uint8_t, RECORDHEADER_SIZE>(record.data(), RECORDHEADER_SIZE));
    std::memcpy(record.data() + RECORDHEADER_SIZE, rebuilt, blockSize);
    const std::size_t oldEnd = blockAt + oldStored;
    file.erase(file.begin() + static_cast<std::ptrdiff_t>(offset),
               file.begin() + static_cast<std::ptrdiff_t>(oldEnd));
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(offset), record.begin(), record.end());
    return true;
}

// Needs at least FILESTATUS3_SIZE bytes in info and a name of at most 65534. The stored length
// counts the terminating zero: "abc" stores 4, and 2 + 3 + 1 + 25 = 31 bytes follow the status.
void SetInfoName(Bytes& info, const std::string& name) {
    Bytes out(info.begin(), info.begin() + static_cast<std::ptrdiff_t>(FILESTATUS3_SIZE));
    out.resize(FILESTATUS3_SIZE + 2);
    le::Store16(out.data() + FILESTATUS3_SIZE, static_cast<std::uint16_t>(name.size() + 1));
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
    out.resize(out.size() + 25, 0);
    info = std::move(out);
}

}  // namespace patchedit
