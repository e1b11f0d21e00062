// The matcher of the delta encoder: where in the base each stretch of the target came from,
// found with a suffix array of the base (libdivsufsort).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace delta {

// A stretch of the target: `length` bytes that are base[base + i] + difference (a match), or
// literal bytes (base == kNoBase).
inline constexpr std::uint64_t kNoBase = std::numeric_limits<std::uint64_t>::max();
struct Piece {
    std::uint64_t target;
    std::uint64_t base;
    std::uint64_t length;
};

// Sorts the suffixes of `base` into `*sa`, which holds as many entries as the base has bytes:
// 32-bit ones for a base shorter than 2^31 - 1 bytes, else 64-bit ones. False when the sort
// fails.
bool SortSuffixes(std::span<const std::uint8_t> base, std::vector<std::int32_t>* sa);
bool SortSuffixes(std::span<const std::uint8_t> base, std::vector<std::int64_t>* sa);

template <typename Index>
class Matcher {
  public:
    Matcher(std::span<const std::uint8_t> base, std::vector<Index>&& sa)
        : base_(base), sa_(std::move(sa)) {}

    // The longest match of `s` in the base: its length, and its start in *pos.
    std::uint64_t Longest(std::span<const std::uint8_t> s, std::uint64_t* pos) const {
        if (sa_.empty()) return 0;
        std::size_t lo = 0, hi = sa_.size() - 1;
        while (hi - lo > 1) {
            const std::size_t mid = lo + (hi - lo) / 2;
            const auto at = static_cast<std::uint64_t>(sa_[mid]);
            const std::size_t n = std::min<std::uint64_t>(base_.size() - at, s.size());
            if (std::memcmp(base_.data() + at, s.data(), n) < 0)
                lo = mid;
            else
                hi = mid;
        }
        const std::uint64_t a = Common(static_cast<std::uint64_t>(sa_[lo]), s);
        const std::uint64_t b = Common(static_cast<std::uint64_t>(sa_[hi]), s);
        if (a >= b) {
            *pos = static_cast<std::uint64_t>(sa_[lo]);
            return a;
        }
        *pos = static_cast<std::uint64_t>(sa_[hi]);
        return b;
    }

  private:
    std::uint64_t Common(std::uint64_t at, std::span<const std::uint8_t> s) const {
        const std::uint64_t n = std::min<std::uint64_t>(base_.size() - at, s.size());
        std::uint64_t i = 0;
        while (i < n && base_[at + i] == s[i]) ++i;
        return i;
    }

    std::span<const std::uint8_t> base_;
    std::vector<Index> sa_;
};

// A matcher for bases too large for a suffix array: the hashes of the base's 32-byte windows
// that start at every `step`-th byte (the step the smallest that keeps the table within
// 2^24 entries, 64 MiB), each slot the first such window with its hash. It finds a match
// where a window of the target starts at one of those positions: a stretch of the base of
// 32 + step - 1 bytes or more is found wherever it is, which FindPieces then extends
// backwards to where it starts.
class HashMatcher {
  public:
    static constexpr std::size_t kWindow = 32;
    explicit HashMatcher(std::span<const std::uint8_t> base);

    // The longest match of `s` found from the window at its start: its length, and its start
    // in *pos; 0 when none.
    std::uint64_t Longest(std::span<const std::uint8_t> s, std::uint64_t* pos) const;

  private:
    std::span<const std::uint8_t> base_;
    std::vector<std::uint32_t> table_;  // window index + 1; 0 when empty
    std::uint64_t step_ = 1;
    unsigned shift_ = 64;
};

// Appends to `out` the pieces of target[from, to), which cover it exactly, in order. Matches
// are found where a stretch of the target has an exact match in the base that is longer, by
// more than 8 bytes, than what simply continuing the previous match would give; then the
// previous match is extended forwards and the new one backwards over the gap between them,
// each as far as it keeps more than half of its bytes agreeing, and what neither covers
// becomes literals. Made for Matcher<std::int32_t>, Matcher<std::int64_t> and HashMatcher.
template <typename M>
void FindPieces(const M& m, std::span<const std::uint8_t> base,
                std::span<const std::uint8_t> target, std::uint64_t from, std::uint64_t to,
                std::vector<Piece>& out);

}  // namespace delta
