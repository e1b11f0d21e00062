// The operations of one block in their raw form, before the entropy stage: the number of
// operations, per operation the match's length, the literals' length and, for a match, its
// start relative to where the previous match ended; then all differences, then all literals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "delta/delta.h"
#include "delta/delta_ops.h"
#include "delta/matcher.h"

namespace delta {

// The operations of one block: at most one per byte, each at most three 10-byte numbers,
// then the block's bytes.
inline constexpr std::size_t kMaxOps = DELTA_BLOCK_SIZE;
inline constexpr std::size_t kMaxRaw = 10 + kMaxOps * 30 + DELTA_BLOCK_SIZE;

// Writes into `raw` the raw form of `ops`, their `differences` and `literals`.
void WriteRaw(std::span<const DeltaOp> ops, std::span<const std::uint8_t> differences,
              std::span<const std::uint8_t> literals, std::vector<std::uint8_t>& raw);

// The raw operations of a block (starting at `at`) from its `pieces` (which cover it exactly,
// in order), their differences carried as `diffs` says (sites need `words` for their words).
void SerialiseOps(std::span<const Piece> pieces, std::span<const std::uint8_t> base,
                  std::span<const std::uint8_t> target, std::uint64_t at, DeltaDiffs diffs,
                  std::vector<DeltaOp>& ops, std::vector<std::uint8_t>& differences,
                  std::vector<std::uint8_t>& literals, std::vector<std::uint8_t>* words);

}  // namespace delta
