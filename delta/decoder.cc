// The delta decoder: one block at a time from its payload, read by its form (forms.h), and the
// ranges of the base it names. It holds the block, the raw operations, the range and the
// LZMA2 dictionary, whatever the size of the base.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "delta/delta.h"
#include "delta/delta_ops.h"
#include "delta/forms.h"
#include "delta/lzma_stage.h"
#include "delta/operations.h"
#include "delta/sites.h"
#include "delta/varint.h"

namespace delta {
namespace {

// Rebuilds the block from its raw operations, followed by what `carried` says (not kBytes).
DeltaResult ApplyOps(std::span<const std::uint8_t> raw, Carried carried, DeltaBaseReader& base,
                     std::uint8_t* out, std::size_t length) {
    // When false, the matches are exact copies and only literals follow the operations.
    const bool differences = carried != Carried::kLiterals;
    Cursor c(raw);
    std::uint64_t count = 0;
    // The bound comes before the reserve, so a corrupt count cannot ask for a huge allocation.
    if (!c.Varint(&count) || count > kMaxOps) return DELTA_ERR_FORMAT;
    using Op = DeltaOp;
    std::vector<Op> ops;
    ops.reserve(count);
    // `expected` is where the previous match ended in the base; each match's start is stored
    // relative to it.
    std::uint64_t expected = 0, matched = 0, total = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        Op op{0, 0, 0};
        if (!c.Varint(&op.match) || !c.Varint(&op.literal)) return DELTA_ERR_FORMAT;
        // Checking each number on its own first keeps the sum below from wrapping, as `total` is
        // still at most `length` here.
        if (op.match > length || op.literal > length) return DELTA_ERR_LENGTH;
        total += op.match + op.literal;
        if (total > length) return DELTA_ERR_LENGTH;
        if (op.match > 0) {
            std::uint64_t z = 0;
            if (!c.Varint(&z)) return DELTA_ERR_FORMAT;
            // Unsigned addition lets the step go backwards: with expected 100, z = 5 unzigzags to
            // -3 and gives base 97. A step to before the base's start wraps to a huge offset,
            // which the next check rejects.
            op.base = expected + static_cast<std::uint64_t>(Unzigzag(z));
            if (op.base > base.Size() || op.match > base.Size() - op.base) return DELTA_ERR_RANGE;
            expected = op.base + op.match;
        }
        matched += op.match;
        ops.push_back(op);
    }
    // The operations must fill the block exactly, or some of `out` would stay unwritten.
    if (total != length) return DELTA_ERR_LENGTH;
    const auto rest = c.Rest();
    // Differences take one byte per matched byte in every form, since a site's or aligned word's 4
    // bytes replace 4 single ones. With the literals that makes `length`; without differences only
    // the unmatched bytes remain.
    if (rest.size() != (differences ? length : length - matched)) return DELTA_ERR_FORMAT;
    const std::uint8_t* diff = rest.data();
    const std::uint8_t* literal = differences ? rest.data() + matched : rest.data();
    std::uint8_t* to = out;
    if (carried == Carried::kSites) {
        // The matches' base bytes first: where the sites are, and so where their words start,
        // is known only from all of them.
        thread_local std::vector<std::uint32_t> sites;
        sites.clear();
        for (const Op& op : ops) {
            if (op.match > 0) {
                // The base bytes go straight into `out` and are still unchanged when scanned, as
                // the encoder also finds its sites in the base's bytes.
                if (!base.Read(op.base, to, op.match)) return DELTA_ERR_BASE;
                const auto from = static_cast<std::uint32_t>(to - out);
                ForEachSite(to, op.match, [&](std::size_t site) {
                    sites.push_back(from + static_cast<std::uint32_t>(site));
                });
                to += op.match;
            }
            if (op.literal > 0) {
                std::memcpy(to, literal, op.literal);
                to += op.literal;
                literal += op.literal;
            }
        }
        // The words are the tail of the matched part, just before the literals: with 100 matched
        // bytes and 3 sites they start at 88. Sites never overlap and lie inside their match, so
        // this cannot fall before the start of `rest`.
        const std::uint8_t* word = rest.data() + matched - 4 * sites.size();
        std::size_t next = 0;
        to = out;
        for (const Op& op : ops) {
            std::uint8_t* const end = to + op.match;
            // The move of this match from base to block, modulo 2^32. The encoder added it to each
            // site's word, so it is subtracted here. For a match at 100 in the block and 40 in the
            // base the shift is 60: an old displacement of 500 with word 0 becomes 440, still
            // reaching a target that did not move.
            const auto shift =
                static_cast<std::uint32_t>(to - out) - static_cast<std::uint32_t>(op.base);
            while (to < end) {
                // The bytes up to the next site of this match (or its end), then the site.
                const bool site = next < sites.size() && out + sites[next] < end;
                std::uint8_t* const stop = site ? out + sites[next] : end;
                const auto n = static_cast<std::size_t>(stop - to);
                for (std::size_t i = 0; i < n; ++i)
                    to[i] = static_cast<std::uint8_t>(to[i] + diff[i]);
                // Site bytes have no entry among the byte-wise differences, so only the plain
                // bytes advance `diff`.
                diff += n;
                to = stop;
                if (site) {
                    Store32(to, Load32(to) + Load32(word) - shift);
                    word += 4;
                    to += 4;
                    ++next;
                }
            }
            // The first pass already put the literals in place.
            to += op.literal;
        }
        return DELTA_OK;
    }
    for (const Op& op : ops) {
        if (op.match > 0) {
            if (!base.Read(op.base, to, op.match)) return DELTA_ERR_BASE;
            if (carried == Carried::kWords) {
                // Alignment counts from the start of the block, not of the match: a match of 9
                // bytes at offset 6 takes bytes 6 and 7 singly, 8 to 11 as a word and 12 to 14
                // singly.
                const auto offset = static_cast<std::size_t>(to - out);
                for (std::size_t i = 0; i < op.match;) {
                    if (WordAt(offset + i, op.match - i)) {
                        Store32(to + i, Load32(to + i) + Load32(diff));
                        diff += 4;
                        i += 4;
                    } else {
                        to[i] = static_cast<std::uint8_t>(to[i] + *diff++);
                        ++i;
                    }
                }
            } else if (differences) {
                for (std::uint64_t i = 0; i < op.match; ++i)
                    to[i] = static_cast<std::uint8_t>(to[i] + diff[i]);
                diff += op.match;
            }
            to += op.match;
        }
        if (op.literal > 0) {
            std::memcpy(to, literal, op.literal);
            to += op.literal;
            literal += op.literal;
        }
    }
    return DELTA_OK;
}

// Looks up the form by the payload's first byte, then either copies the body, applies it as
// operations, or expands it first. On an error `out` may already be partly written.
DeltaResult DecodeBlock(std::span<const std::uint8_t> payload, DeltaBaseReader& base,
                        std::uint8_t* out, std::size_t length) {
    if (payload.empty()) return DELTA_ERR_FORMAT;
    if (length > DELTA_BLOCK_SIZE) return DELTA_ERR_LENGTH;
    const Form* const form = FindForm(payload[0]);
    if (form == nullptr) return DELTA_ERR_FORMAT;
    const auto body = payload.subspan(1);
    if (!form->lzma) {
        if (form->carried != Carried::kBytes)
            return ApplyOps(body, form->carried, base, out, length);
        if (body.size() != length) return DELTA_ERR_LENGTH;
        // With length 0 the pointers may be null, which memcpy does not allow.
        if (length > 0) std::memcpy(out, body.data(), length);
        return DELTA_OK;
    }

    Cursor c(body);
    std::vector<std::uint8_t> prefix;
    // These forms put the dictionary's start and size in the base ahead of the stream.
    if (form->prefix) {
        std::uint64_t start = 0, size = 0;
        if (!c.Varint(&start) || !c.Varint(&size)) return DELTA_ERR_FORMAT;
        // The cap limits what is held in memory and is checked before the resize.
        if (size == 0 || size > kMaxPrefix) return DELTA_ERR_FORMAT;
        if (start > base.Size() || size > base.Size() - start) return DELTA_ERR_RANGE;
        prefix.resize(size);
        if (!base.Read(start, prefix.data(), size)) return DELTA_ERR_BASE;
    }
    const auto frame = c.Rest();
    std::size_t produced = 0;
    if (form->carried == Carried::kBytes) {
        // Plain bytes expand directly into the block; a stream that ends early is caught by the
        // length check.
        const DeltaResult r = LzmaExpand(frame, prefix, out, length, &produced);
        if (r != DELTA_OK) return r;
        return produced == length ? DELTA_OK : DELTA_ERR_LENGTH;
    }
    // Not cleared: a thread touches only the pages its blocks' operations fill.
    thread_local const std::unique_ptr<std::uint8_t[]> raw =
        std::make_unique_for_overwrite<std::uint8_t[]>(kMaxRaw);
    const DeltaResult r = LzmaExpand(frame, prefix, raw.get(), kMaxRaw, &produced);
    if (r != DELTA_OK) return r;
    // Only the bytes just produced are passed on, since the rest of the buffer may hold an earlier
    // block's operations.
    return ApplyOps(std::span<const std::uint8_t>(raw.get(), produced), form->carried, base, out,
                    length);
}

}  // namespace
}  // namespace delta

// Copies the whole range or nothing. The length is compared with what is left after `offset`, so a
// sum cannot overflow; an empty read at the very end succeeds.
bool DeltaMemoryBase::Read(std::uint64_t offset, void* out, std::size_t length) {
    if (offset > bytes_.size() || length > bytes_.size() - offset) return false;
    if (length > 0) std::memcpy(out, bytes_.data() + offset, length);
    return true;
}

DeltaResult DeltaDecodeBlock(std::span<const std::uint8_t> payload, DeltaBaseReader& base,
                             std::uint8_t* out, std::size_t length) {
    // Running out of memory for the operations, sites, prefix or raw buffer becomes an error code
    // instead of an exception for the caller.
    try {
        return delta::DecodeBlock(payload, base, out, length);
    } catch (const std::bad_alloc&) {
        return DELTA_ERR_MEMORY;
    }
}
