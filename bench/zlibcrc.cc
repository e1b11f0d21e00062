// zlib's crc32 behind a plain function: zlib's name clashes with the engine's namespace.
#include <zlib.h>

#include <cstddef>
#include <cstdint>

std::uint32_t ZlibCrcUpdate(std::uint32_t crc, const void* data, std::size_t n) {
    return static_cast<std::uint32_t>(
        crc32_z(crc, static_cast<const Bytef*>(data), static_cast<z_size_t>(n)));
}
