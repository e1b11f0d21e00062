// The delta codec on its own, over pairs of files: encodes each NEW against its OLD, decodes
// every block again through a reader of the old file held in memory, checks the bytes and
// prints payload sizes and times. A patch holds about 34 bytes of record and block heads per
// block besides the payloads; "patch bytes" counts them.
//
//   deltabench [-j THREADS] OLD NEW [OLD NEW...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "delta/delta.h"

namespace {

std::vector<std::uint8_t> Slurp(const char* path, bool* ok) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    *ok = static_cast<bool>(in) || in.eof();
    return bytes;
}

double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    DeltaOptions options;
    options.threads = 0;
    if (argc > 2 && std::strcmp(argv[1], "-j") == 0) {
        options.threads = static_cast<unsigned>(std::atoi(argv[2]));
        first = 3;
    }
    if ((argc - first) < 2 || (argc - first) % 2 != 0) {
        std::fprintf(stderr, "usage: deltabench [-j THREADS] OLD NEW [OLD NEW...]\n");
        return 2;
    }
    std::uint64_t totalPatch = 0;
    int status = 0;
    for (int i = first; i + 1 < argc; i += 2) {
        bool okA = false, okB = false;
        const auto base = Slurp(argv[i], &okA);
        const auto target = Slurp(argv[i + 1], &okB);
        if (!okA || !okB) {
            std::fprintf(stderr, "cannot read %s or %s\n", argv[i], argv[i + 1]);
            return 1;
        }
        std::vector<std::vector<std::uint8_t>> payloads;
        auto t0 = std::chrono::steady_clock::now();
        if (!DeltaEncode(base, target, options, &payloads)) {
            std::fprintf(stderr, "encoding failed\n");
            return 1;
        }
        const double encode = Seconds(t0);
        std::uint64_t bytes = 0;
        unsigned tags[16] = {};
        std::vector<std::uint8_t> out(DELTA_BLOCK_SIZE);
        DeltaMemoryBase reader(base);
        t0 = std::chrono::steady_clock::now();
        for (std::size_t b = 0; b < payloads.size(); ++b) {
            bytes += payloads[b].size();
            if (payloads[b][0] < 16) ++tags[payloads[b][0]];
            const std::size_t at = b * DELTA_BLOCK_SIZE;
            const std::size_t n = std::min(DELTA_BLOCK_SIZE, target.size() - at);
            if (DeltaDecodeBlock(payloads[b], reader, out.data(), n) != DELTA_OK ||
                std::memcmp(out.data(), target.data() + at, n) != 0) {
                std::fprintf(stderr, "%s: block %zu does not decode to its bytes\n", argv[i + 1], b);
                status = 1;
            }
        }
        const double decode = Seconds(t0);
        const std::uint64_t patch = bytes + 34 * payloads.size();
        totalPatch += patch;
        std::printf("%-60s %10zu -> %9llu payload, %9llu patch  enc %.2fs dec %.3fs  forms %u/%u/%u/%u/%u/%u/%u/%u/%u\n",
                    argv[i + 1], target.size(), static_cast<unsigned long long>(bytes),
                    static_cast<unsigned long long>(patch), encode, decode, tags[0], tags[1], tags[2], tags[3], tags[4], tags[5], tags[6], tags[7], tags[8]);
    }
    std::printf("total patch bytes %llu\n", static_cast<unsigned long long>(totalPatch));
    return status;
}
