// Signed patches and archives: Ed25519 signatures (libsodium) over every byte of a file that
// precedes them, carried in a REC_SIGNATURE record at the end of the file.
//
// This library reads a file's bytes, not its records: it finds the signature record from the
// end of the file, hashes everything in front of it and checks the signature. The archive
// library passes the record over (it must be the file's last record); nothing here calls it.
//
// Keys and signatures use minisign's text formats, so keys made with minisign sign patches and
// the signature text a record carries is a .minisig file minisign checks (docs/format.md):
//   public key   "untrusted comment: ..." line, then base64 of "Ed", key ID (8), key (32)
//   secret key   "untrusted comment: ..." line, then base64 of "Ed", KDF ("Sc" or two zero
//                bytes), "B2", salt (32), opslimit (8), memlimit (8), and key ID (8), secret
//                key (64), checksum (32), these last three XORed with the scrypt stream of the
//                password when the KDF is "Sc"
//   signature    "untrusted comment: ..." line, base64 of "ED", key ID, Ed25519 signature of
//                the BLAKE2b-512 of the signed bytes; "trusted comment: ..." line; base64 of
//                the signature of the first signature and the trusted comment's text
//
// Functions report failures by their results and never throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t SIGN_KEY_ID_SIZE = 8;
inline constexpr std::size_t SIGN_PUBLIC_KEY_SIZE = 32;
inline constexpr std::size_t SIGN_SECRET_KEY_SIZE = 64;
inline constexpr std::size_t SIGN_SIGNATURE_SIZE = 64;
// The longest trusted comment a signature carries.
inline constexpr std::size_t SIGN_COMMENT_MAX = 1024;

struct SignPublicKey {
    std::uint8_t id[SIGN_KEY_ID_SIZE] = {};
    std::uint8_t key[SIGN_PUBLIC_KEY_SIZE] = {};
    bool operator==(const SignPublicKey&) const = default;
};

// A secret key; its bytes are wiped when it goes.
class SignSecretKey {
public:
    SignSecretKey() = default;
    SignSecretKey(const SignSecretKey&) = delete;
    SignSecretKey& operator=(const SignSecretKey&) = delete;
    ~SignSecretKey();

    std::uint8_t id[SIGN_KEY_ID_SIZE] = {};
    std::uint8_t key[SIGN_SECRET_KEY_SIZE] = {};  // seed, then the public key
    SignPublicKey Public() const;
};

// A key ID as minisign prints it: the 8 bytes read as a little-endian number, 16 hex digits.
std::string SignKeyIdText(const std::uint8_t (&id)[SIGN_KEY_ID_SIZE]);

// ---- Keys ----

// A fresh key pair with a random key ID. False when the system gives no randomness.
bool SignGenerateKey(SignSecretKey* key);

// The texts of a .pub and an unencrypted .key file.
std::string SignPublicKeyText(const SignPublicKey& key);
std::string SignSecretKeyText(const SignSecretKey& key);

// Every public key in `text`: keys one after another, each an optional "untrusted comment:"
// line and its base64 line; blank lines are passed over. False (with `*why`) for a line that is
// no key, or for no key at all.
bool SignParsePublicKeys(std::string_view text, std::vector<SignPublicKey>* keys, std::string* why);

// Asked for the password of an encrypted secret key; false when there is none to give.
using SignPasswordFn = bool (*)(std::string* password, void* context);

// A secret key file's text. An encrypted key (KDF "Sc") asks `password` (may be null: then it
// is refused). False with `*why` when the text is no key, the password is wrong (the checksum
// does not match) or the key's halves disagree.
bool SignParseSecretKey(std::string_view text, SignPasswordFn password, void* context,
                        SignSecretKey* key, std::string* why);

// Reads the password from the controlling terminal with echo off, after printing `prompt` there.
bool SignPasswordFromTerminal(std::string* password, void* prompt);

// Reads a password file: its first line, without the line end, is the password (at most 1024
// bytes). Refused as a secret key is: when it is no regular file, or when its group or others
// may read it. The bytes read are wiped; the password is never part of `*why`.
bool SignReadPasswordFile(const char* path, std::string* password, std::string* why);

// Loads a secret key file for signing: refused when it is no regular file, or when its group
// or others may read it. An encrypted key takes `password` when it is not null, and otherwise
// asks for its password on the terminal; an unencrypted one needs none.
bool SignLoadSecretKey(const char* path, const std::string* password, SignSecretKey* key,
                       std::string* why);

// Loads a public key file (one or more keys, as SignParsePublicKeys reads them).
bool SignLoadPublicKeys(const char* path, std::vector<SignPublicKey>* keys, std::string* why);

// Loads an installation's trust file as mendkit does: refused when it is no regular file, may be
// written by its group or others, cannot be read or holds anything but keys.
bool SignLoadTrustFile(const char* path, std::vector<SignPublicKey>* keys, std::string* why);

// ---- Signing and checking files ----

// Appends the signature record to the finished patch or archive `path` (a host path), signing
// every byte it holds, with `trustedComment` (at most SIGN_COMMENT_MAX bytes, no line end) as
// the trusted comment. The file is synced. False with `*why` on a read or write failure; the
// file is then to be thrown away.
bool SignAppend(const char* path, const SignSecretKey& key, std::string_view trustedComment,
                std::string* why);

// The trusted comment mendpack writes: "timestamp:SECONDS\tfile:NAME\thashed", as minisign's.
std::string SignDefaultComment(std::string_view fileName);

enum SignStatus : int {
    SIGN_UNSIGNED = 0,   // no signature record ends the file
    SIGN_VALID = 1,      // the record's signatures verify with the key it names
    SIGN_TRUSTED = 2,    // valid, and that key is one of the keys given
    SIGN_INVALID = 3,    // a signature record ends the file, but it is unsound or does not verify
    SIGN_UNTRUSTED = 4,  // valid, but by none of the keys given
    SIGN_UNREADABLE = 5, // the file cannot be read
};

// What the signature record of a file says.
struct SignInfo {
    SignStatus status = SIGN_UNSIGNED;
    SignPublicKey signer;          // the key the record carries (from SIGN_VALID on, or when
                                   // the record could be parsed)
    std::uint64_t signedBytes = 0; // where the record starts: every byte before is signed
    std::string trustedComment;
    std::string signatureText;     // the record's signature, as a .minisig file holds it
    std::string why;               // for SIGN_INVALID and SIGN_UNREADABLE, in a few words
};

// Reads the signature record at the end of the file `path` (a host path) and, unless
// `parseOnly`, hashes the bytes in front of it and checks both signatures with the key the
// record carries; with `trusted`, the result also says whether that key is one of them.
// Parsing only, a sound record gives SIGN_VALID with its signatures unchecked.
SignInfo SignCheckFile(const char* path, const std::vector<SignPublicKey>* trusted,
                       bool parseOnly);

// ---- mendkit's trust step ----

inline constexpr const char* SIGN_TRUST_FILE = "mendkit.trust";

enum SignTrustOutcome : int {
    SIGN_TRUST_NOT_ASKED = 0,  // no trust file; the patch is unsigned or validly signed
    SIGN_TRUST_GRANTED = 1,    // signed by a trusted key; apply the private copy
    SIGN_TRUST_REFUSED = 2,    // not signed by a trusted key, or the trust file is unusable
    SIGN_TRUST_DAMAGED = 3,    // no trust file, and the signature that is there does not verify
    SIGN_TRUST_NO_PATCH = 4,   // the patch cannot be opened or copied
};

// A private copy of a patch: an unnamed file only this process can reach, gone when closed.
class SignPrivateCopy {
public:
    SignPrivateCopy() = default;
    SignPrivateCopy(const SignPrivateCopy&) = delete;
    SignPrivateCopy& operator=(const SignPrivateCopy&) = delete;
    ~SignPrivateCopy();
    // A name that opens the copy while it exists.
    const std::string& Name() const { return name_; }
    // Whether the open file `fd` is this copy.
    bool Holds(int fd) const;

private:
    friend SignTrustOutcome SignTrustPatch(const char*, const char*, SignPrivateCopy*);
    friend int SignCopyStream(int, SignPrivateCopy*);
    int fd_ = -1;
    std::string name_;
};

// Reads the stream `fd` (a patch given on standard input) to its end, once, into `*copy`, which
// must be empty: from then on the copy is the patch, opened by its name, and SignTrustPatch
// judges it where it stands instead of copying it again. 0 when the whole stream is in the
// copy; otherwise the errno value of the call that failed (ENOSPC: the temporary folder is
// full), with the copy left empty.
int SignCopyStream(int fd, SignPrivateCopy* copy);

// When `trustFile` (a host path) exists, the patch applies only when it carries a valid
// signature by one of its keys, the signature record ending the file: the patch is copied once
// into `*copy` while it is hashed (unless `*copy` holds it already, SignCopyStream), so the
// bytes checked are the bytes applied, and SIGN_TRUST_GRANTED says to apply the copy. A trust file that is no regular file, cannot be
// read, holds no key or may be written by its group or others refuses every patch. Without a
// trust file a signature that is present is checked, and SIGN_TRUST_DAMAGED says it failed.
SignTrustOutcome SignTrustPatch(const char* patchName, const char* trustFile,
                                SignPrivateCopy* copy);
