#include "dictionary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "mendarc.h"
#include "pak.h"

namespace pack {
namespace {

// Below this much input a dictionary costs more than it saves.
constexpr std::uint64_t kMinInput = 1 << 20;
// The dictionary is at most an input's sixteenth, and at most one block.
constexpr std::uint64_t kInputPerDictionaryByte = 16;
// Bytes sampled in all: training time and memory grow with it.
constexpr std::uint64_t kSampleBudget = 16 << 20;
constexpr std::uint64_t kMinPerBlock = 256;

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::vector<std::uint8_t> TrainDictionary(const std::vector<std::string>& files,
                                          const std::vector<std::string>& storedNames,
                                          std::uint32_t effort) {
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
    const std::size_t capacity = static_cast<std::size_t>(
        std::min<std::uint64_t>(PAK_MAX_DICTIONARY, total / kInputPerDictionaryByte));
    std::vector<std::uint8_t> dictionary(capacity);
    std::size_t size = 0;
    if (lengths.empty() ||
        PakTrainDictionary(samples.data(), lengths.data(), lengths.size(), effort,
                           dictionary.data(), capacity, &size) != PAK_OK)
        return {};
    dictionary.resize(size);
    return dictionary;
}

}  // namespace pack
