// Reading an archive whole without extracting it: the check before applying, listing, testing.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "archive/archive.h"
#include "archive/base.h"
#include "compress/crc32.h"
#include "common/endian.h"
#include "platform/os2.h"
#include "archive/output.h"
#include "compress/pak.h"
#include "archive/proof.h"
#include "archive/record.h"
#include "platform/signals.h"
#include "common/temp_names.h"
#include "common/thread_pool.h"
#include "archive/tree.h"
#include "archive/walk.h"
#include "delta/stream.h"

namespace arc {
namespace {

class Scanner {
public:
    Scanner(CurrentArchive& cur, ArcScanMode mode, const char* destination, const ScanCalls& calls,
            ArcScanReport* report)
        : cur_(cur), f_(cur.file.get()), reader_(f_), mode_(mode), destination_(destination),
          calls_(calls), report_(report) {}
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    bool Run();

private:
    bool Damaged(std::uint64_t offset, const char* what) {
        report_->problem = ARC_SCAN_DAMAGED;
        report_->offset = offset;
        std::snprintf(report_->detail, sizeof report_->detail, "%s", what);
        return false;
    }
    bool NameProblem(ArcScanProblem problem, std::uint64_t offset, const std::string& name,
                     const char* what) {
        report_->problem = problem;
        report_->offset = offset;
        std::snprintf(report_->detail, sizeof report_->detail, "%s", what);
        std::snprintf(report_->outputName, sizeof report_->outputName, "%s", name.c_str());
        return false;
    }
    // The end of a sound archive: sound, unless a base was found missing or other.
    bool BaseOutcome() {
        SettleBases();
        if (baseProblem_ == ARC_SCAN_SOUND) return true;
        return NameProblem(baseProblem_, baseProblemAt_, baseProblemName_,
                           baseProblem_ == ARC_SCAN_BASE_MISSING ? "base is missing"
                                                                  : "base holds other content");
    }
    // The installation's host path: the destination's.
    // The destination, opened once: every look at the installation goes through it.
    platform::Root* root_ = nullptr;
    // What the destination's file system must carry, tried there once the patch is found
    // sound (FitsHere): the room the staged files take, a link, a mode and a time. Each is
    // named by the first entry that needs it.
    std::uint64_t freeBytes_ = UINT64_MAX, blockSize_ = 4096, stagedBytes_ = 0;
    std::string noRoomFor_, firstLink_, firstMode_;
    bool FitsHere();
    // A tree patch's head: its flags, then its empty data record.
    bool ScanTreeHead();
    // Where the stream stands: the reader counts what it takes, so no system call is needed.
    std::uint64_t Tell() const { return start_ + reader_.consumed(); }

    // Reads the block of a record just read and checks it as the mode asks; with
    // `expand`, or in ARC_SCAN_EXPAND mode, its bytes land in data_.
    bool CheckBlock(const RecordHeader& h, std::uint64_t at, bool expand, std::uint32_t* length);
    // Reads and expands the block of the small record just walked, and has the walker parse
    // it; a block that does not hold or that the walker refuses is damage.
    bool ParseWalked() {
        std::uint32_t produced = 0;
        if (!CheckBlock(walk_.header(), walk_.at(), true, &produced)) return false;
        if (const char* why = walk_.Parse(std::span<const std::uint8_t>(data_.get(), produced)))
            return Damaged(walk_.at(), why);
        return true;
    }
    bool Refused() { return Damaged(walk_.refusalAt(), walk_.refusal()); }
    bool ScanEntry();
    // The delta stream of the entry open, whose first piece the walker just yielded: every
    // piece's block checked and, when expanding with its base at hand, the file rebuilt (and
    // thrown away) to its length and CRC-32, which `head` then holds.
    bool ScanStream(ArcEntryInfo* entry, std::uint64_t at, DeltaStreamHead* head, bool* rebuilt);
    bool ScanFolder();
    bool ScanRemoval();
    bool CheckRemoval();
    bool ScanTop();
    // Whether a path of the patch clashes with one before it (tree.h, TreePaths); a clash is
    // named as `outputName`.
    bool AddPath(const std::string& stored, const std::string& outputName, std::uint64_t at,
                 bool folder, bool flat);
    // With a destination: whether a tree path can be written at `outputName`. A flat entry
    // (`flat`) may unpack onto the name of one before it, and then replaces it.
    bool CheckTreePath(const std::string& stored, const std::string& outputName, std::uint64_t at,
                       bool folder, bool flat = false);
    // With a destination: whether the entry's base is there as it was; the first that is not
    // is kept for the report, which any damage found later replaces.
    bool CheckBase(const BaseRecord& base, std::uint64_t at, std::string* outputName);
    // Hashes the bases waiting, side by side, and keeps the first problem in the archive's order.
    void SettleBases();
    void NoteBaseProblem(BaseState state, std::uint64_t at, const std::string& outputName);

    CurrentArchive& cur_;
    std::FILE* f_;
    RecordReader reader_;
    RecordWalker walk_;
    ArcScanMode mode_;
    const char* destination_;
    const ScanCalls& calls_;
    ArcScanReport* report_;
    std::unique_ptr<std::uint8_t[]> block_ = std::make_unique_for_overwrite<std::uint8_t[]>(PAK_MAX_BLOCK);
    std::unique_ptr<std::uint8_t[]> data_ = std::make_unique_for_overwrite<std::uint8_t[]>(PAK_MAX_INPUT);
    std::uint64_t start_ = 0;  // where the stream stood when the scan began
    std::uint64_t size_ = 0;
    DictionaryPieces pieces_;
    bool dictionary_ = false;  // the archive's dictionary was met and loaded
    // The entry being scanned: whether it has a base record, and the base when it is open.
    bool entryHasBase_ = false;
    BaseFile baseFile_;
    // A checking scan's bases waiting to be hashed, with where their records are and their
    // output names: a few at a time, hashed together.
    struct WaitingBase {
        BaseCheck check;
        std::uint64_t at;
        std::string outputName;
    };
    static constexpr std::size_t kBasesTogether = 8;
    static constexpr unsigned kHashingThreads = 4;
    std::vector<WaitingBase> waitingBases_;
    std::uint32_t deltaBlocks_ = 0;
    bool unrebuilt_ = false;
    ArcScanProblem baseProblem_ = ARC_SCAN_SOUND;
    std::uint64_t baseProblemAt_ = 0;
    std::string baseProblemName_;
    TreePaths paths_;
};

bool Scanner::CheckBlock(const RecordHeader& h, std::uint64_t at, bool expand,
                         std::uint32_t* length) {
    if (h.storedLength < PAK_HEADER_SIZE || h.storedLength > PAK_MAX_BLOCK)
        return Damaged(at, "record length out of bounds");
    if (at + RECORDHEADER_SIZE + h.storedLength > size_) return Damaged(at, "record cut short");
    if (reader_.ReadBlock(h, block_.get()) != RecordReader::Result::kOk)
        return Damaged(at, "block length does not match its record");
    // The payload checksum is checked in both modes: a payload that is damaged but happens
    // to expand to the recorded bytes is still damage, and the expanding scan must refuse
    // whatever the checking scan refuses.
    if (PakCheck(block_.get()) != PAK_OK) return Damaged(at, "block checksum does not match");
    if (PakNeedsDictionary(block_.get()) && !dictionary_)
        return Damaged(at, "block needs a dictionary the archive lacks");
    if (PakMethod(block_.get()) == PAK_METHOD_DELTA) {
        if (h.recordType != REC_DATA) return Damaged(at, "delta block outside an entry's data");
        if (!entryHasBase_) return Damaged(at, "delta block without its base record");
        ++deltaBlocks_;
        if (mode_ == ARC_SCAN_EXPAND && baseFile_.open()) {
            if (!ExpandDeltaBlock(block_.get(), baseFile_, data_.get(), length))
                return Damaged(at, "delta block does not rebuild to its recorded bytes");
        } else {
            *length = PakUncompressedLength(block_.get());
            unrebuilt_ = true;
        }
    } else if (expand || mode_ == ARC_SCAN_EXPAND) {
        if (const std::uint32_t rc = PakExpandIntoWith(cur_.dictionaryInUse.get(), block_.get(), data_.get(),
                                                       PAK_MAX_INPUT, length);
            rc != PAK_OK) {
            if (rc == PAK_ERR_MEMORY) throw std::bad_alloc();  // reported as ARC_SCAN_NO_MEMORY
            return Damaged(at, "block does not expand to its recorded bytes");
        }
    } else {
        *length = PakUncompressedLength(block_.get());
    }
    if ((h.recordType == REC_DATA || h.recordType == REC_DELTA_STREAM) &&
        h.uncompressedLength != *length)
        return Damaged(at, "record and block disagree on the length");
    return true;
}

bool Scanner::ScanEntry() {
    const RecordHeader infoHeader = walk_.header();
    const std::uint64_t at = walk_.at();
    if (!ParseWalked()) return false;
    const FileInfo& info = walk_.payload().info;
    const FileMeta& meta = walk_.payload().meta;
    const BaseRecord& base = walk_.payload().base;
    const std::string name(info.name);
    const bool tree = walk_.payload().tree;

    ArcEntryInfo entry;
    if (tree) {
        entry.tree = 1;
        entry.mode = meta.mode;
        entry.mtimeSeconds = meta.seconds;
        entry.mtimeNanoseconds = meta.nanoseconds;
    }
    entryHasBase_ = walk_.entryHasBase();
    const std::uint64_t baseAt = walk_.entryBaseAt(), metaAt = walk_.entryMetaAt();
    deltaBlocks_ = 0;
    unrebuilt_ = false;
    baseFile_.Close();
    std::string baseOutput;
    if (entryHasBase_) {
        entry.baseName = base.name.c_str();
        entry.baseLength = base.length;
        if (destination_ != nullptr) {
            if (!CheckBase(base, baseAt, &baseOutput)) return false;
            entry.baseOutputName = baseOutput.c_str();
        }
    }
    entry.name = name.c_str();
    entry.offset = at;
    std::memcpy(entry.status, info.status, FILESTATUS3_SIZE);
    entry.storedLength = RECORDHEADER_SIZE + infoHeader.storedLength;
    if (entryHasBase_) entry.storedLength += at - baseAt;  // the base record
    if (tree) entry.storedLength += at - metaAt - (entryHasBase_ ? at - baseAt : 0);

    const bool link = tree && IsLink(meta);
    if (link && entryHasBase_) return Damaged(at, "link with a base record");
    std::string outputName, targetName, targetHost, linkTarget;
    if (tree && !AcceptableTreeName(name))
        return NameProblem(ARC_SCAN_BAD_NAME, at, name, "tree path refused");
    // Without a destination a tree patch's paths are still checked against each other.
    if (destination_ == nullptr && tree && !AddPath(name, name, at, false, false)) return false;
    if (destination_ != nullptr) {
        outputName = tree ? BuildTreeOutputName(name, destination_) : BuildOutputName(name, destination_);
        if (outputName.empty()) return NameProblem(ARC_SCAN_BAD_NAME, at, name, "output name refused");
        if (!CheckTreePath(tree ? name : outputName.substr(outputName.rfind('\\') + 1), outputName, at,
                           false, !tree))
            return false;
        const std::string target = cur_.names.Find(outputName, root_);
        if (const char* problem = ReplaceProblem(*root_, target))
            return NameProblem(ARC_SCAN_IN_THE_WAY, at, outputName, problem);
        cur_.names.Note(target);
        targetName = Os2Form(target);
        targetHost = target;
        entry.outputName = outputName.c_str();
        entry.targetName = targetName.c_str();
        if (link && firstLink_.empty()) firstLink_ = outputName;
        if (tree && firstMode_.empty()) firstMode_ = outputName;
    }

    std::uint32_t running = 0xFFFFFFFFu;
    DeltaStreamHead head;
    bool streamRebuilt = false;
    for (;;) {
        const WalkEvent next = walk_.NextData();
        if (next == WalkEvent::kEntryEnd) break;
        if (next == WalkEvent::kRefused) return Refused();
        if (next == WalkEvent::kStreamPiece) {
            if (!ScanStream(&entry, at, &head, &streamRebuilt)) return false;
            break;
        }
        const RecordHeader& h = walk_.header();
        const std::uint64_t recordAt = walk_.at();
        std::uint32_t length = 0;
        // A link's target is read whatever the mode: it is checked before anything changes.
        if (!CheckBlock(h, recordAt, link, &length)) return false;
        if (link) {
            if (length > meta.length - linkTarget.size())
                return Damaged(at, "entry's data differs from its recorded length");
            linkTarget.append(reinterpret_cast<const char*>(data_.get()), length);
        }
        if (mode_ == ARC_SCAN_EXPAND && !unrebuilt_)
            running = crc32::Update(running, data_.get(), length);
        entry.dataLength += length;
        entry.storedLength += RECORDHEADER_SIZE + h.storedLength;
        ++entry.records;
    }
    const bool stream = walk_.entryIsStream();
    if (stream) {
        // The stream's head gives the file's length and CRC-32 once it is rebuilt; until then
        // the length is the one recorded.
        const EntryEnd& end = walk_.entryEnd();
        const std::uint64_t recorded = tree ? meta.length : end.size();
        if (streamRebuilt) {
            if (head.length != recorded && (tree || !end.unknown()))
                return Damaged(at, "entry's data differs from its recorded size");
            entry.dataLength = head.length;
            running = ~head.crc;
        } else {
            entry.dataLength = recorded;
            unrebuilt_ = true;
        }
    } else if (!walk_.entryEnd().SizeAgrees()) {
        return Damaged(at, "entry's data differs from its recorded size");
    }
    // Every staged file takes its room until the commit is done, beside the file it replaces.
    if (destination_ != nullptr && !link) {
        stagedBytes_ += (entry.dataLength + blockSize_ - 1) / blockSize_ * blockSize_;
        if (noRoomFor_.empty() && stagedBytes_ > freeBytes_) noRoomFor_ = outputName;
    }
    if (tree && entry.dataLength != meta.length)
        return Damaged(at, "entry's data differs from its recorded length");
    if (link) {
        if (!AcceptableLinkTarget(linkTarget)) return Damaged(at, "unusable link target");
        entry.link = 1;
        entry.linkTarget = linkTarget.c_str();
        if (destination_ != nullptr && (report_->treeFlags & ARC_TREE_OUTSIDE_LINKS) == 0 &&
            HostLinkLeaves(*root_, targetHost, linkTarget))
            return NameProblem(ARC_SCAN_IN_THE_WAY, at, outputName,
                               "the link leads outside the installation");
    }
    if (mode_ == ARC_SCAN_EXPAND) entry.dataCrc = ~running;
    entry.deltaRecords = deltaBlocks_;
    entry.rebuilt = mode_ == ARC_SCAN_EXPAND && !unrebuilt_ ? 1 : 0;
    if (entryHasBase_) ++report_->deltaEntries;
    if (unrebuilt_ && mode_ == ARC_SCAN_EXPAND) ++report_->unrebuiltEntries;
    entryHasBase_ = false;
    baseFile_.Close();

    ++report_->entries;
    report_->dataBytes += entry.dataLength;
    if (calls_.entry && calls_.entry(entry) == 0) {
        report_->problem = ARC_SCAN_STOPPED;
        report_->offset = at;
        return false;
    }
    return true;
}

bool Scanner::ScanStream(ArcEntryInfo* entry, std::uint64_t at, DeltaStreamHead* head,
                         bool* rebuilt) {
    // The pieces, read as the decoder asks for them (or all, when it is not run).
    class Pieces final : public DeltaPieceSource {
      public:
        Pieces(Scanner& scanner, ArcEntryInfo* entry, bool expand)
            : s_(scanner), entry_(entry), expand_(expand) {}
        // Reads every piece left, unexpanded.
        bool Drain() {
            std::uint8_t none[1];
            for (;;) {
                const std::ptrdiff_t n = Read(none);
                if (n <= 0) return n == 0;
            }
        }
        bool failed() const { return failed_; }

      private:
        Piece Next() override {
            if (!pending_) {
                const WalkEvent next = s_.walk_.NextData();
                if (next == WalkEvent::kEntryEnd) return Piece::kEnd;
                if (next == WalkEvent::kRefused) return Fail(s_.Refused());
            }
            pending_ = false;
            const RecordHeader& h = s_.walk_.header();
            std::uint32_t length = 0;
            if (!s_.CheckBlock(h, s_.walk_.at(), expand_, &length)) return Fail(false);
            entry_->storedLength += RECORDHEADER_SIZE + h.storedLength;
            ++entry_->records;
            ++entry_->deltaRecords;
            Hold(s_.data_.get(), expand_ ? length : 0);
            return Piece::kGot;
        }
        Piece Fail(bool) {
            failed_ = true;
            return Piece::kFailed;
        }
        Scanner& s_;
        ArcEntryInfo* entry_;
        bool expand_;
        bool pending_ = true;  // the first piece's header was read by the walker
        bool failed_ = false;
    };
    // Rebuilt while it is checked, so that every piece is read once, when its base is there.
    if (mode_ != ARC_SCAN_EXPAND || !baseFile_.open()) {
        Pieces pieces(*this, entry, false);
        *rebuilt = false;
        return pieces.Drain();
    }
    // What the decoder rebuilds is only checked: nothing is kept.
    class Discard final : public DeltaStreamOutput {
      public:
        bool Write(std::span<const std::uint8_t>) override { return true; }
        Copy CopyBase(std::uint64_t, std::uint64_t) override { return Copy::DONE; }
    } discard;
    Pieces pieces(*this, entry, true);
    const DeltaResult rc = DeltaStreamDecode(pieces, baseFile_, discard, head);
    if (pieces.failed()) return false;
    if (rc == DELTA_ERR_MEMORY) throw std::bad_alloc();  // reported as ARC_SCAN_NO_MEMORY
    if (rc != DELTA_OK) return Damaged(at, "delta stream does not rebuild to its recorded file");
    *rebuilt = true;
    return true;
}

bool Scanner::ScanFolder() {
    const std::uint64_t at = walk_.at();
    if (!ParseWalked()) return false;
    const FolderRecord& folder = walk_.payload().folder;
    if (calls_.folder)
        calls_.folder(folder.name.c_str(), folder.meta.mode, folder.meta.seconds,
                      folder.meta.nanoseconds);
    if (destination_ == nullptr) return AddPath(folder.name, folder.name, at, true, false);
    const std::string outputName = BuildTreeOutputName(folder.name, destination_);
    if (outputName.empty()) return NameProblem(ARC_SCAN_BAD_NAME, at, folder.name, "output name refused");
    if (firstMode_.empty()) firstMode_ = outputName + "\\";
    return CheckTreePath(folder.name, outputName, at, true);
}

bool Scanner::ScanTop() {
    if (!ParseWalked()) return false;
    const FileMeta& top = walk_.payload().top;
    if (calls_.folder) calls_.folder("", top.mode, top.seconds, top.nanoseconds);
    return true;
}

bool Scanner::ScanRemoval() {
    if (CheckRemoval()) return true;
    // What stands in the way of a removal is named as one.
    if (report_->problem == ARC_SCAN_IN_THE_WAY) report_->removal = 1;
    return false;
}

bool Scanner::CheckRemoval() {
    const std::uint64_t at = walk_.at();
    if (!ParseWalked()) return false;
    const std::string& name = walk_.payload().removal;
    const std::uint8_t what = walk_.payload().removalWhat;
    if (const char* clash = paths_.AddRemoval(name, what == kRemoveFolder)) return Damaged(at, clash);
    if (calls_.removal) calls_.removal(name.c_str(), what == kRemoveFolder);
    if (destination_ == nullptr) return true;
    const std::string outputName = BuildTreeOutputName(name, destination_);
    if (outputName.empty()) return NameProblem(ARC_SCAN_BAD_NAME, at, name, "output name refused");
    const std::string host = cur_.names.Find(outputName, root_);
    if (const char* problem = TreePathProblem(*root_, host))
        return NameProblem(ARC_SCAN_IN_THE_WAY, at, outputName, problem);
    cur_.names.NoteRemoved(host);
    if (what == kRemoveFolder) {
        struct stat st{};
        if (root_->Lstat(host, &st) && !S_ISDIR(st.st_mode))
            return NameProblem(ARC_SCAN_IN_THE_WAY, at, outputName,
                               "a file stands where a folder is to be removed");
        if (const char* problem = ReplaceProblem(*root_, host, true))
            return NameProblem(ARC_SCAN_IN_THE_WAY, at, outputName, problem);
        return true;
    }
    if (const char* problem = ReplaceProblem(*root_, host))
        return NameProblem(ARC_SCAN_IN_THE_WAY, at, outputName, problem);
    return true;
}

bool Scanner::AddPath(const std::string& stored, const std::string& outputName, std::uint64_t at,
                      bool folder, bool flat) {
    switch (folder ? paths_.AddFolder(stored) : paths_.AddFile(stored, flat)) {
    case TreePaths::Clash::kNone:
        break;
    case TreePaths::Clash::kFileAndFolder:
        return NameProblem(ARC_SCAN_IN_THE_WAY, at, outputName,
                           "the patch puts a file where it needs a folder");
    case TreePaths::Clash::kOneName:
        return Damaged(at, "two paths of the patch on one name");
    case TreePaths::Clash::kRemovedAndWritten:
        return Damaged(at, "the patch removes a path it also writes");
    }
    return true;
}

bool Scanner::CheckTreePath(const std::string& stored, const std::string& outputName,
                            std::uint64_t at, bool folder, bool flat) {
    if (!AddPath(stored, outputName, at, folder, flat)) return false;
    if (stored.find('\\') == std::string::npos && !folder) return true;
    const std::string host = cur_.names.Find(outputName, root_);
    // The folder that holds it (a folder's own name is on the way to what it will hold): one
    // found missing before is made by the patch, and needs no second look.
    const std::string dir = folder ? host : host.substr(0, host.rfind('/'));
    if (cur_.folderPlan.Has(dir)) return true;
    if (const char* problem = TreePathProblem(*root_, folder ? host + "/" : host))
        return NameProblem(ARC_SCAN_IN_THE_WAY, at, outputName, problem);
    // Noted for the stage's mark; a folder that cannot be planned is marked as it is made.
    if (host.find('/') != std::string::npos) (void)cur_.folderPlan.Add(*root_, dir);
    return true;
}

bool Scanner::ScanTreeHead() {
    if (!ParseWalked()) return false;
    report_->treeFlags = walk_.payload().treeFlags;
    report_->treeHead = 1;
    const bool exact = (report_->treeFlags & ARC_TREE_EXACT_CASE) != 0;
    cur_.names.SetExact(exact);
    paths_.SetExact(exact);
    // Its empty data record, read at once.
    if (walk_.Next() == WalkEvent::kRefused) return Refused();
    return ParseWalked();
}

bool Scanner::CheckBase(const BaseRecord& base, std::uint64_t at, std::string* outputName) {
    *outputName = BaseOutputName(base.name, cur_.hasBaseFolder ? cur_.baseFolder.c_str() : destination_);
    if (outputName->empty())
        return NameProblem(ARC_SCAN_BAD_NAME, at, base.name, "base name refused");
    // A base is looked for below its folder only, never through a link that leads out.
    platform::Root* root = 
        RootAt(cur_, RootOf(cur_.hasBaseFolder ? cur_.baseFolder.c_str() : destination_));
    if (root == nullptr) {
        NoteBaseProblem(BaseState::kMissing, at, *outputName);
        return true;
    }
    const std::string host = cur_.names.Find(*outputName, root);
    if (mode_ != ARC_SCAN_EXPAND) {
        // Only an expanding scan reads from it: a checking one hashes it later, beside others.
        waitingBases_.push_back({StartBaseCheck(*root, host, base, &cur_.bases), at, *outputName});
        if (waitingBases_.size() == kBasesTogether) SettleBases();
        return true;
    }
    const BaseState state = baseFile_.Open(*root, host, base, &cur_.bases);
    if (state != BaseState::kSound) NoteBaseProblem(state, at, *outputName);
    return true;
}

// The first problem stays. Callers report in the archive's order, so it is also the one that
// stands earliest in the archive.
void Scanner::NoteBaseProblem(BaseState state, std::uint64_t at, const std::string& outputName) {
    if (baseProblem_ != ARC_SCAN_SOUND) return;
    baseProblem_ = state == BaseState::kMissing ? ARC_SCAN_BASE_MISSING : ARC_SCAN_BASE_DIFFERS;
    baseProblemAt_ = at;
    baseProblemName_ = outputName;
}

void Scanner::SettleBases() {
    // Memory that runs short throws here, reported as ARC_SCAN_NO_MEMORY.
    common::ForEachOnKeptThreads(waitingBases_.size(), common::ThreadsFor(kHashingThreads) - 1,
                                 [&](std::size_t i) { HashBase(waitingBases_[i].check); });
    for (WaitingBase& waiting : waitingBases_) {
        const BaseState state = FinishBaseCheck(waiting.check, &cur_.bases);
        if (state != BaseState::kSound) NoteBaseProblem(state, waiting.at, waiting.outputName);
    }
    waitingBases_.clear();
}

bool Scanner::FitsHere() {
    if (root_ == nullptr) return true;
    if (!noRoomFor_.empty()) {
        char what[96];
        std::snprintf(what, sizeof what, "no room: %llu bytes to stage, %llu free",
                      static_cast<unsigned long long>(stagedBytes_), static_cast<unsigned long long>(freeBytes_));
        return NameProblem(ARC_SCAN_IN_THE_WAY, 0, noRoomFor_, what);
    }
    if (firstLink_.empty() && firstMode_.empty()) return true;
    // Tried in the installation's folder, which then gets its times back: a check changes
    // nothing.
    struct stat top{};
    if (::fstat(root_->fd(), &top) != 0) return true;
    const auto untouched = [&] {
        struct stat now{};
        if (::fstat(root_->fd(), &now) != 0 || (now.st_mtim.tv_sec == top.st_mtim.tv_sec &&
                                                now.st_mtim.tv_nsec == top.st_mtim.tv_nsec))
            return;
        const struct timespec times[2] = {top.st_atim, top.st_mtim};
        ::futimens(root_->fd(), times);
    };
    const std::string probe = root_->Host("probe");
    std::string suffix;
    const auto removeProbe = [&] {
        platform::Place place;
        if (root_->Locate(root_->Host(common::TempName(suffix)), &place))
            ::unlinkat(place.dir(), place.name.c_str(), 0);
    };
    if (!firstLink_.empty()) {
        if (root_->CreateTemporary(probe, &suffix, "probe") < 0) {
            const int error = errno;
            untouched();
            return NameProblem(ARC_SCAN_IN_THE_WAY, 0, firstLink_,
                               (std::string("links cannot be made here: ") + std::strerror(error)).c_str());
        }
        removeProbe();
    }
    if (!firstMode_.empty()) {
        const common::UniqueFd file(root_->CreateTemporary(probe, &suffix));
        if (!file) {
            untouched();
            return true;  // a file that cannot be made is found by the stage, named
        }
        const struct timespec times[2] = {{1000000001, 0}, {1000000001, 0}};
        if (::fchmod(file.get(), 0750) != 0) {
            const int error = errno;
            removeProbe();
            untouched();
            return NameProblem(ARC_SCAN_IN_THE_WAY, 0, firstMode_,
                               (std::string("modes cannot be set here: ") + std::strerror(error)).c_str());
        }
        struct stat st{};
        if (::futimens(file.get(), times) != 0 || ::fstat(file.get(), &st) != 0 || st.st_mtim.tv_sec != 1000000001)
            report_->unkept |= ARC_UNKEPT_TIMES;
        if ((st.st_mode & 07777) != 0750) report_->unkept |= ARC_UNKEPT_MODES;
        removeProbe();
    }
    untouched();
    return true;
}

bool Scanner::Run() {
    struct stat st{};
    if (::fstat(fileno(f_), &st) != 0) return Damaged(0, "cannot read the archive");
    size_ = static_cast<std::uint64_t>(st.st_size);
    const off_t start = ftello(f_);
    if (start < 0) return Damaged(0, "cannot read the archive");
    start_ = static_cast<std::uint64_t>(start);
    if (destination_ != nullptr) {
        // Files are created in the destination and renamed there.
        root_ = RootAt(cur_, RootOf(destination_));
        cur_.planRoot = root_;
        if (root_ == nullptr)
            return NameProblem(ARC_SCAN_IN_THE_WAY, 0, destination_, "the folder cannot be opened");
        struct statvfs fsInfo{};
        if (::fstatvfs(root_->fd(), &fsInfo) == 0) {
            const std::uint64_t unit = fsInfo.f_frsize != 0 ? fsInfo.f_frsize : fsInfo.f_bsize;
            freeBytes_ = static_cast<std::uint64_t>(fsInfo.f_bavail) * unit;
            if (fsInfo.f_bsize != 0) blockSize_ = fsInfo.f_bsize;
        }
        if (const char* problem = ReplaceProblem(*root_, root_->path(), true))
            return NameProblem(ARC_SCAN_IN_THE_WAY, 0, destination_, problem);
    }
    // A patch opened for applying keeps the proof of what its check read.
    ReadProof proof;
    if (cur_.proving) {
        proof.Start(cur_.proofKey);
        reader_.Prove(&proof);
    }
    walk_.Read(&reader_, cur_.signature, start_);
    const auto sound = [&] {
        if (cur_.proving) cur_.checked = proof.Finish(Tell(), report_->entries);
        return true;
    };
    for (;;) {
        const std::uint64_t at = Tell();
        if (platform::PendingSignal() != 0) {
            report_->problem = ARC_SCAN_INTERRUPTED;
            report_->offset = at;
            return false;
        }
        const WalkEvent event = walk_.Next();
        const RecordHeader& h = walk_.header();
        switch (event) {
            case WalkEvent::kRefused: return Refused();
            case WalkEvent::kEnd: return BaseOutcome() && FitsHere() && sound();
            case WalkEvent::kMeta:
            case WalkEvent::kBase:
                // Kept by the walker for the entry that must follow.
                if (!ParseWalked()) return false;
                break;
            case WalkEvent::kFolder:
                if (!ScanFolder()) return false;
                break;
            case WalkEvent::kTreeHead:
                if (!ScanTreeHead()) return false;
                break;
            case WalkEvent::kRemoval:
                if (!ScanRemoval()) return false;
                break;
            case WalkEvent::kTreeTop:
                if (!ScanTop()) return false;
                break;
            case WalkEvent::kEntry:
                if (!ScanEntry()) return false;
                break;
            case WalkEvent::kDictionaryPiece: {
                // Loaded in either mode: information records are expanded even when checking.
                std::uint32_t length = 0;
                if (!CheckBlock(h, at, false, &length)) return false;
                report_->dictionaryStored += RECORDHEADER_SIZE + h.storedLength;
                if (!pieces_.Add(block_.get(), data_.get(), h.lastFlag != 0, &cur_.dictionaryInUse))
                    return Damaged(at, "unusable dictionary");
                if (!pieces_.Pending()) dictionary_ = true;
                break;
            }
            case WalkEvent::kSignature: {
                // Its content is the signing library's to judge; here it must be a sound
                // block, and the file's last record (the walker sees to that), or entries
                // could be added behind it. Unpacking passes over it unread, so the proof
                // leaves it out as well.
                reader_.Prove(nullptr);
                std::uint32_t length = 0;
                if (!CheckBlock(h, at, false, &length)) return false;
                if (walk_.Next() == WalkEvent::kRefused) return Refused();
                return BaseOutcome() && FitsHere() && sound();
            }
            case WalkEvent::kOther:
                if (at + RECORDHEADER_SIZE + h.storedLength > size_)
                    return Damaged(at, "record cut short");
                if (reader_.SkipBlock(h) != RecordReader::Result::kOk)
                    return Damaged(at, "cannot pass over record");
                break;
            default: return Damaged(at, "record out of place");  // the walker yields no other here
        }
    }
}

// A scan's problem as a status.
ArcStatus ScanStatus(const ArcScanReport& report) {
    std::string detail = report.detail;
    switch (report.problem) {
        case ARC_SCAN_SOUND:
            return {};
        case ARC_SCAN_DAMAGED:
            return {ArcCode::kDamaged, detail};
        case ARC_SCAN_BAD_NAME:
            return {ArcCode::kBadName, detail};
        case ARC_SCAN_IN_THE_WAY:
            return {ArcCode::kInTheWay, detail};
        case ARC_SCAN_STOPPED:
            return {ArcCode::kStopped, "stopped"};
        case ARC_SCAN_NOT_OPEN:
            return {ArcCode::kNotOpen, "no archive open for reading"};
        case ARC_SCAN_BASE_MISSING:
            return {ArcCode::kBaseMissing, detail};
        case ARC_SCAN_BASE_DIFFERS:
            return {ArcCode::kBaseDiffers, detail};
        case ARC_SCAN_INTERRUPTED:
            return {ArcCode::kInterrupted, "interrupted"};
        case ARC_SCAN_NO_MEMORY:
            return {ArcCode::kNoMemory, "out of memory"};
    }
    return {ArcCode::kDamaged, detail};
}

}  // namespace

ArcStatus Archive::Scan(ArcScanMode mode, const char* destination, const ScanCalls& calls,
                        ArcScanReport* report) {
    ArcScanReport local;
    if (report == nullptr) report = &local;
    *report = ArcScanReport{};
    CurrentArchive& cur = state_;
    if (!cur.file || cur.writing) {
        report->problem = ARC_SCAN_NOT_OPEN;
        return ScanStatus(*report);
    }
    std::FILE* f = cur.file.get();
    const off_t start = ftello(f);
    std::clearerr(f);
    cur.checked = ReadProof::Seal{};
    cur.folderPlan.Clear();
    cur.planRoot = nullptr;
    bool sound = false;
    try {
        sound = Scanner(cur, mode, destination, calls, report).Run();
    } catch (const std::bad_alloc&) {
        report->problem = ARC_SCAN_NO_MEMORY;
    }
    std::clearerr(f);
    if (start < 0 || fseeko(f, start, SEEK_SET) != 0) {
        report->problem = ARC_SCAN_DAMAGED;
        std::snprintf(report->detail, sizeof report->detail, "%s", "cannot read the archive");
        return ScanStatus(*report);
    }
    if (sound) return {};
    ArcStatus status = ScanStatus(*report);
    // A scan that is not sound always says why.
    if (status.ok()) status = {ArcCode::kDamaged, report->detail};
    return status;
}

ArcStatus Archive::OpenForReading(const char* name, ArcHeaderInfo* header) {
    Close();
    ArcHeaderInfo local;
    if (header == nullptr) header = &local;
    *header = ArcHeaderInfo{};
    const ArcStatus cannotOpen{ArcCode::kCannotOpen, "cannot open the archive"};
    if (name == nullptr || name[0] == '\0') return cannotOpen;
    common::UniqueFile probe(std::fopen(HostPath(name).c_str(), "rb"));
    if (!probe) return cannotOpen;
    std::uint8_t start[PATCHHEADER_SIZE + 2];
    const std::size_t got = std::fread(start, 1, sizeof start, probe.get());
    probe.reset();

    // A plain archive begins with its first record's signature; a patch file with a name,
    // which never begins with those two bytes.
    if (got >= 2 && le::Load16(start) == SIG_ARCHIVE) return Open(name, false);
    const ArcStatus neither{ArcCode::kNotPatch, "neither a patch nor an archive"};
    if (got < PATCHHEADER_SIZE || std::memchr(start, '\0', REF_PATH_SIZE) == nullptr)
        return neither;
    // Behind a patch's header stands a record of a patch, or nothing.
    if (got > PATCHHEADER_SIZE &&
        (got < PATCHHEADER_SIZE + 2 || le::Load16(start + PATCHHEADER_SIZE) != SIG_PATCH))
        return neither;
    header->isPatch = 1;
    std::memcpy(header->refPath, start, REF_PATH_SIZE);
    for (int slot = 0; slot < 3; ++slot)
        header->refCrc[slot] = le::Load32(start + REF_PATH_SIZE + 4 * slot);
    // The stream is opened as a patch would be, then placed behind its header.
    if (const ArcStatus opened = Open(name, false); !opened.ok()) return opened;
    CurrentArchive& cur = state_;
    cur.signature = SIG_PATCH;
    std::memcpy(cur.header, start, PATCHHEADER_SIZE);
    if (std::fseek(cur.file.get(), static_cast<long>(PATCHHEADER_SIZE), SEEK_SET) != 0) {
        Close();
        return cannotOpen;
    }
    return {};
}

}  // namespace arc

namespace {
// The removal and folder callbacks the C-style calls set for the default archive's scans.
ArcRemovalFn removalFn = nullptr;
void* removalContext = nullptr;
ArcFolderFn folderFn = nullptr;
void* folderContext = nullptr;
}  // namespace

void ArcScanRemovals(ArcRemovalFn onRemoval, void* context) {
    removalFn = onRemoval;
    removalContext = context;
}

void ArcScanFolders(ArcFolderFn onFolder, void* context) {
    folderFn = onFolder;
    folderContext = context;
}

int ArcScan(ArcScanMode mode, const char* destination, ArcEntryFn onEntry, void* context,
            ArcScanReport* report) {
    arc::ScanCalls calls;
    if (onEntry != nullptr)
        calls.entry = [onEntry, context](const ArcEntryInfo& entry) {
            return onEntry(&entry, context);
        };
    if (removalFn != nullptr)
        calls.removal = [fn = removalFn, c = removalContext](const char* path, bool folder) {
            fn(path, folder ? 1 : 0, c);
        };
    if (folderFn != nullptr)
        calls.folder = [fn = folderFn, c = folderContext](
                           const char* path, std::uint32_t bits, std::int64_t seconds,
                           std::uint32_t nanoseconds) { fn(path, bits, seconds, nanoseconds, c); };
    return arc::DefaultArchive().Scan(mode, destination, calls, report).ok() ? 1 : 0;
}

int ArcOpenForReading(const char* name, ArcHeaderInfo* header) {
    return arc::DefaultArchive().OpenForReading(name, header).ok() ? 1 : 0;
}
