// The delta stream decoder: reads the head, then the segments out of the one LZMA2 stream,
// rebuilding the file front to back and its CRC-32 with it. What it holds is bounded: the
// coder's dictionary, one segment's operations and differences, and a few buffers.
#include <lzma.h>

#include <algorithm>
#include <array>
#include <new>
#include <vector>

#include "compress/crc32.h"
#include "delta/stream.h"
#include "delta/stream_format.h"
#include "delta/varint.h"

namespace delta {
namespace {

constexpr std::size_t kBuffer = std::size_t{1} << 16;

struct Op {
    std::uint64_t base;
    std::uint64_t length;
    StreamOp kind;
};

// What the decoder holds besides the LZMA2 coder.
constexpr std::size_t kHeld = kMaxSegmentOps * sizeof(Op) + kMaxSegmentDifferences + 3 * kBuffer;
static_assert(kHeld < DELTA_STREAM_DECODER_MEMORY);

// The stream: its head's bytes as they are, then what its LZMA2 stream expands to.
class Input {
  public:
    explicit Input(DeltaStreamSource& source) : source_(source), in_(kBuffer), out_(kBuffer) {}
    ~Input() { lzma_end(&stream_); }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // One byte in front of the LZMA2 stream.
    DeltaResult HeadByte(std::uint8_t* b) {
        if (stream_.avail_in == 0) {
            if (const DeltaResult r = Refill(); r != DELTA_OK) return r;
            if (stream_.avail_in == 0) return DELTA_ERR_FORMAT;
        }
        *b = *stream_.next_in++;
        --stream_.avail_in;
        return DELTA_OK;
    }

    DeltaResult Start() {
        lzma_options_lzma o{};
        lzma_lzma_preset(&o, 6);
        o.dict_size = kStreamDictionary;
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
        // The coder's memory is the dictionary and its state; with what the decoder holds
        // besides, it must stay within the bound.
        if (lzma_raw_decoder_memusage(filters) > DELTA_STREAM_DECODER_MEMORY - kHeld)
            return DELTA_ERR_MEMORY;
        const std::uint8_t* next = stream_.next_in;
        const std::size_t avail = stream_.avail_in;
        const lzma_ret r = lzma_raw_decoder(&stream_, filters);
        stream_.next_in = next;
        stream_.avail_in = avail;
        return r == LZMA_OK ? DELTA_OK : DELTA_ERR_MEMORY;
    }

    // True when a Read failed because the LZMA2 stream ended where it began.
    bool EndedClean() const { return endedClean_; }

    DeltaResult Read(std::uint8_t* to, std::size_t n) {
        bool first = true;
        while (n > 0) {
            if (at_ == made_) {
                if (ended_) {
                    endedClean_ = first;
                    return DELTA_ERR_FORMAT;
                }
                if (const DeltaResult r = Expand(); r != DELTA_OK) return r;
                continue;
            }
            const std::size_t k = std::min(n, made_ - at_);
            std::copy_n(out_.data() + at_, k, to);
            at_ += k;
            to += k;
            n -= k;
            first = false;
        }
        return DELTA_OK;
    }

    DeltaResult Varint(std::uint64_t* v) {
        std::uint64_t r = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            std::uint8_t b = 0;
            if (const DeltaResult e = Read(&b, 1); e != DELTA_OK) {
                if (shift > 0) endedClean_ = false;
                return e;
            }
            if (shift == 63 && b > 1) return DELTA_ERR_FORMAT;
            r |= std::uint64_t{b & 0x7Fu} << shift;
            if ((b & 0x80) == 0) {
                *v = r;
                return DELTA_OK;
            }
        }
        return DELTA_ERR_FORMAT;
    }

    // OK when the LZMA2 stream ends exactly here and nothing follows it.
    DeltaResult Finish() {
        while (at_ == made_ && !ended_)
            if (const DeltaResult r = Expand(); r != DELTA_OK) return r;
        if (at_ != made_ || stream_.avail_in > 0) return DELTA_ERR_FORMAT;
        while (!sourceEnded_) {
            if (const DeltaResult r = Refill(); r != DELTA_OK) return r;
            if (stream_.avail_in > 0) return DELTA_ERR_FORMAT;
        }
        return DELTA_OK;
    }

  private:
    DeltaResult Refill() {
        const std::ptrdiff_t n = source_.Read(in_);
        if (n < 0 || static_cast<std::size_t>(n) > in_.size()) return DELTA_ERR_FORMAT;
        if (n == 0) sourceEnded_ = true;
        stream_.next_in = in_.data();
        stream_.avail_in = static_cast<std::size_t>(n);
        return DELTA_OK;
    }

    DeltaResult Expand() {
        at_ = made_ = 0;
        for (;;) {
            if (stream_.avail_in == 0 && !sourceEnded_) {
                if (const DeltaResult r = Refill(); r != DELTA_OK) return r;
            }
            const lzma_action action =
                stream_.avail_in == 0 && sourceEnded_ ? LZMA_FINISH : LZMA_RUN;
            stream_.next_out = out_.data();
            stream_.avail_out = out_.size();
            const lzma_ret r = lzma_code(&stream_, action);
            made_ = out_.size() - stream_.avail_out;
            if (r == LZMA_STREAM_END) {
                ended_ = true;
                return DELTA_OK;
            }
            if (r == LZMA_MEM_ERROR) return DELTA_ERR_MEMORY;
            if (r != LZMA_OK) return DELTA_ERR_FORMAT;  // damaged, or cut short
            if (made_ > 0) return DELTA_OK;
        }
    }

    DeltaStreamSource& source_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    std::vector<std::uint8_t> in_, out_;
    std::size_t at_ = 0, made_ = 0;
    bool sourceEnded_ = false, ended_ = false, endedClean_ = false;
};

class Decoder {
  public:
    Decoder(DeltaStreamSource& in, DeltaBaseReader& base, DeltaStreamOutput& out)
        : in_(in), base_(base), out_(out), chunk_(kBuffer) {}

    DeltaResult Run(DeltaStreamHead* headOut) {
        DeltaStreamHead head;
        if (const DeltaResult r = ReadHead(&head); r != DELTA_OK) return r;
        if (headOut) *headOut = head;
        if (const DeltaResult r = in_.Start(); r != DELTA_OK) return r;
        baseSize_ = base_.Size();
        ops_.reserve(kMaxSegmentOps);
        differences_.reserve(kMaxSegmentDifferences);
        std::uint64_t rebuilt = 0, expected = 0;
        std::uint32_t running = 0xFFFFFFFFu;
        while (rebuilt < head.length) {
            std::uint64_t count = 0;
            if (const DeltaResult r = in_.Varint(&count); r != DELTA_OK)
                return in_.EndedClean() ? DELTA_ERR_LENGTH : r;
            if (count == 0 || count > kMaxSegmentOps) return DELTA_ERR_FORMAT;
            ops_.clear();
            std::uint64_t differing = 0;
            for (std::uint64_t i = 0; i < count; ++i) {
                std::uint64_t v = 0;
                if (const DeltaResult r = in_.Varint(&v); r != DELTA_OK) return DELTA_ERR_FORMAT;
                Op op{0, v >> kOpKindBits, static_cast<StreamOp>(v & ((1u << kOpKindBits) - 1))};
                if (op.length == 0 || op.kind > kOpCopy) return DELTA_ERR_FORMAT;
                if (op.kind != kOpLiteral) {
                    std::uint64_t z = 0;
                    if (in_.Varint(&z) != DELTA_OK) return DELTA_ERR_FORMAT;
                    op.base = expected + static_cast<std::uint64_t>(Unzigzag(z));
                    if (op.base > baseSize_ || op.length > baseSize_ - op.base)
                        return DELTA_ERR_RANGE;
                    expected = op.base + op.length;
                }
                if (op.kind == kOpMatch) {
                    differing += op.length;
                    if (differing > kMaxSegmentDifferences) return DELTA_ERR_FORMAT;
                }
                ops_.push_back(op);
            }
            differences_.resize(differing);
            if (in_.Read(differences_.data(), differing) != DELTA_OK) return DELTA_ERR_FORMAT;
            const std::uint8_t* d = differences_.data();
            for (const Op& op : ops_) {
                if (op.length > head.length - rebuilt) return DELTA_ERR_LENGTH;
                if (const DeltaResult r = Apply(op, d, &running); r != DELTA_OK) return r;
                if (op.kind == kOpMatch) d += op.length;
                rebuilt += op.length;
            }
        }
        if (const DeltaResult r = in_.Finish(); r != DELTA_OK) return r;
        if (~running != head.crc) return DELTA_ERR_LENGTH;
        return DELTA_OK;
    }

  private:
    DeltaResult ReadHead(DeltaStreamHead* head) {
        std::uint8_t b = 0;
        if (in_.HeadByte(&b) != DELTA_OK || b != kStreamForm) return DELTA_ERR_FORMAT;
        std::uint64_t length = 0;
        for (int shift = 0;; shift += 7) {
            if (shift >= 64 || in_.HeadByte(&b) != DELTA_OK || (shift == 63 && b > 1))
                return DELTA_ERR_FORMAT;
            length |= std::uint64_t{b & 0x7Fu} << shift;
            if ((b & 0x80) == 0) break;
        }
        std::uint32_t crc = 0;
        for (int i = 0; i < 4; ++i) {
            if (in_.HeadByte(&b) != DELTA_OK) return DELTA_ERR_FORMAT;
            crc |= std::uint32_t{b} << (8 * i);
        }
        head->length = length;
        head->crc = crc;
        return DELTA_OK;
    }

    DeltaResult Apply(const Op& op, const std::uint8_t* differences, std::uint32_t* running) {
        bool write = true;
        if (op.kind == kOpCopy) {
            switch (out_.CopyBase(op.base, op.length)) {
                case DeltaStreamOutput::Copy::DONE:
                    write = false;
                    break;
                case DeltaStreamOutput::Copy::NOT_DONE:
                    break;
                case DeltaStreamOutput::Copy::FAILED:
                    return DELTA_ERR_OUTPUT;
            }
        }
        for (std::uint64_t done = 0; done < op.length;) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk_.size(), op.length - done));
            if (op.kind == kOpLiteral) {
                if (in_.Read(chunk_.data(), n) != DELTA_OK) return DELTA_ERR_FORMAT;
            } else {
                if (!base_.Read(op.base + done, chunk_.data(), n)) return DELTA_ERR_BASE;
                if (op.kind == kOpMatch)
                    for (std::size_t i = 0; i < n; ++i)
                        chunk_[i] = static_cast<std::uint8_t>(chunk_[i] + differences[done + i]);
            }
            *running = crc32::Update(*running, chunk_.data(), n);
            if (write && !out_.Write({chunk_.data(), n})) return DELTA_ERR_OUTPUT;
            done += n;
        }
        return DELTA_OK;
    }

    Input in_;
    DeltaBaseReader& base_;
    DeltaStreamOutput& out_;
    std::vector<std::uint8_t> chunk_, differences_;
    std::vector<Op> ops_;
    std::uint64_t baseSize_ = 0;
};

}  // namespace
}  // namespace delta

DeltaResult DeltaStreamDecode(DeltaStreamSource& in, DeltaBaseReader& base, DeltaStreamOutput& out,
                              DeltaStreamHead* head) {
    try {
        delta::Decoder decoder(in, base, out);
        return decoder.Run(head);
    } catch (const std::bad_alloc&) {
        return DELTA_ERR_MEMORY;
    }
}
