// mendkit's trust step: before anything is read from a patch, its signature is checked
// against the installation's trust file, and the bytes checked are kept in a private copy so
// that they are the bytes applied.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sign/mendsign.h"
#include "platform/os2.h"
#include "sign/sign_internal.h"
#include "sign/signature_io.h"
#include "common/unique_fd.h"

namespace {

// An unnamed file in the temporary folder that only this process reaches: O_TMPFILE where
// the file system has it, else a file made with mkstemp and removed at once.
int PrivateFile() {
    const char* env = std::getenv("TMPDIR");
    const std::string dir = env != nullptr && env[0] == '/' ? env : "/tmp";
#ifdef O_TMPFILE
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string name = dir + "/mendkit-patch-XXXXXX";
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named >= 0) ::unlink(name.c_str());
    return named;
}

bool Refuse(std::string* why, const char* what) {
    if (why != nullptr) *why = what;
    return false;
}

}  // namespace

bool SignLoadTrustFile(const char* path, std::vector<SignPublicKey>* keys, std::string* why) try {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return Refuse(why, std::strerror(errno));
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!stated || !S_ISREG(st.st_mode)) return Refuse(why, "not a regular file");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Refuse(why, "its group or others may write it");
    // Read through the loader once the file is known to be fit; a file swapped in between
    // is read as it then is, and so its mode is checked again.
    if (!SignLoadPublicKeys(path, keys, why)) return false;
    struct stat again {};
    if (::stat(path, &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev ||
        (again.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Refuse(why, "changed while it was read");
    return true;
} catch (...) {
    return Refuse(why, "out of memory");
}

SignPrivateCopy::~SignPrivateCopy() {
    if (fd_ >= 0) ::close(fd_);
}

bool SignPrivateCopy::Holds(int fd) const {
    struct stat mine {}, theirs {};
    return fd_ >= 0 && ::fstat(fd_, &mine) == 0 && ::fstat(fd, &theirs) == 0 &&
           mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

namespace {

// `given` is the private copy that holds the patch already, or -1.
SignTrustOutcome Trust(const char* patchName, const char* trustFile, int given, int* privateFd) {
    const std::string host = HostPath(patchName != nullptr ? patchName : "");
    struct stat st {};
    if (::lstat(trustFile, &st) != 0 && errno == ENOENT) {
        // No trust file: a signature that is present must still verify. An unsigned patch
        // costs a look at its end; one that is no regular file (a pipe) is left unread.
        struct stat patch {};
        if (::stat(host.c_str(), &patch) != 0 || !S_ISREG(patch.st_mode))
            return SIGN_TRUST_NOT_ASKED;
        SignInfo info = SignCheckFile(host.c_str(), nullptr, true);
        if (info.status == SIGN_VALID) info = SignCheckFile(host.c_str(), nullptr, false);
        return info.status == SIGN_INVALID ? SIGN_TRUST_DAMAGED : SIGN_TRUST_NOT_ASKED;
    }
    std::vector<SignPublicKey> keys;
    if (!sign::Ready() || !SignLoadTrustFile(trustFile, &keys, nullptr)) return SIGN_TRUST_REFUSED;

    sign::TailHasher hasher;
    std::string why;
    if (given >= 0) {
        // Judged where it stands: nothing but this process reaches the copy.
        if (::lseek(given, 0, SEEK_SET) != 0 || !sign::ReadAll(given, -1, &hasher, &why) ||
            ::lseek(given, 0, SEEK_SET) != 0)
            return SIGN_TRUST_NO_PATCH;
        if (sign::Judge(hasher, &keys).status != SIGN_TRUSTED) return SIGN_TRUST_REFUSED;
        *privateFd = given;
        return SIGN_TRUST_GRANTED;
    }
    const common::UniqueFd in(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!in) return SIGN_TRUST_NO_PATCH;
    common::UniqueFd out(PrivateFile());
    if (!out) return SIGN_TRUST_NO_PATCH;
    if (!sign::ReadAll(in.get(), out.get(), &hasher, &why)) return SIGN_TRUST_NO_PATCH;
    if (sign::Judge(hasher, &keys).status != SIGN_TRUSTED) return SIGN_TRUST_REFUSED;
    *privateFd = out.Release();
    return SIGN_TRUST_GRANTED;
}

}  // namespace

SignTrustOutcome SignTrustPatch(const char* patchName, const char* trustFile,
                                SignPrivateCopy* copy) {
    int fd = -1;
    try {
        const SignTrustOutcome outcome = Trust(patchName, trustFile, copy->fd_, &fd);
        if (outcome == SIGN_TRUST_GRANTED && fd != copy->fd_) {
            copy->name_ = "/proc/self/fd/" + std::to_string(fd);
            copy->fd_ = fd;
        }
        return outcome;
    } catch (...) {
        // Memory ran out: the patch cannot be judged, so it is not applied.
        if (fd >= 0 && copy->fd_ != fd) ::close(fd);
        return SIGN_TRUST_NO_PATCH;
    }
}

int SignCopyStream(int fd, SignPrivateCopy* copy) {
    if (copy->fd_ >= 0) return EBUSY;
    common::UniqueFd out(PrivateFile());
    if (!out) return errno;
    constexpr std::size_t kChunk = 1 << 16;
    std::uint8_t buf[kChunk];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) break;
        errno = 0;
        // A write that takes nothing says no more than that the disk is full.
        if (!sign::WriteAll(out.get(), buf, static_cast<std::size_t>(got)))
            return errno != 0 ? errno : ENOSPC;
    }
    if (::lseek(out.get(), 0, SEEK_SET) != 0) return errno;
    try {
        copy->name_ = "/proc/self/fd/" + std::to_string(out.get());
    } catch (...) {
        return ENOMEM;
    }
    copy->fd_ = out.Release();
    return 0;
}
