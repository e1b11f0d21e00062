#include "pak.h"

#include <zstd.h>

#include <cstring>
#include <memory>

#include "crc32.h"
#include "os2.h"

static_assert(PAK_MAX_PAYLOAD == ZSTD_COMPRESSBOUND(PAK_MAX_INPUT));

namespace {

constexpr std::uint8_t kMagic0 = 0x4F, kMagic1 = 0x50;

// Field offsets of the head.
constexpr std::size_t kOffMagic = 0, kOffMethod = 2, kOffLevel = 3, kOffPayloadLength = 4,
                      kOffDataCrc = 8, kOffLength = 12, kOffPayloadCrc = 16;
static_assert(kOffPayloadCrc + 4 == PAK_HEADER_SIZE);

std::uint32_t Load32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
void Store32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One context of each kind per thread, created on first use and reused.
ZSTD_CCtx* CompressionContext() {
    thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
    return ctx.get();
}
ZSTD_DCtx* ExpansionContext() {
    thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
    return ctx.get();
}

// The head's own rules, independent of the payload.
std::uint32_t CheckHead(const std::uint8_t* b) {
    if (b[kOffMagic] != kMagic0 || b[kOffMagic + 1] != kMagic1) return PAK_ERR_HEADER;
    const std::uint8_t method = b[kOffMethod];
    const std::uint32_t payload = Load32(b + kOffPayloadLength);
    const std::uint32_t length = Load32(b + kOffLength);
    if (length > PAK_MAX_INPUT || payload > PAK_MAX_PAYLOAD) return PAK_ERR_HEADER;
    if (method == PAK_METHOD_STORED) return payload == length ? PAK_OK : PAK_ERR_HEADER;
    if (method == PAK_METHOD_ZSTD) return PAK_OK;
    return PAK_ERR_HEADER;
}

// Builds a block for `input` into `out`, which has room for PAK_HEADER_SIZE +
// PAK_MAX_PAYLOAD bytes. Returns the block's size, or 0 on failure.
std::size_t BuildBlock(const std::uint8_t* input, std::uint32_t length, std::uint32_t method,
                       std::uint32_t effort, std::uint8_t* out) {
    std::uint8_t* payload = out + PAK_HEADER_SIZE;
    std::uint8_t usedMethod = PAK_METHOD_STORED;
    std::size_t payloadLength = length;
    int level = 0;
    if (method == PAK_COMPRESS && length > 0) {
        ZSTD_CCtx* cctx = CompressionContext();
        if (cctx == nullptr) return 0;
        level = PakLevelForEffort(effort);
        ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
        const std::size_t n = ZSTD_compress2(cctx, payload, PAK_MAX_PAYLOAD, input, length);
        if (ZSTD_isError(n)) return 0;
        if (n < length) {
            usedMethod = PAK_METHOD_ZSTD;
            payloadLength = n;
        }
    }
    if (usedMethod == PAK_METHOD_STORED) {
        level = 0;
        if (length > 0) std::memcpy(payload, input, length);
    }
    const auto plen = static_cast<std::uint32_t>(payloadLength);
    out[kOffMagic] = kMagic0;
    out[kOffMagic + 1] = kMagic1;
    out[kOffMethod] = usedMethod;
    out[kOffLevel] = static_cast<std::uint8_t>(level);
    Store32(out + kOffPayloadLength, plen);
    Store32(out + kOffDataCrc, crc32::Of(input, length));
    Store32(out + kOffLength, length);
    Store32(out + kOffPayloadCrc, crc32::Of(payload, plen));
    return PAK_HEADER_SIZE + payloadLength;
}

}  // namespace

int PakLevelForEffort(std::uint32_t effort) {
    static constexpr int kLevels[10] = {0, 1, 3, 5, 7, 9, 12, 15, 17, 19};
    return effort >= 1 && effort <= 9 ? kLevels[effort] : 0;
}

std::uint32_t PakPayloadLength(const void* block) {
    return Load32(static_cast<const std::uint8_t*>(block) + kOffPayloadLength);
}

std::uint32_t PakUncompressedLength(const void* block) {
    return Load32(static_cast<const std::uint8_t*>(block) + kOffLength);
}

std::uint32_t PakCompress(const void* input, std::uint32_t length, void** block,
                          std::uint32_t method, std::uint32_t effort) {
    if (block == nullptr || length > PAK_MAX_INPUT || (input == nullptr && length > 0))
        return PAK_ERR_ARGUMENT;
    if ((method != PAK_STORE && method != PAK_COMPRESS) || effort < 1 || effort > 9)
        return PAK_ERR_ARGUMENT;
    auto* out = static_cast<std::uint8_t*>(DosAllocMem(PAK_HEADER_SIZE + PAK_MAX_PAYLOAD));
    if (out == nullptr) return PAK_ERR_MEMORY;
    if (BuildBlock(static_cast<const std::uint8_t*>(input), length, method, effort, out) == 0) {
        DosFreeMem(out);
        return PAK_ERR_INTERNAL;
    }
    *block = out;
    return PAK_OK;
}

std::uint32_t PakCheck(const void* block) {
    if (block == nullptr) return PAK_ERR_ARGUMENT;
    const auto* b = static_cast<const std::uint8_t*>(block);
    if (const std::uint32_t rc = CheckHead(b); rc != PAK_OK) return rc;
    const std::uint32_t payload = Load32(b + kOffPayloadLength);
    if (crc32::Of(b + PAK_HEADER_SIZE, payload) != Load32(b + kOffPayloadCrc))
        return PAK_ERR_PAYLOAD;
    return PAK_OK;
}

std::uint32_t PakExpandInto(const void* block, void* output, std::size_t capacity,
                            std::uint32_t* produced) {
    if (block == nullptr || (output == nullptr && capacity > 0)) return PAK_ERR_ARGUMENT;
    const auto* b = static_cast<const std::uint8_t*>(block);
    if (const std::uint32_t rc = CheckHead(b); rc != PAK_OK) return rc;
    const std::uint8_t* payload = b + PAK_HEADER_SIZE;
    const std::uint32_t payloadLength = Load32(b + kOffPayloadLength);
    const std::uint32_t length = Load32(b + kOffLength);
    if (length > capacity) return PAK_ERR_ARGUMENT;

    if (b[kOffMethod] == PAK_METHOD_STORED) {
        if (length > 0) std::memcpy(output, payload, length);
    } else {
        // Exactly one frame that states its size and fills the whole payload.
        if (ZSTD_getFrameContentSize(payload, payloadLength) != length) return PAK_ERR_PAYLOAD;
        if (ZSTD_findFrameCompressedSize(payload, payloadLength) != payloadLength)
            return PAK_ERR_PAYLOAD;
        ZSTD_DCtx* dctx = ExpansionContext();
        if (dctx == nullptr) return PAK_ERR_MEMORY;
        const std::size_t n = ZSTD_decompressDCtx(dctx, output, length, payload, payloadLength);
        if (ZSTD_isError(n) || n != length) return PAK_ERR_PAYLOAD;
    }
    if (crc32::Of(output, length) != Load32(b + kOffDataCrc)) return PAK_ERR_DATA;
    if (produced != nullptr) *produced = length;
    return PAK_OK;
}

std::uint32_t PakExpand(const void* block, void** output) {
    if (block == nullptr || output == nullptr) return PAK_ERR_ARGUMENT;
    const auto* b = static_cast<const std::uint8_t*>(block);
    if (const std::uint32_t rc = CheckHead(b); rc != PAK_OK) return rc;
    const std::uint32_t length = Load32(b + kOffLength);
    void* area = DosAllocMem(length);
    if (area == nullptr) return PAK_ERR_MEMORY;
    if (const std::uint32_t rc = PakExpandInto(block, area, length, nullptr); rc != PAK_OK) {
        DosFreeMem(area);
        return rc;
    }
    *output = area;
    return PAK_OK;
}
