/*
 * Checks and folds names one byte at a time through the header's constexpr helpers, so no locale
 * plays a part and bytes above 0x7F stay unchanged.
 */
#include "common/names.h"

#include <algorithm>

namespace common {

bool HasControl(std::string_view s) { return std::any_of(s.begin(), s.end(), IsControl); }

std::string Folded(std::string_view name) {
    std::string out(name);
    for (char& c : out) c = FoldChar(c);
    return out;
}

bool SameNameFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldChar(a[i]) != FoldChar(b[i])) return false;
    return true;
}

}  // namespace common
