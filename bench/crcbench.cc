// crcbench: the CRC-32 of a file by several means, for bench/run.sh.
//
//   crcbench crcfile FILE            CrcFile of the archive library
//   crcbench getc FILE               a byte-at-a-time table loop over getc
//   crcbench zlib FILE               zlib's crc32 over 1 MiB reads
//   crcbench read BLOCK FILE         crc32::Update over read() in blocks of BLOCK bytes
//   crcbench mmap FILE               crc32::Update over the mapped file
//   crcbench mmapwin WINDOW FILE     the same, mapping WINDOW bytes at a time
//   crcbench engines MIB             in-memory throughput of each engine over MIB MiB
//
// Each file mode prints the CRC in hex on standard output; the caller times the process.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compress/crc32.h"
#include "archive/mendarc.h"

std::uint32_t ZlibCrcUpdate(std::uint32_t crc, const void* data, std::size_t n);

namespace {

int Usage() {
    std::fputs("usage: crcbench crcfile|getc|zlib|mmap FILE | read BLOCK FILE | engines MIB\n",
               stderr);
    return 2;
}

int Print(std::uint32_t crc) {
    std::printf("%08x\n", crc);
    return 0;
}

int ByGetc(const char* name) {
    std::FILE* f = std::fopen(name, "rb");
    if (f == nullptr) return 1;
    std::uint32_t c = 0xFFFFFFFFu;
    for (int b; (b = std::getc(f)) != EOF;) c = (c >> 8) ^ crc32::kTable[(c ^ static_cast<std::uint32_t>(b)) & 0xFF];
    std::fclose(f);
    return Print(~c);
}

template <typename Fn>
int ByRead(const char* name, std::size_t block, Fn update, std::uint32_t start,
           std::uint32_t finalXor) {
    const int fd = ::open(name, O_RDONLY);
    if (fd < 0) return 1;
    std::vector<unsigned char> buf(block);
    std::uint32_t c = start;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), block);
        if (n <= 0) break;
        c = update(c, buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return Print(c ^ finalXor);
}

int ByMmap(const char* name) {
    const int fd = ::open(name, O_RDONLY);
    if (fd < 0) return 1;
    struct stat st{};
    ::fstat(fd, &st);
    const auto size = static_cast<std::size_t>(st.st_size);
    void* m = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0) : nullptr;
    ::close(fd);
    if (m == MAP_FAILED) return 1;
    const std::uint32_t c = crc32::Update(0xFFFFFFFFu, m, size);
    if (m) ::munmap(m, size);
    return Print(~c);
}

// The file mapped a window at a time, so memory stays bounded whatever the file's size.
int ByMmapWindows(const char* name, std::size_t window) {
    const int fd = ::open(name, O_RDONLY);
    if (fd < 0) return 1;
    struct stat st{};
    ::fstat(fd, &st);
    const auto size = static_cast<std::size_t>(st.st_size);
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t off = 0; off < size; off += window) {
        const std::size_t n = std::min(window, size - off);
        void* m = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, static_cast<off_t>(off));
        if (m == MAP_FAILED) return 1;
        c = crc32::Update(c, m, n);
        ::munmap(m, n);
    }
    ::close(fd);
    return Print(~c);
}

int Engines(std::size_t mib) {
    std::vector<unsigned char> buf(mib << 20);
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
    struct Engine {
        const char* name;
        std::uint32_t (*run)(std::uint32_t, const void*, std::size_t);
    };
    const Engine engines[] = {
        {"table", crc32::detail::UpdateTable},
        {"folded", crc32::detail::UpdateFolded},
        {"Update", crc32::Update},
    };
    for (const Engine& e : engines) {
        if (e.run == crc32::detail::UpdateFolded && !crc32::detail::HasFolding()) continue;
        double best = 1e9;
        std::uint32_t c = 0;
        for (int round = 0; round < 5; ++round) {
            const auto t0 = std::chrono::steady_clock::now();
            c = e.run(0xFFFFFFFFu, buf.data(), buf.size());
            const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
            best = std::min(best, d.count());
        }
        std::printf("%-8s %08x %8.2f GB/s\n", e.name, ~c, static_cast<double>(buf.size()) / best / 1e9);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint32_t z = ZlibCrcUpdate(0, buf.data(), buf.size());
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    std::printf("%-8s %08x %8.2f GB/s\n", "zlib", z, static_cast<double>(buf.size()) / d.count() / 1e9);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    const std::string mode = argv[1];
    if (mode == "crcfile") {
        std::uint32_t crc = 0;
        if (CrcFile(argv[2], &crc) != 1) return 1;
        return Print(crc);
    }
    if (mode == "getc") return ByGetc(argv[2]);
    if (mode == "zlib")
        return ByRead(argv[2], 1 << 20, ZlibCrcUpdate, 0, 0);
    if (mode == "mmap") return ByMmap(argv[2]);
    if (mode == "mmapwin" && argc == 4)
        return ByMmapWindows(argv[3], static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 0)));
    if (mode == "read" && argc == 4) {
        const auto block = static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 0));
        if (block == 0) return Usage();
        return ByRead(argv[3], block, [](std::uint32_t c, const void* p, std::size_t n) {
            return crc32::Update(c, p, n);
        }, 0xFFFFFFFFu, 0xFFFFFFFFu);
    }
    if (mode == "engines") return Engines(static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 0)));
    return Usage();
}
