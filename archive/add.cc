// Adding files: entries are read in order, their blocks compressed on a pool of threads and
// written strictly in archive order, so the archive does not depend on the number of threads.
// A file is read a block at a time as slots for its blocks come free: what is held is a few
// blocks a thread, whatever the sizes of the files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "archive/entry_write.h"
#include "archive/record.h"
#include "archive/tree.h"
#include "common/endian.h"
#include "common/thread_pool.h"
#include "compress/pak.h"
#include "platform/os2.h"

static_assert(ARC_MAX_DICTIONARY == PAK_MAX_DICTIONARY);

namespace arc {
namespace {

constexpr std::uint32_t kMethod = PAK_COMPRESS;
constexpr unsigned kBlocksPerThread = 16;
constexpr std::size_t kWakeBacklog = 8;

using Block = DosMemory;

// Writes one record of type `type` carrying `block`, a block made from `length` bytes (the
// tree head is WriteRecord's).
bool WriteBlock(CurrentArchive& cur, std::uint16_t type, std::uint32_t length, const void* block,
                std::uint8_t lastFlag) {
    RecordHeader h;
    h.signature = cur.signature;
    h.recordType = type;
    h.lastFlag = lastFlag;
    h.uncompressedLength = length;
    h.storedLength = static_cast<std::uint32_t>(PAK_HEADER_SIZE) + PakPayloadLength(block);
    std::uint8_t head[RECORDHEADER_SIZE];
    EncodeRecordHeader(h, head);
    std::FILE* out = cur.file.get();
    cur.recordsWritten = true;
    return std::fwrite(head, 1, sizeof head, out) == sizeof head &&
           std::fwrite(block, 1, h.storedLength, out) == h.storedLength;
}

// The allocation an information record states: the length rounded up to this, the cluster of
// the file systems releases are mostly built on (docs/format.md).
constexpr std::uint64_t kStatedCluster = 4096;

// The status the record stores: what the release holds, not what reading or copying it did.
// The creation and the last access are the last write (a copy, a checkout or an unpacking of
// the release gives its files new birth times, and reading them moves their last access on
// most mounts; archives of the same files must not differ), and the allocation follows from
// the length (a file system's own grows with preallocation and shrinks with compression, the
// bytes staying the same).
void AsReleased(int fd, std::uint8_t* status) {
    FILESTATUS3 fs = DecodeFileStatus3(
        std::span<const std::uint8_t, FILESTATUS3_SIZE>(status, FILESTATUS3_SIZE));
    fs.fdateCreation = fs.fdateLastWrite;
    fs.ftimeCreation = fs.ftimeLastWrite;
    fs.fdateLastAccess = fs.fdateLastWrite;
    fs.ftimeLastAccess = fs.ftimeLastWrite;
    struct stat st {};
    const std::uint64_t length =
        ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : fs.cbFile;
    const std::uint64_t rounded = (length + kStatedCluster - 1) / kStatedCluster * kStatedCluster;
    fs.cbFileAlloc = static_cast<std::uint32_t>(std::min<std::uint64_t>(rounded, 0xFFFFFFFFu));
    EncodeFileStatus3(fs, std::span<std::uint8_t, FILESTATUS3_SIZE>(status, FILESTATUS3_SIZE));
}

// Builds the information record of the file open as `fd` under the stored name `name` of `n`
// characters into `info`; its length.
std::uint32_t FileInfoOf(int fd, const char* name, std::size_t n, std::uint8_t* info) {
    const auto length = static_cast<std::uint32_t>(n + kFileInfoFixed);
    std::memset(info, 0, length);
    if (DosQueryFileInfo(fd, FIL_STANDARD, info, FILESTATUS3_SIZE) == NO_ERROR)
        AsReleased(fd, info);
    le::Store16(info + FILESTATUS3_SIZE, static_cast<std::uint16_t>(n + 1));
    std::memcpy(info + kFileInfoNameOffset, name, n);
    return length;
}

// One record on its way: its bytes, then its block. A job without a record type carries no
// record and only reports its file as failed.
//
// A job may instead stand for a whole file shorter than a block (`whole` names it): the
// compressing thread opens and reads it itself and makes all of its records (with `tree`, the
// metadata record of a tree entry first), which are written together. Small files come by the
// thousand, and opening and reading them one after another was most of the time of packing
// them.
struct Job {
    std::unique_ptr<std::uint8_t[]> input;  // DATA_BLOCK_SIZE bytes, once the slot is first used
    std::uint32_t length = 0;
    std::uint16_t type = 0;
    std::uint8_t lastFlag = 0;
    std::size_t file = 0;
    bool endsFile = false;
    bool done = false;
    std::uint32_t rc = PAK_OK;
    PakDictionary* dictionary = nullptr;   // the archive's, or none
    std::uint32_t effort = kWriterEffort;  // the archive's
    Block block;
    // For a whole file: its stored name and host path and room for its information record (all
    // set up by the writer's thread: nothing may be thrown on a compressing thread), the
    // record, and whether the file could be read as the file of less than a block it was. A
    // tree entry (`tree`) has its metadata record too, and its information record is its
    // REC_TREE_ENTRY.
    const char* whole = nullptr;
    bool tree = false;
    std::string path;
    std::unique_ptr<std::uint8_t[]> info;
    std::uint32_t infoLength = 0;
    Block infoBlock;
    std::uint8_t meta[kFileMetaSize] = {};
    Block metaBlock;
    bool unreadable = false;

    void Run() {
        if (whole != nullptr) {
            unreadable = !ReadWhole();
            if (unreadable) return;
            void* raw = nullptr;
            if (tree) {
                rc = PakCompressWith(dictionary, meta, kFileMetaSize, &raw, kMethod, effort);
                if (rc != PAK_OK) return;
                metaBlock.reset(raw);
            }
            rc = PakCompressWith(dictionary, info.get(), infoLength, &raw, kMethod, effort);
            if (rc != PAK_OK) return;
            infoBlock.reset(raw);
        }
        void* raw = nullptr;
        rc = PakCompressWith(dictionary, input.get(), length, &raw, kMethod, effort);
        if (rc == PAK_OK) block.reset(raw);
    }

  private:
    bool ReadWhole() {
        const common::UniqueFd source(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!source) return false;
        infoLength = FileInfoOf(source.get(), whole, std::strlen(whole), info.get());
        // A tree entry holds the length its metadata record states, read up to it.
        std::size_t want = DATA_BLOCK_SIZE;
        if (tree) {
            struct stat st {};
            if (::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
                st.st_size >= static_cast<off_t>(DATA_BLOCK_SIZE))
                return false;
            EncodeFileMeta(FileMetaOf(st), meta);
            want = static_cast<std::size_t>(st.st_size);
        }
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = ::read(source.get(), input.get() + got, want - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        length = static_cast<std::uint32_t>(got);
        // A file that grew to a block or more meanwhile would need more records than the job
        // has; a tree entry shorter than it states is none.
        return tree ? got == want : got < DATA_BLOCK_SIZE;
    }
};

using Pool = common::JobQueue<Job>;

}  // namespace

// The threads and the slots of the jobs on their way.
struct AddThreads::State {
    std::unique_ptr<Pool> pool;  // none: the jobs are done on the writer's thread
    std::vector<Job> jobs;
};

AddThreads::AddThreads(unsigned threads, bool fewer) : state_(std::make_unique<State>()) {
    while (threads > 1) {
        try {
            state_->pool = std::make_unique<Pool>(threads, kWakeBacklog);
            break;
        } catch (const std::system_error&) {
            if (!fewer) throw;
            threads /= 2;
        }
    }
    state_->jobs.resize(state_->pool ? std::size_t{kBlocksPerThread} * threads : 1);
}

AddThreads::~AddThreads() = default;

namespace {

// Takes jobs in archive order, has them compressed on `threads` and writes them in the same
// order. One writer at a time uses the threads.
class Writer {
  public:
    Writer(CurrentArchive& cur, AddThreads::State& threads, ArcAddFn onFile, void* context)
        : cur_(cur),
          onFile_(onFile),
          context_(context),
          jobs_(threads.jobs),
          pool_(threads.pool.get()) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() {
        // Nothing may still be compressing when the jobs go or are handed to the next writer.
        if (pool_)
            for (std::size_t i = 0; i < pending_; ++i) pool_->Wait(&Slot(i));
    }

    // The job for the next record, its slot free; null once writing has stopped.
    Job* Next() {
        if (pending_ == jobs_.size()) RetireOldest();
        if (stopped_) return nullptr;
        Job& job = Slot(pending_);
        if (!job.input) job.input = std::make_unique_for_overwrite<std::uint8_t[]>(DATA_BLOCK_SIZE);
        job.type = 0;
        job.lastFlag = 0;
        job.endsFile = false;
        job.rc = PAK_OK;
        job.block.reset();
        job.whole = nullptr;
        job.tree = false;
        job.infoBlock.reset();
        job.metaBlock.reset();
        job.unreadable = false;
        job.dictionary = cur_.dictionaryInUse.get();
        job.effort = cur_.effort;
        return &job;
    }
    // Whether files are read by the compressing threads.
    bool parallel() const { return pool_ != nullptr; }
    // Hands the job from Next() on.
    void Submit(Job* job) {
        ++pending_;
        if (job->type == 0) {
            job->done = true;
            return;
        }
        if (pool_) {
            pool_->Submit(job);
        } else {
            job->Run();
            job->done = true;
        }
    }
    // Reports `file` as failed in its place in the order; `stop` ends all writing there.
    void Fail(std::size_t file, bool stop) {
        Job* job = Next();
        if (job == nullptr) return;
        job->file = file;
        job->endsFile = stop;  // for a job without a record: whether writing stops
        Submit(job);
    }
    // Writes everything pending. True when every file was written and reported as added.
    bool Finish() {
        while (pending_ > 0) RetireOldest();
        return allAdded_ && !stopped_;
    }
    bool stopped() const { return stopped_; }
    // Why writing stopped: ENOMEM when a block could not be compressed (the service fails for
    // want of memory only), the error of the write that failed, or 0.
    int error() const { return error_; }

  private:
    void NoteFailure(std::uint32_t rc) {
        if (error_ == 0) error_ = rc != PAK_OK ? ENOMEM : errno;
    }
    Job& Slot(std::size_t i) { return jobs_[(first_ + i) % jobs_.size()]; }

    void RetireOldest() {
        Job& job = Slot(0);
        if (pool_ && job.type != 0) pool_->Wait(&job);
        first_ = (first_ + 1) % jobs_.size();
        --pending_;
        if (stopped_) return;
        if (job.type == 0 || job.unreadable) {
            // Nothing of the file was written: it is reported as not added.
            Report(job.file, false);
            if (job.type == 0 && job.endsFile) stopped_ = true;
            return;
        }
        if (job.whole != nullptr && (job.rc != PAK_OK ||
                                     (job.tree && !WriteRecord(cur_, REC_FILE_META, kFileMetaSize,
                                                               job.metaBlock.get(), 0)) ||
                                     !WriteRecord(cur_, job.tree ? REC_TREE_ENTRY : REC_FILEINFO,
                                                  job.infoLength, job.infoBlock.get(), 1))) {
            NoteFailure(job.rc);
            Report(job.file, false);
            stopped_ = true;
            return;
        }
        if (job.rc != PAK_OK ||
            !WriteRecord(cur_, job.type, job.length, job.block.get(), job.lastFlag)) {
            NoteFailure(job.rc);
            Report(job.file, false);
            stopped_ = true;
            return;
        }
        job.block.reset();
        if (job.endsFile) Report(job.file, true);
    }
    void Report(std::size_t file, bool added) {
        if (!added) allAdded_ = false;
        if (onFile_ != nullptr && onFile_(file, added ? 1 : 0, context_) == 0) {
            stopped_ = true;
            if (added) allAdded_ = false;  // the files behind it are not added
        }
    }

    CurrentArchive& cur_;
    ArcAddFn onFile_;
    void* context_;
    std::vector<Job>& jobs_;
    Pool* pool_;
    std::size_t first_ = 0, pending_ = 0;
    bool stopped_ = false;
    bool allAdded_ = true;
    int error_ = 0;
};

// Queues the records of one file, read from `source` and stored as `name`, a tree entry with
// `tree`. False when it failed; `*started` tells whether records of it were queued.
bool QueueFile(Writer& writer, const char* source, const char* name, std::size_t index, bool tree,
               bool* started) {
    *started = false;
    if (name == nullptr || source == nullptr) return false;
    const std::size_t n = std::strlen(name);
    // The reader holds the information record of a name up to NAME_MAX_STORED characters.
    if (n > NAME_MAX_STORED || (tree && !AcceptableTreeName(name))) return false;
    const std::string path = HostPath(source);
    struct stat st {};
    if (writer.parallel() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size < static_cast<off_t>(DATA_BLOCK_SIZE)) {
        Job* job = writer.Next();
        if (job == nullptr) return true;  // writing has stopped; nothing more is reported
        if (!job->info) job->info = std::make_unique_for_overwrite<std::uint8_t[]>(FILEINFO_MAX);
        job->path = path;
        job->whole = name;
        job->tree = tree;
        job->type = REC_DATA;
        job->lastFlag = 1;
        job->file = index;
        job->endsFile = true;
        writer.Submit(job);
        *started = true;
        return true;
    }
    common::UniqueFile file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    if (fstat(fileno(file.get()), &st) != 0 || S_ISDIR(st.st_mode) ||
        (tree && !S_ISREG(st.st_mode)))
        return false;

    Job* job = nullptr;
    if (tree) {
        job = writer.Next();
        if (job == nullptr) return true;  // writing has stopped; nothing more is reported
        job->type = REC_FILE_META;
        job->length = kFileMetaSize;
        EncodeFileMeta(FileMetaOf(st), job->input.get());
        job->file = index;
        writer.Submit(job);
        *started = true;
    }
    job = writer.Next();
    if (job == nullptr) return true;  // writing has stopped; nothing more is reported
    job->type = tree ? REC_TREE_ENTRY : REC_FILEINFO;
    job->length = FileInfoOf(fileno(file.get()), name, n, job->input.get());
    job->lastFlag = 1;
    job->file = index;
    writer.Submit(job);
    *started = true;
    // Every entry ends with a record marked last: a file whose length is a multiple of
    // DATA_BLOCK_SIZE, 0 included, ends with an empty one. A tree entry holds the length its
    // metadata record states: the file is read up to it, and one found shorter fails.
    std::uint64_t left = static_cast<std::uint64_t>(st.st_size);
    for (;;) {
        job = writer.Next();
        if (job == nullptr) return true;
        const std::size_t want =
            tree ? static_cast<std::size_t>(std::min<std::uint64_t>(left, DATA_BLOCK_SIZE))
                 : DATA_BLOCK_SIZE;
        const std::size_t got = std::fread(job->input.get(), 1, want, file.get());
        if (std::ferror(file.get()) || (tree && got < want)) return false;
        left -= std::min<std::uint64_t>(left, got);
        job->type = REC_DATA;
        job->length = static_cast<std::uint32_t>(got);
        job->lastFlag = got < DATA_BLOCK_SIZE ? 1 : 0;
        job->file = index;
        job->endsFile = got < DATA_BLOCK_SIZE;
        writer.Submit(job);
        if (job->endsFile) return true;
    }
}

int AddFiles(CurrentArchive& cur, const char* const* sources, const char* const* names,
             std::size_t count, unsigned threads, ArcAddFn onFile, void* context, bool tree,
             AddThreads* kept, bool* stopped) {
    if (stopped != nullptr) *stopped = true;
    if (!cur.file || !cur.writing || ((names == nullptr || sources == nullptr) && count > 0))
        return 0;
    // Threads that cannot be started and memory that runs short end the call with 0; nothing
    // is thrown past the library's interface.
    try {
        int error = 0;
        bool added = false;
        {
            // A tree entry is written on the threads that can be started, as a delta entry is.
            std::optional<AddThreads> own;
            if (kept == nullptr) kept = &own.emplace(threads, tree);
            Writer writer(cur, *kept->state(), onFile, context);
            for (std::size_t i = 0; i < count && !writer.stopped(); ++i) {
                bool started = false;
                if (!QueueFile(writer, sources[i], names[i], i, tree, &started))
                    writer.Fail(i, started);
            }
            added = writer.Finish();
            error = writer.error();
            if (stopped != nullptr) *stopped = writer.stopped();
        }
        // Set once the threads are joined, which may change errno.
        if (!added && error != 0) errno = error;
        return added ? 1 : 0;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return 0;
    } catch (const std::system_error&) {
        errno = EAGAIN;  // a thread could not be started
        return 0;
    } catch (const std::exception&) {
        errno = ENOMEM;
        return 0;
    }
}

// Writes the dictionary's pieces, one record per block, the last one flagged, compressed side
// by side. The dictionary is prepared for compressing by the first block of each level that
// uses it: a patch of small files needs only the level of short blocks.
bool WriteDictionary(CurrentArchive& cur, const std::uint8_t* bytes, std::size_t size) {
    const std::size_t pieces = (size + DATA_BLOCK_SIZE - 1) / DATA_BLOCK_SIZE;
    auto length = [&](std::size_t i) {
        return static_cast<std::uint32_t>(
            std::min<std::size_t>(DATA_BLOCK_SIZE, size - i * DATA_BLOCK_SIZE));
    };
    std::vector<Block> blocks(pieces);
    auto compress = [&](std::size_t i) {
        void* raw = nullptr;
        if (PakCompressPlain(bytes + i * DATA_BLOCK_SIZE, length(i), &raw, cur.effort) == PAK_OK)
            blocks[i].reset(raw);
    };
    common::ForEachPart(pieces, static_cast<unsigned>(pieces),
                        [&](std::size_t, std::size_t begin, std::size_t end) {
                            for (std::size_t i = begin; i < end; ++i) compress(i);
                        });
    for (std::size_t i = 0; i < pieces; ++i) {
        if (!blocks[i] ||
            !WriteBlock(cur, REC_DICTIONARY, length(i), blocks[i].get(), i + 1 == pieces ? 1 : 0))
            return false;
    }
    return true;
}

}  // namespace

bool WriteRecord(CurrentArchive& cur, std::uint16_t type, std::uint32_t length, const void* block,
                 std::uint8_t lastFlag) {
    const bool treeRecord = type == REC_FILE_META || type == REC_TREE_FOLDER ||
                            type == REC_TREE_REMOVE || type == REC_TREE_TOP;
    if (treeRecord && !cur.treeHead && !WriteTreeHead(cur)) return false;
    return WriteBlock(cur, type, length, block, lastFlag);
}

std::uint32_t BuildFileInfo(int fd, const char* name, std::size_t n, std::uint8_t* info) {
    return FileInfoOf(fd, name, n, info);
}

namespace {
// Calls an AddCall given as the context of an ArcAddFn.
int CallAdd(std::size_t index, int added, void* context) {
    return (*static_cast<const AddCall*>(context))(index, added != 0);
}
}  // namespace

ArcStatus AddWholeFiles(CurrentArchive& cur, const char* const* sources, const char* const* names,
                        std::size_t count, unsigned threads, const AddCall& onFile, bool tree,
                        AddThreads* kept, bool* stopped) {
    errno = 0;
    if (AddFiles(cur, sources, names, count, common::ThreadsFor(threads),
                 onFile ? CallAdd : nullptr, const_cast<AddCall*>(&onFile), tree, kept,
                 stopped) != 1)
        return WriteStatus(cur, false, errno);
    std::FILE* out = cur.file.get();
    const bool flushed = std::fflush(out) == 0 && std::ferror(out) == 0;
    if (!flushed && stopped != nullptr) *stopped = true;
    return WriteStatus(cur, flushed, errno);
}

ArcStatus Archive::AddFiles(const char* const* sources, const char* const* names, std::size_t count,
                            unsigned threads, const AddCall& onFile) {
    return AddWholeFiles(state_, sources, names, count, threads, onFile, false, nullptr, nullptr);
}

ArcStatus Archive::AddDictionary(const void* dictionary, std::size_t size) {
    CurrentArchive& cur = state_;
    if (!cur.file || !cur.writing || cur.recordsWritten || cur.hasDictionary)
        return {ArcCode::kNotOpen, "no archive is being written, or it holds records"};
    if (dictionary == nullptr || size == 0 || size > PAK_MAX_DICTIONARY)
        return {ArcCode::kWriteFailed, "no dictionary"};
    switch (PakMakeDictionary(dictionary, size, &cur.dictionaryInUse)) {
        case PAK_OK:
            break;
        case PAK_ERR_MEMORY:
            return {ArcCode::kNoMemory, "out of memory", ENOMEM};
        default:
            return {ArcCode::kWriteFailed, "no dictionary"};
    }
    errno = 0;
    if (!WriteDictionary(cur, static_cast<const std::uint8_t*>(dictionary), size)) {
        cur.dictionaryInUse.reset();
        return WriteStatus(cur, false, errno);
    }
    cur.hasDictionary = true;
    return {};
}

}  // namespace arc

int ArcAddFile(const char* name) {
    using namespace arc;
    // A file of one block has nothing to share out.
    struct stat st {};
    const bool large = name != nullptr && ::stat(HostPath(name).c_str(), &st) == 0 &&
                       st.st_size > static_cast<off_t>(DATA_BLOCK_SIZE);
    return AddFiles(DefaultArchive().state(), &name, &name, 1, large ? common::ThreadsFor(0) : 1,
                    nullptr, nullptr, false, nullptr, nullptr);
}

int ArcAddFiles(const char* const* names, std::size_t count, unsigned threads, ArcAddFn onFile,
                void* context) {
    using namespace arc;
    return ArcAddFilesFrom(names, names, count, threads, onFile, context);
}

int ArcAddFilesFrom(const char* const* sources, const char* const* names, std::size_t count,
                    unsigned threads, ArcAddFn onFile, void* context) {
    arc::AddCall call;
    if (onFile != nullptr)
        call = [onFile, context](std::size_t index, bool added) {
            return onFile(index, added ? 1 : 0, context);
        };
    return arc::DefaultArchive().AddFiles(sources, names, count, threads, call).ok() ? 1 : 0;
}

int ArcAddDictionary(const void* dictionary, std::size_t size) {
    return arc::DefaultArchive().AddDictionary(dictionary, size).ok() ? 1 : 0;
}
