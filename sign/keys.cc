// Keys in minisign's text formats: generating, writing, reading, decrypting.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/endian.h"
#include "sign/mendsign.h"
#include "sign/sign_internal.h"

namespace {

constexpr std::size_t kPublicBlob = 2 + SIGN_KEY_ID_SIZE + SIGN_PUBLIC_KEY_SIZE;  // 42
// Secret key blob: sig alg (2), kdf alg (2), checksum alg (2), salt (32), opslimit (8),
// memlimit (8), then the encrypted part: key ID (8), secret key (64), checksum (32).
constexpr std::size_t kSaltAt = 6;
constexpr std::size_t kSaltSize = 32;
constexpr std::size_t kOpsAt = kSaltAt + kSaltSize;
constexpr std::size_t kMemAt = kOpsAt + 8;
constexpr std::size_t kKeyPartAt = kMemAt + 8;  // 54
constexpr std::size_t kChecksumSize = 32;
// These three are encrypted as one run, so the stream derived from a password must have exactly
// this length.
constexpr std::size_t kKeyPart = SIGN_KEY_ID_SIZE + SIGN_SECRET_KEY_SIZE + kChecksumSize;  // 104
constexpr std::size_t kSecretBlob = kKeyPartAt + kKeyPart;  // 158


// BLAKE2b-256 of "Ed", the key ID and the secret key: the checksum of a secret key file.
void KeyChecksum(const SignSecretKey& key, std::uint8_t (&out)[kChecksumSize]) {
    // The pieces are hashed as if they stood in one buffer, without making a joined copy of the
    // secret key.
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, kChecksumSize);
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>("Ed"), 2);
    crypto_generichash_update(&st, key.id, sizeof key.id);
    crypto_generichash_update(&st, key.key, sizeof key.key);
    crypto_generichash_final(&st, out, kChecksumSize);
}

// Lines of `text` without their line ends ("\n" or "\r\n").
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // "a\r\n\nb\n" gives "a", "" and "b": an empty line in the middle is kept, and a final line
    // end adds none. The views point into the caller's text and must not outlive it.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Returns false so that a caller can set the reason and leave in one statement; a null `why` drops
// the reason.
bool Fail(std::string* why, const char* what) {
    if (why != nullptr) *why = what;
    return false;
}

// Reads a small text file whole through an open descriptor.
bool ReadSmall(int fd, std::string* text) {
    // 1 MiB, and a file of exactly that size still passes. On failure `text` keeps what was read
    // so far, so a caller reading a secret has to wipe it then too.
    constexpr std::size_t kMax = 1 << 20;
    char buf[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        text->append(buf, static_cast<std::size_t>(got));
        if (text->size() > kMax) return false;
    }
}

}  // namespace

namespace sign {

bool Ready() {
    // sodium_init gives 0 the first time, 1 when the library is already set up and -1 on failure.
    // The static makes the call happen once, and its outcome stands for the rest of the run.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string Base64(const std::uint8_t* data, std::size_t size) {
    // The length counts a closing NUL, which the resize below drops: 42 bytes need 57 here and end
    // as 56 characters.
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

bool FromBase64(std::string_view text, std::uint8_t* out, std::size_t size) {
    std::size_t got = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &got, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    // Given an end pointer, sodium_base642bin succeeds even when it stops at a foreign character,
    // so success alone proves little. The text must be used up and must fill `out` exactly; a
    // shorter one decodes without error but fails here.
    return got == size && end == text.data() + text.size();
}

}  // namespace sign

SignSecretKey::~SignSecretKey() {
    // sodium_memzero is not optimized away, as a plain memset of a dying object may be.
    sodium_memzero(key, sizeof key);
    sodium_memzero(id, sizeof id);
}

SignPublicKey SignSecretKey::Public() const {
    SignPublicKey pub;
    std::memcpy(pub.id, id, sizeof id);
    // libsodium's 64-byte Ed25519 secret key is the 32-byte seed followed by the 32-byte public
    // key.
    std::memcpy(pub.key, key + 32, SIGN_PUBLIC_KEY_SIZE);
    return pub;
}

std::string SignKeyIdText(const std::uint8_t (&id)[SIGN_KEY_ID_SIZE]) {
    char text[17];
    // The ID is read as a little-endian number, so its last byte is printed first: bytes 01 00 00
    // 00 00 00 00 00 give 0000000000000001.
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(le::Load64(id)));
    return text;
}

bool SignGenerateKey(SignSecretKey* key) {
    if (!sign::Ready()) return false;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    if (crypto_sign_keypair(pk, key->key) != 0) return false;
    // The ID is random and cannot be worked out from the key again, so both have to be stored
    // together.
    randombytes_buf(key->id, sizeof key->id);
    return true;
}

std::string SignPublicKeyText(const SignPublicKey& key) {
    std::uint8_t blob[kPublicBlob];
    blob[0] = 'E', blob[1] = 'd';
    std::memcpy(blob + 2, key.id, SIGN_KEY_ID_SIZE);
    std::memcpy(blob + 2 + SIGN_KEY_ID_SIZE, key.key, SIGN_PUBLIC_KEY_SIZE);
    return "untrusted comment: minisign public key " + SignKeyIdText(key.id) + "\n" +
           sign::Base64(blob, sizeof blob) + "\n";
}

std::string SignSecretKeyText(const SignSecretKey& key) {
    // Salt, opslimit and memlimit stay zero, since no password is involved.
    std::uint8_t blob[kSecretBlob] = {};
    // The length is given because the literal holds NULs. The two zero bytes at offset 2 are what
    // SignParseSecretKey takes for an unencrypted key.
    std::memcpy(blob, "Ed\0\0B2", 6);  // no KDF: the key is kept unencrypted
    std::memcpy(blob + kKeyPartAt, key.id, SIGN_KEY_ID_SIZE);
    std::memcpy(blob + kKeyPartAt + SIGN_KEY_ID_SIZE, key.key, SIGN_SECRET_KEY_SIZE);
    std::uint8_t sum[kChecksumSize];
    KeyChecksum(key, sum);
    std::memcpy(blob + kKeyPartAt + SIGN_KEY_ID_SIZE + SIGN_SECRET_KEY_SIZE, sum, kChecksumSize);
    std::string text = "untrusted comment: mendpack secret key " + SignKeyIdText(key.id) +
                       ", unencrypted\n" + sign::Base64(blob, sizeof blob) + "\n";
    // Only the binary copy is wiped; the returned text still holds the secret in base64, and
    // wiping it is up to the caller.
    sodium_memzero(blob, sizeof blob);
    return text;
}

bool SignParsePublicKeys(std::string_view text, std::vector<SignPublicKey>* keys,
                         std::string* why) try {
    // One bad line fails the whole text, and `keys` may then hold those read before it, so the
    // list counts only when true is returned.
    keys->clear();
    for (std::string_view line : Lines(text)) {
        if (line.empty() || line.starts_with("untrusted comment:")) continue;
        std::uint8_t blob[kPublicBlob];
        if (!sign::FromBase64(line, blob, sizeof blob) || blob[0] != 'E' || blob[1] != 'd')
            return Fail(why, "not a public key in minisign's format");
        SignPublicKey key;
        std::memcpy(key.id, blob + 2, SIGN_KEY_ID_SIZE);
        std::memcpy(key.key, blob + 2 + SIGN_KEY_ID_SIZE, SIGN_PUBLIC_KEY_SIZE);
        keys->push_back(key);
    }
    if (keys->empty()) return Fail(why, "holds no public key");
    return true;
} catch (...) {
    return Fail(why, "out of memory");
}

bool SignParseSecretKey(std::string_view text, SignPasswordFn password, void* context,
                        SignSecretKey* key, std::string* why) try {
    if (!sign::Ready()) return Fail(why, "the cryptographic library cannot start");
    std::string_view body;
    for (std::string_view line : Lines(text)) {
        if (line.empty() || line.starts_with("untrusted comment:")) continue;
        // Exactly one line may carry the key. With none, `body` stays empty and fails the length
        // check in FromBase64.
        if (!body.empty()) return Fail(why, "not a secret key in minisign's format");
        body = line;
    }
    std::uint8_t blob[kSecretBlob];
    // Wipes the blob on every way out from here on, early returns and exceptions included.
    struct Wipe {
        std::uint8_t* p;
        std::size_t n;
        ~Wipe() { sodium_memzero(p, n); }
    } wipe{blob, sizeof blob};
    if (!sign::FromBase64(body, blob, sizeof blob) || std::memcmp(blob, "Ed", 2) != 0 ||
        std::memcmp(blob + 4, "B2", 2) != 0)
        return Fail(why, "not a secret key in minisign's format");

    const bool encrypted = std::memcmp(blob + 2, "Sc", 2) == 0;
    if (!encrypted && (blob[2] != 0 || blob[3] != 0))
        return Fail(why, "secret key encrypted in a way not known here");
    if (encrypted) {
        std::string pw;
        // The callback is asked only for an encrypted key, so an unencrypted one never causes a
        // prompt.
        if (password == nullptr || !password(&pw, context)) {
            sodium_memzero(pw.data(), pw.size());
            return Fail(why, "encrypted secret key, and no password was given");
        }
        std::uint8_t stream[kKeyPart];
        // Salt and both limits come from the file, so the derivation repeats the settings the key
        // was encrypted with. The memory limit decides how much is allocated, hence the hint in
        // the message below.
        const int rc = crypto_pwhash_scryptsalsa208sha256(
            stream, sizeof stream, pw.data(), pw.size(), blob + kSaltAt, le::Load64(blob + kOpsAt),
            static_cast<std::size_t>(le::Load64(blob + kMemAt)));
        sodium_memzero(pw.data(), pw.size());
        if (rc != 0) {
            sodium_memzero(stream, sizeof stream);
            return Fail(why, "cannot derive the key from the password (out of memory?)");
        }
        // XOR with the same stream undoes the encryption. A wrong password raises no error here;
        // it leaves noise that the checksum catches.
        for (std::size_t i = 0; i < kKeyPart; ++i) blob[kKeyPartAt + i] ^= stream[i];
        sodium_memzero(stream, sizeof stream);
    }
    // The caller's key is filled before it is checked, so its contents count only when true is
    // returned.
    std::memcpy(key->id, blob + kKeyPartAt, SIGN_KEY_ID_SIZE);
    std::memcpy(key->key, blob + kKeyPartAt + SIGN_KEY_ID_SIZE, SIGN_SECRET_KEY_SIZE);
    const std::uint8_t* stored = blob + kKeyPartAt + SIGN_KEY_ID_SIZE + SIGN_SECRET_KEY_SIZE;
    std::uint8_t sum[kChecksumSize];
    KeyChecksum(*key, sum);
    // minisign leaves the checksum of an unencrypted key zero; any other value must match.
    static const std::uint8_t kZero[kChecksumSize] = {};
    const bool unchecked = !encrypted && std::memcmp(stored, kZero, kChecksumSize) == 0;
    if (!unchecked && sodium_memcmp(stored, sum, kChecksumSize) != 0)
        return Fail(why, encrypted ? "wrong password, or a damaged secret key"
                                   : "damaged secret key: its checksum does not match");
    // The public half stored with the secret key must be the one its seed gives.
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // Only the first 32 bytes of the key, the seed, are read. `sk` becomes another copy of the
    // secret and is wiped as soon as the halves are compared.
    crypto_sign_seed_keypair(pk, sk, key->key);
    const bool halves = sodium_memcmp(pk, key->key + 32, sizeof pk) == 0;
    sodium_memzero(sk, sizeof sk);
    if (!halves) return Fail(why, "damaged secret key: its halves disagree");
    return true;
} catch (...) {
    return Fail(why, "out of memory");
}

bool SignPasswordFromTerminal(std::string* password, void* prompt) try {
    // The terminal is opened directly, so the prompt works while standard input and output are
    // redirected.
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return false;
    const char* text = prompt != nullptr ? static_cast<const char*>(prompt) : "Password: ";
    if (::write(tty, text, std::strlen(text)) < 0) {
        ::close(tty);
        return false;
    }
    // An exception after echo is switched off would skip the tcsetattr that restores it. The room
    // covers the 1024 bytes accepted below, so push_back never has to grow the string, which would
    // also leave copies behind.
    password->reserve(1025);  // nothing is allocated while the terminal does not echo
    termios saved{};
    const bool restore = ::tcgetattr(tty, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // The line end is still echoed, so later output starts on a new line although the password
        // stays hidden.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(tty, TCSANOW, &quiet);
    }
    bool ok = false;
    for (;;) {
        char c = 0;
        const ssize_t got = ::read(tty, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        // End of input or an error before the line end gives false, even if characters were typed.
        if (got <= 0) break;
        if (c == '\n' || c == '\r') {
            ok = true;
            break;
        }
        // Checked after the line end, so 1024 bytes followed by Enter pass and a 1025th byte
        // fails.
        if (password->size() >= 1024) break;
        password->push_back(c);
    }
    if (restore) ::tcsetattr(tty, TCSANOW, &saved);
    ::close(tty);
    return ok;
} catch (...) {
    return false;
}

namespace {

// Hands over a password read before, for SignParseSecretKey.
bool GivenPassword(std::string* password, void* context) {
    *password = *static_cast<const std::string*>(context);
    return true;
}

// What is wrong with the file behind `st` as a secret key or a password file, empty when
// nothing: it must be a regular file that neither its group nor others may read.
std::string UnfitPrivateFile(const struct stat& st, const char* what) {
    if (!S_ISREG(st.st_mode)) return std::string(what) + " is not a regular file";
    // Modes 0600 and 0400 pass; 0640 and 0604 are refused.
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        return std::string(what) + " may be read by its group or others (chmod 600 it)";
    return {};
}

}  // namespace

bool SignReadPasswordFile(const char* path, std::string* password, std::string* why) try {
    constexpr std::size_t kMax = 1024;
    // Not blocking on a FIFO: it is refused below as no regular file.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return Fail(why, std::strerror(errno));
    struct stat st {};
    // Examining the open descriptor rather than the path makes sure that the file checked is the
    // file read.
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return Fail(why, std::strerror(error));
    }
    if (const std::string unfit = UnfitPrivateFile(st, "password file"); !unfit.empty()) {
        ::close(fd);
        return Fail(why, unfit.c_str());
    }
    // Read into a buffer of its own, so that no copy of the password is left in memory freed.
    char buf[kMax + 2];
    std::size_t have = 0;
    bool ok = true;
    // Reads until a line end is in the buffer, the file ends or the buffer is full. The two bytes
    // beyond kMax leave room for "\r\n" after a password of full length.
    while (have < sizeof buf && std::memchr(buf, '\n', have) == nullptr) {
        const ssize_t got = ::read(fd, buf + have, sizeof buf - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    ::close(fd);
    const char* end = static_cast<const char*>(std::memchr(buf, '\n', have));
    // With 1024 bytes and "\r\n" the '\n' is at 1025, and dropping the '\r' leaves 1024, which
    // passes. Without a line end everything read is the password.
    std::size_t size = end != nullptr ? static_cast<std::size_t>(end - buf) : have;
    if (size > 0 && buf[size - 1] == '\r') --size;
    const char* problem = !ok           ? "cannot read the password file"
                          : size > kMax ? "password longer than 1024 bytes"
                          : size == 0   ? "no password on the first line of the password file"
                                        : nullptr;
    if (problem == nullptr) password->assign(buf, size);
    sodium_memzero(buf, sizeof buf);
    return problem == nullptr || Fail(why, problem);
} catch (...) {
    return Fail(why, "out of memory");
}

bool SignLoadSecretKey(const char* path, const std::string* password, SignSecretKey* key,
                       std::string* why) try {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before fstat could refuse it.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return Fail(why, std::strerror(errno));
    struct stat st {};
    std::string text;
    const bool examined = ::fstat(fd, &st) == 0;
    // Stays empty when fstat fails too; `examined` then keeps the file from being read, and the
    // general message is given.
    const std::string unfit = examined ? UnfitPrivateFile(st, "secret key") : std::string();
    const bool read = examined && unfit.empty() && ReadSmall(fd, &text);
    ::close(fd);
    if (!read) {
        // A read that failed midway may have left part of the key here.
        sodium_memzero(text.data(), text.size());
        return Fail(why, !unfit.empty() ? unfit.c_str() : "cannot read the secret key");
    }
    char prompt[] = "Password of the secret key: ";
    // A given password replaces the prompt. The const_cast only fits it through the void pointer;
    // GivenPassword reads it as const again.
    const bool ok =
        password != nullptr
            ? SignParseSecretKey(text, GivenPassword, const_cast<std::string*>(password), key, why)
            : SignParseSecretKey(text, SignPasswordFromTerminal, prompt, key, why);
    sodium_memzero(text.data(), text.size());
    return ok;
} catch (...) {
    return Fail(why, "out of memory");
}

bool SignLoadPublicKeys(const char* path, std::vector<SignPublicKey>* keys, std::string* why) try {
    // A public key is no secret, so neither permissions nor file type are checked, and a pipe can
    // supply the text as well.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Fail(why, std::strerror(errno));
    std::string text;
    const bool read = ReadSmall(fd, &text);
    ::close(fd);
    if (!read) return Fail(why, "cannot read the public key");
    return SignParsePublicKeys(text, keys, why);
} catch (...) {
    return Fail(why, "out of memory");
}
