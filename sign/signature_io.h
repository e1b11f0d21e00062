// The signature record's reading half, shared by the checks and mendkit's trust step.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/endian.h"
#include "archive/mendarc.h"
#include "sign/mendsign.h"

namespace sign {

// The longest signature record: headers and a payload of one whole block.
inline constexpr std::size_t kMaxRecord = RECORDHEADER_SIZE + 20 + 65536;

// A signature record taken apart.
struct Parsed {
    SignPublicKey signer;
    std::uint8_t signature[SIGN_SIGNATURE_SIZE] = {};
    std::uint8_t global[SIGN_SIGNATURE_SIZE] = {};
    std::string trustedComment;
    std::string text;               // the .minisig text
    std::uint32_t recordLength = 0;
};

enum class Found { kNone, kRecord, kBad };

// Looks for the signature record at the end of `tail`, the last `size` bytes of a file (at
// least the last kMaxRecord of them, or all); `firstTwo` are the file's first two bytes, when
// it has two (`firstKnown`). kNone when no signature record ends the file; kBad (with `*why`)
// when one does but it is unsound.
Found ParseTail(const std::uint8_t* tail, std::size_t size, std::uint16_t firstTwo,
                bool firstKnown, Parsed* out, std::string* why);

// Both signatures of `parsed` checked with the key it carries, `hash` being the BLAKE2b-512 of
// the signed bytes.
bool Verify(const Parsed& parsed, const std::uint8_t (&hash)[64]);

// Hashes a file read through once, holding back its last kMaxRecord bytes or more (where the
// signature record may stand) until it is known where the signed bytes end.
class TailHasher {
public:
    TailHasher();
    void Feed(const std::uint8_t* data, std::size_t size);
    // For a file of which only the start and the last bytes were read: nothing is hashed.
    void SetTail(const std::uint8_t (&first)[2], std::uint64_t total,
                 std::vector<std::uint8_t> tail) {
        first_[0] = first[0], first_[1] = first[1];
        total_ = total;
        tail_ = std::move(tail);
    }
    // Hashes what is held back but its last `keep` bytes, and gives the hash.
    void Finish(std::size_t keep, std::uint8_t (&hash)[64]);
    const std::vector<std::uint8_t>& Tail() const { return tail_; }
    std::uint16_t FirstTwo() const { return le::Load16(first_); }
    std::uint64_t Total() const { return total_; }

private:
    crypto_generichash_state state_;
    std::vector<std::uint8_t> tail_;
    std::uint8_t first_[2] = {};
    std::uint64_t total_ = 0;
};

// Reads `in` to its end into `hasher`, writing every byte to `copy` as well when it is not -1.
bool ReadAll(int in, int copy, TailHasher* hasher, std::string* why);
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size);

// The signature of a file read whole into `hasher`, checked; with `trusted`, against those keys.
SignInfo Judge(TailHasher& hasher, const std::vector<SignPublicKey>* trusted);

}  // namespace sign
