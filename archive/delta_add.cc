// Adding a file as a delta entry: a REC_DELTA_BASE record naming the installed file it is
// rebuilt from, then the entry as ever, each data block the smaller of its delta and its
// ordinary block; or, when the archive asks for streams and that is smaller, the entry's
// information record and one delta stream of the whole file in REC_DELTA_STREAM pieces.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "archive/base.h"
#include "archive/delta_write.h"
#include "archive/entry_write.h"
#include "archive/record.h"
#include "archive/tree.h"
#include "common/thread_pool.h"
#include "compress/pak.h"
#include "delta/delta.h"
#include "delta/stream.h"
#include "platform/os2.h"

namespace arc {
namespace {

using Block = DosMemory;

bool forceDelta = false;

std::size_t BlockBytes(const void* block) { return PAK_HEADER_SIZE + PakPayloadLength(block); }

// A whole file read into memory. Reading rather than mapping: a file shortened meanwhile ends
// the call with an error instead of a fault.
class WholeFile {
  public:
    // Opens `hostPath`; false unless it is a regular file that can be read.
    bool Open(const std::string& hostPath) {
        fd_ = common::UniqueFd(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!fd_ || ::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        size_ = static_cast<std::size_t>(st.st_size);
        return true;
    }
    bool Read() {
        bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(size_ == 0 ? 1 : size_);
        std::size_t got = 0;
        while (got < size_) {
            const ssize_t n =
                ::pread(fd_.get(), bytes_.get() + got, size_ - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    void Drop() { bytes_.reset(); }
    int fd() const { return fd_.get(); }
    std::span<const std::uint8_t> bytes() const { return {bytes_.get(), size_}; }

  private:
    common::UniqueFd fd_;
    std::size_t size_ = 0;
    std::unique_ptr<std::uint8_t[]> bytes_;
};

// A whole file mapped for reading: a pair of large files is encoded without holding their
// bytes twice. A file shortened while it is mapped faults when read past its new end; the
// files a patch is made from are expected to stay as they are while it is made.
class MappedFile {
  public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() { Drop(); }
    // Maps the regular file open as `fd`; false when it cannot be mapped.
    bool Map(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
        size_ = static_cast<std::size_t>(st.st_size);
        if (size_ == 0) return true;
        void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (at == MAP_FAILED) {
            size_ = 0;
            return false;
        }
        ::madvise(at, size_, MADV_SEQUENTIAL);
        at_ = static_cast<std::uint8_t*>(at);
        return true;
    }
    void Drop() {
        if (at_ != nullptr) ::munmap(at_, size_);
        at_ = nullptr;
        size_ = 0;
    }
    std::span<const std::uint8_t> bytes() const { return {at_, size_}; }
    // Drops the pages that hold bytes of [offset, offset + length): the mapping is private
    // and read-only, so a later read brings them back from the file (the pages at the ends
    // too, which may hold bytes still to be read).
    void Spare(std::uint64_t offset, std::uint64_t length) const {
        static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        const std::uint64_t from = offset / page * page;
        const std::uint64_t to = std::min<std::uint64_t>(offset + length, size_);
        if (at_ != nullptr && from < to) ::madvise(at_ + from, to - from, MADV_DONTNEED);
    }

  private:
    std::uint8_t* at_ = nullptr;
    std::size_t size_ = 0;
};

bool Compress(PakDictionary* dictionary, std::uint32_t effort, const std::uint8_t* data,
              std::size_t length, Block* block) {
    void* raw = nullptr;
    if (PakCompressWith(dictionary, data, static_cast<std::uint32_t>(length), &raw, PAK_COMPRESS,
                        effort) != PAK_OK)
        return false;
    block->reset(raw);
    return true;
}

// An entry made ready to write: the block of every record, nothing written yet. A tree entry
// (`tree`) is its metadata record, its base record (when it is a delta entry) and its
// information record as REC_TREE_ENTRY.
struct Prepared {
    bool tree = false;
    bool useDelta = false;
    bool stream = false;  // `data` holds the pieces of a delta stream, of `pieces` bytes each
    std::vector<std::uint32_t> pieces;
    std::uint32_t infoLength = 0;
    std::uint32_t baseLength = 0;
    std::uint64_t length = 0;
    Block meta, base, info;
    std::vector<Block> data;  // one per DATA_BLOCK_SIZE bytes, and a last one shorter, maybe empty
};

// Where the encoder's stream goes: pieces of DATA_BLOCK_SIZE bytes (the last one shorter),
// each stored as a block of its own.
class PieceSink final : public DeltaStreamSink {
  public:
    explicit PieceSink(Prepared* out) : out_(out) { piece_.reserve(DATA_BLOCK_SIZE); }
    bool Write(std::span<const std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            const std::size_t take = std::min(bytes.size(), DATA_BLOCK_SIZE - piece_.size());
            piece_.insert(piece_.end(), bytes.begin(), bytes.begin() + take);
            bytes = bytes.subspan(take);
            if (piece_.size() == DATA_BLOCK_SIZE && !Flush()) return false;
        }
        return true;
    }
    // Stores what is left as the last piece; a stream is never empty.
    bool Finish() { return !piece_.empty() ? Flush() : !out_->data.empty(); }

  private:
    bool Flush() {
        void* raw = nullptr;
        if (PakCompress(piece_.data(), static_cast<std::uint32_t>(piece_.size()), &raw, PAK_STORE,
                        kWriterEffort) != PAK_OK)
            return false;
        out_->data.emplace_back(raw);
        out_->pieces.push_back(static_cast<std::uint32_t>(piece_.size()));
        piece_.clear();
        return true;
    }
    Prepared* out_;
    std::vector<std::uint8_t> piece_;
};

// What the records of an entry's base and data take in the archive, headers included.
std::uint64_t DataCost(const Prepared& p) {
    std::uint64_t cost = p.useDelta ? RECORDHEADER_SIZE + BlockBytes(p.base.get()) : 0;
    for (const Block& b : p.data) cost += RECORDHEADER_SIZE + BlockBytes(b.get());
    return cost;
}

// What an entry's file says of itself: its information record and its metadata.
struct Facts {
    std::uint8_t info[FILEINFO_MAX];
    std::uint32_t infoLength = 0;
    FileMeta meta;
};

// Compresses the entry's information, base and metadata records into `out`.
bool PrepareHeads(PakDictionary* dictionary, std::uint32_t effort, const ArcDeltaFile& in,
                  const Facts& facts, const std::vector<std::uint8_t>& record, bool hasBase,
                  Prepared* out) {
    std::uint8_t metaBytes[kFileMetaSize];
    EncodeFileMeta(facts.meta, metaBytes);
    if (!Compress(dictionary, effort, facts.info, facts.infoLength, &out->info) ||
        (hasBase && !Compress(dictionary, effort, record.data(), record.size(), &out->base)) ||
        (in.tree && !Compress(dictionary, effort, metaBytes, kFileMetaSize, &out->meta))) {
        errno = ENOMEM;
        return false;
    }
    out->tree = in.tree != 0;
    out->infoLength = facts.infoLength;
    out->baseLength = static_cast<std::uint32_t>(record.size());
    return true;
}

// The entry of `bytes` in blocks, each the smaller of its delta against `older` (when
// `base`, already digested, is given) and its ordinary block. `baseDone` is called once the
// base is no longer read.
bool PrepareBlocks(PakDictionary* dictionary, std::uint32_t effort, const ArcDeltaFile& in,
                   const Facts& facts, const BaseRecord* base, std::span<const std::uint8_t> older,
                   std::span<const std::uint8_t> bytes, unsigned workers,
                   const std::function<void()>& baseDone, Prepared* out) {
    const bool hasBase = base != nullptr;
    const std::vector<std::uint8_t> record =
        hasBase ? EncodeBaseRecord(*base) : std::vector<std::uint8_t>{};
    const std::size_t records = bytes.size() / DATA_BLOCK_SIZE + 1;
    const std::size_t deltaBlocks = (bytes.size() + DATA_BLOCK_SIZE - 1) / DATA_BLOCK_SIZE;
    auto lengthOf = [&](std::size_t i) {
        return std::min<std::size_t>(DATA_BLOCK_SIZE, bytes.size() - i * DATA_BLOCK_SIZE);
    };

    // The codec fails only for memory. A file written whole for that would make another
    // archive than a run with more memory: the encoding is tried again on one thread (the
    // payloads do not depend on the threads, and each holds its coder's tables), and the entry
    // fails if that fails too.
    std::vector<std::vector<std::uint8_t>> payloads;
    bool encoded = false;
    if (hasBase && deltaBlocks > 0) {
        DeltaOptions options;
        options.threads = workers;
        encoded = DeltaEncode(older, bytes, options, &payloads);
        if (!encoded && workers > 1) {
            options.threads = 1;
            encoded = DeltaEncode(older, bytes, options, &payloads);
        }
        if (!encoded || payloads.size() != deltaBlocks) {
            errno = ENOMEM;
            return false;
        }
    }
    // The base is digested and encoded against: nothing more needs it.
    if (baseDone) baseDone();

    std::vector<Block> blocks(records);
    common::ForEachPart(records, workers, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (!Compress(dictionary, effort, bytes.data() + i * DATA_BLOCK_SIZE, lengthOf(i),
                          &blocks[i]))
                return;
    });
    // The compression service fails only for memory.
    for (const Block& b : blocks)
        if (!b) {
            errno = ENOMEM;
            return false;
        }

    // Every block takes whichever of the two is smaller.
    std::vector<Block> chosen(records);
    std::size_t saved = 0;
    for (std::size_t i = 0; encoded && i < deltaBlocks; ++i) {
        const std::vector<std::uint8_t>& p = payloads[i];
        const std::size_t ordinary = BlockBytes(blocks[i].get());
        if (p.size() > PAK_MAX_PAYLOAD || (!forceDelta && PAK_HEADER_SIZE + p.size() >= ordinary))
            continue;
        void* raw = nullptr;
        if (PakMakeDeltaBlock(p.data(), static_cast<std::uint32_t>(p.size()),
                              bytes.data() + i * DATA_BLOCK_SIZE,
                              static_cast<std::uint32_t>(lengthOf(i)), &raw) != PAK_OK) {
            errno = ENOMEM;
            return false;
        }
        chosen[i].reset(raw);
        saved += ordinary - std::min(ordinary, BlockBytes(raw));
    }
    payloads.clear();

    Prepared& p = *out;
    if (!PrepareHeads(dictionary, effort, in, facts, record, hasBase, &p)) return false;
    p.useDelta = hasBase &&
                 ((forceDelta && encoded) || saved > RECORDHEADER_SIZE + BlockBytes(p.base.get()));
    p.length = bytes.size();
    p.data = std::move(blocks);
    if (p.useDelta)
        for (std::size_t i = 0; i < records; ++i)
            if (chosen[i]) p.data[i] = std::move(chosen[i]);
    return true;
}

// The delta blocks of a stream entry, made on a thread of their own beside the stream once
// the stream's matching shows they may be needed, or here afterwards. The thread is joined
// before the pass goes.
class BlockPass {
  public:
    BlockPass(PakDictionary* dictionary, std::uint32_t effort, const ArcDeltaFile& in,
              const Facts& facts, const BaseRecord& base, std::span<const std::uint8_t> older,
              std::span<const std::uint8_t> bytes, unsigned workers)
        : dictionary_(dictionary),
          effort_(effort),
          in_(in),
          facts_(facts),
          base_(base),
          older_(older),
          bytes_(bytes),
          workers_(workers) {}
    BlockPass(const BlockPass&) = delete;
    BlockPass& operator=(const BlockPass&) = delete;
    ~BlockPass() {
        if (thread_.joinable()) thread_.join();
    }
    // Starts the pass on a thread of its own, unless started; run here when no thread can be.
    void Start() {
        if (started_) return;
        started_ = true;
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::exception&) {
            Run();
        }
    }
    // Runs the pass unless started and waits for it: true with the blocks in `out`.
    bool Finish(Prepared* out) {
        Start();
        if (thread_.joinable()) thread_.join();
        if (!ok_) errno = error_;
        if (ok_) *out = std::move(entry_);
        return ok_;
    }

  private:
    void Run() {
        try {
            errno = 0;
            ok_ = PrepareBlocks(dictionary_, effort_, in_, facts_, &base_, older_, bytes_, workers_,
                                {}, &entry_);
            error_ = ok_ ? 0 : (errno != 0 ? errno : ENOMEM);
        } catch (const std::exception&) {
            ok_ = false;
            error_ = ENOMEM;
        }
    }

    PakDictionary* dictionary_;
    std::uint32_t effort_;
    const ArcDeltaFile& in_;
    const Facts& facts_;
    const BaseRecord& base_;
    std::span<const std::uint8_t> older_, bytes_;
    unsigned workers_;
    bool started_ = false;
    bool ok_ = false;
    int error_ = 0;
    Prepared entry_;
    std::thread thread_;
};

// The blocks of a stream entry are tried only when both files, the suffix array of the base
// and the blocks fit in this (the batch's estimate, 5 bytes per base byte and 2 per new
// byte): a larger pair is kept as a stream, so that a pair of 1 GB files is made in at most
// 2 GiB.
constexpr std::uint64_t kMostForBlocks = std::uint64_t{1536} << 20;

// The entry of the file open in `target` against the one open in `old` as one delta stream,
// or as delta blocks when the stream is not at once the smaller and those are smaller still;
// both encoded from the files mapped once. False, with errno, when a file cannot be mapped
// or memory runs out.
bool PrepareStreamEntry(PakDictionary* dictionary, std::uint32_t effort, const ArcDeltaFile& in,
                        const Facts& facts, const WholeFile& target, const WholeFile& old,
                        BaseRecord base, unsigned workers, Prepared* out) {
    MappedFile newer, older;
    if (!newer.Map(target.fd()) || !older.Map(old.fd())) return false;
    DigestBytes(older.bytes(), &base);
    // The blocks name their base always.
    BaseRecord blockBase = base;
    blockBase.ownName = false;
    // A stream entry's base named as the entry is not spelt out.
    base.ownName = base.name == in.name;
    const std::vector<std::uint8_t> record = EncodeBaseRecord(base);

    // Every data record takes its header and a block head at least: a stream that takes less
    // than those of the file's blocks is the smaller at once. Otherwise the entry is made as
    // delta blocks too (or whole, when those do not pay), and the smaller one is kept; the
    // blocks start beside the stream's coding when its matching finds more new bytes than that.
    const std::uint64_t atOnce =
        (facts.meta.length / DATA_BLOCK_SIZE + 1) * (RECORDHEADER_SIZE + PAK_HEADER_SIZE);
    const bool tryBlocks =
        !forceDelta && 5 * older.bytes().size() + 2 * newer.bytes().size() <= kMostForBlocks;
    BlockPass blocks(dictionary, effort, in, facts, blockBase, older.bytes(), newer.bytes(),
                     workers);

    // As for blocks: memory that runs short on several threads is tried again on one.
    DeltaStreamOptions options;
    options.threads = workers;
    options.matched = [&](std::uint64_t changed) {
        if (tryBlocks && changed >= atOnce) blocks.Start();
    };
    // While the blocks may read the new file, its pages stay.
    if (!tryBlocks)
        options.spare = [&](std::uint64_t offset, std::uint64_t length) {
            newer.Spare(offset, length);
        };
    for (;;) {
        out->data.clear();
        out->pieces.clear();
        PieceSink sink(out);
        const DeltaResult rc = DeltaStreamEncode(older.bytes(), newer.bytes(), options, sink);
        if (rc == DELTA_OK && sink.Finish()) break;
        if (options.threads == 1) {
            errno = ENOMEM;
            return false;
        }
        options.threads = 1;
    }
    out->length = newer.bytes().size();
    out->stream = out->useDelta = true;
    if (!PrepareHeads(dictionary, effort, in, facts, record, true, out)) return false;
    if (!tryBlocks || DataCost(*out) < atOnce) return true;
    Prepared made;
    if (!blocks.Finish(&made)) return false;
    if (DataCost(made) <= DataCost(*out)) *out = std::move(made);
    return true;
}

// Reads the files of `in` and compresses and encodes every block on `workers` threads. Without
// a base file the entry is made whole; with one and `streams`, it is one delta stream where
// that is smaller than its delta blocks and than the file whole. The files are let go of
// before it returns.
bool Prepare(PakDictionary* dictionary, std::uint32_t effort, bool streams, const ArcDeltaFile& in,
             unsigned workers, Prepared* out) {
    const bool hasBase = in.baseFile != nullptr;
    if ((!hasBase && !in.tree) || in.source == nullptr || in.name == nullptr ||
        (hasBase && in.baseName == nullptr))
        return false;
    const std::size_t n = std::strlen(in.name);
    if (n > NAME_MAX_STORED || (in.tree && !AcceptableTreeName(in.name))) return false;
    BaseRecord base;
    if (hasBase) {
        base.name = in.baseName;
        if (EncodeBaseRecord(base).empty()) return false;
    }

    WholeFile target, old;
    if (!target.Open(HostPath(in.source))) return false;
    // The status as the file is found, before reading it can change its last access.
    Facts facts;
    facts.infoLength = BuildFileInfo(target.fd(), in.name, n, facts.info);
    struct stat st {};
    if (::fstat(target.fd(), &st) != 0) return false;
    facts.meta = FileMetaOf(st);
    if (hasBase && streams)
        return old.Open(HostPath(in.baseFile)) &&
               PrepareStreamEntry(dictionary, effort, in, facts, target, old, base, workers, out);
    if (!target.Read() || (hasBase && (!old.Open(HostPath(in.baseFile)) || !old.Read())))
        return false;
    if (hasBase) DigestBytes(old.bytes(), &base);
    return PrepareBlocks(
        dictionary, effort, in, facts, hasBase ? &base : nullptr, old.bytes(), target.bytes(),
        workers, [&] { old.Drop(); }, out);
}

bool Write(CurrentArchive& cur, const Prepared& p) {
    if (p.tree && !WriteRecord(cur, REC_FILE_META, kFileMetaSize, p.meta.get(), 0)) return false;
    if (p.useDelta && !WriteRecord(cur, REC_DELTA_BASE, p.baseLength, p.base.get(), 0))
        return false;
    if (!WriteRecord(cur, p.tree ? REC_TREE_ENTRY : REC_FILEINFO, p.infoLength, p.info.get(), 1))
        return false;
    for (std::size_t i = 0; p.stream && i < p.data.size(); ++i)
        if (!WriteRecord(cur, REC_DELTA_STREAM, p.pieces[i], p.data[i].get(),
                         i + 1 == p.data.size() ? 1 : 0))
            return false;
    for (std::size_t i = 0; !p.stream && i < p.data.size(); ++i) {
        const auto length = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(DATA_BLOCK_SIZE, p.length - i * DATA_BLOCK_SIZE));
        if (!WriteRecord(cur, REC_DATA, length, p.data[i].get(), length < DATA_BLOCK_SIZE ? 1 : 0))
            return false;
    }
    return std::fflush(cur.file.get()) == 0 && std::ferror(cur.file.get()) == 0;
}

// ---- several files at once ----
//
// Each file is encoded on a thread of its own with a share of the threads, several files at a
// time, the largest first; the entries are written in their order as each is ready, so the
// archive is the one adding them one by one writes. What is held is bounded twice: by the
// threads (each encoding thread holds its coder's tables), and by the bytes of the files being
// encoded (both files, the suffix array of the base and the blocks).

// What one encoding thread holds at most: its LZMA2 coder at 9e with its match finder.
constexpr std::uint64_t kThreadBytes = std::uint64_t{6} << 20;
// The memory the files being encoded may take at least.
constexpr std::uint64_t kMinBudget = std::uint64_t{96} << 20;
// The memory the threads' tables may take at least: eight threads.
constexpr std::uint64_t kMinTables = 8 * kThreadBytes;
// A file is encoded on a thread per so many of its blocks: several files are in flight, the
// parts of one that run on one thread (sorting its base, matching a stretch) beside the
// blocks of others.
constexpr std::uint64_t kBlocksPerThread = 3;
// Entries encoded ahead of the one being written wait in memory, compressed: so many at most,
// of at most so many bytes of files together, beyond the first.
constexpr std::size_t kAheadFiles = 64;
constexpr std::uint64_t kAheadBytes = std::uint64_t{256} << 20;

std::uint64_t SizeOf(const char* name) {
    struct stat st {};
    if (name == nullptr || ::stat(HostPath(name).c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

class Batch {
  public:
    Batch(std::span<const ArcDeltaFile> files, unsigned threads, int* deltas, ArcAddFn onFile,
          void* context)
        : files_(files), deltas_(deltas), onFile_(onFile), context_(context), slots_(files.size()) {
        std::uint64_t largestBase = 0, largestNeed = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            Slot& s = slots_[i];
            s.size = SizeOf(files[i].source);
            const std::uint64_t base = files[i].baseFile ? SizeOf(files[i].baseFile) : 0;
            // Both files, the suffix array (4 bytes per base byte) and the blocks.
            s.need = 5 * base + 2 * s.size;
            const std::uint64_t blocks = (s.size + DATA_BLOCK_SIZE - 1) / DATA_BLOCK_SIZE;
            s.want = common::ThreadsFor(
                threads, {.parts = (blocks + kBlocksPerThread - 1) / kBlocksPerThread});
            largestBase = std::max(largestBase, base);
            largestNeed = std::max(largestNeed, s.need);
        }
        // The threads' tables may take what the largest suffix array takes, which is let go of
        // before the blocks are encoded, and no less than kMinTables.
        free_ = common::ThreadsFor(
            threads, {.memory = std::max(kMinTables, 4 * largestBase), .perThread = kThreadBytes});
        for (Slot& s : slots_) s.want = std::min(s.want, free_);
        budget_ = std::max(kMinBudget, largestNeed);
    }
    ~Batch() {
        for (Slot& s : slots_)
            if (s.worker.joinable()) s.worker.join();
    }

    // 1 when every file was added and written.
    int Run(CurrentArchive& cur) {
        dictionary_ = cur.dictionaryInUse.get();
        effort_ = cur.effort;
        streams_ = cur.deltaStreams;
        bool all = true;
        for (next_ = 0; next_ < slots_.size(); ++next_) {
            Slot& s = slots_[next_];
            {
                std::unique_lock lock(mutex_);
                for (;;) {
                    StartWhatFits(lock);
                    if (s.state == Slot::kDone) break;
                    if (s.state == Slot::kWaiting && running_ == 0) {
                        // No thread could be started for it: it is encoded here.
                        s.state = Slot::kRunning;
                        running_ += 1;
                        free_ -= s.want;
                        held_ += s.need;
                        lock.unlock();
                        Encode(next_);
                        lock.lock();
                        continue;
                    }
                    changed_.wait(lock);
                }
            }
            if (s.worker.joinable()) s.worker.join();
            if (!s.ok && s.error == ENOMEM) EncodeAlone(next_);
            const bool added = s.ok && Write(cur, s.entry);
            if (!added) error_ = s.ok ? errno : s.error;
            s.entry = Prepared{};
            if (deltas_ != nullptr) deltas_[next_] = added && s.delta ? 1 : 0;
            if (!added) all = false;
            const bool goOn = onFile_ == nullptr || onFile_(next_, added ? 1 : 0, context_) != 0;
            // A write that failed may have left part of the entry: nothing can follow it.
            if (!goOn || (s.ok && !added)) {
                Stop();
                return 0;
            }
        }
        return all ? 1 : 0;
    }

    int error() const { return error_; }

  private:
    struct Slot {
        enum State { kWaiting, kRunning, kDone };
        std::uint64_t size = 0, need = 0;
        unsigned want = 1;
        State state = kWaiting;
        bool ok = false, delta = false;
        int error = 0;
        Prepared entry;
        std::thread worker;
    };

    // Starts, among the files that may be encoded ahead, the largest waiting ones that the free
    // threads and the budget allow; the files ahead of the one being written first.
    void StartWhatFits(std::unique_lock<std::mutex>&) {
        if (stopped_ || holding_) return;
        std::size_t end = next_;
        for (std::uint64_t bytes = 0; end < slots_.size() && end - next_ < kAheadFiles; ++end) {
            if (end > next_ && bytes + slots_[end].size > kAheadBytes) break;
            bytes += slots_[end].size;
        }
        for (;;) {
            std::size_t pick = end;
            for (std::size_t i = next_; i < end; ++i) {
                const Slot& s = slots_[i];
                if (s.state != Slot::kWaiting || s.want > free_) continue;
                if (running_ > 0 && held_ + s.need > budget_) continue;
                if (pick == end || s.size > slots_[pick].size) pick = i;
            }
            if (pick == end) return;
            Slot& s = slots_[pick];
            try {
                s.worker = std::thread([this, pick] { Encode(pick); });
            } catch (const std::exception&) {
                return;
            }
            s.state = Slot::kRunning;
            running_ += 1;
            free_ -= s.want;
            held_ += s.need;
        }
    }

    void Encode(std::size_t i) {
        Slot& s = slots_[i];
        bool ok = false;
        int error = 0;
        Prepared entry;
        try {
            errno = 0;
            ok = Prepare(dictionary_, effort_, streams_, files_[i], s.want, &entry);
            error = errno;
        } catch (const std::exception&) {
            error = ENOMEM;
        }
        std::lock_guard lock(mutex_);
        s.ok = ok;
        s.error = error;
        s.delta = ok && entry.useDelta;
        s.entry = std::move(entry);
        s.state = Slot::kDone;
        running_ -= 1;
        free_ += s.want;
        held_ -= s.need;
        changed_.notify_all();
    }

    // Encodes file `i` again, here, once the files encoded beside it are done, none started
    // meanwhile: memory that ran short while they held theirs must not make its entry fail
    // where a run with fewer of them at once would add it.
    void EncodeAlone(std::size_t i) {
        Slot& s = slots_[i];
        {
            std::unique_lock lock(mutex_);
            holding_ = true;
            changed_.wait(lock, [this] { return running_ == 0; });
            s.state = Slot::kRunning;
            running_ += 1;
            free_ -= s.want;
            held_ += s.need;
        }
        Encode(i);
        std::lock_guard lock(mutex_);
        holding_ = false;
    }

    // No more files are started; those being encoded finish and are dropped.
    void Stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }

    std::span<const ArcDeltaFile> files_;
    int* deltas_;
    ArcAddFn onFile_;
    void* context_;
    std::vector<Slot> slots_;
    std::size_t next_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned free_ = 1, running_ = 0;
    std::uint64_t held_ = 0, budget_ = 0;
    bool stopped_ = false;
    bool holding_ = false;  // no file is started while one is encoded alone
    int error_ = 0;
    PakDictionary* dictionary_ = nullptr;   // the archive's, or none
    std::uint32_t effort_ = kWriterEffort;  // the archive's
    bool streams_ = false;                  // the archive's: delta entries as streams
};

}  // namespace

int AddEntry(CurrentArchive& cur, const char* source, const char* name, const char* baseFile,
             const char* baseName, unsigned threads, int* delta, bool tree) {
    if (!cur.file || !cur.writing) return 0;
    Prepared entry;
    if (!Prepare(cur.dictionaryInUse.get(), cur.effort, cur.deltaStreams,
                 {source, name, baseFile, baseName, tree}, common::ThreadsFor(threads), &entry))
        return 0;
    if (delta != nullptr) *delta = entry.useDelta ? 1 : 0;
    return Write(cur, entry) ? 1 : 0;
}

int AddEntries(CurrentArchive& cur, std::span<const ArcDeltaFile> files, unsigned threads,
               int* deltas, ArcAddFn onFile, void* context) {
    if (!cur.file || !cur.writing) return 0;
    Batch batch(files, common::ThreadsFor(threads), deltas, onFile, context);
    const int added = batch.Run(cur);
    if (added != 1 && batch.error() != 0) errno = batch.error();
    return added;
}

void ForceDeltaBlocks(bool on) { forceDelta = on; }

ArcStatus Archive::AddEntry(const ArcDeltaFile& file, unsigned threads, int* delta) {
    // Memory that runs short ends the call; nothing is thrown past the interface.
    errno = 0;
    try {
        const bool tree = file.tree != 0;
        if (!tree && file.baseFile == nullptr) return {ArcCode::kWriteFailed, "no base file"};
        const int added = arc::AddEntry(state_, file.source, file.name, file.baseFile,
                                        file.baseName, threads, delta, tree);
        return WriteStatus(state_, added == 1, errno);
    } catch (const std::exception&) {
        return WriteStatus(state_, false, ENOMEM);
    }
}

ArcStatus Archive::AddEntries(std::span<const ArcDeltaFile> files, unsigned threads, int* deltas,
                              const AddCall& onFile) {
    errno = 0;
    try {
        const auto call = [](std::size_t index, int added, void* context) {
            return (*static_cast<const AddCall*>(context))(index, added != 0);
        };
        const int added = arc::AddEntries(state_, files, threads, deltas, onFile ? +call : nullptr,
                                          const_cast<AddCall*>(&onFile));
        return WriteStatus(state_, added == 1, errno);
    } catch (const std::exception&) {
        return WriteStatus(state_, false, ENOMEM);
    }
}

}  // namespace arc

namespace {
// The status of an Archive call as the C-style calls give it: 1 or 0, and errno ENOMEM when
// memory ran short (what an ArcAdd... call that failed otherwise left in errno stays).
int CStyle(const arc::ArcStatus& status) {
    if (status.code == arc::ArcCode::kNoMemory) errno = ENOMEM;
    return status.ok() ? 1 : 0;
}
}  // namespace

int ArcAddDeltaFile(const char* source, const char* name, const char* baseFile,
                    const char* baseName, unsigned threads, int* delta) {
    if (baseFile == nullptr) return 0;
    return CStyle(
        arc::DefaultArchive().AddEntry({source, name, baseFile, baseName, 0}, threads, delta));
}

int ArcAddDeltaFiles(const ArcDeltaFile* files, std::size_t count, unsigned threads, int* deltas,
                     ArcAddFn onFile, void* context) {
    if (files == nullptr && count > 0) return 0;
    arc::AddCall call;
    if (onFile != nullptr)
        call = [onFile, context](std::size_t index, bool added) {
            return onFile(index, added ? 1 : 0, context);
        };
    return CStyle(arc::DefaultArchive().AddEntries(std::span<const ArcDeltaFile>(files, count),
                                                   threads, deltas, call));
}
