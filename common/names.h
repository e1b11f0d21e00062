// Names as every layer compares and checks them: ASCII case folding (stored names compare
// without regard to the case of ASCII letters; every other byte is compared as it is) and the
// control bytes no stored or host name may hold.
#pragma once

#include <string>
#include <string_view>

namespace common {

// A byte below 0x20, or 0x7F.
constexpr bool IsControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

// Whether `s` holds a control byte (NUL included).
bool HasControl(std::string_view s);

// An ASCII letter in upper case, every other byte as it is.
constexpr char FoldChar(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// `name` with its ASCII letters in upper case.
std::string Folded(std::string_view name);

// Whether `a` and `b` are the same name once folded.
bool SameNameFolded(std::string_view a, std::string_view b);

}  // namespace common
