// --sign, keygen, verify and sign.
#include "pack/signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "pack/commands.h"
#include "pack/common.h"
#include "sign/mendsign.h"
#include "pack/options.h"

namespace mendpack {
namespace {

// Fail gives an exit code; this prints the same error for functions that answer with a bool.
bool Refuse(const std::string& file, const std::string& what) {
    Fail(file, what);
    return false;
}

// Writes `text` to a new file `path` with `mode`; an existing file is replaced only with
// `force`. The file is synced; on failure nothing is left under the name.
bool WriteNew(const std::string& path, const std::string& text, mode_t mode, bool force) {
    // Removing the old name first lets O_EXCL below create a fresh file. A symbolic link under the
    // name is removed itself, and its target is not touched. A name that does not exist is no
    // error.
    if (force && ::unlink(path.c_str()) != 0 && errno != ENOENT) return Refuse(path, std::strerror(errno));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EEXIST) return Refuse(path, "exists already (--force replaces it)");
        return Refuse(path, std::strerror(errno));
    }
    // open narrows `mode` by the umask; this sets it exactly, so 0644 under a umask of 077 does
    // not end as 0600.
    bool ok = ::fchmod(fd, mode) == 0;
    // write may take less than it was offered, so `at` moves on by what was taken. An interrupted
    // call is repeated, and a call that writes nothing counts as a failure.
    for (std::size_t at = 0; ok && at < text.size();) {
        const ssize_t put = ::write(fd, text.data() + at, text.size() - at);
        if (put < 0 && errno == EINTR) continue;
        ok = put > 0;
        if (ok) at += static_cast<std::size_t>(put);
    }
    ok = ok && ::fsync(fd) == 0;
    const int saved = errno;
    // close stands first so that the descriptor is closed even when an earlier step failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(path.c_str());
        Fail(path, std::strerror(saved != 0 ? saved : errno));
    }
    return ok;
}

}  // namespace

Signer::Signer() = default;
Signer::~Signer() = default;

// An empty keyPath means no signing and succeeds: Sign then does nothing and KeyId is empty, so
// callers need no test of their own. The members are set only after the key has loaded, so a
// failed Load leaves them as they were.
bool Signer::Load(const std::string& keyPath, const std::string& passwordFile) {
    if (keyPath.empty()) return true;
    auto key = std::make_unique<SignSecretKey>();
    std::string why, password;
    if (!passwordFile.empty() && !SignReadPasswordFile(passwordFile.c_str(), &password, &why))
        return Refuse(passwordFile, why);
    // The null pointer tells the loader that no password was given, which differs from an empty
    // password.
    const bool loaded = SignLoadSecretKey(
        keyPath.c_str(), passwordFile.empty() ? nullptr : &password, key.get(), &why);
    std::fill(password.begin(), password.end(), '\0');
    if (!loaded) return Refuse(keyPath, why);
    path_ = keyPath;
    key_ = std::move(key);
    return true;
}

// Signs the file at hostPath, often a temporary one; `output` serves only for the comment in the
// signature and for errors.
bool Signer::Sign(const std::string& hostPath, const std::string& output) const {
    if (!key_) return true;
    std::string why;
    // Without a slash, npos + 1 wraps to 0 and the whole name is kept; "out/a.bin" gives "a.bin".
    const std::string base = output.substr(output.find_last_of('/') + 1);
    if (!SignAppend(hostPath.c_str(), *key_, SignDefaultComment(base), &why))
        return Refuse(output, "cannot sign: " + why);
    return true;
}

std::string Signer::KeyId() const { return key_ ? SignKeyIdText(key_->id) : std::string(); }

int Keygen(const KeygenOptions& opt) {
    if (opt.name.empty() || opt.name == "-")
        return Fail(opt.name, "keygen writes two files, NAME.key and NAME.pub: give NAME with -o");
    SignSecretKey key;
    if (!SignGenerateKey(&key)) return Fail(opt.name, "cannot make a key: no randomness");
    const std::string secret = opt.name + ".key", pub = opt.name + ".pub";
    // Both names are checked before either file is written, so an existing public key does not
    // leave a new secret key behind. lstat also finds a link whose target is missing. WriteNew
    // still refuses a file that appears after this check.
    if (!opt.force) {
        for (const std::string& path : {secret, pub}) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0)
                return Fail(path, "exists already (--force replaces it)");
        }
    }
    std::string text = SignSecretKeyText(key);
    const bool wrote = WriteNew(secret, text, 0600, opt.force);
    std::fill(text.begin(), text.end(), '\0');
    if (!wrote) return kExitFailed;
    // If the public key cannot be written, the new secret key is removed too, so it does not stay
    // without its partner.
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

// Asks two questions in turn: whether the signature holds for the file's bytes, and whether its
// signer is among the keys loaded from opt.key. Success needs both.
int Verify(const VerifyOptions& opt) {
    std::vector<SignPublicKey> keys;
    std::string why;
    if (!SignLoadPublicKeys(opt.key.c_str(), &keys, &why)) return Fail(opt.key, why);
    // '-': standard input, kept in a temporary copy as every command that reads a file keeps it.
    arc::Archive archive;
    if (opt.file == "-") {
        ArcHeaderInfo header;
        if (!OpenForReading(archive, opt.file, &header)) return kExitFailed;
    }
    const std::string path = ReadablePath(opt.file);
    const SignInfo info = SignCheckFile(path.c_str(), &keys, false);
    switch (info.status) {
        case SIGN_UNREADABLE: return Fail(opt.file, info.why);
        case SIGN_UNSIGNED: return Fail(opt.file, "not signed");
        case SIGN_INVALID: return Fail(opt.file, "signature does not verify: " + info.why);
        // What passes here has a signature that verifies; whether the key is one of `keys` is
        // decided further down.
        default: break;
    }
    if (!opt.detach.empty()) {
        // The signed bytes and the signature beside them, for minisign -V.
        const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // The signed bytes are the first signedBytes of the file, so reading from offset 0 leaves
        // the signature out of the copy.
        std::string bytes(info.signedBytes, '\0');
        const bool read = in >= 0 && ::pread(in, bytes.data(), bytes.size(), 0) ==
                                         static_cast<ssize_t>(bytes.size());
        if (in >= 0) ::close(in);
        if (!read) return Fail(opt.file, "cannot read the signed bytes");
        // Existing files under both names are replaced. With detach "a.bin" the signature goes to
        // "a.bin.minisig".
        if (!WriteNew(opt.detach, bytes, 0644, true) ||
            !WriteNew(opt.detach + ".minisig", info.signatureText, 0644, true))
            return kExitFailed;
    }
    const std::string id = SignKeyIdText(info.signer.id);
    if (info.status != SIGN_TRUSTED)
        return Fail(opt.file, "signed by key ID " + id + ", which is not a key of " + opt.key);
    if (!Quiet())
        std::printf("%s: signed by key ID %s, signature verified\ntrusted comment: %s\n",
                    opt.file.c_str(), id.c_str(), info.trustedComment.c_str());
    return kExitOk;
}

namespace {

// Copies everything `in` holds to the new file `path`. False with errno set on failure, and
// `*reading` telling whether reading `in` failed rather than writing the copy.
bool CopyInto(int in, const std::string& path, bool* reading) {
    *reading = false;
    // There is no O_CREAT: the file must exist already, as SignFile ensures by calling Reserve
    // first. O_TRUNC drops what it held.
    const int out = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out < 0) return false;
    std::vector<char> buffer(1 << 20);
    // Holds the first error and ends both loops. It is put back into errno at the end, since close
    // may change errno.
    int error = 0;
    while (error == 0) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errno;
            *reading = true;
        }
        if (got <= 0) break;
        for (ssize_t done = 0; error == 0 && done < got;) {
            const ssize_t put =
                ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            // A write that returns 0 sets no errno, so EIO stands in for it.
            if (put <= 0) error = put < 0 ? errno : EIO;
            else done += put;
        }
    }
    // close can report a late write error; it counts only if nothing failed before.
    if (::close(out) != 0 && error == 0) error = errno;
    errno = error;
    return error == 0;
}

// Makes the rename of a file in the folder of `path` durable.
bool SyncFolderOf(const std::string& path) {
    // "a.bin" gives ".", "/a.bin" gives "/", and "out/a.bin" gives "out".
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

}  // namespace

// Copies the input to a temporary file, then checks, strips and signs that copy, and puts it under
// the target name only at Commit. The order matters: each step works on what the one before left
// in the copy, and whatever can refuse the file comes before Commit.
int SignFile(const SignOptions& opt) {
    const bool inPlace = opt.output.empty();
    if (inPlace && opt.file == "-")
        return Fail(opt.file, "is signed into a file of its own: give it with -o");
    const std::string& target = inPlace ? opt.file : opt.output;
    if (target.find('\\') != std::string::npos)
        return Fail(OutputLabel(target), "names with backslashes cannot be used");
    // Must come before anything is printed, or messages would mix with the signed file on standard
    // output.
    if (target == "-") SendMessagesToStandardError();

    // The file signed in place must be one that a file may replace: not a link, not a device.
    struct stat st {};
    // A failing lstat is passed over, because the open below reports a missing file with its own
    // error.
    if (inPlace && ::lstat(opt.file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return Fail(opt.file, S_ISDIR(st.st_mode)
                                  ? "is a directory"
                                  : "is not a regular file; give the signed copy a name with -o");
    int in = STDIN_FILENO;
    if (opt.file != "-") {
        in = ::open(opt.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (in < 0) return Fail(opt.file, std::strerror(errno));
        // A directory can be opened for reading, so it has to be turned away here. From now on
        // `st` describes the opened file, and in place its mode is given to the copy.
        if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
            const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
            ::close(in);
            return Fail(opt.file, std::strerror(error));
        }
    }
    // Closes the input on every return from here on, but leaves standard input open; the returns
    // above close it themselves.
    struct Closer {
        int fd;
        ~Closer() {
            if (fd != STDIN_FILENO) ::close(fd);
        }
    } closer{in};

    Signer signer;
    // The key is loaded before the copy is made, so a wrong password costs no copying.
    if (!signer.Load(opt.key, opt.passwordFile)) return kExitFailed;

    // The copy is what is checked and signed, so that the bytes signed are the bytes checked.
    PendingOutput out(target);
    if (!out.Reserve()) return Fail(OutputLabel(target), CannotWrite(errno));
    // Tells whether the error below names the input or the output.
    bool reading = false;
    if (!CopyInto(in, out.HostTemp(), &reading))
        return reading ? Fail(opt.file, std::strerror(errno))
                       : Fail(OutputLabel(target), CannotWrite(errno));
    {
        // The inner block ends `copy` before the file is truncated and signed. Damaged content is
        // refused here, before any signature can vouch for it.
        arc::Archive copy;
        if (!copy.OpenForReading(out.Os2Temp().c_str(), nullptr).ok())
            return Fail(opt.file, "neither a patch nor an archive");
        std::vector<Entry> entries;
        ArcScanReport report;
        if (!ScanEntries(copy, ARC_SCAN_CHECK, nullptr, &entries, &report, nullptr))
            return Fail(opt.file, DescribeProblem(report));
    }
    // Without a key list this asks only whether a signature holds, not whose it is, so a good one
    // shows as SIGN_VALID.
    const SignInfo before = SignCheckFile(out.HostTemp().c_str(), nullptr, false);
    switch (before.status) {
        case SIGN_UNSIGNED: break;
        case SIGN_VALID:
            if (!opt.force)
                return Fail(opt.file, "signed already, by key ID " +
                                          SignKeyIdText(before.signer.id) +
                                          " (--force replaces the signature)");
            // The signature goes; the bytes it signed are signed again.
            if (::truncate(out.HostTemp().c_str(), static_cast<off_t>(before.signedBytes)) != 0)
                return Fail(OutputLabel(target), CannotWrite(errno));
            break;
        case SIGN_UNREADABLE: return Fail(opt.file, before.why);
        // Here --force does not help: signing again would cover up the change.
        default:
            return Fail(opt.file, "signature does not verify: " + before.why +
                                      "; a file changed after it was signed is not signed again");
    }
    // The comment in the signature should carry the final name, not that of the temporary file.
    // For standard output the input's name is used.
    const std::string name = target != "-" ? target : opt.file;
    if (!signer.Sign(out.HostTemp(), name)) return kExitFailed;
    // In place, the file keeps its mode.
    if (inPlace && ::chmod(out.HostTemp().c_str(), st.st_mode & 07777) != 0)
        return Fail(OutputLabel(target), CannotWrite(errno));
    if (!out.Commit()) return Fail(OutputLabel(target), CannotWrite(errno));
    // Runs after Commit, so on failure the signed file is already in place and the message says
    // so. Standard output has no folder to sync.
    if (target != "-" && !SyncFolderOf(target))
        return Fail(target, std::string("signed, but its folder cannot be synced: ") +
                                std::strerror(errno));
    if (!Quiet()) {
        // SIGN_VALID gets this far only with --force, so the old key ID is named just when a
        // signature was replaced.
        const std::string replaced = before.status == SIGN_VALID
                                         ? ", in place of key ID " + SignKeyIdText(before.signer.id)
                                         : std::string();
        std::fprintf(MessageStream(), "%s: signed by key ID %s%s\n", OutputLabel(target).c_str(),
                     signer.KeyId().c_str(), replaced.c_str());
    }
    return kExitOk;
}

}  // namespace mendpack
