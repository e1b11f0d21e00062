// Work shared out over threads inside the library.
#pragma once

#include <cstddef>
#include <functional>

namespace arc {

// The compressing threads for `asked` (0: as many as the processors this process may run on,
// but one for the thread that reads the files and writes the archive when there are more than
// two; otherwise `asked`, but never more than those processors); at most kMaxThreads.
unsigned ThreadsFor(unsigned asked);
inline constexpr unsigned kMaxThreads = 32;

// Calls part(i, begin, end) for up to `threads` consecutive ranges, numbered from 0, that
// together cover [0, count), side by side, and returns when all are done. The ranges do not
// depend on whether threads could be started: parts without one run here, one after another.
void ForEachPart(std::size_t count, unsigned threads,
                 const std::function<void(std::size_t i, std::size_t begin, std::size_t end)>& part);

// Calls job(i) for every i in [0, count), on this thread and up to `helpers` threads that are
// started at the first call and kept for the life of the process (work handed out batch after
// batch would otherwise start threads for every batch), and returns when all are done. A job
// that runs short of memory (std::bad_alloc, on whichever thread) makes the call throw
// std::bad_alloc here once all are done; `job` must throw nothing else. In a child forked
// after the threads were started, everything runs here.
void ForEachOnKeptThreads(std::size_t count, unsigned helpers,
                          const std::function<void(std::size_t i)>& job);

}  // namespace arc
