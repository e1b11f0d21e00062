// Adding tree entries and folders.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include "archive/archive.h"
#include "archive/delta_write.h"
#include "archive/entry_write.h"
#include "archive/tree.h"
#include "common/endian.h"
#include "compress/pak.h"
#include "platform/os2.h"

namespace {
// The status of an Archive call as the C-style calls give it: 1 or 0, and errno ENOMEM when
// memory ran short.
int CStyle(const arc::ArcStatus& status) {
    // Only a shortage of memory sets errno here. After any other failure errno holds whatever the
    // calls below left in it, so a 0 alone does not tell the caller why.
    if (status.code == arc::ArcCode::kNoMemory) errno = ENOMEM;
    return status.ok() ? 1 : 0;
}
}  // namespace

int ArcAddTreeFile(const char* source, const char* name, unsigned threads) {
    arc::Archive& archive = arc::DefaultArchive();
    // The single source and name are passed by address as arrays of one element, the form in which
    // ArcTreeWriter hands over a whole stretch of files.
    return CStyle(arc::AddWholeFiles(archive.state(), &source, &name, 1, threads, {}, true, nullptr,
                                     nullptr));
}

int ArcAddTreeDeltaFile(const char* source, const char* name, const char* baseFile,
                        const char* baseName, unsigned threads, int* delta) {
    // Refused before the archive is reached, so neither errno nor *delta is written on this path.
    if (baseFile == nullptr) return 0;
    return CStyle(
        arc::DefaultArchive().AddEntry({source, name, baseFile, baseName, 1}, threads, delta));
}

namespace arc {
namespace {

// Compresses `bytes` and writes them as one record.
bool WriteSmall(CurrentArchive& cur, std::uint16_t type, const std::uint8_t* bytes,
                std::size_t size, std::uint8_t lastFlag) {
    void* raw = nullptr;
    if (PakCompressWith(cur.dictionaryInUse.get(), bytes, static_cast<std::uint32_t>(size), &raw,
                        PAK_COMPRESS, cur.effort) != PAK_OK)
        return false;
    // Made only once compression has succeeded, and it holds the block until the return, because
    // WriteRecord still reads raw.
    const DosMemory block(raw);
    // The size passed on is that of the content before compression, not of the compressed block.
    return WriteRecord(cur, type, static_cast<std::uint32_t>(size), raw, lastFlag);
}

}  // namespace

// treeHead goes up before anything is written, so SetTreeFlags refuses from here on, even if one
// of the two writes fails. The flags go out little-endian (a value of 1 as the bytes 01 00 00 00),
// and an empty data record with the last flag set follows the head.
bool WriteTreeHead(CurrentArchive& cur) {
    cur.treeHead = true;
    std::uint8_t head[kTreeHeadSize];
    le::Store32(head, cur.treeFlags);
    // Gives the empty record a real address to point at; its size is 0, so the byte is no content.
    const std::uint8_t none = 0;
    return WriteSmall(cur, REC_TREE_HEAD, head, sizeof head, 0) &&
           WriteSmall(cur, REC_DATA, &none, 0, 1);
}

}  // namespace arc

namespace {

constexpr const char* kNotWriting = "no archive is being written";
const arc::ArcStatus kRefused{arc::ArcCode::kWriteFailed, "refused"};

// Appends one tree record of `type` whose content is `bytes` (the tree head ahead of the first).
bool AddTreeRecord(arc::CurrentArchive& cur, std::uint16_t type,
                   const std::vector<std::uint8_t>& bytes) {
    if (!arc::WriteSmall(cur, type, bytes.data(), bytes.size(), 0)) return false;
    // Flushing makes a write error such as a full disk show at this record instead of a later one.
    // ferror also catches an error that an earlier write left on the stream.
    return std::fflush(cur.file.get()) == 0 && std::ferror(cur.file.get()) == 0;
}

// The mode and modification time of the folder `source`; false when it is none.
bool ReadFolderStatus(const char* source, arc::FileMeta* meta) {
    struct stat st {};
    // stat follows a symbolic link, so a link to a folder is accepted and the folder's own mode
    // and time are recorded.
    if (::stat(HostPath(source).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Drops the file-type bits: 040755 becomes 0755.
    meta->mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    meta->seconds = st.st_mtim.tv_sec;
    meta->nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    return true;
}

}  // namespace

namespace arc {

ArcStatus Archive::SetTreeFlags(std::uint32_t flags) {
    CurrentArchive& cur = state_;
    // The flags are stored in the tree head, so they can change only until that is written.
    if (!cur.file || !cur.writing || cur.treeHead) return {ArcCode::kNotOpen, kNotWriting};
    if ((flags & ~ARC_TREE_KNOWN_FLAGS) != 0) return {ArcCode::kWriteFailed, "unknown flags"};
    // Replaces the earlier flags; nothing is merged, so a caller passes the full set each time.
    cur.treeFlags = flags;
    return {};
}

ArcStatus Archive::SetLevel(int level) {
    CurrentArchive& cur = state_;
    if (!cur.file || !cur.writing) return {ArcCode::kNotOpen, kNotWriting};
    if (level < 0 || level > static_cast<int>(PAK_MAX_LEVEL))
        return {ArcCode::kWriteFailed, "no such level"};
    // WriteSmall reads the effort at each call, so a new level applies to the records written
    // after it and leaves earlier ones alone.
    cur.effort = WriterEffort(level);
    return {};
}

ArcStatus Archive::SetDeltaStreams(bool on) {
    CurrentArchive& cur = state_;
    if (!cur.file || !cur.writing) return {ArcCode::kNotOpen, kNotWriting};
    cur.deltaStreams = on;
    return {};
}

ArcStatus Archive::AddTreeLink(const char* source, const char* name) {
    CurrentArchive& cur = state_;
    if (!cur.file || !cur.writing) return {ArcCode::kNotOpen, kNotWriting};
    // The name check also bounds the length of the name, which the copy into the fixed-size info
    // array below depends on.
    if (source == nullptr || name == nullptr || !AcceptableTreeName(name)) return kRefused;
    try {
        const std::string host = HostPath(source);
        struct stat st {};
        // lstat looks at the link itself; stat would report what it points to, and S_ISLNK would
        // never hold.
        if (::lstat(host.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return kRefused;
        // readlink cuts a long target short without an error. The spare byte exposes that: a
        // result of ARC_LINK_TARGET_MAX + 1 means the target is too long and is refused, while one
        // of exactly the maximum is whole.
        char target[ARC_LINK_TARGET_MAX + 1];
        const ssize_t got = ::readlink(host.c_str(), target, sizeof target);
        if (got <= 0 || static_cast<std::size_t>(got) > ARC_LINK_TARGET_MAX) return kRefused;
        const auto length = static_cast<std::size_t>(got);
        // readlink adds no terminating NUL, so the target is handled by pointer and length
        // throughout.
        if (!AcceptableLinkTarget(std::string_view(target, length))) return kRefused;
        FileMeta meta;
        // The type bits are what IsLink looks for: permissions 0777 are stored as 0120777.
        meta.mode = kLinkType | static_cast<std::uint32_t>(st.st_mode & 07777);
        meta.seconds = st.st_mtim.tv_sec;
        meta.nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
        meta.length = length;
        std::uint8_t metaBytes[kFileMetaSize];
        EncodeFileMeta(meta, metaBytes);
        // The information record: no dates or attributes, the target's length as cbFile.
        const std::size_t n = std::strlen(name);
        std::uint8_t info[FILEINFO_MAX] = {};
        le::Store32(info + 12, static_cast<std::uint32_t>(length));
        // The count includes the terminating NUL, which the zeroed array already supplies: a
        // three-character name is stored with 4.
        le::Store16(info + FILESTATUS3_SIZE, static_cast<std::uint16_t>(n + 1));
        std::memcpy(info + FILESTATUS3_SIZE + 2, name, n);
        // Cleared so that a failed write below is not reported with an errno left by an earlier
        // call.
        errno = 0;
        // Metadata, entry, then the target as data; the first failure stops the chain, so nothing
        // is written behind a failed record.
        if (!WriteSmall(cur, REC_FILE_META, metaBytes, sizeof metaBytes, 0) ||
            !WriteSmall(cur, REC_TREE_ENTRY, info, n + 52, 1) ||
            !WriteSmall(cur, REC_DATA, reinterpret_cast<const std::uint8_t*>(target), length, 1))
            return WriteStatus(cur, false, errno);
        return WriteStatus(
            cur, std::fflush(cur.file.get()) == 0 && std::ferror(cur.file.get()) == 0, errno);
    } catch (const std::exception&) {
        return WriteStatus(cur, false, ENOMEM);
    }
}

ArcStatus Archive::AddTreeFolder(const char* source, const char* name) {
    CurrentArchive& cur = state_;
    if (!cur.file || !cur.writing) return {ArcCode::kNotOpen, kNotWriting};
    if (source == nullptr || name == nullptr || !AcceptableTreeName(name)) return kRefused;
    try {
        FolderRecord folder;
        folder.name = name;
        // Checked before any write, so a bad source adds nothing to the archive. The status
        // carries no error number; ArcTreeWriter::WriteOne takes it from the errno stat left.
        if (!ReadFolderStatus(source, &folder.meta)) return {ArcCode::kWriteFailed, "no folder"};
        errno = 0;
        return WriteStatus(cur, AddTreeRecord(cur, REC_TREE_FOLDER, EncodeFolderRecord(folder)),
                           errno);
    } catch (const std::exception&) {
        return WriteStatus(cur, false, ENOMEM);
    }
}

ArcStatus Archive::AddTreeTop(const char* source) {
    CurrentArchive& cur = state_;
    if (!cur.file || !cur.writing) return {ArcCode::kNotOpen, kNotWriting};
    if (source == nullptr) return kRefused;
    try {
        FileMeta meta;
        if (!ReadFolderStatus(source, &meta)) return {ArcCode::kWriteFailed, "no folder"};
        errno = 0;
        return WriteStatus(cur, AddTreeRecord(cur, REC_TREE_TOP, EncodeTopRecord(meta)), errno);
    } catch (const std::exception&) {
        return WriteStatus(cur, false, ENOMEM);
    }
}

ArcStatus Archive::AddTreeRemoval(const char* name, bool folder) {
    CurrentArchive& cur = state_;
    if (!cur.file || !cur.writing) return {ArcCode::kNotOpen, kNotWriting};
    // Only the name is checked; the disk is not consulted, since the removed path need not exist
    // here.
    if (name == nullptr || !AcceptableTreeName(name)) return kRefused;
    try {
        errno = 0;
        const std::uint8_t what = folder ? kRemoveFolder : kRemoveFile;
        return WriteStatus(cur, AddTreeRecord(cur, REC_TREE_REMOVE, EncodeRemoval(name, what)),
                           errno);
    } catch (const std::exception&) {
        return WriteStatus(cur, false, ENOMEM);
    }
}

}  // namespace arc

int ArcSetTreeFlags(std::uint32_t flags) {
    return arc::DefaultArchive().SetTreeFlags(flags).ok() ? 1 : 0;
}

int ArcLinkLeaves(const char* storedName, const char* target) {
    // A null argument counts as leaving. For a link stored at "a\b", one folder deep, the target
    // "../x" stays inside and gives 0, while "../../x" gives 1.
    return storedName == nullptr || target == nullptr || arc::StoredLinkLeaves(storedName, target)
               ? 1
               : 0;
}

int ArcAddTreeLink(const char* source, const char* name) {
    return CStyle(arc::DefaultArchive().AddTreeLink(source, name));
}

int ArcAddTreeFolder(const char* source, const char* name) {
    return CStyle(arc::DefaultArchive().AddTreeFolder(source, name));
}

int ArcAddTreeTop(const char* source) { return CStyle(arc::DefaultArchive().AddTreeTop(source)); }

int ArcCheckTreeName(const char* storedName) {
    return storedName != nullptr && arc::AcceptableTreeName(storedName) ? 1 : 0;
}

int ArcAddTreeRemoval(const char* name) {
    // Symbolic links are removed through this call too, as kRemoveFile covers both.
    return CStyle(arc::DefaultArchive().AddTreeRemoval(name, false));
}
int ArcAddTreeFolderRemoval(const char* name) {
    return CStyle(arc::DefaultArchive().AddTreeRemoval(name, true));
}
