// What a pass over a patch read: where it ended, how many entries it found and a keyed
// checksum (Poly1305 under a key drawn for this process) of every byte it took. The check and
// the unpacking each keep one; when they agree, the unpacking read the very bytes that were
// checked, whatever happened to the file in between.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <cstring>

namespace arc {

class ReadProof {
public:
    struct Seal {
        std::uint64_t end = 0;
        std::uint64_t entries = 0;
        std::uint8_t tag[crypto_onetimeauth_BYTES] = {};
        bool valid = false;
        bool operator==(const Seal& o) const {
            return valid && o.valid && end == o.end && entries == o.entries &&
                   sodium_memcmp(tag, o.tag, sizeof tag) == 0;
        }
    };

    // Starts a pass under `key`.
    void Start(const std::uint8_t (&key)[crypto_onetimeauth_KEYBYTES]) {
        crypto_onetimeauth_init(&state_, key);
        active_ = true;
    }
    bool active() const { return active_; }
    void Add(const void* bytes, std::size_t length) {
        if (active_) crypto_onetimeauth_update(&state_, static_cast<const unsigned char*>(bytes), length);
    }
    // Ends the pass: it stopped at offset `end` having found `entries` entries.
    Seal Finish(std::uint64_t end, std::uint64_t entries) {
        Seal seal;
        if (!active_) return seal;
        seal.end = end;
        seal.entries = entries;
        crypto_onetimeauth_final(&state_, seal.tag);
        seal.valid = true;
        active_ = false;
        return seal;
    }

private:
    crypto_onetimeauth_state state_{};
    bool active_ = false;
};

// Draws the key the passes over one patch share; false when the system gives no randomness.
inline bool DrawProofKey(std::uint8_t (&key)[crypto_onetimeauth_KEYBYTES]) {
    if (sodium_init() < 0) return false;
    crypto_onetimeauth_keygen(key);
    return true;
}

}  // namespace arc
