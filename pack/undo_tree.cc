#include "pack/undo_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "pack/common.h"
#include "pack/entries.h"
#include "pack/options.h"
#include "archive/tree_writer.h"
#include "pack/write_job.h"

namespace mendpack {
namespace {

// Where a stored path is in the installation here: its host path, found as mendkit finds it,
// or with `exact` as it stands.
std::string HostOf(const std::string& stored, bool exact) {
    char found[OUTPUT_NAME_MAX + 1];
    const std::string os2 = ".\\" + stored;
    return ToHostName(!exact && ArcFindName(os2.c_str(), found, sizeof found) == 1 ? found : os2);
}

}  // namespace

int UndoTree(const UndoOptions& opt, const ArcHeaderInfo& header, std::uint32_t treeFlags,
             const std::vector<Entry>& entries, const std::vector<std::string>& removals,
             const std::vector<std::string>& folderRecords,
             const std::map<std::string, std::string>& after, std::uint32_t refNow,
             const struct stat& refStat, const Signer& signer) {
    const std::string label = OutputLabel(opt.output);
    const bool exact = (treeFlags & ARC_TREE_EXACT_CASE) != 0;
    // Names matched without case: a file the patch removes and then writes under a name of
    // other case is renamed. Both names are taken as they stand, the one the patch writes
    // removed and the one it removes restored, that removal first (as the patch's is).
    std::map<std::string, std::string> written;  // by folded name: the spelling the patch writes
    for (const Entry& e : entries)
        if (e.tree) written.emplace(common::Folded(e.name), e.name);
    std::set<std::string> renamed;  // folded names
    if (!exact)
        for (const std::string& r : removals)
            if (const auto w = written.find(common::Folded(r));
                w != written.end() && w->second != r)
                renamed.insert(common::Folded(r));
    const auto asItStands = [&](const std::string& stored) {
        return exact || renamed.contains(common::Folded(stored));
    };
    std::uint32_t refAfter = refNow;
    struct Step {
        std::string stored, host;
        bool carry = false;  // carried as it is now; otherwise removed by the undo
        bool link = false;   // a symbolic link, carried as the link
    };
    std::vector<Step> steps;
    std::set<std::string> seen, folders;
    const auto add = [&](const std::string& stored, bool writes, std::uint32_t crc) -> bool {
        const std::string host = HostOf(stored, asItStands(stored));
        struct stat st {};
        const bool exists = ::lstat(host.c_str(), &st) == 0;
        if (writes && exists && st.st_dev == refStat.st_dev && st.st_ino == refStat.st_ino)
            refAfter = crc;
        if (!seen.insert(asItStands(stored) ? stored : common::Folded(stored)).second) return true;
        const bool link = exists && S_ISLNK(st.st_mode);
        if (exists && !link && !S_ISREG(st.st_mode)) {
            Fail(host, "not a regular file or link");
            return false;
        }
        if (link) {
            Input in;
            in.stored = stored;
            if (!ReadLink(host, &in) || !CheckLinks({in}, opt.outsideLinks)) return false;
        }
        // Removing what is not there is nothing: a removal needs nothing restored.
        if (!exists && !writes) return true;
        steps.push_back({stored, host, exists, link});
        for (std::size_t slash = stored.find('\\'); slash != std::string::npos;
             slash = stored.find('\\', slash + 1))
            folders.insert(stored.substr(0, slash));
        return true;
    };
    for (const Entry& e : entries) {
        const std::string stored = e.tree ? e.name : BaseName(e.outputName);
        if (!add(stored, true, e.dataCrc)) return kExitFailed;
    }
    // A folder the patch removes is carried as it is now, so the undo makes it again.
    std::set<std::string> removedFolders;
    for (const std::string& r : removals) {
        if (!r.empty() && r.back() == '\\') {
            const std::string folder = r.substr(0, r.size() - 1);
            removedFolders.insert(folder);
            folders.insert(folder);
            for (std::size_t slash = folder.find('\\'); slash != std::string::npos;
                 slash = folder.find('\\', slash + 1))
                folders.insert(folder.substr(0, slash));
            continue;
        }
        if (!add(r, false, 0)) return kExitFailed;
    }

    // The folders whose mode and time the patch sets are carried as they are now.
    for (const std::string& folder : folderRecords) {
        if (folder.empty()) continue;
        folders.insert(folder);
        for (std::size_t slash = folder.find('\\'); slash != std::string::npos;
             slash = folder.find('\\', slash + 1))
            folders.insert(folder.substr(0, slash));
    }

    ArcTreeWriter writer((opt.outsideLinks ? ARC_TREE_OUTSIDE_LINKS : 0u) |
                         (exact ? ARC_TREE_EXACT_CASE : 0u));
    std::vector<std::string> named;  // by tag: what a failure names
    const auto tag = [&](const std::string& what) {
        named.push_back(what);
        return named.size() - 1;
    };
    // The installation's own folder as it is now: the patch's run changes its time.
    writer.SetTop(".", tag("."));
    // The folders on the way as they are now; those the patch makes are removed.
    std::vector<std::string> made;
    for (const std::string& folder : folders) {
        const std::string host = HostOf(folder, exact);
        struct stat st {};
        if (::lstat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            made.push_back(folder);
            writer.AddFolderRemoval(folder.c_str(), tag(folder));
            continue;
        }
        writer.AddFolder(ToOs2Name(host).c_str(), folder.c_str(), tag(folder));
    }
    // The removals of renames ahead of the files carried: the commit moves those files away
    // before the files of their names in other case come back.
    const auto undoesRename = [&](const Step& s) { return !exact && renamed.contains(common::Folded(s.stored)); };
    for (const Step& s : steps)
        if (!s.carry && undoesRename(s)) writer.AddRemoval(s.stored.c_str(), tag(s.stored), true);
    // The files carried, each as a delta against what the patch leaves at its path where the
    // patch writes one; each base by the file's name there once the patch is applied: a renamed
    // file's is the name the patch writes.
    for (const Step& s : steps) {
        if (!s.carry) {
            if (!undoesRename(s)) writer.AddRemoval(s.stored.c_str(), tag(s.stored));
            continue;
        }
        const std::string host = ToOs2Name(s.host);
        if (s.link) {
            writer.AddLink(host.c_str(), s.stored.c_str(), tag(s.stored));
            continue;
        }
        const std::string baseFile = BaseLeftByPatch(after, s.stored, exact);
        const std::string baseName = undoesRename(s) ? written.at(common::Folded(s.stored)) : s.stored;
        writer.AddFile(host.c_str(), s.stored.c_str(),
                       baseFile.empty() ? nullptr : baseFile.c_str(),
                       baseFile.empty() ? nullptr : baseName.c_str(), tag(s.stored));
    }
    const auto write = [&](arc::Archive& archive) -> int {
        const arc::ArcStatus status = writer.Write(archive, 0, nullptr, nullptr);
        if (status.ok()) return kExitOk;
        const int error = status.error;
        const std::size_t at =
            writer.Failed() != ArcTreeWriter::kNoTag ? writer.Failed() : writer.Stopped();
        if (at == ArcTreeWriter::kNoTag) return Fail(label, CannotWrite(error));
        if (error == ENOMEM) return Fail(named[at], "out of memory while encoding it");
        return Fail(label, CannotWrite(error) + " (adding " + named[at] + ")");
    };
    const std::uint32_t crcs[3] = {refAfter, refAfter, refAfter};
    if (const int status = WriteOutput(opt.output, opt.level, signer,
                                       CreatePatchStep(opt.output, header.refPath, crcs), write);
        status != kExitOk)
        return status;

    if (!Quiet()) {
        std::FILE* say = MessageStream();
        TellUndoes(opt, header, refAfter);
        for (const Step& s : steps)
            std::fprintf(say, "  %s %s\n", s.carry ? "restores" : "removes", s.stored.c_str());
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            std::fprintf(say, "  removes %s\\\n", it->c_str());
    }
    return kExitOk;
}

}  // namespace mendpack
