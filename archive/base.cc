/*
 * Turns base records into bytes and back, and decides whether an installed file is the base a
 * record names, so that delta blocks can be rebuilt from it. A check runs StartBaseCheck, HashBase
 * and FinishBaseCheck in that order on one BaseCheck, which carries the descriptor, the status and
 * the verdict from step to step. BaseFile::Open runs the three itself and keeps the descriptor of
 * a sound base. ExpandDeltaBlock then draws on that base through Read, which serves a small one
 * from memory and a larger one from disk. CheckedBases is shared between checks, read by the first
 * step and added to by the last.
 */
#include "archive/base.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "compress/crc32.h"
#include "common/endian.h"
#include "archive/output.h"
#include "compress/pak.h"
#include "archive/record.h"

// The hash fills bytes 12 to 43 of a record, so another digest size would shift the name fields
// behind it.
static_assert(ARC_BASE_HASH_SIZE == crypto_generichash_BYTES);

namespace arc {
namespace {

constexpr std::size_t kOffCrc = 8, kOffHash = 12, kOffNameLength = 44, kOffName = 46;
constexpr std::size_t kReadBlock = 128 << 10;


bool UsableName(std::string_view name) {
    return !name.empty() && name.size() <= NAME_MAX_STORED && AcceptableRelativeName(name);
}

// Picks the fastest implementations for this processor; once, before the first hash.
void InitHash() {
    // A local static is initialised once even when several threads arrive together, which matters
    // because HashBase may run on different threads.
    static const int ready = sodium_init();
    (void)ready;
}

bool Same(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

std::vector<std::uint8_t> EncodeBaseRecord(const BaseRecord& base) {
    // The name must be usable even when the record leaves it out.
    if (!UsableName(base.name)) return {};
    // The zero fill supplies the NUL behind the name, which is never written separately. A name of
    // 5 characters gives 47 + 5 = 52 bytes, with 6 stored as its length.
    std::vector<std::uint8_t> out(base.ownName ? kBaseOwnName : kBaseFixed + base.name.size(), 0);
    le::Store64(out.data(), base.length);
    le::Store32(out.data() + kOffCrc, base.crc);
    std::memcpy(out.data() + kOffHash, base.hash.data(), base.hash.size());
    if (base.ownName) return out;
    le::Store16(out.data() + kOffNameLength, static_cast<std::uint16_t>(base.name.size() + 1));
    std::memcpy(out.data() + kOffName, base.name.data(), base.name.size());
    return out;
}

bool ParseBaseRecord(std::span<const std::uint8_t> bytes, BaseRecord* base) {
    // The size alone tells the two forms apart: 44 bytes is below kBaseMin, which is 48.
    if (bytes.size() == kBaseOwnName) {
        base->length = le::Load64(bytes.data());
        base->crc = le::Load32(bytes.data() + kOffCrc);
        std::memcpy(base->hash.data(), bytes.data() + kOffHash, base->hash.size());
        base->name.clear();
        base->ownName = true;
        return true;
    }
    if (bytes.size() < kBaseMin || bytes.size() > kBaseMax) return false;
    const std::size_t nameLength = le::Load16(bytes.data() + kOffNameLength);
    // With 52 bytes the stored length must be 6, since 6 + 47 - 1 = 52. As the size is at least
    // 48, a length that passes is at least 2, so taking the NUL off leaves one character or more.
    if (nameLength + kBaseFixed - 1 != bytes.size() || bytes.back() != 0) return false;
    const std::string_view name(reinterpret_cast<const char*>(bytes.data() + kOffName), nameLength - 1);
    if (name.find('\0') != std::string_view::npos || !UsableName(name)) return false;
    // Fields are filled in after the last check, so a refused record leaves `*base` as it was.
    base->length = le::Load64(bytes.data());
    base->crc = le::Load32(bytes.data() + kOffCrc);
    std::memcpy(base->hash.data(), bytes.data() + kOffHash, base->hash.size());
    base->name = name;
    base->ownName = false;
    return true;
}

std::string BaseOutputName(std::string_view baseName, const char* destination) {
    if (!UsableName(baseName)) return {};
    std::string out;
    if (destination != nullptr) {
        out = destination;
        // An empty destination also gets a backslash, unlike a null one, which adds nothing.
        if (out.empty() || out.back() != '\\') out += '\\';
    }
    out += baseName;
    if (out.size() > OUTPUT_NAME_MAX) return {};
    return out;
}

void DigestBytes(std::span<const std::uint8_t> bytes, BaseRecord* base) {
    InitHash();
    base->length = bytes.size();
    base->crc = crc32::Of(bytes.data(), bytes.size());
    crypto_generichash(base->hash.data(), base->hash.size(), bytes.data(), bytes.size(), nullptr, 0);
}

// Reads by offset, leaving the descriptor's own position alone. `*base` is written at the end, so
// a failed read leaves it untouched.
bool DigestFile(int fd, BaseRecord* base) {
    InitHash();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBlock);
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, base->hash.size());
    // The CRC runs inverted from block to block and is turned back once at the end; an empty file
    // thus gets ~0xFFFFFFFF = 0.
    std::uint32_t running = 0xFFFFFFFFu;
    std::uint64_t length = 0;
    for (std::uint64_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer.get(), kReadBlock, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        const auto got = static_cast<std::size_t>(n);
        running = crc32::Update(running, buffer.get(), got);
        crypto_generichash_update(&state, buffer.get(), got);
        at += got;
        length = at;
    }
    crypto_generichash_final(&state, base->hash.data(), base->hash.size());
    base->length = length;
    base->crc = ~running;
    return true;
}

BaseFile::~BaseFile() { Close(); }

void BaseFile::Close() {
    fd_ = common::UniqueFd();
    size_ = 0;
    held_.reset();
}

// The change time is compared as well because a program can set the modification time back. The
// hash is part of the match because a file sound for one record need not be so for another.
bool CheckedBases::Knows(const std::string& hostPath, const struct stat& st,
                         const BaseHash& hash) const {
    for (const Checked& c : checked_)
        if (c.path == hostPath && c.dev == st.st_dev && c.ino == st.st_ino &&
            c.size == st.st_size && Same(c.mtime, st.st_mtim) && Same(c.ctime, st.st_ctim) &&
            c.hash == hash)
            return true;
    return false;
}

// A file noted again after a change leaves its older entry behind, which no longer matches the
// file's status.
void CheckedBases::Note(const std::string& hostPath, const struct stat& st, const BaseHash& hash) {
    checked_.push_back({hostPath, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, hash});
}

BaseCheck StartBaseCheck(platform::Root& root, const std::string& hostPath,
                         const BaseRecord& record, const CheckedBases* checked) {
    BaseCheck check;
    check.path = hostPath;
    check.record = record;
    // Never through a link, never waiting on a FIFO: what is not a regular file is not read.
    check.fd = common::UniqueFd(root.OpenRead(hostPath));
    if (!check.fd) return check;
    struct stat& st = check.st;
    if (::fstat(check.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return check;
    check.state = BaseState::kDiffers;
    if (static_cast<std::uint64_t>(st.st_size) != record.length) return check;
    const bool known = checked != nullptr && checked->Knows(hostPath, st, record.hash);
    // Provisional while `needsHash` is set: FinishBaseCheck may still lower it.
    check.state = BaseState::kSound;
    check.needsHash = !known;
    return check;
}

// Touches nothing but its own check, so separate checks can be hashed on separate threads without
// a lock.
void HashBase(BaseCheck& check) {
    if (check.needsHash) check.hashed = DigestFile(check.fd.get(), &check.found);
}

BaseState FinishBaseCheck(BaseCheck& check, CheckedBases* checked) {
    if (check.state != BaseState::kSound || !check.needsHash) return check.state;
    // Cleared so that a second call returns the settled state instead of judging and noting again.
    check.needsHash = false;
    // A base that could not be read through counts as missing, not as differing.
    if (!check.hashed) return check.state = BaseState::kMissing;
    const BaseRecord& found = check.found;
    if (found.length != check.record.length || found.crc != check.record.crc ||
        found.hash != check.record.hash)
        return check.state = BaseState::kDiffers;
    // The status noted was taken before the hashing, so a later write that alters it makes the
    // next lookup miss.
    if (checked != nullptr) checked->Note(check.path, check.st, check.record.hash);
    return BaseState::kSound;
}

BaseState BaseFile::Open(platform::Root& root, const std::string& hostPath,
                         const BaseRecord& record, CheckedBases* checked) {
    // Dropping the previous base first means a failed Open leaves nothing open and no held bytes
    // of another file.
    Close();
    BaseCheck check = StartBaseCheck(root, hostPath, record, checked);
    HashBase(check);
    if (FinishBaseCheck(check, checked) != BaseState::kSound) return check.state;
    fd_ = std::move(check.fd);
    size_ = record.length;
    st_ = check.st;
    record_ = record;
    return BaseState::kSound;
}

// Looks at the open descriptor, not the path, so a file since put in its place by a rename has no
// effect. When the status still matches, the whole file is hashed again.
bool BaseFile::Unchanged() {
    struct stat now{};
    if (!fd_ || ::fstat(fd_.get(), &now) != 0 || now.st_size != st_.st_size ||
        !Same(now.st_mtim, st_.st_mtim) || !Same(now.st_ctim, st_.st_ctim))
        return false;
    BaseRecord found;
    return DigestFile(fd_.get(), &found) && found.length == record_.length &&
           found.crc == record_.crc && found.hash == record_.hash;
}

namespace {

// Reads `length` bytes at `offset` whole; false when the file ends before them or fails.
bool ReadAt(int fd, std::uint64_t offset, std::uint8_t* p, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::pread(fd, p, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the file before the request was filled, a failure here.
        if (n <= 0) return false;
        p += n;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool BaseFile::Read(std::uint64_t offset, void* out, std::size_t length) {
    // Subtracting avoids the overflow that `offset + length` could have. With a size of 100 and an
    // offset of 90, a length of 10 passes and 11 is refused.
    if (!fd_ || offset > size_ || length > size_ - offset) return false;
    auto* p = static_cast<std::uint8_t*>(out);
    if (size_ > kHeld) return ReadAt(fd_.get(), offset, p, length);
    if (!held_ && !Hold()) return false;
    if (length > 0) std::memcpy(p, held_.get() + offset, length);
    return true;
}

// Once this has succeeded, Read no longer changes `held_`, which is what lets threads share it. A
// base above kHeld needs no preparation, as its reads carry their own offsets.
bool BaseFile::Hold() {
    if (!fd_) return false;
    if (size_ > kHeld || held_) return true;
    auto whole = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(size_));
    if (!ReadAt(fd_.get(), 0, whole.get(), static_cast<std::size_t>(size_))) return false;
    // Set only after a complete read, so a failure leaves nothing partial to be served.
    held_ = std::move(whole);
    return true;
}

bool ExpandDeltaBlock(const std::uint8_t* block, DeltaBaseReader& base, std::uint8_t* out,
                      std::uint32_t* produced) {
    const std::uint32_t length = PakUncompressedLength(block);
    // The length comes from the block's head and is bounded before decoding, because `out` has
    // room for PAK_MAX_INPUT bytes.
    if (PakMethod(block) != PAK_METHOD_DELTA || length > PAK_MAX_INPUT) return false;
    const std::span<const std::uint8_t> payload(block + PAK_HEADER_SIZE, PakPayloadLength(block));
    if (DeltaDecodeBlock(payload, base, out, length) != DELTA_OK) return false;
    // On a mismatch `out` already holds the decoded bytes, but `*produced` is not set; callers
    // must go by the result.
    if (crc32::Of(out, length) != PakDataCrc(block)) return false;
    *produced = length;
    return true;
}

}  // namespace arc
