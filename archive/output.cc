#include "archive/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/names.h"
#include "compress/crc32.h"
#include "archive/mendarc.h"

namespace arc {
namespace {

bool AcceptableBaseName(std::string_view base) {
    if (base.empty() || base == "." || base == "..") return false;
    for (char c : base)
        if (c == '/' || common::IsControl(c)) return false;
    return true;
}

mode_t CurrentUmask() {
    static const mode_t mask = [] {
        const mode_t m = ::umask(022);
        ::umask(m);
        return m;
    }();
    return mask;
}

}  // namespace

bool AcceptableRelativeName(std::string_view name) {
    if (name.empty() || name.front() == '\\' || name.front() == '/') return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        if (part == "..") return false;
        for (char c : part)
            if (common::IsControl(c)) return false;
        start = end + 1;
    }
    const std::size_t last = name.find_last_of("\\/");
    const std::string_view base = last == std::string_view::npos ? name : name.substr(last + 1);
    return !base.empty() && base != "." && base != "..";
}

ArcNameCheck CheckStoredName(std::string_view name) {
    if (name.size() > NAME_MAX_STORED) return ARC_NAME_TOO_LONG;
    for (char c : name)
        if (common::IsControl(c)) return ARC_NAME_CONTROL;
    const std::size_t slash = name.rfind('\\');
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (base.empty()) return ARC_NAME_NO_BASE;
    if (base == "." || base == "..") return ARC_NAME_DOTS;
    if (base.find('/') != std::string_view::npos) return ARC_NAME_SLASH;
    return ARC_NAME_OK;
}

const char* ReplaceProblem(platform::Root& root, const std::string& hostPath, bool directory) {
    struct statx sx{};
    if (!root.Statx(hostPath, STATX_TYPE, &sx)) {
        switch (errno) {
            case ENOENT: return nullptr;
            case EXDEV: return "a symbolic link on the way leads outside the installation";
            case ENOTDIR: return "a file stands where a folder must go";
            default: return "a folder on the way cannot be opened";
        }
    }
    const auto marked = [&](std::uint64_t attribute) {
        return (sx.stx_attributes_mask & attribute) != 0 && (sx.stx_attributes & attribute) != 0;
    };
    if (marked(STATX_ATTR_IMMUTABLE)) return "marked immutable";
    if (marked(STATX_ATTR_APPEND)) return "marked append-only";
    if (directory) return nullptr;
    if (S_ISDIR(sx.stx_mode)) return "a directory is in the way";
    if (marked(STATX_ATTR_MOUNT_ROOT)) return "a mount point is in the way";
    return nullptr;
}

std::string BuildOutputName(std::string_view storedName, const char* destination) {
    std::string out;
    if (destination == nullptr) {
        if (!AcceptableRelativeName(storedName)) return {};
        out = storedName;
    } else {
        const std::size_t slash = storedName.rfind('\\');
        const std::string_view base =
            slash == std::string_view::npos ? storedName : storedName.substr(slash + 1);
        if (!AcceptableBaseName(base)) return {};
        out = destination;
        if (out.empty() || out.back() != '\\') out += '\\';
        out += base;
    }
    if (out.size() > OUTPUT_NAME_MAX) return {};
    return out;
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
    const int saved = errno;  // the reason of the failure that led here
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty() && root_ != nullptr) {
        platform::Place place;
        if (root_->Locate(temp_, &place)) ::unlinkat(place.dir(), place.name.c_str(), 0);
        temp_.clear();
    }
    errno = saved;
}

bool OutputFile::Open(platform::Root& root, const std::string& hostPath,
                      const platform::Lstatted* known) {
    root_ = &root;
    struct stat old{};
    if (known != nullptr) {
        old = known->st;
        errno = known->error;
    }
    if (known != nullptr ? known->there : root.Lstat(hostPath, &old)) {
        if (S_ISDIR(old.st_mode)) {
            errno = EISDIR;
            return false;
        }
        // A symbolic link is replaced, never followed; only a regular file hands on its mode.
        hadOld_ = S_ISREG(old.st_mode);
        oldMode_ = old.st_mode & 0777;
        oldUid_ = old.st_uid;
        oldGid_ = old.st_gid;
    } else if (errno != ENOENT) {
        return false;
    }
    std::string suffix;
    fd_ = root.CreateTemporary(hostPath, &suffix);
    if (fd_ < 0) return false;
    temp_ = common::TempBeside(hostPath, common::ToTempSuffix(suffix));
    final_ = hostPath;
    return true;
}

bool OutputFile::Write(const std::uint8_t* data, std::size_t length, std::uint32_t crc) {
    crc_ = crc32::Combine(crc_, crc, length);
    return WriteBytes(data, length);
}

OutputFile::Copied OutputFile::CopyFrom(int from, std::uint64_t offset, std::uint64_t length) {
    const off_t start = ::lseek(fd_, 0, SEEK_CUR);
    if (start < 0) return Copied::kFailed;
    auto in = static_cast<off_t>(offset);
    std::uint64_t done = 0;
    while (done < length) {
        const ssize_t n = ::copy_file_range(from, &in, fd_, nullptr,
                                            static_cast<std::size_t>(std::min<std::uint64_t>(
                                                length - done, std::uint64_t{1} << 30)),
                                            0);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            done += static_cast<std::uint64_t>(n);
            continue;
        }
        // What the kernel will not do (another file system, an old kernel, a file system
        // without the call) or stops short of is written by the caller, over what was copied.
        const bool refused = n == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                             errno == EOPNOTSUPP || errno == EBADF || errno == EPERM ||
                             errno == ETXTBSY;
        if (!refused) return Copied::kFailed;
        if (done > 0 && ::lseek(fd_, start, SEEK_SET) != start) return Copied::kFailed;
        return Copied::kRefused;
    }
    return Copied::kDone;
}

bool OutputFile::WriteBytes(const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd_, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool OutputFile::Finish(std::span<const std::uint8_t, FILESTATUS3_SIZE> status, const mode_t* treeMode,
                        const struct timespec* times) {
    const mode_t mode = hadOld_ ? static_cast<mode_t>(oldMode_) : (0666 & ~CurrentUmask());
    // The old file's owner and group where the system lets this process give them (root, or
    // a group the user belongs to); where it does not (a root-squashed network mount), the
    // file keeps this process's, and the entry does not fail for it.
    if (hadOld_ && (oldUid_ != ::geteuid() || oldGid_ != ::getegid()) &&
        ::fchown(fd_, static_cast<uid_t>(oldUid_), static_cast<gid_t>(oldGid_)) != 0)
        (void)::fchown(fd_, static_cast<uid_t>(-1), static_cast<gid_t>(oldGid_));
    // The mode, with the stored read-only attribute, and the times in two calls. Every byte was
    // written with write(2), so nothing reaches the file after the times are set. A status of
    // all zeros is one the writer could not read: it restores nothing, and the file keeps the
    // mode it would have without it.
    // A tree entry gives both its mode and its times, and the status's would only be replaced.
    bool known = false;
    for (const std::uint8_t b : status) known = known || b != 0;
    bool ok = treeMode != nullptr && times != nullptr ? true
              : known ? SetFileStatus3(fd_, status, mode) == NO_ERROR
                      : ::fchmod(fd_, mode) == 0 || errno == ENOSYS || errno == EOPNOTSUPP;
    // A tree entry's mode bits and time in UTC stand in for what the status gives.
    if (ok && treeMode != nullptr) ok = ::fchmod(fd_, *treeMode) == 0;
    if (ok && times != nullptr) ok = ::futimens(fd_, times) == 0;
    // Nothing is synced or written back here: the commit's one sync of the file system puts
    // every staged file on the disk (one call a file took 9 % of a run of 12,859 files).
    const int fd = fd_;
    fd_ = -1;
    ok = (::close(fd) == 0) && ok;
    if (!ok) Discard();
    return ok;
}

bool OutputFile::Place() {
    platform::Place from, to;
    if (root_ == nullptr || !root_->Locate(temp_, &from) || !root_->Locate(final_, &to) ||
        ::renameat(from.dir(), from.name.c_str(), to.dir(), to.name.c_str()) != 0) {
        Discard();
        return false;
    }
    temp_.clear();
    return true;
}

common::TempSuffix OutputFile::Suffix() const {
    const std::size_t n = common::kTempSuffixLength;
    return common::ToTempSuffix(temp_.size() >= n ? std::string_view(temp_).substr(temp_.size() - n)
                                                  : std::string_view());
}

}  // namespace arc

ArcNameCheck ArcCheckStoredName(const char* storedName) {
    if (storedName == nullptr) return ARC_NAME_NO_BASE;
    return arc::CheckStoredName(storedName);
}
