// The dictionary mendpack trains for the files of one patch or archive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pack {

// Trains a dictionary from a deterministic sample of `files` (host paths) and their stored
// names, for blocks compressed at `effort`. Empty when the files are too few or too small for
// a dictionary to pay for itself, or training fails: the archive is then written without one.
std::vector<std::uint8_t> TrainDictionary(const std::vector<std::string>& files,
                                          const std::vector<std::string>& storedNames,
                                          std::uint32_t effort);

}  // namespace pack
