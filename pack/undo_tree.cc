#include "undo_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "common.h"
#include "entries.h"
#include "options.h"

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

    PendingOutput out(opt.output);
    if (!out.Reserve()) return Fail(label, CannotWrite(errno));
    const std::uint32_t crcs[3] = {refAfter, refAfter, refAfter};
    errno = 0;
    if (ArcCreatePatch(out.Os2Temp().c_str(), header.refPath, crcs) != PATCH_OK)
        return Fail(label, CannotWrite(errno));
    const std::uint32_t flags = (opt.outsideLinks ? ARC_TREE_OUTSIDE_LINKS : 0u) |
                                (exact ? ARC_TREE_EXACT_CASE : 0u);
    if (flags != 0 && ArcSetTreeFlags(flags) != 1) {
        ArcClose();
        return Fail(label, CannotWrite(EINVAL));
    }
    const auto failed = [&](const std::string& what) {
        const int error = errno;
        ArcClose();
        if (error == ENOMEM) return Fail(what, "out of memory while encoding it");
        return Fail(label, CannotWrite(error) + " (adding " + what + ")");
    };
    // The installation's own folder as it is now: the patch's run changes its time.
    if (ArcAddTreeTop(".") != 1) return failed(".");
    // The folders on the way as they are now, parents first; those the patch makes stay.
    std::vector<std::string> made;
    for (const std::string& folder : folders) {
        const std::string host = HostOf(folder, exact);
        struct stat st {};
        if (::lstat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            made.push_back(folder);
            continue;
        }
        if (ArcAddTreeFolder(ToOs2Name(host).c_str(), folder.c_str()) != 1) return failed(folder);
    }
    // The files carried, each as a delta against what the patch leaves at its path where the
    // patch writes one; runs of files between links are encoded together, several at once.
    // The removals of renames first: the commit moves those files away before the files of
    // their names in other case come back.
    const auto undoesRename = [&](const Step& s) {
        return !exact && renamed.contains(common::Folded(s.stored));
    };
    for (const Step& s : steps)
        if (!s.carry && undoesRename(s) && ArcAddTreeRemoval(s.stored.c_str()) != 1) return failed(s.stored);
    std::vector<const Step*> carried;
    for (const Step& s : steps)
        if (s.carry) carried.push_back(&s);
    // Each base by the file's name there once the patch is applied: a renamed file's is the
    // name the patch writes.
    std::vector<std::string> hosts, bases, baseNames;
    for (const Step* s : carried) {
        std::string key = exact ? s->stored : common::Folded(s->stored);
        std::replace(key.begin(), key.end(), '\\', '/');
        const auto base = after.find(key);
        hosts.push_back(ToOs2Name(s->host));
        bases.push_back(base != after.end() ? ToOs2Name(base->second) : std::string());
        baseNames.push_back(undoesRename(*s) ? written.at(common::Folded(s->stored)) : s->stored);
    }
    for (std::size_t i = 0; i < carried.size();) {
        errno = 0;
        if (carried[i]->link) {
            if (ArcAddTreeLink(hosts[i].c_str(), carried[i]->stored.c_str()) != 1)
                return failed(carried[i]->stored);
            ++i;
            continue;
        }
        std::vector<ArcDeltaFile> files;
        std::size_t end = i;
        for (; end < carried.size() && !carried[end]->link; ++end) {
            const char* stored = carried[end]->stored.c_str();
            const bool hasBase = !bases[end].empty();
            files.push_back({hosts[end].c_str(), stored, hasBase ? bases[end].c_str() : nullptr,
                             hasBase ? baseNames[end].c_str() : nullptr, 1});
        }
        std::size_t at = 0;
        if (!AddDeltaFiles(files, &at)) return failed(carried[i + at < end ? i + at : i]->stored);
        i = end;
    }
    for (const Step& s : steps)
        if (!s.carry && !undoesRename(s) && ArcAddTreeRemoval(s.stored.c_str()) != 1)
            return failed(s.stored);
    // The folders the patch makes, the deepest first.
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        if (ArcAddTreeFolderRemoval(it->c_str()) != 1) return failed(*it);
    errno = 0;
    if (ArcClose() != 1) return Fail(label, CannotWrite(errno));
    if (!signer.Sign(out.HostTemp(), opt.output)) return kExitFailed;
    if (!out.Commit()) return Fail(label, CannotWrite(errno));

    if (!Quiet()) {
        std::FILE* say = MessageStream();
        std::fprintf(say, "%s: undoes %s; accepts %s with CRC-32 %s\n", label.c_str(),
                     opt.patch == "-" ? "standard input" : opt.patch.c_str(), header.refPath,
                     Hex32(refAfter).c_str());
        for (const Step& s : steps)
            std::fprintf(say, "  %s %s\n", s.carry ? "restores" : "removes", s.stored.c_str());
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            std::fprintf(say, "  removes %s\\\n", it->c_str());
    }
    return kExitOk;
}

}  // namespace mendpack
