// Owners of what the system hands out: a descriptor, an open folder, a stream and a block of
// memory, each released once, by the one deleter of its kind.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace common {

// A descriptor, closed when it goes (-1: none).
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.Release();
        }
        return *this;
    }
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int Release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

// An open folder stream (opendir, fdopendir), closed when it goes.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// A stdio stream, closed when it goes.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Memory released by calling `Free` on it: the deleter for the memory of an allocator that
// has its own release call.
template <auto Free>
struct FreedBy {
    void operator()(void* p) const { Free(p); }
};

// Memory from malloc, released with free.
struct MallocFree {
    void operator()(void* p) const { std::free(p); }
};
template <class T = void>
using UniqueMalloc = std::unique_ptr<T, MallocFree>;

}  // namespace common
