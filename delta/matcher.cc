/*
 * Sorts the base for the suffix-array matcher, builds and queries the hash table for large bases,
 * and turns the matches of either into pieces. FindPieces passes over the target once: it looks
 * ahead for a match clearly better than staying at the previous offset, then settles the stretch
 * between the two. A match's final length is thus known, and the match written, when the next one
 * is found or the range ends.
 */
#include "delta/matcher.h"

#include <divsufsort.h>
#include <divsufsort64.h>

#include <type_traits>

#include "common/endian.h"

namespace delta {

// The sort functions hand their vectors' memory straight to the library, so the index types must
// be the same.
static_assert(std::is_same_v<saidx_t, std::int32_t> && std::is_same_v<saidx64_t, std::int64_t>);

bool SortSuffixes(std::span<const std::uint8_t> base, std::vector<std::int32_t>* sa) {
    sa->resize(base.size());
    // The library reports an error for null pointers, which an empty base may have, so that case
    // is answered here.
    return base.empty() ||
           divsufsort(base.data(), sa->data(), static_cast<saidx_t>(base.size())) == 0;
}

bool SortSuffixes(std::span<const std::uint8_t> base, std::vector<std::int64_t>* sa) {
    sa->resize(base.size());
    return divsufsort64(base.data(), sa->data(), static_cast<saidx64_t>(base.size())) == 0;
}

namespace {

std::uint64_t WindowHash(const std::uint8_t* p) {
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < HashMatcher::kWindow; i += 8)
        h = (h ^ le::Load64(p + i)) * 0x9E3779B97F4A7C15u;
    return h ^ (h >> 29);
}

}  // namespace

HashMatcher::HashMatcher(std::span<const std::uint8_t> base) : base_(base) {
    if (base.size() < kWindow) return;
    constexpr std::uint64_t kMostEntries = std::uint64_t{1} << 24;
    const std::uint64_t windows = base.size() - kWindow + 1;
    // Rounded up, so that at most 2^24 windows are entered: a 4 GiB base gets a step of 256. The
    // table then aims at two slots per window: 1,000,000 windows at step 1 need 2^21 slots, so
    // `shift_` is 43 and the hash's top 21 bits pick the slot.
    step_ = (windows + kMostEntries - 1) / kMostEntries;
    unsigned bits = 10;
    while (bits < 24 && (std::uint64_t{1} << bits) < windows / step_ * 2) ++bits;
    shift_ = 64 - bits;
    table_.assign(std::size_t{1} << bits, 0);
    for (std::uint64_t w = 0; w * step_ < windows; ++w) {
        std::uint32_t& slot = table_[WindowHash(base.data() + w * step_) >> shift_];
        // The first window keeps its slot, even against one of another hash with the same top
        // bits; Longest therefore compares the bytes.
        if (slot == 0) slot = static_cast<std::uint32_t>(w + 1);
    }
}

std::uint64_t HashMatcher::Longest(std::span<const std::uint8_t> s, std::uint64_t* pos) const {
    if (table_.empty() || s.size() < kWindow) return 0;
    const std::uint32_t slot = table_[WindowHash(s.data()) >> shift_];
    if (slot == 0) return 0;
    const std::uint64_t at = (slot - 1) * step_;
    const std::uint64_t n = std::min<std::uint64_t>(base_.size() - at, s.size());
    std::uint64_t i = 0;
    while (i + 8 <= n && le::Load64(base_.data() + at + i) == le::Load64(s.data() + i)) i += 8;
    while (i < n && base_[at + i] == s[i]) ++i;
    // Fewer than 32 equal bytes mean that another window holds the slot; `*pos` is left alone.
    if (i < kWindow) return 0;
    *pos = at;
    return i;
}

template <typename M>
void FindPieces(const M& m, std::span<const std::uint8_t> base,
                std::span<const std::uint8_t> target, std::uint64_t from, std::uint64_t to,
                std::vector<Piece>& out) {
    const std::uint64_t oldsize = base.size();
    std::uint64_t scan = from, len = 0, pos = 0;
    // A stretch starts as if the base continued it from the same offset.
    std::uint64_t lastscan = from, lastpos = from;
    std::int64_t lastoffset = 0;
    auto agrees = [&](std::uint64_t t) {
        const std::int64_t b = static_cast<std::int64_t>(t) + lastoffset;
        return b >= 0 && static_cast<std::uint64_t>(b) < oldsize &&
               base[static_cast<std::uint64_t>(b)] == target[t];
    };
    while (scan < to) {
        std::int64_t oldscore = 0;
        // Goes on behind the last match. `oldscore` counts the bytes ahead that agree at the
        // previous offset: `scsc` adds them as the look-ahead grows, and a byte is taken off when
        // `scan` moves past it.
        std::uint64_t scsc = scan += len;
        for (; scan < to; ++scan) {
            len = m.Longest(target.subspan(scan, to - scan), &pos);
            for (; scsc < scan + len; ++scsc)
                if (agrees(scsc)) ++oldscore;
            const auto score = static_cast<std::int64_t>(len);
            // With a match of 40 bytes, 31 agreeing at the previous offset are few enough to
            // switch (40 > 39), 32 are not. A match that the previous offset gives in full also
            // stops the loop, but is then skipped whole without a piece.
            if ((score == oldscore && len != 0) || score > oldscore + 8) break;
            if (agrees(scan)) --oldscore;
        }
        if (static_cast<std::int64_t>(len) == oldscore && scan != to) continue;

        // Extend the previous match forwards.
        std::int64_t s = 0, best = 0;
        std::uint64_t lenf = 0;
        for (std::uint64_t i = 0; lastscan + i < scan && lastpos + i < oldsize;) {
            if (base[lastpos + i] == target[lastscan + i]) ++s;
            ++i;
            // Keeps the length with the largest surplus of equal over unequal bytes, the shorter
            // on a tie. For equal, equal, unequal, equal the surplus runs 1, 2, 1, 2, so `lenf` is
            // 2.
            if (s * 2 - static_cast<std::int64_t>(i) > best * 2 - static_cast<std::int64_t>(lenf)) {
                best = s;
                lenf = i;
            }
        }
        // And the new one backwards.
        std::uint64_t lenb = 0;
        if (scan < to) {
            s = 0;
            best = 0;
            for (std::uint64_t i = 1; scan >= lastscan + i && pos >= i; ++i) {
                if (base[pos - i] == target[scan - i]) ++s;
                if (s * 2 - static_cast<std::int64_t>(i) >
                    best * 2 - static_cast<std::int64_t>(lenb)) {
                    best = s;
                    lenb = i;
                }
            }
        }
        // Where they overlap, split where the bytes agree best.
        if (lastscan + lenf > scan - lenb) {
            const std::uint64_t overlap = (lastscan + lenf) - (scan - lenb);
            s = 0;
            best = 0;
            std::uint64_t lens = 0;
            for (std::uint64_t i = 0; i < overlap; ++i) {
                if (target[lastscan + lenf - overlap + i] == base[lastpos + lenf - overlap + i])
                    ++s;
                if (target[scan - lenb + i] == base[pos - lenb + i]) --s;
                if (s > best) {
                    best = s;
                    lens = i + 1;
                }
            }
            // `s` was the previous match's lead over the new one, so the first `lens` bytes go to
            // the previous match and the rest to the new. An overlap of 10 with `lens` 4 shortens
            // `lenf` by 6 and `lenb` by 4, and the two then meet. The unsigned difference may
            // wrap; the sum comes out right.
            lenf += lens - overlap;
            lenb -= lens;
        }
        if (lenf > 0) out.push_back({lastscan, lastpos, lenf});
        const std::uint64_t gap = (scan - lenb) - (lastscan + lenf);
        if (gap > 0) out.push_back({lastscan + lenf, kNoBase, gap});
        lastscan = scan - lenb;
        lastpos = pos - lenb;
        lastoffset = static_cast<std::int64_t>(pos) - static_cast<std::int64_t>(scan);
    }
}

// The template's body is in this source file, so a further matcher type needs its own line here to
// link.
template void FindPieces(const Matcher<std::int32_t>&, std::span<const std::uint8_t>,
                         std::span<const std::uint8_t>, std::uint64_t, std::uint64_t,
                         std::vector<Piece>&);
template void FindPieces(const Matcher<std::int64_t>&, std::span<const std::uint8_t>,
                         std::span<const std::uint8_t>, std::uint64_t, std::uint64_t,
                         std::vector<Piece>&);
template void FindPieces(const HashMatcher&, std::span<const std::uint8_t>,
                         std::span<const std::uint8_t>, std::uint64_t, std::uint64_t,
                         std::vector<Piece>&);

}  // namespace delta
