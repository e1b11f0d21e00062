// Training the dictionary of an archive from the files it is going to carry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mendarc.h"
#include "os2.h"
#include "pak.h"
#include "record.h"

namespace arc {
namespace {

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

// Whether sample `i` of `count` takes part in the trial, when about one in `step` should. The
// choice is spread by a hash of the index, not taken every step-th: the samples alternate
// between names and file bytes, and a fixed stride would pick only one kind.
bool InTrial(std::size_t i, std::size_t step) {
    return step <= 1 || (static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull >> 40) % step == 0;
}

// Bytes the trial's blocks of `samples` take at the trial effort with the current dictionary,
// or without one.
std::uint64_t TrialSize(const std::vector<std::uint8_t>& samples,
                        const std::vector<std::size_t>& lengths, std::size_t step) {
    std::uint64_t size = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < lengths.size(); at += lengths[i], ++i) {
        if (!InTrial(i, step)) continue;
        void* block = nullptr;
        if (PakCompress(samples.data() + at, static_cast<std::uint32_t>(lengths[i]), &block,
                        PAK_COMPRESS, kTrialEffort) != PAK_OK)
            return UINT64_MAX;
        size += PakPayloadLength(block);
        DosFreeMem(block);
    }
    return size;
}

// Bytes the dictionary's own records take, estimated at the trial effort.
std::uint64_t StoredSize(const std::vector<std::uint8_t>& dictionary) {
    std::uint64_t size = 0;
    for (std::size_t at = 0; at < dictionary.size(); at += DATA_BLOCK_SIZE) {
        const auto length =
            static_cast<std::uint32_t>(std::min<std::size_t>(DATA_BLOCK_SIZE, dictionary.size() - at));
        void* block = nullptr;
        if (PakCompressPlain(dictionary.data() + at, length, &block, kTrialEffort) != PAK_OK)
            return UINT64_MAX;
        size += RECORDHEADER_SIZE + PAK_HEADER_SIZE + PakPayloadLength(block);
        DosFreeMem(block);
    }
    return size;
}

// Whether `dictionary` saves more on the whole input of `total` bytes than it costs, judged by
// a trial on part of the samples.
bool PaysOff(const std::vector<std::uint8_t>& dictionary, const std::vector<std::uint8_t>& samples,
             const std::vector<std::size_t>& lengths, std::uint64_t total) {
    const std::size_t step =
        static_cast<std::size_t>(std::max<std::uint64_t>(1, samples.size() / kTrialBytes));
    std::uint64_t tried = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i)
        if (InTrial(i, step)) tried += lengths[i];
    const std::uint64_t without = TrialSize(samples, lengths, step);
    if (PakSetDictionary(dictionary.data(), dictionary.size()) != PAK_OK) return false;
    const std::uint64_t with = TrialSize(samples, lengths, step);
    PakClearDictionary();
    if (tried == 0 || without == UINT64_MAX || with == UINT64_MAX || with >= without) return false;
    const double saved = static_cast<double>(without - with) * static_cast<double>(total) /
                         static_cast<double>(tried);
    return saved > static_cast<double>(StoredSize(dictionary));
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Trains a dictionary of at most `limit` bytes from a deterministic sample of the files
// `names` (OS/2 names); empty when the files are too few or too small for a dictionary to pay
// for itself, or training fails.
std::vector<std::uint8_t> TrainDictionary(const std::vector<std::string>& storedNames,
                                          std::uint32_t effort, std::size_t limit) {
    std::vector<std::string> files;
    files.reserve(storedNames.size());
    for (const std::string& name : storedNames) files.push_back(HostPath(name));
    std::vector<std::uint64_t> sizes(files.size(), 0);
    std::uint64_t total = 0, blocks = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        struct stat st{};
        if (::stat(files[i].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        sizes[i] = static_cast<std::uint64_t>(st.st_size);
        total += sizes[i];
        blocks += (sizes[i] + DATA_BLOCK_SIZE - 1) / DATA_BLOCK_SIZE;
    }
    if (total < kMinInput || blocks == 0) return {};

    // The start of every block of every file, as much of it as the budget allows, and every
    // stored name: information records are compressed with the dictionary too.
    const std::uint64_t perBlock = std::clamp(std::min(kSampleBudget, total) / blocks,
                                              kMinPerBlock, std::uint64_t{DATA_BLOCK_SIZE});
    std::vector<std::uint8_t> samples;
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i < storedNames.size() && !storedNames[i].empty()) {
            samples.insert(samples.end(), storedNames[i].begin(), storedNames[i].end());
            lengths.push_back(storedNames[i].size());
        }
        if (sizes[i] == 0) continue;
        const FdCloser file{::open(files[i].c_str(), O_RDONLY | O_CLOEXEC)};
        if (file.fd < 0) continue;
        for (std::uint64_t at = 0; at < sizes[i]; at += DATA_BLOCK_SIZE) {
            const std::size_t want = static_cast<std::size_t>(std::min(perBlock, sizes[i] - at));
            const std::size_t old = samples.size();
            samples.resize(old + want);
            const ssize_t got = ::pread(file.fd, samples.data() + old, want, static_cast<off_t>(at));
            if (got <= 0) {
                samples.resize(old);
                break;
            }
            samples.resize(old + static_cast<std::size_t>(got));
            lengths.push_back(static_cast<std::size_t>(got));
        }
    }
    const std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(
        std::min(limit, PAK_MAX_DICTIONARY), total / kInputPerDictionaryByte));
    std::vector<std::uint8_t> dictionary(capacity);
    std::size_t size = 0;
    if (lengths.empty() ||
        PakTrainDictionary(samples.data(), lengths.data(), lengths.size(), effort,
                           dictionary.data(), capacity, &size) != PAK_OK)
        return {};
    dictionary.resize(size);
    if (!PaysOff(dictionary, samples, lengths, total)) return {};
    return dictionary;
}

}  // namespace arc

int ArcTrainDictionary(const char* const* names, std::size_t count, void* dictionary,
                       std::size_t capacity, std::size_t* size) {
    if (size != nullptr) *size = 0;
    if (names == nullptr || dictionary == nullptr || size == nullptr) return 0;
    std::vector<std::string> stored;
    stored.reserve(count);
    for (std::size_t i = 0; i < count; ++i) stored.emplace_back(names[i] != nullptr ? names[i] : "");
    const std::vector<std::uint8_t> trained = arc::TrainDictionary(stored, arc::kWriterEffort, capacity);
    if (trained.empty() || trained.size() > capacity) return 0;
    std::memcpy(dictionary, trained.data(), trained.size());
    *size = trained.size();
    return 1;
}
