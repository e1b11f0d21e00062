// The delta codec. docs/format.md describes the payloads; docs/decisions.md the measurements
// behind the choices.
//
// Encoding: a suffix array of the base (libdivsufsort) finds, for each stretch of the target,
// where in the base it came from. A match is extended on both sides while more than half of
// its bytes still agree, so that code whose addresses changed stays one match; what differs in
// it travels as byte-wise differences, which are mostly zeros. What matches nothing travels as
// literal bytes. The matches are cut at block boundaries, and each block's operations,
// differences and literals are compressed on their own with LZMA2. A block with literals also
// tries that with the region of the base it matched as preset dictionary (new text often
// repeats text from near there), and its plain bytes against that region; a block of
// plain copies and literals travels as it is. Machine code and tables change in 32-bit words
// (displacements, offsets, pointers): the differences can also travel as the words of code
// sites or as aligned words, whichever a quick pass finds smaller. The smallest form is kept.
#include "delta.h"

#include <divsufsort.h>
#include <divsufsort64.h>
#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <thread>

#include "delta_ops.h"

namespace {

// The first byte of every payload.
enum Tag : std::uint8_t {
    kLiteral = 0,        // the block's bytes as they are
    kCopies = 1,         // the operations as they are, every difference zero and left out
    kOpsLzma = 2,        // a raw LZMA2 stream of the block's operations
    kOpsLzmaPrefix = 3,  // the same, with a range of the base as preset dictionary
    kBytesPrefix =
        4,       // the block's bytes, an LZMA2 stream with a range of the base as preset dictionary
    kSites = 5,  // as kOpsLzma, the code sites of the matches differing as 32-bit words
    kSitesPrefix = 6,  // as kOpsLzmaPrefix, with code sites
    kWords = 7,        // as kOpsLzma, the matches differing as aligned 32-bit words
    kWordsPrefix = 8,  // as kOpsLzmaPrefix, with aligned words
};

// The form of the operations' stream `tag` (2, 5 or 7) with a range of the base as preset
// dictionary.
constexpr Tag WithPrefix(Tag tag) {
    return tag == kSites ? kSitesPrefix : tag == kWords ? kWordsPrefix : kOpsLzmaPrefix;
}

// The dictionary of the LZMA2 streams: what the decoder holds besides the block.
constexpr std::uint32_t kLzmaDictionary = std::uint32_t{2} << 20;

// The largest range of the base a payload may name as its preset dictionary. The decoder
// holds it in memory for the block.
constexpr std::uint64_t kMaxPrefix = kLzmaDictionary;
// The range the encoder takes: this much of the base around the block's matches. With a block
// it fits a 256 KiB dictionary, whose match finder takes 4 MiB where 512 KiB take 7.
constexpr std::uint64_t kPrefixWindow = std::uint64_t{192} << 10;
// The operations of one block: at most one per byte, each at most three 10-byte numbers,
// then the block's bytes.
constexpr std::size_t kMaxOps = DELTA_BLOCK_SIZE;
constexpr std::size_t kMaxRaw = 10 + kMaxOps * 30 + DELTA_BLOCK_SIZE;

// ---- numbers in the operations: LEB128, signed ones zigzagged ----

void PutVarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

std::uint64_t Zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t Unzigzag(std::uint64_t v) {
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

class Cursor {
  public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool Varint(std::uint64_t* v) {
        std::uint64_t r = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at_ >= bytes_.size()) return false;
            const std::uint8_t b = bytes_[at_++];
            if (shift == 63 && b > 1) return false;
            r |= std::uint64_t{b & 0x7Fu} << shift;
            if ((b & 0x80) == 0) {
                *v = r;
                return true;
            }
        }
        return false;
    }
    std::size_t at() const { return at_; }
    std::span<const std::uint8_t> Rest() const { return bytes_.subspan(at_); }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// ---- LZMA2 ----

// The options of the streams; an encoder's dictionary covers the preset dictionary and the
// input (`inputSize`), and need not be larger: its match finder's tables grow with it.
lzma_options_lzma LzmaOptions(std::span<const std::uint8_t> dictionary, bool encoder,
                              std::size_t inputSize) {
    lzma_options_lzma o{};
    lzma_lzma_preset(&o, encoder ? 9 | LZMA_PRESET_EXTREME : 6);
    o.dict_size = kLzmaDictionary;
    if (encoder) {
        std::uint32_t d = LZMA_DICT_SIZE_MIN;
        while (d < kLzmaDictionary && d < dictionary.size() + inputSize) d *= 2;
        o.dict_size = d;
        // Differences and offsets: no gain from the previous byte's or the position's bits.
        o.lc = 1;
        o.lp = 0;
        o.pb = 0;
    }
    if (!dictionary.empty()) {
        o.preset_dict = dictionary.data();
        o.preset_dict_size = static_cast<std::uint32_t>(dictionary.size());
    }
    return o;
}

// Appends a raw LZMA2 stream of `input` to `out`, with `dictionary` as preset dictionary
// when not empty. False when liblzma fails.
bool LzmaCompress(std::span<const std::uint8_t> input, std::span<const std::uint8_t> dictionary,
                  std::vector<std::uint8_t>& out, bool text = false) {
    lzma_options_lzma o = LzmaOptions(dictionary, true, input.size());
    if (text) {
        // Plain bytes: the coder's own defaults for the literals' context.
        o.lc = LZMA_LC_DEFAULT;
        o.pb = LZMA_PB_DEFAULT;
    }
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    const std::size_t at = out.size();
    out.resize(at + input.size() + input.size() / 16 + 256);
    std::size_t pos = at;
    if (lzma_raw_buffer_encode(filters, nullptr, input.data(), input.size(), out.data(), &pos,
                               out.size()) != LZMA_OK)
        return false;
    out.resize(pos);
    return true;
}

// The length of a quick raw LZMA2 stream of `input` (the fastest preset, no preset dictionary),
// made in `scratch`: a guess at which of several streams compresses best. 0 when liblzma fails
// (for memory): then no guess is made, since one made without this stream would choose
// another form than a run with the memory for it.
std::size_t QuickSize(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& scratch) {
    lzma_options_lzma o{};
    lzma_lzma_preset(&o, 1);
    o.lc = 1;
    o.lp = 0;
    o.pb = 0;
    o.dict_size = std::uint32_t{128} << 10;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    scratch.resize(input.size() + input.size() / 16 + 256);
    std::size_t pos = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, input.data(), input.size(), scratch.data(), &pos,
                               scratch.size()) != LZMA_OK)
        return 0;
    return pos;
}

// Expands the raw LZMA2 stream `stream`, all of it, into `out` of room `capacity`.
DeltaResult LzmaExpand(std::span<const std::uint8_t> stream,
                       std::span<const std::uint8_t> dictionary, std::uint8_t* out,
                       std::size_t capacity, std::size_t* produced) {
    lzma_options_lzma o = LzmaOptions(dictionary, false, 0);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::size_t in = 0, pos = 0;
    const lzma_ret r = lzma_raw_buffer_decode(filters, nullptr, stream.data(), &in, stream.size(),
                                              out, &pos, capacity);
    if (r == LZMA_MEM_ERROR) return DELTA_ERR_MEMORY;
    if (r != LZMA_OK || in != stream.size()) return DELTA_ERR_FORMAT;
    *produced = pos;
    return DELTA_OK;
}

// ---- code sites ----

// In x86-64 machine code most differences between two builds are the 32-bit displacements of
// calls, jumps and RIP-relative operands: code and data moved, so every reference to them
// changed. Byte-wise differences of such a word scatter (carries), and the same move shows up
// as another difference at every site. A site form takes the displacement of every such site
// in a match as one 32-bit word, new minus old plus the match's shift (where its bytes land in
// the block minus where they start in the base): a reference to code or data that moved by d
// then differs by d wherever it is, and the words of one block repeat. Sites are found in the
// base's bytes of each match, so the decoder finds the same ones; a site in data rather than
// code costs only its own bytes.

struct SiteTables {
    bool modrm[256] = {};    // an opcode whose ModRM byte follows it
    bool modrm0F[256] = {};  // the same after 0F
};

constexpr SiteTables MakeSiteTables() {
    SiteTables t;
    for (const int op :
         {0x00, 0x01, 0x02, 0x03, 0x08, 0x09, 0x0A, 0x0B, 0x11, 0x13, 0x19, 0x1B, 0x20,
          0x21, 0x22, 0x23, 0x28, 0x29, 0x2A, 0x2B, 0x30, 0x31, 0x32, 0x33, 0x38, 0x39,
          0x3A, 0x3B, 0x63, 0x69, 0x6B, 0x80, 0x81, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88,
          0x89, 0x8A, 0x8B, 0x8D, 0xC6, 0xC7, 0xD1, 0xD3, 0xF6, 0xF7, 0xFE, 0xFF})
        t.modrm[op] = true;
    for (int op = 0x10; op <= 0x17; ++op) t.modrm0F[op] = true;
    for (int op = 0x40; op <= 0x4F; ++op) t.modrm0F[op] = true;
    for (const int op :
         {0x28, 0x29, 0x2A, 0x2C, 0x2D, 0x2E, 0x2F, 0x51, 0x54, 0x57, 0x58, 0x59, 0x5A,
          0x5C, 0x5E, 0x6E, 0x6F, 0x7E, 0x7F, 0xAF, 0xB6, 0xB7, 0xBE, 0xBF, 0xD6, 0xEF})
        t.modrm0F[op] = true;
    return t;
}
constexpr SiteTables kSiteTables = MakeSiteTables();

// Calls `site(i)` for the start i of every site in `p[0, n)`, in order; sites never overlap
// and lie inside. From each byte on: E8 or E9 and the word after it (call, jmp); 0F 80 to 0F 8F
// and the word after them (conditional jumps); an opcode of the tables with a ModRM byte of
// mod 00 and r/m 101 (RIP-relative) and the word after that; the scan goes on behind a site,
// else at the next byte.
template <typename Site>
void ForEachSite(const std::uint8_t* p, std::size_t n, Site site) {
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t c = p[i];
        std::size_t at = 0;
        if ((c == 0xE8 || c == 0xE9) && n - i >= 5) {
            at = i + 1;
        } else if (c == 0x0F && n - i >= 6 && (p[i + 1] & 0xF0) == 0x80) {
            at = i + 2;
        } else if (c == 0x0F && n - i >= 7 && kSiteTables.modrm0F[p[i + 1]] &&
                   (p[i + 2] & 0xC7) == 0x05) {
            at = i + 3;
        } else if (kSiteTables.modrm[c] && n - i >= 6 && (p[i + 1] & 0xC7) == 0x05) {
            at = i + 2;
        } else {
            ++i;
            continue;
        }
        site(at);
        i = at + 4;
    }
}

std::uint32_t Load32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void Store32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Data (tables of offsets, pointers) changes the same way, at words aligned in the file: a word
// form takes every 32-bit word of a match that starts at a multiple of 4 in the block as one
// difference, new minus old; the bytes of a match before its first such word and after its
// last differ byte-wise.
inline bool WordAt(std::size_t offset, std::size_t left) { return offset % 4 == 0 && left >= 4; }

// ---- the operations of one block ----

// A stretch of the target: `length` bytes that are base[base + i] + difference (a match), or
// literal bytes (base == kNoBase).
constexpr std::uint64_t kNoBase = std::numeric_limits<std::uint64_t>::max();
struct Piece {
    std::uint64_t target;
    std::uint64_t base;
    std::uint64_t length;
};

// The operations' raw form: the number of operations, per operation the match's length, the
// literals' length and, for a match, its start relative to where the previous match ended;
// then all differences, then all literals.
void WriteRaw(std::span<const DeltaOp> ops, std::span<const std::uint8_t> differences,
              std::span<const std::uint8_t> literals, std::vector<std::uint8_t>& raw) {
    raw.clear();
    PutVarint(raw, ops.size());
    std::uint64_t expected = 0;
    for (const DeltaOp& op : ops) {
        PutVarint(raw, op.match);
        PutVarint(raw, op.literal);
        if (op.match > 0) {
            PutVarint(raw, Zigzag(static_cast<std::int64_t>(op.base - expected)));
            expected = op.base + op.match;
        }
    }
    raw.insert(raw.end(), differences.begin(), differences.end());
    raw.insert(raw.end(), literals.begin(), literals.end());
}

// The raw operations of a block (starting at `at`) from its `pieces` (which cover it exactly,
// in order), their differences carried as `diffs` says (sites need `words` for their words).
void SerialiseOps(std::span<const Piece> pieces, std::span<const std::uint8_t> base,
                  std::span<const std::uint8_t> target, std::uint64_t at, DeltaDiffs diffs,
                  std::vector<DeltaOp>& ops, std::vector<std::uint8_t>& differences,
                  std::vector<std::uint8_t>& literals, std::vector<std::uint8_t>* words) {
    ops.clear();
    differences.clear();
    literals.clear();
    if (words) words->clear();
    for (const Piece& p : pieces) {
        const auto* from = target.data() + p.target;
        if (p.base != kNoBase) {
            ops.push_back({p.base, p.length, 0});
            const std::uint8_t* old = base.data() + p.base;
            std::uint64_t i = 0;
            if (diffs == DeltaDiffs::kWords) {
                const std::size_t offset = p.target - at;
                while (i < p.length) {
                    if (WordAt(offset + i, p.length - i)) {
                        const std::size_t w = differences.size();
                        differences.resize(w + 4);
                        Store32(differences.data() + w, Load32(from + i) - Load32(old + i));
                        i += 4;
                    } else {
                        differences.push_back(static_cast<std::uint8_t>(from[i] - old[i]));
                        ++i;
                    }
                }
                continue;
            }
            if (diffs == DeltaDiffs::kSites) {
                const auto shift =
                    static_cast<std::uint32_t>(p.target - at) - static_cast<std::uint32_t>(p.base);
                ForEachSite(old, p.length, [&](std::size_t site) {
                    for (; i < site; ++i)
                        differences.push_back(static_cast<std::uint8_t>(from[i] - old[i]));
                    const std::size_t w = words->size();
                    words->resize(w + 4);
                    Store32(words->data() + w, Load32(from + site) - Load32(old + site) + shift);
                    i = site + 4;
                });
            }
            for (; i < p.length; ++i)
                differences.push_back(static_cast<std::uint8_t>(from[i] - old[i]));
            continue;
        }
        if (ops.empty() || ops.back().literal != 0) ops.push_back({0, 0, 0});
        ops.back().literal = p.length;
        literals.insert(literals.end(), from, from + p.length);
    }
    if (diffs == DeltaDiffs::kSites)
        differences.insert(differences.end(), words->begin(), words->end());
}

// ---- matching ----

template <typename Index>
class Matcher {
  public:
    Matcher(std::span<const std::uint8_t> base, std::vector<Index>&& sa)
        : base_(base), sa_(std::move(sa)) {}

    // The longest match of `s` in the base: its length, and its start in *pos.
    std::uint64_t Longest(std::span<const std::uint8_t> s, std::uint64_t* pos) const {
        if (sa_.empty()) return 0;
        std::size_t lo = 0, hi = sa_.size() - 1;
        while (hi - lo > 1) {
            const std::size_t mid = lo + (hi - lo) / 2;
            const auto at = static_cast<std::uint64_t>(sa_[mid]);
            const std::size_t n = std::min<std::uint64_t>(base_.size() - at, s.size());
            if (std::memcmp(base_.data() + at, s.data(), n) < 0)
                lo = mid;
            else
                hi = mid;
        }
        const std::uint64_t a = Common(static_cast<std::uint64_t>(sa_[lo]), s);
        const std::uint64_t b = Common(static_cast<std::uint64_t>(sa_[hi]), s);
        if (a >= b) {
            *pos = static_cast<std::uint64_t>(sa_[lo]);
            return a;
        }
        *pos = static_cast<std::uint64_t>(sa_[hi]);
        return b;
    }

  private:
    std::uint64_t Common(std::uint64_t at, std::span<const std::uint8_t> s) const {
        const std::uint64_t n = std::min<std::uint64_t>(base_.size() - at, s.size());
        std::uint64_t i = 0;
        while (i < n && base_[at + i] == s[i]) ++i;
        return i;
    }

    std::span<const std::uint8_t> base_;
    std::vector<Index> sa_;
};

// Finds the pieces of target[from, to). Matches are found where a stretch of the target has an
// exact match in the base that is longer, by more than 8 bytes, than what simply continuing
// the previous match would give; then the previous match is extended forwards and the new one
// backwards over the gap between them, each as far as it keeps more than half of its bytes
// agreeing, and what neither covers becomes literals.
template <typename Index>
void FindPieces(const Matcher<Index>& m, std::span<const std::uint8_t> base,
                std::span<const std::uint8_t> target, std::uint64_t from, std::uint64_t to,
                std::vector<Piece>& out) {
    const std::uint64_t oldsize = base.size();
    std::uint64_t scan = from, len = 0, pos = 0;
    // A stretch starts as if the base continued it from the same offset.
    std::uint64_t lastscan = from, lastpos = from;
    std::int64_t lastoffset = 0;
    auto agrees = [&](std::uint64_t t) {
        const std::int64_t b = static_cast<std::int64_t>(t) + lastoffset;
        return b >= 0 && static_cast<std::uint64_t>(b) < oldsize &&
               base[static_cast<std::uint64_t>(b)] == target[t];
    };
    while (scan < to) {
        std::int64_t oldscore = 0;
        std::uint64_t scsc = scan += len;
        for (; scan < to; ++scan) {
            len = m.Longest(target.subspan(scan, to - scan), &pos);
            for (; scsc < scan + len; ++scsc)
                if (agrees(scsc)) ++oldscore;
            const auto score = static_cast<std::int64_t>(len);
            if ((score == oldscore && len != 0) || score > oldscore + 8) break;
            if (agrees(scan)) --oldscore;
        }
        if (static_cast<std::int64_t>(len) == oldscore && scan != to) continue;

        // Extend the previous match forwards.
        std::int64_t s = 0, best = 0;
        std::uint64_t lenf = 0;
        for (std::uint64_t i = 0; lastscan + i < scan && lastpos + i < oldsize;) {
            if (base[lastpos + i] == target[lastscan + i]) ++s;
            ++i;
            if (s * 2 - static_cast<std::int64_t>(i) > best * 2 - static_cast<std::int64_t>(lenf)) {
                best = s;
                lenf = i;
            }
        }
        // And the new one backwards.
        std::uint64_t lenb = 0;
        if (scan < to) {
            s = 0;
            best = 0;
            for (std::uint64_t i = 1; scan >= lastscan + i && pos >= i; ++i) {
                if (base[pos - i] == target[scan - i]) ++s;
                if (s * 2 - static_cast<std::int64_t>(i) >
                    best * 2 - static_cast<std::int64_t>(lenb)) {
                    best = s;
                    lenb = i;
                }
            }
        }
        // Where they overlap, split where the bytes agree best.
        if (lastscan + lenf > scan - lenb) {
            const std::uint64_t overlap = (lastscan + lenf) - (scan - lenb);
            s = 0;
            best = 0;
            std::uint64_t lens = 0;
            for (std::uint64_t i = 0; i < overlap; ++i) {
                if (target[lastscan + lenf - overlap + i] == base[lastpos + lenf - overlap + i])
                    ++s;
                if (target[scan - lenb + i] == base[pos - lenb + i]) --s;
                if (s > best) {
                    best = s;
                    lens = i + 1;
                }
            }
            lenf += lens - overlap;
            lenb -= lens;
        }
        if (lenf > 0) out.push_back({lastscan, lastpos, lenf});
        const std::uint64_t gap = (scan - lenb) - (lastscan + lenf);
        if (gap > 0) out.push_back({lastscan + lenf, kNoBase, gap});
        lastscan = scan - lenb;
        lastpos = pos - lenb;
        lastoffset = static_cast<std::int64_t>(pos) - static_cast<std::int64_t>(scan);
    }
}

// ---- one block ----

// The range of the base around the matches of a block that serves as its reference prefix.
std::pair<std::uint64_t, std::uint64_t> PrefixRange(std::span<const Piece> pieces,
                                                    std::uint64_t baseSize) {
    // Centred on the base position the block's longest match maps its start to.
    const Piece* longest = nullptr;
    for (const Piece& p : pieces)
        if (p.base != kNoBase && (longest == nullptr || p.length > longest->length)) longest = &p;
    if (longest == nullptr || baseSize == 0) return {0, 0};
    const std::uint64_t window = std::min(kPrefixWindow, baseSize);
    const std::uint64_t centre = longest->base + longest->length / 2;
    std::uint64_t start = centre > window / 2 ? centre - window / 2 : 0;
    if (start + window > baseSize) start = baseSize - window;
    return {start, window};
}

struct Encoder {
    std::vector<DeltaOp> ops;
    std::vector<std::uint8_t> differences, literals, raw, words, sitesRaw, wordsRaw, candidate;
};

bool EncodeBlock(Encoder& e, std::span<const Piece> pieces, std::span<const std::uint8_t> base,
                 std::span<const std::uint8_t> target, std::uint64_t at, std::size_t n,
                 std::vector<std::uint8_t>& payload) {
    const auto bytes = target.subspan(at, n);
    payload.assign(1, kLiteral);
    payload.insert(payload.end(), bytes.begin(), bytes.end());

    auto consider = [&](Tag tag, std::span<const std::uint8_t> input,
                        std::pair<std::uint64_t, std::uint64_t> prefix) {
        e.candidate.assign(1, tag);
        if (prefix.second > 0) {
            PutVarint(e.candidate, prefix.first);
            PutVarint(e.candidate, prefix.second);
        }
        const auto dictionary = base.subspan(prefix.first, prefix.second);
        if (!LzmaCompress(input, dictionary, e.candidate, tag == kBytesPrefix)) return false;
        if (e.candidate.size() < payload.size()) payload.swap(e.candidate);
        return true;
    };

    SerialiseOps(pieces, base, target, at, DeltaDiffs::kBytes, e.ops, e.differences, e.literals,
                 nullptr);
    WriteRaw(e.ops, e.differences, e.literals, e.raw);
    const std::size_t matched = e.differences.size();
    const auto differing = static_cast<std::size_t>(std::count_if(
        e.differences.begin(), e.differences.end(), [](std::uint8_t d) { return d != 0; }));
    if (differing == 0) {
        // Copies of the base and a few literals, as in files with a version string changed:
        // a few bytes where a compressed form needs tens.
        e.candidate.assign(1, kCopies);
        e.candidate.insert(
            e.candidate.end(), e.raw.begin(),
            e.raw.end() - static_cast<std::ptrdiff_t>(e.differences.size() + e.literals.size()));
        e.candidate.insert(e.candidate.end(), e.literals.begin(), e.literals.end());
        if (e.candidate.size() < payload.size()) payload.swap(e.candidate);
        if (e.literals.size() < 16) return true;
    }
    SerialiseOps(pieces, base, target, at, DeltaDiffs::kSites, e.ops, e.differences, e.literals,
                 &e.words);
    const bool hasSites = !e.words.empty();
    if (hasSites) WriteRaw(e.ops, e.differences, e.literals, e.sitesRaw);
    SerialiseOps(pieces, base, target, at, DeltaDiffs::kWords, e.ops, e.differences, e.literals,
                 nullptr);
    WriteRaw(e.ops, e.differences, e.literals, e.wordsRaw);
    // Which of the three streams goes on is chosen by quick streams of each; only that one is
    // made in earnest (three in earnest took 60 % longer for 0.001 % less).
    Tag best = kOpsLzma;
    const std::vector<std::uint8_t>* bestRaw = &e.raw;
    std::size_t least = QuickSize(e.raw, e.candidate);
    if (least == 0) return false;
    if (hasSites) {
        const std::size_t size = QuickSize(e.sitesRaw, e.candidate);
        if (size == 0) return false;
        if (size < least) {
            least = size;
            best = kSites;
            bestRaw = &e.sitesRaw;
        }
    }
    const std::size_t words = QuickSize(e.wordsRaw, e.candidate);
    if (words == 0) return false;
    if (words < least) {
        best = kWords;
        bestRaw = &e.wordsRaw;
    }
    if (!consider(best, *bestRaw, {0, 0})) return false;
    // A reference prefix can only help literals: a block that is all matches skips the
    // costly forms. Where the matches are nearly exact (text: fewer than one byte in 20
    // differs), the operations against the range lose to the plain bytes against it and are
    // not tried.
    const auto prefix = PrefixRange(pieces, base.size());
    if (prefix.second > 0 && !e.literals.empty()) {
        if (differing * 20 >= matched && !consider(WithPrefix(best), *bestRaw, prefix))
            return false;
        if (!consider(kBytesPrefix, bytes, prefix)) return false;
    }
    return true;
}

// Runs `work(i, state)` for i in [0, count) on `threads` threads, each with a `State` of its
// own for the calls it makes (its scratch; kept on the thread's stack rather than as a
// thread_local object, whose destructor glibc cannot register without memory and then aborts
// the process). False when any call returned false or threw bad_alloc.
template <typename State, typename Work>
bool Parallel(std::size_t count, unsigned threads, Work work) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    auto run = [&] {
        try {
            State state{};
            for (std::size_t i; ok && (i = next++) < count;)
                if (!work(i, state)) ok = false;
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    };
    const unsigned n = static_cast<unsigned>(std::min<std::size_t>(threads, count));
    std::vector<std::thread> pool;
    try {
        for (unsigned t = 1; t < n; ++t) pool.emplace_back(run);
    } catch (...) {
        // Fewer threads than asked for: the ones there do the work.
    }
    run();
    for (std::thread& t : pool) t.join();
    return ok;
}

template <typename Index>
bool EncodeWith(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                unsigned threads, std::vector<Index>&& sa,
                std::vector<std::vector<std::uint8_t>>* payloads) {
    const std::size_t blocks = (target.size() + DELTA_BLOCK_SIZE - 1) / DELTA_BLOCK_SIZE;

    // The target is matched in stretches of whole blocks, one per thread at a time. The
    // suffix array goes before the blocks are encoded: their coders' tables take its place.
    constexpr std::size_t kStretch = 16;
    const std::size_t stretches = (blocks + kStretch - 1) / kStretch;
    std::vector<std::vector<Piece>> found(stretches);
    {
        const Matcher<Index> matcher(base, std::move(sa));
        struct None {};
        if (!Parallel<None>(stretches, threads, [&](std::size_t i, None&) {
                const std::uint64_t from = i * kStretch * DELTA_BLOCK_SIZE;
                const std::uint64_t to =
                    std::min<std::uint64_t>(target.size(), from + kStretch * DELTA_BLOCK_SIZE);
                FindPieces(matcher, base, target, from, to, found[i]);
                return true;
            }))
            return false;
    }

    // Cut the pieces at block boundaries.
    std::vector<std::vector<Piece>> perBlock(blocks);
    for (const auto& list : found)
        for (Piece p : list)
            while (p.length > 0) {
                const std::uint64_t block = p.target / DELTA_BLOCK_SIZE;
                const std::uint64_t room = (block + 1) * DELTA_BLOCK_SIZE - p.target;
                const std::uint64_t n = std::min(room, p.length);
                perBlock[block].push_back({p.target, p.base, n});
                p.target += n;
                p.length -= n;
                if (p.base != kNoBase) p.base += n;
            }
    found.clear();

    payloads->assign(blocks, {});
    return Parallel<Encoder>(blocks, threads, [&](std::size_t i, Encoder& e) {
        const std::uint64_t at = i * DELTA_BLOCK_SIZE;
        const std::size_t n = std::min<std::uint64_t>(DELTA_BLOCK_SIZE, target.size() - at);
        return EncodeBlock(e, perBlock[i], base, target, at, n, (*payloads)[i]);
    });
}

// ---- decoding ----

// What follows the operations in their raw form.
enum class Carried {
    kLiterals,     // only the literals: every difference is zero
    kDifferences,  // the differences, then the literals
    kSites,        // the differences but those of code sites, the sites' words, the literals
    kWords,        // the differences, aligned words as words, then the literals
};

// Rebuilds the block from its raw operations.
DeltaResult ApplyOps(std::span<const std::uint8_t> raw, Carried carried, DeltaBaseReader& base,
                     std::uint8_t* out, std::size_t length) {
    const bool differences = carried != Carried::kLiterals;
    Cursor c(raw);
    std::uint64_t count = 0;
    if (!c.Varint(&count) || count > kMaxOps) return DELTA_ERR_FORMAT;
    using Op = DeltaOp;
    std::vector<Op> ops;
    ops.reserve(count);
    std::uint64_t expected = 0, matched = 0, total = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        Op op{0, 0, 0};
        if (!c.Varint(&op.match) || !c.Varint(&op.literal)) return DELTA_ERR_FORMAT;
        if (op.match > length || op.literal > length) return DELTA_ERR_LENGTH;
        total += op.match + op.literal;
        if (total > length) return DELTA_ERR_LENGTH;
        if (op.match > 0) {
            std::uint64_t z = 0;
            if (!c.Varint(&z)) return DELTA_ERR_FORMAT;
            op.base = expected + static_cast<std::uint64_t>(Unzigzag(z));
            if (op.base > base.Size() || op.match > base.Size() - op.base) return DELTA_ERR_RANGE;
            expected = op.base + op.match;
        }
        matched += op.match;
        ops.push_back(op);
    }
    if (total != length) return DELTA_ERR_LENGTH;
    const auto rest = c.Rest();
    if (rest.size() != (differences ? length : length - matched)) return DELTA_ERR_FORMAT;
    const std::uint8_t* diff = rest.data();
    const std::uint8_t* literal = differences ? rest.data() + matched : rest.data();
    std::uint8_t* to = out;
    if (carried == Carried::kSites) {
        // The matches' base bytes first: where the sites are, and so where their words start,
        // is known only from all of them.
        thread_local std::vector<std::uint32_t> sites;
        sites.clear();
        for (const Op& op : ops) {
            if (op.match > 0) {
                if (!base.Read(op.base, to, op.match)) return DELTA_ERR_BASE;
                const auto from = static_cast<std::uint32_t>(to - out);
                ForEachSite(to, op.match, [&](std::size_t site) {
                    sites.push_back(from + static_cast<std::uint32_t>(site));
                });
                to += op.match;
            }
            if (op.literal > 0) {
                std::memcpy(to, literal, op.literal);
                to += op.literal;
                literal += op.literal;
            }
        }
        const std::uint8_t* word = rest.data() + matched - 4 * sites.size();
        std::size_t next = 0;
        to = out;
        for (const Op& op : ops) {
            std::uint8_t* const end = to + op.match;
            const auto shift =
                static_cast<std::uint32_t>(to - out) - static_cast<std::uint32_t>(op.base);
            while (to < end) {
                // The bytes up to the next site of this match (or its end), then the site.
                const bool site = next < sites.size() && out + sites[next] < end;
                std::uint8_t* const stop = site ? out + sites[next] : end;
                const auto n = static_cast<std::size_t>(stop - to);
                for (std::size_t i = 0; i < n; ++i)
                    to[i] = static_cast<std::uint8_t>(to[i] + diff[i]);
                diff += n;
                to = stop;
                if (site) {
                    Store32(to, Load32(to) + Load32(word) - shift);
                    word += 4;
                    to += 4;
                    ++next;
                }
            }
            to += op.literal;
        }
        return DELTA_OK;
    }
    for (const Op& op : ops) {
        if (op.match > 0) {
            if (!base.Read(op.base, to, op.match)) return DELTA_ERR_BASE;
            if (carried == Carried::kWords) {
                const auto offset = static_cast<std::size_t>(to - out);
                for (std::size_t i = 0; i < op.match;) {
                    if (WordAt(offset + i, op.match - i)) {
                        Store32(to + i, Load32(to + i) + Load32(diff));
                        diff += 4;
                        i += 4;
                    } else {
                        to[i] = static_cast<std::uint8_t>(to[i] + *diff++);
                        ++i;
                    }
                }
            } else if (differences) {
                for (std::uint64_t i = 0; i < op.match; ++i)
                    to[i] = static_cast<std::uint8_t>(to[i] + diff[i]);
                diff += op.match;
            }
            to += op.match;
        }
        if (op.literal > 0) {
            std::memcpy(to, literal, op.literal);
            to += op.literal;
            literal += op.literal;
        }
    }
    return DELTA_OK;
}

DeltaResult DecodeBlock(std::span<const std::uint8_t> payload, DeltaBaseReader& base,
                        std::uint8_t* out, std::size_t length) {
    if (payload.empty()) return DELTA_ERR_FORMAT;
    if (length > DELTA_BLOCK_SIZE) return DELTA_ERR_LENGTH;
    const std::uint8_t tag = payload[0];
    Cursor c(payload.subspan(1));
    if (tag == kLiteral) {
        if (payload.size() - 1 != length) return DELTA_ERR_LENGTH;
        if (length > 0) std::memcpy(out, payload.data() + 1, length);
        return DELTA_OK;
    }
    if (tag == kCopies) return ApplyOps(payload.subspan(1), Carried::kLiterals, base, out, length);
    if (tag > kWordsPrefix) return DELTA_ERR_FORMAT;

    std::vector<std::uint8_t> prefix;
    if (tag != kOpsLzma && tag != kSites && tag != kWords) {
        std::uint64_t start = 0, size = 0;
        if (!c.Varint(&start) || !c.Varint(&size)) return DELTA_ERR_FORMAT;
        if (size == 0 || size > kMaxPrefix) return DELTA_ERR_FORMAT;
        if (start > base.Size() || size > base.Size() - start) return DELTA_ERR_RANGE;
        prefix.resize(size);
        if (!base.Read(start, prefix.data(), size)) return DELTA_ERR_BASE;
    }
    const auto frame = c.Rest();
    std::size_t produced = 0;
    if (tag == kBytesPrefix) {
        const DeltaResult r = LzmaExpand(frame, prefix, out, length, &produced);
        if (r != DELTA_OK) return r;
        return produced == length ? DELTA_OK : DELTA_ERR_LENGTH;
    }
    // Not cleared: a thread touches only the pages its blocks' operations fill.
    thread_local const std::unique_ptr<std::uint8_t[]> raw =
        std::make_unique_for_overwrite<std::uint8_t[]>(kMaxRaw);
    const DeltaResult r = LzmaExpand(frame, prefix, raw.get(), kMaxRaw, &produced);
    if (r != DELTA_OK) return r;
    const Carried carried = tag == kSites || tag == kSitesPrefix   ? Carried::kSites
                            : tag == kWords || tag == kWordsPrefix ? Carried::kWords
                                                                   : Carried::kDifferences;
    return ApplyOps(std::span<const std::uint8_t>(raw.get(), produced), carried, base, out, length);
}

}  // namespace

bool DeltaMemoryBase::Read(std::uint64_t offset, void* out, std::size_t length) {
    if (offset > bytes_.size() || length > bytes_.size() - offset) return false;
    if (length > 0) std::memcpy(out, bytes_.data() + offset, length);
    return true;
}

bool DeltaEncode(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                 const DeltaOptions& options, std::vector<std::vector<std::uint8_t>>* payloads) {
    try {
        payloads->clear();
        if (target.empty()) return true;
        unsigned threads = options.threads;
        if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
        if (base.size() < std::numeric_limits<saidx_t>::max()) {
            std::vector<saidx_t> sa(base.size());
            if (!base.empty() &&
                divsufsort(base.data(), sa.data(), static_cast<saidx_t>(base.size())) != 0)
                return false;
            return EncodeWith(base, target, threads, std::move(sa), payloads);
        }
        std::vector<saidx64_t> sa(base.size());
        if (divsufsort64(base.data(), sa.data(), static_cast<saidx64_t>(base.size())) != 0)
            return false;
        return EncodeWith(base, target, threads, std::move(sa), payloads);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool DeltaWriteOps(std::span<const DeltaOp> ops, std::span<const std::uint8_t> differences,
                   std::span<const std::uint8_t> literals, const DeltaPrefix* prefix,
                   std::vector<std::uint8_t>* payload, DeltaDiffs diffs) {
    try {
        std::vector<std::uint8_t> raw;
        WriteRaw(ops, differences, literals, raw);
        const Tag tag = diffs == DeltaDiffs::kSites   ? kSites
                        : diffs == DeltaDiffs::kWords ? kWords
                                                      : kOpsLzma;
        payload->assign(1, prefix ? WithPrefix(tag) : tag);
        if (prefix) {
            PutVarint(*payload, prefix->start);
            PutVarint(*payload, prefix->length);
        }
        return LzmaCompress(raw, {}, *payload);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

DeltaResult DeltaDecodeBlock(std::span<const std::uint8_t> payload, DeltaBaseReader& base,
                             std::uint8_t* out, std::size_t length) {
    try {
        return DecodeBlock(payload, base, out, length);
    } catch (const std::bad_alloc&) {
        return DELTA_ERR_MEMORY;
    }
}
