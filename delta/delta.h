// The delta codec: rebuilds a file from the bytes of another one (its base) and a payload per
// block of at most DELTA_BLOCK_SIZE bytes of the new file.
//
// Every block's payload decodes on its own: it needs nothing but the ranges of the base it
// asks for, so a reader can rebuild any block, in any order, holding only that block and the
// ranges it names. The codec opens no files: the base reaches the decoder through a
// DeltaBaseReader, and the encoder is handed both files' bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

inline constexpr std::size_t DELTA_BLOCK_SIZE = 65536;
// The longest payload DeltaEncode writes (a block of its own bytes and a byte that says so).
inline constexpr std::size_t DELTA_MAX_PAYLOAD = DELTA_BLOCK_SIZE + 1;

// Where the decoder gets the base's bytes.
class DeltaBaseReader {
  public:
    virtual ~DeltaBaseReader() = default;
    // The base's length in bytes.
    virtual std::uint64_t Size() const = 0;
    // Reads `length` bytes at `offset` into `out`. False when they cannot be read whole (the
    // range leaves the base, or reading failed).
    virtual bool Read(std::uint64_t offset, void* out, std::size_t length) = 0;
};

// A base held in memory.
class DeltaMemoryBase final : public DeltaBaseReader {
  public:
    explicit DeltaMemoryBase(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    bool Read(std::uint64_t offset, void* out, std::size_t length) override;

  private:
    std::span<const std::uint8_t> bytes_;
};

struct DeltaOptions {
    unsigned threads = 1;  // encoding threads; 0: one per processor
};

// Encodes `target` against `base` into `*payloads`: one payload for each DELTA_BLOCK_SIZE
// bytes of the target, in order (the last block shorter; none for an empty target). False,
// with `*payloads` unspecified, only when memory runs out.
bool DeltaEncode(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                 const DeltaOptions& options, std::vector<std::vector<std::uint8_t>>* payloads);

enum DeltaResult : int {
    DELTA_OK = 0,
    DELTA_ERR_FORMAT = 1,  // the payload is not one this codec writes
    DELTA_ERR_RANGE = 2,   // it names bytes outside the base
    DELTA_ERR_LENGTH = 3,  // it rebuilds another number of bytes than asked for
    DELTA_ERR_BASE = 4,    // the base could not be read
    DELTA_ERR_MEMORY = 5,
    DELTA_ERR_OUTPUT = 6,  // the caller's sink or output refused what it was given
};

// Rebuilds one block of exactly `length` bytes (at most DELTA_BLOCK_SIZE) into `out` from its
// payload and the base. Bounded memory whatever the base's size. On failure `out` holds
// nothing usable.
DeltaResult DeltaDecodeBlock(std::span<const std::uint8_t> payload, DeltaBaseReader& base,
                             std::uint8_t* out, std::size_t length);
