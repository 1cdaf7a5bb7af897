#include "pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel {

namespace {

// One submitted range.  It lives on the submitting thread's stack; the
// submitter returns only once the job has left the queue and no worker
// holds it any more (both observed under the pool mutex).
struct Job {
    const std::function<void(size_t, size_t)>* body;
    size_t count;
    size_t units;
    std::atomic<size_t> next_unit{0};
    std::atomic<bool> failed{false};
    size_t active = 0;      // workers inside the job; pool mutex
    bool queued = true;     // still claimable; pool mutex
    std::exception_ptr error;  // first failure; pool mutex
    std::condition_variable finished;

    // Units differ in length by at most one, so none is shorter than
    // count / units.
    void range(size_t unit, size_t& begin, size_t& end) const {
        const size_t q = count / units, r = count % units;
        begin = unit * q + std::min(unit, r);
        end = begin + q + (unit < r ? 1 : 0);
    }
};

// Units per worker in a job.  Batches often hold texts of very different
// cost side by side (Chinese is four times slower per byte than code), and
// a job ends with its slowest unit.
constexpr size_t kUnitsPerWorker = 16;

}  // namespace

class ThreadPool {
public:
    // Throws std::system_error when a worker cannot be started; the workers
    // already running are stopped and joined first.
    explicit ThreadPool(size_t workers) {
        try {
            threads_.reserve(workers);
            for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
        } catch (...) {
            stop_all();
            throw;
        }
    }

    ~ThreadPool() { stop_all(); }

    size_t size() const { return threads_.size(); }

    void run(size_t count, size_t min_len, const std::function<void(size_t, size_t)>& body,
             const std::function<void()>& meanwhile) {
        if (count == 0) {
            if (meanwhile) meanwhile();
            return;
        }
        // Several units per worker let fast workers take over from slow
        // ones; min_len keeps units large enough to amortise the claim.
        const size_t per_unit = std::max(std::max<size_t>(min_len, 1),
                                         (count + kUnitsPerWorker * size() - 1) / (kUnitsPerWorker * size()));
        Job job;
        job.body = &body;
        job.count = count;
        job.units = std::max<size_t>(1, count / per_unit);
        std::unique_lock<std::mutex> lock(mutex_);
        queue_.push_back(&job);
        // A short job wakes only as many workers as it has units.
        if (job.units >= size())
            wake_.notify_all();
        else
            for (size_t i = 0; i < job.units; ++i) wake_.notify_one();
        std::exception_ptr caller_error;
        if (meanwhile) {
            lock.unlock();
            try {
                meanwhile();
            } catch (...) {
                caller_error = std::current_exception();
            }
            lock.lock();
        }
        // The job lives in this frame: no return, not even by exception,
        // before every worker has left it.
        job.finished.wait(lock, [&] { return !job.queued && job.active == 0; });
        if (job.error) std::rethrow_exception(job.error);
        if (caller_error) std::rethrow_exception(caller_error);
    }

private:
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            Job& job = *queue_.front();
            ++job.active;
            lock.unlock();
            std::exception_ptr error;
            for (;;) {
                const size_t unit = job.next_unit.fetch_add(1, std::memory_order_relaxed);
                if (unit >= job.units || job.failed.load(std::memory_order_relaxed)) break;
                size_t begin, end;
                job.range(unit, begin, end);
                try {
                    (*job.body)(begin, end);
                } catch (...) {
                    error = std::current_exception();
                    job.failed.store(true, std::memory_order_relaxed);
                    break;
                }
            }
            lock.lock();
            if (error && !job.error) job.error = error;
            if (job.queued) {
                job.queued = false;
                queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
            }
            if (--job.active == 0) job.finished.notify_all();
        }
    }

    void stop_all() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job*> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Pools are leaked on purpose: destroying them at process exit would join
// workers while other static state is already being torn down.
ThreadPool& default_pool() {
    static ThreadPool* pool = new ThreadPool(std::max(1u, std::thread::hardware_concurrency()));
    return *pool;
}

std::shared_ptr<ThreadPool> pool_for(size_t n) {
    if (n < 2 || n > 1024) return nullptr;
    static std::mutex* mutex = new std::mutex;
    // An empty handle records a size whose build failed; it is not retried.
    static auto* registry = new std::map<size_t, std::shared_ptr<ThreadPool>>;
    std::lock_guard<std::mutex> lock(*mutex);
    auto it = registry->find(n);
    if (it != registry->end()) return it->second;
    std::shared_ptr<ThreadPool> pool;
    try {
        pool = std::make_shared<ThreadPool>(n);
    } catch (const std::system_error&) {
    }
    registry->emplace(n, pool);
    return pool;
}

void parallel_for(ThreadPool& pool, size_t count, size_t min_len,
                  const std::function<void(size_t begin, size_t end)>& body,
                  const std::function<void()>& meanwhile) {
    pool.run(count, min_len, body, meanwhile);
}

void parallel_map(size_t count, uint64_t total_size, size_t num_threads, bool sequential,
                  const std::function<void(size_t index)>& item, const std::function<void()>& meanwhile) {
    if (sequential) {
        for (size_t i = 0; i < count; ++i) item(i);
        if (meanwhile) meanwhile();
        return;
    }
    const uint64_t average = total_size / std::max<size_t>(count, 1);
    const size_t min_len = std::max<uint64_t>(1, 4096 / std::max<uint64_t>(1, average));
    std::shared_ptr<ThreadPool> sized;
    if (num_threads != 0) sized = pool_for(std::min<size_t>(num_threads, 1024));
    ThreadPool& pool = sized ? *sized : default_pool();
    parallel_for(
        pool, count, min_len,
        [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) item(i);
        },
        meanwhile);
}

}  // namespace vantrel
