#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "cpus.h"
#include "harness.h"
#include "model.h"
#include "pool.h"

using namespace vantrel;

namespace {

// The ranges a job is cut into: by the caller and idle workers
// (workers == 0), or on at most `workers` workers.
std::vector<std::pair<size_t, size_t>> units_of(size_t workers, size_t count, size_t min_len) {
    std::mutex mu;
    std::vector<std::pair<size_t, size_t>> units;
    auto body = [&](size_t b, size_t e) {
        std::lock_guard<std::mutex> lock(mu);
        units.push_back({b, e});
    };
    if (workers == 0)
        parallel_for(count, min_len, body);
    else
        parallel_for_on_workers(count, min_len, workers, body);
    std::sort(units.begin(), units.end());
    return units;
}

}  // namespace

TEST(pool_map_results_in_order_every_size_and_thread_count) {
    for (size_t n : {0, 1, 2, 7, 100, 10007}) {
        for (size_t threads : {0, 1, 2, 3, 8, 5000}) {
            std::vector<uint64_t> out(n, 0);
            std::vector<std::atomic<int>> calls(n);
            parallel_map(n, n * 37, threads, threads == 1, [&](size_t i) {
                out[i] = uint64_t(i) * i + 1;
                calls[i].fetch_add(1);
            });
            for (size_t i = 0; i < n; ++i) {
                CHECK_EQ(out[i], uint64_t(i) * i + 1);
                CHECK_EQ(calls[i].load(), 1);
            }
        }
    }
}

TEST(pool_units_cover_range_and_respect_min_len) {
    for (size_t workers : {0, 1, 4}) {
        for (size_t count : {1, 5, 100, 1000, 4097}) {
            for (size_t min_len : {1, 3, 64, 5000}) {
                auto units = units_of(workers, count, min_len);
                size_t at = 0;
                for (auto [b, e] : units) {
                    CHECK_EQ(b, at);
                    CHECK(e > b);
                    if (count >= min_len) CHECK(e - b >= min_len);
                    at = e;
                }
                CHECK_EQ(at, count);
                if (count < min_len) CHECK_EQ(units.size(), size_t(1));
            }
        }
    }
    // Several units per worker, so one slow unit does not hold up the rest,
    // and the last as short as min_len allows: they decide when a job ends.
    for (size_t workers : {0, 4, 15}) {
        for (size_t min_len : {1, 3}) {
            const auto units = units_of(workers, 1000, min_len);
            CHECK(units.size() >= 8);
            CHECK(units.back().second - units.back().first < 2 * min_len);
            CHECK(units.front().second - units.front().first <= 1000 / 16 + min_len);
        }
    }
}

TEST(pool_caller_does_not_run_units) {
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> on_caller{false};
    for (size_t workers : {0, 1, 3})
        parallel_for_on_workers(64, 1, workers, [&](size_t, size_t) {
            if (std::this_thread::get_id() == caller) on_caller = true;
        });
    CHECK(!on_caller.load());
}

TEST(pool_short_items_form_one_unit) {
    // 8 items of 1 byte: min_len is 4096, so a single unit runs them all.
    std::mutex mu;
    std::set<std::thread::id> threads;
    parallel_map(8, 8, 0, false, [&](size_t) {
        std::lock_guard<std::mutex> lock(mu);
        threads.insert(std::this_thread::get_id());
    });
    CHECK_EQ(threads.size(), size_t(1));
}

TEST(pool_first_exception_reaches_caller_and_pool_survives) {
    for (size_t threads : {0, 1, 3}) {
        bool caught = false;
        try {
            parallel_map(1000, 1000 * 5000, threads, threads == 1, [&](size_t i) {
                if (i == 37 || i == 900) throw std::runtime_error("item " + std::to_string(i));
            });
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()).rfind("item ", 0) == 0;
        }
        CHECK(caught);
        bool internal = false;
        try {
            parallel_map(10, 10 * 8192, threads, threads == 1, [&](size_t i) {
                if (i == 9) throw InternalError{"broken"};
            });
        } catch (const InternalError& e) {
            internal = e.message == "broken";
        }
        CHECK(internal);
        std::vector<int> out(50);
        parallel_map(50, 50 * 8192, threads, threads == 1, [&](size_t i) { out[i] = int(i); });
        for (int i = 0; i < 50; ++i) CHECK_EQ(out[i], i);
    }
}

TEST(pool_meanwhile_runs_on_caller_beside_workers_and_its_failure_stops_the_job) {
    for (size_t threads : {0, 1, 3}) {
        const bool sequential = threads == 1;
        std::atomic<size_t> items{0};
        std::thread::id meanwhile_thread;
        size_t seen_before = 0;
        parallel_map(
            400, 400 * 8192, threads, sequential, [&](size_t) { items.fetch_add(1); },
            [&] {
                meanwhile_thread = std::this_thread::get_id();
                seen_before = items.load();
            });
        CHECK(meanwhile_thread == std::this_thread::get_id());
        CHECK_EQ(items.load(), size_t(400));
        if (sequential) CHECK_EQ(seen_before, size_t(400));
        // A failing caller step stops the items not yet begun, and returns
        // only once no item runs any more: the job lives in the caller's
        // frame.
        items = 0;
        std::atomic<int> inside{0};
        bool caught = false;
        try {
            parallel_map(
                4000, 4000 * 8192, threads, sequential,
                [&](size_t) {
                    inside.fetch_add(1);
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    items.fetch_add(1);
                    inside.fetch_sub(1);
                },
                [] { throw std::runtime_error("caller"); });
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) == "caller";
        }
        CHECK(caught);
        CHECK_EQ(inside.load(), 0);
        const size_t at_return = items.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        CHECK_EQ(items.load(), at_return);
        if (!sequential) CHECK(at_return < 4000);
    }
}

TEST(pool_concurrent_submitters_share_pools) {
    std::atomic<int> bad{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 8; ++t) {
        submitters.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                const size_t n = 1 + (t * 131 + round * 17) % 400;
                std::vector<size_t> out(n);
                parallel_map(n, n * 9000, t % 2 ? 3 : 0, false, [&](size_t i) { out[i] = i * 3 + t; });
                for (size_t i = 0; i < n; ++i)
                    if (out[i] != i * 3 + size_t(t)) ++bad;
            }
        });
    }
    for (auto& s : submitters) s.join();
    CHECK_EQ(bad.load(), 0);
}

TEST(pool_workers_stay_bounded_whatever_counts_are_asked) {
    std::mutex mu;
    for (size_t threads : {2, 3, 4, 7, 16, 33, 150, 1024, 5000}) {
        std::set<std::thread::id> workers;
        parallel_map(4096, 4096ull * 8192, threads, false, [&](size_t) {
            std::lock_guard<std::mutex> lock(mu);
            workers.insert(std::this_thread::get_id());
        });
        // A per-call limit on the one pool.
        CHECK(workers.size() <= threads);
        CHECK(started_workers() <= max_workers());
    }
    CHECK(max_workers() >= default_thread_count());
    CHECK(default_thread_count() >= 1);
}

namespace {

// Throws once it has been run `after` times.
struct CountingInterrupt {
    int runs = 0;
    int after = 0;
    static void check(void* self) {
        auto* me = static_cast<CountingInterrupt*>(self);
        if (++me->runs > me->after) throw std::runtime_error("interrupted");
    }
};

}  // namespace

TEST(pool_interrupt_check_stops_a_long_batch) {
    for (size_t threads : {0, 1, 2}) {
        CountingInterrupt interrupt{0, 1};
        std::atomic<size_t> items{0};
        bool caught = false;
        {
            InterruptCheck installed(CountingInterrupt::check, &interrupt);
            try {
                // About ten seconds of items were they all to run.
                parallel_map(10000, 10000ull * 8192, threads, threads == 1, [&](size_t) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(threads == 1 ? 1 : 2));
                    items.fetch_add(1);
                });
            } catch (const std::runtime_error& e) {
                caught = std::string(e.what()) == "interrupted";
            }
        }
        CHECK(caught);
        CHECK_EQ(interrupt.runs, 2);
        CHECK(items.load() < 10000);
        // The check is gone with its scope and the pool goes on.
        std::vector<int> out(100);
        parallel_map(100, 100 * 8192, threads, threads == 1, [&](size_t i) { out[i] = int(i); });
        for (int i = 0; i < 100; ++i) CHECK_EQ(out[i], i);
    }
}

TEST(pool_work_with_the_caller_does_not_wait_behind_busy_workers) {
    // Every worker is held inside a batch until the caller's own job is done;
    // were that job queued behind the batch, it would only end at the
    // batch's time limit.
    std::atomic<bool> release{false}, caller_done_first{false};
    std::thread batch([&] {
        parallel_map(max_workers() * 64, max_workers() * 64 * 8192ull, 5000, false, [&](size_t) {
            for (int i = 0; i < 10000 && !release.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<size_t> out(100000);
    parallel_for(out.size(), 512, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) out[i] = i + 1;
    });
    caller_done_first = !release.load();
    release = true;
    batch.join();
    CHECK(caller_done_first.load());
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i] != i + 1) CHECK_EQ(out[i], i + 1);
}

#if !defined(__SANITIZE_THREAD__)
// A child of fork() inherits the pool without its threads.
TEST(pool_works_in_a_forked_child) {
    parallel_map(1000, 1000 * 8192, 0, false, [](size_t) {});
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        std::vector<size_t> out(5000);
        parallel_map(out.size(), out.size() * 8192, 0, false, [&](size_t i) { out[i] = i; });
        parallel_map(out.size(), out.size() * 8192, 3, false, [&](size_t i) { out[i] += i; });
        parallel_for(out.size(), 16, [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) out[i] += i;
        });
        bool ok = started_workers() > 0;
        for (size_t i = 0; i < out.size(); ++i) ok = ok && out[i] == 3 * i;
        _exit(ok ? 0 : 1);
    }
    CHECK(child > 0);
    int status = -1;
    for (int waited = 0; waited < 60000; waited += 10) {
        if (waitpid(child, &status, WNOHANG) == child) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (waitpid(child, &status, WNOHANG) == 0) {  // still running: hung
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        status = -1;
    }
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif

TEST(pool_cgroup_quota_is_read_at_every_level) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("vantrel_cgroup_" + std::to_string(getpid()));
    auto put = [&](const std::string& file, const std::string& text) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << text;
    };
    put("a/cpu.max", "350000 100000\n");
    put("a/b/cpu.max", "max 100000\n");
    put("c/cpu.max", "max 100000\n");
    put("cpu,cpuacct/d/cpu.cfs_quota_us", "150000\n");
    put("cpu,cpuacct/d/cpu.cfs_period_us", "100000\n");
    put("cpu/e/cpu.cfs_quota_us", "-1\n");
    put("cpu/e/cpu.cfs_period_us", "100000\n");
    put("f/cpu.max", "100000 100000\n");
    put("f/g/cpu.max", "800000 100000\n");
    const std::string r = root.string();
    const struct {
        const char* self;
        size_t limit;
    } cases[] = {
        {"0::/a/b\n", 4},                          // the parent's quota, rounded up
        {"0::/c\n", 0},                            // "max": no quota
        {"0::/f/g\n", 1},                          // the tighter of two levels
        {"4:cpu,cpuacct:/d\n0::/\n", 2},          // the older controller
        {"3:cpu:/e\n", 0},                         // quota -1: none
        {"2:memory:/a\n1:cpu:/none\n", 0},        // no files, other controllers
        {"12:cpu,cpuacct:/d\n0::/f/g\n", 1},      // both hierarchies
        {"", 0},
    };
    for (const auto& c : cases) CHECK_EQ(cgroup_cpu_limit(r, c.self), c.limit);
    fs::remove_all(root);
    const size_t cpus = usable_cpus();
    CHECK(cpus >= 1);
    CHECK(cpus <= std::max(1u, std::thread::hardware_concurrency()));
}
