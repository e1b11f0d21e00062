/*
 * Keeps an exclusive flock on a directory through a descriptor that stays open as long as the lock
 * is wanted; PendingSignal decides whether an interrupted wait resumes.
 */
#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/signals.h"

namespace platform {

DirectoryLock::~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);
}

DirectoryLock::Result DirectoryLock::Lock(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Result::kFailed;
    while (::flock(fd, LOCK_EX) != 0) {
        const int error = errno;
        if (error == EINTR && PendingSignal() == 0) continue;
        ::close(fd);
        // close may change errno, so the cause of the failure is put back.
        errno = error;
        return error == EINTR ? Result::kInterrupted : Result::kFailed;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return Result::kLocked;
}

}  // namespace platform
