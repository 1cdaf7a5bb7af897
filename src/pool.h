// Worker pools: the default pool (one worker per logical processor) and a
// registry of sized pools, both created on first use and kept for the life
// of the process.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace vantrel {

class ThreadPool;

ThreadPool& default_pool();

// The registry's pool of exactly n workers (2..1024), or nullptr when a pool
// of that size could not be built (remembered; never retried).
std::shared_ptr<ThreadPool> pool_for(size_t n);

// Runs body(begin, end) over contiguous index ranges covering [0, count),
// none shorter than min_len unless the whole range is, on `pool`; the
// calling thread waits.  The first exception thrown by a body is rethrown
// on the calling thread after all units are done.  `meanwhile`, when given,
// runs on the calling thread while the workers go on; an exception from it
// is rethrown once the workers are done too (a body's comes first).
void parallel_for(ThreadPool& pool, size_t count, size_t min_len,
                  const std::function<void(size_t begin, size_t end)>& body,
                  const std::function<void()>& meanwhile = {});

// The batch rule: sequential on the calling thread when `sequential`;
// otherwise min_len from the total item size, pool from num_threads
// (0 default, 2..1024 sized, capped at 1024, default when a build fails).
// `meanwhile` as for parallel_for; after the items when sequential.
void parallel_map(size_t count, uint64_t total_size, size_t num_threads, bool sequential,
                  const std::function<void(size_t index)>& item,
                  const std::function<void()>& meanwhile = {});

}  // namespace vantrel
