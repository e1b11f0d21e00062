// A progress bar on standard error for long jobs.
#pragma once

#include <chrono>
#include <cstdint>

namespace mendpack {

// Shown only when standard error is a terminal and the job is large (more than kLargeBytes
// bytes or kLargeFiles files); otherwise every call does nothing, so callers need no test.
class Progress {
  public:
    static constexpr std::uint64_t kLargeBytes = 16u << 20;
    static constexpr std::uint64_t kLargeFiles = 200;

    Progress(const char* verb, std::uint64_t totalBytes, std::uint64_t files);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress() { Finish(); }

    // Bytes done so far; redrawn at most ten times a second.
    void Update(std::uint64_t done);
    // Removes the bar from the terminal line.
    void Finish();
    bool shown() const { return shown_; }

    // The line drawn for `done` of `total` bytes after `seconds`; without the carriage return.
    static void Render(char* line, std::size_t size, const char* verb, std::uint64_t done,
                       std::uint64_t total, double seconds);

  private:
    using Clock = std::chrono::steady_clock;
    const char* verb_;
    std::uint64_t total_;
    bool shown_ = false;
    bool drawn_ = false;
    Clock::time_point start_ = Clock::now();
    Clock::time_point last_{};
};

}  // namespace mendpack
