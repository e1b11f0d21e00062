// The few OS/2 control-program calls the archive library relies on, implemented on POSIX.
//
// A FILESTATUS3 travels as its 24-byte little-endian image, exactly as archives store it:
//
//   offset size field
//   0      2    fdateCreation      FDATE: bits 0-4 day, 5-8 month, 9-15 year - 1980
//   2      2    ftimeCreation      FTIME: bits 0-4 seconds / 2, 5-10 minutes, 11-15 hours
//   4      2    fdateLastAccess
//   6      2    ftimeLastAccess
//   8      2    fdateLastWrite
//   10     2    ftimeLastWrite
//   12     4    cbFile             file size, low 32 bits
//   16     4    cbFileAlloc        allocated bytes, saturated at 0xFFFFFFFF
//   20     4    attrFile           FILE_* bits
//
// Dates and times are local time, as on the original system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

using APIRET = std::uint32_t;
using HFILE = int;  // a POSIX file descriptor

inline constexpr APIRET NO_ERROR = 0;
inline constexpr APIRET ERROR_INVALID_PARAMETER = 87;
inline constexpr APIRET ERROR_INVALID_LEVEL = 124;
inline constexpr APIRET ERROR_ACCESS_DENIED = 5;

inline constexpr std::uint32_t FIL_STANDARD = 1;

inline constexpr std::uint32_t FILE_READONLY = 0x01;
inline constexpr std::uint32_t FILE_HIDDEN = 0x02;
inline constexpr std::uint32_t FILE_SYSTEM = 0x04;
inline constexpr std::uint32_t FILE_DIRECTORY = 0x10;
inline constexpr std::uint32_t FILE_ARCHIVED = 0x20;

inline constexpr std::size_t FILESTATUS3_SIZE = 24;

struct FDATE {
    unsigned day = 0, month = 0, year = 0;  // year counted from 1980
};
struct FTIME {
    unsigned twosecs = 0, minutes = 0, hours = 0;
};

// The decoded form of the 24-byte record.
struct FILESTATUS3 {
    std::uint16_t fdateCreation = 0, ftimeCreation = 0;
    std::uint16_t fdateLastAccess = 0, ftimeLastAccess = 0;
    std::uint16_t fdateLastWrite = 0, ftimeLastWrite = 0;
    std::uint32_t cbFile = 0;
    std::uint32_t cbFileAlloc = 0;
    std::uint32_t attrFile = 0;
};

void EncodeFileStatus3(const FILESTATUS3& fs, std::span<std::uint8_t, FILESTATUS3_SIZE> out);
FILESTATUS3 DecodeFileStatus3(std::span<const std::uint8_t, FILESTATUS3_SIZE> in);

// Converts a POSIX time to local FDATE/FTIME; outside 1980-01-01 .. 2107-12-31 both are 0.
void TimeToFDateFTime(std::int64_t seconds, std::uint16_t* fdate, std::uint16_t* ftime);
// Converts local FDATE/FTIME back; returns false for a pair that names no valid moment.
bool FDateFTimeToTime(std::uint16_t fdate, std::uint16_t ftime, std::int64_t* seconds);

// Fills the 24-byte record of the open file `handle`. Only FIL_STANDARD with a buffer of at
// least 24 bytes is accepted.
APIRET DosQueryFileInfo(HFILE handle, std::uint32_t level, void* buffer, std::uint32_t length);

// Sets last access and last write times (a pair of zeros leaves that time alone) and the
// read-only attribute of the open file `handle`. The creation time cannot be set on POSIX.
APIRET DosSetFileInfo(HFILE handle, std::uint32_t level, const void* buffer, std::uint32_t length);
// As DosSetFileInfo with FIL_STANDARD, for a file whose permission bits the caller has just
// chosen, `mode`: the read-only attribute is applied to them and they are set in one call,
// without reading the file's status back.
APIRET SetFileStatus3(HFILE handle, std::span<const std::uint8_t, FILESTATUS3_SIZE> status,
                      unsigned mode);

// Memory handed out by the compression service; DosFreeMem releases it. A null pointer is
// accepted and ignored.
void* DosAllocMem(std::size_t bytes);
APIRET DosFreeMem(void* memory);
// Such memory, released with DosFreeMem when it goes.
using DosMemory = std::unique_ptr<void, common::FreedBy<&DosFreeMem>>;

// An OS/2 name ("SUB\DATA.BIN", ".\README") in host form: every backslash becomes a slash.
std::string HostPath(std::string_view os2Name);
