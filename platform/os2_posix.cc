#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "common/endian.h"
#include "platform/os2.h"

namespace {

using le::Load16;
using le::Load32;
using le::Store16;
using le::Store32;

std::int64_t BirthTime(HFILE handle, const struct stat& st) {
#ifdef STATX_BTIME
    struct statx sx{};
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself. The call can succeed on
    // a file system that keeps no birth time, so the returned mask decides whether the field was
    // filled.
    if (statx(handle, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
        return sx.stx_btime.tv_sec;
#else
    (void)handle;
#endif
    return st.st_mtim.tv_sec;  // no birth time: the oldest time the file system keeps
}

timespec ToTimespec(std::uint16_t fdate, std::uint16_t ftime) {
    timespec ts{};
    std::int64_t seconds = 0;
    // Zeros, and also a pair that fails the range checks, become UTIME_OMIT, which tells futimens
    // to leave that one time as it is.
    if ((fdate == 0 && ftime == 0) || !FDateFTimeToTime(fdate, ftime, &seconds)) {
        ts.tv_nsec = UTIME_OMIT;
    } else {
        ts.tv_sec = static_cast<time_t>(seconds);
    }
    return ts;
}

}  // namespace

void EncodeFileStatus3(const FILESTATUS3& fs, std::span<std::uint8_t, FILESTATUS3_SIZE> out) {
    std::uint8_t* p = out.data();
    Store16(p + 0, fs.fdateCreation);
    Store16(p + 2, fs.ftimeCreation);
    Store16(p + 4, fs.fdateLastAccess);
    Store16(p + 6, fs.ftimeLastAccess);
    Store16(p + 8, fs.fdateLastWrite);
    Store16(p + 10, fs.ftimeLastWrite);
    Store32(p + 12, fs.cbFile);
    Store32(p + 16, fs.cbFileAlloc);
    Store32(p + 20, fs.attrFile);
}

FILESTATUS3 DecodeFileStatus3(std::span<const std::uint8_t, FILESTATUS3_SIZE> in) {
    const std::uint8_t* p = in.data();
    FILESTATUS3 fs;
    fs.fdateCreation = Load16(p + 0);
    fs.ftimeCreation = Load16(p + 2);
    fs.fdateLastAccess = Load16(p + 4);
    fs.ftimeLastAccess = Load16(p + 6);
    fs.fdateLastWrite = Load16(p + 8);
    fs.ftimeLastWrite = Load16(p + 10);
    fs.cbFile = Load32(p + 12);
    fs.cbFileAlloc = Load32(p + 16);
    fs.attrFile = Load32(p + 20);
    return fs;
}

void TimeToFDateFTime(std::int64_t seconds, std::uint16_t* fdate, std::uint16_t* ftime) {
    *fdate = 0;
    *ftime = 0;
    const time_t t = static_cast<time_t>(seconds);
    struct tm local{};
    // The outputs are already zero here, so each early return yields the "no time" pair that
    // ToTimespec skips.
    if (localtime_r(&t, &local) == nullptr) return;
    const int year = local.tm_year + 1900;
    // The year has seven bits, 0 to 127 counted from 1980, hence 2107 as the last. For example
    // 2024-03-15 packs as 44 << 9 | 3 << 5 | 15 = 0x586F, and 13:45:31 as 13 << 11 | 45 << 5 | 15
    // = 0x6DAF, which reads back as 13:45:30.
    if (year < 1980 || year > 2107) return;
    *fdate = static_cast<std::uint16_t>(local.tm_mday | (local.tm_mon + 1) << 5 |
                                        (year - 1980) << 9);
    // A leap second (60) has no FTIME form; it becomes the last representable second.
    const int sec = local.tm_sec > 59 ? 59 : local.tm_sec;
    *ftime = static_cast<std::uint16_t>(sec / 2 | local.tm_min << 5 | local.tm_hour << 11);
}

bool FDateFTimeToTime(std::uint16_t fdate, std::uint16_t ftime, std::int64_t* seconds) {
    const unsigned day = fdate & 0x1F, month = (fdate >> 5) & 0x0F, year = fdate >> 9;
    const unsigned twosecs = ftime & 0x1F, minutes = (ftime >> 5) & 0x3F, hours = ftime >> 11;
    // The bit fields hold more than a clock does: five bits of twosecs reach 31, which would be 62
    // seconds, and four bits of month reach 15.
    if (day < 1 || month < 1 || month > 12 || twosecs > 29 || minutes > 59 || hours > 23)
        return false;
    struct tm local{};
    // tm_year counts from 1900 and the packed year from 1980, hence the 80.
    local.tm_year = static_cast<int>(year + 80);
    local.tm_mon = static_cast<int>(month - 1);
    local.tm_mday = static_cast<int>(day);
    local.tm_hour = static_cast<int>(hours);
    local.tm_min = static_cast<int>(minutes);
    local.tm_sec = static_cast<int>(twosecs * 2);
    // As mktime would, but mktime reads the time zone again on every call (a stat of the zone
    // file, twice per file unpacked); localtime_r reads it once. The fields taken as UTC, less
    // the offset in force at that moment, found again at the result (it changes across a
    // daylight saving switch).
    const time_t asUtc = timegm(&local);
    // Years start at 1980, so -1, a second before 1970, can only mean failure.
    if (asUtc == static_cast<time_t>(-1)) return false;
    time_t t = asUtc;
    for (int step = 0; step < 2; ++step) {
        struct tm there{};
        if (localtime_r(&t, &there) == nullptr) return false;
        // tm_gmtoff is seconds east of UTC. For 12:00 local at UTC+2 the first pass finds 7200 at
        // 12:00 UTC and moves to 10:00 UTC; the second finds 7200 again and stops.
        const time_t next = asUtc - there.tm_gmtoff;
        if (next == t) break;
        t = next;
    }
    *seconds = t;
    return true;
}

APIRET DosQueryFileInfo(HFILE handle, std::uint32_t level, void* buffer, std::uint32_t length) {
    if (level != FIL_STANDARD) return ERROR_INVALID_LEVEL;
    if (buffer == nullptr || length < FILESTATUS3_SIZE) return ERROR_INVALID_PARAMETER;
    struct stat st{};
    if (fstat(handle, &st) != 0) return ERROR_ACCESS_DENIED;

    FILESTATUS3 fs;
    TimeToFDateFTime(BirthTime(handle, st), &fs.fdateCreation, &fs.ftimeCreation);
    TimeToFDateFTime(st.st_atim.tv_sec, &fs.fdateLastAccess, &fs.ftimeLastAccess);
    TimeToFDateFTime(st.st_mtim.tv_sec, &fs.fdateLastWrite, &fs.ftimeLastWrite);
    // Keeps the low 32 bits: a file of 5 GiB is recorded as 0x40000000.
    fs.cbFile = static_cast<std::uint32_t>(st.st_size);
    // st_blocks counts units of 512 bytes, whatever the file system's block size; the product is
    // made in 64 bits so that it can be compared before it is narrowed.
    const auto alloc = static_cast<unsigned long long>(st.st_blocks) * 512ULL;
    fs.cbFileAlloc = alloc > std::numeric_limits<std::uint32_t>::max()
                         ? std::numeric_limits<std::uint32_t>::max()
                         : static_cast<std::uint32_t>(alloc);
    // Only the owner's write bit is looked at, and no other attribute is ever reported.
    fs.attrFile = (st.st_mode & S_IWUSR) ? 0 : FILE_READONLY;
    EncodeFileStatus3(fs, std::span<std::uint8_t, FILESTATUS3_SIZE>(
                              static_cast<std::uint8_t*>(buffer), FILESTATUS3_SIZE));
    return NO_ERROR;
}

namespace {

// Sets `fs`'s read-only attribute on permission bits `mode` and its times on `handle`;
// `current` says which bits the file has now.
APIRET ApplyFileStatus3(HFILE handle, const FILESTATUS3& fs, mode_t mode, mode_t current) {
    if (fs.attrFile & FILE_READONLY) {
        mode &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
    } else {
        mode |= S_IWUSR;
    }
    // A file system that has no modes (FAT through FUSE answers ENOSYS) keeps none to set.
    if (mode != current && fchmod(handle, mode) != 0 && errno != ENOSYS && errno != EOPNOTSUPP)
        return ERROR_ACCESS_DENIED;
    // Data still buffered in the kernel does not move times set later, but data written
    // through a descriptor after futimens would; callers write everything first.
    const timespec times[2] = {ToTimespec(fs.fdateLastAccess, fs.ftimeLastAccess),
                               ToTimespec(fs.fdateLastWrite, fs.ftimeLastWrite)};
    if (futimens(handle, times) != 0) return ERROR_ACCESS_DENIED;
    return NO_ERROR;
}

}  // namespace

APIRET DosSetFileInfo(HFILE handle, std::uint32_t level, const void* buffer,
                      std::uint32_t length) {
    if (level != FIL_STANDARD) return ERROR_INVALID_LEVEL;
    if (buffer == nullptr || length < FILESTATUS3_SIZE) return ERROR_INVALID_PARAMETER;
    const FILESTATUS3 fs = DecodeFileStatus3(std::span<const std::uint8_t, FILESTATUS3_SIZE>(
        static_cast<const std::uint8_t*>(buffer), FILESTATUS3_SIZE));
    struct stat st{};
    if (fstat(handle, &st) != 0) return ERROR_ACCESS_DENIED;
    // The same bits serve as base and as current mode, so fchmod runs only when the read-only
    // attribute changes something.
    return ApplyFileStatus3(handle, fs, st.st_mode & 07777, st.st_mode & 07777);
}

APIRET SetFileStatus3(HFILE handle, std::span<const std::uint8_t, FILESTATUS3_SIZE> status,
                      unsigned mode) {
    // The current bits are not known here: the mode is always set.
    return ApplyFileStatus3(handle, DecodeFileStatus3(status), static_cast<mode_t>(mode & 07777),
                            static_cast<mode_t>(-1));
}

// malloc(0) may return null; asking for at least one byte leaves null to mean failure.
void* DosAllocMem(std::size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

APIRET DosFreeMem(void* memory) {
    std::free(memory);
    return NO_ERROR;
}

std::string HostPath(std::string_view os2Name) {
    std::string host(os2Name);
    for (char& c : host)
        if (c == '\\') c = '/';
    return host;
}
