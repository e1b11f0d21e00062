// The commit, step by step. Every staged file is complete, its status set and its writeback
// started when the commit begins.
//
//   1. journal  .mendkit-journal written beside them, naming each staged file, its target, the
//               name its old file will be kept under, the staged file's identity (device and
//               inode), and its length, status and CRC; not synced on its own
//   2. sync     one sync of each file system involved: every staged file's data and name and
//               the journal on the disk together. From here on the commit is finished or
//               undone, never left half way.
//   3. replace  per entry: the old file linked to its keep name, then the staged file renamed
//               onto the target
//   4. sync     the directory: the new names on the disk
//   5. clean    the kept old files and the journal removed
//
// A failing step before 3 removes the journal and the stage: nothing changed. A failing step
// in 3 or 4 adds a rollback record to the journal and undoes what was done. A run that finds a
// journal (the next mendkit run, `mendpack recover`) finishes the commit unless the journal
// holds the rollback record, or finishing fails, and then undoes it. Either way is idempotent:
// whether an entry's target already holds the new file is told by the identity the journal
// recorded, not by which names happen to exist, so a recovery cut short is simply run again.
//
// Power lost before the sync of step 2 was done may leave the journal whole but a staged file
// cut, empty, gone or with other bytes. Step 3 is taken only after that sync, so while no old
// file has been kept and no target holds its new file, recovery first checks every staged file
// against what the journal recorded: all sound, it syncs them (a run stopped without losing
// power may have them in memory only) and finishes; one not, it undoes the commit, which then
// has moved nothing. Once something moved, the sync was done and the staged files are sound.
#include "archive/commit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/beneath.h"
#include "compress/crc32.h"
#include "common/endian.h"
#include "platform/journal.h"
#include "archive/names.h"
#include "platform/os2.h"
#include "platform/steps.h"
#include "platform/sync.h"
#include "common/temp_names.h"
#include "common/thread_pool.h"
#include "archive/tree.h"

namespace arc {
namespace {

// Why a commit or recovery stopped where no call failed.
constexpr const char* kUnusableJournal = "the journal of an earlier run cannot be taken as it stands";
constexpr const char* kFolderSwapped = "a folder on the way was replaced while the patch was applied";

// Records what failed with the reason the call that has just failed gave; before anything else
// runs, since undoing a commit makes calls of its own.
void Fail(Failure* failed, const std::string& name, bool removal = false) {
    failed->error = errno;
    failed->name = name;
    failed->removal = removal;
    failed->detail.clear();
}

// Records what stood in the way where no call failed, with `why` in a few words.
void Refuse(Failure* failed, const char* why, const std::string& name) {
    failed->error = 0;
    failed->name = name;
    failed->removal = false;
    failed->detail = why;
}

// A journal or mark that cannot be read: the reason of the call that failed, or, where none
// did (it is no regular file, or not one of ours), that it cannot be taken as it stands.
void Unreadable(Failure* failed, const std::string& name) {
    if (errno != 0)
        Fail(failed, name);
    else
        Refuse(failed, kUnusableJournal, name);
}

// A name a journal or mark gives that cannot be reached: a link on the way that leads out of
// the installation is said as such, not as the EXDEV that the folder handles give for it.
void Unreachable(Failure* failed, const std::string& name) {
    if (errno == EXDEV)
        Refuse(failed, "a symbolic link on the way leads outside the installation", name);
    else
        Fail(failed, name);
}

// Record kinds of the journal. Each step of a commit is one record whose kind says what it
// does, so that commits of other kinds of steps can be recorded beside these.
constexpr std::uint16_t kStepReplace = 0x0101;  // a staged file replaces (or creates) a file
// The same, with the staged file's status and CRC: written before the sync that makes the
// staged files durable, so that recovery checks them before it may finish the commit.
constexpr std::uint16_t kStepReplaceChecked = 0x0106;
constexpr std::uint16_t kStepRemoveFolder = 0x0105;  // a folder removed, as a file is
constexpr std::uint16_t kStepRemove = 0x0104;   // a file removed: kept until the commit is done
constexpr std::uint16_t kStepFolder = 0x0102;   // the stage made a folder for the files
constexpr std::uint16_t kStepFolderStatus = 0x0103;  // a folder's mode and times, set at the end
constexpr std::uint16_t kMarkFolder = 0x0301;   // the stage mark: a folder about to be made
constexpr std::uint16_t kCommitted = 0x0201;    // every step is recorded; the commit begins
constexpr std::uint16_t kRollBack = 0x0202;     // the commit is to be undone
// A folder removed by moving what it held into a new folder under its keep name and removing
// it empty, where the file system cannot rename it (overlayfs, a folder of a lower layer).
// Written during the commit, behind kCommitted, before the first move.
constexpr std::uint16_t kFolderEmptied = 0x0107;

constexpr const char* kKeepSuffix = common::kKeepSuffix.data();
// Removing the kept old files: up to this many threads, one for every few files.
constexpr unsigned kCleaningThreads = 8;
constexpr std::size_t kKeptPerThread = 4;

// A staged file as the commit found it: what recovery must find before it finishes a commit
// whose sync may not have been completed.
struct StagedStatus {
    std::uint64_t length = 0;
    std::uint32_t crc = 0;  // of a file's bytes or a link's target
    std::uint32_t mode = 0, uid = 0, gid = 0;
    std::int64_t seconds = 0;  // modification time
    std::uint32_t nanoseconds = 0;
    bool operator==(const StagedStatus&) const = default;
};
constexpr std::size_t kStagedStatusSize = 36;

StagedStatus StatusOf(const struct stat& st, std::uint32_t crc) {
    StagedStatus s;
    s.length = static_cast<std::uint64_t>(st.st_size);
    s.crc = crc;
    s.mode = st.st_mode;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    s.seconds = st.st_mtim.tv_sec;
    s.nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    return s;
}

struct Replace {
    std::string target, staged, keep;  // host paths
    std::uint64_t device = 0, inode = 0;  // of the staged file
    bool hadOld = false;               // a file stood at the target when the journal was written
    std::string outputName;            // as the library spells it, for messages
    // A removal: the identity is the removed file's, `staged` only reserves the keep name.
    bool remove = false;
    bool folder = false;  // a removal of a folder: kept whole under the keep name
    // A replacement recorded with the staged file's status (kStepReplaceChecked).
    bool checked = false;
    StagedStatus status;
    // A folder removal done by emptying (kFolderEmptied): the folder made under the keep name,
    // and the removed folder's status, for putting it back.
    bool emptied = false;
    struct Away {
        std::uint64_t keepDevice = 0, keepInode = 0;
        std::uint32_t mode = 0, uid = 0, gid = 0;
        std::int64_t atime = 0, mtime = 0;
        std::uint32_t atimeNs = 0, mtimeNs = 0;
    } away;
};
constexpr std::size_t kAwaySize = 52;

bool Temporary(const char* name) { return common::IsTemporaryName(name); }

// The names in the folder `dir` (not "." and ".."); false when it cannot be read.
bool ListFolder(platform::Root& root, const std::string& dir, std::vector<std::string>* names) {
    common::UniqueFd fd(root.OpenDirectory(dir));
    if (!fd) return false;
    const common::UniqueDir d(::fdopendir(fd.get()));
    if (!d) return false;
    fd.Release();  // the stream's now
    while (const dirent* e = ::readdir(d.get())) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names->emplace_back(name);
    }
    return true;
}

// Whether the folder `dir` holds only what a commit keeps or reserves: it is empty once they go.
// When it holds more, errno is ENOTEMPTY, as removing it would give.
bool OnlyTemporaries(platform::Root& root, const std::string& dir) {
    std::vector<std::string> names;
    if (!ListFolder(root, dir, &names)) return false;
    for (const std::string& name : names) {
        if (!Temporary(name.c_str())) {
            errno = ENOTEMPTY;
            return false;
        }
    }
    return true;
}

bool Exists(platform::Root& root, const std::string& path, struct stat* st = nullptr) {
    struct stat local{};
    return root.Lstat(path, st != nullptr ? st : &local);
}

// Whether `path` is the file or folder of this identity.
bool Is(platform::Root& root, const std::string& path, std::uint64_t device, std::uint64_t inode) {
    struct stat st{};
    return Exists(root, path, &st) && static_cast<std::uint64_t>(st.st_dev) == device &&
           static_cast<std::uint64_t>(st.st_ino) == inode;
}

// Removes what a removal or replacement kept: a file, or a folder with what it holds (links
// removed, never followed). A kept folder is removed only when it is the folder the removal
// recorded.
void RemoveKept(platform::Root& root, const Replace& r) {
    if (!r.folder) {
        root.Unlink(r.keep);
        return;
    }
    if (r.emptied ? Is(root, r.keep, r.away.keepDevice, r.away.keepInode) : Is(root, r.keep, r.device, r.inode))
        root.RemoveTree(r.keep);
    else
        root.Rmdir(r.keep);  // a folder made for emptying one, before it was recorded: empty
}

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool HoldsNew(platform::Root& root, const Replace& r) { return Is(root, r.target, r.device, r.inode); }

void PutName(std::vector<std::uint8_t>& out, const std::string& name) {
    std::uint8_t length[2];
    le::Store16(length, static_cast<std::uint16_t>(name.size()));
    out.insert(out.end(), length, length + 2);
    out.insert(out.end(), name.begin(), name.end());
}

platform::JournalRecord Encode(const Replace& r) {
    platform::JournalRecord record;
    record.kind = r.folder   ? kStepRemoveFolder
                  : r.remove ? kStepRemove
                  : r.checked ? kStepReplaceChecked
                              : kStepReplace;
    // Laid out at once in its final size: the fixed fields, the three names (each with its
    // 16-bit length) and, when checked, the staged file's status.
    std::vector<std::uint8_t>& p = record.payload;
    p.resize(17 + 6 + r.target.size() + r.staged.size() + r.keep.size() +
             (r.checked ? kStagedStatusSize : 0));
    std::uint8_t* at = p.data();
    le::Store64(at, r.device);
    le::Store64(at + 8, r.inode);
    at[16] = r.hadOld ? 1 : 0;
    at += 17;
    for (const std::string* name : {&r.target, &r.staged, &r.keep}) {
        le::Store16(at, static_cast<std::uint16_t>(name->size()));
        if (!name->empty()) std::memcpy(at + 2, name->data(), name->size());
        at += 2 + name->size();
    }
    if (r.checked) {
        le::Store64(at, r.status.length);
        le::Store32(at + 8, r.status.crc);
        le::Store32(at + 12, r.status.mode);
        le::Store32(at + 16, r.status.uid);
        le::Store32(at + 20, r.status.gid);
        le::Store64(at + 24, static_cast<std::uint64_t>(r.status.seconds));
        le::Store32(at + 32, r.status.nanoseconds);
    }
    return record;
}

bool GetName(const std::vector<std::uint8_t>& p, std::size_t* at, std::string* name) {
    if (p.size() - *at < 2) return false;
    const std::size_t length = le::Load16(p.data() + *at);
    *at += 2;
    if (p.size() - *at < length) return false;
    name->assign(reinterpret_cast<const char*>(p.data() + *at), length);
    *at += length;
    return true;
}

// A name a journal may use: relative, with no ".." part and no empty one but a leading ".".
bool Plain(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "..") return false;
        start = end + 1;
    }
    return true;
}

bool Decode(const platform::JournalRecord& record, Replace* r) {
    const std::vector<std::uint8_t>& p = record.payload;
    if (p.size() < 17) return false;
    r->device = le::Load64(p.data());
    r->inode = le::Load64(p.data() + 8);
    r->hadOld = p[16] != 0;
    std::size_t at = 17;
    if (!GetName(p, &at, &r->target) || !GetName(p, &at, &r->staged) || !GetName(p, &at, &r->keep))
        return false;
    if (r->checked) {
        if (p.size() - at < kStagedStatusSize) return false;
        const std::uint8_t* status = p.data() + at;
        r->status.length = le::Load64(status);
        r->status.crc = le::Load32(status + 8);
        r->status.mode = le::Load32(status + 12);
        r->status.uid = le::Load32(status + 16);
        r->status.gid = le::Load32(status + 20);
        r->status.seconds = static_cast<std::int64_t>(le::Load64(status + 24));
        r->status.nanoseconds = le::Load32(status + 32);
        at += kStagedStatusSize;
    }
    if (at != p.size()) return false;
    // Only files of ours are ever renamed or removed: the staged file and the kept old one
    // are temporaries beside the target.
    const std::string dir = DirectoryOf(r->target);
    return Plain(r->target) && Plain(r->staged) && Plain(r->keep) &&
           DirectoryOf(r->staged) == dir && DirectoryOf(r->keep) == dir &&
           common::HasTempPrefix(BaseOf(r->staged)) && r->keep == r->staged + kKeepSuffix;
}

// Where the file system has no links, the old file is moved to its keep name instead (a
// directory that took its place meanwhile is never moved).
bool MoveAside(platform::Root& root, const Replace& r) {
    struct stat st{};
    if (!Exists(root, r.target, &st)) return false;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;  // a folder came where the file goes
        return false;
    }
    return root.Rename(r.target, r.keep);
}

// Keeps the old file under the keep name: a second link, so that the target never goes
// missing.
bool Keep(platform::Root& root, const Replace& r) {
    if (!r.hadOld || Exists(root, r.keep) || !Exists(root, r.target)) return true;
    return root.Link(r.target, r.keep) || MoveAside(root, r);
}

// Whether the target is the file a removal found there.
bool HoldsRemoved(platform::Root& root, const Replace& r) { return Is(root, r.target, r.device, r.inode); }

platform::JournalRecord EncodeEmptied(const Replace& r) {
    platform::JournalRecord record;
    record.kind = kFolderEmptied;
    PutName(record.payload, r.target);
    PutName(record.payload, r.keep);
    std::uint8_t fixed[kAwaySize];
    le::Store64(fixed, r.away.keepDevice);
    le::Store64(fixed + 8, r.away.keepInode);
    le::Store32(fixed + 16, r.away.mode);
    le::Store32(fixed + 20, r.away.uid);
    le::Store32(fixed + 24, r.away.gid);
    le::Store64(fixed + 28, static_cast<std::uint64_t>(r.away.atime));
    le::Store32(fixed + 36, r.away.atimeNs);
    le::Store64(fixed + 40, static_cast<std::uint64_t>(r.away.mtime));
    le::Store32(fixed + 48, r.away.mtimeNs);
    record.payload.insert(record.payload.end(), fixed, fixed + sizeof fixed);
    return record;
}

// The record of a folder emptied: its target and keep name, which must be those of a folder
// removal of the journal, and the status.
bool DecodeEmptied(const platform::JournalRecord& record, std::string* target, std::string* keep,
                   Replace::Away* away) {
    const std::vector<std::uint8_t>& p = record.payload;
    std::size_t at = 0;
    if (!GetName(p, &at, target) || !GetName(p, &at, keep) || p.size() - at != kAwaySize) return false;
    const std::uint8_t* f = p.data() + at;
    away->keepDevice = le::Load64(f);
    away->keepInode = le::Load64(f + 8);
    away->mode = le::Load32(f + 16) & 07777;
    away->uid = le::Load32(f + 20);
    away->gid = le::Load32(f + 24);
    away->atime = static_cast<std::int64_t>(le::Load64(f + 28));
    away->atimeNs = le::Load32(f + 36);
    away->mtime = static_cast<std::int64_t>(le::Load64(f + 40));
    away->mtimeNs = le::Load32(f + 48);
    return away->atimeNs < 1000000000u && away->mtimeNs < 1000000000u;
}

// Removes the folder of a removal that the file system cannot rename (overlayfs gives EXDEV
// for a folder of a lower layer): a folder is made under the keep name, recorded in the
// journal with the removed folder's status, then what the folder holds (only temporaries by
// now: what the commit kept of the files and folders removed in it) is moved into it, and the
// folder removed empty. Run again, it goes on where it stopped. True once the folder is gone.
bool EmptyAside(platform::Root& root, Replace& r, const std::string& journal) {
    struct stat folder{};
    if (!root.Lstat(r.target, &folder) || !S_ISDIR(folder.st_mode)) return false;
    if (!r.emptied) {
        struct stat kept{};
        if (!Exists(root, r.keep, &kept)) {
            if (!root.Mkdir(r.keep, 0700) || !root.Lstat(r.keep, &kept)) return false;
        } else {
            // Made by a run cut short before it recorded it: a folder of no content.
            std::vector<std::string> inside;
            if (!S_ISDIR(kept.st_mode) || !ListFolder(root, r.keep, &inside) || !inside.empty()) return false;
        }
        r.away.keepDevice = static_cast<std::uint64_t>(kept.st_dev);
        r.away.keepInode = static_cast<std::uint64_t>(kept.st_ino);
        r.away.mode = folder.st_mode & 07777;
        r.away.uid = folder.st_uid;
        r.away.gid = folder.st_gid;
        r.away.atime = folder.st_atim.tv_sec;
        r.away.atimeNs = static_cast<std::uint32_t>(folder.st_atim.tv_nsec);
        r.away.mtime = folder.st_mtim.tv_sec;
        r.away.mtimeNs = static_cast<std::uint32_t>(folder.st_mtim.tv_nsec);
        if (!platform::AppendJournal(root, journal, EncodeEmptied(r))) return false;
        r.emptied = true;
    }
    if (!Is(root, r.keep, r.away.keepDevice, r.away.keepInode)) return false;
    std::vector<std::string> names;
    if (!ListFolder(root, r.target, &names)) return false;
    for (const std::string& name : names)
        if (!Temporary(name.c_str()) || !root.Rename(r.target + "/" + name, r.keep + "/" + name)) return false;
    return root.Rmdir(r.target);
}

// Puts back a folder that EmptyAside removed: made again with its mode, owner and times, what
// it held moved back into it, the folder under the keep name removed.
bool FillAgain(platform::Root& root, const Replace& r) {
    const bool kept = Is(root, r.keep, r.away.keepDevice, r.away.keepInode);
    struct stat st{};
    if (!root.Lstat(r.target, &st)) {
        if (!kept || !root.Mkdir(r.target, 0700)) return false;
        platform::Place place;
        if (root.Locate(r.target, &place))
            (void)::fchownat(place.dir(), place.name.c_str(), static_cast<uid_t>(r.away.uid),
                             static_cast<gid_t>(r.away.gid), AT_SYMLINK_NOFOLLOW);
    } else if (!S_ISDIR(st.st_mode)) {
        return false;
    }
    if (kept) {
        std::vector<std::string> names;
        if (!ListFolder(root, r.keep, &names)) return false;
        for (const std::string& name : names)
            if (!root.Rename(r.keep + "/" + name, r.target + "/" + name)) return false;
        if (!root.Rmdir(r.keep)) return false;
    }
    const struct timespec times[2] = {{static_cast<time_t>(r.away.atime), static_cast<long>(r.away.atimeNs)},
                                      {static_cast<time_t>(r.away.mtime), static_cast<long>(r.away.mtimeNs)}};
    return root.SetModeAndTimes(r.target, static_cast<mode_t>(r.away.mode), times, false);
}

// Step 3 of a commit as it runs: what stands at the target was found when the journal was
// written.
bool Place(platform::Root& root, Replace& r, const std::string& journal) {
    if (r.folder && r.hadOld && !OnlyTemporaries(root, r.target)) return false;
    if (r.remove && r.folder && r.hadOld) {
        if (!HoldsRemoved(root, r)) return false;
        if (root.Rename(r.target, r.keep)) return true;
        return errno == EXDEV && EmptyAside(root, r, journal);
    }
    if (r.remove) return !r.hadOld || (HoldsRemoved(root, r) && root.Rename(r.target, r.keep));
    if (!Is(root, r.staged, r.device, r.inode)) return false;
    if (r.hadOld && !root.Link(r.target, r.keep) && !MoveAside(root, r)) return false;
    return root.Rename(r.staged, r.target);
}

// Makes the target hold the new file, whatever state a run cut short left; true when it does.
// Only files of the identity the journal records are moved onto a name.
bool Forward(platform::Root& root, Replace& r, const std::string& journal) {
    if (r.remove) {
        if (!r.hadOld || !Exists(root, r.target)) return true;
        if (r.folder && !OnlyTemporaries(root, r.target)) return false;
        if (!HoldsRemoved(root, r)) return false;
        if (r.emptied) return EmptyAside(root, r, journal);
        if (root.Rename(r.target, r.keep)) return true;
        return r.folder && errno == EXDEV && EmptyAside(root, r, journal);
    }
    if (HoldsNew(root, r)) return true;
    if (!Is(root, r.staged, r.device, r.inode) || !Keep(root, r)) return false;
    return root.Rename(r.staged, r.target);
}

// Makes the target hold what it held before; true when it does.
bool Back(platform::Root& root, const Replace& r) {
    if (r.emptied) return FillAgain(root, r);
    if (r.remove) {
        if (r.hadOld && !Exists(root, r.target) && Is(root, r.keep, r.device, r.inode))
            return root.Rename(r.keep, r.target);
        return true;
    }
    if (HoldsNew(root, r)) {
        if (Exists(root, r.keep)) {
            if (!root.Rename(r.keep, r.target)) return false;
        } else if (r.hadOld || !root.Unlink(r.target)) {
            // The old file is gone: rather the journal left for a person than a file lost.
            return false;
        }
    } else if (r.hadOld && !Exists(root, r.target) && Exists(root, r.keep)) {
        if (!root.Rename(r.keep, r.target)) return false;
    }
    return true;
}

// Whether the staged file is there as the commit found it: its identity, status, length and
// the CRC of its bytes (a link's target).
bool StagedSound(platform::Root& root, const Replace& r) {
    struct stat st{};
    if (!Exists(root, r.staged, &st) || static_cast<std::uint64_t>(st.st_dev) != r.device ||
        static_cast<std::uint64_t>(st.st_ino) != r.inode || !(StatusOf(st, r.status.crc) == r.status))
        return false;
    std::uint32_t running = 0xFFFFFFFFu;
    if (S_ISLNK(st.st_mode)) {
        platform::Place place;
        if (!root.Locate(r.staged, &place)) return false;
        std::string target(static_cast<std::size_t>(r.status.length) + 1, '\0');
        const ssize_t n = ::readlinkat(place.dir(), place.name.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::uint64_t>(n) != r.status.length) return false;
        running = crc32::Update(running, target.data(), static_cast<std::size_t>(n));
    } else {
        if (!S_ISREG(st.st_mode)) return false;
        const common::UniqueFd fd(root.OpenRead(r.staged));
        if (!fd) return false;
        struct stat opened{};
        if (::fstat(fd.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
            return false;
        std::vector<std::uint8_t> buffer(128 << 10);
        std::uint64_t total = 0;
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            running = crc32::Update(running, buffer.data(), static_cast<std::size_t>(n));
            total += static_cast<std::uint64_t>(n);
        }
        if (total != r.status.length) return false;
    }
    return ~running == r.status.crc;
}

// Whether the commit moved anything yet: the first thing it does to an entry is to keep the
// old file under the keep name (or, for a new file, to rename the staged file onto the
// target), and it does so only once its sync has been completed.
bool Begun(platform::Root& root, const std::vector<Replace>& steps) {
    for (const Replace& r : steps)
        if (Exists(root, r.keep) || (!r.remove && HoldsNew(root, r))) return true;
    return false;
}

// One sync of each file system that holds one of `dirs`.
bool SyncFileSystems(platform::Root& root, const std::set<std::string>& dirs) {
    std::set<std::uint64_t> synced;
    for (const std::string& dir : dirs) {
        struct stat st{};
        if (!root.Lstat(dir, &st)) {
            // A folder that is gone is one a removal moved away, or an undone stage removed.
            if (errno == ENOENT) continue;
            return false;
        }
        if (synced.insert(static_cast<std::uint64_t>(st.st_dev)).second && !root.SyncFileSystem(dir))
            return false;
    }
    return true;
}

// Puts the entries of the folders `dirs` on the disk: one sync of each file system whose sync
// covers its folders (platform::FileSystemSyncCoversFolders), a sync of each folder on any
// other. A folder that is gone is one a removal moved away, under a folder synced here too.
// One that fails does not keep the others from being synced.
bool SyncFolders(platform::Root& root, const std::set<std::string>& dirs) {
    std::map<std::uint64_t, bool> covered;  // by device: whether its sync covers the folders
    std::set<std::uint64_t> synced;
    bool ok = true;
    for (const std::string& dir : dirs) {
        if (!Exists(root, dir)) continue;
        const std::shared_ptr<const common::UniqueFd> folder = root.Folder(dir);
        struct stat st{};
        if (!folder || ::fstat(folder->get(), &st) != 0) {
            ok = false;
            continue;
        }
        const auto device = static_cast<std::uint64_t>(st.st_dev);
        auto [known, fresh] = covered.try_emplace(device, false);
        if (fresh) known->second = platform::FileSystemSyncCoversFolders(folder->get());
        if (!known->second)
            ok = root.SyncFolder(dir) && ok;
        else if (synced.insert(device).second)
            ok = root.SyncFileSystem(dir) && ok;
    }
    return ok;
}

using FolderStatus = std::pair<std::string, FileMeta>;

platform::JournalRecord EncodeFolderStatus(const FolderStatus& f) {
    platform::JournalRecord record;
    record.kind = kStepFolderStatus;
    std::uint8_t fixed[16];
    le::Store32(fixed, f.second.mode);
    le::Store64(fixed + 4, static_cast<std::uint64_t>(f.second.seconds));
    le::Store32(fixed + 12, f.second.nanoseconds);
    record.payload.assign(fixed, fixed + sizeof fixed);
    PutName(record.payload, f.first);
    return record;
}

bool DecodeFolderStatus(const platform::JournalRecord& record, FolderStatus* f) {
    const std::vector<std::uint8_t>& p = record.payload;
    if (p.size() < 16) return false;
    f->second.mode = le::Load32(p.data()) & 07777;
    f->second.seconds = static_cast<std::int64_t>(le::Load64(p.data() + 4));
    f->second.nanoseconds = le::Load32(p.data() + 12);
    std::size_t at = 16;
    return GetName(p, &at, &f->first) && at == p.size() && Plain(f->first) &&
           f->second.nanoseconds < 1000000000u;
}

// Deepest first, so that no folder's time is changed again by a change inside it. The
// installation's own folder `top` is left for ApplyTopStatus.
void ApplyFolderStatus(platform::Root& root, const std::vector<FolderStatus>& folders,
                       const std::string& top) {
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        if (it->first != top) ApplyFolderMeta(root, it->first, it->second);
}

// The installation's own folder, once nothing more is removed from it.
void ApplyTopStatus(platform::Root& root, const std::vector<FolderStatus>& folders,
                    const std::string& top) {
    for (const FolderStatus& f : folders)
        if (f.first == top) ApplyFolderMeta(root, f.first, f.second);
}

// Removes the folders a stage made, the deepest first; one that holds files of someone else's
// stays.
void RemoveFolders(platform::Root& root, const std::vector<std::string>& folders) {
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) root.Rmdir(*it);
}

// Removes the staged and kept files of a finished or undone commit, once the folders' names
// are on the disk. The journal stays: it goes last, once the folders' status is set.
bool CleanFiles(platform::Root& root, const std::vector<Replace>& steps, const std::set<std::string>& dirs) {
    if (!SyncFolders(root, dirs)) return false;
    for (const Replace& r : steps) {
        if (Exists(root, r.keep)) RemoveKept(root, r);
        if (Exists(root, r.staged)) root.Unlink(r.staged);
    }
    return true;
}

bool RollBack(platform::Root& root, const std::vector<Replace>& steps, const std::vector<std::string>& folders,
              const std::set<std::string>& dirs, const std::string& journal, bool recorded,
              Failure* failed) {
    // The kept old files on the disk first, then the decision, so that a run cut short while
    // undoing is undone further, not finished, and finds what it needs.
    if (!recorded) {
        (void)SyncFolders(root, dirs);
        platform::AppendJournal(root, journal, platform::JournalRecord{kRollBack, {}});
    }
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        if (!Back(root, *it)) {
            Fail(failed, it->outputName);
            return false;
        }
    }
    // The staged and kept files go first: they are what keeps a made folder from being empty.
    for (const Replace& r : steps) {
        if (Exists(root, r.keep)) RemoveKept(root, r);
        if (Exists(root, r.staged)) root.Unlink(r.staged);
    }
    RemoveFolders(root, folders);
    if (!CleanFiles(root, steps, dirs) || !root.Unlink(journal)) {
        Fail(failed, journal);
        return false;
    }
    return true;
}

std::set<std::string> Directories(const std::vector<Replace>& steps) {
    std::set<std::string> dirs;
    for (const Replace& r : steps) dirs.insert(DirectoryOf(r.target));
    return dirs;
}

// Removes the temporaries in `dir`: regular files and symbolic links only, never followed.
void RemoveTemporaries(platform::Root& root, const std::string& dir) {
    std::vector<std::string> names;
    if (!ListFolder(root, dir, &names)) return;
    for (const std::string& name : names) {
        if (!Temporary(name.c_str())) continue;
        const std::string path = dir + "/" + name;
        struct stat st{};
        if (root.Lstat(path, &st) && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
            platform::Place place;
            if (root.Locate(path, &place)) {
                root.NoteChangeOf(path);
                ::unlinkat(place.dir(), place.name.c_str(), 0);
            }
        }
    }
}

// RemoveTemporaries in `dir` and every folder below it (links are not followed).
void RemoveTemporariesBelow(platform::Root& root, const std::string& dir, int depth = 0) {
    if (depth > 4096) return;
    RemoveTemporaries(root, dir);
    std::vector<std::string> names;
    if (!ListFolder(root, dir, &names)) return;
    for (const std::string& name : names) {
        struct stat st{};
        const std::string path = dir + "/" + name;
        if (root.Lstat(path, &st) && S_ISDIR(st.st_mode)) RemoveTemporariesBelow(root, path, depth + 1);
    }
}

// Whether acting on `path` stays inside the root: it is there, or it is missing, below
// folders reached without leaving the root. A folder's name (`folder`) may itself be a link
// that stays inside.
bool Resolvable(platform::Root& root, const std::string& path, bool folder = false) {
    struct stat st{};
    if (!root.Lstat(path, &st)) return errno == ENOENT;
    if (folder && S_ISLNK(st.st_mode)) return root.Folder(path) != nullptr || errno == ENOENT;
    return true;
}

// A stage mark found in `dir`: the temporaries below it go, and unless the commit was
// finished, the folders the stage made. False when the mark cannot be read or names a folder
// outside, `*failedName` then naming it.
bool ClearStageMark(platform::Root& root, bool keepFolders, Failure* failed) {
    const std::string mark = root.Host(kStageMarkName);
    std::vector<platform::JournalRecord> records;
    errno = 0;
    switch (platform::ReadJournal(root, mark, &records)) {
        case platform::JournalState::kAbsent: return true;
        case platform::JournalState::kUnreadable: Unreadable(failed, mark); return false;
        case platform::JournalState::kRead: break;
    }
    std::vector<std::string> folders;
    for (const platform::JournalRecord& record : records) {
        std::string folder;
        std::size_t at = 0;
        if (record.kind != kMarkFolder || !GetName(record.payload, &at, &folder) ||
            at != record.payload.size() || !Plain(folder)) {
            Refuse(failed, kUnusableJournal, mark);
            return false;
        }
        if (!Resolvable(root, folder)) {
            Unreachable(failed, folder);
            return false;
        }
        folders.push_back(std::move(folder));
    }
    RemoveTemporariesBelow(root, root.path());
    if (!keepFolders) RemoveFolders(root, folders);
    if (!root.SyncFolder(root.path()) || !root.Unlink(mark)) {
        Fail(failed, mark);
        return false;
    }
    return true;
}

// What a commit keeps per entry besides the stage list, which holds the names: a commit of
// very many files holds little more than its list. The staged files' status is needed only
// until the journal that records it is written; a folder emptied rather than moved, which is
// rare, keeps what puts it back beside the rest.
struct Identity {
    std::uint64_t device = 0, inode = 0;  // of the staged file (a removal: of the removed one)
    bool hadOld = false;
    bool emptied = false;  // a folder removal done by EmptyAside
};
struct Identities {
    std::vector<Identity> ids;
    std::vector<StagedStatus> status;           // by entry, until the journal is written
    std::map<std::size_t, Replace::Away> away;  // by entry, of the folders emptied
    std::size_t size() const { return ids.size(); }
    bool empty() const { return ids.empty(); }
};

// The step of a staged entry, with its identity when `ids` holds entry `at`.
Replace StepOf(std::string_view outputName, const common::TempSuffix& suffix, std::uint32_t crc,
               const Identities& ids, std::size_t at) {
    Replace r;
    r.folder = !outputName.empty() && outputName.front() == kFolderRemovalMark;
    r.remove = r.folder || (!outputName.empty() && outputName.front() == kRemovalMark);
    if (r.remove) outputName.remove_prefix(1);
    r.outputName = outputName;
    r.target = HostPath(outputName);
    r.staged = common::TempBeside(r.target, suffix);
    r.keep = r.staged + kKeepSuffix;
    r.checked = !r.remove;
    r.status.crc = crc;
    if (at < ids.ids.size()) {
        const Identity& id = ids.ids[at];
        r.device = id.device;
        r.inode = id.inode;
        r.hadOld = id.hadOld;
        r.emptied = id.emptied;
        if (at < ids.status.size()) r.status = ids.status[at];
        if (const auto away = ids.away.find(at); away != ids.away.end()) r.away = away->second;
    }
    return r;
}

// Calls fn(Replace) for every staged entry with its identity.
template <class Fn>
void ForEachStep(const StageList& staged, const Identities& ids, Fn fn) {
    std::size_t at = 0;
    staged.ForEach(
        [&](std::string_view outputName, const common::TempSuffix& suffix, std::uint32_t crc) {
            fn(StepOf(outputName, suffix, crc, ids, at));
            ++at;
        });
}

// The old files of a finished commit go side by side: freeing a file's blocks may wait for
// the disk (a discard on a file system mounted with it), and those waits overlap. Their order
// does not matter, and all are gone before the journal is. Only where each entry's names are
// (in the stage list, which does not move) is listed; its step is made where it is removed.
void RemoveAllKept(platform::Root& root, const StageList& staged, const Identities& ids) {
    struct Kept {
        std::string_view outputName;
        common::TempSuffix suffix;
        std::size_t at;
    };
    std::vector<Kept> kept;
    std::size_t at = 0;
    staged.ForEach(
        [&](std::string_view outputName, const common::TempSuffix& suffix, std::uint32_t) {
            const bool remove = !outputName.empty() && (outputName.front() == kRemovalMark ||
                                                        outputName.front() == kFolderRemovalMark);
            if (at < ids.size() && (ids.ids[at].hadOld || remove))
                kept.push_back(Kept{outputName, suffix, at});
            ++at;
        });
    const auto remove = [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            try {
                const Replace r = StepOf(kept[i].outputName, kept[i].suffix, 0, ids, kept[i].at);
                if (r.hadOld) RemoveKept(root, r);
                if (r.remove) root.Unlink(r.staged);
            } catch (const std::exception&) {
                // Left for the next run, which removes temporaries before anything else.
            }
        }
    };
    common::ForEachPart(
        kept.size(), common::ThreadsFor(kCleaningThreads, {.parts = kept.size() / kKeptPerThread}),
        remove);
}

// The last steps of a finished commit, in the order that lets a run cut short at any point
// finish them: the folders' modes and times (the installation's own last) are set while the
// journal is still there, then the journal goes, and the installation's time is set once more,
// since removing the journal changed it.
void FinishFolders(platform::Root& root, const std::vector<FolderStatus>& statuses,
                   const std::string& journal) {
    const std::string& top = root.path();
    ApplyFolderStatus(root, statuses, top);
    ApplyTopStatus(root, statuses, top);
    root.Unlink(journal);
    ApplyTopStatus(root, statuses, top);
}

}  // namespace

bool CommitStaged(platform::Root& root, const StageList& staged, const std::vector<std::string>& madeFolders,
                  const std::vector<FolderStatus>& folderMeta, Failure* failed) {
    Identities ids;
    std::size_t entries = 0;
    staged.ForEach([&](std::string_view, const common::TempSuffix&, std::uint32_t) { ++entries; });
    ids.ids.reserve(entries);
    ids.status.reserve(entries);
    std::set<std::string> dirs;
    std::string first;
    const std::string& home = root.path();
    bool ready = true;
    for (const std::string& folder : madeFolders) dirs.insert(DirectoryOf(folder));
    ForEachStep(staged, ids, [&](const Replace& r) {
        struct stat st{};
        if (ready && !Exists(root, r.staged, &st)) {
            ready = false;
            Fail(failed, r.outputName);
        }
        StagedStatus status = r.status;
        if (!r.remove) status = StatusOf(st, r.status.crc);
        // A removal is known by the file it removes.
        if (r.remove && !Exists(root, r.target, &st)) st = {};
        ids.ids.push_back(Identity{static_cast<std::uint64_t>(st.st_dev),
                                   static_cast<std::uint64_t>(st.st_ino), Exists(root, r.target),
                                   false});
        ids.status.push_back(status);
        if (first.empty()) first = r.outputName;
        dirs.insert(DirectoryOf(r.target));
    });
    // Every folder this run reached is still the one it found: a folder swapped for another
    // or for a link since is refused before anything changes.
    std::string moved;
    if (!root.Verify(&moved)) {
        Refuse(failed, kFolderSwapped, Os2Form(moved));
        return false;
    }
    const std::string mark = root.Host(kStageMarkName);
    if (ids.empty()) {
        // Folders alone: made already, their modes and times set now, the stage's mark gone.
        ApplyFolderStatus(root, folderMeta, home);
        if (Exists(root, mark)) root.Unlink(mark);
        ApplyTopStatus(root, folderMeta, home);
        root.ForgetTimes();
        return true;
    }
    if (!ready) return false;
    const std::string journal = root.Host(kJournalName);
    const auto undo = [&] {
        std::vector<Replace> steps;
        ForEachStep(staged, ids, [&](const Replace& r) { steps.push_back(r); });
        Failure ignored;
        RollBack(root, steps, madeFolders, dirs, journal, false, &ignored);
    };

    // 1. The journal, beside the staged files, written as its records are made: the folders
    // made, the folders' status, every step, and the record that begins the commit.
    const auto writeJournal = [&] {
        platform::JournalFile file;
        if (!file.Create(root, journal)) return false;
        for (const std::string& folder : madeFolders) {
            platform::JournalRecord record;
            record.kind = kStepFolder;
            PutName(record.payload, folder);
            if (!file.Add(record)) return false;
        }
        for (const FolderStatus& folder : folderMeta)
            if (!file.Add(EncodeFolderStatus(folder))) return false;
        bool written = true;
        ForEachStep(staged, ids,
                    [&](const Replace& r) { written = written && file.Add(Encode(r)); });
        std::uint8_t count[8];
        le::Store64(count, ids.size() + madeFolders.size() + folderMeta.size());
        return written && file.Add(platform::JournalRecord{kCommitted, {count, count + 8}}) &&
               file.Close();
    };
    if (!writeJournal()) {
        root.Unlink(journal);
        Fail(failed, first);
        return false;
    }
    // What the journal records of the staged files is not needed again.
    std::vector<StagedStatus>().swap(ids.status);
    // 2. Every staged file and the journal on the disk. A journal left by a failing sync is
    // one whose staged files recovery finds unsound (they are removed with the stage next).
    std::set<std::string> synced = dirs;
    synced.insert(home);
    if (!SyncFileSystems(root, synced)) {
        root.Unlink(journal);
        Fail(failed, first);
        return false;
    }
    // The folders once more, now that the commit is about to move files in them.
    if (!root.Verify(&moved)) {
        root.Unlink(journal);
        Refuse(failed, kFolderSwapped, Os2Form(moved));
        return false;
    }
    // 3. and 4. Every staged file onto its name, and the names on the disk. Each move acts on
    // the folder the stage found, by its handle; a folder moved away meanwhile is found after
    // the moves, and the commit undone.
    bool placed = true;
    std::size_t index = 0;
    ForEachStep(staged, ids, [&](const Replace& step) {
        Replace r = step;
        if (placed && !Place(root, r, journal)) {
            placed = false;
            Fail(failed, r.outputName, r.remove);
        }
        // A folder emptied rather than moved is undone and cleaned by what its record says.
        ids.ids[index].emptied = r.emptied;
        if (r.emptied) ids.away[index] = r.away;
        ++index;
    });
    if (!placed) {
        undo();
        return false;
    }
    if (!SyncFolders(root, dirs)) {
        Fail(failed, first);
        undo();
        return false;
    }
    if (!root.Verify(&moved)) {
        Refuse(failed, kFolderSwapped, Os2Form(moved));
        undo();
        return false;
    }
    // 5. What was kept for undoing is no longer needed. Failing here leaves the journal, and
    // the next run finishes the cleaning; the new files are in place either way.
    RemoveAllKept(root, staged, ids);
    // The stage's mark before the journal: a mark without a journal means a stage to remove.
    if (Exists(root, mark)) root.Unlink(mark);
    FinishFolders(root, folderMeta, journal);
    root.ForgetTimes();
    return true;
}

Recovery RecoverDirectory(const std::string& dir, Failure* failed) {
    platform::Root root;
    if (!root.Open(dir)) {
        Fail(failed, dir);
        return Recovery::kFailed;
    }
    const std::string journal = root.Host(kJournalName);
    std::vector<platform::JournalRecord> records;
    errno = 0;
    switch (platform::ReadJournal(root, journal, &records)) {
        case platform::JournalState::kAbsent:
            if (!ClearStageMark(root, false, failed)) return Recovery::kFailed;
            RemoveTemporaries(root, root.path());
            return Recovery::kNothing;
        case platform::JournalState::kUnreadable:
            Unreadable(failed, journal);
            return Recovery::kFailed;
        case platform::JournalState::kRead: break;
    }
    std::vector<Replace> steps;
    std::vector<std::string> folders;
    std::vector<FolderStatus> statuses;
    bool committed = false, rollBack = false;
    for (const platform::JournalRecord& record : records) {
        if (!committed && record.kind == kStepFolderStatus) {
            FolderStatus status;
            if (!DecodeFolderStatus(record, &status)) {
                Refuse(failed, kUnusableJournal, journal);
                return Recovery::kFailed;
            }
            statuses.push_back(std::move(status));
        } else if (!committed && record.kind == kStepFolder) {
            std::string folder;
            std::size_t at = 0;
            if (!GetName(record.payload, &at, &folder) || at != record.payload.size() ||
                !Plain(folder)) {
                Refuse(failed, kUnusableJournal, journal);
                return Recovery::kFailed;
            }
            folders.push_back(std::move(folder));
        } else if (!committed && (record.kind == kStepReplace || record.kind == kStepReplaceChecked ||
                                  record.kind == kStepRemove || record.kind == kStepRemoveFolder)) {
            Replace r;
            r.folder = record.kind == kStepRemoveFolder;
            r.remove = r.folder || record.kind == kStepRemove;
            r.checked = record.kind == kStepReplaceChecked;
            if (!Decode(record, &r)) {
                Refuse(failed, kUnusableJournal, journal);
                return Recovery::kFailed;
            }
            r.outputName = r.target;
            steps.push_back(std::move(r));
        } else if (!committed && record.kind == kCommitted) {
            if (record.payload.size() != 8 ||
                le::Load64(record.payload.data()) != steps.size() + folders.size() + statuses.size()) {
                Refuse(failed, kUnusableJournal, journal);
                return Recovery::kFailed;
            }
            committed = true;
        } else if (committed && record.kind == kRollBack) {
            rollBack = true;
        } else if (committed && record.kind == kFolderEmptied) {
            std::string target, keep;
            Replace::Away away;
            Replace* step = nullptr;
            if (DecodeEmptied(record, &target, &keep, &away))
                for (Replace& r : steps)
                    if (r.folder && r.target == target && r.keep == keep && !r.emptied) step = &r;
            if (step == nullptr) {
                Refuse(failed, kUnusableJournal, journal);
                return Recovery::kFailed;
            }
            step->emptied = true;
            step->away = away;
        } else {
            // A kind this program does not know: a journal it must not guess at.
            Refuse(failed, kUnusableJournal, journal);
            return Recovery::kFailed;
        }
    }
    if (!committed) {
        // Cut short while the journal was written: nothing was moved yet.
        if (!ClearStageMark(root, false, failed)) return Recovery::kFailed;
        root.Unlink(journal);
        RemoveTemporaries(root, root.path());
        return Recovery::kNothing;
    }
    // The journal is someone else's writing until shown otherwise: every name it gives is
    // reached without leaving the folder, or nothing is done at all.
    for (const Replace& r : steps) {
        for (const std::string* name : {&r.target, &r.staged, &r.keep}) {
            if (!Resolvable(root, *name)) {
                Unreachable(failed, *name);
                return Recovery::kFailed;
            }
        }
    }
    for (const std::string& folder : folders) {
        if (!Resolvable(root, folder)) {
            Unreachable(failed, folder);
            return Recovery::kFailed;
        }
    }
    for (const FolderStatus& status : statuses) {
        if (!Resolvable(root, status.first, true)) {
            Unreachable(failed, status.first);
            return Recovery::kFailed;
        }
    }
    std::set<std::string> dirs = Directories(steps);
    dirs.insert(root.path());
    bool finished = !rollBack;
    // A journal that records the staged files' status was written before the sync that made
    // them durable. Until the commit has moved something (which it does only once that sync
    // is done), they are checked: all sound, they are synced (a run stopped without losing
    // power leaves them in memory only, perhaps) and the commit is finished; one unsound, it
    // is undone, nothing having moved.
    if (finished && !Begun(root, steps)) {
        bool sound = true;
        for (const Replace& r : steps) sound = sound && (!r.checked || StagedSound(root, r));
        finished = sound && SyncFileSystems(root, dirs);
    }
    if (finished) {
        for (Replace& r : steps) {
            if (!Forward(root, r, journal)) {
                finished = false;
                break;
            }
        }
    }
    if (finished) {
        if (!CleanFiles(root, steps, dirs)) {
            Fail(failed, journal);
            return Recovery::kFailed;
        }
    } else if (!RollBack(root, steps, folders, dirs, journal, rollBack, failed)) {
        return Recovery::kFailed;
    }
    Failure ignored;
    ClearStageMark(root, finished, &ignored);
    RemoveTemporaries(root, root.path());
    // The folders' status while the journal is still there, so that a recovery cut short is
    // finished by the next run; the journal last.
    if (finished) FinishFolders(root, statuses, journal);
    return finished ? Recovery::kFinished : Recovery::kRolledBack;
}

namespace {

platform::JournalRecord FolderMark(const std::string& folder) {
    platform::JournalRecord record;
    record.kind = kMarkFolder;
    PutName(record.payload, folder);
    return record;
}

}  // namespace

bool MarkStage(platform::Root& root, const std::vector<std::string>& folders) {
    std::vector<std::uint8_t> records;
    for (const std::string& folder : folders)
        platform::EncodeJournalRecord(FolderMark(folder), records);
    return platform::WriteJournal(root, root.path(), root.Host(kStageMarkName), records);
}

bool MarkFolder(platform::Root& root, const std::string& folder) {
    return platform::AppendJournal(root, root.Host(kStageMarkName), FolderMark(folder));
}

void UnmarkStage(platform::Root& root) {
    const std::string mark = root.Host(kStageMarkName);
    platform::Place place;
    if (root.Locate(mark, &place)) {
        root.NoteChangeOf(mark);
        ::unlinkat(place.dir(), place.name.c_str(), 0);
    }
}

}  // namespace arc
