// Tree entries: files stored under their path below the installation, the folders they need,
// and the metadata record every tree file carries (docs/format.md, "Tree entries").
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/mendarc.h"
#include "common/name_set.h"
#include "platform/beneath.h"

namespace arc {

// REC_FILE_META: mode bits, modification time (UTC, seconds and nanoseconds), 64-bit length.
struct FileMeta {
    std::uint32_t mode = 0;        // POSIX permission bits, 07777 at most; a link: kLinkType too
    std::int64_t seconds = 0;      // modification time since 1970-01-01 UTC
    std::uint32_t nanoseconds = 0; // below 1,000,000,000
    std::uint64_t length = 0;      // the file's length (a folder record: 0)
};
inline constexpr std::size_t kFileMetaSize = 24;

// The file-type bits of a symbolic link in a metadata record's mode; a file has none.
inline constexpr std::uint32_t kLinkType = 0120000;
inline bool IsLink(const FileMeta& meta) { return (meta.mode & ~std::uint32_t{07777}) == kLinkType; }

void EncodeFileMeta(const FileMeta& meta, std::uint8_t out[kFileMetaSize]);
// The metadata a tree entry records of the regular file whose status is `st`.
FileMeta FileMetaOf(const struct stat& st);
// False unless `bytes` is exactly one sound record; with `link`, one of a symbolic link (its
// length 1 to ARC_LINK_TARGET_MAX) is sound too.
bool ParseFileMeta(std::span<const std::uint8_t> bytes, FileMeta* meta, bool link = false);

// A link's target as readlink gives it: 1 to ARC_LINK_TARGET_MAX bytes, none NUL or another
// control byte.
bool AcceptableLinkTarget(std::string_view target);
// Whether the target, taken from a folder `depth` folders below the installation, leaves it:
// absolute, or more ".." parts than the folders above it at any point, or a ".." behind a named
// part (the named part may be a link, which the system follows before it takes "..").
bool LinkLeaves(std::size_t depth, std::string_view target);
// The same from the folder a link stored at `stored` (a tree path) is in.
bool StoredLinkLeaves(std::string_view stored, std::string_view target);
// With `root` the installation: whether a link at `hostPath` (inside it) with this target
// leaves it, its folder's depth counted where it really is (folders on the way may be links).
bool HostLinkLeaves(platform::Root& root, const std::string& hostPath, std::string_view target);

// REC_TREE_HEAD: the flags of a tree patch (ARC_TREE_*), 4 bytes.
inline constexpr std::size_t kTreeHeadSize = 4;
bool ParseTreeHead(std::span<const std::uint8_t> bytes, std::uint32_t* flags);

// REC_TREE_FOLDER: a folder to create (or whose mode and time to set), its path stored.
struct FolderRecord {
    FileMeta meta;  // length unused
    std::string name;
};
std::vector<std::uint8_t> EncodeFolderRecord(const FolderRecord& folder);
bool ParseFolderRecord(std::span<const std::uint8_t> bytes, FolderRecord* folder);

// REC_TREE_TOP: the installation's folder's mode and time (16 bytes, a folder record's
// without its name).
inline constexpr std::size_t kTopRecordSize = 16;
std::vector<std::uint8_t> EncodeTopRecord(const FileMeta& meta);
bool ParseTopRecord(std::span<const std::uint8_t> bytes, FileMeta* meta);

// REC_TREE_REMOVE: what is removed (1: a file or symbolic link), the path.
inline constexpr std::uint8_t kRemoveFile = 1;
inline constexpr std::uint8_t kRemoveFolder = 2;  // a folder, empty once the patch is applied
std::vector<std::uint8_t> EncodeRemoval(const std::string& name, std::uint8_t what = kRemoveFile);
bool ParseRemoval(std::span<const std::uint8_t> bytes, std::string* name, std::uint8_t* what = nullptr);

// Whether `stored` can name a path below the installation: 1 to NAME_MAX_STORED characters,
// parts separated by backslashes, none empty, "." or "..", none holding a slash or a control
// byte, not absolute.
bool AcceptableTreeName(std::string_view stored);

// The output name of a tree entry or folder: the destination, a backslash, and the stored
// path (without a destination, the stored path). Empty when refused.
std::string BuildTreeOutputName(std::string_view stored, const char* destination);

// With `root` the installation: why the folders on the way to `hostPath` (a host path inside
// it) cannot hold it, in a few words, or null. Folders that do not exist yet are no problem;
// a file where a folder must go is, and so is a symbolic link that leads out of the
// installation or to no folder.
const char* TreePathProblem(platform::Root& root, const std::string& hostPath);

// Creates every missing folder from the root down to and including `hostDir`, with the mode
// 0755 less the umask, appending each one made to `made`. False when one could not be made.
// `beforeMaking` (when given) is called with each folder before it is made; false from it
// fails the call. `made` (when given) is called with each once it is made.
bool MakeFolders(platform::Root& root, const std::string& hostDir, std::vector<std::string>* made,
                 const std::function<bool(const std::string&)>& beforeMaking = {},
                 const std::function<void(const std::string&)>& madeFn = {});

// The folders a tree patch's stage is to make, as its check finds them missing: host paths
// spelt as MakeFolders names them, each parent before the folders below it, so that the stage
// can record them all in its mark at once.
class FolderPlan {
public:
    // Whether `hostDir` is planned already (found missing).
    bool Has(const std::string& hostDir) const { return planned_.contains(hostDir); }
    // Plans every folder from the root down to and including `hostDir` that is missing. False
    // (errno set) when one on the way cannot be looked at for another reason.
    bool Add(platform::Root& root, const std::string& hostDir);
    const std::vector<std::string>& folders() const { return order_; }
    void Clear();

private:
    std::vector<std::string> order_;
    std::set<std::string> planned_;
};

// Sets the mode and the times (access and modification both to the stored time) of `hostPath`,
// not following a symbolic link at it; of a link's metadata, only the times.
bool ApplyMeta(platform::Root& root, const std::string& hostPath, const FileMeta& meta);
// The same for a folder, which may be reached through a link that stays inside.
bool ApplyFolderMeta(platform::Root& root, const std::string& hostPath, const FileMeta& meta);

// Bookkeeping of the paths a tree patch uses, compared as its names match (ASCII letters
// without case, unless the patch's names match exactly), so that no entry puts a file where
// another needs a folder or the reverse, and no two of its paths land on one name. A file
// removed and then written under a name of other case is a rename, and no clash.
class TreePaths {
public:
    enum class Clash {
        kNone,
        kFileAndFolder,      // a file where another path needs a folder, or the reverse
        kOneName,            // two files, or folders spelt apart, on one name
        kRemovedAndWritten,  // a path removed and written, or removed twice
    };
    void SetExact(bool exact) { exact_ = exact; }
    // A file (or link) at `stored` (its folders implied). With `repeatable` (a flat entry) a
    // file of the same name may come before it.
    Clash AddFile(std::string_view stored, bool repeatable = false);
    // A folder at `stored` (its parents implied).
    Clash AddFolder(std::string_view stored);
    // A file (or a folder, with `folder`) removed at `stored`: no other path of the patch may
    // be there, but for a file written later under a name of other case.
    const char* AddRemoval(std::string_view stored, bool folder);

private:
    std::string Key(std::string_view stored) const;
    Clash AddParents(std::string_view stored);
    bool exact_ = false;
    // The files' keys (exactly as Key gives them; a file's spelling is never asked for, and
    // there may be very many); by key, the folders' spelling met first; removals with whether
    // they are of a folder.
    common::NameSet files_{false};
    std::map<std::string, std::string> folders_;
    std::map<std::string, std::pair<std::string, bool>> removed_;
};

}  // namespace arc
