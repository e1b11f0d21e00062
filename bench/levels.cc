// levels: size and time of the block compression at each zstd level, as mendpack would store
// the data blocks of the files named on standard input (one per line).
//
//   levels LEVEL... < FILE_LIST
//
// Every file is cut into 64 KiB blocks, each compressed on its own with the settings of the
// block service (content size in the frame, no frame checksum, stored when not smaller) on one
// thread. Printed per level: bytes stored (each block with its 20-byte head and 14-byte
// record header), ratio to the input, compression and expansion speed.
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: levels LEVEL... < FILE_LIST\n", stderr);
        return 2;
    }
    std::vector<std::vector<char>> blocks;
    std::size_t input = 0;
    for (std::string name; std::getline(std::cin, name);) {
        std::ifstream f(name, std::ios::binary);
        std::vector<char> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        for (std::size_t off = 0; off < data.size(); off += 65536) {
            const std::size_t n = std::min<std::size_t>(65536, data.size() - off);
            blocks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(off),
                                data.begin() + static_cast<std::ptrdiff_t>(off + n));
            input += n;
        }
    }
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_DCtx* d = ZSTD_createDCtx();
    std::vector<char> out(ZSTD_compressBound(65536)), back(65536);
    std::printf("input %zu bytes in %zu blocks\n", input, blocks.size());
    std::printf("level  stored bytes  of input  compress MB/s  expand MB/s\n");
    for (int i = 1; i < argc; ++i) {
        const int level = std::atoi(argv[i]);
        std::size_t stored = 0;
        double expand = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto& b : blocks) {
            ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
            ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
            ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
            ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0);
            const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), b.data(), b.size());
            if (ZSTD_isError(n)) return 1;
            if (n < b.size()) {
                const auto e0 = std::chrono::steady_clock::now();
                ZSTD_decompressDCtx(d, back.data(), back.size(), out.data(), n);
                expand += std::chrono::duration<double>(std::chrono::steady_clock::now() - e0).count();
            }
            stored += 34 + std::min(n, b.size());
        }
        const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%5d  %12zu  %8.4f  %13.1f  %11.0f\n", level, stored,
                    static_cast<double>(stored) / static_cast<double>(input),
                    static_cast<double>(input) / (total - expand) / 1e6,
                    static_cast<double>(input) / expand / 1e6);
        std::fflush(stdout);
    }
    ZSTD_freeCCtx(c);
    ZSTD_freeDCtx(d);
}
