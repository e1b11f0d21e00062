// The dictionary that the block target expands with and its seed was made with.
#pragma once

#include <cstdint>
#include <vector>

namespace fuzz {

// Trained from fixed text, so that every build makes the same one.
const std::vector<std::uint8_t>& BlockDictionary();

}  // namespace fuzz
