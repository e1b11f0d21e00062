// The delta encoder and the choice of each block's form. docs/format.md describes the payloads;
// docs/decisions.md the measurements behind the choices.
//
// A suffix array of the base (libdivsufsort) finds, for each stretch of the target,
// where in the base it came from. A match is extended on both sides while more than half of
// its bytes still agree, so that code whose addresses changed stays one match; what differs in
// it travels as byte-wise differences, which are mostly zeros. What matches nothing travels as
// literal bytes. The matches are cut at block boundaries, and each block's operations,
// differences and literals are compressed on their own with LZMA2. A block with literals also
// tries that with the region of the base it matched as preset dictionary (new text often
// repeats text from near there), and its plain bytes against that region; a block of
// plain copies and literals travels as it is. Machine code and tables change in 32-bit words
// (displacements, offsets, pointers): the differences can also travel as the words of code
// sites or as aligned words, whichever a quick pass finds smaller. The smallest form is kept.
#include <algorithm>
#include <atomic>
#include <limits>
#include <new>
#include <thread>

#include "delta/delta.h"
#include "delta/delta_ops.h"
#include "common/thread_pool.h"
#include "delta/forms.h"
#include "delta/lzma_stage.h"
#include "delta/matcher.h"
#include "delta/operations.h"
#include "delta/varint.h"

namespace delta {
namespace {

// The range the encoder takes as reference prefix: this much of the base around the block's
// matches. With a block it fits a 256 KiB dictionary, whose match finder takes 4 MiB where
// 512 KiB take 7.
constexpr std::uint64_t kPrefixWindow = std::uint64_t{192} << 10;
static_assert(kPrefixWindow <= kMaxPrefix);

// The range of the base around the matches of a block that serves as its reference prefix.
std::pair<std::uint64_t, std::uint64_t> PrefixRange(std::span<const Piece> pieces,
                                                    std::uint64_t baseSize) {
    // Centred on the base position the block's longest match maps its start to.
    const Piece* longest = nullptr;
    for (const Piece& p : pieces)
        if (p.base != kNoBase && (longest == nullptr || p.length > longest->length)) longest = &p;
    if (longest == nullptr || baseSize == 0) return {0, 0};
    const std::uint64_t window = std::min(kPrefixWindow, baseSize);
    const std::uint64_t centre = longest->base + longest->length / 2;
    std::uint64_t start = centre > window / 2 ? centre - window / 2 : 0;
    if (start + window > baseSize) start = baseSize - window;
    return {start, window};
}

struct Encoder {
    std::vector<DeltaOp> ops;
    std::vector<std::uint8_t> differences, literals, raw, words, sitesRaw, wordsRaw, candidate;
};

bool EncodeBlock(Encoder& e, std::span<const Piece> pieces, std::span<const std::uint8_t> base,
                 std::span<const std::uint8_t> target, std::uint64_t at, std::size_t n,
                 std::vector<std::uint8_t>& payload) {
    const auto bytes = target.subspan(at, n);
    payload.assign(1, kLiteral);
    payload.insert(payload.end(), bytes.begin(), bytes.end());

    // The stream form `tag` of `input`, made with the range `prefix` of the base when it is not
    // empty; kept when shorter.
    auto consider = [&](Tag tag, std::span<const std::uint8_t> input,
                        std::pair<std::uint64_t, std::uint64_t> prefix) {
        e.candidate.assign(1, tag);
        if (prefix.second > 0) {
            PutVarint(e.candidate, prefix.first);
            PutVarint(e.candidate, prefix.second);
        }
        const auto dictionary = base.subspan(prefix.first, prefix.second);
        const bool text = kForms[tag].carried == Carried::kBytes;
        if (!LzmaCompress(input, dictionary, e.candidate, text)) return false;
        if (e.candidate.size() < payload.size()) payload.swap(e.candidate);
        return true;
    };

    SerialiseOps(pieces, base, target, at, DeltaDiffs::kBytes, e.ops, e.differences, e.literals,
                 nullptr);
    WriteRaw(e.ops, e.differences, e.literals, e.raw);
    const std::size_t matched = e.differences.size();
    const auto differing = static_cast<std::size_t>(std::count_if(
        e.differences.begin(), e.differences.end(), [](std::uint8_t d) { return d != 0; }));
    if (differing == 0) {
        // Copies of the base and a few literals, as in files with a version string changed:
        // a few bytes where a compressed form needs tens.
        e.candidate.assign(1, kCopies);
        e.candidate.insert(
            e.candidate.end(), e.raw.begin(),
            e.raw.end() - static_cast<std::ptrdiff_t>(e.differences.size() + e.literals.size()));
        e.candidate.insert(e.candidate.end(), e.literals.begin(), e.literals.end());
        if (e.candidate.size() < payload.size()) payload.swap(e.candidate);
        if (e.literals.size() < 16) return true;
    }
    SerialiseOps(pieces, base, target, at, DeltaDiffs::kSites, e.ops, e.differences, e.literals,
                 &e.words);
    const bool hasSites = !e.words.empty();
    if (hasSites) WriteRaw(e.ops, e.differences, e.literals, e.sitesRaw);
    SerialiseOps(pieces, base, target, at, DeltaDiffs::kWords, e.ops, e.differences, e.literals,
                 nullptr);
    WriteRaw(e.ops, e.differences, e.literals, e.wordsRaw);
    // Which of the three streams goes on is chosen by quick streams of each; only that one is
    // made in earnest (three in earnest took 60 % longer for 0.001 % less).
    Carried best = Carried::kDifferences;
    const std::vector<std::uint8_t>* bestRaw = &e.raw;
    std::size_t least = QuickSize(e.raw, e.candidate);
    if (least == 0) return false;
    if (hasSites) {
        const std::size_t size = QuickSize(e.sitesRaw, e.candidate);
        if (size == 0) return false;
        if (size < least) {
            least = size;
            best = Carried::kSites;
            bestRaw = &e.sitesRaw;
        }
    }
    const std::size_t words = QuickSize(e.wordsRaw, e.candidate);
    if (words == 0) return false;
    if (words < least) {
        best = Carried::kWords;
        bestRaw = &e.wordsRaw;
    }
    if (!consider(StreamForm(best, false), *bestRaw, {0, 0})) return false;
    // A reference prefix can only help literals: a block that is all matches skips the
    // costly forms. Where the matches are nearly exact (text: fewer than one byte in 20
    // differs), the operations against the range lose to the plain bytes against it and are
    // not tried.
    const auto prefix = PrefixRange(pieces, base.size());
    if (prefix.second > 0 && !e.literals.empty()) {
        if (differing * 20 >= matched && !consider(StreamForm(best, true), *bestRaw, prefix))
            return false;
        if (!consider(StreamForm(Carried::kBytes, true), bytes, prefix)) return false;
    }
    return true;
}

// Runs `work(i, state)` for i in [0, count) on `threads` threads, each with a `State` of its
// own for the calls it makes (its scratch; kept on the thread's stack rather than as a
// thread_local object, whose destructor glibc cannot register without memory and then aborts
// the process). False when any call returned false or threw bad_alloc.
template <typename State, typename Work>
bool Parallel(std::size_t count, unsigned threads, Work work) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    auto run = [&] {
        try {
            State state{};
            for (std::size_t i; ok && (i = next++) < count;)
                if (!work(i, state)) ok = false;
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    };
    const unsigned n = static_cast<unsigned>(std::min<std::size_t>(threads, count));
    std::vector<std::thread> pool;
    try {
        for (unsigned t = 1; t < n; ++t) pool.emplace_back(run);
    } catch (...) {
        // Fewer threads than asked for: the ones there do the work.
    }
    run();
    for (std::thread& t : pool) t.join();
    return ok;
}

template <typename Index>
bool EncodeWith(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                unsigned threads, std::vector<Index>&& sa,
                std::vector<std::vector<std::uint8_t>>* payloads) {
    const std::size_t blocks = (target.size() + DELTA_BLOCK_SIZE - 1) / DELTA_BLOCK_SIZE;

    // The target is matched in stretches of whole blocks, one per thread at a time. The
    // suffix array goes before the blocks are encoded: their coders' tables take its place.
    constexpr std::size_t kStretch = 16;
    const std::size_t stretches = (blocks + kStretch - 1) / kStretch;
    std::vector<std::vector<Piece>> found(stretches);
    {
        const Matcher<Index> matcher(base, std::move(sa));
        struct None {};
        if (!Parallel<None>(stretches, threads, [&](std::size_t i, None&) {
                const std::uint64_t from = i * kStretch * DELTA_BLOCK_SIZE;
                const std::uint64_t to =
                    std::min<std::uint64_t>(target.size(), from + kStretch * DELTA_BLOCK_SIZE);
                FindPieces(matcher, base, target, from, to, found[i]);
                return true;
            }))
            return false;
    }

    // Cut the pieces at block boundaries.
    std::vector<std::vector<Piece>> perBlock(blocks);
    for (const auto& list : found)
        for (Piece p : list)
            while (p.length > 0) {
                const std::uint64_t block = p.target / DELTA_BLOCK_SIZE;
                const std::uint64_t room = (block + 1) * DELTA_BLOCK_SIZE - p.target;
                const std::uint64_t n = std::min(room, p.length);
                perBlock[block].push_back({p.target, p.base, n});
                p.target += n;
                p.length -= n;
                if (p.base != kNoBase) p.base += n;
            }
    found.clear();

    payloads->assign(blocks, {});
    return Parallel<Encoder>(blocks, threads, [&](std::size_t i, Encoder& e) {
        const std::uint64_t at = i * DELTA_BLOCK_SIZE;
        const std::size_t n = std::min<std::uint64_t>(DELTA_BLOCK_SIZE, target.size() - at);
        return EncodeBlock(e, perBlock[i], base, target, at, n, (*payloads)[i]);
    });
}

}  // namespace
}  // namespace delta

bool DeltaEncode(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                 const DeltaOptions& options, std::vector<std::vector<std::uint8_t>>* payloads) {
    try {
        payloads->clear();
        if (target.empty()) return true;
        unsigned threads = options.threads;
        if (threads == 0) threads = common::ThreadsFor(0);
        if (base.size() < std::numeric_limits<std::int32_t>::max()) {
            std::vector<std::int32_t> sa;
            if (!delta::SortSuffixes(base, &sa)) return false;
            return delta::EncodeWith(base, target, threads, std::move(sa), payloads);
        }
        std::vector<std::int64_t> sa;
        if (!delta::SortSuffixes(base, &sa)) return false;
        return delta::EncodeWith(base, target, threads, std::move(sa), payloads);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool DeltaWriteOps(std::span<const DeltaOp> ops, std::span<const std::uint8_t> differences,
                   std::span<const std::uint8_t> literals, const DeltaPrefix* prefix,
                   std::vector<std::uint8_t>* payload, DeltaDiffs diffs) {
    try {
        std::vector<std::uint8_t> raw;
        delta::WriteRaw(ops, differences, literals, raw);
        payload->assign(1, delta::StreamForm(delta::CarriedAs(diffs), prefix != nullptr));
        if (prefix) {
            delta::PutVarint(*payload, prefix->start);
            delta::PutVarint(*payload, prefix->length);
        }
        return delta::LzmaCompress(raw, {}, *payload);
    } catch (const std::bad_alloc&) {
        return false;
    }
}
