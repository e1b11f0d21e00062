// Adding a file as a delta entry: a REC_DELTA_BASE record naming the installed file it is
// rebuilt from, then the entry as ever, each data block the smaller of its delta and its
// ordinary block.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base.h"
#include "current.h"
#include "delta.h"
#include "delta_write.h"
#include "entry_write.h"
#include "os2.h"
#include "pak.h"
#include "parallel.h"
#include "record.h"
#include "tree.h"

namespace arc {
namespace {

struct BlockFree {
    void operator()(void* p) const { DosFreeMem(p); }
};
using Block = std::unique_ptr<void, BlockFree>;

bool forceDelta = false;

std::size_t BlockBytes(const void* block) { return PAK_HEADER_SIZE + PakPayloadLength(block); }

// A whole file read into memory. Reading rather than mapping: a file shortened meanwhile ends
// the call with an error instead of a fault.
class WholeFile {
public:
    // Opens `hostPath`; false unless it is a regular file that can be read.
    bool Open(const std::string& hostPath) {
        fd_.fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st{};
        if (fd_.fd < 0 || ::fstat(fd_.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
        size_ = static_cast<std::size_t>(st.st_size);
        return true;
    }
    bool Read() {
        bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(size_ == 0 ? 1 : size_);
        std::size_t got = 0;
        while (got < size_) {
            const ssize_t n = ::pread(fd_.fd, bytes_.get() + got, size_ - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    int fd() const { return fd_.fd; }
    std::span<const std::uint8_t> bytes() const { return {bytes_.get(), size_}; }

private:
    Fd fd_{-1};
    std::size_t size_ = 0;
    std::unique_ptr<std::uint8_t[]> bytes_;
};

bool Compress(const std::uint8_t* data, std::size_t length, Block* block) {
    void* raw = nullptr;
    if (PakCompress(data, static_cast<std::uint32_t>(length), &raw, PAK_COMPRESS, kWriterEffort) != PAK_OK)
        return false;
    block->reset(raw);
    return true;
}

}  // namespace

// A tree entry (`tree`) is its metadata record, its base record (when it has a base) and its
// information record as REC_TREE_ENTRY; without a base file the entry is written whole.
int AddEntry(const char* source, const char* name, const char* baseFile, const char* baseName,
             unsigned threads, int* delta, bool tree) {
    CurrentArchive& cur = Current();
    const bool hasBase = baseFile != nullptr;
    if (!cur.file || !cur.writing || source == nullptr || name == nullptr ||
        (hasBase && baseName == nullptr))
        return 0;
    const std::size_t n = std::strlen(name);
    if (n > NAME_MAX_STORED || (tree && !AcceptableTreeName(name))) return 0;
    BaseRecord base;
    if (hasBase) {
        base.name = baseName;
        if (EncodeBaseRecord(base).empty()) return 0;
    }

    WholeFile target, old;
    if (!target.Open(HostPath(source))) return 0;
    // The status as the file is found, before reading it can change its last access.
    std::uint8_t info[FILEINFO_MAX];
    const std::uint32_t infoLength = BuildFileInfo(target.fd(), name, n, info);
    struct stat st{};
    if (::fstat(target.fd(), &st) != 0) return 0;
    FileMeta meta;
    meta.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    meta.seconds = st.st_mtim.tv_sec;
    meta.nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    meta.length = static_cast<std::uint64_t>(st.st_size);
    if (!target.Read() || (hasBase && (!old.Open(HostPath(baseFile)) || !old.Read()))) return 0;
    if (hasBase) DigestBytes(old.bytes(), &base);
    const std::vector<std::uint8_t> record = hasBase ? EncodeBaseRecord(base) : std::vector<std::uint8_t>{};

    // The data records: one per DATA_BLOCK_SIZE bytes, and a last one shorter, maybe empty.
    const std::span<const std::uint8_t> bytes = target.bytes();
    const std::size_t records = bytes.size() / DATA_BLOCK_SIZE + 1;
    const std::size_t deltaBlocks = (bytes.size() + DATA_BLOCK_SIZE - 1) / DATA_BLOCK_SIZE;
    const unsigned workers = ThreadsFor(threads);
    auto lengthOf = [&](std::size_t i) {
        return std::min<std::size_t>(DATA_BLOCK_SIZE, bytes.size() - i * DATA_BLOCK_SIZE);
    };

    std::vector<std::vector<std::uint8_t>> payloads;
    DeltaOptions options;
    options.threads = workers;
    const bool encoded = hasBase && deltaBlocks > 0 && DeltaEncode(old.bytes(), bytes, options, &payloads) &&
                         payloads.size() == deltaBlocks;

    std::vector<Block> blocks(records);
    ForEachPart(records, workers, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (!Compress(bytes.data() + i * DATA_BLOCK_SIZE, lengthOf(i), &blocks[i])) return;
    });
    for (const Block& b : blocks)
        if (!b) return 0;

    // Every block takes whichever of the two is smaller.
    std::vector<Block> chosen(records);
    std::size_t saved = 0;
    for (std::size_t i = 0; encoded && i < deltaBlocks; ++i) {
        const std::vector<std::uint8_t>& p = payloads[i];
        const std::size_t ordinary = BlockBytes(blocks[i].get());
        if (p.size() > PAK_MAX_PAYLOAD || (!forceDelta && PAK_HEADER_SIZE + p.size() >= ordinary))
            continue;
        void* raw = nullptr;
        if (PakMakeDeltaBlock(p.data(), static_cast<std::uint32_t>(p.size()),
                              bytes.data() + i * DATA_BLOCK_SIZE,
                              static_cast<std::uint32_t>(lengthOf(i)), &raw) != PAK_OK)
            return 0;
        chosen[i].reset(raw);
        saved += ordinary - std::min(ordinary, BlockBytes(raw));
    }
    payloads.clear();

    Block infoBlock, baseBlock, metaBlock;
    std::uint8_t metaBytes[kFileMetaSize];
    EncodeFileMeta(meta, metaBytes);
    if (!Compress(info, infoLength, &infoBlock) ||
        (hasBase && !Compress(record.data(), record.size(), &baseBlock)) ||
        (tree && !Compress(metaBytes, kFileMetaSize, &metaBlock)))
        return 0;
    const bool useDelta = hasBase && ((forceDelta && encoded) ||
                                      saved > RECORDHEADER_SIZE + BlockBytes(baseBlock.get()));
    if (delta != nullptr) *delta = useDelta ? 1 : 0;

    if (tree && !WriteRecord(cur, REC_FILE_META, kFileMetaSize, metaBlock.get(), 0)) return 0;
    if (useDelta && !WriteRecord(cur, REC_DELTA_BASE, static_cast<std::uint32_t>(record.size()),
                                 baseBlock.get(), 0))
        return 0;
    if (!WriteRecord(cur, tree ? REC_TREE_ENTRY : REC_FILEINFO, infoLength, infoBlock.get(), 1))
        return 0;
    for (std::size_t i = 0; i < records; ++i) {
        const std::size_t length = lengthOf(i);
        const void* block = useDelta && chosen[i] ? chosen[i].get() : blocks[i].get();
        if (!WriteRecord(cur, REC_DATA, static_cast<std::uint32_t>(length), block,
                         length < DATA_BLOCK_SIZE ? 1 : 0))
            return 0;
    }
    return std::fflush(cur.file.get()) == 0 && std::ferror(cur.file.get()) == 0 ? 1 : 0;
}

void ForceDeltaBlocks(bool on) { forceDelta = on; }

}  // namespace arc

int ArcAddDeltaFile(const char* source, const char* name, const char* baseFile,
                    const char* baseName, unsigned threads, int* delta) {
    // Memory that runs short ends the call with 0; nothing is thrown past the interface.
    try {
        if (baseFile == nullptr) return 0;
        return arc::AddEntry(source, name, baseFile, baseName, threads, delta, false);
    } catch (const std::exception&) {
        errno = ENOMEM;
        return 0;
    }
}
