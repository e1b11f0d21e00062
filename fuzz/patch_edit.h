// Small ways to damage one field of a patch or archive written by the library, for the seed
// generator and the tests. Everything is rebuilt with the library's own record and block code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "archive/record.h"

namespace patchedit {

using Bytes = std::vector<std::uint8_t>;

// Where one record stands: the offset of its 14-byte header, and the header.
struct RecordAt {
    std::size_t offset = 0;
    arc::RecordHeader header;
};

// Walks the records from `start` by their stored lengths, as long as whole headers are there.
std::vector<RecordAt> Records(const Bytes& file, std::size_t start);

// Offsets of fields inside a record, from the start of its header.
inline constexpr std::size_t kRecLastFlag = 5;
inline constexpr std::size_t kRecUncompressedLength = 6;
inline constexpr std::size_t kRecStoredLength = 10;
inline constexpr std::size_t kBlockPayloadLength = 14 + 4;
inline constexpr std::size_t kBlockDataCrc = 14 + 8;
inline constexpr std::size_t kBlockUncompressedLength = 14 + 12;
inline constexpr std::size_t kBlockPayloadCrc = 14 + 16;

void Store32(Bytes& file, std::size_t at, std::uint32_t value);

// Expands the block of the record at `offset` (a REC_FILEINFO record), lets `edit` change the
// FILEINFORECORD, compresses it again and puts the new record in place of the old one, its
// header's lengths updated. False when the block does not expand or cannot be rebuilt.
bool RewriteInfo(Bytes& file, std::size_t offset, const std::function<void(Bytes& info)>& edit);

// Replaces the stored name in a FILEINFORECORD image, keeping its status and filler.
void SetInfoName(Bytes& info, const std::string& name);

}  // namespace patchedit
