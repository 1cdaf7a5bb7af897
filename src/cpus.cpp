#include "cpus.h"

#include <sched.h>

#include <cerrno>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace vantrel {

namespace {

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

size_t processors_for(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    return size_t((quota + period - 1) / period);
}

// cpu.max holds "QUOTA PERIOD", QUOTA being "max" when unlimited.
size_t unified_limit(const std::string& dir) {
    std::string text;
    if (!read_file(dir + "/cpu.max", text)) return 0;
    std::istringstream in(text);
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max") return 0;
    try {
        return processors_for(std::stoll(quota), period);
    } catch (const std::exception&) {
        return 0;
    }
}

size_t legacy_limit(const std::string& dir) {
    std::string quota, period;
    if (!read_file(dir + "/cpu.cfs_quota_us", quota) || !read_file(dir + "/cpu.cfs_period_us", period)) return 0;
    try {
        return processors_for(std::stoll(quota), std::stoll(period));
    } catch (const std::exception&) {
        return 0;
    }
}

// The smallest limit over `path` and each directory above it up to the
// mount root; 0 when none has one.
template <class Limit>
size_t tightest_along(const std::string& mount, std::string path, Limit&& limit) {
    size_t best = 0;
    for (;;) {
        const size_t here = limit(mount + path);
        if (here != 0) best = best == 0 ? here : std::min(best, here);
        if (path.empty() || path == "/") return best;
        const size_t slash = path.rfind('/');
        path.resize(slash == std::string::npos ? 0 : slash);
    }
}

bool names_cpu_controller(std::string_view controllers) {
    while (!controllers.empty()) {
        const size_t comma = controllers.find(',');
        if (controllers.substr(0, comma) == "cpu") return true;
        if (comma == std::string_view::npos) break;
        controllers.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

size_t cgroup_cpu_limit(const std::string& root, std::string_view self_cgroup) {
    size_t best = 0;
    auto take = [&](size_t limit) {
        if (limit != 0) best = best == 0 ? limit : std::min(best, limit);
    };
    // Lines are "ID:CONTROLLERS:PATH"; the unified hierarchy is "0::PATH".
    while (!self_cgroup.empty()) {
        const size_t end = std::min(self_cgroup.find('\n'), self_cgroup.size());
        const std::string_view line = self_cgroup.substr(0, end);
        self_cgroup.remove_prefix(std::min(end + 1, self_cgroup.size()));
        const size_t first = line.find(':');
        const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string path(line.substr(second + 1));
        if (controllers.empty()) {
            take(tightest_along(root, path, unified_limit));
        } else if (names_cpu_controller(controllers)) {
            // Mounted under the controller list ("cpu,cpuacct") or as "cpu".
            for (const std::string& mount : {root + "/" + std::string(controllers), root + "/cpu"})
                take(tightest_along(mount, path, legacy_limit));
        }
    }
    return best;
}

size_t usable_cpus() {
    size_t cpus = 0;
    // Sets beyond CPU_SETSIZE processors need a larger mask; grow until the
    // kernel's fits.
    for (size_t n = CPU_SETSIZE; n <= (size_t(1) << 20) && cpus == 0; n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (!set) break;
        const size_t bytes = CPU_ALLOC_SIZE(n);
        if (sched_getaffinity(0, bytes, set) == 0) {
            cpus = size_t(CPU_COUNT_S(bytes, set));
            CPU_FREE(set);
            break;
        }
        CPU_FREE(set);
        if (errno != EINVAL) break;
    }
    if (cpus == 0) cpus = std::max(1u, std::thread::hardware_concurrency());
    std::string self;
    if (read_file("/proc/self/cgroup", self)) {
        const size_t quota = cgroup_cpu_limit("/sys/fs/cgroup", self);
        if (quota != 0) cpus = std::min(cpus, quota);
    }
    return std::max<size_t>(cpus, 1);
}

}  // namespace vantrel
