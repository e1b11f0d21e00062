// The archive library: patch files and plain archives.
//
// A patch file is a 272-byte header naming a reference file and the CRC-32 of up to three
// accepted versions of it, followed by records; a plain archive is records alone. Every record
// is a 14-byte header and one compressed block. docs/format.md describes the layout.
//
// The library keeps one current archive per process. ArcOpenPatch and ArcOpen set it (closing
// any archive open before, and leaving none open when they fail); ArcClose clears it.
// ArcExtractEntry reads from it, ArcAddFile appends to it. The library prints nothing and is
// used from one thread.
//
// Names passed to the library are OS/2 names: the backslash separates their parts. On this
// host every backslash is taken as a slash when a file is opened.
#pragma once

#include <cstddef>
#include <cstdint>

// Signatures every record of an archive carries.
inline constexpr std::uint16_t SIG_PATCH = 0x1324;
inline constexpr std::uint16_t SIG_ARCHIVE = 0xDEAD;

// Record types.
inline constexpr std::uint16_t REC_FILEINFO = 1;
inline constexpr std::uint16_t REC_DATA = 3;
inline constexpr std::uint16_t REC_END = 4;

inline constexpr std::uint32_t DATA_BLOCK_SIZE = 65536;

inline constexpr std::size_t PATCHHEADER_SIZE = 272;
inline constexpr std::size_t REF_PATH_SIZE = 260;
inline constexpr std::size_t RECORDHEADER_SIZE = 14;
inline constexpr std::size_t FILEINFO_MIN = 27;   // empty name: 24 + 2 + NUL
inline constexpr std::size_t FILEINFO_MAX = 287;  // name of 235 characters
inline constexpr std::size_t NAME_MAX_STORED = FILEINFO_MAX - 52;
inline constexpr std::size_t OUTPUT_NAME_MAX = 259;

// Results of ArcOpenPatch.
inline constexpr int PATCH_OK = 0;
inline constexpr int PATCH_ERR_OPEN = 1;        // patch file cannot be opened, created or written,
                                                // or is shorter than its header
inline constexpr int PATCH_ERR_VERSION = 2;     // reference file of none of the accepted versions
inline constexpr int PATCH_ERR_INCOMPLETE = 3;  // a reference file cannot be opened

// Modes of ArcOpenPatch and ArcOpen.
inline constexpr int ARC_CREATE = 0;
inline constexpr int ARC_APPLY = 1;  // ArcOpenPatch: open and check; ArcOpen: read
inline constexpr int ARC_READ = 1;

// Apply mode (nonzero) opens `patchName` and checks the file its header names against the
// accepted CRC-32 values; create mode (0) creates `patchName` and writes the header for the
// reference files `ref1` (required) and `ref2`, `ref3` (optional, may be null). On PATCH_OK the
// archive stands at offset 272.
int ArcOpenPatch(const char* patchName, int mode, const char* ref1, const char* ref2,
                 const char* ref3);

// Opens a plain archive for reading (nonzero mode) or creates one (mode 0). 1 on success.
int ArcOpen(const char* archiveName, int mode);

// Closes the current archive, writing out what is buffered. 1 when that succeeded or nothing
// was open; 0 when data for an archive being written did not reach the file.
int ArcClose();

// Called with the output name, as the library spells it (".\DATA.BIN"), before an entry's file
// is written. The name is valid during the call only; the result is ignored.
using ArcProgressFn = int (*)(const char* outputName);

// Extracts the next entry, or the next whose stored name equals `filter` (ASCII letters
// compared without case). With a destination the file goes there under the part of its stored
// name behind the last backslash; without one, under the stored name. An existing file is
// replaced only once the entry is complete, so a failure leaves it unchanged.
// 1 when an entry was written whole and its stored dates, times and attributes applied;
// 0 otherwise, with ArcExtractResult telling why.
int ArcExtractEntry(const char* filter, const char* destination, ArcProgressFn progress);

// Why the last ArcExtractEntry returned what it did.
enum ArcExtractOutcome : int {
    ARC_EXTRACTED = 0,     // an entry was written
    ARC_NO_ENTRY = 1,      // the archive ended (end of file, REC_END) with no entry found
    ARC_DAMAGED = 2,       // a record or block is unsound, or an entry ends early
    ARC_WRITE_FAILED = 3,  // the output file could not be created or written
    ARC_BAD_NAME = 4,      // the output name was refused (it would leave the destination,
                           // holds a control byte, or is too long)
    ARC_NOT_OPEN = 5,      // no archive open
};
ArcExtractOutcome ArcExtractResult();

// Appends the file `name` as one entry; the name is stored as given. 1 when every record was
// written; 0 when no archive is open, the file cannot be read, the name is longer than
// NAME_MAX_STORED characters, or writing failed.
int ArcAddFile(const char* name);

// CRC-32 (IEEE 802.3) of `count` bytes.
std::uint32_t CrcBuffer(const void* data, std::uint32_t count);
// The complement of the 8-bit sum of `count` bytes, as a 32-bit value (upper 24 bits set).
std::int32_t SumBytes(const void* data, std::uint32_t count);
// The CRC-32 of the whole file `name` into `*crc`; 1 when the file was read, 0 when it cannot be
// opened (then `*crc` is unchanged).
int CrcFile(const char* name, std::uint32_t* crc);
