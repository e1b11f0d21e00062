// The names of the temporaries the library makes beside the files it writes: ".mendkit-" and
// six letters or digits (the suffix), and the same with ".old" behind it for the old file kept
// until a commit is done. Journals name them and recovery finds them by these names, so
// their form never changes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace common {

inline constexpr std::string_view kTempPrefix = ".mendkit-";
inline constexpr std::size_t kTempSuffixLength = 6;
// Behind a staged temporary's name: the name the old file is kept under.
inline constexpr std::string_view kKeepSuffix = ".old";

// What tells a temporary file from its siblings: the six characters and a NUL.
using TempSuffix = std::array<char, kTempSuffixLength + 1>;

// The suffix held in the first six characters of `chosen` (as many as it has).
TempSuffix ToTempSuffix(std::string_view chosen);

// ".mendkit-" and the suffix.
std::string TempName(std::string_view suffix);
// The temporary with `suffix` in the folder of `hostPath` (the part up to its last slash).
std::string TempBeside(const std::string& hostPath, const TempSuffix& suffix);

// Whether `name` begins as a temporary's name does.
bool HasTempPrefix(std::string_view name);
// Whether `name` is one of the temporaries: ".mendkit-" and six letters or digits, with
// ".old" behind them or not.
bool IsTemporaryName(std::string_view name);

// Draws suffixes from the system's random bytes, a pool of them at a time; one source may
// serve several threads.
class TempSuffixSource {
  public:
    // Six new characters into `chosen`; false (errno set) when the system gave no random bytes.
    bool Next(std::string* chosen);

  private:
    std::mutex mutex_;
    std::uint8_t random_[192] = {};
    std::size_t left_ = 0;
};

}  // namespace common
