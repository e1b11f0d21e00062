// A set of names held as little as they can be: each name's bytes once, packed into blocks that
// never move, and a hash table of views of them. For the names a patch touches, which may be
// very many: a name costs its length and a few words.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/names.h"

namespace common {

class NameSet {
  public:
    // With `folded`, names are compared as their ASCII letters folded (common::Folded) and a
    // name keeps the spelling it was first added under; otherwise exactly.
    explicit NameSet(bool folded = true) : set_(0, Hash{folded}, Equal{folded}) {}

    // Adds `name` unless one equal to it is there; false when it was.
    bool Add(std::string_view name) {
        if (set_.contains(name)) return false;
        set_.insert(Keep(name));
        return true;
    }
    bool Contains(std::string_view name) const { return set_.contains(name); }
    // The spelling the name equal to `name` was added under; null when there is none.
    const std::string_view* Find(std::string_view name) const {
        const auto found = set_.find(name);
        return found == set_.end() ? nullptr : &*found;
    }
    // Forgets every name; with `folded`, compares names so from now on.
    void Clear(bool folded) {
        set_ = Set(0, Hash{folded}, Equal{folded});
        blocks_.clear();
        own_.clear();
        used_ = 0;
    }
    void Clear() { Clear(set_.hash_function().folded); }

  private:
    struct Hash {
        bool folded;
        std::size_t operator()(std::string_view s) const {
            // FNV-1a over the bytes as they compare.
            std::size_t h = 14695981039346656037ull;
            for (const char c : s) {
                h ^= static_cast<unsigned char>(folded ? FoldChar(c) : c);
                h *= 1099511628211ull;
            }
            return h;
        }
    };
    struct Equal {
        bool folded;
        bool operator()(std::string_view a, std::string_view b) const {
            return folded ? SameNameFolded(a, b) : a == b;
        }
    };
    using Set = std::unordered_set<std::string_view, Hash, Equal>;

    static constexpr std::size_t kBlockSize = 64 << 10;

    // A copy of `name` in the blocks; a name longer than a block gets one of its own.
    std::string_view Keep(std::string_view name) {
        if (name.size() > kBlockSize) {
            own_.push_back(std::make_unique_for_overwrite<char[]>(name.size()));
            std::memcpy(own_.back().get(), name.data(), name.size());
            return std::string_view(own_.back().get(), name.size());
        }
        if (blocks_.empty() || kBlockSize - used_ < name.size()) {
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
            used_ = 0;
        }
        char* at = blocks_.back().get() + used_;
        if (!name.empty()) std::memcpy(at, name.data(), name.size());
        used_ += name.size();
        return std::string_view(at, name.size());
    }

    std::vector<std::unique_ptr<char[]>> blocks_, own_;
    std::size_t used_ = 0;  // of the last block
    Set set_;
};

}  // namespace common
