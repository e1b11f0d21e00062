// Delta streams: a whole file rebuilt from its base by one stream that runs from the file's
// first byte to its last.
//
// A block payload (delta.h) codes 64 KiB on its own and starts its coder cold; a stream codes
// the whole file with one coder state, and a run of unchanged base bytes of any length costs a
// few bytes (a copy run). The stream opens with the rebuilt file's length and CRC-32, so a
// reader knows what it is about to write and checks all of it before it is used.
//
// The decoder reads the stream front to back, once, in pieces of any size, and the base by
// ranges; its memory is bounded (DELTA_STREAM_DECODER_MEMORY) whatever the sizes of the file
// and its base. The codec opens no files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "delta/delta.h"

// The most memory one DeltaStreamDecode call holds, whatever the file and base sizes.
inline constexpr std::size_t DELTA_STREAM_DECODER_MEMORY = 16u << 20;

// Where the encoder writes the stream: consecutive pieces, in order.
class DeltaStreamSink {
  public:
    virtual ~DeltaStreamSink() = default;
    // False stops the encoder (DELTA_ERR_OUTPUT).
    virtual bool Write(std::span<const std::uint8_t> bytes) = 0;
};

// Where the decoder reads the stream from.
class DeltaStreamSource {
  public:
    virtual ~DeltaStreamSource() = default;
    // Fills `out` with the stream's next bytes, as many as there are up to out.size(); 0 at the
    // stream's end; -1 when they cannot be read (the caller knows why).
    virtual std::ptrdiff_t Read(std::span<std::uint8_t> out) = 0;
};

// A stream that arrives in pieces (records, blocks): each piece is fetched by Next() when the
// one before is used up, and handed out in reads of any size.
class DeltaPieceSource : public DeltaStreamSource {
  public:
    std::ptrdiff_t Read(std::span<std::uint8_t> out) final {
        while (left_ == 0) {
            if (ended_) return 0;
            switch (Next()) {
                case Piece::kGot:
                    break;
                case Piece::kEnd:
                    ended_ = true;
                    return 0;
                case Piece::kFailed:
                    return -1;
            }
        }
        const std::size_t take = out.size() < left_ ? out.size() : left_;
        std::memcpy(out.data(), next_, take);
        next_ += take;
        left_ -= take;
        return static_cast<std::ptrdiff_t>(take);
    }

  protected:
    enum class Piece { kGot, kEnd, kFailed };
    // Fetches the next piece and hands its bytes to Hold (none: the piece is passed over);
    // kEnd behind the last one.
    virtual Piece Next() = 0;
    // The bytes to read next, valid until the following Next().
    void Hold(const std::uint8_t* data, std::size_t length) {
        next_ = data;
        left_ = length;
    }

  private:
    const std::uint8_t* next_ = nullptr;
    std::size_t left_ = 0;
    bool ended_ = false;
};

// Where the decoder writes the rebuilt file, front to back.
class DeltaStreamOutput {
  public:
    virtual ~DeltaStreamOutput() = default;
    // The next bytes of the file. False stops the decoder (DELTA_ERR_OUTPUT).
    virtual bool Write(std::span<const std::uint8_t> bytes) = 0;

    enum class Copy { DONE, NOT_DONE, FAILED };
    // The next `length` bytes of the file are the base's from `offset`, unchanged. DONE when
    // the output placed them itself (copy_file_range, a reflink); NOT_DONE to have them passed
    // to Write instead; FAILED stops the decoder (DELTA_ERR_OUTPUT). Either way the decoder
    // reads the range to check the file. The range lies inside the base.
    virtual Copy CopyBase(std::uint64_t offset, std::uint64_t length) {
        (void)offset;
        (void)length;
        return Copy::NOT_DONE;
    }
};

struct DeltaStreamOptions {
    unsigned threads = 1;  // encoding threads; 0: one per processor. Never changes the bytes.
    // When set, called once the target is matched and before its coding starts, with how
    // many of its bytes are new: literals, and the bytes of matches that differ from the base
    // (a hint of how long the stream will be). Called on the calling thread; neither call
    // changes the bytes.
    std::function<void(std::uint64_t changed)> matched;
    // When set, called with ranges of the target the encoder has read and needs in memory no
    // longer: it may read them again later, and they must then hold the same bytes. A caller
    // whose target is a private read-only mapping of a file may drop those pages
    // (madvise(MADV_DONTNEED)), which a later read brings back from the file; a target that is
    // not such a mapping must be left as it is. Called from the encoder's threads at once.
    std::function<void(std::uint64_t offset, std::uint64_t length)> spare;
};

// Encodes `target` against `base` (which may be empty) as one stream into `sink`.
// DELTA_OK; DELTA_ERR_MEMORY when memory runs out; DELTA_ERR_OUTPUT when the sink refused.
// The same inputs give the same bytes whatever the options' thread count.
DeltaResult DeltaStreamEncode(std::span<const std::uint8_t> base,
                              std::span<const std::uint8_t> target,
                              const DeltaStreamOptions& options, DeltaStreamSink& sink);

// What a stream says of the file it rebuilds, read from its first bytes.
struct DeltaStreamHead {
    std::uint64_t length = 0;  // of the rebuilt file
    std::uint32_t crc = 0;     // CRC-32 of the rebuilt file
};

// Rebuilds the file coded by the stream `in` from `base` into `out`, reading `in` to its end.
// DELTA_OK only when the rebuilt file has the length and CRC-32 of the stream's head and the
// stream ends exactly behind its last operation; `head`, when given, receives the head once
// read. DELTA_ERR_FORMAT: the stream is damaged (or `in` failed); DELTA_ERR_RANGE: it names
// bytes outside the base; DELTA_ERR_LENGTH: the rebuilt file has another length or CRC-32
// than the head says; DELTA_ERR_BASE: the base could not be read; DELTA_ERR_OUTPUT: `out`
// refused; DELTA_ERR_MEMORY. On failure what `out` received is to be thrown away.
DeltaResult DeltaStreamDecode(DeltaStreamSource& in, DeltaBaseReader& base, DeltaStreamOutput& out,
                              DeltaStreamHead* head = nullptr);

// For tests and fuzz seeds that need streams the encoder would not write: `*stream` becomes the
// stream of `head` whose LZMA2 stream carries `segments` exactly as given (docs/format.md,
// "Delta streams", gives their form), unchecked. False only when memory runs out.
bool DeltaStreamWriteRaw(const DeltaStreamHead& head, std::span<const std::uint8_t> segments,
                         std::vector<std::uint8_t>* stream);
