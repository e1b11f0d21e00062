/*
 * Works out what changed between an old and a new release: CompareReleases for the files directly
 * in two folders, CompareTrees for everything below them. Both list each side into a map, leave
 * out what is alike, and look for an old file to build each other file from, first by the same
 * name, then by the same version pattern. CompareTrees also weighs folders, links, modes, times
 * and names that differ only in case, and settles its refusals before it reads file contents.
 * Results are added to out, which should start empty and may be partly filled when false is
 * returned.
 */
#include "pack/compare.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "pack/common.h"
#include "common/unique_fd.h"

namespace mendpack {
namespace {

// Regular files directly in `dir` (symbolic links to one count), by name.
bool ListFiles(const std::string& dir, std::map<std::string, std::uint64_t>* files,
               std::string* error) {
    common::UniqueDir d(::opendir(dir.c_str()));
    if (!d) {
        *error = dir + ": " + std::strerror(errno);
        return false;
    }
    while (const dirent* e = ::readdir(d.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // stat follows links, so a link to a regular file is listed with the size of that file.
        // Folders, dangling links and names that cannot be examined are skipped without an error.
        if (::stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        files->emplace(name, static_cast<std::uint64_t>(st.st_size));
    }
    return true;
}

// Whether two files of the same size hold the same bytes.
bool SameContent(const std::string& a, const std::string& b, bool* same, std::string* error) {
    const common::UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
    const common::UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fa || !fb) {
        *error = (!fa ? a : b) + ": " + std::strerror(errno);
        return false;
    }
    constexpr std::size_t kChunk = 256 << 10;
    auto bufA = std::make_unique_for_overwrite<char[]>(kChunk);
    auto bufB = std::make_unique_for_overwrite<char[]>(kChunk);
    for (;;) {
        const ssize_t na = ::read(fa.get(), bufA.get(), kChunk);
        ssize_t nb = 0;
        // A read may return less than asked for, so b is read until it has as many bytes as a
        // gave. Both buffers then cover the same range of the files.
        while (nb >= 0 && nb < na) {
            const ssize_t n = ::read(fb.get(), bufB.get() + nb, static_cast<std::size_t>(na - nb));
            if (n <= 0) {
                // If b ends early, nb stays below na and the files are reported as different; only
                // a real read error becomes -1 and fails the call.
                nb = n < 0 ? -1 : nb;
                break;
            }
            nb += n;
        }
        if (na < 0 || nb < 0) {
            *error = (na < 0 ? a : b) + ": " + std::strerror(errno);
            return false;
        }
        if (na != nb || std::memcmp(bufA.get(), bufB.get(), static_cast<std::size_t>(na)) != 0) {
            *same = false;
            return true;
        }
        // Reached when a is at its end. Bytes that b might still hold are not looked for, which is
        // why callers compare the sizes first.
        if (na == 0) {
            *same = true;
            return true;
        }
    }
}

// The numbers in a name, in order, for choosing the highest version.
std::vector<unsigned long long> Numbers(const std::string& name) {
    // lib-1.10.so gives 1 and 10, lib-1.9.so gives 1 and 9. Compared as vectors, 1.10 ranks
    // higher, where a comparison of the text would put 1.9 ahead.
    std::vector<unsigned long long> out;
    for (std::size_t i = 0; i < name.size();) {
        if (name[i] < '0' || name[i] > '9') {
            ++i;
            continue;
        }
        unsigned long long v = 0;
        // The cap of 2 to the power of 60 leaves room for the next multiplication by ten in 64
        // bits. Digit runs beyond it all count as the same number.
        for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i)
            v = std::min(v * 10 + static_cast<unsigned>(name[i] - '0'), 1ull << 60);
        out.push_back(v);
    }
    return out;
}

}  // namespace

// Turns each run of digits into one #, so lib-1.9.so and lib-1.10.so both become lib-#.#.so. A
// name without digits comes back unchanged, which callers use to tell that it has no version.
std::string VersionPattern(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const bool digit = name[i] >= '0' && name[i] <= '9';
        if (!digit) {
            out += name[i];
        } else if (i == 0 || name[i - 1] < '0' || name[i - 1] > '9') {
            out += '#';
        }
    }
    return out;
}

bool CompareReleases(const std::string& oldDir, const std::string& newDir,
                     ReleaseComparison* out, std::string* error) {
    std::map<std::string, std::uint64_t> oldFiles, newFiles;
    if (!ListFiles(oldDir, &oldFiles, error) || !ListFiles(newDir, &newFiles, error)) return false;

    // Old files by the pattern of their names, for new files whose version changed.
    std::map<std::string, std::vector<std::string>> byPattern;
    for (const auto& [name, size] : oldFiles)
        if (VersionPattern(name) != name) byPattern[VersionPattern(name)].push_back(name);

    for (const auto& [name, size] : newFiles) {
        const auto old = oldFiles.find(name);
        if (old != oldFiles.end()) {
            bool same = false;
            if (old->second == size &&
                !SameContent(oldDir + "/" + name, newDir + "/" + name, &same, error))
                return false;
            if (old->second == size && same) {
                ++out->same;
                continue;
            }
            // The base is the old file of the same name.
            out->changes.push_back({name, name});
            continue;
        }
        std::string base;
        if (const auto it = byPattern.find(VersionPattern(name)); it != byPattern.end()) {
            // Prefer a file the new release dropped, then the highest version.
            auto rank = [&](const std::string& candidate) {
                // Pairs compare by their first part, so a dropped file beats a kept one whatever
                // its version. If OLD has foo-1.0 and foo-1.1 and NEW has foo-1.1 and foo-1.2,
                // then foo-1.2 is based on foo-1.0. On a tie the first in name order stays.
                return std::make_pair(!newFiles.contains(candidate), Numbers(candidate));
            };
            for (const std::string& candidate : it->second)
                if (base.empty() || rank(candidate) > rank(base)) base = candidate;
        }
        // An empty base says that no old file fits by name.
        out->changes.push_back({name, base});
    }
    for (const auto& [name, size] : oldFiles)
        if (!newFiles.contains(name)) out->onlyOld.push_back(name);
    return true;
}

namespace {

struct TreeNode {
    bool folder = false;
    bool link = false;
    std::string target;  // a link's
    std::uint64_t size = 0;
    unsigned mode = 0;
    std::int64_t seconds = 0;  // modification time
    long nanoseconds = 0;

    // Covers mode and time only; kind, size, link target and content are left to the caller.
    bool SameStatus(const TreeNode& other) const {
        return mode == other.mode && seconds == other.seconds && nanoseconds == other.nanoseconds;
    }
};

// Everything below `dir`, by path relative to it ("bin/tool").
bool ListTree(const std::string& dir, const std::string& prefix,
              std::map<std::string, TreeNode>* nodes, std::string* error) {
    common::UniqueDir d(::opendir(dir.c_str()));
    if (!d) {
        *error = dir + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d.get())) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // Closed before the recursion, so that a deep tree does not hold one open directory for each
    // level.
    d.reset();
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        // lstat describes a link itself, so a link to a folder is recorded as a link and not
        // entered, and links cannot lead the walk in circles.
        if (::lstat(path.c_str(), &st) != 0) {
            *error = path + ": " + std::strerror(errno);
            return false;
        }
        TreeNode node;
        // Drops the file type bits and keeps the permissions with the setuid, setgid and sticky
        // bits.
        node.mode = st.st_mode & 07777;
        node.seconds = st.st_mtim.tv_sec;
        node.nanoseconds = st.st_mtim.tv_nsec;
        if (S_ISDIR(st.st_mode)) {
            node.folder = true;
            nodes->emplace(prefix + name, node);
            if (!ListTree(path, prefix + name + "/", nodes, error)) return false;
        } else if (S_ISREG(st.st_mode)) {
            node.size = static_cast<std::uint64_t>(st.st_size);
            nodes->emplace(prefix + name, node);
        } else if (S_ISLNK(st.st_mode)) {
            node.link = true;
            // Some file systems report a size of 0 for links, hence the spare room. readlink adds
            // no zero byte, so the string is then cut to the count it returned.
            node.target.resize(static_cast<std::size_t>(st.st_size) + 4096);
            const ssize_t got = ::readlink(path.c_str(), node.target.data(), node.target.size());
            if (got < 0) {
                *error = path + ": " + std::strerror(errno);
                return false;
            }
            node.target.resize(static_cast<std::size_t>(got));
            node.size = node.target.size();
            nodes->emplace(prefix + name, node);
        } else {
            *error = path + ": not a regular file, folder or link";
            return false;
        }
    }
    return true;
}

// bin/tool gives bin, and tool gives an empty string. That stands for the top folder, which has no
// node, so it is not listed as a change even when it is touched.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string LastPart(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool CompareTrees(const std::string& oldDir, const std::string& newDir, bool exactCase,
                  TreeComparison* out, std::string* error) {
    std::map<std::string, TreeNode> oldNodes, newNodes;
    if (!ListTree(oldDir, "", &oldNodes, error) || !ListTree(newDir, "", &newNodes, error)) return false;
    for (const auto* nodes : {&oldNodes, &newNodes})
        for (const auto& [path, node] : *nodes) out->tree = out->tree || node.folder || node.link;

    // Two names that differ only in case are two files only where names match exactly, and
    // an installation that holds both tells case.
    out->exactCase = exactCase;
    for (const auto& [dir, nodes] : {std::pair{&oldDir, &oldNodes}, std::pair{&newDir, &newNodes}}) {
        std::map<std::string, std::string> byFolded;
        for (const auto& [path, node] : *nodes) {
            const auto [it, fresh] = byFolded.try_emplace(common::Folded(path), path);
            // try_emplace keeps the first path of each folded name, so it->second is the twin met
            // earlier. Only the first pair found is recorded, but one pair in either release is
            // enough to make matching exact.
            if (fresh || !out->caseTwins[0].empty()) continue;
            out->exactCase = true;
            out->caseTwins[0] = *dir + "/" + it->second;
            out->caseTwins[1] = *dir + "/" + path;
        }
    }
    // Names matched without case: a path of NEW that OLD holds only in other case is that old
    // path renamed. A file is removed and written under its new name; a folder would have to
    // be made again with all it holds.
    std::map<std::string, std::string> renamed;  // new path -> old path
    if (!out->exactCase) {
        std::map<std::string, std::string> oldByFolded;
        // No old path is lost to emplace: two with the same folded name would have set exactCase
        // above.
        for (const auto& [path, node] : oldNodes) oldByFolded.emplace(common::Folded(path), path);
        for (const auto& [path, node] : newNodes) {
            if (oldNodes.contains(path)) continue;
            // With README in OLD and Readme in NEW, renamed maps Readme to README.
            const auto was = oldByFolded.find(common::Folded(path));
            if (was == oldByFolded.end()) continue;
            if (node.folder || oldNodes.at(was->second).folder) {
                *error = newDir + "/" + path + ": renamed from " + oldDir + "/" + was->second +
                         " only in case; a folder so renamed is carried with names matched "
                         "exactly (--exact-case), for installations whose file system tells case";
                return false;
            }
            renamed.emplace(path, was->second);
        }
    }
    for (const auto& [path, node] : newNodes) {
        const auto old = oldNodes.find(path);
        // A commit cannot yet put a folder where it removes a file or a link, nor the reverse.
        if (old != oldNodes.end() && old->second.folder != node.folder) {
            const auto kind = [](const TreeNode& n) { return n.folder ? "folder" : n.link ? "link" : "file"; };
            *error = newDir + "/" + path + ": a " + kind(node) + " where " + oldDir + " has a " +
                     kind(old->second) + ": a tree patch cannot turn one into the other yet";
            return false;
        }
    }

    // Old files by folder and the pattern of their names, for new files whose version changed.
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> byPattern;
    // The folder is part of the key: lib/a-1.so can be the base of lib/a-2.so but not of
    // bin/a-2.so. Links and folders do not serve as bases.
    for (const auto& [path, node] : oldNodes)
        if (!node.folder && !node.link && VersionPattern(LastPart(path)) != LastPart(path))
            byPattern[{FolderOf(path), VersionPattern(LastPart(path))}].push_back(path);

    // Each entry lists its path, base, folder flag, link flag, size and, for a rename in case
    // only, the old path.
    std::vector<TreeChange> files;
    std::set<std::string> touched;  // folders something directly in which changes
    for (const auto& [path, node] : newNodes) {
        if (node.folder) continue;
        if (const auto r = renamed.find(path); r != renamed.end()) {
            // Carried even when alike: the name changes. A file is rebuilt from the old one.
            const TreeNode& was = oldNodes.at(r->second);
            // With a link on either side there is no file to rebuild from or into, so the base
            // stays empty.
            const bool plain = !node.link && !was.link;
            files.push_back({path, plain ? r->second : "", false, node.link, node.size, r->second});
            touched.insert(FolderOf(path));
            continue;
        }
        const auto old = oldNodes.find(path);
        // A link, or a file where a link was: compared by target, carried whole.
        if (node.link || (old != oldNodes.end() && old->second.link)) {
            if (old != oldNodes.end() && old->second.link && node.link && old->second.target == node.target &&
                old->second.SameStatus(node)) {
                ++out->same;
                continue;
            }
            files.push_back({path, "", false, node.link, node.size, ""});
            touched.insert(FolderOf(path));
            continue;
        }
        if (old != oldNodes.end() && !old->second.folder) {
            // Stays false when the sizes differ, and the contents are then not read at all.
            bool same = false;
            if (old->second.size == node.size &&
                !SameContent(oldDir + "/" + path, newDir + "/" + path, &same, error))
                return false;
            // Alike but for the mode or the time: a delta against itself carries them cheaply.
            if (same && old->second.SameStatus(node)) {
                ++out->same;
                continue;
            }
            files.push_back({path, path, false, false, node.size, ""});
            touched.insert(FolderOf(path));
            continue;
        }
        std::string base;
        if (const auto it = byPattern.find({FolderOf(path), VersionPattern(LastPart(path))});
            it != byPattern.end()) {
            // Ranks as CompareReleases does, but the candidates all come from the folder of the
            // new file.
            auto rank = [&](const std::string& candidate) {
                return std::make_pair(!newNodes.contains(candidate), Numbers(candidate));
            };
            for (const std::string& candidate : it->second)
                if (base.empty() || rank(candidate) > rank(base)) base = candidate;
        }
        files.push_back({path, base, false, false, node.size, ""});
        touched.insert(FolderOf(path));
    }
    // A removal changes its folder too.
    for (const auto& [path, node] : oldNodes) {
        const auto now = newNodes.find(path);
        // The old name in a case-only rename is missing from NEW as well, so its folder is marked
        // here too.
        if (now == newNodes.end() || now->second.folder != node.folder) touched.insert(FolderOf(path));
    }
    // In name order, each folder directly ahead of what it holds.
    std::map<std::string, TreeChange> all;
    for (TreeChange& f : files) all.emplace(f.path, std::move(f));
    for (const auto& [path, node] : newNodes) {
        if (!node.folder) continue;
        const auto old = oldNodes.find(path);
        const bool fresh = old == oldNodes.end() || !old->second.folder;
        // Adding or removing a file alters the modification time of its folder, so a touched
        // folder is listed even if its own status is alike in both releases. Only the direct
        // parent counts: a change to a/b/c touches a/b, not a.
        if (fresh || !old->second.SameStatus(node) || touched.contains(path))
            all.emplace(path, TreeChange{path, "", true, false, 0, ""});
    }
    // "a/b" sorts behind "a-c" but must follow "a": order by the parts.
    std::vector<TreeChange> ordered;
    for (auto& [path, change] : all) ordered.push_back(std::move(change));
    // As byte 1 the slash sorts below printable characters, which gives a, a/b, a-c; plain order
    // would give a, a-c, a/b.
    std::sort(ordered.begin(), ordered.end(), [](const TreeChange& a, const TreeChange& b) {
        std::string x = a.path, y = b.path;
        std::replace(x.begin(), x.end(), '/', '\x01');
        std::replace(y.begin(), y.end(), '/', '\x01');
        return x < y;
    });
    out->changes = std::move(ordered);
    std::set<std::string> renamedOld;
    // These old names are already carried by the entry of the new name, so they are kept out of
    // onlyOld.
    for (const auto& [path, was] : renamed) renamedOld.insert(was);
    for (const auto& [path, node] : oldNodes) {
        const auto now = newNodes.find(path);
        if ((now == newNodes.end() || now->second.folder != node.folder) && !renamedOld.contains(path)) {
            // The two lists run in parallel: the flag at an index of onlyOldFolder belongs to the
            // path at that index of onlyOld. A folder comes ahead of what it held.
            out->onlyOld.push_back(path);
            out->onlyOldFolder.push_back(node.folder);
        }
    }
    return true;
}

}  // namespace mendpack
