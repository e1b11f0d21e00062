// undo: a patch that gives back what another patch is about to replace.
//
// Run in the installation before PATCH is applied. The undo patch carries the file now at the
// output name of every entry of PATCH and names the same reference file as PATCH; it accepts
// that file as PATCH leaves it. When PATCH carries the reference file itself (an entry that
// unpacks onto it), that is the CRC-32 of the entry's content; otherwise the reference stays
// as it is now. Files a flat PATCH newly creates cannot be undone: a flat patch cannot delete
// files (a tree patch can: undo_tree.cc).
//
// Each file, of either kind of patch, is carried as a delta entry rebuilt from the file PATCH leaves at its name, where
// that is smaller: PATCH is unpacked into a scratch folder first, its own delta entries rebuilt
// from the installation, and those files are the bases.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "pack/commands.h"
#include "pack/common.h"
#include "pack/entries.h"
#include "pack/options.h"
#include "pack/progress.h"
#include "pack/signing.h"
#include "pack/undo_tree.h"
#include "common/unique_fd.h"
#include "pack/write_job.h"

namespace mendpack {
namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A folder of its own under the system's temporary folder, removed with what it holds.
class ScratchFolder {
  public:
    ScratchFolder() = default;
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        if (path_.empty()) return;
        // A tree patch's folders may have come with modes that keep what they hold.
        OpenUp(path_);
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    bool Make() {
        std::error_code ec;
        std::string pattern = (std::filesystem::temp_directory_path(ec) / "mendpack-undo-XXXXXX").string();
        if (ec || ::mkdtemp(pattern.data()) == nullptr) return false;
        path_ = std::move(pattern);
        return true;
    }
    const std::string& path() const { return path_; }

  private:
    static void OpenUp(const std::string& dir) {
        ::chmod(dir.c_str(), 0700);
        common::UniqueDir d(::opendir(dir.c_str()));
        if (!d) return;
        while (const dirent* e = ::readdir(d.get())) {
            const std::string name = e->d_name;
            struct stat st {};
            if (name != "." && name != ".." && ::lstat((dir + "/" + name).c_str(), &st) == 0 &&
                S_ISDIR(st.st_mode))
                OpenUp(dir + "/" + name);
        }
    }

    std::string path_;
};

// Every file below `dir`, by its folded path below it ("BIN/TOOL"), `prefix` ahead; with
// `exact` by its path as it stands.
void ListUnpacked(const std::string& dir, const std::string& prefix, bool exact,
                  std::map<std::string, std::string>* made) {
    common::UniqueDir d(::opendir(dir.c_str()));
    if (!d) return;
    while (const dirent* e = ::readdir(d.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            ListUnpacked(path, prefix + name + "/", exact, made);
        else if (S_ISREG(st.st_mode))
            (*made)[exact ? prefix + name : common::Folded(prefix + name)] = path;
    }
}

// Unpacks the open patch into `scratch`, bases from the installation here, and gives the
// files it wrote by their folded paths (a tree patch's with slashes; as they stand with
// `exact`). False when it could not be unpacked whole.
bool UnpackInto(arc::Archive& patch, const ScratchFolder& scratch, bool exact,
                std::map<std::string, std::string>* made) {
    patch.SetBaseFolder(".\\");
    patch.BeginStage();
    const std::string destination = ToOs2Name(scratch.path());
    arc::ArcStatus unpacked;
    do {
        unpacked = patch.ExtractEntry(nullptr, destination.c_str(), {});
    } while (unpacked.ok());
    if (unpacked.code != arc::ArcCode::kNoEntry) {
        patch.DiscardStage();
        return false;
    }
    if (!patch.CommitStage().ok()) return false;
    ListUnpacked(scratch.path(), "", exact, made);
    return true;
}

struct Carried {
    std::string base;  // stored name in the undo patch, and the file in the installation
    bool link = false;
    std::uint64_t size = 0;
};

}  // namespace

std::string BaseLeftByPatch(const std::map<std::string, std::string>& after,
                            const std::string& stored, bool exact) {
    std::string key = exact ? stored : common::Folded(stored);
    std::replace(key.begin(), key.end(), '\\', '/');
    const auto base = after.find(key);
    return base != after.end() ? ToOs2Name(base->second) : std::string();
}

void TellUndoes(const UndoOptions& opt, const ArcHeaderInfo& header, std::uint32_t refAfter) {
    std::fprintf(MessageStream(), "%s: undoes %s; accepts %s with CRC-32 %s\n",
                 OutputLabel(opt.output).c_str(),
                 opt.patch == "-" ? "standard input" : opt.patch.c_str(), header.refPath,
                 Hex32(refAfter).c_str());
}

namespace {

// The undo of a flat patch: every file it replaces carried as it is now; the reference file as
// it is now is `refNow` and `refStat`. The exit status.
int UndoFlat(const UndoOptions& opt, const ArcHeaderInfo& header, const std::vector<Entry>& entries,
             const std::map<std::string, std::string>& after, std::uint32_t refNow,
             const struct stat& refStat, const Signer& signer) {
    // What the patch writes, by output name; a later entry of the same name wins, as it does
    // when the patch is applied.
    std::uint32_t refAfter = refNow;
    std::vector<Carried> carried;
    std::vector<std::string> created;
    std::map<std::string, std::size_t> seen;
    for (const Entry& e : entries) {
        // The file the entry replaces, under its own name, which may differ in case.
        const std::string host = ToHostName(e.targetName);
        struct stat st {};
        const bool exists = ::lstat(host.c_str(), &st) == 0;
        struct stat target {};
        if (exists && ::stat(host.c_str(), &target) == 0 && SameFile(target, refStat))
            refAfter = e.dataCrc;
        if (seen.contains(host)) continue;
        seen.emplace(host, carried.size());
        if (!exists) {
            created.push_back(BaseName(e.outputName));
            continue;
        }
        const bool link = S_ISLNK(st.st_mode);
        if (link && (::stat(host.c_str(), &target) != 0 || !S_ISREG(target.st_mode)))
            return Fail(host, "symbolic link to no regular file; it cannot be carried");
        if (!link && !S_ISREG(st.st_mode)) return Fail(host, "not a regular file");
        carried.push_back({BaseName(e.targetName), link,
                           static_cast<std::uint64_t>(link ? target.st_size : st.st_size)});
    }

    // All three slots hold the one accepted version, so no slot left at 0 accepts an empty file.
    const std::uint32_t crcs[3] = {refAfter, refAfter, refAfter};
    // Each file is carried as a delta against what the patch leaves under its name, where the
    // patch writes it; runs of those are encoded together, several files at once.
    std::vector<std::string> baseFiles;
    for (const Carried& c : carried) baseFiles.push_back(BaseLeftByPatch(after, c.base, false));
    const auto addCarried = [&](arc::Archive& archive) -> int {
        std::uint64_t total = 0;
        for (const Carried& c : carried) total += c.size;
        Progress progress("packing", total, carried.size());
        std::uint64_t done = 0;
        const auto added = [&](std::size_t i) {
            done += carried[i].size;
            progress.Update(done);
        };
        for (std::size_t i = 0; i < carried.size();) {
            std::size_t end = i + 1, failed = 0;
            arc::ArcStatus status;
            if (baseFiles[i].empty()) {
                // A file of one block has nothing to share out among threads.
                const char* name = carried[i].base.c_str();
                struct stat st {};
                const bool large = ::stat(ToHostName(name).c_str(), &st) == 0 &&
                                   st.st_size > static_cast<off_t>(DATA_BLOCK_SIZE);
                status = archive.AddFiles(&name, &name, 1, large ? 0 : 1, {});
                if (status.ok()) added(i);
            } else {
                std::vector<ArcDeltaFile> files;
                for (end = i; end < carried.size() && !baseFiles[end].empty(); ++end) {
                    const char* name = carried[end].base.c_str();
                    files.push_back({name, name, baseFiles[end].c_str(), name, 0});
                }
                status =
                    AddDeltaFiles(archive, files, &failed, [&](std::size_t k) { added(i + k); });
            }
            if (!status.ok()) {
                const std::string& what = carried[i + failed < end ? i + failed : i].base;
                if (status.error == ENOMEM) return Fail(what, "out of memory while encoding it");
                return Fail(OutputLabel(opt.output),
                            CannotWrite(status.error) + " (adding " + what + ")");
            }
            i = end;
        }
        progress.Finish();
        return kExitOk;
    };
    if (const int status =
            WriteOutput(opt.output, opt.level, signer,
                        CreatePatchStep(opt.output, header.refPath, crcs), addCarried);
        status != kExitOk)
        return status;

    if (!Quiet()) {
        std::FILE* say = MessageStream();
        TellUndoes(opt, header, refAfter);
        for (const Carried& c : carried)
            std::fprintf(say, "  restores %s%s\n", c.base.c_str(),
                         c.link ? " (a symbolic link now: restored as a copy of its target)" : "");
    }
    for (const std::string& name : created)
        Warn(name, "cannot be removed by the undo patch: the patch creates it and a patch "
                   "cannot delete files");
    return kExitOk;
}

}  // namespace

int Undo(const UndoOptions& opt) {
    if (!CheckOutput(opt.output)) return kExitFailed;
    Signer signer;
    if (!signer.Load(opt.signKey, opt.passwordFile)) return kExitFailed;
    // The scratch folder outlives the patch read into it.
    ScratchFolder scratch;
    arc::Archive patch;
    ArcHeaderInfo header;
    if (!OpenForReading(patch, opt.patch, &header)) return kExitFailed;
    std::vector<Entry> entries;
    std::vector<std::string> removals;  // of a tree patch
    std::vector<std::string> folders;   // its folder records ("": the installation's own)
    bool tree = false;
    ArcScanReport report;
    std::map<std::string, std::string> after;  // the files the patch leaves, by folded name
    {
        if (!header.isPatch) return Fail(opt.patch, "not a patch");
        Progress progress("reading", FileSize(opt.patch), 0);
        arc::ScanCalls treeRecords;
        treeRecords.removal = [&](const char* path, bool folder) {
            // A folder's path ends in a backslash.
            removals.push_back(std::string(path) + (folder ? "\\" : ""));
        };
        treeRecords.folder = [&](const char* path, std::uint32_t, std::int64_t, std::uint32_t) {
            folders.push_back(path);
        };
        const bool sound =
            ScanEntries(patch, ARC_SCAN_EXPAND, ".\\", &entries, &report, &progress, treeRecords);
        if (!sound) return Fail(opt.patch, DescribeProblem(report));
        for (const Entry& e : entries) tree = tree || e.tree;
        tree = tree || !removals.empty() || !folders.empty();
        // Without them the undo patch carries whole files, as it can.
        if (!entries.empty() &&
            !(scratch.Make() &&
              UnpackInto(patch, scratch, (report.treeFlags & ARC_TREE_EXACT_CASE) != 0, &after))) {
            after.clear();
            Warn(opt.patch,
                 "cannot be unpacked into a scratch folder; the undo patch carries "
                 "whole files");
        }
        patch.Close();
    }

    // The undo is only right for the installation the patch fits.
    // The reference file as mendkit finds it (letters without case when it must).
    char refFound[OUTPUT_NAME_MAX + 1];
    const std::string refHost = ToHostName(
        ArcFindName(header.refPath, refFound, sizeof refFound) == 1 ? refFound : header.refPath);
    std::uint32_t refNow = 0;
    if (CrcFile(header.refPath, &refNow) != 1)
        return Fail(opt.patch, std::string("reference ") + header.refPath +
                                   " is missing here: run undo in the installation");
    if (refNow != header.refCrc[0] && refNow != header.refCrc[1] && refNow != header.refCrc[2])
        return Fail(opt.patch, std::string("reference ") + header.refPath + " has CRC-32 " +
                                   Hex32(refNow) + ", none of the accepted versions");
    struct stat refStat {};
    if (::stat(refHost.c_str(), &refStat) != 0) return Fail(refHost, std::strerror(errno));
    if (tree)
        return UndoTree(opt, header, report.treeFlags, entries, removals, folders, after, refNow,
                        refStat, signer);
    return UndoFlat(opt, header, entries, after, refNow, refStat, signer);
}

}  // namespace mendpack
