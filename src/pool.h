// The process's worker pool: one bounded set of workers shared by every
// call.  Workers start on first demand, and start afresh in a child process
// after fork() (the child inherits the pool's memory but not its threads).
// A call limits how many workers take part in it; it never adds a pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace vantrel {

// The workers a batch gets when it asks for 0: VANTREL_NUM_THREADS when it
// is a positive integer, else the processors this process may use (CPU
// affinity and cgroup quota).
size_t default_thread_count();
// The most workers the pool ever holds: the larger of default_thread_count()
// and the machine's logical processors.  Larger requests are cut to it.
size_t max_workers();
// Workers started in this process so far.
size_t started_workers();

// Runs body(begin, end) over contiguous index ranges covering [0, count),
// none shorter than min_len unless the whole range is, on at most `workers`
// workers (0: default_thread_count()); the calling thread waits and runs no
// range itself.  The first exception thrown by a body is rethrown on the
// calling thread once no worker is inside the job.  `meanwhile`, when given,
// runs on the calling thread while the workers go on.  A failure of
// `meanwhile` or of the calling thread's interrupt check (below) stops the
// job: no range starts after it, and it is rethrown once the ranges already
// started have ended (a body's failure comes first).  `stop`, when given, is
// set by any failure, so that a body can leave a long range between items.
void parallel_for_on_workers(size_t count, size_t min_len, size_t workers,
                             const std::function<void(size_t begin, size_t end)>& body,
                             const std::function<void()>& meanwhile = {},
                             std::atomic<bool>* stop = nullptr);

// The same for work done with the interpreter lock held (loading, a copy
// into a Python buffer): the calling thread runs ranges itself and idle
// workers join in, so the work never waits behind batches that occupy the
// workers.  A range of one unit starts no worker.
void parallel_for(size_t count, size_t min_len, const std::function<void(size_t begin, size_t end)>& body);

// The batch rule: sequential on the calling thread when `sequential`;
// otherwise min_len from the total item size (units of about 4 KiB of input
// or more) on at most num_threads workers (0: the default count).  The item
// loop checks the calling thread's interrupt check between items when
// sequential; otherwise as for parallel_for_on_workers, ranges ending early
// once the job stops.  `meanwhile` runs after the items when sequential.
void parallel_map(size_t count, uint64_t total_size, size_t num_threads, bool sequential,
                  const std::function<void(size_t index)>& item,
                  const std::function<void()>& meanwhile = {});

// A check that the calling thread runs every few tens of milliseconds while
// its batch is in progress (between items, or while it waits for the
// workers), installed for the scope of this object on this thread.  When
// the check throws, the batch stops as described above and the exception
// leaves parallel_map.  Used to honour signals during a long batch.
class InterruptCheck {
public:
    using Check = void (*)(void* context);
    InterruptCheck(Check check, void* context);
    ~InterruptCheck();
    InterruptCheck(const InterruptCheck&) = delete;
    InterruptCheck& operator=(const InterruptCheck&) = delete;

    Check check;
    void* context;
    int64_t last_ns;  // steady-clock time of the last run
    InterruptCheck* outer;
};

// Runs this thread's interrupt check if one is installed and it is due; for
// steps that wait on the calling thread (a `meanwhile`).
void poll_interrupt();

}  // namespace vantrel
