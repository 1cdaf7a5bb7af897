#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"
#include "model.h"
#include "pool.h"

using namespace vantrel;

namespace {

std::vector<std::pair<size_t, size_t>> units_of(ThreadPool& pool, size_t count, size_t min_len) {
    std::mutex mu;
    std::vector<std::pair<size_t, size_t>> units;
    parallel_for(pool, count, min_len, [&](size_t b, size_t e) {
        std::lock_guard<std::mutex> lock(mu);
        units.push_back({b, e});
    });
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
    for (ThreadPool* pool : {&default_pool(), pool_for(4).get()}) {
        for (size_t count : {1, 5, 100, 1000, 4097}) {
            for (size_t min_len : {1, 3, 64, 5000}) {
                auto units = units_of(*pool, count, min_len);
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
    // Several units per worker, so one slow unit does not hold up the rest.
    CHECK(units_of(*pool_for(4), 1000, 1).size() >= 8);
}

TEST(pool_caller_does_not_run_units) {
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> on_caller{false};
    parallel_for(default_pool(), 64, 1, [&](size_t, size_t) {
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

TEST(pool_meanwhile_runs_on_caller_beside_workers_and_its_failure_waits_for_them) {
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
        // A failing caller step returns only after every item ran: the job
        // lives in the caller's frame.
        items = 0;
        bool caught = false;
        try {
            parallel_map(
                400, 400 * 8192, threads, sequential,
                [&](size_t) {
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                    items.fetch_add(1);
                },
                [] { throw std::runtime_error("caller"); });
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) == "caller";
        }
        CHECK(caught);
        CHECK_EQ(items.load(), size_t(400));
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

TEST(pool_registry_one_pool_per_size) {
    auto a = pool_for(4), b = pool_for(4), c = pool_for(5);
    CHECK(a != nullptr);
    CHECK(a == b);
    CHECK(a != c);
    auto big = pool_for(1024);
    CHECK(big != nullptr);
    CHECK(big == pool_for(1024));
    // The registry serves 2..1024 only; parallel_map caps larger requests.
    CHECK(pool_for(1) == nullptr);
    CHECK(pool_for(5000) == nullptr);
    std::mutex mu;
    std::set<std::thread::id> workers;
    parallel_map(4096, 4096ull * 8192, 5000, false, [&](size_t) {
        std::lock_guard<std::mutex> lock(mu);
        workers.insert(std::this_thread::get_id());
    });
    CHECK(workers.size() <= 1024);
}
