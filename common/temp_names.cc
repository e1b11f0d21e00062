/*
 * Builds the names of temporaries from a prefix and a suffix drawn from pooled random bytes, and
 * tells such names from others by their exact form.
 */
#include "common/temp_names.h"

#include <sys/random.h>
#include <sys/types.h>

namespace common {
namespace {

constexpr char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

bool IsAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

TempSuffix ToTempSuffix(std::string_view chosen) {
    TempSuffix suffix{};
    // Copies at most six characters into a zeroed array, so a shorter `chosen` still ends in the
    // NUL that TempBeside needs to append the array as a C string.
    chosen.substr(0, kTempSuffixLength).copy(suffix.data(), kTempSuffixLength);
    return suffix;
}

std::string TempName(std::string_view suffix) {
    std::string name(kTempPrefix);
    name += suffix;
    return name;
}

std::string TempBeside(const std::string& hostPath, const TempSuffix& suffix) {
    const std::size_t slash = hostPath.rfind('/');
    // The slash is kept: "a/b" gives "a/", and a path without one gives a bare name.
    std::string temp = slash == std::string::npos ? std::string() : hostPath.substr(0, slash + 1);
    temp += kTempPrefix;
    temp += suffix.data();
    return temp;
}

bool HasTempPrefix(std::string_view name) { return name.starts_with(kTempPrefix); }

bool IsTemporaryName(std::string_view name) {
    if (!HasTempPrefix(name)) return false;
    std::string_view rest = name.substr(kTempPrefix.size());
    if (rest.size() < kTempSuffixLength) return false;
    for (std::size_t i = 0; i < kTempSuffixLength; ++i)
        if (!IsAlnum(rest[i])) return false;
    rest.remove_prefix(kTempSuffixLength);
    return rest.empty() || rest == kKeepSuffix;
}

bool TempSuffixSource::Next(std::string* chosen) {
    chosen->assign(kTempSuffixLength, '0');
    const std::lock_guard<std::mutex> lock(mutex_);
    // One fill of 192 bytes serves 32 suffixes. A failed or short read leaves left_ as it was, so
    // the next call tries again.
    if (left_ < chosen->size()) {
        if (::getrandom(random_, sizeof random_, 0) != static_cast<ssize_t>(sizeof random_))
            return false;
        left_ = sizeof random_;
    }
    for (char& c : *chosen) c = kChars[random_[--left_] % (sizeof kChars - 1)];
    return true;
}

}  // namespace common
