// The base file the patch reader's target finds in its output directory, and that the seeds'
// delta entries are made against.
#pragma once

#include <cstdint>
#include <vector>

namespace fuzz {

inline constexpr const char* kDeltaBaseName = "BASE.BIN";

// 150,000 repeatable bytes: runs of text and of binary, so that a delta finds matches in both.
const std::vector<std::uint8_t>& DeltaBase();

}  // namespace fuzz
