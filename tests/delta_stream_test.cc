// Delta streams: whole files coded against a base as one stream, rebuilt from pieces of any
// size, and damaged streams refused with what is wrong with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "compress/crc32.h"
#include "delta/matcher.h"
#include "delta/stream.h"
#include "delta/stream_format.h"
#include "delta/varint.h"
#include "tests/support.h"

namespace {

using mktest::Bytes;

class VectorSink final : public DeltaStreamSink {
  public:
    bool Write(std::span<const std::uint8_t> bytes) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return true;
    }
    Bytes bytes_;
};

// Hands out the stream `step` bytes at a time (all there is room for with 0).
class Pieces final : public DeltaStreamSource {
  public:
    explicit Pieces(const Bytes& bytes, std::size_t step = 0) : bytes_(bytes), step_(step) {}
    std::ptrdiff_t Read(std::span<std::uint8_t> out) override {
        std::size_t n = std::min(out.size(), bytes_.size() - at_);
        if (step_ > 0) n = std::min(n, step_);
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
        at_ += n;
        return static_cast<std::ptrdiff_t>(n);
    }

  private:
    const Bytes& bytes_;
    std::size_t step_;
    std::size_t at_ = 0;
};

// Collects the rebuilt file; `copy` is what it answers copy runs with, placing the base's
// bytes itself for DONE.
class Collect final : public DeltaStreamOutput {
  public:
    explicit Collect(const Bytes& base, Copy copy = Copy::NOT_DONE) : base_(base), copy_(copy) {}
    bool Write(std::span<const std::uint8_t> bytes) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return true;
    }
    Copy CopyBase(std::uint64_t offset, std::uint64_t length) override {
        EXPECT_LE(offset + length, base_.size());
        copied_ += length;
        if (copy_ == Copy::DONE)
            bytes_.insert(bytes_.end(), base_.begin() + static_cast<std::ptrdiff_t>(offset),
                          base_.begin() + static_cast<std::ptrdiff_t>(offset + length));
        return copy_;
    }
    Bytes bytes_;
    std::uint64_t copied_ = 0;

  private:
    const Bytes& base_;
    Copy copy_;
};

// A base in memory that counts the bytes read from it.
class CountingBase final : public DeltaBaseReader {
  public:
    explicit CountingBase(const Bytes& bytes) : bytes_(bytes) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    bool Read(std::uint64_t offset, void* out, std::size_t length) override {
        if (offset > bytes_.size() || length > bytes_.size() - offset) return false;
        std::memcpy(out, bytes_.data() + offset, length);
        read_ += length;
        return true;
    }
    std::uint64_t read_ = 0;

  private:
    const Bytes& bytes_;
};

Bytes Encode(const Bytes& base, const Bytes& target, unsigned threads = 1) {
    VectorSink sink;
    DeltaStreamOptions options;
    options.threads = threads;
    EXPECT_EQ(DeltaStreamEncode(base, target, options, sink), DELTA_OK);
    return sink.bytes_;
}

DeltaResult Decode(const Bytes& stream, const Bytes& base, Bytes* out = nullptr,
                   std::size_t step = 0) {
    Pieces in(stream, step);
    DeltaMemoryBase reader(base);
    Collect collect(base);
    const DeltaResult r = DeltaStreamDecode(in, reader, collect);
    if (out) *out = collect.bytes_;
    return r;
}

// The base with bytes replaced, inserted and removed at several places.
Bytes Edited(const Bytes& base) {
    Bytes t = base;
    for (std::size_t at = 1000; at + 6000 < t.size(); at += 123'456) {
        for (std::size_t i = 0; i < 12; ++i)
            t[at + i] = static_cast<std::uint8_t>(t[at + i] ^ 0x5A);
        const Bytes inserted = mktest::RandomBytes(30 + at % 50, static_cast<std::uint32_t>(at));
        t.insert(t.begin() + static_cast<std::ptrdiff_t>(at + 20), inserted.begin(),
                 inserted.end());
        t.erase(t.begin() + static_cast<std::ptrdiff_t>(at + 5000),
                t.begin() + static_cast<std::ptrdiff_t>(at + 5017));
    }
    return t;
}

// Every 97th byte one higher, as addresses in code that moved: approximate matches.
Bytes Shifted(const Bytes& base) {
    Bytes t = base;
    for (std::size_t at = 64; at < t.size(); at += 97) t[at] = static_cast<std::uint8_t>(t[at] + 1);
    return t;
}

// Machine-code-like bytes: units of 11 random bytes and a call (E8 and a displacement) to the
// start of another unit; with `grown`, 64 bytes of padding before the middle unit, every call
// still reaching its unit, as when code grows between two builds.
Bytes Calls(bool grown) {
    constexpr std::size_t kUnits = 20'000;
    const Bytes filler = mktest::RandomBytes(kUnits * 11, 21);
    auto start = [&](std::size_t u) { return u * 16 + (grown && u >= kUnits / 2 ? 64 : 0); };
    Bytes b(start(kUnits), 0x90);
    for (std::size_t u = 0; u < kUnits; ++u) {
        std::copy_n(filler.begin() + static_cast<std::ptrdiff_t>(u * 11), 11,
                    b.begin() + static_cast<std::ptrdiff_t>(start(u)));
        const auto rel = static_cast<std::uint32_t>(start(u * 7919 % kUnits) - (start(u) + 16));
        b[start(u) + 11] = 0xE8;
        for (std::size_t i = 0; i < 4; ++i)
            b[start(u) + 12 + i] = static_cast<std::uint8_t>(rel >> (8 * i));
    }
    return b;
}

// A table of rising 64-bit addresses; with `moved`, all from the 3000th on 0x1C4 higher.
Bytes Addresses(bool moved) {
    Bytes b;
    std::uint64_t v = 0x401000;
    for (std::size_t i = 0; i < 10'000; ++i) {
        v += 16 * (1 + (static_cast<std::uint32_t>(i * 2654435761u) >> 26));
        const std::uint64_t w = v + (moved && i >= 3000 ? 0x1C4 : 0);
        for (int k = 0; k < 8; ++k) b.push_back(static_cast<std::uint8_t>(w >> (8 * k)));
    }
    return b;
}

struct Case {
    const char* name;
    Bytes base;
    Bytes target;
    std::size_t most;  // stream bytes at most
};

std::vector<Case> Cases() {
    const Bytes random = mktest::RandomBytes(300'000, 3);
    const Bytes text = mktest::TextLike(1'500'000, 7);
    // Longer than a segment and than a stretch matched at a time.
    const Bytes large = mktest::RandomBytes(3'000'000, 6);
    Bytes patched = large;
    std::memcpy(patched.data() + 1'900'000, "XXXXXXXXXX", 10);
    Bytes inserted = large;
    const Bytes added = mktest::RandomBytes(4096, 8);
    inserted.insert(inserted.begin() + 1'000'000, added.begin(), added.end());
    return {
        {"both empty", {}, {}, 16},
        {"empty target", random, {}, 16},
        {"no base", {}, random, random.size() + 200},
        {"same bytes", large, large, 40},
        {"10 bytes changed", large, patched, 80},
        {"4 KiB inserted", large, inserted, 4096 + 120},
        {"text edited", text, Edited(text), 2'000},
        {"addresses changed", random, Shifted(random), 3'000},
        {"code grown, calls kept", Calls(false), Calls(true), 600},
        {"addresses moved", Addresses(false), Addresses(true), 300},
        {"unrelated", random, mktest::RandomBytes(100'000, 9), 100'000 + 200},
        {"one byte", random, Bytes{random[500]}, 40},
    };
}

TEST(DeltaStream, RoundTripsAndIsSmall) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Bytes stream = Encode(c.base, c.target);
        EXPECT_LE(stream.size(), c.most);
        Bytes out;
        Pieces in(stream);
        DeltaMemoryBase reader(c.base);
        Collect collect(c.base);
        DeltaStreamHead head;
        ASSERT_EQ(DeltaStreamDecode(in, reader, collect, &head), DELTA_OK);
        EXPECT_TRUE(collect.bytes_ == c.target);
        EXPECT_EQ(head.length, c.target.size());
        EXPECT_EQ(head.crc, crc32::Of(c.target.data(), c.target.size()));
        // The thread count never changes the bytes.
        EXPECT_TRUE(Encode(c.base, c.target, 4) == stream);
    }
}

// The callbacks change no byte of the stream; by the end every byte of the target has been
// spared, and never a byte outside it; the matching reports what is new once: nothing for an
// unchanged target, no more than the target.
TEST(DeltaStream, CallbacksSpareTheWholeTargetAndChangeNothing) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> spared;
        int calls = 0;
        std::uint64_t changed = 0;
        DeltaStreamOptions options;
        options.threads = 4;
        options.matched = [&](std::uint64_t n) {
            ++calls;
            changed = n;
        };
        options.spare = [&](std::uint64_t offset, std::uint64_t length) {
            EXPECT_GT(length, 0u);
            EXPECT_LE(offset + length, c.target.size());
            std::lock_guard lock(mutex);
            spared.emplace_back(offset, length);
        };
        VectorSink sink;
        ASSERT_EQ(DeltaStreamEncode(c.base, c.target, options, sink), DELTA_OK);
        EXPECT_TRUE(sink.bytes_ == Encode(c.base, c.target));
        EXPECT_EQ(calls, 1);
        EXPECT_LE(changed, c.target.size());
        if (c.base == c.target) {
            EXPECT_EQ(changed, 0u);
        }
        std::sort(spared.begin(), spared.end());
        std::uint64_t covered = 0;
        for (const auto& [offset, length] : spared) {
            if (offset > covered) break;
            covered = std::max(covered, offset + length);
        }
        EXPECT_EQ(covered, c.target.size());
    }
}

// The matcher of bases too large to sort finds the stretches of the base wherever they moved,
// to the byte they start at, and its pieces cover the target exactly.
TEST(DeltaStream, HashedWindowsFindMovedStretches) {
    // Large enough that only every second window is in the table.
    const Bytes base = mktest::RandomBytes(20'000'000, 15);
    // Stretches of the base in another order, 1 byte to 40 KB long, and new bytes between them.
    Bytes target;
    std::uint64_t expected = 0;
    for (std::size_t i = 0; i < 200; ++i) {
        const std::size_t n = 1 + i * 211 % 40'000, from = i * 7'919'993 % (base.size() - n);
        target.insert(target.end(), base.begin() + static_cast<std::ptrdiff_t>(from),
                      base.begin() + static_cast<std::ptrdiff_t>(from + n));
        if (n >= 100) expected += n;
        const Bytes added = mktest::RandomBytes(i % 50, static_cast<std::uint32_t>(i));
        target.insert(target.end(), added.begin(), added.end());
    }
    const delta::HashMatcher matcher(base);
    std::vector<delta::Piece> pieces;
    delta::FindPieces(matcher, base, target, 0, target.size(), pieces);
    std::uint64_t at = 0, exact = 0;
    for (const delta::Piece& p : pieces) {
        ASSERT_EQ(p.target, at);
        at += p.length;
        if (p.base == delta::kNoBase) continue;
        ASSERT_LE(p.base + p.length, base.size());
        for (std::uint64_t i = 0; i < p.length; ++i)
            exact += base[p.base + i] == target[p.target + i];
    }
    EXPECT_EQ(at, target.size());
    // Every stretch of 100 bytes or more matched whole.
    EXPECT_GE(exact, expected);
}

TEST(DeltaStream, ReadsAStreamOneByteAtATime) {
    const Bytes base = mktest::TextLike(400'000, 11);
    const Bytes target = Edited(base);
    Bytes out;
    ASSERT_EQ(Decode(Encode(base, target), base, &out, 1), DELTA_OK);
    EXPECT_TRUE(out == target);
}

// Copy runs: placed by the output or passed to Write, checked against the CRC either way.
TEST(DeltaStream, OutputsPlaceCopyRunsOrHaveThemWritten) {
    const Bytes base = mktest::RandomBytes(1'000'000, 12);
    Bytes target = base;
    std::memcpy(target.data() + 500'000, "changed", 7);
    const Bytes stream = Encode(base, target);
    for (const auto copy : {DeltaStreamOutput::Copy::DONE, DeltaStreamOutput::Copy::NOT_DONE}) {
        Pieces in(stream);
        CountingBase reader(base);
        Collect collect(base, copy);
        ASSERT_EQ(DeltaStreamDecode(in, reader, collect), DELTA_OK);
        EXPECT_TRUE(collect.bytes_ == target);
        EXPECT_GT(collect.copied_, 900'000u);
        EXPECT_GE(reader.read_, collect.copied_);
    }
    // Damage to a copied range's bytes in the base is found though the output placed them.
    Bytes other = base;
    other[100] ^= 1;
    Pieces in(stream);
    DeltaMemoryBase reader(other);
    Collect collect(other, DeltaStreamOutput::Copy::DONE);
    EXPECT_EQ(DeltaStreamDecode(in, reader, collect), DELTA_ERR_LENGTH);

    Pieces again(stream);
    DeltaMemoryBase good(base);
    Collect failing(base, DeltaStreamOutput::Copy::FAILED);
    EXPECT_EQ(DeltaStreamDecode(again, good, failing), DELTA_ERR_OUTPUT);
}

class Refusing final : public DeltaStreamOutput {
  public:
    bool Write(std::span<const std::uint8_t>) override { return false; }
};
class Failing final : public DeltaStreamSource {
  public:
    std::ptrdiff_t Read(std::span<std::uint8_t>) override { return -1; }
};
class Unreadable final : public DeltaBaseReader {
  public:
    std::uint64_t Size() const override { return 1'000'000; }
    bool Read(std::uint64_t, void*, std::size_t) override { return false; }
};
class RefusingSink final : public DeltaStreamSink {
  public:
    bool Write(std::span<const std::uint8_t>) override { return false; }
};

TEST(DeltaStream, FailingCallersStopIt) {
    const Bytes base = mktest::RandomBytes(1'000'000, 13);
    Bytes target = base;
    target[10] ^= 1;
    const Bytes stream = Encode(base, target);
    DeltaMemoryBase reader(base);
    {
        Pieces in(stream);
        Refusing out;
        EXPECT_EQ(DeltaStreamDecode(in, reader, out), DELTA_ERR_OUTPUT);
    }
    {
        Failing in;
        Collect out(base);
        EXPECT_EQ(DeltaStreamDecode(in, reader, out), DELTA_ERR_FORMAT);
    }
    {
        Pieces in(stream);
        Unreadable unreadable;
        Collect out(base);
        EXPECT_EQ(DeltaStreamDecode(in, unreadable, out), DELTA_ERR_BASE);
    }
    RefusingSink sink;
    EXPECT_EQ(DeltaStreamEncode(base, target, {}, sink), DELTA_ERR_OUTPUT);
}

// Segments written by hand.
struct Segment {
    Bytes bytes;
    Segment& Count(std::uint64_t n, unsigned form = delta::kDiffBytes) {
        return Number(n << delta::kDiffModeBits | form);
    }
    Segment& Number(std::uint64_t n) {
        delta::PutVarint(bytes, n);
        return *this;
    }
    Segment& Op(unsigned kind, std::uint64_t length) {
        return Number(length << delta::kOpKindBits | kind);
    }
    Segment& Offset(std::int64_t relative) { return Number(delta::Zigzag(relative)); }
    Segment& Raw(const Bytes& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
};

Bytes Raw(std::uint64_t length, std::uint32_t crc, const Segment& s) {
    Bytes stream;
    EXPECT_TRUE(DeltaStreamWriteRaw({length, crc}, s.bytes, &stream));
    return stream;
}

TEST(DeltaStream, DamagedStreamsAreRefused) {
    using delta::kOpCopy;
    using delta::kOpLiteral;
    using delta::kOpMatch;
    const Bytes base = mktest::RandomBytes(1000, 14);
    // The file: base[100, 300), then "hello", then base[500, 600) with every byte one higher.
    Bytes file(base.begin() + 100, base.begin() + 300);
    for (char c : std::string("hello")) file.push_back(static_cast<std::uint8_t>(c));
    for (int i = 500; i < 600; ++i)
        file.push_back(static_cast<std::uint8_t>(base[static_cast<std::size_t>(i)] + 1));
    const std::uint32_t crc = crc32::Of(file.data(), file.size());
    const Bytes ones(100, 1);
    auto good = [&] {
        return Segment{}
            .Count(3)
            .Op(kOpCopy, 200)
            .Offset(100)
            .Op(kOpLiteral, 5)
            .Op(kOpMatch, 100)
            .Offset(200)
            .Raw(ones)
            .Raw(mktest::ToBytes("hello"));
    };
    const Bytes valid = Raw(file.size(), crc, good());
    Bytes out;
    ASSERT_EQ(Decode(valid, base, &out), DELTA_OK);
    ASSERT_TRUE(out == file);

    auto changed = [&](std::size_t at, std::uint8_t x) {
        Bytes s = valid;
        s[at] ^= x;
        return s;
    };
    auto cut = [&](std::size_t n) {
        return Bytes(valid.begin(), valid.end() - static_cast<std::ptrdiff_t>(n));
    };
    // Matches of the whole base, more than a segment's differences in all.
    Segment tooManyDifferences;
    tooManyDifferences.Count(1100).Op(kOpMatch, 1000).Offset(0);
    for (int i = 1; i < 1100; ++i) tooManyDifferences.Op(kOpMatch, 1000).Offset(-1000);
    Bytes trailing = valid;
    trailing.push_back(0);
    struct Damage {
        const char* name;
        Bytes stream;
        DeltaResult result;
    };
    const std::vector<Damage> cases = {
        {"nothing", {}, DELTA_ERR_FORMAT},
        {"another form", changed(0, 0x7F), DELTA_ERR_FORMAT},
        {"head cut", Bytes(valid.begin(), valid.begin() + 3), DELTA_ERR_FORMAT},
        {"no operations after the head", Bytes(valid.begin(), valid.begin() + 7), DELTA_ERR_FORMAT},
        {"length longer", Raw(file.size() + 1, crc, good()), DELTA_ERR_LENGTH},
        {"length shorter", Raw(file.size() - 1, crc, good()), DELTA_ERR_LENGTH},
        {"CRC changed", changed(3, 0x10), DELTA_ERR_LENGTH},
        {"LZMA stream cut by one", cut(1), DELTA_ERR_FORMAT},
        {"LZMA stream cut in half", cut((valid.size() - 7) / 2), DELTA_ERR_FORMAT},
        {"LZMA stream damaged", changed(valid.size() / 2 + 4, 0xFF), DELTA_ERR_FORMAT},
        {"bytes behind the stream", trailing, DELTA_ERR_FORMAT},
        {"operations behind the last", Raw(file.size(), crc, good().Count(1)), DELTA_ERR_FORMAT},
        {"a segment without operations", Raw(file.size(), crc, Segment{}.Count(0)),
         DELTA_ERR_FORMAT},
        {"too many operations", Raw(file.size(), crc, Segment{}.Count(delta::kMaxSegmentOps + 1)),
         DELTA_ERR_FORMAT},
        {"an unknown form of differences",
         Raw(file.size(), crc, Segment{}.Count(1, 3).Op(kOpLiteral, 5)), DELTA_ERR_FORMAT},
        {"an operation of no bytes", Raw(file.size(), crc, Segment{}.Count(1).Op(kOpLiteral, 0)),
         DELTA_ERR_FORMAT},
        {"an unknown operation", Raw(file.size(), crc, Segment{}.Count(1).Op(3, 5)),
         DELTA_ERR_FORMAT},
        {"operations cut", Raw(file.size(), crc, Segment{}.Count(2).Op(kOpCopy, 200).Offset(100)),
         DELTA_ERR_FORMAT},
        {"literals cut",
         Raw(file.size(), crc, Segment{}.Count(1).Op(kOpLiteral, 305).Raw(Bytes(100, 0))),
         DELTA_ERR_FORMAT},
        {"differences beyond a segment's", Raw(2'000'000, crc, tooManyDifferences),
         DELTA_ERR_FORMAT},
        {"copy run past the base's end",
         Raw(file.size(), crc, Segment{}.Count(1).Op(kOpCopy, 200).Offset(900)), DELTA_ERR_RANGE},
        {"copy run before the base",
         Raw(file.size(), crc, Segment{}.Count(1).Op(kOpCopy, 200).Offset(-1)), DELTA_ERR_RANGE},
        {"match past the base's end",
         Raw(file.size(), crc, Segment{}.Count(1).Op(kOpMatch, 2000).Offset(0)), DELTA_ERR_RANGE},
        {"copy run past the file's end",
         Raw(100, crc, Segment{}.Count(1).Op(kOpCopy, 200).Offset(0)), DELTA_ERR_LENGTH},
        {"stream ends short of the file", Raw(file.size() + 1000, crc, good()), DELTA_ERR_LENGTH},
        {"file empty, operations there", Raw(0, 0, good()), DELTA_ERR_FORMAT},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(Decode(d.stream, base), d.result);
        EXPECT_EQ(Decode(d.stream, base, nullptr, 1), d.result);
    }
}

// The forms of differences, each in a segment written by hand: the words of code sites behind
// the other bytes' differences, and aligned words in place.
TEST(DeltaStream, DifferencesTakeTheFormTheirSegmentSays) {
    using delta::kOpCopy;
    using delta::kOpLiteral;
    using delta::kOpMatch;
    auto word = [](std::uint32_t v) {
        return Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                     static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    };
    // Zeros (no site among them) but a call at 200 whose displacement is 0x40302010.
    Bytes base(1000, 0);
    base[200] = 0xE8;
    for (int i = 0; i < 4; ++i)
        base[201 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x10 * (i + 1));

    // base[0, 100) as it is, then base[198, 210) landing at 100 with a site at 201: its word
    // is 5 plus the shift (100 - 198), so the new displacement is the old one plus 5.
    Bytes file(base.begin(), base.begin() + 100);
    file.insert(file.end(), {1, 1, 0xE9});
    const Bytes moved = word(0x40302010 + 5);
    file.insert(file.end(), moved.begin(), moved.end());
    file.insert(file.end(), {1, 1, 1, 1, 1});
    Segment sites;
    sites.Count(2, delta::kDiffSites).Op(kOpCopy, 100).Offset(0).Op(kOpMatch, 12).Offset(98);
    sites.Raw(Bytes(8, 1)).Raw(word(5u - 98u));
    Bytes out;
    EXPECT_EQ(Decode(Raw(file.size(), crc32::Of(file.data(), file.size()), sites), base, &out),
              DELTA_OK);
    EXPECT_TRUE(out == file);

    // "ab", then base[201, 211) landing at 2: bytes at 2 and 3, words at 4 and 8 of the file.
    Bytes aligned = {'a', 'b', 0x11, 0x21};
    const Bytes w1 = word(0x00004030u + 0x01020304u), w2 = word(0x01020304u);
    aligned.insert(aligned.end(), w1.begin(), w1.end());
    aligned.insert(aligned.end(), w2.begin(), w2.end());
    Segment words;
    words.Count(2, delta::kDiffWords).Op(kOpLiteral, 2).Op(kOpMatch, 10).Offset(201);
    words.Raw({1, 1}).Raw(word(0x01020304u)).Raw(word(0x01020304u)).Raw(mktest::ToBytes("ab"));
    EXPECT_EQ(
        Decode(Raw(aligned.size(), crc32::Of(aligned.data(), aligned.size()), words), base, &out),
        DELTA_OK);
    EXPECT_TRUE(out == aligned);
}

}  // namespace
