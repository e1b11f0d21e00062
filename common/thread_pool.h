// Work shared out over threads, and how many threads a piece of work gets. What is made on
// the threads never depends on how many there are: callers hand out the work in a fixed
// division and put the results together in their own order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace common {

inline constexpr unsigned kMaxThreads = 32;

// What bounds the threads of a piece of work beside what was asked for.
struct ThreadLimits {
    // Parts of the work that can go side by side: no more threads than these (at least one).
    std::uint64_t parts = std::numeric_limits<std::uint64_t>::max();
    // With `perThread` not 0, what each thread holds: no more threads than `memory` allows.
    std::uint64_t memory = 0;
    std::uint64_t perThread = 0;
};

// The one thread-count policy. `asked` 0: as many threads as the processors this process
// may run on, but one for the thread that reads the files and writes the archive when there
// are more than two; otherwise `asked`, but never more than those processors (a thread beyond
// them only waits for one and holds its buffers). At most kMaxThreads, then within `limits`;
// never fewer than one. Asking again with an answer gives the same answer.
unsigned ThreadsFor(unsigned asked, const ThreadLimits& limits = {});

// Calls part(i, begin, end) for up to `threads` consecutive ranges, numbered from 0, that
// together cover [0, count), side by side, and returns when all are done. The ranges do not
// depend on whether threads could be started: parts without one run here, one after another.
void ForEachPart(
    std::size_t count, unsigned threads,
    const std::function<void(std::size_t i, std::size_t begin, std::size_t end)>& part);

// Calls job(i) for every i in [0, count), on this thread and up to `helpers` threads that are
// started at the first call and kept for the life of the process (work handed out batch after
// batch would otherwise start threads for every batch), and returns when all are done. A job
// that runs short of memory (std::bad_alloc, on whichever thread) makes the call throw
// std::bad_alloc here once all are done; `job` must throw nothing else. In a child forked
// after the threads were started, everything runs here.
void ForEachOnKeptThreads(std::size_t count, unsigned helpers,
                          const std::function<void(std::size_t i)>& job);

// Threads that run jobs handed to them one at a time, for one producer that waits for the
// jobs in the order it needs them; joined when it goes. A Job has `bool done` and `Run()`,
// which must throw nothing. Starting the threads may throw std::system_error.
template <class Job>
class JobQueue {
  public:
    // `wakeBacklog`: small jobs come thousands a second, each done in less time than waking a
    // thread takes: a sleeping worker is woken once so many wait, and then takes them all.
    JobQueue(unsigned threads, std::size_t wakeBacklog) : wakeBacklog_(wakeBacklog) {
        try {
            for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
        } catch (...) {
            Stop();
            throw;
        }
    }
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;
    ~JobQueue() { Stop(); }

    void Submit(Job* job) {
        bool wake = false;
        {
            const std::lock_guard lock(mutex_);
            job->done = false;
            queue_.push_back(job);
            wake = idle_ > 0 && queue_.size() >= wakeBacklog_;
        }
        if (wake) wake_.notify_one();
    }
    void Wait(Job* job) {
        std::unique_lock lock(mutex_);
        if (job->done) return;
        if (idle_ > 0 && !queue_.empty()) wake_.notify_all();
        awaited_ = job;
        finished_.wait(lock, [job] { return job->done; });
        awaited_ = nullptr;
    }

  private:
    // Lets the workers finish what is queued and joins them.
    void Stop() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : workers_) t.join();
        workers_.clear();
    }
    void Work() {
        for (;;) {
            Job* job = nullptr;
            {
                std::unique_lock lock(mutex_);
                ++idle_;
                wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                --idle_;
                if (queue_.empty()) return;
                job = queue_.front();
                queue_.pop_front();
            }
            job->Run();
            bool awaited = false;
            {
                const std::lock_guard lock(mutex_);
                job->done = true;
                awaited = job == awaited_;
            }
            // Only the producer waits, and only for one job.
            if (awaited) finished_.notify_one();
        }
    }

    const std::size_t wakeBacklog_;
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::deque<Job*> queue_;
    Job* awaited_ = nullptr;  // the job the producer waits for
    unsigned idle_ = 0;       // workers waiting for a job
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace common
