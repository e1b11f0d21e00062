// What the parts of the signing library share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sign {

// Starts libsodium once; false when it cannot start.
bool Ready();

// Base64 (the original alphabet, with padding) as minisign writes it.
std::string Base64(const std::uint8_t* data, std::size_t size);
// Decodes exactly `size` bytes from all of `text`; false for anything else.
bool FromBase64(std::string_view text, std::uint8_t* out, std::size_t size);

}  // namespace sign
