#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "current.h"
#include "endian.h"
#include "os2.h"
#include "pak.h"
#include "record.h"

namespace arc {
namespace {

constexpr std::uint32_t kMethod = PAK_COMPRESS;
constexpr std::uint32_t kEffort = 9;

struct BlockFree {
    void operator()(void* p) const { DosFreeMem(p); }
};

// Compresses `length` bytes and writes one record of type `type` carrying them.
bool WriteRecord(std::FILE* out, std::uint16_t signature, std::uint16_t type,
                 const std::uint8_t* data, std::uint32_t length) {
    void* raw = nullptr;
    if (PakCompress(data, length, &raw, kMethod, kEffort) != PAK_OK) return false;
    const std::unique_ptr<void, BlockFree> block(raw);

    RecordHeader h;
    h.signature = signature;
    h.recordType = type;
    h.lastFlag = length < DATA_BLOCK_SIZE ? 1 : 0;
    h.uncompressedLength = length;
    h.storedLength = static_cast<std::uint32_t>(PAK_HEADER_SIZE) + PakPayloadLength(raw);
    std::uint8_t head[RECORDHEADER_SIZE];
    EncodeRecordHeader(h, head);
    return std::fwrite(head, 1, sizeof head, out) == sizeof head &&
           std::fwrite(raw, 1, h.storedLength, out) == h.storedLength;
}

// Fills `buffer` with up to DATA_BLOCK_SIZE bytes; false on a read error.
bool ReadPiece(std::FILE* in, std::uint8_t* buffer, std::uint32_t* length) {
    const std::size_t got = std::fread(buffer, 1, DATA_BLOCK_SIZE, in);
    *length = static_cast<std::uint32_t>(got);
    return !std::ferror(in);
}

}  // namespace
}  // namespace arc

int ArcAddFile(const char* name) {
    using namespace arc;
    CurrentArchive& cur = Current();
    if (!cur.file || name == nullptr) return 0;
    const std::size_t n = std::strlen(name);
    // The reader holds the information record of a name up to NAME_MAX_STORED characters.
    if (n > NAME_MAX_STORED) return 0;

    FilePtr source(std::fopen(HostPath(name).c_str(), "rb"));
    if (!source) return 0;
    struct stat st{};
    if (fstat(fileno(source.get()), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
    auto work = std::make_unique_for_overwrite<std::uint8_t[]>(DATA_BLOCK_SIZE);

    const auto infoLength = static_cast<std::uint32_t>(n + kFileInfoFixed);
    std::memset(work.get(), 0, infoLength);
    DosQueryFileInfo(fileno(source.get()), FIL_STANDARD, work.get(), FILESTATUS3_SIZE);
    le::Store16(work.get() + FILESTATUS3_SIZE, static_cast<std::uint16_t>(n + 1));
    std::memcpy(work.get() + kFileInfoNameOffset, name, n);

    std::FILE* out = cur.file.get();
    if (!WriteRecord(out, cur.signature, REC_FILEINFO, work.get(), infoLength)) return 0;
    // Every entry ends with a record marked last: a file whose length is a multiple of
    // DATA_BLOCK_SIZE, 0 included, ends with an empty one.
    for (;;) {
        std::uint32_t length = 0;
        if (!ReadPiece(source.get(), work.get(), &length)) return 0;
        if (!WriteRecord(out, cur.signature, REC_DATA, work.get(), length)) return 0;
        if (length < DATA_BLOCK_SIZE) return 1;
    }
}
