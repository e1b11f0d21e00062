// How the delta fuzz target reads its input, and the seeds made in that form.
//
// An input is a head of 6 bytes: flags (bit 0: also encode and decode the payload's bytes as
// a new file against the base), the base's length (2 bytes, little-endian) and the block's
// length (3 bytes, at most DELTA_BLOCK_SIZE); then the base; then one block's payload.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace fuzz {

inline constexpr std::size_t kDeltaHead = 6;

struct DeltaInput {
    bool roundTrip = false;
    std::span<const std::uint8_t> base;
    std::size_t length = 0;
    std::span<const std::uint8_t> payload;
};

// False when the input is too short or names a longer base or block than it can be.
bool ParseDeltaInput(std::span<const std::uint8_t> input, DeltaInput* out);
std::vector<std::uint8_t> MakeDeltaInput(bool roundTrip, std::span<const std::uint8_t> base,
                                         std::size_t length, std::span<const std::uint8_t> payload);

// Writes the delta target's seeds into `dir`: a block of every form the encoder writes, and
// payloads of operations from the codec's own writer.
void WriteDeltaSeeds(const std::filesystem::path& dir);

}  // namespace fuzz
