/*
 * Decides how many threads a piece of work gets and shares work out in two ways: ForEachPart
 * starts threads for one call and joins them before it returns, while ForEachOnKeptThreads hands
 * batches of indices to threads that stay. In both, the calling thread works too, and threads that
 * cannot be started only leave more for the others. A kept batch is published under a mutex with a
 * new generation number, its indices are drawn from an atomic counter, and the caller waits until
 * the helpers have reported back.
 */
#include "common/thread_pool.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace common {

namespace {

unsigned Processors() {
    unsigned processors = std::thread::hardware_concurrency();
    cpu_set_t set;
    // A process bound to 2 of 16 processors counts 2. If the call fails, hardware_concurrency
    // stands, which may be 0, hence the max below.
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        processors = static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(processors, 1u);
}

}  // namespace

unsigned ThreadsFor(unsigned asked, const ThreadLimits& limits) {
    const unsigned processors = Processors();
    // On 8 processors, asking for 0 gives 7 and asking for 12 gives 8.
    std::uint64_t threads =
        asked != 0 ? std::min({asked, processors, kMaxThreads})
                   : std::clamp(processors > 2 ? processors - 1 : processors, 1u, kMaxThreads);
    threads = std::min(threads, std::max<std::uint64_t>(limits.parts, 1));
    if (limits.perThread != 0)
        threads = std::min(threads, std::max<std::uint64_t>(limits.memory / limits.perThread, 1));
    return static_cast<unsigned>(threads);
}

void ForEachPart(std::size_t count, unsigned threads,
                 const std::function<void(std::size_t, std::size_t, std::size_t)>& part) {
    const std::size_t parts = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(count, 1));
    // Each range ends where the next begins: 10 items in 3 parts give 0-3, 3-6 and 6-10. With
    // count 0, part runs once on an empty range.
    auto range = [&](std::size_t i) { part(i, count * i / parts, count * (i + 1) / parts); };
    std::vector<bool> started(parts, false);
    {
        std::vector<std::jthread> helpers;
        try {
            helpers.reserve(parts);
            for (std::size_t i = 1; i < parts; ++i) {
                helpers.emplace_back([&, i] { range(i); });
                // Set only once the thread exists, so a range is run either by its helper or by
                // the last loop, not by both.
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

namespace {

class KeptThreads {
  public:
    explicit KeptThreads(unsigned helpers) : owner_(::getpid()) {
        try {
            for (unsigned i = 0; i < helpers; ++i) {
                threads_.emplace_back([this] { Serve(); });
                threads_.back().detach();
            }
        } catch (const std::exception&) {
            // Fewer helpers; the caller's thread does what they do not.
        }
    }

    void Run(std::size_t count, const std::function<void(std::size_t)>& job) {
        // In a forked child threads_ is not empty but its threads are gone, so waiting for busy_
        // to reach 0 would never end.
        if (threads_.empty() || count < 2 || ::getpid() != owner_) {
            for (std::size_t i = 0; i < count; ++i) job(i);
            return;
        }
        const std::lock_guard<std::mutex> one(running_);  // one batch at a time
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            job_ = &job;
            count_ = count;
            next_ = 0;
            // Counts all helpers, even those that will find no index left. None can then still
            // hold the caller's job, or draw from next_, when Run returns and the next batch
            // resets them.
            busy_ = threads_.size();
            ++generation_;
        }
        wake_.notify_all();
        Work(job, count);
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return busy_ == 0; });
        job_ = nullptr;
    }

  private:
    void Work(const std::function<void(std::size_t)>& job, std::size_t count) {
        for (std::size_t i = next_.fetch_add(1); i < count; i = next_.fetch_add(1)) job(i);
    }

    void Serve() {
        // Signals go to the program's own threads: a call there that waits for something
        // (the installation's lock) is to return when one comes.
        sigset_t signals;
        sigfillset(&signals);
        for (const int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP})
            sigdelset(&signals, synchronous);
        ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        std::uint64_t seen = 0;
        for (;;) {
            const std::function<void(std::size_t)>* job = nullptr;
            std::size_t count = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // Comparing generations lets a helper that starts late, after the notify, still
                // join the batch.
                wake_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
                job = job_;
                count = count_;
            }
            Work(*job, count);
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                --busy_;
            }
            done_.notify_one();
        }
    }

    const pid_t owner_;
    std::vector<std::thread> threads_;
    std::mutex running_, mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(std::size_t)>* job_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};
    std::size_t busy_ = 0;
    std::uint64_t generation_ = 0;
};

}  // namespace

// `helpers` counts only at the first call, which makes the pool. A job must not start a batch here
// itself: it would wait for the one it belongs to.
void ForEachOnKeptThreads(std::size_t count, unsigned helpers,
                          const std::function<void(std::size_t)>& job) {
    // Never destroyed: the threads wait on it until the process ends, and a child forked from
    // this process (which has none of them) may end without joining them.
    static KeptThreads* const kept = new KeptThreads(std::min(helpers, kMaxThreads));
    std::atomic<bool> noMemory{false};
    kept->Run(count, [&](std::size_t i) {
        // An exception leaving a helper would end the process, and one leaving Run early would
        // drop a job still in use.
        try {
            job(i);
        } catch (const std::bad_alloc&) {
            noMemory = true;
        }
    });
    if (noMemory) throw std::bad_alloc();
}

}  // namespace common
