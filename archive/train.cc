// Training the dictionary of an archive from the files it is going to carry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/mendarc.h"
#include "archive/record.h"
#include "common/thread_pool.h"
#include "compress/pak.h"
#include "platform/os2.h"

namespace arc {
namespace {

enum class Trained { kTrained, kNone, kNoMemory };

// Below this much input the trainer finds too little to work on.
constexpr std::uint64_t kMinInput = 8 << 10;
// The dictionary is at most a quarter of the input.
constexpr std::uint64_t kInputPerDictionaryByte = 4;
// Samples compressed, with and without the dictionary, to tell whether it pays for itself.
constexpr std::uint64_t kTrialBytes = 1 << 20;
constexpr std::uint32_t kTrialEffort = 2;
// Bytes sampled in all: training time and memory grow with it.
constexpr std::uint64_t kSampleBudget = 16 << 20;
constexpr std::uint64_t kMinPerBlock = 256;
// Bytes of the files sampled at most, whatever their number and size: past this many blocks of
// kMinPerBlock bytes (16 GiB of input, or as many small files), blocks spread evenly over the
// input are sampled, this many of them.
constexpr std::uint64_t kMaxSampledBlocks = (std::uint64_t{64} << 20) / kMinPerBlock;
// Threads that read the samples: opening thousands of small files is most of it.
constexpr unsigned kReadingThreads = 8;

// Samples one behind the other in one area, their lengths and where each starts.
struct Samples {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    std::vector<std::size_t> lengths, offsets;
};

// Whether sample `i` of `count` takes part in the trial, when about one in `step` should. The
// choice is spread by a hash of the index, not taken every step-th: the samples alternate
// between names and file bytes, and a fixed stride would pick only one kind.
bool InTrial(std::size_t i, std::size_t step) {
    return step <= 1 || (static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull >> 40) % step == 0;
}

// Bytes the trial's samples take compressed at the trial effort without the dictionary and with
// `trained`, in `without` and `with`; false when compressing fails.
bool TrialSizes(PakDictionary* trained, const Samples& samples, std::size_t step, unsigned threads,
                std::uint64_t* without, std::uint64_t* with) {
    std::atomic<std::uint64_t> plain{0}, dictionary{0};
    std::atomic<bool> failed{false};
    // The payload length of the block `rc` and `block` give, which it releases.
    auto size = [](std::uint32_t rc, void* block) {
        if (rc != PAK_OK) return UINT64_MAX;
        const DosMemory owned(block);
        return std::uint64_t{PakPayloadLength(block)};
    };
    common::ForEachPart(
        samples.lengths.size(), threads, [&](std::size_t, std::size_t begin, std::size_t end) {
            std::uint64_t a = 0, b = 0;
            for (std::size_t i = begin; i < end && !failed; ++i) {
                if (!InTrial(i, step)) continue;
                const std::uint8_t* input = samples.bytes.get() + samples.offsets[i];
                const auto length = static_cast<std::uint32_t>(samples.lengths[i]);
                void* block = nullptr;
                std::uint32_t rc = PakCompressPlain(input, length, &block, kTrialEffort);
                const std::uint64_t x = size(rc, block);
                rc = PakCompressWith(trained, input, length, &block, PAK_COMPRESS, kTrialEffort);
                const std::uint64_t y = size(rc, block);
                if (x == UINT64_MAX || y == UINT64_MAX) failed = true;
                a += x;
                b += y;
            }
            plain += a;
            dictionary += b;
        });
    *without = plain;
    *with = dictionary;
    return !failed;
}

// Memory the trainer takes besides the samples and the dictionary: its tables of 2^20 counts
// of 4 and of 2 bytes, and the contexts it compresses the samples with to fit its entropy
// tables. libzstd's trainer does not check every one of its allocations, so room for them is
// made sure of ahead: what is found there now is there when it runs, nothing else running.
constexpr std::size_t kTrainerRoom = std::size_t{24} << 20;

// Bytes the dictionary's own records take, estimated at the trial effort; UINT64_MAX when
// compressing fails.
std::uint64_t StoredSize(const std::vector<std::uint8_t>& dictionary) {
    std::uint64_t size = 0;
    for (std::size_t at = 0; at < dictionary.size(); at += DATA_BLOCK_SIZE) {
        const auto length = static_cast<std::uint32_t>(
            std::min<std::size_t>(DATA_BLOCK_SIZE, dictionary.size() - at));
        void* block = nullptr;
        if (PakCompressPlain(dictionary.data() + at, length, &block, kTrialEffort) != PAK_OK)
            return UINT64_MAX;
        const DosMemory owned(block);
        size += RECORDHEADER_SIZE + PAK_HEADER_SIZE + PakPayloadLength(block);
    }
    return size;
}

// Whether `dictionary` saves more on the whole input of `total` bytes than it costs, judged by
// a trial on part of the samples: kTrained or kNone, or kNoMemory when the trial could not be
// made (the compression service fails only for memory).
Trained PaysOff(const std::vector<std::uint8_t>& dictionary, const Samples& samples,
                std::uint64_t total) {
    const std::size_t step =
        static_cast<std::size_t>(std::max<std::uint64_t>(1, samples.size / kTrialBytes));
    std::uint64_t tried = 0;
    for (std::size_t i = 0; i < samples.lengths.size(); ++i)
        if (InTrial(i, step)) tried += samples.lengths[i];
    std::shared_ptr<PakDictionary> trained;
    const std::uint32_t set = PakMakeDictionary(dictionary.data(), dictionary.size(), &trained);
    if (set != PAK_OK) return set == PAK_ERR_MEMORY ? Trained::kNoMemory : Trained::kNone;
    std::uint64_t without = 0, with = 0;
    // The sums do not depend on the threads; on one thread the trial needs one context.
    const bool tested =
        TrialSizes(trained.get(), samples, step, common::ThreadsFor(0), &without, &with) ||
        TrialSizes(trained.get(), samples, step, 1, &without, &with);
    trained.reset();
    if (!tested) return Trained::kNoMemory;
    if (tried == 0 || with >= without) return Trained::kNone;
    const double saved = static_cast<double>(without - with) * static_cast<double>(total) /
                         static_cast<double>(tried);
    const std::uint64_t cost = StoredSize(dictionary);
    if (cost == UINT64_MAX) return Trained::kNoMemory;
    return saved > static_cast<double>(cost) ? Trained::kTrained : Trained::kNone;
}

// Whether block `block` of the input's `blocks` (all files' blocks one behind the other) is
// sampled when `kept` of them are: block k * blocks / kept for every k below `kept`.
bool Sampled(std::uint64_t block, std::uint64_t blocks, std::uint64_t kept) {
    if (kept >= blocks) return true;
    const std::uint64_t k = (block * kept + blocks - 1) / blocks;  // the first k at or past it
    return k * blocks < (block + 1) * kept;
}

// Reads the samples: every stored name (information records are compressed with the
// dictionary too) and the first `perBlock` bytes of every block of every file of `sizes[i]`
// bytes, in that order; of `sampledBlocks` of their `blocks` blocks only, spread evenly, when there
// are more. Each file's samples have their place in one area worked out ahead, so that the files
// are read side by side straight into it; what a file did not give (it shrank or cannot be
// read) is closed up afterwards.
Samples ReadSamples(const std::vector<std::string>& storedNames,
                    const std::vector<std::string>& files, const std::vector<std::uint64_t>& sizes,
                    std::uint64_t perBlock, std::uint64_t blocks, std::uint64_t sampledBlocks,
                    unsigned threads) {
    const std::size_t n = files.size();
    std::vector<std::size_t> firstSample(n + 1, 0), firstByte(n + 1, 0);
    std::vector<std::uint64_t> firstBlock(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t own = (sizes[i] + DATA_BLOCK_SIZE - 1) / DATA_BLOCK_SIZE;
        std::uint64_t bytes = 0, sampled = 0;
        for (std::uint64_t b = 0; b < own; ++b) {
            if (!Sampled(firstBlock[i] + b, blocks, sampledBlocks)) continue;
            bytes += std::min(perBlock, sizes[i] - b * DATA_BLOCK_SIZE);
            ++sampled;
        }
        firstBlock[i + 1] = firstBlock[i] + own;
        firstSample[i + 1] = firstSample[i] + (storedNames[i].empty() ? 0 : 1) + sampled;
        firstByte[i + 1] = firstByte[i] + storedNames[i].size() + bytes;
    }
    Samples s;
    s.bytes =
        std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(firstByte[n], 1));
    std::vector<std::size_t> planned(firstSample[n], 0);
    s.lengths.assign(firstSample[n], 0);
    common::ForEachPart(n, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            std::size_t sample = firstSample[i], at = firstByte[i];
            const std::string& name = storedNames[i];
            if (!name.empty()) {
                std::memcpy(s.bytes.get() + at, name.data(), name.size());
                planned[sample] = s.lengths[sample] = name.size();
                ++sample;
                at += name.size();
            }
            if (sizes[i] == 0) continue;
            const common::UniqueFd file(::open(files[i].c_str(), O_RDONLY | O_CLOEXEC));
            bool reading = static_cast<bool>(file);
            std::uint64_t block = firstBlock[i];
            for (std::uint64_t from = 0; from < sizes[i]; from += DATA_BLOCK_SIZE, ++block) {
                if (!Sampled(block, blocks, sampledBlocks)) continue;
                const auto want = static_cast<std::size_t>(std::min(perBlock, sizes[i] - from));
                planned[sample] = want;
                const ssize_t got = reading ? ::pread(file.get(), s.bytes.get() + at, want,
                                                      static_cast<off_t>(from))
                                            : 0;
                if (got > 0) s.lengths[sample] = static_cast<std::size_t>(got);
                reading = got > 0;
                at += want;
                ++sample;
            }
        }
    });
    // Closing up: nothing moves when every file gave what was planned.
    std::size_t from = 0, to = 0, kept = 0;
    for (std::size_t k = 0; k < planned.size(); from += planned[k], ++k) {
        const std::size_t length = s.lengths[k];
        if (length == 0) continue;
        if (from != to) std::memmove(s.bytes.get() + to, s.bytes.get() + from, length);
        s.lengths[kept++] = length;
        to += length;
    }
    s.lengths.resize(kept);
    s.size = to;
    s.offsets.resize(kept);
    for (std::size_t k = 0, at = 0; k < kept; at += s.lengths[k], ++k) s.offsets[k] = at;
    return s;
}

}  // namespace

// Trains a dictionary of at most `limit` bytes from a deterministic sample of the files
// `names` (OS/2 names) into `*dictionary`: kNone when the files are too few or too small for a
// dictionary to pay for itself, kNoMemory when memory ran short, so that whether there is one
// never depends on the memory at hand. Throws std::bad_alloc.
Trained TrainDictionary(const std::vector<std::string>& storedNames,
                        const std::vector<std::string>& sources, std::uint32_t effort,
                        std::size_t limit, std::vector<std::uint8_t>* out) {
    std::vector<std::string> files;
    files.reserve(sources.size());
    for (const std::string& name : sources) files.push_back(HostPath(name));
    const unsigned threads = std::min(common::ThreadsFor(0), kReadingThreads);
    std::vector<std::uint64_t> sizes(files.size(), 0);
    common::ForEachPart(files.size(), threads,
                        [&](std::size_t, std::size_t begin, std::size_t end) {
                            for (std::size_t i = begin; i < end; ++i) {
                                struct stat st {};
                                if (::stat(files[i].c_str(), &st) == 0 && S_ISREG(st.st_mode))
                                    sizes[i] = static_cast<std::uint64_t>(st.st_size);
                            }
                        });
    std::uint64_t total = 0, blocks = 0;
    for (const std::uint64_t size : sizes) {
        total += size;
        blocks += (size + DATA_BLOCK_SIZE - 1) / DATA_BLOCK_SIZE;
    }
    if (total < kMinInput || blocks == 0) return Trained::kNone;

    const std::uint64_t perBlock = std::clamp(std::min(kSampleBudget, total) / blocks, kMinPerBlock,
                                              std::uint64_t{DATA_BLOCK_SIZE});
    const Samples samples = ReadSamples(storedNames, files, sizes, perBlock, blocks,
                                        std::min(blocks, kMaxSampledBlocks), threads);
    const std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(
        std::min(limit, PAK_MAX_DICTIONARY), total / kInputPerDictionaryByte));
    std::vector<std::uint8_t> dictionary(capacity);
    std::size_t size = 0;
    if (samples.lengths.empty()) return Trained::kNone;
    if (!PakHasRoom(kTrainerRoom)) return Trained::kNoMemory;
    const std::uint32_t rc =
        PakTrainDictionary(samples.bytes.get(), samples.lengths.data(), samples.lengths.size(),
                           effort, dictionary.data(), capacity, &size);
    if (rc != PAK_OK) return rc == PAK_ERR_MEMORY ? Trained::kNoMemory : Trained::kNone;
    dictionary.resize(size);
    const Trained paid = PaysOff(dictionary, samples, total);
    if (paid == Trained::kTrained) *out = std::move(dictionary);
    return paid;
}

}  // namespace arc

int ArcTrainDictionary(const char* const* names, std::size_t count, void* dictionary,
                       std::size_t capacity, std::size_t* size) {
    return ArcTrainDictionaryFrom(names, names, count, dictionary, capacity, size);
}

namespace arc {

ArcStatus TrainDictionaryFrom(const char* const* sources, const char* const* names,
                              std::size_t count, void* dictionary, std::size_t capacity,
                              std::size_t* size, int level) {
    const ArcStatus noMemory{ArcCode::kNoMemory, "out of memory", ENOMEM};
    if (size != nullptr) *size = 0;
    if (names == nullptr || sources == nullptr || dictionary == nullptr || size == nullptr)
        return {ArcCode::kWriteFailed, "nothing to train on"};
    try {
        std::vector<std::string> stored, from;
        stored.reserve(count);
        from.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            stored.emplace_back(names[i] != nullptr ? names[i] : "");
            from.emplace_back(sources[i] != nullptr ? sources[i] : "");
        }
        std::vector<std::uint8_t> trained;
        const Trained outcome =
            TrainDictionary(stored, from, WriterEffort(level), capacity, &trained);
        if (outcome == Trained::kNoMemory) return noMemory;
        if (outcome != Trained::kTrained || trained.size() > capacity) return {};
        std::memcpy(dictionary, trained.data(), trained.size());
        *size = trained.size();
        return {};
    } catch (const std::bad_alloc&) {
        return noMemory;
    }
}

}  // namespace arc

int ArcTrainDictionaryFrom(const char* const* sources, const char* const* names, std::size_t count,
                           void* dictionary, std::size_t capacity, std::size_t* size) {
    errno = 0;
    const arc::ArcStatus status =
        arc::TrainDictionaryFrom(sources, names, count, dictionary, capacity, size);
    if (status.code == arc::ArcCode::kNoMemory) errno = ENOMEM;
    return status.ok() && *size > 0 ? 1 : 0;
}
