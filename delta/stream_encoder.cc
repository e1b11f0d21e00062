// The delta stream encoder. The matching of the block encoder (delta/matcher.h), over a suffix
// array of the whole base or, for a large base, a table of its hashed windows, finds where each
// stretch of the target came from; a match's long exact stretches become copy runs, what
// differs in it travels as differences (bytes, or the words of code sites or aligned words,
// chosen per segment), and what matches nothing as literals. The operations go out in
// segments, each its operations, then its differences, then its literals, all through one
// LZMA2 coder whose state runs through the whole file.
#include <lzma.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <vector>

#include "common/thread_pool.h"
#include "compress/crc32.h"
#include "delta/lzma_stage.h"
#include "delta/matcher.h"
#include "delta/sites.h"
#include "delta/stream.h"
#include "delta/stream_format.h"
#include "delta/varint.h"

namespace delta {
namespace {

// An exact stretch this long inside a match becomes a copy run of its own; shorter ones stay
// zeros among the differences.
constexpr std::uint64_t kMinCopy = 4096;
// The differences and literals of one segment.
constexpr std::size_t kSegmentBytes = std::size_t{1} << 20;
static_assert(kSegmentBytes <= kMaxSegmentDifferences);
// The largest base matched with a suffix array (4 bytes per base byte, and the sort and the
// search take most of the time above this); a larger one is matched with a HashMatcher, whose
// table takes at most 64 MiB (docs/decisions.md).
constexpr std::uint64_t kMostSorted = std::uint64_t{32} << 20;
// The target is matched in stretches of this many bytes, side by side on the threads; the
// stretches, not the threads, decide where matching starts afresh.
constexpr std::uint64_t kMatchStretch = std::uint64_t{1} << 20;

// The stream's LZMA2 coder, writing what it makes to the sink.
class Compressor {
  public:
    explicit Compressor(DeltaStreamSink& sink) : sink_(sink), buffer_(std::size_t{1} << 16) {}
    ~Compressor() { lzma_end(&stream_); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // `expected`: about how many bytes the coder will be given.
    DeltaResult Start(std::uint64_t expected) {
        lzma_options_lzma o{};
        // Matches of at most 128 bytes looked for 64 deep: most of what 273 and 512 (9e) find
        // in long runs of zero differences, at half the time (docs/decisions.md).
        lzma_lzma_preset(&o, 9);
        o.nice_len = 128;
        o.depth = 64;
        std::uint32_t d = LZMA_DICT_SIZE_MIN;
        while (d < kStreamDictionary && d < expected) d *= 2;
        o.dict_size = d;
        // Literals keep their context bits; operations and differences have no alignment.
        o.lc = 3;
        o.lp = 0;
        o.pb = 0;
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
        return lzma_raw_encoder(&stream_, filters) == LZMA_OK ? DELTA_OK : DELTA_ERR_MEMORY;
    }

    DeltaResult Put(std::span<const std::uint8_t> bytes) { return Code(bytes, LZMA_RUN); }
    DeltaResult Finish() { return Code({}, LZMA_FINISH); }

  private:
    DeltaResult Code(std::span<const std::uint8_t> bytes, lzma_action action) {
        stream_.next_in = bytes.data();
        stream_.avail_in = bytes.size();
        for (;;) {
            stream_.next_out = buffer_.data();
            stream_.avail_out = buffer_.size();
            const lzma_ret r = lzma_code(&stream_, action);
            // liblzma fails an encoder only for memory (or for a mistake here).
            if (r != LZMA_OK && r != LZMA_STREAM_END) return DELTA_ERR_MEMORY;
            const std::size_t made = buffer_.size() - stream_.avail_out;
            if (made > 0 && !sink_.Write({buffer_.data(), made})) return DELTA_ERR_OUTPUT;
            if (r == LZMA_STREAM_END) return DELTA_OK;
            if (action == LZMA_RUN && stream_.avail_in == 0 && stream_.avail_out > 0)
                return DELTA_OK;
        }
    }

    DeltaStreamSink& sink_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    std::vector<std::uint8_t> buffer_;
};

// Gathers operations into segments and hands each, whole, to the compressor.
class Segments {
  public:
    Segments(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
             unsigned threads, const DeltaStreamOptions& options, Compressor& out)
        : base_(base), target_(target), out_(out), options_(options), threads_(threads) {}

    // The operation of `kind` over target[at, at + length), from base[from, ...) unless a
    // literal.
    DeltaResult Add(StreamOp kind, std::uint64_t at, std::uint64_t from, std::uint64_t length) {
        while (length > 0) {
            std::uint64_t n = length;
            if (kind != kOpCopy) n = std::min<std::uint64_t>(n, kSegmentBytes - bytes_);
            ops_.push_back({kind, at, from, n});
            if (kind != kOpCopy) bytes_ += n;
            if (ops_.size() == kMaxSegmentOps || bytes_ >= kSegmentBytes) {
                if (const DeltaResult r = Flush(); r != DELTA_OK) return r;
            }
            at += n;
            from += n;
            length -= n;
        }
        return DELTA_OK;
    }

    DeltaResult Flush() {
        if (ops_.empty()) return DELTA_OK;
        const StreamDiffs mode = Choose();
        raw_.clear();
        PutVarint(raw_, ops_.size() << kDiffModeBits | mode);
        for (const Op& op : ops_) {
            PutVarint(raw_, op.length << kOpKindBits | op.kind);
            if (op.kind != kOpLiteral) {
                PutVarint(raw_, Zigzag(static_cast<std::int64_t>(op.from - expected_)));
                expected_ = op.from + op.length;
            }
        }
        Diffs(mode, raw_, words_);
        for (const Op& op : ops_)
            if (op.kind == kOpLiteral)
                raw_.insert(raw_.end(), target_.begin() + static_cast<std::ptrdiff_t>(op.at),
                            target_.begin() + static_cast<std::ptrdiff_t>(op.at + op.length));
        if (options_.spare) {
            // What the segment read is read no more (the operations go in target order).
            std::uint64_t from = 0, to = 0;
            for (std::size_t i = looked_; i < ops_.size(); ++i) {
                const Op& op = ops_[i];
                if (op.at > to) {
                    Drop(from, to);
                    from = op.at;
                }
                to = op.at + op.length;
            }
            Drop(from, to);
            for (std::size_t i = 0; i < looked_; ++i)
                if (ops_[i].kind != kOpCopy) Drop(ops_[i].at, ops_[i].at + ops_[i].length);
            spared_ = std::max(spared_, ops_.back().at + ops_.back().length);
        }
        ops_.clear();
        looked_ = 0;
        bytes_ = 0;
        return out_.Put(raw_);
    }

    // Spares the target before `end` but for what the operations gathered still read.
    void Spare(std::uint64_t end) {
        if (!options_.spare) return;
        end = std::min<std::uint64_t>(end, target_.size());
        for (; looked_ < ops_.size() && ops_[looked_].at < end; ++looked_) {
            const Op& op = ops_[looked_];
            if (op.kind == kOpCopy) continue;
            Drop(spared_, op.at);
            spared_ = std::max(spared_, op.at + op.length);
        }
        if (looked_ == ops_.size()) {
            Drop(spared_, end);
            spared_ = std::max(spared_, end);
        }
    }

  private:
    struct Op {
        StreamOp kind;
        std::uint64_t at, from, length;
    };

    void Drop(std::uint64_t from, std::uint64_t to) const {
        if (to > from) options_.spare(from, to - from);
    }

    // The segment's differences as `mode` says, appended to `out` (`words` their scratch).
    void Diffs(StreamDiffs mode, std::vector<std::uint8_t>& out,
               std::vector<std::uint8_t>& words) const {
        words.clear();
        for (const Op& op : ops_) {
            if (op.kind != kOpMatch) continue;
            const std::uint8_t* b = base_.data() + op.from;
            const std::uint8_t* t = target_.data() + op.at;
            const std::size_t w = out.size();
            out.resize(w + op.length);
            std::uint8_t* d = out.data() + w;
            if (mode == kDiffSites) {
                const auto shift = static_cast<std::uint32_t>(op.at - op.from);
                std::uint64_t i = 0;
                ForEachSite(b, op.length, [&](std::size_t site) {
                    for (; i < site; ++i) *d++ = static_cast<std::uint8_t>(t[i] - b[i]);
                    const std::size_t k = words.size();
                    words.resize(k + 4);
                    Store32(words.data() + k, Load32(t + site) - Load32(b + site) + shift);
                    i = site + 4;
                });
                for (; i < op.length; ++i) *d++ = static_cast<std::uint8_t>(t[i] - b[i]);
                out.resize(static_cast<std::size_t>(d - out.data()));
                continue;
            }
            for (std::uint64_t i = 0; i < op.length; ++i)
                d[i] = static_cast<std::uint8_t>(t[i] - b[i]);
            if (mode == kDiffWords)
                for (std::uint64_t i = (4 - op.at % 4) % 4; i + 4 <= op.length; i += 4)
                    Store32(d + i, Load32(t + i) - Load32(b + i));
        }
        out.insert(out.end(), words.begin(), words.end());
    }

    // Whether the segment's matches land on text (nine in ten of every 16th byte printable or
    // white space): its differences then travel as bytes, which the other forms never beat on
    // text, and the quick passes are saved.
    bool Text() const {
        std::uint64_t seen = 0, text = 0;
        for (const Op& op : ops_) {
            if (op.kind != kOpMatch) continue;
            for (std::uint64_t i = 0; i < op.length; i += 16) {
                const std::uint8_t c = target_[op.at + i];
                ++seen;
                text += (c >= 0x20 && c < 0x7F) || (c >= 0x09 && c <= 0x0D);
            }
        }
        return text * 10 >= seen * 9;
    }

    // The differences' form whose quick LZMA2 stream is shortest, the three tried side by side
    // when there are threads for them; bytes when nothing differs or the segment is text.
    // (0 from QuickSize, for memory, makes no choice: the bytes form goes on.)
    StreamDiffs Choose() {
        if (Text()) return kDiffBytes;
        constexpr StreamDiffs kForms[] = {kDiffBytes, kDiffSites, kDiffWords};
        struct Trial {
            std::vector<std::uint8_t> differences, words, scratch;
            std::size_t size = 0;
        };
        std::array<Trial, 3> trials;
        std::atomic<bool> shortOfMemory{false};
        common::ForEachPart(3, threads_, [&](std::size_t, std::size_t begin, std::size_t end) {
            try {
                for (std::size_t i = begin; i < end; ++i) {
                    Trial& t = trials[i];
                    Diffs(kForms[i], t.differences, t.words);
                    if (!t.differences.empty()) t.size = QuickSize(t.differences, t.scratch);
                }
            } catch (const std::bad_alloc&) {
                shortOfMemory = true;
            }
        });
        if (shortOfMemory) throw std::bad_alloc();
        StreamDiffs best = kDiffBytes;
        for (std::size_t i = 0; i < 3; ++i) {
            if (trials[i].size == 0) return kDiffBytes;
            if (trials[i].size < trials[best].size) best = kForms[i];
        }
        return best;
    }

    std::span<const std::uint8_t> base_, target_;
    Compressor& out_;
    const DeltaStreamOptions& options_;
    // The target before spared_ is spared but for the ranges of ops_[0, looked_) that read it.
    std::uint64_t spared_ = 0;
    std::size_t looked_ = 0;
    std::vector<Op> ops_;
    std::vector<std::uint8_t> raw_, words_;
    unsigned threads_;
    std::size_t bytes_ = 0;
    std::uint64_t expected_ = 0;
};

// The operations of `p`: literals, or copy runs for a match's exact stretches of at least
// kMinCopy bytes and matches with differences for the rest; emit(kind, at, from, length) for
// each, in order, until it returns other than DELTA_OK.
template <typename Emit>
DeltaResult Operations(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                       const Piece& p, Emit emit) {
    if (p.base == kNoBase) return emit(kOpLiteral, p.target, 0, p.length);
    const std::uint8_t* t = target.data() + p.target;
    const std::uint8_t* b = base.data() + p.base;
    std::uint64_t done = 0, i = 0;
    while (i < p.length) {
        if (t[i] != b[i]) {
            ++i;
            continue;
        }
        std::uint64_t j = i;
        while (j < p.length && t[j] == b[j]) ++j;
        if (j - i >= kMinCopy) {
            if (i > done) {
                if (const DeltaResult r = emit(kOpMatch, p.target + done, p.base + done, i - done);
                    r != DELTA_OK)
                    return r;
            }
            if (const DeltaResult r = emit(kOpCopy, p.target + i, p.base + i, j - i); r != DELTA_OK)
                return r;
            done = j;
        }
        i = j;
    }
    if (done < p.length) return emit(kOpMatch, p.target + done, p.base + done, p.length - done);
    return DELTA_OK;
}

template <typename M>
DeltaResult EncodeWith(const M& matcher, std::span<const std::uint8_t> base,
                       std::span<const std::uint8_t> target, const DeltaStreamOptions& options,
                       unsigned threads, DeltaStreamSink& sink) {
    const auto spare = [&](std::size_t stretch) {
        const std::uint64_t from = stretch * kMatchStretch;
        if (options.spare && from < target.size())
            options.spare(from, std::min<std::uint64_t>(kMatchStretch, target.size() - from));
    };
    const std::size_t stretches = (target.size() + kMatchStretch - 1) / kMatchStretch;
    std::vector<std::vector<Piece>> found(stretches);
    std::atomic<bool> shortOfMemory{false};
    common::ForEachPart(stretches, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
        try {
            for (std::size_t i = begin; i < end; ++i) {
                const std::uint64_t from = i * kMatchStretch;
                const std::uint64_t to =
                    std::min<std::uint64_t>(target.size(), from + kMatchStretch);
                FindPieces(matcher, base, target, from, to, found[i]);
                spare(i);
            }
        } catch (const std::bad_alloc&) {
            shortOfMemory = true;
        }
    });
    if (shortOfMemory) return DELTA_ERR_MEMORY;

    // The coder's dictionary need not be larger than what it will be given: its match
    // finder's tables grow with it.
    // What is new in the target: literals, and the bytes of matches that differ.
    std::uint64_t coded = 4096, changed = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (const Piece& p : found[i])
            Operations(base, target, p,
                       [&](StreamOp kind, std::uint64_t at, std::uint64_t from, std::uint64_t n) {
                           coded += kind == kOpCopy ? 8 : n + 4;
                           if (!options.matched || kind == kOpCopy) return DELTA_OK;
                           if (kind == kOpLiteral) {
                               changed += n;
                               return DELTA_OK;
                           }
                           const std::uint8_t* t = target.data() + at;
                           const std::uint8_t* b = base.data() + from;
                           for (std::uint64_t k = 0; k < n; ++k) changed += t[k] != b[k];
                           return DELTA_OK;
                       });
        spare(i);
    }
    if (options.matched) options.matched(changed);
    Compressor compressor(sink);
    if (const DeltaResult r = compressor.Start(coded); r != DELTA_OK) return r;
    Segments segments(base, target, threads, options, compressor);
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (const Piece& p : found[i]) {
            const DeltaResult r =
                Operations(base, target, p,
                           [&](StreamOp kind, std::uint64_t at, std::uint64_t from,
                               std::uint64_t n) { return segments.Add(kind, at, from, n); });
            if (r != DELTA_OK) return r;
        }
        // The pieces of a stretch lie inside it.
        segments.Spare((i + 1) * kMatchStretch);
        std::vector<Piece>().swap(found[i]);
    }
    if (const DeltaResult r = segments.Flush(); r != DELTA_OK) return r;
    return compressor.Finish();
}

std::vector<std::uint8_t> Head(std::uint64_t length, std::uint32_t crc) {
    std::vector<std::uint8_t> head{kStreamForm};
    PutVarint(head, length);
    for (int i = 0; i < 4; ++i) head.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    return head;
}

class VectorSink final : public DeltaStreamSink {
  public:
    explicit VectorSink(std::vector<std::uint8_t>& out) : out_(out) {}
    bool Write(std::span<const std::uint8_t> bytes) override {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return true;
    }

  private:
    std::vector<std::uint8_t>& out_;
};

}  // namespace
}  // namespace delta

DeltaResult DeltaStreamEncode(std::span<const std::uint8_t> base,
                              std::span<const std::uint8_t> target,
                              const DeltaStreamOptions& options, DeltaStreamSink& sink) {
    try {
        // The CRC-32 stretch by stretch, each spared once read.
        std::uint32_t crc = 0xFFFFFFFFu;
        for (std::uint64_t at = 0; at < target.size(); at += delta::kMatchStretch) {
            const std::uint64_t n =
                std::min<std::uint64_t>(delta::kMatchStretch, target.size() - at);
            crc = crc32::Update(crc, target.data() + at, n);
            if (options.spare) options.spare(at, n);
        }
        if (!sink.Write(delta::Head(target.size(), crc ^ 0xFFFFFFFFu))) return DELTA_ERR_OUTPUT;
        const unsigned threads = common::ThreadsFor(options.threads);
        if (base.size() > delta::kMostSorted) {
            const delta::HashMatcher matcher(base);
            return delta::EncodeWith(matcher, base, target, options, threads, sink);
        }
        std::vector<std::int32_t> sa;
        if (!delta::SortSuffixes(base, &sa)) return DELTA_ERR_MEMORY;
        const delta::Matcher<std::int32_t> matcher(base, std::move(sa));
        return delta::EncodeWith(matcher, base, target, options, threads, sink);
    } catch (const std::bad_alloc&) {
        return DELTA_ERR_MEMORY;
    }
}

bool DeltaStreamWriteRaw(const DeltaStreamHead& head, std::span<const std::uint8_t> segments,
                         std::vector<std::uint8_t>* stream) {
    try {
        *stream = delta::Head(head.length, head.crc);
        delta::VectorSink sink(*stream);
        delta::Compressor compressor(sink);
        return compressor.Start(segments.size()) == DELTA_OK &&
               compressor.Put(segments) == DELTA_OK && compressor.Finish() == DELTA_OK;
    } catch (const std::bad_alloc&) {
        return false;
    }
}
