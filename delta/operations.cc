/*
 * Turns the matcher's pieces into operations with their difference and literal bytes, and writes
 * these as one raw buffer. SerialiseOps comes first and fills the vectors that WriteRaw then
 * joins. Both clear their outputs, so buffers can be reused from block to block.
 */
#include "delta/operations.h"

#include "delta/sites.h"
#include "delta/varint.h"

namespace delta {

void WriteRaw(std::span<const DeltaOp> ops, std::span<const std::uint8_t> differences,
              std::span<const std::uint8_t> literals, std::vector<std::uint8_t>& raw) {
    raw.clear();
    PutVarint(raw, ops.size());
    std::uint64_t expected = 0;
    for (const DeltaOp& op : ops) {
        PutVarint(raw, op.match);
        PutVarint(raw, op.literal);
        if (op.match > 0) {
            // Matches of 100 bytes at 500 and then at 620 write 500 and 20, as the first ended at
            // 600. A start further back wraps to a negative number, which zigzag keeps short.
            PutVarint(raw, Zigzag(static_cast<std::int64_t>(op.base - expected)));
            expected = op.base + op.match;
        }
    }
    raw.insert(raw.end(), differences.begin(), differences.end());
    raw.insert(raw.end(), literals.begin(), literals.end());
}

void SerialiseOps(std::span<const Piece> pieces, std::span<const std::uint8_t> base,
                  std::span<const std::uint8_t> target, std::uint64_t at, DeltaDiffs diffs,
                  std::vector<DeltaOp>& ops, std::vector<std::uint8_t>& differences,
                  std::vector<std::uint8_t>& literals, std::vector<std::uint8_t>* words) {
    ops.clear();
    differences.clear();
    literals.clear();
    if (words) words->clear();
    for (const Piece& p : pieces) {
        const auto* from = target.data() + p.target;
        if (p.base != kNoBase) {
            ops.push_back({p.base, p.length, 0});
            const std::uint8_t* old = base.data() + p.base;
            std::uint64_t i = 0;
            if (diffs == DeltaDiffs::kWords) {
                // Alignment counts from the block's start, not the base's. A match of 11 bytes at
                // offset 2 gives two single bytes, words at offsets 4 and 8, then one byte: 11
                // bytes of differences again.
                const std::size_t offset = p.target - at;
                while (i < p.length) {
                    if (WordAt(offset + i, p.length - i)) {
                        const std::size_t w = differences.size();
                        differences.resize(w + 4);
                        Store32(differences.data() + w, Load32(from + i) - Load32(old + i));
                        i += 4;
                    } else {
                        differences.push_back(static_cast<std::uint8_t>(from[i] - old[i]));
                        ++i;
                    }
                }
                continue;
            }
            if (diffs == DeltaDiffs::kSites) {
                // Wraps modulo 2^32. With `at` 0, a call moved from 256 to 768 has a shift of 512;
                // if its destination stayed, the displacement fell by 512 and the word becomes 0.
                const auto shift =
                    static_cast<std::uint32_t>(p.target - at) - static_cast<std::uint32_t>(p.base);
                ForEachSite(old, p.length, [&](std::size_t site) {
                    for (; i < site; ++i)
                        differences.push_back(static_cast<std::uint8_t>(from[i] - old[i]));
                    const std::size_t w = words->size();
                    words->resize(w + 4);
                    Store32(words->data() + w, Load32(from + site) - Load32(old + site) + shift);
                    i = site + 4;
                });
            }
            // `i` stands behind the last site, or at 0 if there was none, so this takes the rest
            // of the match.
            for (; i < p.length; ++i)
                differences.push_back(static_cast<std::uint8_t>(from[i] - old[i]));
            continue;
        }
        // Literals join the match before them. A first literal piece, or one after other literals,
        // needs an operation without a match.
        if (ops.empty() || ops.back().literal != 0) ops.push_back({0, 0, 0});
        ops.back().literal = p.length;
        literals.insert(literals.end(), from, from + p.length);
    }
    // With the sites' words at the end, the differences are again as long as all matches together.
    if (diffs == DeltaDiffs::kSites)
        differences.insert(differences.end(), words->begin(), words->end());
}

}  // namespace delta
