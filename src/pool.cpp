#include "pool.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "cpus.h"

namespace vantrel {

namespace {

// Each claim of a range takes this share of what is left per taker: the
// first ranges are the longest, which keeps claims few, and the last, which
// decide when the job ends, are as short as min_len allows.  Batches hold
// texts of very different cost side by side (Chinese is four times slower
// per byte than code), and with ranges of one length a job waited for the
// slowest of the last.  The first range is no longer than with 16 ranges of
// one length per taker: a thread that the system takes off its core in the
// middle of a range holds it up for everyone.
constexpr size_t kShare = 16;

// One submitted range.  It lives on the submitting thread's stack; the
// submitter returns only once the job has left the queue and no worker is
// inside it any more (both observed under the pool mutex).
struct Job {
    const std::function<void(size_t, size_t)>* body;
    size_t count = 0;
    size_t min_len = 1;
    size_t takers = 1;  // threads expected to claim ranges
    size_t units = 0;   // the most ranges the job can be cut into
    size_t limit = 0;   // workers allowed inside at once
    std::atomic<size_t> next{0};  // the first index not claimed
    std::atomic<bool> own_stop{false};
    std::atomic<bool>* stop = &own_stop;  // set by the first failure
    size_t active = 0;         // workers inside; pool mutex
    bool queued = true;        // still claimable; pool mutex
    std::exception_ptr error;  // first failure of a body; pool mutex
    std::condition_variable finished;

    Job(const std::function<void(size_t, size_t)>& body_, size_t count_, size_t min_len_, size_t takers_)
        : body(&body_), count(count_), min_len(std::max<size_t>(min_len_, 1)), takers(std::max<size_t>(takers_, 1)),
          units(std::max<size_t>(1, count_ / min_len)) {}

    // The next range, none shorter than min_len unless the whole job is: a
    // rest shorter than that goes with the range before it.
    bool claim(size_t& begin, size_t& end) {
        size_t at = next.load(std::memory_order_relaxed);
        for (;;) {
            if (at >= count) return false;
            const size_t left = count - at;
            size_t len = std::max(min_len, left / (kShare * takers));
            if (left - std::min(len, left) < min_len) len = left;
            if (next.compare_exchange_weak(at, at + len, std::memory_order_relaxed)) {
                begin = at;
                end = at + len;
                return true;
            }
        }
    }

    // Claims and runs ranges until none is left or the job has stopped.
    std::exception_ptr run_units() {
        size_t begin, end;
        while (!stop->load(std::memory_order_relaxed) && claim(begin, end)) {
            try {
                (*body)(begin, end);
            } catch (...) {
                stop->store(true, std::memory_order_relaxed);
                return std::current_exception();
            }
        }
        return {};
    }
};

constexpr int64_t kInterruptPeriodNs = 20'000'000;
thread_local InterruptCheck* t_interrupt = nullptr;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

size_t count_from_environment() {
    const char* text = std::getenv("VANTREL_NUM_THREADS");
    if (!text || !*text) return 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (*end != '\0' || text[0] == '-' || n == 0) return 0;
    return size_t(std::min<unsigned long long>(n, 1024));
}

class Pool {
public:
    Pool() {
        const size_t from_environment = count_from_environment();
        default_ = from_environment ? from_environment : usable_cpus();
        cap_ = std::max<size_t>(default_, std::max(1u, std::thread::hardware_concurrency()));
    }

    size_t default_count() const { return default_; }
    size_t cap() const { return cap_; }
    size_t started() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }

    void run_on_workers(Job& job, size_t workers, const std::function<void()>& meanwhile) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (ensure(std::min(workers, job.units)) == 0) {
            // Not one worker could be started: the caller does the work.
            lock.unlock();
            if (std::exception_ptr error = job.run_units()) std::rethrow_exception(error);
            if (meanwhile) meanwhile();
            return;
        }
        job.limit = workers;
        submit(job);
        std::exception_ptr caller_error;
        // Runs a step of the caller without the mutex; its failure stops
        // the job.
        auto caller_step = [&](auto&& step) {
            lock.unlock();
            try {
                step();
            } catch (...) {
                caller_error = std::current_exception();
            }
            lock.lock();
            if (caller_error) stop(job);
        };
        if (meanwhile) caller_step(meanwhile);
        // The job lives in this frame: no return, not even by exception,
        // before every worker has left it.
        auto done = [&] { return !job.queued && job.active == 0; };
        while (!done()) {
            if (!t_interrupt || caller_error) {
                job.finished.wait(lock, done);
            } else if (!job.finished.wait_for(lock, std::chrono::nanoseconds(kInterruptPeriodNs), done)) {
                caller_step(poll_interrupt);
            }
        }
        if (job.error) std::rethrow_exception(job.error);
        if (caller_error) std::rethrow_exception(caller_error);
    }

    void run_with_caller(Job& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        job.limit = default_;
        if (job.units > 1 && ensure(std::min(job.units - 1, default_)) > 0)
            submit(job);
        else
            job.queued = false;
        lock.unlock();
        std::exception_ptr mine = job.run_units();
        lock.lock();
        if (job.queued) dequeue(job);
        job.finished.wait(lock, [&] { return job.active == 0; });
        if (job.error) std::rethrow_exception(job.error);
        if (mine) std::rethrow_exception(mine);
    }

private:
    // Starts workers until n run (at most the cap) and returns how many
    // run.  A worker that cannot be started ends the attempt; the pool goes
    // on with those it has.  Mutex held.
    size_t ensure(size_t n) {
        n = std::min(n, cap_);
        while (started_ < n) {
            try {
                std::thread([this] { work(); }).detach();
            } catch (const std::system_error&) {
                break;
            }
            ++started_;
        }
        return started_;
    }

    // Mutex held.
    void submit(Job& job) {
        queue_.push_back(&job);
        // A short job wakes only as many workers as may take part in it.
        const size_t wanted = std::min(job.units, job.limit);
        if (wanted >= started_)
            wake_.notify_all();
        else
            for (size_t i = 0; i < wanted; ++i) wake_.notify_one();
    }

    // Mutex held.
    void dequeue(Job& job) {
        job.queued = false;
        queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
    }

    // Mutex held.
    void stop(Job& job) {
        job.stop->store(true, std::memory_order_relaxed);
        if (job.queued) dequeue(job);
    }

    // The first queued job with room for one more worker.  Mutex held.
    Job* claimable() const {
        for (Job* job : queue_)
            if (job->active < job->limit) return job;
        return nullptr;
    }

    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            Job* job = nullptr;
            wake_.wait(lock, [&] { return (job = claimable()) != nullptr; });
            ++job->active;
            lock.unlock();
            std::exception_ptr error = job->run_units();
            lock.lock();
            if (error && !job->error) job->error = error;
            if (job->queued) dequeue(*job);
            if (--job->active == 0) job->finished.notify_all();
        }
    }

    size_t default_ = 1;
    size_t cap_ = 1;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job*> queue_;
    size_t started_ = 0;
};

// The pool is leaked on purpose: its workers run until the process ends,
// and stopping them at exit would join threads while other static state is
// already torn down.  A child of fork() has the pool's memory but none of
// its threads, and possibly a mutex held by a thread that is gone; it drops
// the pool (leaking it once more) and builds its own on first use.
std::atomic<Pool*> g_pool{nullptr};

std::mutex*& pool_mutex() {
    static std::mutex* mutex = new std::mutex;
    return mutex;
}

void forget_pool_in_child() {
    g_pool.store(nullptr, std::memory_order_relaxed);
    pool_mutex() = new std::mutex;
}

Pool& pool() {
    if (Pool* p = g_pool.load(std::memory_order_acquire)) return *p;
    static const int registered = pthread_atfork(nullptr, nullptr, forget_pool_in_child);
    (void)registered;
    std::lock_guard<std::mutex> lock(*pool_mutex());
    Pool* p = g_pool.load(std::memory_order_relaxed);
    if (!p) {
        p = new Pool;
        g_pool.store(p, std::memory_order_release);
    }
    return *p;
}

}  // namespace

size_t default_thread_count() { return pool().default_count(); }

size_t max_workers() { return pool().cap(); }

size_t started_workers() { return pool().started(); }

InterruptCheck::InterruptCheck(Check check_, void* context_)
    : check(check_), context(context_), last_ns(now_ns()), outer(t_interrupt) {
    t_interrupt = this;
}

InterruptCheck::~InterruptCheck() { t_interrupt = outer; }

void poll_interrupt() {
    InterruptCheck* c = t_interrupt;
    if (!c) return;
    const int64_t now = now_ns();
    if (now - c->last_ns < kInterruptPeriodNs) return;
    c->last_ns = now;
    c->check(c->context);
}

void parallel_for_on_workers(size_t count, size_t min_len, size_t workers,
                             const std::function<void(size_t begin, size_t end)>& body,
                             const std::function<void()>& meanwhile, std::atomic<bool>* stop) {
    if (count == 0) {
        if (meanwhile) meanwhile();
        return;
    }
    Pool& p = pool();
    workers = std::min(workers == 0 ? p.default_count() : workers, p.cap());
    Job job(body, count, min_len, workers);
    if (stop) job.stop = stop;
    p.run_on_workers(job, workers, meanwhile);
}

void parallel_for(size_t count, size_t min_len, const std::function<void(size_t begin, size_t end)>& body) {
    if (count == 0) return;
    Pool& p = pool();
    Job job(body, count, min_len, p.default_count() + 1);
    p.run_with_caller(job);
}

void parallel_map(size_t count, uint64_t total_size, size_t num_threads, bool sequential,
                  const std::function<void(size_t index)>& item, const std::function<void()>& meanwhile) {
    if (sequential) {
        for (size_t i = 0; i < count; ++i) {
            poll_interrupt();
            item(i);
        }
        if (meanwhile) meanwhile();
        return;
    }
    const uint64_t average = total_size / std::max<size_t>(count, 1);
    const size_t min_len = std::max<uint64_t>(1, 4096 / std::max<uint64_t>(1, average));
    std::atomic<bool> stop{false};
    parallel_for_on_workers(
        count, min_len, num_threads,
        [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end && !stop.load(std::memory_order_relaxed); ++i) item(i);
        },
        meanwhile, &stop);
}

}  // namespace vantrel
