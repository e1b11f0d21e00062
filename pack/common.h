// What the mendpack subcommands share: messages, names, the temporary output file, the scan.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "archive/mendarc.h"
#include "common/names.h"

namespace mendpack {

class Progress;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Prints "mendpack: FILE: WHAT" on standard error and returns kExitFailed. The file "-" is
// named "standard input" (or output).
int Fail(std::string_view file, std::string_view what);
// Prints "mendpack: FILE: warning: WHAT" on standard error, unless -q was given.
void Warn(std::string_view file, std::string_view what);
// The name to report for an output file: "standard output" for "-".
std::string OutputLabel(const std::string& output);
// "cannot write: REASON", the reason the system gave (an errno value, from a status or a call
// of our own), when it gave one (not 0).
std::string CannotWrite(int error);

// A host path in the form archives store: every slash becomes a backslash. False for a name
// that is empty or already holds a backslash (it could not be told apart from a separator).
bool ToStoredName(std::string_view host, std::string* stored);
// Host path to OS/2 form without checks: for names handed to the library.
std::string ToOs2Name(std::string_view host);
// OS/2 name to host path: every backslash becomes a slash, as the library opens names.
std::string ToHostName(std::string_view os2);
// The part of a stored name behind its last backslash: the name an entry unpacks to.
std::string BaseName(std::string_view stored);
// Equal as the library's name filter compares: ASCII letters without case, the rest exactly.
// The name with its ASCII letters in upper case: a key under which names equal in that way meet.

// "0x1A2B3C4D".
std::string Hex32(std::uint32_t value);
// The date and time of last write in a FILESTATUS3 image, "2024-05-01" and "12:30:04";
// empty strings when the image holds none.
std::string LastWriteDate(const std::uint8_t (&status)[24]);
std::string LastWriteTime(const std::uint8_t (&status)[24]);
// The attribute bits as four letters, "R", "H", "S", "A" or "-" each: "R--A".
std::string AttributeLetters(const std::uint8_t (&status)[24]);
std::uint32_t AttributeBits(const std::uint8_t (&status)[24]);

// The first problem a scan found, in words: "damaged at offset 1234: block checksum ...".
std::string DescribeProblem(const ArcScanReport& report);

// One entry as a scan reported it, copied out of the callback.
struct Entry {
    std::string name;
    std::string outputName;  // with a destination
    std::string targetName;  // with a destination: the file it is written to
    std::uint8_t status[24] = {};
    std::uint64_t offset = 0;
    std::uint64_t dataLength = 0;
    std::uint64_t storedLength = 0;
    std::uint32_t dataCrc = 0;
    // Delta entries: the base's name in the installation (empty for an entry stored whole)
    // and its length.
    std::string baseName;
    std::uint64_t baseLength = 0;
    bool tree = false;  // stored under its path below the installation
    bool link = false;  // a symbolic link (a tree entry) to `linkTarget`
    std::string linkTarget;
};

// Scans `archive` from where it stands, collecting its entries (those found sound before any
// problem); the removal and folder records go to `more`'s calls. With a progress bar, advances
// it by archive bytes. True when the whole archive is sound.
bool ScanEntries(arc::Archive& archive, ArcScanMode mode, const char* destination,
                 std::vector<Entry>* entries, ArcScanReport* report, Progress* progress,
                 const arc::ScanCalls& more = {});

// Size in bytes of a file, 0 when it cannot be examined.
std::uint64_t FileSize(const std::string& hostPath);

// Opens `file` (a host path; "-": standard input, read whole first) in `archive` for reading,
// patch or plain archive; prints the error, with the system's reason when the file cannot be
// read, and returns false when it is no patch or archive.
bool OpenForReading(arc::Archive& archive, const std::string& file, ArcHeaderInfo* header);
// A name that opens the file OpenForReading opened: `file` itself, or for '-' and for a pipe
// (which can be read only once) the copy OpenForReading made, kept open until the program ends.
std::string ReadablePath(const std::string& file);

// A file written under a temporary name beside its final one and moved there only when whole;
// an uncommitted one is removed. The name "-" is standard output: the file is written in the
// temporary folder and copied there when whole.
class PendingOutput {
  public:
    explicit PendingOutput(std::string finalName) : final_(std::move(finalName)) {}
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput();

    // Creates the temporary file (mode 0666 less the umask). False with errno set on failure.
    bool Reserve();
    // The temporary file's name in OS/2 form, for the library.
    std::string Os2Temp() const { return ToOs2Name(temp_); }
    const std::string& HostTemp() const { return temp_; }
    bool Commit();

  private:
    bool CopyToStandardOutput();

    std::string final_;
    std::string temp_;
};

// Works inside another directory for its lifetime and returns to the one before.
class ScopedChdir {
  public:
    ScopedChdir() = default;
    ScopedChdir(const ScopedChdir&) = delete;
    ScopedChdir& operator=(const ScopedChdir&) = delete;
    ~ScopedChdir();
    // False with errno set when `dir` cannot be entered.
    bool Enter(const std::string& dir);

  private:
    int previous_ = -1;
};

// Adds `files` to `archive`, the one being written, as delta entries (Archive::AddEntries), on
// every processor, and calls `added(i)` once file i is written. The status of the writing; when
// it failed, `*failed` is the index of the file that could not be added, or files.size() when
// writing failed.
arc::ArcStatus AddDeltaFiles(arc::Archive& archive, std::span<const ArcDeltaFile> files,
                             std::size_t* failed,
                             const std::function<void(std::size_t)>& added = {});

}  // namespace mendpack
