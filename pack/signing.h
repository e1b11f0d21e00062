// Signing what mendpack writes (--sign KEY), shared by every command that writes a patch or an
// archive, and the keygen, verify and sign commands.
#pragma once

#include <memory>
#include <string>

class SignSecretKey;

namespace mendpack {

// The secret key of --sign, loaded before anything is written (its password, if any, is asked
// first), and the signature appended to the finished output before it gets its name.
class Signer {
public:
    Signer();
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;
    ~Signer();
    // Loads the key at `keyPath` (no key for an empty path), an encrypted one with the password
    // in `passwordFile` when that is given; false, the error printed, when it cannot be used.
    bool Load(const std::string& keyPath, const std::string& passwordFile);
    // Signs the finished file `hostPath`, which becomes `output`. True when it was signed or
    // no key was given; false, the error printed, otherwise.
    bool Sign(const std::string& hostPath, const std::string& output) const;
    // The loaded key's ID, as minisign prints it; empty without a key.
    std::string KeyId() const;

private:
    std::string path_;
    std::unique_ptr<SignSecretKey> key_;
};

}  // namespace mendpack
