#include "block.h"

#include <atomic>
#include <cstdlib>

namespace vantrel::blocks {

namespace {

bool cpu_has_avx2() {
#if defined(VANTREL_AVX2)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// -1 until the first scan asks (constant-initialised, so that a scan from
// another static initialiser finds it); read once per run of pieces.
std::atomic<int> g_avx2{-1};

}  // namespace

// VANTREL_NO_AVX2 (set, not empty) keeps a process on the SSE2 blocks, so
// that a benchmark compares the two paths with one build.
bool avx2_blocks() {
    int on = g_avx2.load(std::memory_order_relaxed);
    if (on < 0) {
        const char* no = std::getenv("VANTREL_NO_AVX2");
        g_avx2.store(on = cpu_has_avx2() && !(no && *no), std::memory_order_relaxed);
    }
    return on;
}

bool use_avx2_blocks(bool on) {
    if (on && !cpu_has_avx2()) return false;
    g_avx2.store(on, std::memory_order_relaxed);
    return true;
}

}  // namespace vantrel::blocks
