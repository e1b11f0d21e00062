// A folder tree reached only from inside: the installation (or an extraction's destination)
// as one folder handle, opened once, and every file operation made relative to the handles of
// folders below it that cannot lead out of it.
//
// Invariants, for everything found in the tree is treated as written by someone else:
//   - A folder is reached from the root handle part by part: with openat2(2) and
//     RESOLVE_BENEATH where the kernel has it, else by a walk with O_NOFOLLOW | O_DIRECTORY
//     that follows a symbolic link only while its target stays inside (a relative target
//     whose ".." parts never climb above the root). An absolute link is refused either way.
//   - The last part of a path is never followed: a link there is acted on as a link.
//   - A folder, once reached, is pinned for the life of the Root: its handle is kept (up to a
//     bound, then reopened) and its device and inode remembered, so that the same path later
//     gives the same folder or fails with EXDEV. A folder swapped for another or for a link
//     while a run goes on cannot redirect a later step of the same run.
//   - Nothing here blocks on what it finds: files are opened with O_NONBLOCK and O_NOCTTY.
// Failures set errno: ENOENT (missing), ENOTDIR (a file on the way), EXDEV (the path leads
// out, or is not the folder this run found there), ELOOP (too many links).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/temp_names.h"
#include "common/unique_fd.h"

struct statx;

namespace platform {

// Where a path was found: the folder that holds it and its last part. The folder's handle
// stays open while the Place lives, whatever the Root does meanwhile.
struct Place {
    std::shared_ptr<const common::UniqueFd> folder;
    std::string name;
    int dir() const { return folder ? folder->get() : -1; }
};

// What an lstat of a path gave: its status, or the reason it failed (errno).
struct Lstatted {
    bool there = false;
    struct stat st {};
    int error = 0;
};

class Root {
public:
    Root() = default;
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;
    ~Root();

    // Opens the folder `hostPath` ("." the current one) as the root. False with errno set.
    bool Open(const std::string& hostPath);
    bool IsOpen() const { return root_ != nullptr; }
    int fd() const { return root_ ? root_->get() : -1; }
    const std::string& path() const { return path_; }

    // The part of `hostPath` below the root ("" for the root itself): the root's path and its
    // slash taken off ("./" for the current folder, which a path may also leave out). False
    // when it names no path below the root: another prefix, an absolute path, an empty, "."
    // or ".." part.
    bool Below(std::string_view hostPath, std::string* rel) const;
    // The host path of `rel`, as the root was named: "./a/b" or "dest/a/b".
    std::string Host(std::string_view rel) const;

    // The handle of the folder `hostPath` (the root's own path for the root); null with
    // errno set.
    std::shared_ptr<const common::UniqueFd> Folder(std::string_view hostPath);
    // The folder of `hostPath` and its last part; false with errno set (EXDEV when
    // `hostPath` is not below the root or is the root itself).
    bool Locate(std::string_view hostPath, Place* place);
    // `hostPath` and every folder below it were moved or removed by this run: their
    // handles and identities go.
    void Forget(std::string_view hostPath);
    // Whether every folder reached so far still resolves, from the root, to the folder found
    // then; false with `*moved` the host path of the first (in name order) that does not.
    bool Verify(std::string* moved);

    // The operations, each on a host path below the root, never following a link at its last
    // part. Each returns false (or -1) with errno set.
    bool Lstat(std::string_view hostPath, struct stat* st);
    bool Statx(std::string_view hostPath, unsigned mask, struct statx* sx);
    // Opens an existing file for reading: O_NOFOLLOW | O_NONBLOCK | O_NOCTTY.
    int OpenRead(std::string_view hostPath);
    // Opens the folder `hostPath` for reading its entries (a fresh description).
    int OpenDirectory(std::string_view hostPath);
    // Creates a file, or with `linkTarget` a symbolic link, under a new name
    // ".mendkit-XXXXXX" beside `hostPath` (six random letters and digits, retried on a
    // clash). A file is opened for writing (0600) and its descriptor returned; a link gives 0.
    // `*suffix` receives the six characters.
    int CreateTemporary(std::string_view hostPath, std::string* suffix,
                        const char* linkTarget = nullptr);
    bool Mkdir(std::string_view hostPath, mode_t mode);
    bool Rename(std::string_view from, std::string_view to);
    bool Link(std::string_view existing, std::string_view newName);
    bool Unlink(std::string_view hostPath);
    bool Rmdir(std::string_view hostPath);
    // Removes the folder `hostPath` and what it holds, links removed, never followed.
    bool RemoveTree(std::string_view hostPath);
    // Sets the mode (unless `link`) and both times of what is at `hostPath`: a regular file
    // or folder, or with `link` a symbolic link's own times.
    bool SetModeAndTimes(std::string_view hostPath, mode_t mode, const struct timespec times[2],
                         bool link);
    // Sets the times alone of a folder.
    bool SetFolderTimes(std::string_view hostPath, const struct timespec times[2]);
    // fsync of a folder; syncfs of the file system that holds it.
    bool SyncFolder(std::string_view hostPath);
    bool SyncFileSystem(std::string_view hostPath);

    // Folder times before this Root first changed a folder, so that a run that ends with
    // nothing changed leaves every folder's times as they were. NoteChange(folder) before
    // each change of a folder's entries; RestoreTimes() puts back every noted folder's times.
    void NoteChange(std::string_view folderHost);
    void NoteChangeOf(std::string_view hostPath);  // the folder that holds hostPath
    void RestoreTimes();
    void ForgetTimes();

private:
    struct Held {
        std::shared_ptr<const common::UniqueFd> fd;  // null once closed to save descriptors
        dev_t dev = 0;
        ino_t ino = 0;
    };
    std::shared_ptr<const common::UniqueFd> FolderBelow(const std::string& rel);
    std::shared_ptr<const common::UniqueFd> root_;

    std::string path_;
    // By path below the root, in order, so that a folder and all below it are one range.
    std::map<std::string, Held> folders_;
    // Folders found missing, so that the paths below them are not looked for again; what this
    // Root makes or moves there is taken off.
    std::set<std::string> missing_;
    std::size_t openCount_ = 0;
    struct Times {
        std::string rel;
        struct timespec atime, mtime;
    };
    common::TempSuffixSource suffixes_;
    std::list<Times> touched_;
    std::unordered_map<std::string, bool> touchedIndex_;
    std::mutex mutex_;
};

// The folder `rel` below the folder `dirfd`, reached without leaving it; a new descriptor
// (O_RDONLY | O_DIRECTORY), or -1 with errno set. `walk` forces the part-by-part walk that
// stands in for openat2 where the kernel has none.
int OpenBeneath(int dirfd, std::string_view rel, bool walk = false);

// Opens the regular file `rel` below the folder `dirfd` for reading, following links on the
// way and at its end only while they stay inside (O_NONBLOCK | O_NOCTTY); -1 with errno set.
int OpenFileBeneath(int dirfd, std::string_view rel);

}  // namespace platform
