// The block compression service: compresses and expands one block of at most 64 KiB.
//
// A block is a 20-byte BLOCKHEADER and its payload, little-endian:
//
//   offset size field
//   0      2    magic                bytes 0x4F 0x50
//   2      1    method               PAK_METHOD_STORED (payload = the bytes), PAK_METHOD_ZSTD,
//                                        PAK_METHOD_ZSTD_DICTIONARY,
//                                        PAK_METHOD_ZSTD_DICTIONARY_COMPACT,
//                                        PAK_METHOD_DELTA
//   3      1    level                zstd level used; readers ignore it
//   4      4    payload length       bytes after the head
//   8      4    data CRC             CRC-32 of the expanded bytes
//   12     4    uncompressed length  0 to PAK_MAX_INPUT
//   16     4    payload CRC          CRC-32 of the payload bytes
//
// A zstd payload is exactly one frame with its content size in the frame header. A frame of
// PAK_METHOD_ZSTD_DICTIONARY is made with the dictionary of its archive and records that
// dictionary's ID; it expands only with that dictionary (PakExpandIntoWith).
// PAK_METHOD_ZSTD_DICTIONARY_COMPACT, what is written now, is the same without the frame's
// magic number and dictionary ID (five bytes of every block): the archive has one dictionary,
// and a wrong one fails the data CRC.
//
// A PAK_METHOD_DELTA payload rebuilds the block from ranges of another file, the entry's base,
// which this service does not hold: PakCheck accepts such a block, PakExpand refuses it
// (PAK_ERR_BASE), and the archive library rebuilds it with the delta codec and checks its data
// CRC (PakDataCrc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

inline constexpr std::size_t PAK_HEADER_SIZE = 20;
inline constexpr std::uint32_t PAK_MAX_INPUT = 65536;
// The largest payload a sound block can have: zstd's bound for PAK_MAX_INPUT bytes.
inline constexpr std::uint32_t PAK_MAX_PAYLOAD = 65824;
inline constexpr std::size_t PAK_MAX_BLOCK = PAK_HEADER_SIZE + PAK_MAX_PAYLOAD;

inline constexpr std::uint8_t PAK_METHOD_STORED = 0;
inline constexpr std::uint8_t PAK_METHOD_ZSTD = 1;
inline constexpr std::uint8_t PAK_METHOD_ZSTD_DICTIONARY = 2;
inline constexpr std::uint8_t PAK_METHOD_ZSTD_DICTIONARY_COMPACT = 3;
inline constexpr std::uint8_t PAK_METHOD_DELTA = 4;

// The largest dictionary. An archive carries it in pieces of at most one block each.
inline constexpr std::size_t PAK_MAX_DICTIONARY = 16 * PAK_MAX_INPUT;

// Values of PakCompress's fourth argument.
inline constexpr std::uint32_t PAK_STORE = 0;     // always stored
inline constexpr std::uint32_t PAK_COMPRESS = 1;  // zstd, stored when that is not smaller

// Results. 0 is success; every failure is nonzero.
inline constexpr std::uint32_t PAK_OK = 0;
inline constexpr std::uint32_t PAK_ERR_ARGUMENT = 1;
inline constexpr std::uint32_t PAK_ERR_MEMORY = 2;
inline constexpr std::uint32_t PAK_ERR_HEADER = 3;      // bad magic, method or lengths
inline constexpr std::uint32_t PAK_ERR_PAYLOAD = 4;     // payload CRC mismatch or bad frame
inline constexpr std::uint32_t PAK_ERR_DATA = 5;        // expands to other bytes than recorded
inline constexpr std::uint32_t PAK_ERR_INTERNAL = 6;    // the compressor itself failed
inline constexpr std::uint32_t PAK_ERR_DICTIONARY = 7;  // no dictionary, or not the block's
inline constexpr std::uint32_t PAK_ERR_BASE = 8;  // a delta block: it needs its base to expand

// Compresses `length` bytes (0 to 65536) from `input` into a new block stored in `*block`.
// `method` is PAK_STORE or PAK_COMPRESS, `effort` 1 to 9 (or a level, below). While a dictionary is
// set (PakSetDictionary), zstd compresses with it (PAK_METHOD_ZSTD_DICTIONARY_COMPACT). The caller
// releases the block with DosFreeMem. On failure `*block` is not written. Safe to call from several
// threads at once.
std::uint32_t PakCompress(const void* input, std::uint32_t length, void** block,
                          std::uint32_t method, std::uint32_t effort);

// Expands a whole block (its head and the payload length it gives) into a new area stored in
// `*output`, holding the block's uncompressed length in bytes; released with DosFreeMem.
// Fails, handing out nothing, unless the head is sound, the payload expands to exactly the
// recorded length and the data CRC matches. The caller has made sure the whole block is there.
std::uint32_t PakExpand(const void* block, void** output);

// Checks a whole block without expanding it: the head is sound and the payload CRC matches.
std::uint32_t PakCheck(const void* block);

// ---- Dictionaries ----
//
// A dictionary is an object its user holds (an archive holds its own) and names in every call
// that compresses or expands with it: PakCompressWith, PakExpandIntoWith, PakExpandWith. It is
// prepared once and shared by all threads that use it; it lives as long as a holder keeps it.
class PakDictionary;

// Prepares a zstd dictionary (as ZDICT trains it, with its magic and a nonzero ID; at most
// PAK_MAX_DICTIONARY bytes) into `*made`: PAK_OK, or PAK_ERR_DICTIONARY for bytes that are no
// such dictionary and PAK_ERR_MEMORY when memory ran short, with `*made` empty. The first form
// copies the bytes, the second takes them over.
std::uint32_t PakMakeDictionary(const void* dictionary, std::size_t size,
                                std::shared_ptr<PakDictionary>* made);
std::uint32_t PakMakeDictionary(std::vector<std::uint8_t>&& dictionary,
                                std::shared_ptr<PakDictionary>* made);
// Its ID; 0 for none (null).
std::uint32_t PakDictionaryIdOf(const PakDictionary* dictionary);

// As PakCompress, with `dictionary` (null: none) instead of the one PakSetDictionary set.
std::uint32_t PakCompressWith(PakDictionary* dictionary, const void* input, std::uint32_t length,
                              void** block, std::uint32_t method, std::uint32_t effort);
// As PakExpandInto and PakExpand, with `dictionary` (null: none; a block that needs one then
// fails with PAK_ERR_DICTIONARY).
std::uint32_t PakExpandIntoWith(const PakDictionary* dictionary, const void* block, void* output,
                                std::size_t capacity, std::uint32_t* produced);
std::uint32_t PakExpandWith(const PakDictionary* dictionary, const void* block, void** output);

// ---- One dictionary for the calls that name none ----
//
// PakCompress, PakExpand and PakExpandInto use one dictionary per process, shared by all
// threads, for callers that hold none of their own. It must not be set or cleared while
// another thread compresses or expands with it.

// Makes a zstd dictionary (as ZDICT trains it, with its magic and a nonzero ID; at most
// PAK_MAX_DICTIONARY bytes) the current one, replacing any other. The bytes are copied and
// prepared once. On failure the current dictionary is cleared: PAK_ERR_DICTIONARY for bytes
// that are no such dictionary, PAK_ERR_MEMORY when memory ran short.
std::uint32_t PakSetDictionary(const void* dictionary, std::size_t size);
// As PakSetDictionary, taking the bytes over instead of copying them.
std::uint32_t PakAdoptDictionary(std::vector<std::uint8_t>&& dictionary);
void PakClearDictionary();
// The current dictionary's ID, 0 when none is set.
std::uint32_t PakDictionaryId();

// As PakCompress with PAK_COMPRESS, never using the dictionary: for the block that carries it.
std::uint32_t PakCompressPlain(const void* input, std::uint32_t length, void** block,
                               std::uint32_t effort);

// True when a block of sound head needs a dictionary to expand.
bool PakNeedsDictionary(const void* block);

// Whether `bytes` can be allocated now (they are let go of at once): for calls of libzstd that
// fault instead of failing when an allocation inside them fails.
bool PakHasRoom(std::size_t bytes);

// Trains a dictionary of at most `capacity` bytes (at most PAK_MAX_DICTIONARY) for compressing
// at `effort` from `count` samples that lie one behind the other in `samples`, their sizes in
// `sizes`. The same samples give the same dictionary. Its size in `*size`; nonzero when no
// dictionary could be made: PAK_ERR_MEMORY when memory ran short, PAK_ERR_DICTIONARY when the
// samples are too few or too small.
std::uint32_t PakTrainDictionary(const void* samples, const std::size_t* sizes, std::size_t count,
                                 std::uint32_t effort, void* dictionary, std::size_t capacity,
                                 std::size_t* size);

// ---- Calls for the archive library, which owns its buffers ----

// The payload length a block's head records, its uncompressed length, its method, the level
// it was made with and the CRC-32 its expanded bytes must have.
std::uint32_t PakPayloadLength(const void* block);
std::uint32_t PakUncompressedLength(const void* block);
std::uint8_t PakMethod(const void* block);
std::uint8_t PakLevel(const void* block);
std::uint32_t PakDataCrc(const void* block);

// Makes a PAK_METHOD_DELTA block of `payloadLength` bytes (at most PAK_MAX_PAYLOAD) that
// rebuilds the `length` bytes (at most PAK_MAX_INPUT) of `data`, into a new area in `*block`
// (released with DosFreeMem).
std::uint32_t PakMakeDeltaBlock(const void* payload, std::uint32_t payloadLength, const void* data,
                                std::uint32_t length, void** block);

// As PakExpand, into `output`, which has room for `capacity` bytes; `*produced` receives the
// number of bytes written.
std::uint32_t PakExpandInto(const void* block, void* output, std::size_t capacity,
                            std::uint32_t* produced);

// An effort may also name a zstd level itself, 1 to 19, as PakEffortOfLevel(level): writers
// that let their caller choose the level pass it so. The blocks are the same whichever way the
// level is named.
inline constexpr std::uint32_t PAK_EFFORT_LEVEL = 0x100;
inline constexpr std::uint32_t PAK_MAX_LEVEL = 19;
constexpr std::uint32_t PakEffortOfLevel(int level) {
    return PAK_EFFORT_LEVEL + static_cast<std::uint32_t>(level);
}
// Whether `effort` is 1 to 9 or names a level of 1 to 19.
constexpr bool PakEffortValid(std::uint32_t effort) {
    return (effort >= 1 && effort <= 9) ||
           (effort > PAK_EFFORT_LEVEL && effort <= PAK_EFFORT_LEVEL + PAK_MAX_LEVEL);
}

// The zstd level an effort maps to. A block of less than 16 KiB compressed with the dictionary
// takes at most level 10.
int PakLevelForEffort(std::uint32_t effort);
