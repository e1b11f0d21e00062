// The operations a delta block is made of, and a writer of payloads from given operations, for
// tests and fuzz seeds that need payloads the encoder would not make (ranges outside the
// base, lengths that disagree). The encoder writes its payloads through the same code.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// `match` bytes rebuilt from the base at `base` plus as many difference bytes, then `literal`
// bytes as they are.
struct DeltaOp {
    std::uint64_t base = 0;
    std::uint64_t match = 0;
    std::uint64_t literal = 0;
};

// How the differences of matches travel (docs/format.md, "Delta payloads"): byte by byte (forms
// 2 and 3); the code sites' words behind the other bytes' differences (5 and 6); aligned 32-bit
// words in place, byte by byte only where no such word fits (7 and 8). `differences` is that
// stream, exactly as many bytes as the matches.
enum class DeltaDiffs { kBytes, kSites, kWords };

// A range of the base named as reference prefix.
struct DeltaPrefix {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

// Writes into `*payload` the payload of `ops`, whose match bytes take the `differences` in
// order and whose literals take the `literals` in order, written as given without checks; with
// `prefix`, the payload names that range of the base as its reference prefix (the operations
// are compressed without it), its differences carried as `diffs` says. False only when memory
// runs out.
bool DeltaWriteOps(std::span<const DeltaOp> ops, std::span<const std::uint8_t> differences,
                   std::span<const std::uint8_t> literals, const DeltaPrefix* prefix,
                   std::vector<std::uint8_t>* payload, DeltaDiffs diffs = DeltaDiffs::kBytes);
