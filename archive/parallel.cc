/*
 * Chooses a thread count and splits numbered work into ranges; the calling thread takes range 0
 * itself and then any range that got no thread.
 */
#include "parallel.h"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace arc {

namespace {

unsigned Processors() {
    unsigned processors = std::thread::hardware_concurrency();
    cpu_set_t set;
    // The affinity mask may allow fewer processors than the machine has.
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        processors = static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(processors, 1u);
}

}  // namespace

unsigned ThreadsFor(unsigned asked) {
    const unsigned processors = Processors();
    // Threads beyond the processors only wait for one and hold their blocks' buffers.
    if (asked != 0) return std::min({asked, processors, kMaxThreads});
    // 8 processors give 7 threads, 2 give 2.
    return std::clamp(processors > 2 ? processors - 1 : processors, 1u, kMaxThreads);
}

void ForEachPart(std::size_t count, unsigned threads,
                 const std::function<void(std::size_t, std::size_t, std::size_t)>& part) {
    const std::size_t parts = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(count, 1));
    // 10 items in 3 parts give [0, 3), [3, 6) and [6, 10).
    auto range = [&](std::size_t i) { part(i, count * i / parts, count * (i + 1) / parts); };
    std::vector<bool> started(parts, false);
    {
        // The threads are joined at the end of this block, before `range` and `started` go away.
        std::vector<std::jthread> helpers;
        try {
            helpers.reserve(parts);
            for (std::size_t i = 1; i < parts; ++i) {
                helpers.emplace_back([&, i] { range(i); });
                // Set only after the thread exists, so a failed start leaves its part to the loop
                // below.
                started[i] = true;
            }
        } catch (const std::exception&) {
            // Parts without a thread are done below.
        }
        range(0);
    }
    for (std::size_t i = 1; i < parts; ++i)
        if (!started[i]) range(i);
}

}  // namespace arc
