// The state of one open archive, which its handle (archive.h) owns and the library's internal
// calls work on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/base.h"
#include "platform/beneath.h"
#include "common/endian.h"
#include "archive/mendarc.h"
#include "archive/names.h"
#include "archive/output.h"
#include "archive/proof.h"
#include "archive/record.h"
#include "archive/walk.h"
#include "archive/tree.h"

namespace arc {

// Finished entries waiting under their temporary names, in the order they were finished. A
// patch may stage very many, so each is kept as little as it can be: its output name (as the
// library spells it), a NUL, the six characters of its temporary name's suffix, from which
// both host paths follow, and the CRC-32 of what the stage wrote (a file's bytes, a link's
// target; 0 for a removal). Entries are packed into blocks that never move, so the list takes
// little more than its entries and is never copied while it grows.
class StageList {
public:
    void Add(std::string_view outputName, const common::TempSuffix& suffix,
             std::uint32_t crc = 0);
    // Calls fn(outputName, suffix, crc) for every entry, in order.
    template <class Fn>
    void ForEach(Fn fn) const {
        common::TempSuffix suffix{};
        for (const std::string& block : blocks_) {
            for (std::size_t at = 0; at < block.size();) {
                const std::string_view name(block.data() + at);
                at += name.size() + 1;
                block.copy(suffix.data(), kSuffixLength, at);
                at += kSuffixLength;
                const std::uint32_t crc =
                    le::Load32(reinterpret_cast<const std::uint8_t*>(block.data() + at));
                at += kCrcLength;
                fn(name, suffix, crc);
            }
        }
    }
    void Clear() { blocks_.clear(); }

private:
    static constexpr std::size_t kSuffixLength = common::kTempSuffixLength;
    static constexpr std::size_t kCrcLength = 4;
    static constexpr std::size_t kBlockSize = 64 << 10;
    std::vector<std::string> blocks_;
};

// A stage entry whose output name begins with this byte (never part of an output name) is a
// removal: its temporary file only reserves the name its target is kept under until the commit
// is done.
inline constexpr char kRemovalMark = '\x01';
// The same for a folder: it is moved to the reserved name and its kept content removed with it.
inline constexpr char kFolderRemovalMark = '\x02';

// What stood in the way of a commit, a recovery or an entry being unpacked: its name, the reason the call that failed
// gave (an errno value), whether it was a removal, and, where no call failed (a journal that
// cannot be taken as it stands), why in a few words.
struct Failure {
    std::string name;
    int error = 0;
    bool removal = false;
    std::string detail;
};

struct ExtractCalls;

struct CurrentArchive {
    common::UniqueFile file;            // none while no archive is open
    std::unique_ptr<char[]> buffer;     // the stream's buffer; outlives the stream
    std::uint16_t signature = 0;
    bool writing = false;
    bool recordsWritten = false;  // an archive being written holds a record
    bool hasDictionary = false;   // its dictionary record is written
    std::uint32_t effort = kWriterEffort;  // what its blocks are compressed with (SetLevel)
    bool deltaStreams = false;  // delta entries are written as streams (SetDeltaStreams)
    // Tree patches: the flags of the head (written ahead of the first tree record, or read),
    // and whether it is written or was met.
    std::uint32_t treeFlags = 0;
    bool treeHead = false;
    std::uint8_t header[PATCHHEADER_SIZE] = {};  // last read or written
    ArcExtractOutcome lastOutcome = ARC_NOT_OPEN;
    DictionaryPieces dictionary;  // being read, until its last piece
    RecordWalker walk;            // the records unpacked so far, walked from call to call
    // The dictionary the archive's blocks are compressed with (read or written); none before.
    std::shared_ptr<PakDictionary> dictionaryInUse;
    bool staging = false;
    StageList staged;
    // Tree patches: the folders the stage made (host paths, in the order made), the folders
    // whose stored mode and time are set once the commit is done (the installation's own
    // folder under its host path, set last), and the installation's host path (empty: the
    // folder of the first staged file).
    std::vector<std::string> madeFolders;
    std::vector<std::pair<std::string, FileMeta>> folderMeta;
    std::string stageRoot;
    bool stageMarked = false;  // the stage's mark is written in stageRoot (commit.h)
    // The folders the last check found missing below `planRoot` (the stage makes them), and
    // those of them the stage's mark records, written with the mark at once.
    FolderPlan folderPlan;
    platform::Root* planRoot = nullptr;
    std::set<std::string> markedFolders;
    Failure failure;  // of the last ArcCommitStage or ArcExtractEntry that failed
    // ArcSetBaseFolder: where delta entries' bases are looked up instead of the destination.
    bool hasBaseFolder = false;
    std::string baseFolder;
    NameFinder names;        // the files output names mean, for this archive
    CheckedBases bases;      // the delta entries' bases found sound while it is open
    // The folders entries are unpacked into and bases read from, by host path, each opened
    // once while the archive is open and reached only through its handle (beneath.h).
    std::map<std::string, std::unique_ptr<platform::Root>> roots;
    // The callbacks of the extraction in progress (Archive::ExtractEntry), for its length only.
    const ExtractCalls* extractCalls = nullptr;
    // The output name of the entry being unpacked, for the message when it fails.
    std::string currentOutput;
    // A patch opened for applying: what its check read, and what the stage has read since.
    bool proving = false;
    std::uint8_t proofKey[crypto_onetimeauth_KEYBYTES] = {};
    ReadProof::Seal checked;
    ReadProof unpacking;
    std::uint64_t unpackedBytes = 0;  // from where the records begin
    std::uint64_t unpackedEntries = 0;
};

// The folder `hostRoot` ("." the current one) as a Root of the archive `cur`, opened at its
// first use; null with errno set when it cannot be opened.
platform::Root* RootAt(CurrentArchive& cur, const std::string& hostRoot);
// The host path of the folder a destination (an OS/2 name; null: the current folder) means.
std::string RootOf(const char* destination);

// Removes every staged file of `cur` and ends its stage.
void DiscardStaged(CurrentArchive& cur);

}  // namespace arc
