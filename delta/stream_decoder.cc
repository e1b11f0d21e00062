// The delta stream decoder: reads the head, then the segments out of the one LZMA2 stream,
// rebuilding the file front to back and its CRC-32 with it. What it holds is bounded: the
// coder's dictionary, one segment's operations and differences, and a few buffers.
#include <lzma.h>

#include <algorithm>
#include <array>
#include <new>
#include <vector>

#include "compress/crc32.h"
#include "delta/sites.h"
#include "delta/stream.h"
#include "delta/stream_format.h"
#include "delta/varint.h"

namespace delta {
namespace {

// One unit of work: in_ and out_ hold this much, and Scan takes a match in chunks of at most this
// many base bytes plus a word that crosses the end.
constexpr std::size_t kBuffer = std::size_t{1} << 16;
// How far a word that starts in a chunk may reach behind it.
constexpr std::size_t kLook = 8;

// `base` stays 0 for literals, which read nothing from the base; copies and matches have their
// range checked against the base before they are stored.
struct Op {
    std::uint64_t base;
    std::uint64_t length;
    StreamOp kind;
};

// What the decoder holds besides the LZMA2 coder.
constexpr std::size_t kHeld =
    kMaxSegmentOps * sizeof(Op) + kMaxSegmentDifferences + 4 * (kBuffer + kLook) + kBuffer + 8;
// Start() subtracts kHeld from the bound in unsigned arithmetic, so this also keeps that
// difference from wrapping to a huge allowance. In kHeld the four buffers are in_, out_, chunk_
// and made_, and kBuffer + 8 is words_: (65536 / 4 + 2) entries of 4 bytes are 65544.
static_assert(kHeld < DELTA_STREAM_DECODER_MEMORY);

// The stream: its head's bytes as they are, then what its LZMA2 stream expands to.
class Input {
  public:
    explicit Input(DeltaStreamSource& source) : source_(source), in_(kBuffer), out_(kBuffer) {}
    // Also runs when Start() was never reached; lzma_end accepts a stream that is still
    // LZMA_STREAM_INIT.
    ~Input() { lzma_end(&stream_); }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // One byte in front of the LZMA2 stream.
    DeltaResult HeadByte(std::uint8_t* b) {
        // The head is taken straight from the coder's input fields, so whatever the last Refill()
        // brought beyond the head is already in place as the first LZMA2 input.
        if (stream_.avail_in == 0) {
            if (const DeltaResult r = Refill(); r != DELTA_OK) return r;
            if (stream_.avail_in == 0) return DELTA_ERR_FORMAT;
        }
        *b = *stream_.next_in++;
        --stream_.avail_in;
        return DELTA_OK;
    }

    // To be called once, after the last HeadByte() and before the first Read().
    DeltaResult Start() {
        lzma_options_lzma o{};
        lzma_lzma_preset(&o, 6);
        o.dict_size = kStreamDictionary;
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
        // The coder's memory is the dictionary and its state; with what the decoder holds
        // besides, it must stay within the bound.
        if (lzma_raw_decoder_memusage(filters) > DELTA_STREAM_DECODER_MEMORY - kHeld)
            return DELTA_ERR_MEMORY;
        // The bytes left over from reading the head are kept across the coder's set-up: the first
        // lzma_code must begin at the byte behind the head, and losing them would lose the front
        // of the LZMA2 stream.
        const std::uint8_t* next = stream_.next_in;
        const std::size_t avail = stream_.avail_in;
        const lzma_ret r = lzma_raw_decoder(&stream_, filters);
        stream_.next_in = next;
        stream_.avail_in = avail;
        return r == LZMA_OK ? DELTA_OK : DELTA_ERR_MEMORY;
    }

    // True when a Read failed because the LZMA2 stream ended where it began.
    bool EndedClean() const { return endedClean_; }

    // Gives all `n` bytes or an error, crossing as many Expand() calls as that takes. With n == 0
    // it succeeds without looking at the stream, even at its end.
    DeltaResult Read(std::uint8_t* to, std::size_t n) {
        // Stays true until a byte is copied, which tells an end in front of the request from an
        // end in its middle.
        bool first = true;
        while (n > 0) {
            if (at_ == made_) {
                if (ended_) {
                    endedClean_ = first;
                    return DELTA_ERR_FORMAT;
                }
                if (const DeltaResult r = Expand(); r != DELTA_OK) return r;
                // Expand() may succeed without making a byte when the stream ends there, so both
                // tests are made again before copying.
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
        // Keeps the error of the Read inside the callback, so that a memory failure comes back as
        // such and not as a damaged number.
        DeltaResult e = DELTA_OK;
        const VarintRead r =
            ReadVarint([&](std::uint8_t* b) { return (e = Read(b, 1)) == DELTA_OK; }, v);
        // Each byte is a Read of its own, so an end in the middle of a number would look clean to
        // Read(); a cut number takes that back.
        if (r == VarintRead::kCut) endedClean_ = false;
        return r == VarintRead::kOk ? DELTA_OK : r == VarintRead::kTooLong ? DELTA_ERR_FORMAT : e;
    }

    // OK when the LZMA2 stream ends exactly here and nothing follows it.
    DeltaResult Finish() {
        // Reaching the last operation does not mean the coder has seen its end marker; it is run
        // on until it ends or makes a byte that no operation asked for.
        while (at_ == made_ && !ended_)
            if (const DeltaResult r = Expand(); r != DELTA_OK) return r;
        if (at_ != made_ || stream_.avail_in > 0) return DELTA_ERR_FORMAT;
        // The input buffer being empty is not enough: the source itself must report its end, or
        // bytes in a later piece would go unnoticed.
        while (!sourceEnded_) {
            if (const DeltaResult r = Refill(); r != DELTA_OK) return r;
            if (stream_.avail_in > 0) return DELTA_ERR_FORMAT;
        }
        return DELTA_OK;
    }

  private:
    // Overwrites in_, so it may be called only when avail_in is 0. At the source's end it succeeds
    // with avail_in still 0 and sourceEnded_ set.
    DeltaResult Refill() {
        const std::ptrdiff_t n = source_.Read(in_);
        if (n < 0 || static_cast<std::size_t>(n) > in_.size()) return DELTA_ERR_FORMAT;
        if (n == 0) sourceEnded_ = true;
        stream_.next_in = in_.data();
        stream_.avail_in = static_cast<std::size_t>(n);
        return DELTA_OK;
    }

    // Throws away what out_ held, so callers come here only with at_ == made_. Returns OK with new
    // bytes, or with ended_ set and perhaps no bytes.
    DeltaResult Expand() {
        at_ = made_ = 0;
        for (;;) {
            if (stream_.avail_in == 0 && !sourceEnded_) {
                if (const DeltaResult r = Refill(); r != DELTA_OK) return r;
            }
            // When a cut stream leaves the coder neither input nor progress, liblzma answers a
            // repeated call with LZMA_BUF_ERROR, which ends this loop as DELTA_ERR_FORMAT.
            const lzma_action action =
                stream_.avail_in == 0 && sourceEnded_ ? LZMA_FINISH : LZMA_RUN;
            stream_.next_out = out_.data();
            stream_.avail_out = out_.size();
            const lzma_ret r = lzma_code(&stream_, action);
            made_ = out_.size() - stream_.avail_out;
            // The last bytes may come together with the end; made_ keeps them, and Read() looks at
            // ended_ only once they are used up.
            if (r == LZMA_STREAM_END) {
                ended_ = true;
                return DELTA_OK;
            }
            if (r == LZMA_MEM_ERROR) return DELTA_ERR_MEMORY;
            if (r != LZMA_OK) return DELTA_ERR_FORMAT;  // damaged, or cut short
            // Input can be consumed before any output appears. Going round again then loses
            // nothing, because out_ is still empty.
            if (made_ > 0) return DELTA_OK;
        }
    }

    DeltaStreamSource& source_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    std::vector<std::uint8_t> in_, out_;
    // out_[at_, made_) is expanded but not yet read.
    std::size_t at_ = 0, made_ = 0;
    bool sourceEnded_ = false, ended_ = false, endedClean_ = false;
};

class Decoder {
  public:
    Decoder(DeltaStreamSource& in, DeltaBaseReader& base, DeltaStreamOutput& out)
        : in_(in), base_(base), out_(out), chunk_(kBuffer + kLook), made_(kBuffer + kLook) {}

    DeltaResult Run(DeltaStreamHead* headOut) {
        DeltaStreamHead head;
        if (const DeltaResult r = ReadHead(&head); r != DELTA_OK) return r;
        if (headOut) *headOut = head;
        if (const DeltaResult r = in_.Start(); r != DELTA_OK) return r;
        baseSize_ = base_.Size();
        // The checks on each segment's counts keep these vectors within what is reserved, so they
        // do not grow past what kHeld allows for.
        ops_.reserve(kMaxSegmentOps);
        differences_.reserve(kMaxSegmentDifferences);
        words_.reserve(kBuffer / 4 + 2);
        // `expected` is where the last base range ended. It runs on from segment to segment, as
        // the encoder's does; resetting it would misplace each later range.
        std::uint64_t rebuilt = 0, expected = 0;
        std::uint32_t running = 0xFFFFFFFFu;
        // An empty file has no segments and goes straight to Finish(); its CRC-32 then has to be
        // 0.
        while (rebuilt < head.length) {
            std::uint64_t first = 0;
            // An end exactly between segments means a well-formed stream that rebuilds too little,
            // hence the length error.
            if (const DeltaResult r = in_.Varint(&first); r != DELTA_OK)
                return in_.EndedClean() ? DELTA_ERR_LENGTH : r;
            const std::uint64_t count = first >> kDiffModeBits;
            mode_ = static_cast<StreamDiffs>(first & ((1u << kDiffModeBits) - 1));
            if (count == 0 || count > kMaxSegmentOps || mode_ > kDiffWords) return DELTA_ERR_FORMAT;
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
                    // The distance is signed but added modulo 2^64. With expected 100, a distance
                    // of -20 gives 80; -120 wraps to 2^64 - 20, which the range check below
                    // refuses.
                    op.base = expected + static_cast<std::uint64_t>(Unzigzag(z));
                    // Written as a subtraction because base + length could wrap. For a base of 100
                    // bytes, offset 90 and length 20 fail, as 20 > 10.
                    if (op.base > baseSize_ || op.length > baseSize_ - op.base)
                        return DELTA_ERR_RANGE;
                    expected = op.base + op.length;
                }
                if (op.kind == kOpMatch) {
                    differing += op.length;
                    // Tested after each addition, before anything is sized by it. Lengths are
                    // already limited by the base's size, so the sum cannot wrap on the way.
                    if (differing > kMaxSegmentDifferences) return DELTA_ERR_FORMAT;
                }
                ops_.push_back(op);
            }
            // With sites, the words of all sites follow the other bytes' differences: how many
            // there are the base's bytes say.
            std::uint64_t sites = 0;
            if (mode_ == kDiffSites)
                for (const Op& op : ops_)
                    if (op.kind == kOpMatch) {
                        // The match is scanned here just to count its sites and again in Match()
                        // to rebuild it; both passes must find the same sites for the split below
                        // to hold.
                        const DeltaResult r = Scan(op, [&](const std::uint8_t*, std::size_t) {
                            sites += words_.size();
                            return DELTA_OK;
                        });
                        if (r != DELTA_OK) return r;
                    }
            differences_.resize(differing);
            if (in_.Read(differences_.data(), differing) != DELTA_OK) return DELTA_ERR_FORMAT;
            // For matches of 100 bytes in all with 3 sites, 88 byte differences come first and
            // then 12 bytes of words. Without sites the words' part is empty.
            Differences d{differences_.data(), differences_.data() + (differing - 4 * sites),
                          differences_.data() + differing};
            // The order matters: literals are still unread in the stream, behind the differences,
            // and each Apply() takes its own from there.
            for (const Op& op : ops_) {
                // Checked before the operation writes, so the output never receives more than the
                // head's length.
                if (op.length > head.length - rebuilt) return DELTA_ERR_LENGTH;
                const DeltaResult r =
                    op.kind == kOpMatch ? Match(op, d, rebuilt, &running) : Apply(op, &running);
                if (r != DELTA_OK) return r;
                rebuilt += op.length;
            }
        }
        if (const DeltaResult r = in_.Finish(); r != DELTA_OK) return r;
        // The CRC-32 runs from all ones and is complemented at the end.
        if (~running != head.crc) return DELTA_ERR_LENGTH;
        return DELTA_OK;
    }

  private:
    DeltaResult ReadHead(DeltaStreamHead* head) {
        std::uint8_t b = 0;
        if (in_.HeadByte(&b) != DELTA_OK || b != kStreamForm) return DELTA_ERR_FORMAT;
        std::uint64_t length = 0;
        if (ReadVarint([&](std::uint8_t* next) { return in_.HeadByte(next) == DELTA_OK; },
                       &length) != VarintRead::kOk)
            return DELTA_ERR_FORMAT;
        std::uint32_t crc = 0;
        for (int i = 0; i < 4; ++i) {
            if (in_.HeadByte(&b) != DELTA_OK) return DELTA_ERR_FORMAT;
            // Lowest byte first: 78 56 34 12 gives 0x12345678.
            crc |= std::uint32_t{b} << (8 * i);
        }
        head->length = length;
        head->crc = crc;
        return DELTA_OK;
    }

    // Where a segment's differences are: the bytes' (all of them but with sites), then the
    // sites' words.
    struct Differences {
        // `bytes` and `words` are cursors that Match() advances from one match to the next; `end`
        // stays put.
        const std::uint8_t* bytes;
        const std::uint8_t* words;
        const std::uint8_t* end;
    };

    // Reads the base's bytes of a match chunk by chunk, each with the few bytes behind it so
    // that a word that starts in the chunk ends in it, and calls chunk(bytes, n) for each with
    // the starts of the chunk's words (sites or aligned words) in words_.
    template <typename Chunk>
    DeltaResult Scan(const Op& op, std::uint64_t at, Chunk chunk) {
        std::uint64_t scan = 0;  // where the search for sites goes on, in the match
        for (std::uint64_t done = 0; done < op.length;) {
            const std::uint64_t left = op.length - done;
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, left));
            // Never reads past the match. A match of 65540 bytes has n = 65536 and look = 65540.
            const auto look = static_cast<std::size_t>(std::min<std::uint64_t>(n + kLook, left));
            if (!base_.Read(op.base + done, chunk_.data(), look)) return DELTA_ERR_BASE;
            const std::uint8_t* b = chunk_.data();
            words_.clear();
            // Grows when a word crosses the chunk's end, so the word is handled whole here and the
            // next chunk starts behind it.
            std::size_t end = n;
            if (mode_ == kDiffSites) {
                while (scan < done + n) {
                    const auto i = static_cast<std::size_t>(scan - done);
                    // SiteAt is given what is left of the match, not of the chunk, so the chunking
                    // does not change which sites are found. A nonzero result is the distance to
                    // the site's 4-byte word: with i = 65534 and s = 2 the word starts at 65536,
                    // and `end` becomes 65540.
                    const std::size_t s = SiteAt(b + i, op.length - scan);
                    if (s == 0) {
                        ++scan;
                        continue;
                    }
                    words_.push_back(static_cast<std::uint32_t>(i + s));
                    // The search resumes behind the word, so sites never overlap and each byte is
                    // covered by one difference.
                    scan += s + 4;
                    end = std::max(end, i + s + 4);
                }
            } else if (mode_ == kDiffWords) {
                // Words are aligned by their place in the rebuilt file, not in the base or the
                // chunk. If at + done is 6, the first word is at i = 2, file offset 8. A word that
                // would pass the match's end is left to the byte differences.
                for (auto i = static_cast<std::size_t>((4 - (at + done) % 4) % 4);
                     i < n && left - i >= 4; i += 4) {
                    words_.push_back(static_cast<std::uint32_t>(i));
                    end = std::max(end, i + 4);
                }
            }
            if (const DeltaResult r = chunk(b, end); r != DELTA_OK) return r;
            done += end;
        }
        return DELTA_OK;
    }
    // For counting sites, where the place in the file plays no part; aligned words need the real
    // `at`.
    template <typename Chunk>
    DeltaResult Scan(const Op& op, Chunk chunk) {
        return Scan(op, 0, chunk);
    }

    // A match whose bytes land at `at` of the file.
    DeltaResult Match(const Op& op, Differences& d, std::uint64_t at, std::uint32_t* running) {
        // How far the match moved, modulo 2^32. A site's word is corrected by it: a word 0x500 in
        // code moved up by 0x100 becomes 0x400 if what it refers to stayed, and the stored
        // difference is then 0.
        const auto shift = static_cast<std::uint32_t>(at - op.base);
        return Scan(op, at, [&](const std::uint8_t* b, std::size_t end) {
            std::uint8_t* o = made_.data();
            if (mode_ == kDiffSites) {
                // The base may have changed since the sites were counted.
                if (static_cast<std::size_t>(d.end - d.words) < 4 * words_.size() ||
                    static_cast<std::size_t>(d.words - d.bytes) < end - 4 * words_.size())
                    return DELTA_ERR_BASE;
                std::size_t i = 0;
                for (const std::uint32_t w : words_) {
                    // Bytes outside words use up the byte differences, while a word's four bytes
                    // use none. With end = 10 and a word at 3, six byte differences and one word
                    // are taken.
                    for (; i < w; ++i) o[i] = static_cast<std::uint8_t>(b[i] + *d.bytes++);
                    Store32(o + w, Load32(b + w) + Load32(d.words) - shift);
                    d.words += 4;
                    i = w + 4;
                }
                for (; i < end; ++i) o[i] = static_cast<std::uint8_t>(b[i] + *d.bytes++);
            } else {
                for (std::size_t i = 0; i < end; ++i)
                    o[i] = static_cast<std::uint8_t>(b[i] + d.bytes[i]);
                // Must follow the byte loop, whose results at these places it replaces. 0x000000FF
                // plus a difference of 1 is 0x00000100; adding byte by byte would lose the carry
                // and give 0.
                for (const std::uint32_t w : words_)
                    Store32(o + w, Load32(b + w) + Load32(d.bytes + w));
                d.bytes += end;
            }
            *running = crc32::Update(*running, o, end);
            return out_.Write({o, end}) ? DELTA_OK : DELTA_ERR_OUTPUT;
        });
    }

    // A copy run or literals.
    DeltaResult Apply(const Op& op, std::uint32_t* running) {
        bool write = true;
        if (op.kind == kOpCopy) {
            // The whole run is offered in one call, before any of it is read.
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
        // Runs even when the output placed the bytes itself, since the CRC-32 needs them. No word
        // can cross a piece here, so the whole of chunk_ is used.
        for (std::uint64_t done = 0; done < op.length;) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk_.size(), op.length - done));
            if (op.kind == kOpLiteral) {
                if (in_.Read(chunk_.data(), n) != DELTA_OK) return DELTA_ERR_FORMAT;
            } else if (!base_.Read(op.base + done, chunk_.data(), n)) {
                return DELTA_ERR_BASE;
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
    // chunk_ takes base bytes or literals as read, made_ a match's rebuilt bytes; they are
    // separate because Match() still reads base words after it has written their bytes.
    std::vector<std::uint8_t> chunk_, made_, differences_;
    StreamDiffs mode_ = kDiffBytes;
    std::vector<Op> ops_;
    // Offsets from the chunk's start, refilled by Scan for each chunk and valid only during the
    // callback.
    std::vector<std::uint32_t> words_;
    std::uint64_t baseSize_ = 0;
};

}  // namespace
}  // namespace delta

DeltaResult DeltaStreamDecode(DeltaStreamSource& in, DeltaBaseReader& base, DeltaStreamOutput& out,
                              DeltaStreamHead* head) {
    // The buffers are allocated in the constructor and the segment vectors in Run(), so both stand
    // inside the try.
    try {
        delta::Decoder decoder(in, base, out);
        return decoder.Run(head);
    } catch (const std::bad_alloc&) {
        return DELTA_ERR_MEMORY;
    }
}
