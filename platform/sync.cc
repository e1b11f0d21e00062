/*
 * Wraps the system's sync calls: the ones that wait tell the step hook first and return false on
 * failure, while StartWriteback reports nothing. Directories are synced through a descriptor
 * opened just for the call.
 */
#include "platform/sync.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <cerrno>

#include "platform/steps.h"

namespace platform {
namespace {

// Opens a directory for syncing; -1 on failure.
int OpenDirectory(const std::string& path) {
    // open refuses an empty path, so it is taken as the current directory.
    return ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool SyncFd(int fd) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

}  // namespace

void StartWriteback(int fd) {
#ifdef SYNC_FILE_RANGE_WRITE
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
#endif
}

bool SyncFileSystemOf(const std::string& path) {
    Step("sync");
    const int fd = OpenDirectory(path);
    if (fd < 0) return false;
#ifdef __linux__
    const bool ok = ::syncfs(fd) == 0;
#else
    ::sync();
    // sync returns no result, so the directory's own fsync supplies the one reported.
    const bool ok = SyncFd(fd);
#endif
    ::close(fd);
    return ok;
}

bool SyncFile(int fd) {
    Step("sync");
    return SyncFd(fd);
}

bool SyncDirectory(const std::string& path) {
    Step("sync");
    const int fd = OpenDirectory(path);
    if (fd < 0) return false;
    const bool ok = SyncFd(fd);
    ::close(fd);
    return ok;
}

bool FileSystemSyncCoversFolders(int fd) {
#ifdef __linux__
    struct statfs fs{};
    // An unreadable type counts as not covered: syncing folders one by one costs time, not
    // durability.
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC: return true;
        default: return false;
    }
#else
    (void)fd;
    return false;
#endif
}

}  // namespace platform
