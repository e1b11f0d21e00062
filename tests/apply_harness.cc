/*
 * Starts the mendkit program under test in a given directory and turns what it leaves there into
 * values that tests can compare. A snapshot maps names to kind, content, mode and time, so a test
 * takes one before and one after a run and checks them for equality. The tree snapshot and the
 * search for leftovers both build on the one-level snapshot.
 */
#include "tests/apply_harness.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#ifndef MENDKIT_PROGRAM
#error "MENDKIT_PROGRAM must name the mendkit program under test"
#endif

namespace harness {

RunResult RunMendkit(const std::string& dir, const std::string& patch, const Limits& limits) {
    return mktest::RunProgram({MENDKIT_PROGRAM, patch}, dir, limits);
}

// Does not wait: the caller must reap the process with waitpid.
pid_t StartMendkit(const std::string& dir, const std::string& patch) {
    return mktest::StartProgram({MENDKIT_PROGRAM, patch}, dir);
}

// A directory that cannot be opened gives an empty snapshot, the same as an empty directory.
Snapshot Snap(const std::string& dir) {
    Snapshot snap;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return snap;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st{};
        // Uses lstat so that a link is recorded as itself. An entry that vanished since it was
        // listed is skipped.
        if (::lstat(path.c_str(), &st) != 0) continue;
        Node node;
        node.mode = st.st_mode & 07777;
        node.mtimeNs = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
        if (S_ISDIR(st.st_mode)) {
            node.kind = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            node.kind = 'l';
            char target[4096];
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
            // readlink adds no terminating zero, so the count it returns sets the length.
            if (n > 0) node.content.assign(target, target + n);
            node.mtimeNs = 0;  // a link's own time says nothing about the installation
        } else if (S_ISREG(st.st_mode)) {
            node.kind = 'f';
            node.content = mktest::ReadFile(path);
        } else {
            node.kind = 'o';  // a FIFO, socket or device node: never opened
        }
        snap.emplace(name, std::move(node));
    }
    ::closedir(d);
    return snap;
}

// Recurses into real directories only; a link to a directory has kind 'l', so a loop of links
// cannot trap it.
Snapshot SnapTree(const std::string& dir) {
    Snapshot all;
    for (auto& [name, node] : Snap(dir)) {
        if (node.kind == 'd')
            for (auto& [below, inner] : SnapTree(dir + "/" + name)) all.emplace(name + "/" + below, inner);
        all.emplace(name, std::move(node));
    }
    return all;
}

std::vector<std::string> Leftovers(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& [name, node] : Snap(dir))
        if (name.rfind(".mendkit-", 0) == 0) names.push_back(name);
    return names;
}

// GoogleTest finds this by name and prints a failed comparison with it: the size, not the bytes.
void PrintTo(const Node& node, std::ostream* os) {
    *os << node.kind << " mode " << std::oct << node.mode << std::dec << " mtime " << node.mtimeNs
        << " " << node.content.size() << " bytes";
}

bool UnderAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// Takes the second field of each line, which begins with a number: "3 rename x" gives "rename".
std::vector<std::string> StepKinds(const std::string& file) {
    std::vector<std::string> kinds;
    std::istringstream in(mktest::ReadText(file));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::size_t index = 0;
        std::string kind;
        fields >> index >> kind;
        kinds.push_back(kind);
    }
    return kinds;
}

}  // namespace harness
