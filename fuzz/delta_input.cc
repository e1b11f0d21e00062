/*
 * Converts between the delta target's flat input and its parts, and writes a starting set of such
 * inputs. The seed writer makes old and new data from fixed-seed generators, turns them into
 * payloads through DeltaEncode or DeltaWriteOps, puts the head and base in front with
 * MakeDeltaInput and stores the result with Put. Where a seed is meant to show one particular
 * form, the payload's first byte is checked, so a change in the encoder's choice stops the run
 * instead of quietly dropping that form.
 */
#include "fuzz/delta_input.h"

#include <fstream>
#include <string>

#include "delta/delta.h"
#include "delta/delta_ops.h"
#include "fuzz/workspace.h"

namespace fuzz {

bool ParseDeltaInput(std::span<const std::uint8_t> input, DeltaInput* out) {
    // Must come before the head's bytes are read, and keeps the subtraction in the next check from
    // wrapping below zero.
    if (input.size() < kDeltaHead) return false;
    const std::size_t baseLength = std::size_t{input[1]} | std::size_t{input[2]} << 8;
    const std::size_t length = std::size_t{input[3]} | std::size_t{input[4]} << 8 | std::size_t{input[5]} << 16;
    if (length > DELTA_BLOCK_SIZE || baseLength > input.size() - kDeltaHead) return false;
    out->roundTrip = (input[0] & 1) != 0;
    // Both spans point into `input`, so its bytes must outlive `out`. Whatever follows the base is
    // payload, possibly nothing.
    out->base = input.subspan(kDeltaHead, baseLength);
    out->length = length;
    out->payload = input.subspan(kDeltaHead + baseLength);
    return true;
}

std::vector<std::uint8_t> MakeDeltaInput(bool roundTrip, std::span<const std::uint8_t> base,
                                         std::size_t length, std::span<const std::uint8_t> payload) {
    // The head keeps 16 bits of the base's size and 24 of the length, so a base may have at most
    // 65,535 bytes; one of 65,536 would be recorded as empty and read back as payload.
    std::vector<std::uint8_t> b = {static_cast<std::uint8_t>(roundTrip ? 1 : 0),
                                   static_cast<std::uint8_t>(base.size()),
                                   static_cast<std::uint8_t>(base.size() >> 8),
                                   static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                   static_cast<std::uint8_t>(length >> 16)};
    b.insert(b.end(), base.begin(), base.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

namespace {

void Put(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Flushing here brings a failed open or write to light; the stream's destructor would drop the
    // error.
    if (!out.flush()) Broken("cannot write a seed");
}

// Strings together words picked by a xorshift generator and cuts the last one to end at exactly
// `n` bytes. The starting state must not be 0, which xorshift never leaves.
std::vector<std::uint8_t> Text(std::size_t n, unsigned seed) {
    static const char* const words[] = {"block ", "base ", "range ", "of ", "the ", "new ", "file\n", "delta "};
    std::vector<std::uint8_t> b;
    std::uint32_t x = 2463534242u + seed;
    while (b.size() < n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const std::string w = words[x % 8];
        b.insert(b.end(), w.begin(), w.end());
    }
    b.resize(n);
    return b;
}

}  // namespace

void WriteDeltaSeeds(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const std::vector<std::uint8_t> base = Text(20000, 1);
    // New text with old text moved, changed and added: blocks of several forms.
    std::vector<std::uint8_t> target(base.begin() + 5000, base.end());
    target.insert(target.end(), base.begin(), base.begin() + 5000);
    // Runs before the insertion below: 20 single bytes change, at 100, 1097 and so on, leaving
    // long equal runs between them.
    for (std::size_t i = 100; i < target.size(); i += 997) target[i] = static_cast<std::uint8_t>(target[i] + 3);
    const std::vector<std::uint8_t> added = Text(3000, 9);
    target.insert(target.begin() + 8000, added.begin(), added.end());

    std::vector<std::vector<std::uint8_t>> payloads;
    // An input carries one block, so a seed's new data must fit in DELTA_BLOCK_SIZE.
    if (!DeltaEncode(base, target, DeltaOptions{1}, &payloads) || payloads.size() != 1)
        Broken("cannot encode the delta seed");
    Put(dir / "encoded", MakeDeltaInput(false, base, target.size(), payloads[0]));
    // The block's bytes against a range of the base.
    const std::vector<std::uint8_t> text = Text(9000, 3);
    std::vector<std::uint8_t> edited = text;
    // The vector grows by one byte a pass while `i` moves on by 61, so the loop ends, and 60 bytes
    // of old text lie between two insertions.
    for (std::size_t i = 50; i < edited.size(); i += 61) edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(i), 'z');
    if (!DeltaEncode(text, edited, DeltaOptions{1}, &payloads) || payloads.size() != 1)
        Broken("cannot encode the delta seed of edited text");
    Put(dir / "edited", MakeDeltaInput(false, text, edited.size(), payloads[0]));
    // Copies and a few new bytes.
    std::vector<std::uint8_t> copied = Text(3, 5);
    copied.insert(copied.begin(), base.begin(), base.begin() + 3000);
    copied.insert(copied.end(), base.begin() + 9000, base.begin() + 12000);
    if (!DeltaEncode(base, copied, DeltaOptions{1}, &payloads) || payloads.size() != 1 || payloads[0][0] != 1)
        Broken("cannot encode the delta seed of copies");
    Put(dir / "copies", MakeDeltaInput(false, base, copied.size(), payloads[0]));
    // With the flag set the payload is also encoded as a new file, whose size comes from the
    // payload itself, so the block length can be 0.
    Put(dir / "round-trip", MakeDeltaInput(true, std::span(base).first(3000), 0,
                                           std::span(target).subspan(2000, 2500)));

    // The second numbers add up to the 150 differences, the third to the 50 literals, and both
    // together to the 200 passed as block length below; change them together.
    const std::vector<DeltaOp> ops = {{10, 100, 20}, {500, 50, 0}, {0, 0, 30}};
    std::vector<std::uint8_t> differences(150, 0);
    differences[7] = 1;
    const std::vector<std::uint8_t> literals(50, 'n');
    const DeltaPrefix prefix{1000, 4000};
    // The cast gives both pairs the same type, which the braced list needs.
    for (const auto& [name, p] : {std::pair{"ops", static_cast<const DeltaPrefix*>(nullptr)},
                                  std::pair{"ops-prefix", &prefix}}) {
        std::vector<std::uint8_t> payload;
        if (!DeltaWriteOps(ops, differences, literals, p, &payload)) Broken("cannot write a delta seed");
        Put(dir / name, MakeDeltaInput(false, base, 200, payload));
    }
    // Code whose calls changed as when code moves: the code-site forms, encoded and written.
    std::vector<std::uint8_t> code = Text(30000, 5);
    // 0xE8 is the x86 near call, followed by a 32-bit little-endian offset; the bound keeps all
    // five bytes inside the buffer.
    for (std::size_t i = 0; i + 5 <= code.size(); i += 16) {
        code[i] = 0xE8;
        code[i + 1] = static_cast<std::uint8_t>(i * 37);
        code[i + 2] = static_cast<std::uint8_t>(i * 37 >> 8);
        code[i + 3] = code[i + 4] = 0;
    }
    std::vector<std::uint8_t> moved = code;
    for (std::size_t i = 0; i + 5 <= moved.size(); i += 16) {
        // The old offset holds only the low 16 bits of i * 37, the new one three bytes. The
        // difference is thus 0x1C0 while i * 37 is below 65,536 (at i = 16, 592 becomes 1040), and
        // a multiple of 65,536 more beyond that.
        const std::size_t rel = i * 37 + 0x1C0;
        moved[i + 1] = static_cast<std::uint8_t>(rel);
        moved[i + 2] = static_cast<std::uint8_t>(rel >> 8);
        moved[i + 3] = static_cast<std::uint8_t>(rel >> 16);
    }
    if (!DeltaEncode(code, moved, DeltaOptions{1}, &payloads) || payloads.size() != 1 || payloads[0][0] != 5)
        Broken("cannot encode the delta seed of code");
    Put(dir / "sites", MakeDeltaInput(false, code, moved.size(), payloads[0]));
    {
        // The operations above over the code, their calls as sites.
        std::vector<std::uint8_t> payload;
        if (!DeltaWriteOps(ops, differences, literals, &prefix, &payload, DeltaDiffs::kSites)) Broken("cannot write a delta seed");
        Put(dir / "sites-prefix", MakeDeltaInput(false, code, 200, payload));
    }
    // A table of addresses, those from the middle on moved: the aligned-word forms.
    std::vector<std::uint8_t> table(24000), grown(24000);
    for (std::size_t i = 0; i < table.size(); i += 8) {
        // Entries rise by 40 plus an uneven 0 to 63, so that neighbouring addresses do not differ
        // by a constant.
        const std::uint64_t address = 0x401000 + i * 5 + (i * 2654435761u >> 20) % 64;
        // From byte 12,000 on, each address grows by the same 0x1C4. The values stay below 2^32,
        // so the upper four bytes of an entry are 0 in both tables.
        const std::uint64_t later = address + (i >= table.size() / 2 ? 0x1C4 : 0);
        for (std::size_t k = 0; k < 8; ++k) {
            table[i + k] = static_cast<std::uint8_t>(address >> (8 * k));
            grown[i + k] = static_cast<std::uint8_t>(later >> (8 * k));
        }
    }
    if (!DeltaEncode(table, grown, DeltaOptions{1}, &payloads) || payloads.size() != 1 || payloads[0][0] != 7)
        Broken("cannot encode the delta seed of a table");
    Put(dir / "words", MakeDeltaInput(false, table, grown.size(), payloads[0]));
    {
        std::vector<std::uint8_t> payload;
        if (!DeltaWriteOps(ops, differences, literals, &prefix, &payload, DeltaDiffs::kWords))
            Broken("cannot write a delta seed");
        Put(dir / "words-prefix", MakeDeltaInput(false, table, 200, payload));
    }
    // Put together by hand: a 0 byte, then as many bytes as the block length says, with an empty
    // base.
    std::vector<std::uint8_t> literal = {0};
    literal.insert(literal.end(), added.begin(), added.begin() + 100);
    Put(dir / "literal", MakeDeltaInput(false, {}, 100, literal));
}

}  // namespace fuzz
