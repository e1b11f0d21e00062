// Helpers for tests that write archives from files and look at their records.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdint>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mendarc.h"
#include "pak.h"

namespace testfiles {

using Bytes = std::vector<std::uint8_t>;

// A folder of its own, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mk-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The OS/2 form of a host path, as the library takes names.
inline std::string Os2Name(std::string host) {
    for (char& c : host)
        if (c == '/') c = '\\';
    return host;
}

// Writes the file and gives it times that reading it does not change: a last access a day
// ahead (newer than the last write), so archives of it compare byte for byte.
inline void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    struct timespec times[2] = {};
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += 86400;
    times[1].tv_sec = 1600000000;  // September 2020
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Deterministic bytes that compress somewhat, like text: words drawn from a small vocabulary.
inline Bytes TextLike(std::size_t size, std::uint32_t seed) {
    static const char* const kWords[] = {"alpha ", "beta ", "gamma ", "delta\n", "include ",
                                         "return ", "static ", "const ", "{ ", "} ", "0x1f; "};
    Bytes out;
    out.reserve(size);
    std::uint32_t x = seed * 2654435761u + 1;
    while (out.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const char* w = kWords[x % std::size(kWords)];
        for (; *w != '\0' && out.size() < size; ++w) out.push_back(static_cast<std::uint8_t>(*w));
        if (x % 7 == 0 && out.size() < size) out.push_back(static_cast<std::uint8_t>(x >> 24));
    }
    return out;
}

struct Record {
    std::uint16_t type = 0;
    std::uint8_t lastFlag = 0;
    std::uint32_t uncompressedLength = 0;
    std::uint32_t storedLength = 0;
    std::size_t offset = 0;  // of its header
    std::uint8_t method = 0;
    std::uint32_t payloadLength = 0;
};

// The records of a plain archive's bytes; stops at the first that is not whole.
inline std::vector<Record> Records(const Bytes& a) {
    auto u16 = [&](std::size_t at) { return std::uint16_t(a[at] | a[at + 1] << 8); };
    auto u32 = [&](std::size_t at) {
        return std::uint32_t(a[at]) | std::uint32_t(a[at + 1]) << 8 |
               std::uint32_t(a[at + 2]) << 16 | std::uint32_t(a[at + 3]) << 24;
    };
    std::vector<Record> out;
    for (std::size_t at = 0; at + RECORDHEADER_SIZE + PAK_HEADER_SIZE <= a.size();) {
        Record r;
        r.offset = at;
        r.type = u16(at + 2);
        r.lastFlag = a[at + 5];
        r.uncompressedLength = u32(at + 6);
        r.storedLength = u32(at + 10);
        r.method = a[at + RECORDHEADER_SIZE + 2];
        r.payloadLength = u32(at + RECORDHEADER_SIZE + 4);
        if (at + RECORDHEADER_SIZE + r.storedLength > a.size()) break;
        out.push_back(r);
        at += RECORDHEADER_SIZE + r.storedLength;
    }
    return out;
}

// A dictionary trained on pieces of `files`.
inline Bytes Dictionary(const std::vector<Bytes>& files, std::size_t capacity) {
    Bytes samples;
    std::vector<std::size_t> sizes;
    for (const Bytes& f : files)
        for (std::size_t at = 0; at < f.size(); at += 1024) {
            const std::size_t n = std::min<std::size_t>(1024, f.size() - at);
            samples.insert(samples.end(), f.begin() + static_cast<std::ptrdiff_t>(at),
                           f.begin() + static_cast<std::ptrdiff_t>(at + n));
            sizes.push_back(n);
        }
    Bytes dict(capacity);
    std::size_t size = 0;
    if (PakTrainDictionary(samples.data(), sizes.data(), sizes.size(), 9, dict.data(), capacity,
                           &size) != PAK_OK)
        return {};
    dict.resize(size);
    return dict;
}

}  // namespace testfiles
