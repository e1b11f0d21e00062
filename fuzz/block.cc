// Fuzz target: the block service over arbitrary bytes, and a compression round trip, with a
// dictionary loaded (fuzz::BlockDictionary).
//
// A block is handed to the service only when the input holds all of it (20 + its payload
// length bytes), as the archive reader guarantees; it is copied into a buffer of exactly that
// size so that any read beyond it is caught. The input's own bytes are then compressed and
// expanded again.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/dictionary.h"
#include "common/endian.h"
#include "platform/os2.h"
#include "compress/pak.h"
#include "fuzz/workspace.h"

namespace {

struct AreaFree {
    void operator()(void* p) const { DosFreeMem(p); }
};
using Area = std::unique_ptr<void, AreaFree>;

void ReadBlock(const std::uint8_t* data, std::size_t size) {
    if (size < PAK_HEADER_SIZE) return;
    const std::uint64_t whole = PAK_HEADER_SIZE + std::uint64_t{le::Load32(data + 4)};
    if (size < whole) return;
    const std::vector<std::uint8_t> block(data, data + whole);

    PakCheck(block.data());
    void* raw = nullptr;
    const std::uint32_t rc = PakExpand(block.data(), &raw);
    const Area area(rc == PAK_OK ? raw : nullptr);
    auto into = std::make_unique_for_overwrite<std::uint8_t[]>(PAK_MAX_INPUT);
    std::uint32_t produced = 0;
    const std::uint32_t rcInto = PakExpandInto(block.data(), into.get(), PAK_MAX_INPUT, &produced);
    if ((rc == PAK_OK) != (rcInto == PAK_OK)) fuzz::Broken("the two expansions disagree");
    if (rc != PAK_OK) return;
    if (produced != PakUncompressedLength(block.data())) fuzz::Broken("wrong expanded length");
    if (produced > 0 && std::memcmp(area.get(), into.get(), produced) != 0)
        fuzz::Broken("the two expansions give other bytes");
}

void RoundTrip(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const auto length = static_cast<std::uint32_t>(size < PAK_MAX_INPUT ? size : PAK_MAX_INPUT);
    const std::uint32_t method = data[0] & 1 ? PAK_COMPRESS : PAK_STORE;
    const std::uint32_t effort = 1 + data[0] / 2 % 9;
    void* raw = nullptr;
    if (PakCompress(data, length, &raw, method, effort) != PAK_OK) fuzz::Broken("compression failed");
    const Area block(raw);
    if (PakCheck(block.get()) != PAK_OK) fuzz::Broken("a fresh block fails its check");
    auto out = std::make_unique_for_overwrite<std::uint8_t[]>(PAK_MAX_INPUT);
    std::uint32_t produced = 0;
    if (PakExpandInto(block.get(), out.get(), PAK_MAX_INPUT, &produced) != PAK_OK ||
        produced != length || std::memcmp(out.get(), data, length) != 0)
        fuzz::Broken("a fresh block does not expand to its input");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Blocks that need a dictionary meet one, so that their frames are taken apart too.
    static const bool loaded = [] {
        const std::vector<std::uint8_t>& d = fuzz::BlockDictionary();
        return PakSetDictionary(d.data(), d.size()) == PAK_OK;
    }();
    if (!loaded) fuzz::Broken("cannot load the dictionary");
    if (size > PAK_MAX_BLOCK + 64) return 0;
    ReadBlock(data, size);
    RoundTrip(data, size);
    return 0;
}
