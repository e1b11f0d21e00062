/*
 * Resolves an OS/2 name to a host path part by part, each part looked up in the folder the earlier
 * parts resolved to. Where the exact spelling is missing, the search goes on to the noted names,
 * then the removed names, then a listing of the folder that is read once and kept. Find keeps its
 * last answer, and LastStatus hands out the lstat behind it. These caches are not checked against
 * the disk again, so Note and NoteRemoved must be told of changes, and Clear starts afresh.
 */
#include "archive/names.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "common/names.h"
#include "archive/mendarc.h"
#include "platform/os2.h"
#include "common/unique_fd.h"

namespace arc {

std::string Os2Form(std::string_view hostPath) {
    std::string out(hostPath);
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

namespace {

// Opens the folder `folder` (with its slash at the end, or empty for the current one) for
// listing: through `root` when it lies below it.
DIR* OpenListing(const std::string& folder, platform::Root* root) {
    // An empty folder is opened as ".", and "a/b/" is asked for as "a/b"; a lone "/" keeps its
    // slash.
    std::string path = folder.empty() ? std::string(".") : folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::string rel;
    if (root == nullptr || !root->Below(path, &rel)) return ::opendir(path.c_str());
    const int fd = root->OpenDirectory(path);
    if (fd < 0) return nullptr;
    DIR* d = ::fdopendir(fd);
    // Once fdopendir succeeds the stream owns the descriptor, so it is closed here only on
    // failure.
    if (d == nullptr) ::close(fd);
    return d;
}

// With `status`, what a look through `root` gave is kept there (`*viaRoot` set).
bool Lstat(const std::string& path, platform::Root* root, platform::Lstatted* status = nullptr,
           bool* viaRoot = nullptr) {
    std::string rel;
    struct stat st{};
    // Outside the root `status` and `*viaRoot` stay untouched, which is how FindAnew knows there
    // is nothing to keep.
    if (root == nullptr || !root->Below(path, &rel)) return ::lstat(path.c_str(), &st) == 0;
    const bool there = root->Lstat(path, &st);
    if (status != nullptr) {
        status->there = there;
        status->st = st;
        // Kept because OutputFile::Open puts it back into errno to tell a missing file from
        // another failure.
        status->error = there ? 0 : errno;
        *viaRoot = true;
    }
    return there;
}

// Whether the folder on the way `path` is there: through the root's handles, which know a
// folder reached (or found missing) before without asking the system again.
bool FolderThere(const std::string& path, platform::Root* root) {
    std::string rel;
    // A null here is not yet an answer: the lstat below also finds something of that name that is
    // not a folder.
    if (root != nullptr && root->Below(path, &rel) && root->Folder(path) != nullptr) return true;
    return Lstat(path, root);
}

}  // namespace

const std::vector<std::string>* NameFinder::Matches(const std::string& folder,
                                                     const std::string& folded, platform::Root* root) {
    // The folder gets its entry even when it cannot be opened, so a failed listing counts as an
    // empty folder until Clear.
    auto [it, fresh] = folders_.try_emplace(folder);
    if (fresh) {
        const common::UniqueDir dir(OpenListing(folder, root));
        if (dir) {
            while (const dirent* e = ::readdir(dir.get())) {
                const std::string_view name(e->d_name);
                // A name with a backslash cannot be spelt in the system's form.
                if (name == "." || name == ".." || name.find('\\') != std::string_view::npos)
                    continue;
                // "Readme" and "README" land under one key as two names, which FindAnew takes as
                // no match.
                it->second[common::Folded(name)].emplace_back(name);
            }
        }
    }
    const auto match = it->second.find(folded);
    // Points into `folders_`, so it is valid until Clear.
    return match == it->second.end() ? nullptr : &match->second;
}

std::string NameFinder::Find(std::string_view os2Name, platform::Root* root) {
    if (lastKnown_ && lastRoot_ == root && lastName_ == os2Name) return lastFound_;
    std::string found = FindAnew(os2Name, root);
    lastName_.assign(os2Name);
    lastFound_ = found;
    lastRoot_ = root;
    lastKnown_ = true;
    return found;
}

std::string NameFinder::FindAnew(std::string_view os2Name, platform::Root* root) {
    // Dropped before the exact-mode return, so that LastStatus cannot answer with the status of an
    // earlier name.
    lastStatusKnown_ = false;
    const std::string host = HostPath(os2Name);
    if (exact_) return host;
    bool viaRoot = false;
    std::string found;
    std::size_t start = 0;
    // With `<=` a trailing slash still gets its turn: "a/" ends with an empty part and stays "a/".
    // An empty part is never looked up, so a leading slash is kept as well.
    while (start <= host.size()) {
        std::size_t end = host.find('/', start);
        if (end == std::string::npos) end = host.size();
        const std::string part = host.substr(start, end - start);
        const std::string folder = found;  // with its slash at the end, or empty
        std::string candidate = folder + part;
        const bool last = end == host.size();
        // The spelling the lstat below is made for; `candidate` may be replaced after it.
        const std::string looked = last ? candidate : std::string();
        if (!part.empty() && part != "." && part != ".." &&
            !(last ? Lstat(candidate, root, &lastStatus_, &viaRoot)
                   : FolderThere(candidate, root))) {
            // Asked before the removed names, so a file removed and then created again is found
            // under its new spelling.
            if (const std::string_view* n = noted_.Find(candidate); n != nullptr) {
                candidate = *n;
            } else if (removed_.Contains(candidate)) {
                // Going away: a name of other case is a new file, not the one removed.
            } else if (const auto* m = Matches(folder, common::Folded(part), root);
                       m != nullptr && m->size() == 1) {
                // With only "Readme.TXT" in "docs/", the part "README.txt" becomes
                // "docs/Readme.TXT".
                candidate = folder + m->front();
            }
        }
        // If another spelling was chosen, the status tells only that the asked one is missing, so
        // it is not kept. For a name left as it stands, "not there" is kept too.
        if (last && viaRoot && candidate == looked) {
            lastLooked_ = candidate;
            lastStatusKnown_ = true;
        }
        found = std::move(candidate);
        if (end == host.size()) break;
        found += '/';
        start = end + 1;
    }
    return found;
}

bool NameFinder::LastStatus(const std::string& hostPath, const platform::Root* root,
                            platform::Lstatted* status) const {
    if (!lastStatusKnown_ || root != lastRoot_ || hostPath != lastLooked_) return false;
    *status = lastStatus_;
    return true;
}

void NameFinder::Note(const std::string& hostPath) {
    // The remembered answer and status may date from before the file existed.
    lastKnown_ = false;
    lastStatusKnown_ = false;
    noted_.Add(hostPath);
}

void NameFinder::NoteRemoved(const std::string& hostPath) {
    lastKnown_ = false;
    lastStatusKnown_ = false;
    removed_.Add(hostPath);
}

void NameFinder::Clear() {
    // The last name, path and status keep their old values; the two flags cleared below are what
    // stops their use.
    folders_.clear();
    noted_.Clear();
    removed_.Clear();
    exact_ = false;
    lastKnown_ = false;
    lastStatusKnown_ = false;
}

}  // namespace arc

// Uses a new finder without a root on each call, so nothing is remembered between calls. Returns
// 0, with `found` unwritten, when an argument is unusable or the result does not fit.
int ArcFindName(const char* os2Name, char* found, std::size_t size) {
    if (os2Name == nullptr || found == nullptr || size == 0) return 0;
    arc::NameFinder finder;
    const std::string name = arc::Os2Form(finder.Find(os2Name));
    // The NUL needs a place too: a name of 12 characters takes a `size` of at least 13.
    if (name.size() >= size) return 0;
    name.copy(found, name.size());
    found[name.size()] = '\0';
    return 1;
}
