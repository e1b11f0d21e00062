/*
 * Opens, creates, renames, removes and restamps what lies below one root folder, keeping every
 * path inside it. Below turns a host path into one relative to the root, FolderBelow gives an open
 * handle of the parent folder from a cache, and the last name is then used with an *at call on
 * that handle. The cache keeps each folder's device and inode, which Verify compares with the tree
 * again. Calls that change a folder note its times first, so that RestoreTimes can put them back.
 * Root::Open comes before all of this; the caches and noted times are guarded by mutex_.
 */
#include "platform/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <utility>
#include <vector>

#include "common/temp_names.h"
#include "platform/steps.h"

namespace platform {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Folder handles kept open at most: a quarter of the descriptors the process may open, at
// least 256 and at most 4,096; beyond, they are closed and reopened when needed (their
// identities are kept, so a reopened folder is the same one).
std::size_t MaxOpenFolders() {
    // Worked out once, so a limit changed later is not seen. A soft limit of 1,024 gives 256,
    // 8,192 gives 2,048 and 65,536 is held to 4,096.
    static const std::size_t most = [] {
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return std::size_t{256};
        return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), 256, 4096);
    }();
    return most;
}
// Symbolic links followed on the way to one folder, as the kernel allows.
constexpr int kMaxLinks = 40;

// The parts of a relative path, "" and "." left out.
std::vector<std::string> Parts(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // With "a/" the last turn starts at the end of the path and finds an empty part, which is
    // dropped; "a//./b" gives "a" and "b". A ".." stays in, for the caller to judge.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

// Resolves the path one part at a time where openat2 is not there to do it. The chain holds a
// handle for each folder from the start down to the current one, so ".." steps back to a folder
// really passed through instead of asking the file system for a parent. The handle returned is the
// caller's to close.
int OpenBeneathByWalk(int dirfd, std::string_view rel) {
    std::vector<common::UniqueFd> chain;
    chain.emplace_back(::openat(dirfd, ".", kFolderFlags));
    if (!chain.back()) return -1;
    // The parts still to take, the next one last.
    std::vector<std::string> pending = Parts(rel);
    std::reverse(pending.begin(), pending.end());
    int links = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == "..") {
            // Only the starting folder is left, so ".." would leave it: "a/../.." goes down to a,
            // back, and fails here. EXDEV is also what openat2 gives for an escape.
            if (chain.size() == 1) {
                errno = EXDEV;
                return -1;
            }
            chain.pop_back();
            continue;
        }
        // O_NOFOLLOW makes a symbolic link fail here, so that its target is taken apart below
        // under the same rules as the path.
        common::UniqueFd next(
            ::openat(chain.back().get(), part.c_str(), kFolderFlags | O_NOFOLLOW));
        if (next) {
            chain.push_back(std::move(next));
            continue;
        }
        const int error = errno;
        // A link opened with O_DIRECTORY and O_NOFOLLOW may give either error, and a plain file
        // gives ENOTDIR too; readlinkat tells the two apart.
        if (error != ELOOP && error != ENOTDIR) return -1;
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(chain.back().get(), part.c_str(), target, sizeof target);
        if (n < 0) {
            errno = ENOTDIR;  // a file on the way
            return -1;
        }
        if (++links > kMaxLinks) {
            errno = ELOOP;
            return -1;
        }
        // An absolute target starts outside the folder, and one that fills the buffer may have
        // been cut short.
        if (n == 0 || target[0] == '/' || static_cast<std::size_t>(n) >= sizeof target) {
            errno = EXDEV;
            return -1;
        }
        // The target counts from the folder that holds the link, which is still the chain's last.
        // Its parts go on in reverse, to be taken before what was pending: with "c" left and a
        // link to "x/y", the walk takes x, y, c.
        std::vector<std::string> more = Parts(std::string_view(target, static_cast<std::size_t>(n)));
        // The link's own ".." parts count too: Parts keeps them.
        for (auto it = more.rbegin(); it != more.rend(); ++it) pending.push_back(std::move(*it));
    }
    return chain.back().Release();
}

}  // namespace

// Opens a folder at or below dirfd, an empty path meaning dirfd's own folder; -1 with errno set on
// failure. Links are followed as long as they stay beneath. With `walk` the kernel's own
// resolution is not tried.
int OpenBeneath(int dirfd, std::string_view rel, bool walk) {
    if (!walk) {
        open_how how{};
        how.flags = kFolderFlags;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const std::string path = rel.empty() ? std::string(".") : std::string(rel);
        for (int attempt = 0; attempt < 16; ++attempt) {
            const long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
            if (fd >= 0) return static_cast<int>(fd);
            // A rename elsewhere in the tree while the kernel resolved the path.
            if (errno != EAGAIN) break;
        }
        // Only a kernel without openat2 leads on to the walk. Any other error is the answer,
        // EAGAIN after the sixteenth try included.
        if (errno != ENOSYS) return -1;
    }
    return OpenBeneathByWalk(dirfd, rel);
}

int OpenFileBeneath(int dirfd, std::string_view rel) {
    const std::string path(rel);
    open_how how{};
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != EAGAIN) break;
    }
    if (errno != ENOSYS) return -1;
    // Without openat2: the folders by the walk, the file itself never through a link.
    const std::size_t slash = path.rfind('/');
    // "a/b/f" opens the folder "a/b" and then "f" in it; a path without a slash gives an empty
    // folder path, which is dirfd's own folder.
    const common::UniqueFd folder(OpenBeneath(
        dirfd, slash == std::string::npos ? std::string() : path.substr(0, slash), true));
    if (!folder) return -1;
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

Root::~Root() = default;

bool Root::Open(const std::string& hostPath) {
    // Trailing slashes go, since Below compares path_ as a prefix and expects the slash right
    // after it; "/" alone stays.
    std::string path = hostPath.empty() ? std::string(".") : hostPath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const int fd = ::open(path.c_str(), kFolderFlags);
    if (fd < 0) return false;
    const std::lock_guard<std::mutex> lock(mutex_);
    root_ = std::make_shared<const common::UniqueFd>(fd);
    path_ = std::move(path);
    folders_.clear();
    missing_.clear();
    touched_.clear();
    touchedIndex_.clear();
    return true;
}

// Works on the text alone and leaves *rel as it was when it returns false. With the root
// "/opt/app", "/opt/app/bin/x" gives "bin/x", "/opt/app" gives an empty path, and "/opt/apple" is
// refused because no slash follows the prefix.
bool Root::Below(std::string_view hostPath, std::string* rel) const {
    std::string_view rest = hostPath;
    if (path_ == ".") {
        if (!rest.empty() && rest.front() == '/') return false;
        while (rest.substr(0, 2) == "./") {
            rest.remove_prefix(2);
            while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        }
        if (rest == ".") rest = {};
    } else if (rest == path_) {
        rest = {};
    } else if (rest.size() > path_.size() && rest.substr(0, path_.size()) == path_ &&
               (rest[path_.size()] == '/' || path_ == "/")) {
        rest.remove_prefix(path_ == "/" ? 1 : path_.size() + 1);
    } else {
        return false;
    }
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // Refusing empty, "." and ".." parts leaves each folder one spelling, which the caches rely on
    // as their key: "a//b" is refused, not tidied up.
    std::size_t start = 0;
    while (start < rest.size()) {
        std::size_t end = rest.find('/', start);
        if (end == std::string_view::npos) end = rest.size();
        const std::string_view part = rest.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    rel->assign(rest);
    return true;
}

// The way back from Below: "bin/x" becomes "./bin/x" under the root "." and "/bin/x" under "/",
// without a doubled slash.
std::string Root::Host(std::string_view rel) const {
    if (rel.empty()) return path_;
    std::string host = path_ == "/" ? std::string() : path_;
    host += '/';
    host += rel;
    return host;
}

// The caller holds mutex_. Gives the cached handle, or opens the folder and records its identity;
// null with errno set on failure. The shared pointer keeps a handle usable after the cache has let
// go of it.
std::shared_ptr<const common::UniqueFd> Root::FolderBelow(const std::string& rel) {
    if (!root_) {
        errno = EBADF;
        return nullptr;
    }
    if (rel.empty()) return root_;
    auto found = folders_.find(rel);
    if (found != folders_.end() && found->second.fd) return found->second.fd;
    // A folder found missing is not looked for again, nor anything below it.
    if (found == folders_.end() && missing_.count(rel) != 0) {
        errno = ENOENT;
        return nullptr;
    }
    // Looks for a missing folder further up: for "a/b/c" it tests "a/b", then "a". A folder
    // already in the cache skips this.
    for (std::size_t slash = rel.rfind('/'); found == folders_.end() && slash != std::string::npos;
         slash = slash == 0 ? std::string::npos : rel.rfind('/', slash - 1)) {
        if (missing_.count(rel.substr(0, slash)) != 0) {
            errno = ENOENT;
            return nullptr;
        }
    }
    if (openCount_ >= MaxOpenFolders()) {
        // The folders on the way to this one stay open: they are the ones asked for next.
        openCount_ = 0;
        // For "a/b/c" the handles of "a" and "a/b" stay and the one of "a/bc" goes. The entries
        // themselves remain, with the device and inode that a reopened folder must match.
        for (auto& [name, held] : folders_) {
            if (!held.fd) continue;
            if (rel.size() > name.size() && rel[name.size()] == '/' &&
                rel.compare(0, name.size(), name) == 0)
                ++openCount_;
            else
                held.fd.reset();
        }
    }
    common::UniqueFd fd(OpenBeneath(root_->get(), rel));
    if (!fd) {
        // Only a folder never opened before is remembered as missing, and only for ENOENT; other
        // errors may pass, so the next call tries again. Forget takes the name out once something
        // is made there.
        if (errno == ENOENT && found == folders_.end()) missing_.insert(rel);
        return nullptr;
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return nullptr;
    if (found != folders_.end() && (found->second.dev != st.st_dev || found->second.ino != st.st_ino)) {
        // Not the folder this run found there before: swapped meanwhile.
        errno = EXDEV;
        return nullptr;
    }
    auto shared = std::make_shared<const common::UniqueFd>(std::move(fd));
    Held& held = folders_[rel];
    held.fd = shared;
    held.dev = st.st_dev;
    held.ino = st.st_ino;
    ++openCount_;
    return shared;
}

std::shared_ptr<const common::UniqueFd> Root::Folder(std::string_view hostPath) {
    std::string rel;
    if (!Below(hostPath, &rel)) {
        errno = EXDEV;
        return nullptr;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    return FolderBelow(rel);
}

// Splits a path into its parent's handle and its last name: "bin/tool" gives the folder "bin" and
// "tool", while "tool" alone gives the root. The root itself has no parent here and fails with
// EXDEV, so callers that accept it deal with it first.
bool Root::Locate(std::string_view hostPath, Place* place) {
    std::string rel;
    if (!Below(hostPath, &rel) || rel.empty()) {
        errno = EXDEV;
        return false;
    }
    const std::size_t slash = rel.rfind('/');
    const std::lock_guard<std::mutex> lock(mutex_);
    place->folder = FolderBelow(slash == std::string::npos ? std::string() : rel.substr(0, slash));
    if (!place->folder) return false;
    place->name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    return true;
}

// Drops the path and everything below it from both caches. It must follow a change that makes,
// moves or removes a folder, or a cached handle would stand for a folder no longer at that name,
// or a new folder would still count as missing.
void Root::Forget(std::string_view hostPath) {
    std::string rel;
    if (!Below(hostPath, &rel) || rel.empty()) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto below = [&](const std::string& name) {
        return name.compare(0, rel.size(), rel) == 0 && (name.size() == rel.size() || name[rel.size()] == '/');
    };
    // Names that begin with rel lie together in the ordering, but not all of them are below it:
    // "a-b" sorts between "a" and "a/b", so it is stepped over and does not end the loop.
    for (auto it = folders_.lower_bound(rel); it != folders_.end() && it->first.compare(0, rel.size(), rel) == 0;) {
        if (!below(it->first)) {
            ++it;
            continue;
        }
        if (it->second.fd) --openCount_;
        it = folders_.erase(it);
    }
    for (auto it = missing_.lower_bound(rel); it != missing_.end() && it->compare(0, rel.size(), rel) == 0;)
        it = below(*it) ? missing_.erase(it) : std::next(it);
}

// Checks that each folder used so far is still the same one at its name. On a mismatch `moved`
// gets the host path; without an open root it is left alone.
bool Root::Verify(std::string* moved) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!root_) return false;
    std::vector<std::string> names;
    names.reserve(folders_.size());
    for (const auto& [name, held] : folders_) names.push_back(name);
    // A parent sorts ahead of what is below it, so a replaced parent is the one reported.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const Held& held = folders_[name];
        // Opened afresh from the root, since a cached handle would go on showing the old folder
        // after a swap.
        const common::UniqueFd fd(OpenBeneath(root_->get(), name));
        struct stat st{};
        if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_dev != held.dev || st.st_ino != held.ino) {
            *moved = Host(name);
            return false;
        }
    }
    return true;
}

bool Root::Lstat(std::string_view hostPath, struct stat* st) {
    std::string rel;
    // Locate refuses the root, so its status comes from its own handle.
    if (Below(hostPath, &rel) && rel.empty()) return root_ && ::fstat(root_->get(), st) == 0;
    Place p;
    return Locate(hostPath, &p) && ::fstatat(p.dir(), p.name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool Root::Statx(std::string_view hostPath, unsigned mask, struct statx* sx) {
    std::string rel;
    if (Below(hostPath, &rel) && rel.empty())
        return root_ && ::statx(root_->get(), "", AT_EMPTY_PATH, mask, sx) == 0;
    Place p;
    return Locate(hostPath, &p) && ::statx(p.dir(), p.name.c_str(), AT_SYMLINK_NOFOLLOW, mask, sx) == 0;
}

int Root::OpenRead(std::string_view hostPath) {
    Place p;
    if (!Locate(hostPath, &p)) return -1;
    return ::openat(p.dir(), p.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

int Root::OpenDirectory(std::string_view hostPath) {
    const std::shared_ptr<const common::UniqueFd> folder = Folder(hostPath);
    if (!folder) return -1;
    // Opening "." gives the caller a handle with a read position of its own; a duplicate would
    // share the position of the cached one.
    return ::openat(folder->get(), ".", kFolderFlags);
}

// Makes a new file, or a symbolic link when linkTarget is given, in the folder of hostPath under a
// temporary name. `suffix` is set only on success.
int Root::CreateTemporary(std::string_view hostPath, std::string* suffix, const char* linkTarget) {
    Place p;
    if (!Locate(hostPath, &p)) return -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string chosen;
        if (!suffixes_.Next(&chosen)) return -1;
        const std::string name = common::TempName(chosen);
        NoteChangeOf(hostPath);
        int fd;
        // Both calls fail with EEXIST when the name is taken, even by a dangling link, so nothing
        // is overwritten and the next suffix is tried.
        if (linkTarget != nullptr)
            fd = ::symlinkat(linkTarget, p.dir(), name.c_str());
        else
            fd = ::openat(p.dir(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *suffix = chosen;
            // For a link this is the 0 of symlinkat, which means success and is no descriptor to
            // close.
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

bool Root::Mkdir(std::string_view hostPath, mode_t mode) {
    Place p;
    if (!Locate(hostPath, &p)) return false;
    // Noted ahead of the call, because making the entry already moves the parent's modification
    // time.
    NoteChangeOf(hostPath);
    if (::mkdirat(p.dir(), p.name.c_str(), mode) != 0) return false;
    Forget(hostPath);
    return true;
}

bool Root::Rename(std::string_view from, std::string_view to) {
    Step("rename", std::string(from), std::string(to));
    Place a, b;
    if (!Locate(from, &a) || !Locate(to, &b)) return false;
    NoteChangeOf(from);
    NoteChangeOf(to);
    if (::renameat(a.dir(), a.name.c_str(), b.dir(), b.name.c_str()) != 0) return false;
    // Folders cached below the old name are now reached by the new one, and names remembered as
    // missing below the new one may exist now, so both sides are dropped.
    Forget(from);
    Forget(to);
    return true;
}

bool Root::Link(std::string_view existing, std::string_view newName) {
    Step("link", std::string(existing), std::string(newName));
    Place a, b;
    if (!Locate(existing, &a) || !Locate(newName, &b)) return false;
    NoteChangeOf(newName);
    // Without AT_SYMLINK_FOLLOW a symbolic link is itself given the second name, not its target.
    // Only the folder of the new name changes, so only that one is noted.
    return ::linkat(a.dir(), a.name.c_str(), b.dir(), b.name.c_str(), 0) == 0;
}

bool Root::Unlink(std::string_view hostPath) {
    Step("unlink", std::string(hostPath));
    Place p;
    if (!Locate(hostPath, &p)) return false;
    NoteChangeOf(hostPath);
    // Without AT_REMOVEDIR this cannot remove a folder, so the folder cache needs no update.
    return ::unlinkat(p.dir(), p.name.c_str(), 0) == 0;
}

bool Root::Rmdir(std::string_view hostPath) {
    Place p;
    if (!Locate(hostPath, &p)) return false;
    NoteChangeOf(hostPath);
    if (::unlinkat(p.dir(), p.name.c_str(), AT_REMOVEDIR) != 0) return false;
    Forget(hostPath);
    return true;
}

namespace {

// Removes what the folder `dirfd` holds, folders below it first; links are removed, never
// followed. Best effort: false when something stayed.
bool EmptyFolder(int dirfd, int depth) {
    if (depth > 4096) return false;
    // A handle of its own for the listing, because the stream takes it over while dirfd is still
    // needed for the removals.
    common::UniqueFd listing(::openat(dirfd, ".", kFolderFlags));
    if (!listing) return false;
    const common::UniqueDir d(::fdopendir(listing.get()));
    if (!d) return false;
    listing.Release();  // the stream's now
    // The names are collected first, so that entries are not removed while the folder is being
    // read.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d.get())) {
        const std::string_view name(e->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    bool all = true;
    for (const std::string& name : names) {
        if (::unlinkat(dirfd, name.c_str(), 0) == 0) continue;
        // Linux answers EISDIR for a folder and POSIX names EPERM, so both lead on to the folder
        // path. A file that gives EPERM fails the open below and counts as left behind.
        if (errno != EISDIR && errno != EPERM) {
            all = false;
            continue;
        }
        const common::UniqueFd inner(::openat(dirfd, name.c_str(), kFolderFlags | O_NOFOLLOW));
        if (!inner) {
            all = false;
            continue;
        }
        // A folder the patch closed (0500, 0000) is opened up for its contents to go.
        ::fchmod(inner.get(), 0700);
        // The calls stand ahead of `all`, so that an earlier failure does not skip them and as
        // much as possible is removed.
        all = EmptyFolder(inner.get(), depth + 1) && all;
        all = ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 && all;
    }
    return all;
}

}  // namespace

bool Root::RemoveTree(std::string_view hostPath) {
    Step("unlink", std::string(hostPath));
    Place p;
    if (!Locate(hostPath, &p)) return false;
    NoteChangeOf(hostPath);
    // Files and links end here; a folder makes this fail and is emptied first.
    if (::unlinkat(p.dir(), p.name.c_str(), 0) == 0) return true;
    const common::UniqueFd folder(::openat(p.dir(), p.name.c_str(), kFolderFlags | O_NOFOLLOW));
    if (!folder) return false;
    // The result is not needed: when something stayed, the removal of the folder below fails. The
    // cache is cleared before that, as folders inside may be gone even then.
    EmptyFolder(folder.get(), 0);
    Forget(hostPath);
    return ::unlinkat(p.dir(), p.name.c_str(), AT_REMOVEDIR) == 0;
}

namespace {

// Opens what is at dir/name to set its status, never following a link at it: a regular file
// or folder. Without read permission (a folder of mode 0311, a user who is not root) the
// handle is one of O_PATH, and `*viaProc` says the status goes through /proc.
common::UniqueFd OpenForStatus(int dir, const char* name, bool* viaProc) {
    *viaProc = false;
    common::UniqueFd fd(
        ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd && errno == EACCES) {
        fd = common::UniqueFd(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        *viaProc = true;
    }
    if (!fd) return fd;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return common::UniqueFd();
    // An O_PATH open with O_NOFOLLOW succeeds on a symbolic link and returns the link itself, so
    // the type must be checked here and not left to the open.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
        return common::UniqueFd();
    }
    return fd;
}

// An O_PATH handle is refused by fchmod and futimens, so the calls go through its entry in /proc,
// which leads to the very file held open even if its name has been reused. A null mode leaves the
// mode alone.
bool SetStatus(int fd, bool viaProc, const mode_t* mode, const struct timespec times[2]) {
    if (!viaProc) return (mode == nullptr || ::fchmod(fd, *mode) == 0) && ::futimens(fd, times) == 0;
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return (mode == nullptr || ::chmod(proc, *mode) == 0) && ::utimensat(AT_FDCWD, proc, times, 0) == 0;
}

}  // namespace

bool Root::SetModeAndTimes(std::string_view hostPath, mode_t mode, const struct timespec times[2],
                           bool link) {
    std::string rel;
    if (Below(hostPath, &rel) && rel.empty())
        return root_ && ::fchmod(root_->get(), mode) == 0 && ::futimens(root_->get(), times) == 0;
    Place p;
    if (!Locate(hostPath, &p)) return false;
    // Linux keeps no settable mode for a symbolic link, so `mode` is ignored and only the link's
    // own times are set.
    if (link) return ::utimensat(p.dir(), p.name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
    bool viaProc = false;
    const common::UniqueFd fd = OpenForStatus(p.dir(), p.name.c_str(), &viaProc);
    return fd && SetStatus(fd.get(), viaProc, &mode, times);
}

bool Root::SetFolderTimes(std::string_view hostPath, const struct timespec times[2]) {
    const std::shared_ptr<const common::UniqueFd> folder = Folder(hostPath);
    return folder && ::futimens(folder->get(), times) == 0;
}

// Syncs the folder's entries, such as names created or renamed in it, not the contents of its
// files.
bool Root::SyncFolder(std::string_view hostPath) {
    Step("sync");
    const std::shared_ptr<const common::UniqueFd> folder = Folder(hostPath);
    if (!folder) return false;
    int rc;
    do {
        rc = ::fsync(folder->get());
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool Root::SyncFileSystem(std::string_view hostPath) {
    Step("sync");
    const std::shared_ptr<const common::UniqueFd> folder = Folder(hostPath);
    // syncfs writes out the whole file system that holds the folder, not just what is below it.
    return folder && ::syncfs(folder->get()) == 0;
}

// Takes mutex_ itself, so it must not be called with it held. A folder outside the root or one
// that cannot be opened is passed over, and its times are then not restored.
void Root::NoteChange(std::string_view folderHost) {
    std::string rel;
    if (!Below(folderHost, &rel)) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    // Only the first note counts; a later one would record times the run has already moved.
    if (touchedIndex_.count(rel) != 0) return;
    const std::shared_ptr<const common::UniqueFd> folder = FolderBelow(rel);
    struct stat st{};
    if (!folder || ::fstat(folder->get(), &st) != 0) return;
    touchedIndex_.emplace(rel, true);
    touched_.push_back(Times{rel, st.st_atim, st.st_mtim});
}

void Root::NoteChangeOf(std::string_view hostPath) {
    const std::size_t slash = hostPath.rfind('/');
    // "bin/tool" notes "bin"; a bare name lies in the root.
    if (slash == std::string_view::npos)
        NoteChange(path_);
    else
        NoteChange(hostPath.substr(0, slash));
}

void Root::RestoreTimes() {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Every change is made by now; a folder that is gone (made and removed again) is passed.
    for (const Times& t : touched_) {
        const std::shared_ptr<const common::UniqueFd> folder = FolderBelow(t.rel);
        struct stat now{};
        // Only where the time moved: a folder whose times stand needs no call.
        if (!folder || ::fstat(folder->get(), &now) != 0 ||
            (now.st_mtim.tv_sec == t.mtime.tv_sec && now.st_mtim.tv_nsec == t.mtime.tv_nsec))
            continue;
        // futimens takes the access time first, then the modification time.
        const struct timespec times[2] = {t.atime, t.mtime};
        ::futimens(folder->get(), times);
    }
    touched_.clear();
    touchedIndex_.clear();
}

// Drops the noted times without restoring them, so the folders keep the times they have now.
void Root::ForgetTimes() {
    const std::lock_guard<std::mutex> lock(mutex_);
    touched_.clear();
    touchedIndex_.clear();
}

}  // namespace platform
