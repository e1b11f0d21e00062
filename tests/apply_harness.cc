#include "apply_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#ifndef MENDKIT_PROGRAM
#error "MENDKIT_PROGRAM must name the mendkit program under test"
#endif

namespace harness {

TempDir::TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp";
    pattern += "/mendkit-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Read-only files and directories are no obstacle to root, but are to others.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

InDirectory::InDirectory(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
}
InDirectory::~InDirectory() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
}

Bytes Pattern(std::size_t n, std::uint32_t seed, bool text) {
    Bytes b(n);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b[i] = text ? static_cast<std::uint8_t>("etaoin shrdlu\n"[x % 14]) : static_cast<std::uint8_t>(x);
    }
    return b;
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const Bytes& content, mode_t mode, std::int64_t mtime) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path);
        }
        done += static_cast<std::size_t>(n);
    }
    const timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    const bool ok = ::fchmod(fd, mode) == 0 && ::futimens(fd, times) == 0;
    if (::close(fd) != 0 || !ok) throw std::runtime_error("cannot finish " + path);
}

namespace {

[[noreturn]] void ExecMendkit(const std::string& dir, const std::string& patch) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execl(MENDKIT_PROGRAM, MENDKIT_PROGRAM, patch.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
}

}  // namespace

RunResult RunMendkit(const std::string& dir, const std::string& patch, const Limits& limits) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        if (limits.addressSpace != 0) {
            const rlimit lim{limits.addressSpace, limits.addressSpace};
            if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(125);
        }
        ExecMendkit(dir, patch);
    }
    ::close(fds[1]);
    RunResult run;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    run.maxRssKiB = usage.ru_maxrss;
    return run;
}

pid_t StartMendkit(const std::string& dir, const std::string& patch) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, STDOUT_FILENO);
        ExecMendkit(dir, patch);
    }
    return pid;
}

Snapshot Snap(const std::string& dir) {
    Snapshot snap;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return snap;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st{};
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
            if (n > 0) node.content.assign(target, target + n);
            node.mtimeNs = 0;  // a link's own time says nothing about the installation
        } else {
            node.kind = 'f';
            node.content = ReadFile(path);
        }
        snap.emplace(name, std::move(node));
    }
    ::closedir(d);
    return snap;
}

std::vector<std::string> Leftovers(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& [name, node] : Snap(dir))
        if (name.rfind(".mendkit-", 0) == 0) names.push_back(name);
    return names;
}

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

}  // namespace harness
