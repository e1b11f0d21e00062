// Tree entries: files stored under their path below the installation, the folders they need,
// and the metadata record every tree file carries (docs/format.md, "Tree entries").
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mendarc.h"

namespace arc {

// REC_FILE_META: mode bits, modification time (UTC, seconds and nanoseconds), 64-bit length.
struct FileMeta {
    std::uint32_t mode = 0;        // POSIX permission bits, 07777 at most
    std::int64_t seconds = 0;      // modification time since 1970-01-01 UTC
    std::uint32_t nanoseconds = 0; // below 1,000,000,000
    std::uint64_t length = 0;      // the file's length (a folder record: 0)
};
inline constexpr std::size_t kFileMetaSize = 24;

void EncodeFileMeta(const FileMeta& meta, std::uint8_t out[kFileMetaSize]);
// False unless `bytes` is exactly one sound record.
bool ParseFileMeta(std::span<const std::uint8_t> bytes, FileMeta* meta);

// REC_TREE_FOLDER: a folder to create (or whose mode and time to set), its path stored.
struct FolderRecord {
    FileMeta meta;  // length unused
    std::string name;
};
std::vector<std::uint8_t> EncodeFolderRecord(const FolderRecord& folder);
bool ParseFolderRecord(std::span<const std::uint8_t> bytes, FolderRecord* folder);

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

// With `root` the host path of the installation: why the folders on the way to `hostPath`
// (a host path inside it) cannot hold it, in a few words, or null. Folders that do not exist
// yet are no problem; a file where a folder must go is, and so is a symbolic link whose
// target is not a folder inside the installation.
const char* TreePathProblem(const std::string& root, const std::string& hostPath);

// Creates every missing folder from `root` down to and including `hostDir`, with the mode
// 0755 less the umask, appending each one made to `made`. False when one could not be made.
// `beforeMaking` (when given) is called with each folder before it is made; false from it
// fails the call.
bool MakeFolders(const std::string& root, const std::string& hostDir,
                 std::vector<std::string>* made,
                 const std::function<bool(const std::string&)>& beforeMaking = {});

// Sets the mode and the times (access and modification both to the stored time) of `hostPath`,
// not following a symbolic link at it.
bool ApplyMeta(const std::string& hostPath, const FileMeta& meta);

// Case-free bookkeeping of the paths a tree patch uses, so that no entry puts a file where
// another needs a folder or the reverse.
class TreePaths {
public:
    // A file at `stored` (its folders implied). False on a clash.
    bool AddFile(std::string_view stored);
    // A folder at `stored` (its parents implied). False on a clash.
    bool AddFolder(std::string_view stored);
    // A file removed at `stored`: no other path of the patch may be there. False on a clash.
    bool AddRemoval(std::string_view stored);

private:
    bool AddParents(std::string_view stored);
    std::set<std::string> files_, folders_, removed_;
};

}  // namespace arc
