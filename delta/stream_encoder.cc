// The delta stream encoder. The matcher of the block encoder (delta/matcher.h) finds where each
// stretch of the target came from in the whole base; a match's exact stretches become copy
// runs, what differs in it travels as difference bytes, and what matches nothing as literals.
// The operations go out in segments, each its operations, then its differences, then its
// literals, all through one LZMA2 coder whose state runs through the whole file.
#include <lzma.h>

#include <algorithm>
#include <limits>
#include <new>
#include <vector>

#include "common/thread_pool.h"
#include "compress/crc32.h"
#include "delta/matcher.h"
#include "delta/stream.h"
#include "delta/stream_format.h"
#include "delta/varint.h"

namespace delta {
namespace {

// An exact stretch this long inside a match becomes a copy run of its own; shorter ones stay
// zeros among the differences.
constexpr std::uint64_t kMinCopy = 64;
// The differences and literals of one segment.
constexpr std::size_t kSegmentBytes = std::size_t{1} << 20;
static_assert(kSegmentBytes <= kMaxSegmentDifferences);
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
        lzma_lzma_preset(&o, 9);
        std::uint32_t d = LZMA_DICT_SIZE_MIN;
        while (d < kStreamDictionary && d < expected) d *= 2;
        o.dict_size = d;
        o.lc = 3;
        o.lp = 0;
        o.pb = 0;
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
        const lzma_ret r = lzma_raw_encoder(&stream_, filters);
        if (r == LZMA_MEM_ERROR) return DELTA_ERR_MEMORY;
        return r == LZMA_OK ? DELTA_OK : DELTA_ERR_MEMORY;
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
            if (r != LZMA_OK && r != LZMA_STREAM_END)
                return r == LZMA_MEM_ERROR ? DELTA_ERR_MEMORY : DELTA_ERR_FORMAT;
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
             Compressor& out)
        : base_(base), target_(target), out_(out) {}

    // The operation of `kind` over target[at, at + length), from base[from, ...) unless a
    // literal.
    DeltaResult Add(StreamOp kind, std::uint64_t at, std::uint64_t from, std::uint64_t length) {
        while (length > 0) {
            std::uint64_t n = length;
            if (kind != kOpCopy) n = std::min<std::uint64_t>(n, kSegmentBytes - bytes_);
            PutVarint(ops_, n << kOpKindBits | kind);
            if (kind != kOpLiteral) {
                PutVarint(ops_, Zigzag(static_cast<std::int64_t>(from - expected_)));
                expected_ = from + n;
            }
            const std::uint8_t* t = target_.data() + at;
            if (kind == kOpMatch) {
                const std::uint8_t* b = base_.data() + from;
                for (std::uint64_t i = 0; i < n; ++i)
                    differences_.push_back(static_cast<std::uint8_t>(t[i] - b[i]));
            } else if (kind == kOpLiteral) {
                literals_.insert(literals_.end(), t, t + n);
            }
            if (kind != kOpCopy) bytes_ += n;
            if (++count_ == kMaxSegmentOps || bytes_ >= kSegmentBytes) {
                if (const DeltaResult r = Flush(); r != DELTA_OK) return r;
            }
            at += n;
            from += n;
            length -= n;
        }
        return DELTA_OK;
    }

    DeltaResult Flush() {
        if (count_ == 0) return DELTA_OK;
        raw_.clear();
        PutVarint(raw_, count_);
        raw_.insert(raw_.end(), ops_.begin(), ops_.end());
        raw_.insert(raw_.end(), differences_.begin(), differences_.end());
        raw_.insert(raw_.end(), literals_.begin(), literals_.end());
        ops_.clear();
        differences_.clear();
        literals_.clear();
        count_ = 0;
        bytes_ = 0;
        return out_.Put(raw_);
    }

  private:
    std::span<const std::uint8_t> base_, target_;
    Compressor& out_;
    std::vector<std::uint8_t> ops_, differences_, literals_, raw_;
    std::size_t count_ = 0, bytes_ = 0;
    std::uint64_t expected_ = 0;
};

// Adds a match piece as copy runs for its exact stretches of at least kMinCopy bytes and
// matches with differences for the rest.
DeltaResult AddMatch(Segments& segments, std::span<const std::uint8_t> base,
                     std::span<const std::uint8_t> target, const Piece& p) {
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
                if (const DeltaResult r =
                        segments.Add(kOpMatch, p.target + done, p.base + done, i - done);
                    r != DELTA_OK)
                    return r;
            }
            if (const DeltaResult r = segments.Add(kOpCopy, p.target + i, p.base + i, j - i);
                r != DELTA_OK)
                return r;
            done = j;
        }
        i = j;
    }
    if (done < p.length)
        return segments.Add(kOpMatch, p.target + done, p.base + done, p.length - done);
    return DELTA_OK;
}

template <typename Index>
DeltaResult EncodeWith(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                       unsigned threads, std::vector<Index>&& sa, DeltaStreamSink& sink) {
    const std::size_t stretches = (target.size() + kMatchStretch - 1) / kMatchStretch;
    std::vector<std::vector<Piece>> found(stretches);
    {
        const Matcher<Index> matcher(base, std::move(sa));
        bool short_of_memory = false;
        common::ForEachPart(
            stretches, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
                try {
                    for (std::size_t i = begin; i < end; ++i) {
                        const std::uint64_t from = i * kMatchStretch;
                        const std::uint64_t to =
                            std::min<std::uint64_t>(target.size(), from + kMatchStretch);
                        FindPieces(matcher, base, target, from, to, found[i]);
                    }
                } catch (const std::bad_alloc&) {
                    short_of_memory = true;
                }
            });
        if (short_of_memory) return DELTA_ERR_MEMORY;
    }

    Compressor compressor(sink);
    if (const DeltaResult r = compressor.Start(target.size() + target.size() / 8 + 4096);
        r != DELTA_OK)
        return r;
    Segments segments(base, target, compressor);
    for (const auto& list : found)
        for (const Piece& p : list) {
            const DeltaResult r = p.base == kNoBase
                                      ? segments.Add(kOpLiteral, p.target, 0, p.length)
                                      : AddMatch(segments, base, target, p);
            if (r != DELTA_OK) return r;
        }
    if (const DeltaResult r = segments.Flush(); r != DELTA_OK) return r;
    return compressor.Finish();
}

}  // namespace
}  // namespace delta

namespace delta {
namespace {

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
        if (!sink.Write(delta::Head(target.size(), crc32::Of(target.data(), target.size()))))
            return DELTA_ERR_OUTPUT;
        const unsigned threads = common::ThreadsFor(options.threads);
        if (base.size() < std::numeric_limits<std::int32_t>::max()) {
            std::vector<std::int32_t> sa;
            if (!delta::SortSuffixes(base, &sa)) return DELTA_ERR_MEMORY;
            return delta::EncodeWith(base, target, threads, std::move(sa), sink);
        }
        std::vector<std::int64_t> sa;
        if (!delta::SortSuffixes(base, &sa)) return DELTA_ERR_MEMORY;
        return delta::EncodeWith(base, target, threads, std::move(sa), sink);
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
