/*
 * Helpers for tests that run the command line programs: a temporary folder that removes itself,
 * and functions to run shell commands and to write, read and date files. A test creates a
 * ScratchDir, fills it with WriteFile and passes its path to RunIn, which captures standard error
 * in a file there and fetches it with ReadFile. Failures to prepare a test are thrown as
 * exceptions.
 */
#include "pack_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace packtest {
namespace {

// Inside single quotes the shell takes everything literally except the quote itself, so that one
// is closed, escaped and reopened: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string DirOf(const char* file) { return std::filesystem::path(file).parent_path().string(); }

}  // namespace

ScratchDir::ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "mendpack-test-XXXXXX").string();
    // mkdtemp replaces the six X in place, so pattern holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // Errors go into ec, since a destructor must not throw.
    std::error_code ec;
    // Read-only files and directories left by a test must not keep the folder from going.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

RunResult RunIn(const std::string& dir, const std::string& command) {
    const std::string errFile = dir + "/.stderr";
    // The braces make the redirection cover the whole command, not just its last part.
    const std::string line = "cd " + Quote(dir) + " && PATH=" + Quote(DirOf(MENDPACK_PROGRAM)) + ":" +
                             Quote(DirOf(MENDKIT_PROGRAM)) + ":\"$PATH\" && { " + command + "; } 2>" +
                             Quote(errFile);
    RunResult r;
    std::FILE* p = ::popen(line.c_str(), "r");
    if (p == nullptr) return r;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
    const int wait = ::pclose(p);
    // A shell ended by a signal has no exit status and gives -1.
    r.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    r.err = ReadFile(errFile);
    ::unlink(errFile.c_str());
    return r;
}

void WriteFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    // Flushing here reveals a write error, such as a full disk, that the destructor would swallow.
    if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void SetTimes(const std::string& path, std::int64_t seconds) {
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0},
                                      {static_cast<time_t>(seconds), 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::runtime_error("cannot set times of " + path);
}

}  // namespace packtest
