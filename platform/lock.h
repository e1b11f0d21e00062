// One run at a time in an installation: an exclusive lock on its directory, held while the
// DirectoryLock lives and released by the system however the process ends.
#pragma once

#include <string>

namespace platform {

class DirectoryLock {
public:
    enum class Result { kLocked, kInterrupted, kFailed };

    DirectoryLock() = default;
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    ~DirectoryLock();

    // Takes the lock on the directory `path`, waiting while another process holds it.
    // kInterrupted when a signal came while waiting.
    Result Lock(const std::string& path);

private:
    int fd_ = -1;
};

}  // namespace platform
