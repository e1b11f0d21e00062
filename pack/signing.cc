// --sign, keygen and verify.
#include "signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "common.h"
#include "mendsign.h"
#include "options.h"

namespace mendpack {
namespace {

// Lets functions that return bool print the error and fail in one statement.
bool Refuse(const std::string& file, const std::string& what) {
    Fail(file, what);
    return false;
}

// Writes `text` to a new file `path` with `mode`; an existing file is replaced only with
// `force`. The file is synced; on failure nothing is left under the name.
bool WriteNew(const std::string& path, const std::string& text, mode_t mode, bool force) {
    // The old name must go first because O_EXCL below refuses an existing one. Where it is a
    // symbolic link, the link is removed and its target stays untouched. A name that was not there
    // is no error.
    if (force && ::unlink(path.c_str()) != 0 && errno != ENOENT) return Refuse(path, std::strerror(errno));
    // O_EXCL makes the check and the creation one step, so a file that appears in between is not
    // overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EEXIST) return Refuse(path, "exists already (--force replaces it)");
        return Refuse(path, std::strerror(errno));
    }
    // The umask can take bits away from the mode given to open; this sets exactly the mode asked
    // for.
    bool ok = ::fchmod(fd, mode) == 0;
    // write may take only part of the text, so the loop goes on from `at`; an interrupted call is
    // repeated.
    for (std::size_t at = 0; ok && at < text.size();) {
        const ssize_t put = ::write(fd, text.data() + at, text.size() - at);
        if (put < 0 && errno == EINTR) continue;
        ok = put > 0;
        if (ok) at += static_cast<std::size_t>(put);
    }
    ok = ok && ::fsync(fd) == 0;
    // Kept here because close and unlink can change errno.
    const int saved = errno;
    // close stands first so that it runs even after an earlier step failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(path.c_str());
        Fail(path, std::strerror(saved != 0 ? saved : errno));
    }
    return ok;
}

}  // namespace

// Defined here and not in the header, which only declares SignSecretKey: destroying the unique_ptr
// needs the complete type.
Signer::Signer() = default;
Signer::~Signer() = default;

bool Signer::Load(const std::string& keyPath) {
    if (keyPath.empty()) return true;
    auto key = std::make_unique<SignSecretKey>();
    std::string why;
    // The key goes into key_ only after it has loaded, so a failed Load leaves the signer as it
    // was.
    if (!SignLoadSecretKey(keyPath.c_str(), key.get(), &why)) return Refuse(keyPath, why);
    path_ = keyPath;
    key_ = std::move(key);
    return true;
}

bool Signer::Sign(const std::string& hostPath, const std::string& output) const {
    // Without a key there is nothing to do, so commands can call Sign whether or not --sign was
    // given.
    if (!key_) return true;
    std::string why;
    // The comment is made from the final name, since hostPath may be a temporary one. "out/a.bin"
    // gives "a.bin"; without a slash, npos + 1 wraps to 0 and the whole name is kept.
    const std::string base = output.substr(output.find_last_of('/') + 1);
    if (!SignAppend(hostPath.c_str(), *key_, SignDefaultComment(base), &why))
        return Refuse(output, "cannot sign: " + why);
    return true;
}

int Keygen(const KeygenOptions& opt) {
    if (opt.name.empty() || opt.name == "-")
        return Fail(opt.name, "keygen writes two files, NAME.key and NAME.pub: give NAME with -o");
    SignSecretKey key;
    if (!SignGenerateKey(&key)) return Fail(opt.name, "cannot make a key: no randomness");
    const std::string secret = opt.name + ".key", pub = opt.name + ".pub";
    if (!opt.force) {
        // Both names are checked before either file is written, so an existing .pub does not leave
        // a new .key behind. lstat also counts a symbolic link whose target is missing.
        for (const std::string& path : {secret, pub}) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0)
                return Fail(path, "exists already (--force replaces it)");
        }
    }
    std::string text = SignSecretKeyText(key);
    // Mode 0600 keeps the secret key to its owner, while the public one below is readable by
    // everyone.
    const bool wrote = WriteNew(secret, text, 0600, opt.force);
    std::fill(text.begin(), text.end(), '\0');
    if (!wrote) return kExitFailed;
    // When the public key cannot be written, the secret key just made is removed as well.
    if (!WriteNew(pub, SignPublicKeyText(key.Public()), 0644, opt.force)) {
        ::unlink(secret.c_str());
        return kExitFailed;
    }
    if (!Quiet())
        std::printf("%s: secret key, keep it private\n%s: public key, key ID %s; installations "
                    "that trust it hold it in mendkit.trust\n",
                    secret.c_str(), pub.c_str(), SignKeyIdText(key.id).c_str());
    return kExitOk;
}

int Verify(const VerifyOptions& opt) {
    std::vector<SignPublicKey> keys;
    std::string why;
    if (!SignLoadPublicKeys(opt.key.c_str(), &keys, &why)) return Fail(opt.key, why);
    // '-': standard input, kept in a temporary copy as every command that reads a file keeps it.
    if (opt.file == "-") {
        ArcHeaderInfo header;
        if (!OpenForReading(opt.file, &header)) return kExitFailed;
    }
    ArchiveGuard guard;
    const std::string path = ReadablePath(opt.file);
    // The status tells a signature that does not verify from a good one by a key outside `keys`;
    // the latter passes the switch and is refused further down.
    const SignInfo info = SignCheckFile(path.c_str(), &keys, false);
    switch (info.status) {
        case SIGN_UNREADABLE: return Fail(opt.file, info.why);
        case SIGN_UNSIGNED: return Fail(opt.file, "not signed");
        case SIGN_INVALID: return Fail(opt.file, "signature does not verify: " + info.why);
        default: break;
    }
    // This comes before the test of who signed, so a file signed by a key not in opt.key still
    // gets its two detached files, although the command then fails.
    if (!opt.detach.empty()) {
        // The signed bytes and the signature beside them, for minisign -V.
        const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // Only the first signedBytes bytes are taken, and a shorter read counts as a failure.
        std::string bytes(info.signedBytes, '\0');
        const bool read = in >= 0 && ::pread(in, bytes.data(), bytes.size(), 0) ==
                                         static_cast<ssize_t>(bytes.size());
        if (in >= 0) ::close(in);
        if (!read) return Fail(opt.file, "cannot read the signed bytes");
        // Files already under these two names are replaced without --force.
        if (!WriteNew(opt.detach, bytes, 0644, true) ||
            !WriteNew(opt.detach + ".minisig", info.signatureText, 0644, true))
            return kExitFailed;
    }
    const std::string id = SignKeyIdText(info.signer.id);
    // The key ID is printed so the user can see which key would be needed.
    if (info.status != SIGN_TRUSTED)
        return Fail(opt.file, "signed by key ID " + id + ", which is not a key of " + opt.key);
    if (!Quiet())
        std::printf("%s: signed by key ID %s, signature verified\ntrusted comment: %s\n",
                    opt.file.c_str(), id.c_str(), info.trustedComment.c_str());
    return kExitOk;
}

}  // namespace mendpack
