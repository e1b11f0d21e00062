// The base of a delta entry: the installed file its blocks are rebuilt from.
//
// A REC_DELTA_BASE record stands directly in front of the entry's REC_FILEINFO record. Its
// block expands to
//
//   offset size field
//   0      8    baseLength  the base's length in bytes
//   8      4    baseCrc     CRC-32 of the base
//   12     32   baseHash    BLAKE2b-256 (unkeyed) of the base
//   44     2    nameLength  n + 1
//   46     n+1  baseName    the base's name inside the installation and a NUL
//
// 47 + n bytes, n from 1 to NAME_MAX_STORED. The name is relative (backslashes between its
// parts, no ".." part, no control byte) and is looked up below the destination.
//
// A base whose name is the stored name of its entry may leave the name out: the record is then
// its first 44 bytes alone (baseLength, baseCrc, baseHash), and the base is named as the entry.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/beneath.h"
#include "delta/delta.h"
#include "archive/mendarc.h"
#include "archive/record.h"

namespace arc {

inline constexpr std::size_t kBaseFixed = 47;  // all but the name's characters
inline constexpr std::size_t kBaseMin = kBaseFixed + 1;
inline constexpr std::size_t kBaseMax = kBaseFixed + NAME_MAX_STORED;
inline constexpr std::size_t kBaseOwnName = 44;  // the record of a base named as its entry

using BaseHash = std::array<std::uint8_t, ARC_BASE_HASH_SIZE>;

struct BaseRecord {
    std::uint64_t length = 0;
    std::uint32_t crc = 0;
    BaseHash hash{};
    std::string name;
    // The base is named as its entry, and its record leaves the name out. Parsed, `name` stays
    // empty until the entry is read (the walker fills it in).
    bool ownName = false;
};

// The record's bytes; empty when the name is unusable.
std::vector<std::uint8_t> EncodeBaseRecord(const BaseRecord& base);
// False unless `bytes` are exactly one such record with a usable name.
bool ParseBaseRecord(std::span<const std::uint8_t> bytes, BaseRecord* base);

// The name the base is read under: the destination, a backslash unless it ends in one, and
// the base's name; without a destination the name itself. Empty when the name is refused.
std::string BaseOutputName(std::string_view baseName, const char* destination);

// The length, CRC-32 and hash of bytes in memory, or of an open file read from its start.
void DigestBytes(std::span<const std::uint8_t> bytes, BaseRecord* base);
bool DigestFile(int fd, BaseRecord* base);

enum class BaseState { kSound, kMissing, kDiffers };

// The bases found sound while an archive is open, as they were then (its status and the hash
// it was found to have): one found again unchanged needs no hashing. Each archive holds its
// own; opening or closing it forgets them.
class CheckedBases {
public:
    bool Knows(const std::string& hostPath, const struct stat& st, const BaseHash& hash) const;
    void Note(const std::string& hostPath, const struct stat& st, const BaseHash& hash);
    void Clear() { checked_.clear(); }

private:
    struct Checked {
        std::string path;
        dev_t dev;
        ino_t ino;
        off_t size;
        struct timespec mtime, ctime;
        BaseHash hash;
    };
    std::vector<Checked> checked_;
};

// The check of a base in three steps, so that several bases are hashed side by side:
// StartBaseCheck opens the file and judges what needs no reading (a file `checked` knows,
// unchanged, needs no hashing); HashBase reads and hashes it, on any thread; FinishBaseCheck
// judges the hash and notes a sound base in `checked`. BaseFile::Open takes the three steps at
// once. Without `checked` (null) every base is hashed.
struct BaseCheck {
    std::string path;
    BaseRecord record;
    common::UniqueFd fd;
    struct stat st{};
    BaseState state = BaseState::kMissing;
    bool needsHash = false, hashed = false;
    BaseRecord found;
};
// The base is reached through `root` and opened only when it is a regular file there: a
// link at its name, a FIFO, a device or a folder is a base that is missing.
BaseCheck StartBaseCheck(platform::Root& root, const std::string& hostPath,
                         const BaseRecord& record, const CheckedBases* checked);
void HashBase(BaseCheck& check);
BaseState FinishBaseCheck(BaseCheck& check, CheckedBases* checked);

// A base opened for reading and checked against its record.
class BaseFile final : public DeltaBaseReader {
public:
    BaseFile() = default;
    BaseFile(const BaseFile&) = delete;
    BaseFile& operator=(const BaseFile&) = delete;
    ~BaseFile() override;

    // Opens the file at `hostPath` and checks its length, CRC-32 and hash (unless `checked`
    // knows the same file, unchanged), noting it in `checked` when sound.
    BaseState Open(platform::Root& root, const std::string& hostPath, const BaseRecord& record,
                   CheckedBases* checked = nullptr);
    void Close();
    // Whether the open base still holds what its record names (its status as it was when
    // checked, and its hash): a rebuild that fails with a base that changed is the base's
    // doing, not the patch's.
    bool Unchanged();
    bool open() const { return static_cast<bool>(fd_); }
    // The open base, for copies within the kernel.
    int fd() const { return fd_.get(); }

    std::uint64_t Size() const override { return size_; }
    // Reads may come from several threads at once once Hold has been called.
    bool Read(std::uint64_t offset, void* out, std::size_t length) override;
    // Reads a small base whole now (Read does at its first call); false when reading fails.
    bool Hold();

private:
    common::UniqueFd fd_;
    std::uint64_t size_ = 0;
    struct stat st_{};
    BaseRecord record_;
    // A base of at most kHeld bytes is read whole at its first read and served from memory:
    // the decoder's copies are many and mostly short. A larger one is read where asked.
    static constexpr std::uint64_t kHeld = 2 << 20;
    std::unique_ptr<std::uint8_t[]> held_;
};

// Rebuilds the delta block `block` (read whole, head sound) from `base` into `out` (room for
// PAK_MAX_INPUT bytes) and checks its data CRC. False when it does not rebuild to the bytes
// its head records.
bool ExpandDeltaBlock(const std::uint8_t* block, DeltaBaseReader& base, std::uint8_t* out,
                      std::uint32_t* produced);

}  // namespace arc
