// First codec: every block travels as its own bytes. It keeps the interface honest until the
// matching encoder replaces it; its payload is a tag byte 0 and the literal bytes.
#include "delta.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {
constexpr std::uint8_t kLiteral = 0;
}

bool DeltaMemoryBase::Read(std::uint64_t offset, void* out, std::size_t length) {
    if (offset > bytes_.size() || length > bytes_.size() - offset) return false;
    if (length > 0) std::memcpy(out, bytes_.data() + offset, length);
    return true;
}

bool DeltaEncode(std::span<const std::uint8_t> /*base*/, std::span<const std::uint8_t> target,
                 const DeltaOptions& /*options*/,
                 std::vector<std::vector<std::uint8_t>>* payloads) {
    try {
        payloads->clear();
        for (std::size_t at = 0; at < target.size(); at += DELTA_BLOCK_SIZE) {
            const std::size_t n = std::min(DELTA_BLOCK_SIZE, target.size() - at);
            std::vector<std::uint8_t> payload;
            payload.reserve(n + 1);
            payload.push_back(kLiteral);
            payload.insert(payload.end(), target.begin() + static_cast<std::ptrdiff_t>(at),
                           target.begin() + static_cast<std::ptrdiff_t>(at + n));
            payloads->push_back(std::move(payload));
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

DeltaResult DeltaDecodeBlock(std::span<const std::uint8_t> payload, DeltaBaseReader& /*base*/,
                             std::uint8_t* out, std::size_t length) {
    if (payload.empty() || payload[0] != kLiteral) return DELTA_ERR_FORMAT;
    if (length > DELTA_BLOCK_SIZE || payload.size() - 1 != length) return DELTA_ERR_LENGTH;
    if (length > 0) std::memcpy(out, payload.data() + 1, length);
    return DELTA_OK;
}
