/*
 * Turns the metadata, folders and removals of a tree into byte records and back, judges stored
 * names and link targets, and makes or plans folders below a root. The parsers of folders and
 * removals pass the name through AcceptableTreeName, the check BuildTreeOutputName makes before it
 * joins a name to a destination. The functions that take a root look folders up through
 * root.Folder and read errno when it gives null, where ENOENT means a folder still to be made and
 * other errors count as obstacles. TreePaths works on names alone: it gathers what is written and
 * removed and reports clashes, and its answers depend on the order in which paths are added.
 */
#include "archive/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/names.h"
#include "common/endian.h"
#include "platform/os2.h"

namespace arc {
namespace {

// How many folders `dir` (a handle) lies below the root `root`, counted by climbing ".." to
// it; -1 when it is not below it.
long DepthBelow(int root, int dir) {
    // Folders are compared by device and inode, not by path, so the spelling or links by which
    // `dir` was reached do not matter. The root itself has depth 0.
    struct stat top{};
    if (::fstat(root, &top) != 0) return -1;
    // A handle of its own, since the climb replaces `at` at each step while `dir` stays with the
    // caller.
    common::UniqueFd at(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (long depth = 0; at && depth <= 4096; ++depth) {
        struct stat st{};
        if (::fstat(at.get(), &st) != 0) return -1;
        if (st.st_dev == top.st_dev && st.st_ino == top.st_ino) return depth;
        common::UniqueFd up(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat above{};
        // At the top ".." leads back to the same folder, so equal identities mean the climb ended
        // without meeting the root.
        if (!up || ::fstat(up.get(), &above) != 0 || (above.st_dev == st.st_dev && above.st_ino == st.st_ino))
            return -1;  // the top of the file system
        at = std::move(up);
    }
    return -1;
}

}  // namespace

// The mask keeps the permission, set-id and sticky bits and drops the file type.
FileMeta FileMetaOf(const struct stat& st) {
    FileMeta meta;
    meta.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    meta.seconds = st.st_mtim.tv_sec;
    meta.nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    meta.length = static_cast<std::uint64_t>(st.st_size);
    return meta;
}

// Layout: mode at 0, seconds at 4, nanoseconds at 12, length at 16. The length has to stay last,
// because folder and top records are this layout with the final 8 bytes cut off.
void EncodeFileMeta(const FileMeta& meta, std::uint8_t out[kFileMetaSize]) {
    le::Store32(out, meta.mode);
    le::Store64(out + 4, static_cast<std::uint64_t>(meta.seconds));
    le::Store32(out + 12, meta.nanoseconds);
    le::Store64(out + 16, meta.length);
}

// The fields are filled in before they are checked, so after false `*meta` may hold refused
// values.
bool ParseFileMeta(std::span<const std::uint8_t> bytes, FileMeta* meta, bool link) {
    if (bytes.size() != kFileMetaSize) return false;
    meta->mode = le::Load32(bytes.data());
    meta->seconds = static_cast<std::int64_t>(le::Load64(bytes.data() + 4));
    meta->nanoseconds = le::Load32(bytes.data() + 12);
    meta->length = le::Load64(bytes.data() + 16);
    // Besides being no valid fraction of a second, larger values could be taken by futimens for
    // its special "now" and "leave alone" markers.
    if (meta->nanoseconds >= 1000000000u) return false;
    if (meta->mode <= 07777) return true;
    // A mode with bits above 07777 passes only for a link the caller allows, and then the length
    // is bounded like that of a link target.
    return link && IsLink(*meta) && meta->length >= 1 && meta->length <= ARC_LINK_TARGET_MAX;
}

bool AcceptableLinkTarget(std::string_view target) {
    if (target.empty() || target.size() > ARC_LINK_TARGET_MAX) return false;
    for (const char c : target)
        if (common::IsControl(c)) return false;  // NUL included
    return true;
}

// Judges by the text alone, with `depth` the number of folders between the root and the link. At
// depth 1 "../a" stays: the ".." brings depth to 0 and "a" goes down again. "../../a" leaves, as
// its second ".." finds depth 0. A ".." after a name, as in "a/../b", counts as leaving at any
// depth, because "a" may itself be a link and ".." would then not undo it.
bool LinkLeaves(std::size_t depth, std::string_view target) {
    if (target.empty() || target.front() == '/') return true;
    bool named = false;
    std::size_t start = 0;
    // With `<=` a target ending in a slash gets one last empty part, which is skipped; `start`
    // then lies past the end and the loop stops.
    while (start <= target.size()) {
        std::size_t end = target.find('/', start);
        if (end == std::string_view::npos) end = target.size();
        const std::string_view part = target.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part != "..") {
            named = true;
            continue;
        }
        if (named || depth == 0) return true;
        --depth;
    }
    return false;
}

// Each backslash in the stored name stands for one folder above the link: "a\b\link" has depth 2,
// so "../../x" stays and "../../../x" leaves.
bool StoredLinkLeaves(std::string_view stored, std::string_view target) {
    return LinkLeaves(static_cast<std::size_t>(std::count(stored.begin(), stored.end(), '\\')), target);
}

// Unlike StoredLinkLeaves this counts from where the folder really lies, which differs from the
// path when a link is on the way. For "a/b/link" below the root, with "b" missing and "a" a link
// to "x/y" inside it, the depth is 2 for "y" plus 1 missing, so 3. Whatever cannot be determined
// is answered with true, as if the link left.
bool HostLinkLeaves(platform::Root& root, const std::string& hostPath, std::string_view target) {
    // The deepest folder on the way that exists, where it really is, and the parts below it
    // the patch makes.
    const std::size_t slash = hostPath.rfind('/');
    std::string folder = slash == std::string::npos ? root.path() : hostPath.substr(0, slash);
    std::size_t missing = 0;
    std::shared_ptr<const common::UniqueFd> found;
    for (;;) {
        found = root.Folder(folder);
        if (found) break;
        if (errno != ENOENT) return true;
        std::string rel;
        // An empty `rel` means the root itself was not found, so there is nothing higher to try.
        if (!root.Below(folder, &rel) || rel.empty()) return true;
        ++missing;
        const std::size_t up = folder.rfind('/');
        folder = up == std::string::npos ? root.path() : folder.substr(0, up);
    }
    const long depth = DepthBelow(root.fd(), found->get());
    if (depth < 0) return true;
    return LinkLeaves(static_cast<std::size_t>(depth) + missing, target);
}

bool ParseTreeHead(std::span<const std::uint8_t> bytes, std::uint32_t* flags) {
    if (bytes.size() != kTreeHeadSize) return false;
    *flags = le::Load32(bytes.data());
    // A flag this code does not know refuses the whole head, though `*flags` is already set by
    // then.
    return (*flags & ~ARC_TREE_KNOWN_FLAGS) == 0;
}

// Layout: 16 bytes of metadata, a 2-byte name length that counts the closing NUL, the name, the
// NUL. "dir" gives 16 + 2 + 3 + 1 = 22 bytes with a stored length of 4. The NUL is the zero the
// vector was filled with. The name must be short enough for its length plus one to fit 16 bits.
std::vector<std::uint8_t> EncodeFolderRecord(const FolderRecord& folder) {
    std::vector<std::uint8_t> out(kFileMetaSize - 8 + 2 + folder.name.size() + 1);
    std::uint8_t meta[kFileMetaSize];
    EncodeFileMeta(folder.meta, meta);
    std::memcpy(out.data(), meta, kFileMetaSize - 8);  // no length
    le::Store16(out.data() + 16, static_cast<std::uint16_t>(folder.name.size() + 1));
    std::memcpy(out.data() + 18, folder.name.data(), folder.name.size());
    return out;
}

bool ParseFolderRecord(std::span<const std::uint8_t> bytes, FolderRecord* folder) {
    // 18 bytes come before the name, so 19 is a record with just the NUL; its empty name is
    // refused at the end.
    if (bytes.size() < 19 || bytes.size() > 18 + NAME_MAX_STORED + 1) return false;
    // The length missing from the record reads as 0, which also keeps out link modes, since
    // ParseFileMeta wants a length of at least 1 for those.
    std::uint8_t meta[kFileMetaSize] = {};
    std::memcpy(meta, bytes.data(), kFileMetaSize - 8);
    if (!ParseFileMeta(std::span<const std::uint8_t>(meta, kFileMetaSize), &folder->meta))
        return false;
    const std::size_t nameLength = le::Load16(bytes.data() + 16);
    // The stored length must account for exactly the rest of the record, so neither a cut name nor
    // trailing bytes pass.
    if (nameLength != bytes.size() - 18 || bytes.back() != 0) return false;
    folder->name.assign(reinterpret_cast<const char*>(bytes.data() + 18), nameLength - 1);
    return folder->name.find('\0') == std::string::npos && AcceptableTreeName(folder->name);
}

std::vector<std::uint8_t> EncodeTopRecord(const FileMeta& meta) {
    std::uint8_t bytes[kFileMetaSize];
    EncodeFileMeta(meta, bytes);
    return std::vector<std::uint8_t>(bytes, bytes + kTopRecordSize);  // no length
}

// Zeros stand in for the length that EncodeTopRecord leaves out, so that ParseFileMeta can do the
// checking.
bool ParseTopRecord(std::span<const std::uint8_t> bytes, FileMeta* meta) {
    if (bytes.size() != kTopRecordSize) return false;
    std::uint8_t full[kFileMetaSize] = {};
    std::memcpy(full, bytes.data(), kTopRecordSize);
    return ParseFileMeta(std::span<const std::uint8_t>(full, kFileMetaSize), meta);
}

// Layout: one byte for the kind, a 2-byte name length counting the NUL, the name, the NUL. "a\b"
// takes 3 + 3 + 1 = 7 bytes and stores 4.
std::vector<std::uint8_t> EncodeRemoval(const std::string& name, std::uint8_t what) {
    std::vector<std::uint8_t> out(3 + name.size() + 1);
    out[0] = what;
    le::Store16(out.data() + 1, static_cast<std::uint16_t>(name.size() + 1));
    std::memcpy(out.data() + 3, name.data(), name.size());
    return out;
}

// `what` may be null when the caller does not need the kind. `*name` is assigned before its own
// check, so it is meaningful only after true.
bool ParseRemoval(std::span<const std::uint8_t> bytes, std::string* name, std::uint8_t* what) {
    if (bytes.size() < 4 || bytes.size() > 3 + NAME_MAX_STORED + 1 ||
        (bytes[0] != kRemoveFile && bytes[0] != kRemoveFolder) ||
        le::Load16(bytes.data() + 1) != bytes.size() - 3 || bytes.back() != 0)
        return false;
    name->assign(reinterpret_cast<const char*>(bytes.data() + 3), bytes.size() - 4);
    if (what != nullptr) *what = bytes[0];
    return name->find('\0') == std::string::npos && AcceptableTreeName(*name);
}

// Leading, trailing and doubled backslashes each produce an empty part and are refused by that. A
// forward slash is refused because it would act as a separator on the host, where the checks on
// parts have not seen it.
bool AcceptableTreeName(std::string_view stored) {
    if (stored.empty() || stored.size() > NAME_MAX_STORED) return false;
    if (stored.size() >= 2 && stored[1] == ':') return false;  // a drive letter
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = stored.find('\\', start);
        const std::string_view part =
            stored.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        for (const char c : part)
            if (c == '/' || common::IsControl(c)) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// An empty result means the name was refused or the whole is too long. A null destination leaves
// the stored name relative, while an empty one puts a backslash in front of it.
std::string BuildTreeOutputName(std::string_view stored, const char* destination) {
    if (!AcceptableTreeName(stored)) return {};
    std::string out;
    if (destination != nullptr) {
        out = destination;
        if (out.empty() || out.back() != '\\') out += '\\';
    }
    out += stored;
    if (out.size() > OUTPUT_NAME_MAX) return {};
    return out;
}

// Null means no objection. Only the folder holding `hostPath` is looked at, not what stands at the
// path itself.
const char* TreePathProblem(platform::Root& root, const std::string& hostPath) {
    const std::size_t slash = hostPath.rfind('/');
    if (slash == std::string::npos) return nullptr;
    std::string rel;
    if (!root.Below(hostPath.substr(0, slash), &rel)) return "the path leads outside the installation";
    if (root.Folder(hostPath.substr(0, slash)) != nullptr) return nullptr;
    // Still the errno of root.Folder just above; a call put in between could change it.
    switch (errno) {
        case ENOENT: return nullptr;  // made by the patch
        case ENOTDIR: return "a file stands where a folder must go";
        case EXDEV: return "a symbolic link on the way leads outside the installation";
        case ELOOP: return "too many symbolic links on the way";
        default: return "a folder on the way cannot be opened";
    }
}

// Works from the top down: for "a/b/c" it looks at "a", "a/b" and "a/b/c" and makes those missing.
// After a failure the folders already made stay, and `made` names them in the order of making, so
// a caller can undo them in reverse.
bool MakeFolders(platform::Root& root, const std::string& hostDir, std::vector<std::string>* made,
                 const std::function<bool(const std::string&)>& beforeMaking,
                 const std::function<void(const std::string&)>& madeFn) {
    std::string rel;
    if (!root.Below(hostDir, &rel)) {
        errno = EXDEV;
        return false;
    }
    std::size_t at = 0;
    while (!rel.empty()) {
        const std::size_t slash = rel.find('/', at);
        const std::string folder = root.Host(rel.substr(0, slash));
        if (root.Folder(folder) == nullptr) {
            if (errno != ENOENT) return false;
            // `beforeMaking` runs ahead of the change on disk and can stop it; `madeFn` runs only
            // once the folder exists.
            if ((beforeMaking && !beforeMaking(folder)) || !root.Mkdir(folder, 0755)) return false;
            made->push_back(folder);
            if (madeFn) madeFn(folder);
            // Reached, and so pinned, at once: later steps find this very folder.
            if (root.Folder(folder) == nullptr) return false;
        }
        if (slash == std::string::npos) return true;
        at = slash + 1;
    }
    return true;
}

// Makes nothing on disk. Missing folders are appended to `order_` with parents ahead of children,
// so they can be made in that order.
bool FolderPlan::Add(platform::Root& root, const std::string& hostDir) {
    if (Has(hostDir) || root.Folder(hostDir) != nullptr) return true;
    if (errno != ENOENT) return false;
    std::string rel;
    if (!root.Below(hostDir, &rel)) {
        errno = EXDEV;
        return false;
    }
    // From the top: below the first folder missing, every one is missing.
    bool missing = false;
    std::size_t at = 0;
    while (!rel.empty()) {
        const std::size_t slash = rel.find('/', at);
        std::string folder = root.Host(rel.substr(0, slash));
        // A folder planned earlier is not on disk yet, so all below it is missing too. With "a"
        // present and "a/b" planned, adding "a/b/c" appends only "a/b/c".
        if (!missing && Has(folder)) {
            missing = true;
        } else if (!missing && root.Folder(folder) == nullptr) {
            if (errno != ENOENT) return false;
            missing = true;
        }
        // The set takes a copy and tells whether the folder is new; only then may the string be
        // moved into the list.
        if (missing && planned_.insert(folder).second) order_.push_back(std::move(folder));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return true;
}

// Both go together: a folder left in `planned_` would not enter `order_` again.
void FolderPlan::Clear() {
    order_.clear();
    planned_.clear();
}

namespace {

// Only the modification time is recorded, so it serves as the access time as well.
void TimesOf(const FileMeta& meta, struct timespec times[2]) {
    times[0] = {static_cast<time_t>(meta.seconds), static_cast<long>(meta.nanoseconds)};
    times[1] = times[0];
}

}  // namespace

bool ApplyMeta(platform::Root& root, const std::string& hostPath, const FileMeta& meta) {
    struct timespec times[2];
    TimesOf(meta, times);
    // The mask removes the type bits, so whether this is a link has to be passed separately.
    return root.SetModeAndTimes(hostPath, static_cast<mode_t>(meta.mode & 07777), times, IsLink(meta));
}

// Call this after the folder's contents are in place, as making or removing entries in it sets its
// modification time anew.
bool ApplyFolderMeta(platform::Root& root, const std::string& hostPath, const FileMeta& meta) {
    struct timespec times[2];
    TimesOf(meta, times);
    const std::shared_ptr<const common::UniqueFd> folder = root.Folder(hostPath);
    return folder && ::fchmod(folder->get(), static_cast<mode_t>(meta.mode & 07777)) == 0 &&
           ::futimens(folder->get(), times) == 0;
}

// Without `exact_`, spellings that fold to the same text share one key and can clash; the maps
// keep the original spelling beside it.
std::string TreePaths::Key(std::string_view stored) const {
    return exact_ ? std::string(stored) : common::Folded(stored);
}

// Enters each folder above the path, but not the path itself: "a\b\c" gives "a" and "a\b". The
// first spelling of a folder is the binding one, so where names are folded "Bin\x" followed by
// "bin\y" is kOneName. Folders entered before a clash is found stay entered.
TreePaths::Clash TreePaths::AddParents(std::string_view stored) {
    for (std::size_t slash = stored.find('\\'); slash != std::string_view::npos;
         slash = stored.find('\\', slash + 1)) {
        const std::string_view folder = stored.substr(0, slash);
        const std::string key = Key(folder);
        if (files_.Contains(key)) return Clash::kFileAndFolder;
        if (removed_.contains(key)) return Clash::kRemovedAndWritten;
        const auto [it, fresh] = folders_.try_emplace(key, folder);
        if (!fresh && it->second != folder) return Clash::kOneName;
    }
    return Clash::kNone;
}

TreePaths::Clash TreePaths::AddFile(std::string_view stored, bool repeatable) {
    if (const Clash parents = AddParents(stored); parents != Clash::kNone) return parents;
    const std::string key = Key(stored);
    if (folders_.contains(key)) return Clash::kFileAndFolder;
    // A removed file "Readme" lets "README" be written when both fold to one key; the same
    // spelling, or a removed folder, is a clash. This works only if the removal was added first,
    // since AddRemoval refuses a key that is already written.
    if (const auto removed = removed_.find(key); removed != removed_.end()) {
        // A file removed and written under another spelling: renamed in case only. The removal
        // comes first, so that the commit moves the old file away before the new one arrives.
        if (removed->second.second || removed->second.first == stored) return Clash::kRemovedAndWritten;
    }
    // The key is entered before `repeatable` is looked at, so a repeatable file still blocks later
    // folders and removals of its name.
    if (!files_.Add(key) && !repeatable) return Clash::kOneName;
    return Clash::kNone;
}

// Adding a folder twice in one spelling is no clash, so "a" may follow a file "a\b" that already
// entered it as a parent.
TreePaths::Clash TreePaths::AddFolder(std::string_view stored) {
    if (const Clash parents = AddParents(stored); parents != Clash::kNone) return parents;
    const std::string key = Key(stored);
    if (files_.Contains(key)) return Clash::kFileAndFolder;
    if (removed_.contains(key)) return Clash::kRemovedAndWritten;
    if (const auto [it, fresh] = folders_.try_emplace(key, stored); !fresh && it->second != stored)
        return Clash::kOneName;
    return Clash::kNone;
}

// Returns null when the removal is accepted. Parents are checked against written files but not
// entered as folders, so "a\b" and "a" can both be removed, in either order.
const char* TreePaths::AddRemoval(std::string_view stored, bool folder) {
    // A removal needs no folder: what it removes may lie in a folder the patch removes too.
    for (std::size_t slash = stored.find('\\'); slash != std::string_view::npos;
         slash = stored.find('\\', slash + 1))
        if (files_.Contains(Key(stored.substr(0, slash))))
            return "the patch removes a path below a file it writes";
    const std::string key = Key(stored);
    if (files_.Contains(key) || folders_.contains(key))
        return "the patch removes a path it also writes";
    // A second removal is refused even in the same spelling and of the same kind.
    if (!removed_.try_emplace(key, std::string(stored), folder).second)
        return "two removals of the patch on one name";
    return nullptr;
}

}  // namespace arc
