// Helpers for the tests that run the built programs: a scratch directory and a command runner.
#pragma once

#include <cstdint>
#include <string>

namespace packtest {

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// A fresh directory under the system's temporary folder, removed with everything in it.
class ScratchDir {
  public:
    ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir();
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Runs `command` with /bin/sh in `dir`, with mendpack and mendkit first on PATH.
RunResult RunIn(const std::string& dir, const std::string& command);

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
// Sets the last access and last write time of `path` to `seconds` since the epoch.
void SetTimes(const std::string& path, std::int64_t seconds);

}  // namespace packtest
