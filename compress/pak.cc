#include "compress/pak.h"

#include <pthread.h>

#define ZDICT_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#include <zdict.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "compress/crc32.h"
#include "common/endian.h"
#include "platform/os2.h"
#include "common/unique_fd.h"

static_assert(PAK_MAX_PAYLOAD == ZSTD_COMPRESSBOUND(PAK_MAX_INPUT));

namespace {

constexpr std::uint8_t kMagic0 = 0x4F, kMagic1 = 0x50;

// Field offsets of the head.
constexpr std::size_t kOffMagic = 0, kOffMethod = 2, kOffLevel = 3, kOffPayloadLength = 4,
                      kOffDataCrc = 8, kOffLength = 12, kOffPayloadCrc = 16;
static_assert(kOffPayloadCrc + 4 == PAK_HEADER_SIZE);

using le::Load32;
using le::Store32;

struct CDictFree {
    void operator()(ZSTD_CDict* d) const { ZSTD_freeCDict(d); }
};

// Room allocated ahead for the one large allocation libzstd makes when it prepares a
// dictionary, handed to it through its allocator: libzstd faults when that allocation fails,
// where allocating it here can only fail up front. Any other allocation it makes comes from
// the heap as usual.
class Room {
  public:
    bool Reserve(std::size_t bytes) {
        block_.reset(std::malloc(bytes));
        size_ = bytes;
        return block_ != nullptr;
    }
    ZSTD_customMem Allocator() { return {&Room::Allocate, &Room::Free, this}; }

  private:
    static void* Allocate(void* opaque, std::size_t bytes) {
        auto* room = static_cast<Room*>(opaque);
        if (room->block_ != nullptr && !room->handed_ && bytes <= room->size_) {
            room->handed_ = true;
            return room->block_.get();
        }
        return std::malloc(bytes);
    }
    static void Free(void* opaque, void* p) {
        auto* room = static_cast<Room*>(opaque);
        if (p == nullptr) return;
        if (p == room->block_.get()) {
            room->handed_ = false;
            return;  // freed with the room
        }
        std::free(p);
    }

    common::UniqueMalloc<> block_;
    std::size_t size_ = 0;
    bool handed_ = false;
};
struct DDictFree {
    void operator()(ZSTD_DDict* d) const { ZSTD_freeDDict(d); }
};

// The parameters zstd chooses at `level` for one block on its own, with the window and the
// match finder's tables grown to reach across a dictionary of `size` bytes. zstd's own choice
// for a dictionary of unknown use assumes a long input and, above 128 KiB of dictionary, a
// faster search: blocks came out 2 % larger with a 1 MiB dictionary than with 64 KiB, instead
// of 3 % smaller (docs/decisions.md).
ZSTD_compressionParameters BlockParameters(int level, std::size_t size) {
    ZSTD_compressionParameters p = ZSTD_getCParams(level, PAK_MAX_INPUT, 0);
    unsigned reach = ZSTD_WINDOWLOG_MIN;
    while ((std::size_t{1} << reach) < size + PAK_MAX_INPUT) ++reach;
    p.windowLog = std::max(p.windowLog, reach);
    p.chainLog = std::max(p.chainLog, reach);
    p.hashLog = std::max(p.hashLog, reach - 1);
    return p;
}

// Blocks shorter than this that use the dictionary are compressed at most at kShortLevel. For
// them nearly every match is found in the dictionary; levels above 10 search it as a binary
// tree that takes 0.14 s to build for 1 MiB before the first block, and level 15 took 3.7
// times level 10's time on small files for 8 % less (docs/decisions.md).
constexpr std::uint32_t kShortBlock = 16 * 1024;
constexpr int kShortLevel = 10;

int LevelWithDictionary(std::uint32_t effort, std::uint32_t length) {
    const int level = PakLevelForEffort(effort);
    return length < kShortBlock ? std::min(level, kShortLevel) : level;
}

}  // namespace

// A dictionary prepared for expansion at once and for compression once per level, on first
// use (threads that need the level meanwhile wait for it). Threads that compress share the
// prepared forms, which zstd only reads.
class PakDictionary {
  public:
    // Null with `*rc` PAK_ERR_DICTIONARY for bytes that are no dictionary, PAK_ERR_MEMORY when
    // zstd cannot prepare them.
    static std::shared_ptr<PakDictionary> Make(std::vector<std::uint8_t>&& bytes,
                                               std::uint32_t* rc) {
        *rc = PAK_ERR_DICTIONARY;
        if (bytes.empty() || bytes.size() > PAK_MAX_DICTIONARY) return nullptr;
        const auto id =
            static_cast<std::uint32_t>(ZSTD_getDictID_fromDict(bytes.data(), bytes.size()));
        if (id == 0) return nullptr;  // raw content: frames could not name it
        auto d = std::make_shared<PakDictionary>();
        d->bytes_ = std::move(bytes);
        d->id_ = id;
        // Prepared by reference: the bytes are held once, here.
        d->ddict_.reset(ZSTD_createDDict_byReference(d->bytes_.data(), d->bytes_.size()));
        if (!d->ddict_) {
            *rc = PAK_ERR_MEMORY;
            return nullptr;
        }
        *rc = PAK_OK;
        return d;
    }
    std::uint32_t id() const { return id_; }
    const ZSTD_DDict* ddict() const { return ddict_.get(); }
    // Null when zstd cannot prepare it (memory); tried again at the next call then.
    const ZSTD_CDict* ForLevel(int level) {
        const auto i = static_cast<std::size_t>(level);
        if (level < 1 || i >= cdicts_.size()) return nullptr;
        if (const ZSTD_CDict* ready = ready_[i].load(std::memory_order_acquire)) return ready;
        const std::lock_guard lock(preparing_);
        if (!cdicts_[i]) {
            const ZSTD_compressionParameters params = BlockParameters(level, bytes_.size());
            std::unique_ptr<Room> room(new (std::nothrow) Room);
            if (!room || !room->Reserve(ZSTD_estimateCDictSize_advanced(bytes_.size(), params,
                                                                        ZSTD_dlm_byRef)))
                return nullptr;
            cdicts_[i].reset(ZSTD_createCDict_advanced(bytes_.data(), bytes_.size(), ZSTD_dlm_byRef,
                                                       ZSTD_dct_auto, params, room->Allocator()));
            if (!cdicts_[i]) return nullptr;
            rooms_[i] = std::move(room);
        }
        ready_[i].store(cdicts_[i].get(), std::memory_order_release);
        return cdicts_[i].get();
    }

  private:
    std::vector<std::uint8_t> bytes_;
    std::uint32_t id_ = 0;
    std::unique_ptr<ZSTD_DDict, DDictFree> ddict_;
    std::mutex preparing_;
    std::array<std::atomic<const ZSTD_CDict*>, 23> ready_{};
    std::array<std::unique_ptr<Room>, 23> rooms_;  // outlive the dictionaries they hold
    std::array<std::unique_ptr<ZSTD_CDict, CDictFree>, 23> cdicts_;
};

namespace {

// The dictionary of PakSetDictionary, for the calls that do not name one.
std::mutex dictionaryMutex;
std::shared_ptr<PakDictionary> currentDictionary;

std::shared_ptr<PakDictionary> CurrentDictionary() {
    const std::lock_guard lock(dictionaryMutex);
    return currentDictionary;
}

// One context of a kind per thread, created on first use and reused, and freed when the
// thread ends; one that could not be created (memory) is tried again at the next use, so that
// a thread does not fail for good. Freed through a thread-specific key rather than as a
// thread_local object with a destructor: glibc aborts the process when registering such a
// destructor finds no memory, where the first keys' slots need none.
template <typename Ctx, Ctx* (*Create)(), std::size_t (*Free)(Ctx*)>
class PerThread {
  public:
    PerThread() {
        ok_ = ::pthread_key_create(&key_, [](void* ctx) { Free(static_cast<Ctx*>(ctx)); }) == 0;
    }
    Ctx* Get() {
        thread_local Ctx* ctx = nullptr;  // trivially destroyed: nothing to register
        if (ctx != nullptr || !ok_) return ctx;
        Ctx* made = Create();
        if (made == nullptr) return nullptr;
        if (::pthread_setspecific(key_, made) != 0) {
            Free(made);
            return nullptr;
        }
        ctx = made;
        return ctx;
    }

  private:
    pthread_key_t key_{};
    bool ok_ = false;
};

ZSTD_CCtx* CompressionContext() {
    static PerThread<ZSTD_CCtx, ZSTD_createCCtx, ZSTD_freeCCtx> contexts;
    return contexts.Get();
}
ZSTD_DCtx* ExpansionContext() {
    static PerThread<ZSTD_DCtx, ZSTD_createDCtx, ZSTD_freeDCtx> contexts;
    return contexts.Get();
}

// The head's own rules, independent of the payload.
std::uint32_t CheckHead(const std::uint8_t* b) {
    if (b[kOffMagic] != kMagic0 || b[kOffMagic + 1] != kMagic1) return PAK_ERR_HEADER;
    const std::uint8_t method = b[kOffMethod];
    const std::uint32_t payload = Load32(b + kOffPayloadLength);
    const std::uint32_t length = Load32(b + kOffLength);
    if (length > PAK_MAX_INPUT || payload > PAK_MAX_PAYLOAD) return PAK_ERR_HEADER;
    if (method == PAK_METHOD_STORED) return payload == length ? PAK_OK : PAK_ERR_HEADER;
    if (method == PAK_METHOD_ZSTD || method == PAK_METHOD_ZSTD_DICTIONARY ||
        method == PAK_METHOD_ZSTD_DICTIONARY_COMPACT || method == PAK_METHOD_DELTA)
        return PAK_OK;
    return PAK_ERR_HEADER;
}

// Builds a block for `input` into `out`, which has room for PAK_HEADER_SIZE +
// PAK_MAX_PAYLOAD bytes, with `dictionary` when it is not null. Returns the block's size, or 0
// on failure.
std::size_t BuildBlock(const std::uint8_t* input, std::uint32_t length, std::uint32_t method,
                       std::uint32_t effort, PakDictionary* dictionary, std::uint8_t* out) {
    std::uint8_t* payload = out + PAK_HEADER_SIZE;
    std::uint8_t usedMethod = PAK_METHOD_STORED;
    std::size_t payloadLength = length;
    int level = 0;
    if (method == PAK_COMPRESS && length > 0) {
        ZSTD_CCtx* cctx = CompressionContext();
        if (cctx == nullptr) return 0;
        level =
            dictionary != nullptr ? LevelWithDictionary(effort, length) : PakLevelForEffort(effort);
        ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
        if (dictionary != nullptr) {
            const ZSTD_CDict* cdict = dictionary->ForLevel(level);
            if (cdict == nullptr) return 0;
            // The block's method says that the archive's dictionary is needed, so the frame
            // carries neither its magic number nor the dictionary's ID.
            ZSTD_CCtx_setParameter(cctx, ZSTD_c_format, ZSTD_f_zstd1_magicless);
            ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, 0);
            // Searched where it is rather than copied into every thread's context: as small
            // and as fast, and a large dictionary's tables are not held once per thread.
            ZSTD_CCtx_setParameter(cctx, ZSTD_c_forceAttachDict, ZSTD_dictForceAttach);
            if (ZSTD_isError(ZSTD_CCtx_refCDict(cctx, cdict))) return 0;
        }
        const std::size_t n = ZSTD_compress2(cctx, payload, PAK_MAX_PAYLOAD, input, length);
        if (dictionary != nullptr) ZSTD_CCtx_refCDict(cctx, nullptr);
        if (ZSTD_isError(n)) return 0;
        if (n < length) {
            usedMethod =
                dictionary != nullptr ? PAK_METHOD_ZSTD_DICTIONARY_COMPACT : PAK_METHOD_ZSTD;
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

bool PakHasRoom(std::size_t bytes) {
    // Called through a pointer the compiler cannot see through: an allocation freed unused
    // may otherwise be left out, and with it the answer.
    static void* (*volatile allocate)(std::size_t) = std::malloc;
    void* room = allocate(bytes);
    std::free(room);
    return room != nullptr;
}

int PakLevelForEffort(std::uint32_t effort) {
    // Effort 9, the library's, is level 15: with the archive's dictionary it packs as small as
    // 16 to 19 within 0.4 % and takes 30 % less time (docs/decisions.md).
    static constexpr int kLevels[10] = {0, 1, 3, 5, 7, 9, 11, 12, 13, 15};
    if (effort > PAK_EFFORT_LEVEL && PakEffortValid(effort))
        return static_cast<int>(effort - PAK_EFFORT_LEVEL);
    return effort >= 1 && effort <= 9 ? kLevels[effort] : 0;
}

std::uint32_t PakPayloadLength(const void* block) {
    return Load32(static_cast<const std::uint8_t*>(block) + kOffPayloadLength);
}

std::uint32_t PakUncompressedLength(const void* block) {
    return Load32(static_cast<const std::uint8_t*>(block) + kOffLength);
}

std::uint8_t PakMethod(const void* block) {
    return static_cast<const std::uint8_t*>(block)[kOffMethod];
}

std::uint8_t PakLevel(const void* block) {
    return static_cast<const std::uint8_t*>(block)[kOffLevel];
}

std::uint32_t PakDataCrc(const void* block) {
    return Load32(static_cast<const std::uint8_t*>(block) + kOffDataCrc);
}

std::uint32_t PakMakeDeltaBlock(const void* payload, std::uint32_t payloadLength, const void* data,
                                std::uint32_t length, void** block) {
    if (block == nullptr || payloadLength > PAK_MAX_PAYLOAD || length > PAK_MAX_INPUT ||
        (payload == nullptr && payloadLength > 0) || (data == nullptr && length > 0))
        return PAK_ERR_ARGUMENT;
    auto* out = static_cast<std::uint8_t*>(DosAllocMem(PAK_HEADER_SIZE + payloadLength));
    if (out == nullptr) return PAK_ERR_MEMORY;
    if (payloadLength > 0) std::memcpy(out + PAK_HEADER_SIZE, payload, payloadLength);
    out[kOffMagic] = kMagic0;
    out[kOffMagic + 1] = kMagic1;
    out[kOffMethod] = PAK_METHOD_DELTA;
    out[kOffLevel] = 0;
    Store32(out + kOffPayloadLength, payloadLength);
    Store32(out + kOffDataCrc, crc32::Of(data, length));
    Store32(out + kOffLength, length);
    Store32(out + kOffPayloadCrc, crc32::Of(out + PAK_HEADER_SIZE, payloadLength));
    *block = out;
    return PAK_OK;
}

std::uint32_t PakCompressWith(PakDictionary* dictionary, const void* input, std::uint32_t length,
                              void** block, std::uint32_t method, std::uint32_t effort) {
    if (block == nullptr || length > PAK_MAX_INPUT || (input == nullptr && length > 0))
        return PAK_ERR_ARGUMENT;
    if ((method != PAK_STORE && method != PAK_COMPRESS) || !PakEffortValid(effort))
        return PAK_ERR_ARGUMENT;
    if (method != PAK_COMPRESS) dictionary = nullptr;
    auto* out = static_cast<std::uint8_t*>(DosAllocMem(PAK_HEADER_SIZE + PAK_MAX_PAYLOAD));
    if (out == nullptr) return PAK_ERR_MEMORY;
    if (BuildBlock(static_cast<const std::uint8_t*>(input), length, method, effort, dictionary,
                   out) == 0) {
        DosFreeMem(out);
        return PAK_ERR_INTERNAL;
    }
    *block = out;
    return PAK_OK;
}

std::uint32_t PakCompress(const void* input, std::uint32_t length, void** block,
                          std::uint32_t method, std::uint32_t effort) {
    const std::shared_ptr<PakDictionary> dictionary =
        method == PAK_COMPRESS ? CurrentDictionary() : nullptr;
    return PakCompressWith(dictionary.get(), input, length, block, method, effort);
}

std::uint32_t PakCompressPlain(const void* input, std::uint32_t length, void** block,
                               std::uint32_t effort) {
    return PakCompressWith(nullptr, input, length, block, PAK_COMPRESS, effort);
}

std::uint32_t PakSetDictionary(const void* dictionary, std::size_t size) {
    if (dictionary == nullptr || size == 0 || size > PAK_MAX_DICTIONARY) {
        PakClearDictionary();
        return PAK_ERR_DICTIONARY;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(dictionary);
    return PakAdoptDictionary(std::vector<std::uint8_t>(bytes, bytes + size));
}

std::uint32_t PakMakeDictionary(std::vector<std::uint8_t>&& dictionary,
                                std::shared_ptr<PakDictionary>* made) {
    if (made == nullptr) return PAK_ERR_ARGUMENT;
    made->reset();
    std::uint32_t rc = PAK_OK;
    try {
        *made = PakDictionary::Make(std::move(dictionary), &rc);
    } catch (const std::bad_alloc&) {
        rc = PAK_ERR_MEMORY;
    }
    return *made ? PAK_OK : rc;
}

std::uint32_t PakMakeDictionary(const void* dictionary, std::size_t size,
                                std::shared_ptr<PakDictionary>* made) {
    if (made != nullptr) made->reset();
    if (dictionary == nullptr || size == 0 || size > PAK_MAX_DICTIONARY) return PAK_ERR_DICTIONARY;
    const auto* bytes = static_cast<const std::uint8_t*>(dictionary);
    return PakMakeDictionary(std::vector<std::uint8_t>(bytes, bytes + size), made);
}

std::uint32_t PakDictionaryIdOf(const PakDictionary* dictionary) {
    return dictionary != nullptr ? dictionary->id() : 0;
}

std::uint32_t PakAdoptDictionary(std::vector<std::uint8_t>&& dictionary) {
    std::shared_ptr<PakDictionary> d;
    const std::uint32_t rc = PakMakeDictionary(std::move(dictionary), &d);
    const std::lock_guard lock(dictionaryMutex);
    currentDictionary = std::move(d);
    return currentDictionary ? PAK_OK : rc;
}

void PakClearDictionary() {
    std::shared_ptr<PakDictionary> old;
    const std::lock_guard lock(dictionaryMutex);
    old.swap(currentDictionary);
}

std::uint32_t PakDictionaryId() { return PakDictionaryIdOf(CurrentDictionary().get()); }

bool PakNeedsDictionary(const void* block) {
    if (block == nullptr) return false;
    const std::uint8_t method = static_cast<const std::uint8_t*>(block)[kOffMethod];
    return method == PAK_METHOD_ZSTD_DICTIONARY || method == PAK_METHOD_ZSTD_DICTIONARY_COMPACT;
}

std::uint32_t PakTrainDictionary(const void* samples, const std::size_t* sizes, std::size_t count,
                                 std::uint32_t effort, void* dictionary, std::size_t capacity,
                                 std::size_t* size) {
    if (samples == nullptr || sizes == nullptr || dictionary == nullptr || size == nullptr ||
        !PakEffortValid(effort) || capacity == 0 || capacity > PAK_MAX_DICTIONARY || count == 0 ||
        count > 0xFFFFFFFFu)
        return PAK_ERR_ARGUMENT;
    // Fixed parameters rather than a search, and the fastest sampling of the trainer: on the
    // files measured it trains six times faster for 0.2 to 0.5 % more bytes. Segments of 1000
    // bytes suit a dictionary of 1 MiB: 3.5 % smaller blocks than 200 (docs/decisions.md).
    ZDICT_fastCover_params_t params{};
    params.k = 1000;
    params.d = 8;
    params.f = 20;
    params.accel = 10;
    params.nbThreads = 1;
    // The entropy tables are fitted to the samples compressed at a fast level: at effort 9's
    // level that step took two thirds of the training time, for the same sizes.
    params.zParams.compressionLevel = std::min(PakLevelForEffort(effort), 3);
    // Every frame made with the dictionary carries its ID: one of 1 to 255 takes one byte of
    // the frame header instead of four. The ID follows from the samples, so that the same
    // samples give the same dictionary and different ones mostly different IDs.
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += sizes[i];
    params.zParams.dictID = 1 + crc32::Of(samples, total) % 255;
    const std::size_t n = ZDICT_trainFromBuffer_fastCover(dictionary, capacity, samples, sizes,
                                                          static_cast<unsigned>(count), params);
    if (ZDICT_isError(n))
        return ZSTD_getErrorCode(n) == ZSTD_error_memory_allocation ? PAK_ERR_MEMORY
                                                                    : PAK_ERR_DICTIONARY;
    *size = n;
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

namespace {

// Expands a frame without magic number and dictionary ID, that states its size, `length`, and
// fills the whole payload. It is taken block by block, straight into `out`: zstd's own query
// for a frame's compressed size knows only frames with their magic number.
bool ExpandCompactFrame(ZSTD_DCtx* dctx, const ZSTD_DDict* ddict, const std::uint8_t* payload,
                        std::size_t size, std::uint8_t* out, std::size_t length) {
    ZSTD_frameHeader head{};
    if (ZSTD_getFrameHeader_advanced(&head, payload, size, ZSTD_f_zstd1_magicless) != 0 ||
        head.frameType != ZSTD_frame || head.frameContentSize != length || head.dictID != 0)
        return false;
    // The context goes back to frames with their magic number for the other methods.
    struct Format {
        ZSTD_DCtx* dctx;
        ~Format() { ZSTD_DCtx_setParameter(dctx, ZSTD_d_format, ZSTD_f_zstd1); }
    } const restore{dctx};
    if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_format, ZSTD_f_zstd1_magicless)) ||
        ZSTD_isError(ZSTD_decompressBegin_usingDDict(dctx, ddict)))
        return false;
    std::size_t consumed = 0, produced = 0;
    for (std::size_t need = ZSTD_nextSrcSizeToDecompress(dctx); need != 0;
         need = ZSTD_nextSrcSizeToDecompress(dctx)) {
        if (need > size - consumed) return false;
        const std::size_t n = ZSTD_decompressContinue(dctx, out + produced, length - produced,
                                                      payload + consumed, need);
        if (ZSTD_isError(n)) return false;
        consumed += need;
        produced += n;
    }
    return consumed == size && produced == length;
}

}  // namespace

std::uint32_t PakExpandIntoWith(const PakDictionary* d, const void* block, void* output,
                                std::size_t capacity, std::uint32_t* produced) {
    if (block == nullptr || (output == nullptr && capacity > 0)) return PAK_ERR_ARGUMENT;
    const auto* b = static_cast<const std::uint8_t*>(block);
    if (const std::uint32_t rc = CheckHead(b); rc != PAK_OK) return rc;
    const std::uint8_t* payload = b + PAK_HEADER_SIZE;
    const std::uint32_t payloadLength = Load32(b + kOffPayloadLength);
    const std::uint32_t length = Load32(b + kOffLength);
    if (length > capacity) return PAK_ERR_ARGUMENT;

    if (b[kOffMethod] == PAK_METHOD_DELTA) return PAK_ERR_BASE;
    if (b[kOffMethod] == PAK_METHOD_STORED) {
        if (length > 0) std::memcpy(output, payload, length);
    } else if (b[kOffMethod] == PAK_METHOD_ZSTD_DICTIONARY_COMPACT) {
        if (d == nullptr) return PAK_ERR_DICTIONARY;
        ZSTD_DCtx* dctx = ExpansionContext();
        if (dctx == nullptr) return PAK_ERR_MEMORY;
        if (!ExpandCompactFrame(dctx, d->ddict(), payload, payloadLength,
                                static_cast<std::uint8_t*>(output), length))
            return PAK_ERR_PAYLOAD;
    } else {
        // Exactly one frame that states its size and fills the whole payload.
        if (ZSTD_getFrameContentSize(payload, payloadLength) != length) return PAK_ERR_PAYLOAD;
        if (ZSTD_findFrameCompressedSize(payload, payloadLength) != payloadLength)
            return PAK_ERR_PAYLOAD;
        ZSTD_DCtx* dctx = ExpansionContext();
        if (dctx == nullptr) return PAK_ERR_MEMORY;
        std::size_t n = 0;
        const std::uint32_t frameDictionary = ZSTD_getDictID_fromFrame(payload, payloadLength);
        if (b[kOffMethod] == PAK_METHOD_ZSTD_DICTIONARY) {
            if (d == nullptr || frameDictionary != d->id()) return PAK_ERR_DICTIONARY;
            n = ZSTD_decompress_usingDDict(dctx, output, length, payload, payloadLength,
                                           d->ddict());
        } else {
            if (frameDictionary != 0) return PAK_ERR_PAYLOAD;
            n = ZSTD_decompressDCtx(dctx, output, length, payload, payloadLength);
        }
        if (ZSTD_isError(n) || n != length) return PAK_ERR_PAYLOAD;
    }
    if (crc32::Of(output, length) != Load32(b + kOffDataCrc)) return PAK_ERR_DATA;
    if (produced != nullptr) *produced = length;
    return PAK_OK;
}

std::uint32_t PakExpandInto(const void* block, void* output, std::size_t capacity,
                            std::uint32_t* produced) {
    // Blocks that need no dictionary do not wait for the lock.
    if (!PakNeedsDictionary(block))
        return PakExpandIntoWith(nullptr, block, output, capacity, produced);
    return PakExpandIntoWith(CurrentDictionary().get(), block, output, capacity, produced);
}

std::uint32_t PakExpandWith(const PakDictionary* dictionary, const void* block, void** output) {
    if (block == nullptr || output == nullptr) return PAK_ERR_ARGUMENT;
    const auto* b = static_cast<const std::uint8_t*>(block);
    if (const std::uint32_t rc = CheckHead(b); rc != PAK_OK) return rc;
    const std::uint32_t length = Load32(b + kOffLength);
    void* area = DosAllocMem(length);
    if (area == nullptr) return PAK_ERR_MEMORY;
    if (const std::uint32_t rc = PakExpandIntoWith(dictionary, block, area, length, nullptr);
        rc != PAK_OK) {
        DosFreeMem(area);
        return rc;
    }
    *output = area;
    return PAK_OK;
}

std::uint32_t PakExpand(const void* block, void** output) {
    if (block == nullptr || !PakNeedsDictionary(block))
        return PakExpandWith(nullptr, block, output);
    return PakExpandWith(CurrentDictionary().get(), block, output);
}
