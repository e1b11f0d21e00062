// Repeatable input for the bench programs: the same seed gives the same bytes on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

// Writes `size` bytes to `path`: incompressible noise, or text-like letters when `text`.
inline void WriteSeeded(const std::string& path, std::size_t size, std::uint64_t seed, bool text) {
    std::vector<char> b(size);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char& c : b) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = text ? "the quick brown fox jumps over a lazy dog\n"[x % 42] : static_cast<char>(x);
    }
    std::ofstream(path, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
}

}  // namespace bench
