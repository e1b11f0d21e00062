// The forms of a delta payload: its first byte says which one it is, and the table below says
// what each carries. The encoder picks forms from it and the decoder reads payloads by it.
// docs/format.md ("Delta payloads") lists the same forms in the same order, each row's text
// word for word the `text` of its entry here; a test holds the two together. A new form goes
// into both, at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "delta/delta_ops.h"

namespace delta {

// The first byte of every payload.
enum Tag : std::uint8_t {
    kLiteral = 0,
    kCopies = 1,
    kOpsLzma = 2,
    kOpsLzmaPrefix = 3,
    kBytesPrefix = 4,
    kSites = 5,
    kSitesPrefix = 6,
    kWords = 7,
    kWordsPrefix = 8,
};

// What a payload rebuilds its block from.
enum class Carried : std::uint8_t {
    kBytes,        // the block's bytes themselves
    kLiterals,     // the operations, then only the literals: every difference is zero
    kDifferences,  // the operations, the differences, then the literals
    kSites,        // the operations, the differences but those of code sites, the sites' words,
                   // then the literals
    kWords,        // the operations, the differences with aligned words as words, then the
                   // literals
};

struct Form {
    Tag tag;
    std::string_view name;
    Carried carried;
    // A range of the base (start, length: two numbers) follows the form byte, and the stream is
    // made with that range as preset dictionary.
    bool prefix;
    // The rest of the payload is a raw LZMA2 stream of what the form carries; else it is that
    // as it is.
    bool lzma;
    // The row of docs/format.md's table of forms.
    std::string_view text;
};

inline constexpr Form kForms[] = {
    {kLiteral, "literal", Carried::kBytes, false, false, "the block's bytes as they are"},
    {kCopies, "copies", Carried::kLiterals, false, false,
     "the operations (below) as they are, without difference bytes (all zero), then the "
     "literals"},
    {kOpsLzma, "operations", Carried::kDifferences, false, true,
     "a raw LZMA2 stream (no container; dictionary of at most 2 MiB) of the operations"},
    {kOpsLzmaPrefix, "operations-prefix", Carried::kDifferences, true, true,
     "a range of the base (start, length: two numbers), then such an LZMA2 stream made with "
     "that range as preset dictionary"},
    {kBytesPrefix, "bytes-prefix", Carried::kBytes, true, true,
     "a range of the base, then an LZMA2 stream of the block's bytes made with that range as "
     "preset dictionary"},
    {kSites, "sites", Carried::kSites, false, true,
     "as form 2, the matches' code sites carried as words (below)"},
    {kSitesPrefix, "sites-prefix", Carried::kSites, true, true,
     "as form 3, the matches' code sites carried as words (below)"},
    {kWords, "words", Carried::kWords, false, true,
     "as form 2, the matches' aligned words differing as words (below)"},
    {kWordsPrefix, "words-prefix", Carried::kWords, true, true,
     "as form 3, the matches' aligned words differing as words (below)"},
};
inline constexpr std::size_t kFormCount = sizeof kForms / sizeof kForms[0];

constexpr bool FormsInTagOrder() {
    for (std::size_t i = 0; i < kFormCount; ++i)
        if (kForms[i].tag != i) return false;
    return true;
}
static_assert(FormsInTagOrder(), "kForms[i] is the form of tag i");

// The form of `tag`; null for a byte that names none (damage).
constexpr const Form* FindForm(std::uint8_t tag) {
    return tag < kFormCount ? &kForms[tag] : nullptr;
}

// The form whose LZMA2 stream carries operations as `carried` says (differences, sites or
// words), with a range of the base as preset dictionary or without.
constexpr Tag StreamForm(Carried carried, bool prefix) {
    for (const Form& f : kForms)
        if (f.lzma && f.carried == carried && f.prefix == prefix) return f.tag;
    return kLiteral;  // no such form: never asked for
}
static_assert(StreamForm(Carried::kDifferences, false) == kOpsLzma);
static_assert(StreamForm(Carried::kDifferences, true) == kOpsLzmaPrefix);
static_assert(StreamForm(Carried::kSites, false) == kSites);
static_assert(StreamForm(Carried::kSites, true) == kSitesPrefix);
static_assert(StreamForm(Carried::kWords, false) == kWords);
static_assert(StreamForm(Carried::kWords, true) == kWordsPrefix);
static_assert(StreamForm(Carried::kBytes, true) == kBytesPrefix);

// How the differences of `diffs` travel after the operations.
constexpr Carried CarriedAs(DeltaDiffs diffs) {
    return diffs == DeltaDiffs::kSites   ? Carried::kSites
           : diffs == DeltaDiffs::kWords ? Carried::kWords
                                         : Carried::kDifferences;
}

}  // namespace delta
