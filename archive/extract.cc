#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "archive/base.h"
#include "archive/commit.h"
#include "common/names.h"
#include "compress/crc32.h"
#include "platform/os2.h"
#include "archive/output.h"
#include "compress/pak.h"
#include "archive/record.h"
#include "platform/signals.h"
#include "common/thread_pool.h"
#include "archive/tree.h"
#include "archive/walk.h"
#include "delta/stream.h"

namespace arc {
namespace {

using Result = RecordReader::Result;

// Buffers of one extraction call.
struct Buffers {
    std::unique_ptr<std::uint8_t[]> block = std::make_unique_for_overwrite<std::uint8_t[]>(PAK_MAX_BLOCK);
    std::unique_ptr<std::uint8_t[]> data = std::make_unique_for_overwrite<std::uint8_t[]>(PAK_MAX_INPUT);
    bool hasBase = false;  // the entry found comes behind a base record
    BaseRecord base;
    BaseFile baseFile;
    bool tree = false;  // the entry found is a tree entry
    FileMeta meta;
};

std::string ParentOf(const std::string& hostPath) {
    const std::size_t slash = hostPath.rfind('/');
    return slash == std::string::npos ? std::string(".") : hostPath.substr(0, slash);
}

// Tells the caller of the extraction in progress of a change.
void AnnounceChange(const CurrentArchive& cur, ArcChange change, const std::string& host,
                    bool folder) {
    if (cur.extractCalls == nullptr || !cur.extractCalls->changed) return;
    std::string outputName = Os2Form(host);
    if (folder) outputName += '\\';
    cur.extractCalls->changed(change, outputName.c_str());
}

// The stage's mark in `root`, once: it names at once the folders the check found missing
// there that are missing still, so that making them needs no further sync.
bool EnsureStageMark(CurrentArchive& cur, platform::Root& root) {
    if (cur.stageMarked) return true;
    std::vector<std::string> folders;
    if (cur.planRoot == &root) {
        for (const std::string& folder : cur.folderPlan.folders()) {
            if (root.Folder(folder) != nullptr || errno != ENOENT) continue;
            cur.markedFolders.insert(folder);
            folders.push_back(folder);
        }
    }
    if (!MarkStage(root, folders)) {
        cur.markedFolders.clear();
        return false;
    }
    cur.stageMarked = true;
    return true;
}

// Makes the folders from the root down to `hostDir`; while staging, under the stage's mark,
// each named in it before it is made, announced once made, and listed with the stage.
bool MakeTreeFolders(CurrentArchive& cur, platform::Root& root, const std::string& hostDir) {
    if (!cur.staging) {
        std::vector<std::string> made;
        return MakeFolders(root, hostDir, &made);
    }
    if (!EnsureStageMark(cur, root)) return false;
    return MakeFolders(
        root, hostDir, &cur.madeFolders,
        [&](const std::string& folder) {
            // One the mark did not name from the start (spelt otherwise than the check found
            // it) is added on its own.
            return cur.markedFolders.contains(folder) ||
                   (MarkFolder(root, folder) && cur.markedFolders.insert(folder).second);
        },
        [&](const std::string& folder) {
            AnnounceChange(cur, ARC_CHANGE_FOLDER_MADE, folder, true);
        });
}

// The root of a destination, where the stage is made; null when it cannot be opened.
platform::Root* StageRootOf(CurrentArchive& cur, const char* destination) {
    const std::string root = RootOf(destination);
    if (cur.staging && cur.stageRoot.empty()) cur.stageRoot = root;
    return RootAt(cur, root);
}

// Refuses the output name being unpacked because of what stands in the installation, `why` in a
// few words (null: the name itself is refused).
ArcExtractOutcome InTheWay(CurrentArchive& cur, const char* why) {
    cur.failure.error = 0;
    cur.failure.detail = why != nullptr ? why : "the name is refused";
    return ARC_BAD_NAME;
}

// A removal while staging: a temporary file beside the target reserves the name the target is
// kept under until the commit is done. Nothing to do when nothing is there.
ArcExtractOutcome StageRemoval(CurrentArchive& cur, const std::string& name, bool folder,
                               const char* destination) {
    // A failure from here on is one of a removal, until the removal is staged.
    cur.failure.removal = true;
    const std::string outputName = BuildTreeOutputName(name, destination);
    if (outputName.empty()) return InTheWay(cur, nullptr);
    platform::Root* root = StageRootOf(cur, destination);
    if (root == nullptr) return ARC_WRITE_FAILED;
    cur.currentOutput = outputName;
    const std::string host = cur.names.Find(outputName, root);
    if (const char* problem = TreePathProblem(*root, host)) return InTheWay(cur, problem);
    if (const char* problem = ReplaceProblem(*root, host, folder)) return InTheWay(cur, problem);
    // As the check does: later names of other case are not this one.
    cur.names.NoteRemoved(host);
    struct stat st{};
    if (!root->Lstat(host, &st)) {
        if (errno != ENOENT) return ARC_WRITE_FAILED;
        cur.failure.removal = false;
        return ARC_EXTRACTED;
    }
    if (folder != S_ISDIR(st.st_mode))
        return InTheWay(cur, folder ? "a file stands where a folder is to be removed"
                                    : "a directory stands where a file is to be removed");
    if (!EnsureStageMark(cur, *root)) return ARC_WRITE_FAILED;
    std::string chosen;
    const int fd = root->CreateTemporary(host, &chosen);
    if (fd < 0) return ARC_WRITE_FAILED;
    ::close(fd);
    cur.staged.Add(std::string(1, folder ? kFolderRemovalMark : kRemovalMark) + Os2Form(host),
                   common::ToTempSuffix(chosen));
    AnnounceChange(cur, ARC_CHANGE_REMOVED, host, folder);
    cur.failure.removal = false;
    return ARC_EXTRACTED;
}

// A folder record: the folder is made (and listed with the stage, to be removed with it), its
// mode and time set when the commit is done (at once, when not staging).
ArcExtractOutcome MakeFolder(CurrentArchive& cur, const FolderRecord& folder,
                             const char* destination) {
    const std::string outputName = BuildTreeOutputName(folder.name, destination);
    if (outputName.empty()) return InTheWay(cur, nullptr);
    platform::Root* root = StageRootOf(cur, destination);
    if (root == nullptr) return ARC_WRITE_FAILED;
    cur.currentOutput = outputName + "\\";
    const std::string host = cur.names.Find(outputName, root);
    if (const char* problem = TreePathProblem(*root, host + "/")) return InTheWay(cur, problem);
    const bool ok = MakeTreeFolders(cur, *root, host);
    if (cur.staging)
        cur.folderMeta.emplace_back(host, folder.meta);
    else if (ok)
        ApplyFolderMeta(*root, host, folder.meta);
    return ok ? ARC_EXTRACTED : ARC_WRITE_FAILED;
}

// Looks for the next entry (whose name matches `filter`, when given), the records in front of
// it walked as `walk` yields them. ARC_EXTRACTED when one was found, its information in `info`.
ArcExtractOutcome FindEntry(RecordWalker& walk, RecordReader& reader, CurrentArchive& cur,
                            const char* filter, const char* destination, Buffers& buf,
                            FileInfo* info) {
    // The block of a small record, read and expanded whole, then parsed by the walker.
    const auto parsed = [&] {
        std::uint32_t produced = 0;
        return reader.ReadBlock(walk.header(), buf.block.get()) == Result::kOk &&
               PakExpandIntoWith(cur.dictionaryInUse.get(), buf.block.get(), buf.data.get(), PAK_MAX_INPUT, &produced) == PAK_OK &&
               walk.Parse(std::span<const std::uint8_t>(buf.data.get(), produced)) == nullptr;
    };
    const WalkPayload& payload = walk.payload();
    for (;;) {
        const WalkEvent event = walk.Next();
        const RecordHeader& h = walk.header();
        switch (event) {
            case WalkEvent::kRefused: return ARC_DAMAGED;
            case WalkEvent::kEnd: return ARC_NO_ENTRY;
            case WalkEvent::kDictionaryPiece:
                if (reader.ReadBlock(h, buf.block.get()) != Result::kOk ||
                    !cur.dictionary.Add(buf.block.get(), buf.data.get(), h.lastFlag != 0,
                                        &cur.dictionaryInUse))
                    return ARC_DAMAGED;
                continue;
            case WalkEvent::kTreeHead:
                // Its flags, then its empty data record.
                if (!parsed()) return ARC_DAMAGED;
                cur.treeFlags = payload.treeFlags;
                if (walk.Next() != WalkEvent::kTreeHeadData || !parsed()) return ARC_DAMAGED;
                cur.treeHead = true;
                cur.names.SetExact((cur.treeFlags & ARC_TREE_EXACT_CASE) != 0);
                continue;
            case WalkEvent::kMeta:
            case WalkEvent::kBase:
                // Kept by the walker for the entry that must follow.
                if (!parsed()) return ARC_DAMAGED;
                continue;
            case WalkEvent::kTreeTop:
                if (!parsed()) return ARC_DAMAGED;
                // Only a commit in the current folder (mendkit's) sets it, last: unpacking
                // somewhere else leaves that folder alone.
                if (filter != nullptr || !cur.staging || RootOf(destination) != ".") continue;
                if (StageRootOf(cur, destination) == nullptr) return ARC_WRITE_FAILED;
                cur.folderMeta.emplace_back(".", payload.top);
                continue;
            case WalkEvent::kRemoval:
                if (!parsed()) return ARC_DAMAGED;
                if (filter != nullptr || !cur.staging) continue;  // only a commit removes
                if (const ArcExtractOutcome staged = StageRemoval(
                        cur, payload.removal, payload.removalWhat == kRemoveFolder, destination);
                    staged != ARC_EXTRACTED)
                    return staged;
                continue;
            case WalkEvent::kFolder:
                if (!parsed()) return ARC_DAMAGED;
                if (filter != nullptr) continue;
                if (const ArcExtractOutcome made = MakeFolder(cur, payload.folder, destination);
                    made != ARC_EXTRACTED)
                    return made;
                continue;
            case WalkEvent::kSignature:
            case WalkEvent::kOther:
                if (reader.SkipBlock(h) != Result::kOk) return ARC_DAMAGED;
                continue;
            case WalkEvent::kEntry: break;
            default: return ARC_DAMAGED;  // the walker yields no other here
        }
        if (reader.ReadBlock(h, buf.block.get()) != Result::kOk) return ARC_DAMAGED;
        std::uint32_t produced = 0;
        if (const std::uint32_t rc = PakExpandIntoWith(cur.dictionaryInUse.get(), buf.block.get(),
                                                       buf.data.get(), PAK_MAX_INPUT, &produced);
            rc != PAK_OK) {
            if (rc != PAK_ERR_MEMORY) return ARC_DAMAGED;
            errno = ENOMEM;
            return ARC_WRITE_FAILED;
        }
        if (walk.Parse(std::span<const std::uint8_t>(buf.data.get(), produced)) != nullptr)
            return ARC_DAMAGED;
        *info = payload.info;
        // An entry passed over here has its data passed over by the walker.
        if (filter == nullptr || common::SameNameFolded(filter, info->name)) {
            buf.tree = payload.tree;
            if (buf.tree) buf.meta = payload.meta;
            buf.hasBase = walk.entryHasBase();
            if (buf.hasBase) buf.base = payload.base;
            return ARC_EXTRACTED;
        }
    }
}

// Data blocks waiting to be expanded: read one after another, expanded side by side (a delta
// block's rebuilding, decoding the operations' LZMA above all, is most of an apply's work, and
// a large file's zstd blocks are most of its), written in order: a full batch of whole blocks
// is written while the next one expands. The first block in file order that fails decides, as
// it would one block at a time. A delta block's head was checked when it was read. Two batches
// of whole blocks are held at most, whatever the entry's size.
class BlockBatch {
  public:
    // Blocks expanded together: with the threads below, a few blocks each, and more of them
    // when none is a delta block (a whole block expands sooner).
    static constexpr std::size_t kBlocks = 16;
    static constexpr std::size_t kWholeBlocks = 32;
    static constexpr unsigned kThreads = 4;
    // Fewer jobs than these are done on this thread.
    static constexpr std::size_t kFewBlocks = 4;

    // Stored blocks with nothing to expand before them are written at once, while their bytes
    // are at hand.
    bool full() const { return !work_ || count_ >= (deltas_ ? kBlocks : kWholeBlocks); }
    // Where the next block is read to.
    std::uint8_t* Next() {
        if (count_ == slots_.size()) slots_.emplace_back();
        return slots_[count_].block.get();
    }
    // The block read to Next() is one to expand: a delta block (from the base) or a whole one.
    void Take(bool delta) {
        slots_[count_].delta = delta;
        if (delta) deltas_ = true;
        if (!delta) wholeEnd_ = count_ + 1;
        if (delta || PakMethod(slots_[count_].block.get()) != PAK_METHOD_STORED) work_ = true;
        ++count_;
    }
    // Forgets the blocks taken; those waiting stay.
    void Clear() {
        count_ = wholeEnd_ = 0;
        deltas_ = work_ = false;
    }
    // Forgets every block, those waiting too.
    void ClearAll() {
        Clear();
        ready_ = 0;
    }

    // Expands the blocks taken and hands each to write(data, length, crc), in order: a whole
    // block with `dictionary`, a delta block from `base`. ARC_EXTRACTED, or what stopped it;
    // running out of memory in a run of delta blocks throws as it would here.
    template <class Sink>
    ArcExtractOutcome Flush(const PakDictionary* dictionary, BaseFile& base, Sink&& write) {
        return FlushFirst(count_, dictionary, base, write);
    }
    // The same for a batch that is full, ahead of the entry's end: a batch of whole blocks
    // may wait to be written until the next is expanded.
    template <class Sink>
    ArcExtractOutcome FlushFull(const PakDictionary* dictionary, BaseFile& base, Sink&& write) {
        return FlushFirst(count_, dictionary, base, write, true);
    }
    // On the way out of an entry for a reason found later in the file: the blocks up to the
    // last whole one, which one at a time would have been written before that reason was
    // found; delta blocks behind it wait for a batch, which never comes.
    template <class Sink>
    ArcExtractOutcome FlushBeforeLeaving(const PakDictionary* dictionary, BaseFile& base,
                                         Sink&& write) {
        return FlushFirst(wholeEnd_, dictionary, base, write);
    }

  private:
    struct Slot {
        std::unique_ptr<std::uint8_t[]> block =
            std::make_unique_for_overwrite<std::uint8_t[]>(PAK_MAX_BLOCK);
        std::unique_ptr<std::uint8_t[]> data =
            std::make_unique_for_overwrite<std::uint8_t[]>(PAK_MAX_INPUT);
        bool delta = false;
        std::uint32_t produced = 0;
        bool sound = false;         // a delta block rebuilt
        std::uint32_t rc = PAK_OK;  // a whole block's expansion
        bool noMemory = false;      // either ran short of memory
    };

    // Expands and writes the first `n` blocks taken, after the whole blocks waiting from the
    // batch before; the batch is empty afterwards. With `pipelined`, a batch of whole blocks
    // is only expanded, while those waiting are written, and then waits in their place.
    template <class Sink>
    ArcExtractOutcome FlushFirst(std::size_t n, const PakDictionary* dictionary, BaseFile& base,
                                 Sink&& write, bool pipelined = false) {
        // Stored blocks only are copied here: threads would only move their bytes about.
        const bool work = work_;
        pipelined = pipelined && work && !deltas_ && n > 1;
        Clear();
        std::size_t waiting = std::exchange(ready_, 0);
        if (!pipelined && waiting > 0) {
            if (const ArcExtractOutcome written = WriteOut(waiting_, waiting, true, base, write);
                written != ARC_EXTRACTED)
                return written;
            waiting = 0;
        }
        if (n == 0) return ARC_EXTRACTED;
        bool deltas = false;
        for (std::size_t i = 0; i < n; ++i) deltas = deltas || slots_[i].delta;
        // The base is held before delta blocks are rebuilt; when it cannot be, the blocks in
        // front of the first delta block are still written.
        const bool held = !deltas || base.Hold();
        ArcExtractOutcome waitingWritten = ARC_EXTRACTED;
        int waitingError = 0;
        // The whole blocks waiting are the first job, which this thread, waking the others,
        // comes to first most of the time.
        const std::size_t first = waiting > 0 ? 1 : 0;
        const auto expand = [&](std::size_t job) {
            if (job < first) {
                waitingWritten = WriteOut(waiting_, waiting, true, base, write);
                waitingError = errno;
                return;
            }
            Slot& slot = slots_[job - first];
            slot.noMemory = false;
            try {
                if (slot.delta)
                    slot.sound = held && ExpandDeltaBlock(slot.block.get(), base, slot.data.get(),
                                                          &slot.produced);
                else
                    slot.rc = PakExpandIntoWith(dictionary, slot.block.get(), slot.data.get(),
                                                PAK_MAX_INPUT, &slot.produced);
            } catch (const std::bad_alloc&) {
                slot.noMemory = true;
            }
        };
        const std::size_t jobs = first + n;
        // A few blocks are expanded here: waking the threads would cost more than they save,
        // and no thread is started for a file of a few blocks.
        if (jobs < kFewBlocks || !work)
            for (std::size_t i = 0; i < jobs; ++i) expand(i);
        else
            common::ForEachOnKeptThreads(jobs, common::ThreadsFor(kThreads) - 1, expand);
        if (waitingWritten != ARC_EXTRACTED) {
            errno = waitingError;
            return waitingWritten;
        }
        if (pipelined) {
            std::swap(slots_, waiting_);
            ready_ = n;
            return ARC_EXTRACTED;
        }
        return WriteOut(slots_, n, held, base, write);
    }

    // Hands the first `n` of `slots`, expanded, to `write` in order; the first that failed
    // decides.
    template <class Sink>
    static ArcExtractOutcome WriteOut(const std::vector<Slot>& slots, std::size_t n, bool held,
                                      BaseFile& base, Sink&& write) {
        for (std::size_t i = 0; i < n; ++i) {
            const Slot& slot = slots[i];
            if (slot.delta) {
                if (!held) return base.Unchanged() ? ARC_DAMAGED : ARC_BASE_DIFFERS;
                // Delta blocks rebuilt together report memory running out before any other
                // failure among them.
                for (std::size_t j = i; j < n && slots[j].delta; ++j)
                    if (slots[j].noMemory) throw std::bad_alloc();
                // A block that passed the check and does not rebuild: the base changed since
                // (its status or bytes), or the patch is damaged.
                if (!slot.sound) return base.Unchanged() ? ARC_DAMAGED : ARC_BASE_DIFFERS;
            } else if (slot.noMemory || slot.rc != PAK_OK) {
                // Memory that runs out is no damage of the patch; the entry fails like a write.
                if (!slot.noMemory && slot.rc != PAK_ERR_MEMORY) return ARC_DAMAGED;
                errno = ENOMEM;
                return ARC_WRITE_FAILED;
            }
            // The block's bytes were found to have the CRC its head records.
            if (!write(slot.data.get(), slot.produced, PakDataCrc(slot.block.get())))
                return ARC_WRITE_FAILED;
        }
        return ARC_EXTRACTED;
    }

    std::vector<Slot> slots_;
    std::vector<Slot> waiting_;  // whole blocks expanded, to be written before the next
    std::size_t ready_ = 0;      // how many of them
    std::size_t count_ = 0;
    std::size_t wholeEnd_ = 0;  // the blocks up to the last whole one taken
    bool deltas_ = false;       // a delta block was taken
    bool work_ = false;         // a block was taken that is not stored
};

// Writes the data records of the entry just found. ARC_EXTRACTED once the record marked last
// was written.
template <class Sink>
ArcExtractOutcome WriteData(RecordWalker& walk, RecordReader& reader, const CurrentArchive& cur,
                            Buffers& buf, Sink&& write) {
    std::uint64_t total = 0;
    const auto ended = [&] {
        return !buf.tree || total == buf.meta.length ? ARC_EXTRACTED : ARC_DAMAGED;
    };
    // Blocks are expanded in batches, written in order.
    thread_local BlockBatch batch;
    const PakDictionary* dictionary = cur.dictionaryInUse.get();
    const auto flush = [&] { return batch.Flush(dictionary, buf.baseFile, write); };
    // What stops the entry before its end, unless a block read before it fails first.
    const auto leave = [&](ArcExtractOutcome outcome) {
        const ArcExtractOutcome flushed = batch.FlushBeforeLeaving(dictionary, buf.baseFile, write);
        return flushed != ARC_EXTRACTED ? flushed : outcome;
    };
    // However the entry ends, no block of it waits for the next.
    struct Clear {
        BlockBatch& batch;
        ~Clear() { batch.ClearAll(); }
    } clear{batch};
    for (;;) {
        if (platform::PendingSignal() != 0) return leave(ARC_INTERRUPTED);
        const WalkEvent next = walk.NextData();
        if (next == WalkEvent::kEntryEnd) {
            if (const ArcExtractOutcome flushed = flush(); flushed != ARC_EXTRACTED) return flushed;
            return ended();
        }
        if (next != WalkEvent::kData) return leave(ARC_DAMAGED);
        const RecordHeader& h = walk.header();
        std::uint8_t* block = batch.Next();
        if (reader.ReadBlock(h, block) != Result::kOk) return leave(ARC_DAMAGED);
        const bool delta = PakMethod(block) == PAK_METHOD_DELTA;
        if (delta) {
            // Its length is the one its head records, or it is damage found when rebuilt.
            if (!buf.baseFile.open() || PakCheck(block) != PAK_OK ||
                PakUncompressedLength(block) > PAK_MAX_INPUT)
                return leave(ARC_DAMAGED);
        } else if (PakUncompressedLength(block) > PAK_MAX_INPUT) {
            // A head no expansion accepts: damage once the blocks in front are written.
            batch.Take(false);
            if (const ArcExtractOutcome flushed = flush(); flushed != ARC_EXTRACTED) return flushed;
            return ARC_DAMAGED;
        }
        // A whole block expands to the length its head records, or fails when expanded.
        const std::uint32_t produced = PakUncompressedLength(block);
        batch.Take(delta);
        if (h.lastFlag != 0) {
            if (const ArcExtractOutcome flushed = flush(); flushed != ARC_EXTRACTED) return flushed;
        } else if (batch.full()) {
            if (const ArcExtractOutcome flushed = batch.FlushFull(dictionary, buf.baseFile, write);
                flushed != ARC_EXTRACTED)
                return flushed;
        }
        walk.Produced(produced);
        total += produced;
        if (h.lastFlag != 0) return ended();
    }
}

// A rebuilt file's bytes are gathered into writes of so many.
constexpr std::size_t kHeld = 256 << 10;
// Shorter runs of the base are written from the decoder's bytes: a copy call costs more.
constexpr std::uint64_t kShortest = 16 << 10;

// Rebuilds the file of the entry just found, whose data is a delta stream, from its base into
// `out`: the stream read from the entry's pieces as the decoder asks for them, the base's
// unchanged ranges copied within the kernel where it will. ARC_EXTRACTED once the whole file
// has the length the entry records and the length and CRC-32 the stream's head gives.
ArcExtractOutcome WriteStream(RecordWalker& walk, RecordReader& reader, const CurrentArchive& cur,
                              Buffers& buf, const FileInfo& info, OutputFile& out) {
    class Pieces final : public DeltaPieceSource {
      public:
        Pieces(RecordWalker& walk, RecordReader& reader, const CurrentArchive& cur, Buffers& buf)
            : walk_(walk), reader_(reader), cur_(cur), buf_(buf) {}
        ArcExtractOutcome failure() const { return failure_; }

      private:
        Piece Next() override {
            if (platform::PendingSignal() != 0) return Fail(ARC_INTERRUPTED);
            const WalkEvent next = walk_.NextData();
            if (next == WalkEvent::kEntryEnd) return Piece::kEnd;
            if (next != WalkEvent::kStreamPiece) return Fail(ARC_DAMAGED);
            std::uint32_t produced = 0;
            const RecordHeader& h = walk_.header();
            if (reader_.ReadBlock(h, buf_.block.get()) != Result::kOk ||
                PakCheck(buf_.block.get()) != PAK_OK ||
                PakMethod(buf_.block.get()) == PAK_METHOD_DELTA)
                return Fail(ARC_DAMAGED);
            if (const std::uint32_t rc =
                    PakExpandIntoWith(cur_.dictionaryInUse.get(), buf_.block.get(),
                                      buf_.data.get(), PAK_MAX_INPUT, &produced);
                rc != PAK_OK || produced != h.uncompressedLength) {
                if (rc == PAK_ERR_MEMORY) throw std::bad_alloc();
                return Fail(ARC_DAMAGED);
            }
            Hold(buf_.data.get(), produced);
            return Piece::kGot;
        }
        Piece Fail(ArcExtractOutcome why) {
            failure_ = why;
            return Piece::kFailed;
        }
        RecordWalker& walk_;
        RecordReader& reader_;
        const CurrentArchive& cur_;
        Buffers& buf_;
        ArcExtractOutcome failure_ = ARC_EXTRACTED;
    };
    // The bytes rebuilt, gathered into writes of some size; a run of the base copied within
    // the kernel once those before it are written.
    class Rebuilt final : public DeltaStreamOutput {
      public:
        Rebuilt(OutputFile& out, int base) : out_(out), base_(base) { held_.reserve(kHeld); }
        bool Write(std::span<const std::uint8_t> bytes) override {
            if (held_.size() + bytes.size() > kHeld && !Flush()) return false;
            if (bytes.size() >= kHeld) return Fail(out_.WriteBytes(bytes.data(), bytes.size()));
            held_.insert(held_.end(), bytes.begin(), bytes.end());
            return true;
        }
        Copy CopyBase(std::uint64_t offset, std::uint64_t length) override {
            if (refused_ || length < kShortest) return Copy::NOT_DONE;
            if (!Flush()) return Copy::FAILED;
            switch (out_.CopyFrom(base_, offset, length)) {
                case OutputFile::Copied::kDone:
                    return Copy::DONE;
                case OutputFile::Copied::kRefused:
                    refused_ = true;
                    return Copy::NOT_DONE;
                case OutputFile::Copied::kFailed:
                    break;
            }
            error_ = errno;
            return Copy::FAILED;
        }
        bool Flush() {
            const bool ok = Fail(out_.WriteBytes(held_.data(), held_.size()));
            held_.clear();
            return ok;
        }
        int error() const { return error_; }

      private:
        bool Fail(bool ok) {
            if (!ok) error_ = errno;
            return ok;
        }
        OutputFile& out_;
        int base_;
        bool refused_ = false;  // the kernel would not copy: the decoder's bytes are written
        int error_ = 0;
        std::vector<std::uint8_t> held_;
    };

    Pieces pieces(walk, reader, cur, buf);
    Rebuilt rebuilt(out, buf.baseFile.fd());
    DeltaStreamHead head;
    const DeltaResult rc = DeltaStreamDecode(pieces, buf.baseFile, rebuilt, &head);
    if (pieces.failure() != ARC_EXTRACTED) return pieces.failure();
    switch (rc) {
        case DELTA_OK:
            break;
        case DELTA_ERR_MEMORY:
            throw std::bad_alloc();
        case DELTA_ERR_OUTPUT:
            errno = rebuilt.error();
            return ARC_WRITE_FAILED;
        default:
            // A stream that passed the check and does not rebuild: the base changed since
            // (its status or bytes), or the patch is damaged.
            return buf.baseFile.Unchanged() ? ARC_DAMAGED : ARC_BASE_DIFFERS;
    }
    if (!rebuilt.Flush()) return ARC_WRITE_FAILED;
    // The length the entry records is the stream's.
    const EntryEnd recorded(info.status);
    if (buf.tree ? head.length != buf.meta.length
                 : !recorded.unknown() && head.length != recorded.size())
        return ARC_DAMAGED;
    out.SetCrc(head.crc);
    return ARC_EXTRACTED;
}

// A temporary link beside the target: removed when destroyed unless released.
class TempLink {
public:
    explicit TempLink(platform::Root& root) : root_(root) {}
    ~TempLink() {
        const int saved = errno;  // the reason of the failure that led here
        platform::Place place;
        if (!path_.empty() && root_.Locate(path_, &place)) ::unlinkat(place.dir(), place.name.c_str(), 0);
        errno = saved;
    }
    // Makes the link, under a name of mendkit's temporaries (".mendkit-" and six characters).
    bool Make(const std::string& target, const std::string& linkTarget) {
        std::string chosen;
        if (root_.CreateTemporary(target, &chosen, linkTarget.c_str()) < 0) return false;
        suffix_ = common::ToTempSuffix(chosen);
        path_ = common::TempBeside(target, suffix_);
        return true;
    }
    const std::string& path() const { return path_; }
    const common::TempSuffix& suffix() const { return suffix_; }
    void Release() { path_.clear(); }

private:
    platform::Root& root_;
    std::string path_;
    common::TempSuffix suffix_{};
};

// A link entry: its target read and checked, the link made beside the target with the stored
// time, then staged (or, outside a stage, renamed into place).
ArcExtractOutcome ExtractLink(RecordWalker& walk, RecordReader& reader, CurrentArchive& cur,
                              Buffers& buf, platform::Root& root, const std::string& target) {
    std::string linkTarget;
    if (const ArcExtractOutcome read = WriteData(walk, reader, cur, buf,
                                                 [&](const std::uint8_t* data, std::size_t length, std::uint32_t) {
                                                     if (length > ARC_LINK_TARGET_MAX - linkTarget.size())
                                                         return false;
                                                     linkTarget.append(reinterpret_cast<const char*>(data), length);
                                                     return true;
                                                 });
        read != ARC_EXTRACTED)
        return read == ARC_WRITE_FAILED ? ARC_DAMAGED : read;
    if (buf.hasBase || !AcceptableLinkTarget(linkTarget)) return ARC_DAMAGED;
    if ((cur.treeFlags & ARC_TREE_OUTSIDE_LINKS) == 0 && HostLinkLeaves(root, target, linkTarget))
        return InTheWay(cur, "the link leads outside the installation");
    TempLink link(root);
    if (!link.Make(target, linkTarget) || !ApplyMeta(root, link.path(), buf.meta)) return ARC_WRITE_FAILED;
    cur.names.Note(target);
    if (cur.staging) {
        cur.staged.Add(Os2Form(target), link.suffix(), crc32::Of(linkTarget.data(), linkTarget.size()));
        link.Release();
        ++cur.unpackedEntries;
        return ARC_EXTRACTED;
    }
    platform::Place from, to;
    if (!root.Locate(link.path(), &from) || !root.Locate(target, &to) ||
        ::renameat(from.dir(), from.name.c_str(), to.dir(), to.name.c_str()) != 0)
        return ARC_WRITE_FAILED;
    link.Release();
    return ARC_EXTRACTED;
}

ArcExtractOutcome Extract(CurrentArchive& cur, const char* filter, const char* destination,
                          const ExtractCalls& calls) {
    if (!cur.file) return ARC_NOT_OPEN;
    std::FILE* f = cur.file.get();
    if (std::feof(f) || std::ferror(f)) return ARC_NO_ENTRY;

    RecordReader reader(f);
    const bool proving = cur.staging && cur.unpacking.active();
    if (proving) reader.Prove(&cur.unpacking);
    // What this call read counts towards the stage's proof however it ends.
    struct Count {
        CurrentArchive& cur;
        const RecordReader& reader;
        bool proving;
        ~Count() {
            if (proving) cur.unpackedBytes += reader.consumed();
        }
    } count{cur, reader, proving};
    // The walk goes on from where the last call left it; offsets are not needed here. Data
    // outside an entry is what is left of a record of a kind not known: passed over.
    cur.walk.Read(&reader, cur.signature, 0, RecordWalker::LooseData::kPassedOver);
    Buffers buf;
    FileInfo info;
    if (const ArcExtractOutcome found = FindEntry(cur.walk, reader, cur, filter, destination, buf, &info);
        found != ARC_EXTRACTED)
        return found;

    const std::string outputName =
        buf.tree ? BuildTreeOutputName(info.name, destination) : BuildOutputName(info.name, destination);
    if (outputName.empty()) return InTheWay(cur, nullptr);
    cur.currentOutput = outputName;
    platform::Root* root = StageRootOf(cur, destination);
    if (root == nullptr) return ARC_WRITE_FAILED;
    // A delta entry's base is opened and found as it was before anything is written; it is
    // read before the entry's file can replace it. A problem with it names the base.
    std::string baseName;
    const auto baseProblem = [&](ArcExtractOutcome outcome) {
        if (outcome == ARC_BASE_MISSING || outcome == ARC_BASE_DIFFERS) cur.currentOutput = baseName;
        return outcome;
    };
    if (buf.hasBase) {
        const char* baseFolder = cur.hasBaseFolder ? cur.baseFolder.c_str() : destination;
        baseName = BaseOutputName(buf.base.name, baseFolder);
        if (baseName.empty()) return InTheWay(cur, nullptr);
        platform::Root* baseRoot = RootAt(cur, RootOf(baseFolder));
        if (baseRoot == nullptr) return baseProblem(ARC_BASE_MISSING);
        switch (buf.baseFile.Open(*baseRoot, cur.names.Find(baseName, baseRoot), buf.base,
                                  &cur.bases)) {
            case BaseState::kSound: break;
            case BaseState::kMissing: return baseProblem(ARC_BASE_MISSING);
            case BaseState::kDiffers: return baseProblem(ARC_BASE_DIFFERS);
        }
    }

    if (calls.progress) calls.progress(outputName.c_str());

    // The file it replaces, found as the system finds names; a later entry whose name differs
    // only in case replaces the same file.
    const std::string target = cur.names.Find(outputName, root);
    if (buf.tree) {
        // The folders on the way: checked again (the check saw them), and made when missing.
        if (const char* problem = TreePathProblem(*root, target)) return InTheWay(cur, problem);
        if (!MakeTreeFolders(cur, *root, ParentOf(target))) return ARC_WRITE_FAILED;
    }
    if (buf.tree && IsLink(buf.meta)) return ExtractLink(cur.walk, reader, cur, buf, *root, target);
    // What finding the name saw of the file it replaces, looked at again by nothing since.
    platform::Lstatted seen;
    const bool knowsTarget = cur.names.LastStatus(target, root, &seen);
    OutputFile out;
    if (!out.Open(*root, target, knowsTarget ? &seen : nullptr)) return ARC_WRITE_FAILED;
    // A delta entry's data is a stream when its first record is a piece of one.
    RecordHeader first;
    const bool stream = buf.hasBase && reader.PeekHeader(&first) == Result::kOk &&
                        first.signature == cur.signature && first.recordType == REC_DELTA_STREAM;
    if (stream) {
        if (const ArcExtractOutcome outcome = WriteStream(cur.walk, reader, cur, buf, info, out);
            outcome != ARC_EXTRACTED)
            return baseProblem(outcome);
    } else if (const ArcExtractOutcome outcome =
                   WriteData(cur.walk, reader, cur, buf,
                             [&](const std::uint8_t* data, std::size_t length, std::uint32_t crc) {
                                 return out.Write(data, length, crc);
                             });
               outcome != ARC_EXTRACTED)
        return baseProblem(outcome);
    // A tree entry's mode bits and time in UTC stand in for what the status gives.
    const mode_t treeMode = static_cast<mode_t>(buf.meta.mode & 07777);
    const struct timespec times[2] = {
        {static_cast<time_t>(buf.meta.seconds), static_cast<long>(buf.meta.nanoseconds)},
        {static_cast<time_t>(buf.meta.seconds), static_cast<long>(buf.meta.nanoseconds)}};
    if (!out.Finish(std::span<const std::uint8_t, FILESTATUS3_SIZE>(info.status, FILESTATUS3_SIZE),
                    buf.tree ? &treeMode : nullptr, buf.tree ? times : nullptr))
        return ARC_WRITE_FAILED;
    cur.names.Note(target);
    if (cur.staging) {
        // Listed before it is handed over, so that it is removed with the stage even when
        // the list cannot grow.
        cur.staged.Add(Os2Form(target), out.Suffix(), out.Crc());
        out.Release();
        ++cur.unpackedEntries;
        return ARC_EXTRACTED;
    }
    return out.Place() ? ARC_EXTRACTED : ARC_WRITE_FAILED;
}

}  // namespace

ArcStatus Archive::ExtractEntry(const char* filter, const char* destination,
                                const ExtractCalls& calls) {
    CurrentArchive& cur = state_;
    cur.failure = Failure{};
    // The callbacks are this call's only.
    struct Calls {
        CurrentArchive& cur;
        ~Calls() { cur.extractCalls = nullptr; }
    } const scoped{cur};
    cur.extractCalls = &calls;
    try {
        cur.lastOutcome = Extract(cur, filter, destination, calls);
        // The reason the failing call gave; what was cleaned up after it kept errno as it was.
        if (cur.lastOutcome == ARC_WRITE_FAILED) cur.failure.error = errno;
    } catch (const std::bad_alloc&) {
        cur.lastOutcome = ARC_WRITE_FAILED;  // what was written of the entry is removed
        cur.failure.error = ENOMEM;
    }
    switch (cur.lastOutcome) {
        case ARC_EXTRACTED:
            return {};
        case ARC_NO_ENTRY:
            return {ArcCode::kNoEntry, "no entry"};
        case ARC_DAMAGED:
            return {ArcCode::kDamaged, "the archive is damaged"};
        case ARC_WRITE_FAILED:
            return {ArcCode::kWriteFailed,
                    "cannot write " + cur.currentOutput + ": " + std::strerror(cur.failure.error),
                    cur.failure.error};
        case ARC_BAD_NAME:
            return {ArcCode::kBadName, cur.failure.detail};
        case ARC_NOT_OPEN:
            return {ArcCode::kNotOpen, "no archive open"};
        case ARC_BASE_MISSING:
            return {ArcCode::kBaseMissing, "cannot read " + cur.currentOutput};
        case ARC_BASE_DIFFERS:
            return {ArcCode::kBaseDiffers, cur.currentOutput + " differs"};
        case ARC_INTERRUPTED:
            return {ArcCode::kInterrupted, "interrupted"};
    }
    return {ArcCode::kDamaged, "the archive is damaged"};
}

}  // namespace arc

namespace {
// The change callback the C-style calls set for the default archive.
ArcChangeFn changeFn = nullptr;
}  // namespace

void ArcSetChangeFn(ArcChangeFn fn) { changeFn = fn; }

int ArcExtractEntry(const char* filter, const char* destination, ArcProgressFn progress) {
    arc::ExtractCalls calls;
    if (progress != nullptr) calls.progress = progress;
    if (changeFn != nullptr) calls.changed = changeFn;
    return arc::DefaultArchive().ExtractEntry(filter, destination, calls).ok() ? 1 : 0;
}
