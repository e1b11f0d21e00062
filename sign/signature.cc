// The signature record: writing it behind a finished file, finding it at a file's end, and
// checking it against the bytes in front of it.
//
// The record is an ordinary record of the archive's signature and type REC_SIGNATURE whose
// block is stored (method 0). Its payload:
//
//   offset  size  content
//   0       42    the signer's public key: "Ed", key ID (8), Ed25519 key (32), the bytes of
//                 the base64 line of minisign's .pub file
//   42      n     the signature as minisign's .minisig file holds it: four lines, each ending
//                 in "\n"
//   42+n    4     the record's length, 14 + 20 + the payload's length, so that the record can
//                 be found from the end of the file
//   46+n    4     "MKSG"
//
// The signed bytes are every byte of the file in front of the record's header.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/names.h"
#include "common/endian.h"
#include "archive/mendarc.h"
#include "sign/mendsign.h"
#include "platform/os2.h"
#include "compress/pak.h"
#include "archive/record.h"
#include "sign/sign_internal.h"
#include "sign/signature_io.h"

namespace sign {
namespace {

constexpr std::size_t kBlockHead = PAK_HEADER_SIZE;
// These sizes also fix the offsets inside the payload. The key blob is 2 + 8 + 32 = 42 bytes and
// the signature blob 2 + 8 + 64 = 74, so the signature text starts 42 bytes into the payload.
constexpr std::size_t kKeyBlob = 2 + SIGN_KEY_ID_SIZE + SIGN_PUBLIC_KEY_SIZE;
constexpr std::size_t kSigBlob = 2 + SIGN_KEY_ID_SIZE + SIGN_SIGNATURE_SIZE;
constexpr std::size_t kFooter = 8;
constexpr std::uint8_t kTag[4] = {'M', 'K', 'S', 'G'};
// The shortest length a record may claim: both headers, the key blob and the footer around an
// empty text. ParseTail checks it first, so its later subtractions of these sizes cannot wrap
// below zero.
constexpr std::size_t kMinRecord = RECORDHEADER_SIZE + kBlockHead + kKeyBlob + kFooter;
constexpr std::size_t kHashSize = crypto_generichash_BYTES_MAX;  // 64: BLAKE2b-512
constexpr const char* kUntrusted = "untrusted comment: ";
constexpr const char* kTrusted = "trusted comment: ";

// Returns false so that a failing check can set its reason and leave in one statement. ParseTail
// ignores the result and returns Found::kBad itself.
bool Bad(std::string* why, const char* what) {
    if (why != nullptr) *why = what;
    return false;
}

// Splits the signature text and decodes both signatures into `*out` without checking either; that
// is left to Verify. `out->global` may already be written when a later check fails, so a false
// result leaves `*out` only partly filled.
bool ParseText(std::string_view text, const SignPublicKey& signer, Parsed* out,
               std::string* why) {
    std::string_view lines[4];
    // Each line must end in "\n" and nothing may follow the fourth: "a\nb\nc\nd\n" passes, while
    // the same text without its last line end, or with a fifth line, is refused.
    for (std::string_view& line : lines) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return Bad(why, "signature text is not four lines");
        line = text.substr(0, end);
        text.remove_prefix(end + 1);
    }
    if (!text.empty()) return Bad(why, "signature text is not four lines");
    if (!lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return Bad(why, "signature text lacks its comments");
    std::uint8_t sigBlob[kSigBlob];
    // The capital 'D' marks a signature over the hash of the data. Only that form can be checked
    // here, since Verify is given the 64-byte hash and not the file's bytes.
    if (!FromBase64(lines[1], sigBlob, sizeof sigBlob) || sigBlob[0] != 'E' || sigBlob[1] != 'D')
        return Bad(why, "not a prehashed Ed25519 signature");
    if (std::memcmp(sigBlob + 2, signer.id, SIGN_KEY_ID_SIZE) != 0)
        return Bad(why, "signature and key name different key IDs");
    if (!FromBase64(lines[3], out->global, sizeof out->global))
        return Bad(why, "unreadable comment signature");
    // The prefix is cut off because the second signature covers only the text behind it, as
    // AppendSignature signs it.
    const std::string_view comment = lines[2].substr(std::strlen(kTrusted));
    if (comment.size() > SIGN_COMMENT_MAX || comment.find('\r') != std::string_view::npos)
        return Bad(why, "trusted comment too long");
    std::memcpy(out->signature, sigBlob + 2 + SIGN_KEY_ID_SIZE, SIGN_SIGNATURE_SIZE);
    out->trustedComment = comment;
    return true;
}

}  // namespace

// Looks for the record at the end of `tail`, whose last byte must be the file's last. Until the
// footer and the record header agree, the answer is kNone, an unsigned file; after that each
// failed check is kBad. `recordLength` is set before the first kBad, so callers can work out the
// signed length in both remaining cases.
Found ParseTail(const std::uint8_t* tail, std::size_t size, std::uint16_t firstTwo,
                bool firstKnown, Parsed* out, std::string* why) {
    // The size test comes first because it also keeps the reads of the tag and the footer inside
    // the buffer.
    if (size < kMinRecord || std::memcmp(tail + size - 4, kTag, 4) != 0) return Found::kNone;
    const std::uint32_t length = le::Load32(tail + size - kFooter);
    // The upper bound keeps `rec` inside the buffer, and the lower one guarantees room for both
    // headers, the key and the footer, so everything read below lies within the record.
    if (length < kMinRecord || length > size) return Found::kNone;
    const std::uint8_t* rec = tail + size - length;
    const arc::RecordHeader h = arc::DecodeRecordHeader(
        std::span<const std::uint8_t, RECORDHEADER_SIZE>(rec, RECORDHEADER_SIZE));
    // The sum is taken in 64 bits, so a stored length near the 32-bit limit cannot wrap round to
    // match `length`.
    if (h.recordType != REC_SIGNATURE ||
        std::uint64_t{h.storedLength} + RECORDHEADER_SIZE != length)
        return Found::kNone;
    // From here on the record is there: whatever is wrong with it is damage.
    out->recordLength = length;
    const std::uint16_t signature = h.signature;
    // With the 14-byte record header and the 20-byte block head, a record of 400 bytes has a
    // payload of 366, of which 366 - 42 - 8 = 316 are signature text.
    const auto payload = static_cast<std::uint32_t>(length - RECORDHEADER_SIZE - kBlockHead);
    if (signature != SIG_PATCH && signature != SIG_ARCHIVE) {
        Bad(why, "signature record of no archive");
        return Found::kBad;
    }
    // A plain archive begins with its first record's signature, a patch with its header. A
    // file that is the record alone begins with the record itself.
    const bool archive = firstKnown ? firstTwo == SIG_ARCHIVE : signature == SIG_ARCHIVE;
    if ((signature == SIG_ARCHIVE) != archive) {
        Bad(why, "signature record of another kind of archive");
        return Found::kBad;
    }
    // The uncompressed length counts the payload alone, whereas the stored length matched above
    // also includes the block head.
    if (h.reserved != 0 || h.lastFlag != 0 || h.uncompressedLength != payload) {
        Bad(why, "signature record header unsound");
        return Found::kBad;
    }
    const std::uint8_t* block = rec + RECORDHEADER_SIZE;
    const std::uint8_t* data = block + kBlockHead;
    // The head's payload length first: the check reads as many bytes as it gives. A sound
    // stored block's payload is its data, so both CRCs are the data's.
    if (PakPayloadLength(block) != payload || PakCheck(block) != PAK_OK ||
        PakMethod(block) != PAK_METHOD_STORED || PakLevel(block) != 0 ||
        PakUncompressedLength(block) != payload || PakDataCrc(block) != CrcBuffer(data, payload)) {
        Bad(why, "signature block unsound");
        return Found::kBad;
    }
    if (data[0] != 'E' || data[1] != 'd') {
        Bad(why, "signer's key is no Ed25519 key");
        return Found::kBad;
    }
    std::memcpy(out->signer.id, data + 2, SIGN_KEY_ID_SIZE);
    std::memcpy(out->signer.key, data + 2 + SIGN_KEY_ID_SIZE, SIGN_PUBLIC_KEY_SIZE);
    if (le::Load32(data + payload - kFooter) != length) {
        Bad(why, "signature record length unsound");
        return Found::kBad;
    }
    // A record of the minimum length gives an empty text here, which ParseText then refuses.
    out->text.assign(reinterpret_cast<const char*>(data + kKeyBlob), payload - kKeyBlob - kFooter);
    if (!ParseText(out->text, out->signer, out, why)) return Found::kBad;
    return Found::kRecord;
}

// Both signatures must verify with the signer's key. The first covers the hash of the file's
// bytes; the second covers the 64 raw bytes of the first followed by the trusted comment, which
// ties the comment to this one signature. AppendSignature joins them in the same order.
bool Verify(const Parsed& parsed, const std::uint8_t (&hash)[64]) {
    if (crypto_sign_verify_detached(parsed.signature, hash, sizeof hash, parsed.signer.key) != 0)
        return false;
    std::string message(reinterpret_cast<const char*>(parsed.signature), SIGN_SIGNATURE_SIZE);
    message += parsed.trustedComment;
    return crypto_sign_verify_detached(parsed.global,
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), parsed.signer.key) == 0;
}

// ---- Reading a file through once ----

TailHasher::TailHasher() { crypto_generichash_init(&state_, nullptr, 0, kHashSize); }

// Takes the file in pieces of whatever size and holds back its end, because where the signed bytes
// stop is known only once the record at the end has been parsed. At each return, the bytes already
// hashed followed by `tail_` are exactly what has been fed.
void TailHasher::Feed(const std::uint8_t* data, std::size_t size) {
    if (total_ < 2) {
        // The first two bytes may arrive in separate calls: after a call with one byte `total_` is
        // 1, so the next call's first byte goes to `first_[1]`.
        for (std::size_t i = 0; i < size && total_ + i < 2; ++i) first_[total_ + i] = data[i];
    }
    total_ += size;
    tail_.insert(tail_.end(), data, data + size);
    // Trimming waits until two records' worth has gathered, so the costly move to the front
    // happens at most once per kMaxRecord bytes fed. With 2 * kMaxRecord + 5 bytes held,
    // kMaxRecord + 5 are hashed and the last kMaxRecord stay.
    if (tail_.size() >= 2 * kMaxRecord) {
        const std::size_t hashed = tail_.size() - kMaxRecord;
        crypto_generichash_update(&state_, tail_.data(), hashed);
        tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(hashed));
    }
}

// Hashes the held-back bytes except the last `keep`, which must not exceed the tail's size;
// ParseTail ensures that for a record length it returns. The hash state is finished here, so a
// hasher gives one hash and takes no more data afterwards.
void TailHasher::Finish(std::size_t keep, std::uint8_t (&hash)[64]) {
    crypto_generichash_update(&state_, tail_.data(), tail_.size() - keep);
    crypto_generichash_final(&state_, hash, sizeof hash);
}

// Reads from the descriptor's current position to its end, leaving the position there. A `copy` of
// -1 means no copy is made.
bool ReadAll(int in, int copy, TailHasher* hasher, std::string* why) {
    constexpr std::size_t kChunk = 1 << 20;
    std::vector<std::uint8_t> buf(kChunk);
    for (;;) {
        const ssize_t got = ::read(in, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Bad(why, std::strerror(errno));
        if (got == 0) return true;
        const auto n = static_cast<std::size_t>(got);
        // The copy and the hash are both fed from this one buffer, so they hold the same bytes
        // even if the input file changes meanwhile.
        if (copy >= 0 && !WriteAll(copy, buf.data(), n)) {
            *why = std::string("cannot copy the file: ") + std::strerror(errno);
            return false;
        }
        hasher->Feed(buf.data(), n);
    }
}

// Carries on after a short write until everything is out. A write that returns 0 counts as a
// failure, since retrying it could loop for ever.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// Judges a file that has been fed to `hasher` completely. The record is parsed before the hash is
// finished, because its length says how many trailing bytes to leave out. It finishes the hasher,
// so it can run only once on each.
SignInfo Judge(TailHasher& hasher, const std::vector<SignPublicKey>* trusted) {
    SignInfo info;
    Parsed parsed;
    const std::vector<std::uint8_t>& tail = hasher.Tail();
    const Found found = ParseTail(tail.data(), tail.size(), hasher.FirstTwo(),
                                  hasher.Total() >= 2, &parsed, &info.why);
    if (found == Found::kNone) {
        info.status = SIGN_UNSIGNED;
        return info;
    }
    info.signer = parsed.signer;
    // This is also the record's offset: in a file of 10,000 bytes with a record of 400, the first
    // 9,600 are signed.
    info.signedBytes = hasher.Total() - parsed.recordLength;
    // The signer copied above may still be all zeros here, when the record failed before its key
    // was read.
    if (found == Found::kBad) {
        info.status = SIGN_INVALID;
        return info;
    }
    info.trustedComment = parsed.trustedComment;
    info.signatureText = parsed.text;
    std::uint8_t hash[64];
    hasher.Finish(parsed.recordLength, hash);
    if (!Verify(parsed, hash)) {
        info.status = SIGN_INVALID;
        info.why = "signature does not match the signed bytes";
        return info;
    }
    info.status = SIGN_VALID;
    if (trusted != nullptr) {
        // Trust needs an equal key ID as well as equal key bytes, as the comparison covers both.
        // An empty list gives SIGN_UNTRUSTED, while a null one leaves SIGN_VALID.
        info.status = SIGN_UNTRUSTED;
        for (const SignPublicKey& key : *trusted)
            if (key == parsed.signer) info.status = SIGN_TRUSTED;
    }
    return info;
}

}  // namespace sign

std::string SignDefaultComment(std::string_view fileName) {
    std::string name;
    // A tab in the name would look like a field separator, and a line end would make
    // AppendSignature refuse the comment.
    for (char c : fileName) name += common::IsControl(c) ? '_' : c;
    std::string comment = "timestamp:" + std::to_string(static_cast<long long>(std::time(nullptr))) +
                          "\tfile:" + name + "\thashed";
    // Cutting to the limit lets AppendSignature accept the comment however long the name is; what
    // is lost is the end of the text.
    if (comment.size() > SIGN_COMMENT_MAX) comment.resize(SIGN_COMMENT_MAX);
    return comment;
}

namespace {

// Hashes the whole file, signs the hash, wraps key and signature text in a stored block and writes
// the record behind the last byte. The same descriptor serves for reading and writing: ReadAll
// leaves it at the end of the file, so the record lands there without a seek.
bool AppendSignature(const char* path, const SignSecretKey& key, std::string_view trustedComment,
                     std::string* why) {
    using namespace sign;
    if (!Ready()) return Bad(why, "the cryptographic library cannot start");
    // A line end inside the comment would break the four-line layout that ParseText counts on.
    if (trustedComment.size() > SIGN_COMMENT_MAX ||
        trustedComment.find_first_of("\r\n") != std::string_view::npos)
        return Bad(why, "trusted comment too long or of several lines");
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return Bad(why, std::strerror(errno));
    // Closes the file on each early return and when something throws.
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};

    // Everything the file holds is signed: hash it through once.
    TailHasher hasher;
    if (!ReadAll(fd, -1, &hasher, why)) return false;
    std::uint8_t hash[64];
    // Nothing is kept out, as the record does not exist yet. A check later passes the record's
    // length instead and so hashes the same bytes.
    hasher.Finish(0, hash);

    std::uint8_t sigBlob[kSigBlob];
    sigBlob[0] = 'E', sigBlob[1] = 'D';
    std::memcpy(sigBlob + 2, key.id, SIGN_KEY_ID_SIZE);
    std::uint8_t* signature = sigBlob + 2 + SIGN_KEY_ID_SIZE;
    crypto_sign_detached(signature, nullptr, hash, sizeof hash, key.key);
    std::string message(reinterpret_cast<const char*>(signature), SIGN_SIGNATURE_SIZE);
    message += trustedComment;
    std::uint8_t global[SIGN_SIGNATURE_SIZE];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), key.key);

    const SignPublicKey pub = key.Public();
    const std::string text = std::string(kUntrusted) + "signature from mendpack, key ID " +
                             SignKeyIdText(key.id) + "\n" + Base64(sigBlob, sizeof sigBlob) +
                             "\n" + kTrusted + std::string(trustedComment) + "\n" +
                             Base64(global, sizeof global) + "\n";
    std::vector<std::uint8_t> payload;
    payload.push_back('E');
    // The small 'd' marks a key, the capital 'D' above a prehashed signature; ParseTail and
    // ParseText each insist on their own.
    payload.push_back('d');
    payload.insert(payload.end(), pub.id, pub.id + SIGN_KEY_ID_SIZE);
    payload.insert(payload.end(), pub.key, pub.key + SIGN_PUBLIC_KEY_SIZE);
    payload.insert(payload.end(), text.begin(), text.end());
    // The footer is not in the payload yet, so its size is added by hand. A trusted comment of 40
    // bytes makes a text of 316, so the payload is 42 + 316 = 358 and the length 14 + 20 + 358 + 8
    // = 400.
    const auto length =
        static_cast<std::uint32_t>(RECORDHEADER_SIZE + kBlockHead + payload.size() + kFooter);
    payload.resize(payload.size() + kFooter);
    le::Store32(payload.data() + payload.size() - kFooter, length);
    std::memcpy(payload.data() + payload.size() - 4, kTag, 4);

    void* block = nullptr;
    // The payload has to be stored as it is: the footer must be the file's last eight bytes for
    // ParseTail to find it.
    if (PakCompress(payload.data(), static_cast<std::uint32_t>(payload.size()), &block, PAK_STORE,
                    1) != PAK_OK)
        return Bad(why, "cannot build the signature record");
    const DosMemory owned(block);
    std::vector<std::uint8_t> record(RECORDHEADER_SIZE);
    arc::RecordHeader h;
    h.signature = hasher.Total() >= 2 && hasher.FirstTwo() == SIG_ARCHIVE ? SIG_ARCHIVE : SIG_PATCH;
    h.recordType = REC_SIGNATURE;
    h.uncompressedLength = static_cast<std::uint32_t>(payload.size());
    // Adding the record header's size to this gives `length` again, the equality by which
    // ParseTail recognises the record.
    h.storedLength = static_cast<std::uint32_t>(kBlockHead + payload.size());
    arc::EncodeRecordHeader(
        h, std::span<std::uint8_t, RECORDHEADER_SIZE>(record.data(), RECORDHEADER_SIZE));
    const auto* b = static_cast<const std::uint8_t*>(block);
    record.insert(record.end(), b, b + kBlockHead + payload.size());

    // Success is reported only after the sync. A failure can leave part of the record behind the
    // file's bytes, which is why the caller has to discard the file.
    if (!WriteAll(fd, record.data(), record.size()) || ::fsync(fd) != 0)
        return Bad(why, std::strerror(errno));
    // The descriptor is taken from the closer first, so that it is not closed a second time and
    // the result of this close can be reported.
    closer.fd = -1;
    if (::close(fd) != 0) return Bad(why, std::strerror(errno));
    return true;
}

// Fills a hasher in one of two ways. A regular file that is only to be parsed has its ends read
// directly; anything else, a pipe included, is read through from start to end.
SignInfo CheckFile(const char* path, const std::vector<SignPublicKey>* trusted, bool parseOnly) {
    using namespace sign;
    SignInfo info;
    if (!Ready()) {
        info.status = SIGN_UNREADABLE;
        info.why = "the cryptographic library cannot start";
        return info;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        info.status = SIGN_UNREADABLE;
        info.why = std::strerror(errno);
        return info;
    }
    TailHasher hasher;
    struct stat st {};
    bool read = false;
    if (parseOnly && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Only the first two bytes and the last record's worth are needed.
        const auto size = static_cast<std::uint64_t>(st.st_size);
        std::uint8_t first[2] = {};
        const std::uint64_t tail = size < kMaxRecord ? size : kMaxRecord;
        std::vector<std::uint8_t> bytes(tail);
        // An empty file passes, since reading zero bytes returns the zero expected, and comes out
        // as unsigned. A file that shrank after its size was taken gives a short read and counts
        // as unreadable.
        read = (size < 2 || ::pread(fd, first, 2, 0) == 2) &&
               ::pread(fd, bytes.data(), tail, static_cast<off_t>(size - tail)) ==
                   static_cast<ssize_t>(tail);
        // The hasher gets the full size although the middle was never read, so the record's offset
        // still comes out right. It cannot give a hash of the file.
        if (read) hasher.SetTail(first, size, std::move(bytes));
    } else {
        read = ReadAll(fd, -1, &hasher, &info.why);
    }
    ::close(fd);
    if (!read) {
        info.status = SIGN_UNREADABLE;
        if (info.why.empty()) info.why = "cannot read the file";
        return info;
    }
    // Judge finishes the hash, so parsing only must not go that way: a hasher filled through
    // SetTail lacks the bytes in between.
    if (!parseOnly) return Judge(hasher, trusted);
    Parsed parsed;
    const std::vector<std::uint8_t>& tail = hasher.Tail();
    const Found found = ParseTail(tail.data(), tail.size(), hasher.FirstTwo(),
                                  hasher.Total() >= 2, &parsed, &info.why);
    // Parsing only: a sound record counts as valid, its signatures unchecked.
    info.status = found == Found::kNone ? SIGN_UNSIGNED
                  : found == Found::kBad ? SIGN_INVALID
                                         : SIGN_VALID;
    // For an unsound record these hold whatever was parsed before the failing check; the rest keep
    // their defaults.
    if (found != Found::kNone) {
        info.signer = parsed.signer;
        info.signedBytes = hasher.Total() - parsed.recordLength;
        info.trustedComment = parsed.trustedComment;
        info.signatureText = parsed.text;
    }
    return info;
}

}  // namespace

// The entry points: nothing thrown inside (memory running out) leaves the library.
bool SignAppend(const char* path, const SignSecretKey& key, std::string_view trustedComment,
                std::string* why) {
    // An exception passing through AppendSignature still closes the file, by its closer.
    try {
        return AppendSignature(path, key, trustedComment, why);
    } catch (...) {
        if (why != nullptr) *why = "out of memory";
        return false;
    }
}

SignInfo SignCheckFile(const char* path, const std::vector<SignPublicKey>* trusted,
                       bool parseOnly) {
    try {
        return CheckFile(path, trusted, parseOnly);
    } catch (...) {
        SignInfo info;
        info.status = SIGN_UNREADABLE;
        return info;
    }
}
