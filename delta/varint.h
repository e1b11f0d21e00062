// The numbers of delta payloads: unsigned LEB128 (7 bits a byte, low bits first, at most 10
// bytes), signed ones zigzagged (0, -1, 1, -2, ... as 0, 1, 2, 3, ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace delta {

inline void PutVarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

inline std::uint64_t Zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::int64_t Unzigzag(std::uint64_t v) {
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// How reading one number ended.
enum class VarintRead { kOk, kNone, kCut, kTooLong };

// Reads one number a byte at a time, each from next(&byte) (false: there is none): kNone when
// not even its first byte comes, kCut when a later one does not, kTooLong past 64 bits.
template <typename NextByte>
VarintRead ReadVarint(NextByte&& next, std::uint64_t* v) {
    std::uint64_t r = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        std::uint8_t b = 0;
        if (!next(&b)) return shift == 0 ? VarintRead::kNone : VarintRead::kCut;
        if (shift == 63 && b > 1) return VarintRead::kTooLong;
        r |= std::uint64_t{b & 0x7Fu} << shift;
        if ((b & 0x80) == 0) {
            *v = r;
            return VarintRead::kOk;
        }
    }
    return VarintRead::kTooLong;
}

// Reads numbers from the front of `bytes`; what is left is Rest().
class Cursor {
  public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    // False, at the end of the bytes or past 64 bits.
    bool Varint(std::uint64_t* v) {
        const auto next = [this](std::uint8_t* b) {
            if (at_ >= bytes_.size()) return false;
            *b = bytes_[at_++];
            return true;
        };
        return ReadVarint(next, v) == VarintRead::kOk;
    }
    std::size_t at() const { return at_; }
    std::span<const std::uint8_t> Rest() const { return bytes_.subspan(at_); }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

}  // namespace delta
