// Adding tree entries and folders.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include "archive.h"
#include "delta_write.h"
#include "endian.h"
#include "entry_write.h"
#include "os2.h"
#include "pak.h"
#include "tree.h"

int ArcAddTreeFile(const char* source, const char* name, unsigned threads) {
    try {
        return arc::AddEntry(arc::DefaultArchive().state(), source, name, nullptr, nullptr, threads,
                             nullptr, true);
    } catch (const std::exception&) {
        errno = ENOMEM;
        return 0;
    }
}

int ArcAddTreeDeltaFile(const char* source, const char* name, const char* baseFile,
                        const char* baseName, unsigned threads, int* delta) {
    if (baseFile == nullptr) return 0;
    try {
        return arc::AddEntry(arc::DefaultArchive().state(), source, name, baseFile, baseName,
                             threads, delta, true);
    } catch (const std::exception&) {
        errno = ENOMEM;
        return 0;
    }
}

namespace arc {
namespace {

// Compresses `bytes` and writes them as one record.
bool WriteSmall(CurrentArchive& cur, std::uint16_t type, const std::uint8_t* bytes, std::size_t size,
                std::uint8_t lastFlag) {
    void* raw = nullptr;
    if (PakCompressWith(cur.dictionaryInUse.get(), bytes, static_cast<std::uint32_t>(size), &raw,
                        PAK_COMPRESS, kWriterEffort) != PAK_OK)
        return false;
    const std::unique_ptr<void, decltype(&DosFreeMem)> block(raw, &DosFreeMem);
    return WriteRecord(cur, type, static_cast<std::uint32_t>(size), raw, lastFlag);
}

}  // namespace

bool WriteTreeHead(CurrentArchive& cur) {
    cur.treeHead = true;
    std::uint8_t head[kTreeHeadSize];
    le::Store32(head, cur.treeFlags);
    const std::uint8_t none = 0;
    return WriteSmall(cur, REC_TREE_HEAD, head, sizeof head, 0) && WriteSmall(cur, REC_DATA, &none, 0, 1);
}

}  // namespace arc

int ArcSetTreeFlags(std::uint32_t flags) {
    arc::CurrentArchive& cur = arc::DefaultArchive().state();
    if (!cur.file || !cur.writing || cur.treeHead || (flags & ~ARC_TREE_KNOWN_FLAGS) != 0) return 0;
    cur.treeFlags = flags;
    return 1;
}

int ArcLinkLeaves(const char* storedName, const char* target) {
    return storedName == nullptr || target == nullptr || arc::StoredLinkLeaves(storedName, target) ? 1 : 0;
}

int ArcAddTreeLink(const char* source, const char* name) {
    arc::CurrentArchive& cur = arc::DefaultArchive().state();
    if (!cur.file || !cur.writing || source == nullptr || name == nullptr ||
        !arc::AcceptableTreeName(name))
        return 0;
    try {
        const std::string host = HostPath(source);
        struct stat st{};
        if (::lstat(host.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
        char target[ARC_LINK_TARGET_MAX + 1];
        const ssize_t got = ::readlink(host.c_str(), target, sizeof target);
        if (got <= 0 || static_cast<std::size_t>(got) > ARC_LINK_TARGET_MAX) return 0;
        const auto length = static_cast<std::size_t>(got);
        if (!arc::AcceptableLinkTarget(std::string_view(target, length))) return 0;
        arc::FileMeta meta;
        meta.mode = arc::kLinkType | static_cast<std::uint32_t>(st.st_mode & 07777);
        meta.seconds = st.st_mtim.tv_sec;
        meta.nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
        meta.length = length;
        std::uint8_t metaBytes[arc::kFileMetaSize];
        arc::EncodeFileMeta(meta, metaBytes);
        // The information record: no dates or attributes, the target's length as cbFile.
        const std::size_t n = std::strlen(name);
        std::uint8_t info[FILEINFO_MAX] = {};
        le::Store32(info + 12, static_cast<std::uint32_t>(length));
        le::Store16(info + FILESTATUS3_SIZE, static_cast<std::uint16_t>(n + 1));
        std::memcpy(info + FILESTATUS3_SIZE + 2, name, n);
        if (!arc::WriteSmall(cur, REC_FILE_META, metaBytes, sizeof metaBytes, 0) ||
            !arc::WriteSmall(cur, REC_TREE_ENTRY, info, n + 52, 1) ||
            !arc::WriteSmall(cur, REC_DATA, reinterpret_cast<const std::uint8_t*>(target), length, 1))
            return 0;
        return std::fflush(cur.file.get()) == 0 && std::ferror(cur.file.get()) == 0 ? 1 : 0;
    } catch (const std::exception&) {
        errno = ENOMEM;
        return 0;
    }
}

namespace {
// Appends one tree record of `type` whose content is `bytes` (the tree head ahead of the first).
int AddTreeRecord(arc::CurrentArchive& cur, std::uint16_t type, const std::vector<std::uint8_t>& bytes) {
    if (!arc::WriteSmall(cur, type, bytes.data(), bytes.size(), 0)) return 0;
    return std::fflush(cur.file.get()) == 0 && std::ferror(cur.file.get()) == 0 ? 1 : 0;
}

// The mode and modification time of the folder `source`; false when it is none.
bool ReadFolderStatus(const char* source, arc::FileMeta* meta) {
    struct stat st{};
    if (::stat(HostPath(source).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    meta->mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    meta->seconds = st.st_mtim.tv_sec;
    meta->nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    return true;
}
}  // namespace

int ArcAddTreeFolder(const char* source, const char* name) {
    arc::CurrentArchive& cur = arc::DefaultArchive().state();
    if (!cur.file || !cur.writing || source == nullptr || name == nullptr ||
        !arc::AcceptableTreeName(name))
        return 0;
    try {
        arc::FolderRecord folder;
        folder.name = name;
        if (!ReadFolderStatus(source, &folder.meta)) return 0;
        return AddTreeRecord(cur, REC_TREE_FOLDER, arc::EncodeFolderRecord(folder));
    } catch (const std::exception&) {
        errno = ENOMEM;
        return 0;
    }
}

int ArcAddTreeTop(const char* source) {
    arc::CurrentArchive& cur = arc::DefaultArchive().state();
    if (!cur.file || !cur.writing || source == nullptr) return 0;
    try {
        arc::FileMeta meta;
        if (!ReadFolderStatus(source, &meta)) return 0;
        return AddTreeRecord(cur, REC_TREE_TOP, arc::EncodeTopRecord(meta));
    } catch (const std::exception&) {
        errno = ENOMEM;
        return 0;
    }
}

int ArcCheckTreeName(const char* storedName) {
    return storedName != nullptr && arc::AcceptableTreeName(storedName) ? 1 : 0;
}

namespace {
int AddRemoval(const char* name, std::uint8_t what) {
    arc::CurrentArchive& cur = arc::DefaultArchive().state();
    if (!cur.file || !cur.writing || name == nullptr || !arc::AcceptableTreeName(name)) return 0;
    try {
        return AddTreeRecord(cur, REC_TREE_REMOVE, arc::EncodeRemoval(name, what));
    } catch (const std::exception&) {
        errno = ENOMEM;
        return 0;
    }
}
}  // namespace

int ArcAddTreeRemoval(const char* name) { return AddRemoval(name, arc::kRemoveFile); }
int ArcAddTreeFolderRemoval(const char* name) { return AddRemoval(name, arc::kRemoveFolder); }
