// The delta codec on its own, over pairs of files: encodes each NEW against its OLD, decodes
// every block again through a reader of the old file held in memory, checks the bytes and
// prints payload sizes and times. A patch holds about 34 bytes of record and block heads per
// block besides the payloads; "patch bytes" counts them.
//
//   deltabench [-j THREADS] OLD NEW [OLD NEW...]
//   deltabench stream [-j THREADS] OLD NEW [OLD NEW...]
//
// The stream mode codes each NEW as one delta stream (delta/stream.h) instead, with both files
// mapped rather than read, decodes it again against the comparison with NEW, and prints the
// stream's bytes, the times and the process's peak resident size so far.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "delta/delta.h"
#include "delta/stream.h"

namespace {

// Failure shows only through ok: a file that can't be opened leaves failbit set without eof, so ok
// becomes false. An empty file gives an empty vector with ok true, so callers must test ok, not
// the size.
std::vector<std::uint8_t> Slurp(const char* path, bool* ok) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    *ok = static_cast<bool>(in) || in.eof();
    return bytes;
}

double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// A file mapped read-only (an empty one is an empty span).
class Mapped {
  public:
    // Leaves ok_ false when the open, the fstat or the mmap fails. The object is still usable
    // then, since bytes() falls back to an empty span.
    explicit Mapped(const char* path) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st {};
        if (fstat(fd, &st) == 0) {
            size_ = static_cast<std::size_t>(st.st_size);
            ok_ = true;
            // mmap rejects a length of zero, so an empty file skips it and stays valid with data_
            // null.
            if (size_ > 0) {
                void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
                if (p == MAP_FAILED)
                    ok_ = false;
                else
                    data_ = static_cast<const std::uint8_t*>(p);
            }
        }
        // The mapping outlives its descriptor, so the descriptor can be closed here on every path
        // that opened it.
        close(fd);
    }
    ~Mapped() {
        // data_ is set only after a successful mmap, so a null one means there is nothing to
        // unmap.
        if (data_) munmap(const_cast<std::uint8_t*>(data_), size_);
    }
    // The object owns its mapping; a copy would unmap the same pages a second time.
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    bool ok() const { return ok_; }
    // Tests data_ rather than size_, because after a failed mmap size_ still holds the file's
    // length.
    std::span<const std::uint8_t> bytes() const { return {data_, data_ ? size_ : 0}; }

  private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool ok_ = false;
};

// Collects the whole encoded stream in memory so that its size can be counted and MemorySource can
// play it back.
class VectorSink final : public DeltaStreamSink {
  public:
    bool Write(std::span<const std::uint8_t> bytes) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return true;
    }
    std::vector<std::uint8_t> bytes_;
};

class MemorySource final : public DeltaStreamSource {
  public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    // Hands out at most what is left and advances at_. With 10 bytes held and 8 asked for each
    // time, the calls return 8, 2 and then 0, which marks the end.
    std::ptrdiff_t Read(std::span<std::uint8_t> out) override {
        const std::size_t n = std::min(out.size(), bytes_.size() - at_);
        std::memcpy(out.data(), bytes_.data() + at_, n);
        at_ += n;
        return static_cast<std::ptrdiff_t>(n);
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// Compares what the decoder writes with the file it should be.
class Compare final : public DeltaStreamOutput {
  public:
    explicit Compare(std::span<const std::uint8_t> expected) : expected_(expected) {}
    bool Write(std::span<const std::uint8_t> bytes) override {
        // The length is tested first, so memcmp never runs past the end of the expected bytes when
        // the decoder writes too much.
        if (bytes.size() > expected_.size() - at_ ||
            std::memcmp(bytes.data(), expected_.data() + at_, bytes.size()) != 0)
            same_ = false;
        // at_ advances even after a mismatch, but same_ is never set back to true, so a later
        // matching write can't hide an earlier difference.
        at_ += bytes.size();
        return same_;
    }
    // The position test catches a stream that ends early: every byte written may match and the
    // output still be too short.
    bool Same() const { return same_ && at_ == expected_.size(); }

  private:
    std::span<const std::uint8_t> expected_;
    std::size_t at_ = 0;
    bool same_ = true;
};

double PeakMiB() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    // Linux reports ru_maxrss in KiB, hence the single division. The value is a high-water mark
    // for the process, so a later pair never shows less than an earlier one.
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Returns 2 on bad usage and 1 when a file can't be mapped, an encoding fails or any stream
// decodes wrongly.
int Streams(int argc, char** argv) {
    int first = 2;
    DeltaStreamOptions options;
    options.threads = 0;
    if (argc > 3 && std::strcmp(argv[2], "-j") == 0) {
        options.threads = static_cast<unsigned>(std::atoi(argv[3]));
        first = 4;
    }
    // What remains must be whole OLD NEW pairs. "stream -j 4 A B" has argc 6 and first 4, leaving
    // 2; a lone "stream -j" leaves 1 and prints the usage.
    if ((argc - first) < 2 || (argc - first) % 2 != 0) {
        std::fprintf(stderr, "usage: deltabench stream [-j THREADS] OLD NEW [OLD NEW...]\n");
        return 2;
    }
    std::uint64_t total = 0;
    double encodeTotal = 0, decodeTotal = 0;
    int status = 0;
    for (int i = first; i + 1 < argc; i += 2) {
        // Mapped pages are loaded when first touched, so the encoding time below can include
        // reading the files. Both mappings end with this iteration, after the spans that point
        // into them.
        const Mapped base(argv[i]), target(argv[i + 1]);
        if (!base.ok() || !target.ok()) {
            std::fprintf(stderr, "cannot map %s or %s\n", argv[i], argv[i + 1]);
            return 1;
        }
        VectorSink sink;
        auto t0 = std::chrono::steady_clock::now();
        if (const DeltaResult r = DeltaStreamEncode(base.bytes(), target.bytes(), options, sink);
            r != DELTA_OK) {
            std::fprintf(stderr, "%s: encoding failed (%d)\n", argv[i + 1], static_cast<int>(r));
            return 1;
        }
        const double encode = Seconds(t0);
        t0 = std::chrono::steady_clock::now();
        MemorySource in(sink.bytes_);
        DeltaMemoryBase reader(base.bytes());
        Compare out(target.bytes());
        // Compare checks the bytes as the decoder writes them, so the decoding time includes that
        // comparison.
        const DeltaResult r = DeltaStreamDecode(in, reader, out);
        const double decode = Seconds(t0);
        if (r != DELTA_OK || !out.Same()) {
            std::fprintf(stderr, "%s: the stream does not decode to its file (%d)\n", argv[i + 1],
                         static_cast<int>(r));
            // A wrong decode is remembered and the run goes on, so the remaining pairs are still
            // measured; this pair also stays in the totals.
            status = 1;
        }
        total += sink.bytes_.size();
        encodeTotal += encode;
        decodeTotal += decode;
        std::printf("%-60s %10zu -> %9zu stream  enc %.2fs dec %.3fs  peak %.0f MiB\n", argv[i + 1],
                    target.bytes().size(), sink.bytes_.size(), encode, decode, PeakMiB());
    }
    std::printf("total stream bytes %llu  enc %.2fs dec %.3fs\n",
                static_cast<unsigned long long>(total), encodeTotal, decodeTotal);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "stream") == 0) return Streams(argc, argv);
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
        // Both files are in memory before the clock starts, so file reading is not part of the
        // encoding time here.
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
        // One block-sized buffer serves every block; only its first n bytes are compared.
        std::vector<std::uint8_t> out(DELTA_BLOCK_SIZE);
        DeltaMemoryBase reader(base);
        t0 = std::chrono::steady_clock::now();
        for (std::size_t b = 0; b < payloads.size(); ++b) {
            bytes += payloads[b].size();
            // Counts blocks by the first byte of their payload, which the report prints under
            // "forms" for values 0 to 8. The bound keeps the index inside tags.
            if (payloads[b][0] < 16) ++tags[payloads[b][0]];
            const std::size_t at = b * DELTA_BLOCK_SIZE;
            // Payload b covers the target from b * DELTA_BLOCK_SIZE onward, and the last block may
            // be shorter than the rest.
            const std::size_t n = std::min(DELTA_BLOCK_SIZE, target.size() - at);
            // The bytes are compared only if decoding succeeded, and the comparison counts towards
            // the decoding time.
            if (DeltaDecodeBlock(payloads[b], reader, out.data(), n) != DELTA_OK ||
                std::memcmp(out.data(), target.data() + at, n) != 0) {
                std::fprintf(stderr, "%s: block %zu does not decode to its bytes\n", argv[i + 1],
                             b);
                status = 1;
            }
        }
        const double decode = Seconds(t0);
        // An estimate from the block count: 3 payloads of 1000 bytes together give 1000 + 34 * 3 =
        // 1102.
        const std::uint64_t patch = bytes + 34 * payloads.size();
        totalPatch += patch;
        std::printf(
            "%-60s %10zu -> %9llu payload, %9llu patch  enc %.2fs dec %.3fs  forms "
            "%u/%u/%u/%u/%u/%u/%u/%u/%u\n",
            argv[i + 1], target.size(), static_cast<unsigned long long>(bytes),
            static_cast<unsigned long long>(patch), encode, decode, tags[0], tags[1], tags[2],
            tags[3], tags[4], tags[5], tags[6], tags[7], tags[8]);
    }
    std::printf("total patch bytes %llu\n", static_cast<unsigned long long>(totalPatch));
    return status;
}
