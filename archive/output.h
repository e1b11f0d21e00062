// Output names and the replacement of installed files.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/beneath.h"
#include "archive/mendarc.h"
#include "platform/os2.h"
#include "common/temp_names.h"

namespace arc {

// The output name of an entry, in OS/2 form: with a destination, the destination, a backslash
// unless it ends in one, and the stored name's part behind its last backslash; without one,
// the stored name. Empty when the name is refused: a base name that is empty, "." or "..", or
// holds a slash or a control byte; without a destination a name that is absolute or has a
// ".." part; or a result longer than OUTPUT_NAME_MAX characters.
std::string BuildOutputName(std::string_view storedName, const char* destination);

// ArcCheckStoredName.
ArcNameCheck CheckStoredName(std::string_view name);

// Whether `name`, a stored name with its directory parts, stays below the directory it is
// looked up in: not absolute, no ".." part, no control byte, a usable last part.
bool AcceptableRelativeName(std::string_view name);

// Why the file at `hostPath` cannot be replaced by renaming another file onto it, in a few
// words; null when it can (or nothing is there). A directory, a file marked immutable or
// append-only, and a mount point cannot; a symbolic link, FIFO, socket or device node can
// (it is replaced, never opened). With `directory`, `hostPath` is the directory files are
// created in, and only its immutable and append-only marks count. A path that leads out of
// `root` cannot be replaced either.
const char* ReplaceProblem(platform::Root& root, const std::string& hostPath, bool directory = false);

// A file being written next to the name it will replace. Nothing under the final name changes
// until Commit; destroying an uncommitted OutputFile removes what it wrote.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Creates the temporary file beside `hostPath`, below `root`, which must outlive this
    // file. False when `hostPath` is a directory or the file cannot be created. `known` is
    // what an lstat of `hostPath` through `root` has just given, when the caller has it.
    bool Open(platform::Root& root, const std::string& hostPath,
              const platform::Lstatted* known = nullptr);
    // Writes `length` bytes whose CRC-32 is `crc` (the caller checked it).
    bool Write(const std::uint8_t* data, std::size_t length, std::uint32_t crc);
    // The CRC-32 of everything written.
    std::uint32_t Crc() const { return crc_; }
    // A file rebuilt from a delta stream: bytes written and ranges copied without their
    // CRC-32, which the caller checks for the whole file and then gives (SetCrc).
    bool WriteBytes(const std::uint8_t* data, std::size_t length);
    // Copies `length` bytes of the file open as `from`, from `offset`, within the kernel.
    enum class Copied { kDone, kRefused, kFailed };
    // kRefused when the kernel will not copy between the two (another file system, no such
    // call): nothing is written, and the caller writes the bytes itself. kFailed, with errno.
    Copied CopyFrom(int from, std::uint64_t offset, std::uint64_t length);
    void SetCrc(std::uint32_t crc) { crc_ = crc; }
    // Applies the stored status (none when it is all zeros) and closes the file, still under
    // its temporary name. With `mode` and `times` (a tree entry's), those are set instead of
    // the status's mode and times.
    bool Finish(std::span<const std::uint8_t, FILESTATUS3_SIZE> status, const mode_t* mode = nullptr,
                const struct timespec* times = nullptr);
    // Moves the finished file onto its name.
    bool Place();
    // The suffix of the temporary name: it is common::TempBeside(the path given to Open, suffix).
    common::TempSuffix Suffix() const;
    // Hands the finished file over to the caller, who now owns it.
    void Release() { temp_.clear(); }

private:
    void Discard();

    int fd_ = -1;
    platform::Root* root_ = nullptr;
    std::string final_;
    std::string temp_;
    bool hadOld_ = false;
    unsigned oldMode_ = 0;
    unsigned oldUid_ = 0, oldGid_ = 0;
    std::uint32_t crc_ = 0;
};

}  // namespace arc
