/*
 * Keeps a list of records in a file below the root that can still be read after a write was cut
 * short. Each record carries its own hash, and reading takes records from the front until one is
 * incomplete or fails its check. The file is made in one synced step by WriteJournal, or piece by
 * piece through JournalFile's Create, Add and Close. AppendJournal adds one synced record to an
 * existing file, and ReadJournal loads the bytes for ParseJournal.
 */
#include "platform/journal.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/endian.h"
#include "platform/steps.h"
#include "platform/sync.h"

namespace platform {
namespace {

constexpr char kMagic[8] = {'M', 'K', 'J', 'R', 'N', 'L', '1', '\n'};
constexpr std::size_t kHead = 6;
constexpr std::size_t kCheck = 16;
// A journal names files; one larger than this is not ours.
constexpr std::size_t kMaxJournal = std::size_t{1} << 30;

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    std::uint8_t bytes[2];
    le::Store16(bytes, v);
    out.insert(out.end(), bytes, bytes + sizeof bytes);
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t bytes[4];
    le::Store32(bytes, v);
    out.insert(out.end(), bytes, bytes + sizeof bytes);
}

void Check(const std::uint8_t* bytes, std::size_t length, std::uint8_t* out) {
    crypto_generichash(out, kCheck, bytes, length, nullptr, 0);
}

}  // namespace

// Appends kind (2 bytes), payload length (4), payload and hash (16), so a 10-byte payload takes 32
// bytes. `out` may already hold records; the hash covers this one's head and payload alone.
void EncodeJournalRecord(const JournalRecord& record, std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    Put16(out, record.kind);
    Put32(out, static_cast<std::uint32_t>(record.payload.size()));
    out.insert(out.end(), record.payload.begin(), record.payload.end());
    std::uint8_t check[kCheck];
    Check(out.data() + start, out.size() - start, check);
    out.insert(out.end(), check, check + kCheck);
}

namespace {

// A write may take only part of the bytes or be interrupted by a signal, so it goes on from
// `done`. Empty input succeeds without a write.
bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Closes the descriptor on every return path; a function that hands it on first swaps in -1.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Creates the journal under `root` and writes its magic and `records`; the descriptor, or -1.
int Create(Root& root, const std::string& path, const std::vector<std::uint8_t>& records) {
    Place place;
    if (!root.Locate(path, &place)) return -1;
    // Must precede the openat: creating the file changes the folder's times, and RestoreTimes
    // needs the earlier ones.
    root.NoteChangeOf(path);
    // With O_EXCL a journal already there makes this fail instead of being overwritten.
    Descriptor file{::openat(place.dir(), place.name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.fd < 0) return -1;
    const std::vector<std::uint8_t> magic(kMagic, kMagic + sizeof kMagic);
    if (!WriteAll(file.fd, magic) || (!records.empty() && !WriteAll(file.fd, records))) return -1;
    return std::exchange(file.fd, -1);
}

}  // namespace

// The file is synced before its folder, so that after success both the contents and the name are
// on disk. `dir` has to be the folder holding `path`.
bool WriteJournal(Root& root, const std::string& dir, const std::string& path,
                  const std::vector<std::uint8_t>& records) {
    Step("journal", path);
    Descriptor file{Create(root, path, records)};
    if (file.fd < 0 || !SyncFile(file.fd)) return false;
    return root.SyncFolder(dir);
}

namespace {
// What a journal being written holds before it is written out.
constexpr std::size_t kJournalPiece = 1 << 20;
}  // namespace

JournalFile::~JournalFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool JournalFile::Create(Root& root, const std::string& path) {
    Step("journal", path);
    fd_ = platform::Create(root, path, {});
    return fd_ >= 0;
}

// True may mean only that the record is buffered; a write error can surface in a later Add or in
// Close.
bool JournalFile::Add(const JournalRecord& record) {
    if (fd_ < 0) return false;
    EncodeJournalRecord(record, pending_);
    return pending_.size() < kJournalPiece || Flush();
}

bool JournalFile::Flush() {
    const bool ok = WriteAll(fd_, pending_);
    pending_.clear();
    return ok;
}

bool JournalFile::Close() {
    if (fd_ < 0) return false;
    const bool written = Flush();
    // Its writeback started now, like a staged file's; close reports a late write error.
    if (written) StartWriteback(fd_);
    const int fd = std::exchange(fd_, -1);
    // close comes first in the condition so that it runs even when the flush failed.
    return (::close(fd) == 0) && written;
}

bool AppendJournal(Root& root, const std::string& path, const JournalRecord& record) {
    std::vector<std::uint8_t> bytes;
    EncodeJournalRecord(record, bytes);
    Step("journal", path);
    Place place;
    if (!root.Locate(path, &place)) return false;
    // Without O_CREAT a missing journal is an error. O_NONBLOCK keeps the open from waiting on a
    // FIFO, and the fstat below refuses whatever is not a regular file.
    Descriptor file{::openat(place.dir(), place.name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) return false;
    struct stat st{};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return WriteAll(file.fd, bytes) && SyncFile(file.fd);
}

JournalState ReadJournal(Root& root, const std::string& path, std::vector<JournalRecord>* records) {
    records->clear();
    Descriptor file{root.OpenRead(path)};
    if (file.fd < 0) return errno == ENOENT ? JournalState::kAbsent : JournalState::kUnreadable;
    struct stat st{};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return JournalState::kUnreadable;
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[64 << 10];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return JournalState::kUnreadable;
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
        // Checked while reading, since the file may grow; memory stays bounded by the limit plus
        // one buffer.
        if (bytes.size() > kMaxJournal) return JournalState::kUnreadable;
    }
    return ParseJournal(bytes, records);
}

JournalState ParseJournal(std::span<const std::uint8_t> bytes, std::vector<JournalRecord>* records) {
    records->clear();
    if (bytes.size() > kMaxJournal) return JournalState::kUnreadable;
    // A journal cut before its magic was complete holds no record.
    if (bytes.size() < sizeof kMagic) return JournalState::kRead;
    if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return JournalState::kUnreadable;
    std::size_t at = sizeof kMagic;
    while (bytes.size() - at >= kHead + kCheck) {
        const std::uint8_t* p = bytes.data() + at;
        const std::uint32_t length = le::Load32(p + 2);
        // The loop condition guarantees 22 bytes here, so the subtraction cannot wrap. With 40
        // bytes left, a length above 18 means a cut record.
        if (length > bytes.size() - at - kHead - kCheck) break;
        std::uint8_t check[kCheck];
        Check(p, kHead + length, check);
        // Past a failed check the length cannot be relied on to find the next record, so reading
        // stops and the earlier records stand.
        if (sodium_memcmp(check, p + kHead + length, kCheck) != 0) break;
        JournalRecord r;
        r.kind = le::Load16(p);
        r.payload.assign(p + kHead, p + kHead + length);
        records->push_back(std::move(r));
        at += kHead + length + kCheck;
    }
    return JournalState::kRead;
}

}  // namespace platform
