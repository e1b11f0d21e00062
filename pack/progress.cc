/*
 * Draws one line on standard error and overwrites it in place. The constructor decides once
 * whether there is a bar at all; Update limits how often it is drawn and leaves the text to
 * Render, which keeps no state; Finish erases only what was drawn.
 */
#include "pack/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "pack/options.h"

namespace mendpack {
namespace {

constexpr int kBarWidth = 24;

// Changes unit at 1 MiB and 1 GiB: 524288 bytes give "512 KiB", 1572864 give "1.5 MiB".
void Size(char* out, std::size_t size, double bytes) {
    if (bytes < 1024.0 * 1024.0)
        std::snprintf(out, size, "%.0f KiB", bytes / 1024.0);
    else if (bytes < 1024.0 * 1024.0 * 1024.0)
        std::snprintf(out, size, "%.1f MiB", bytes / (1024.0 * 1024.0));
    else
        std::snprintf(out, size, "%.2f GiB", bytes / (1024.0 * 1024.0 * 1024.0));
}

}  // namespace

Progress::Progress(const char* verb, std::uint64_t totalBytes, std::uint64_t files)
    : verb_(verb), total_(totalBytes) {
    // Quiet() is read here only, so the options must be parsed before a Progress is made.
    shown_ = !Quiet() && ::isatty(STDERR_FILENO) == 1 && (totalBytes > kLargeBytes || files > kLargeFiles);
}

void Progress::Render(char* line, std::size_t size, const char* verb, std::uint64_t done,
                      std::uint64_t total, double seconds) {
    // Keeps the fraction at 1 or below, so the bar never overfills; an empty job counts as
    // complete instead of dividing by zero.
    done = std::min(done, total);
    const double fraction =
        total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    char bar[kBarWidth + 1];
    // Rounds down: 50 of 200 bytes is 0.25, so 6 of 24 cells are filled.
    const int filled = static_cast<int>(fraction * kBarWidth);
    for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kBarWidth] = '\0';
    char doneText[32], totalText[32], rateText[32];
    Size(doneText, sizeof doneText, static_cast<double>(done));
    Size(totalText, sizeof totalText, static_cast<double>(total));
    Size(rateText, sizeof rateText, seconds > 0.0 ? static_cast<double>(done) / seconds : 0.0);
    std::snprintf(line, size, "%s [%s] %3d%% %s of %s, %s/s", verb, bar,
                  static_cast<int>(fraction * 100.0), doneText, totalText, rateText);
}

void Progress::Update(std::uint64_t done) {
    if (!shown_) return;
    const Clock::time_point now = Clock::now();
    // The first drawing and one that reaches the total skip the time limit, so the end is not
    // lost.
    if (drawn_ && now - last_ < std::chrono::milliseconds(100) && done < total_) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    char line[160];
    Render(line, sizeof line, verb_, done, total_, seconds);
    std::fprintf(stderr, "\r%s\x1b[K", line);
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::Finish() {
    if (!drawn_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
}

}  // namespace mendpack
