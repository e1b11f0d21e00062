// Running the built mendkit in temporary installations, and comparing what it left there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace harness {

using Bytes = std::vector<std::uint8_t>;

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Changes the working directory for its lifetime.
class InDirectory {
public:
    explicit InDirectory(const std::string& dir);
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;
    ~InDirectory();

private:
    std::string old_;
};

Bytes Pattern(std::size_t n, std::uint32_t seed, bool text);
Bytes ReadFile(const std::string& path);
// Writes `path` with `mode` and a last-write (and access) time of `mtime` seconds.
void WriteFile(const std::string& path, const Bytes& content, mode_t mode, std::int64_t mtime);

struct Limits {
    std::uint64_t addressSpace = 0;  // RLIMIT_AS in bytes; 0 for none
};

struct RunResult {
    int status = -1;    // exit status; -1 when the process did not exit
    int signal = 0;     // the signal that ended it, if any
    std::string output;
    long maxRssKiB = 0;
};

// Runs `mendkit patch` in `dir` and waits for it.
RunResult RunMendkit(const std::string& dir, const std::string& patch, const Limits& limits = {});

// Starts `mendkit patch` in `dir` with its output discarded; returns its process id.
pid_t StartMendkit(const std::string& dir, const std::string& patch);

// What a directory holds, one level deep: per name its kind, bytes (or link target), mode and
// last-write time.
struct Node {
    char kind = '?';  // 'f' file, 'd' directory, 'l' symbolic link
    Bytes content;
    mode_t mode = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const Node&) const = default;
};
using Snapshot = std::map<std::string, Node>;
Snapshot Snap(const std::string& dir);
// Names that look like mendkit's temporary files.
std::vector<std::string> Leftovers(const std::string& dir);

void PrintTo(const Node& node, std::ostream* os);

// True when this test binary, and so the mendkit beside it, carries AddressSanitizer, whose
// shadow memory does not fit under an address-space limit.
bool UnderAddressSanitizer();

}  // namespace harness
