// How many processors this process may keep busy: its CPU affinity, lowered
// by a cgroup CPU quota.  Read from the kernel each time it is asked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel {

// At least 1.
size_t usable_cpus();

// The processors a cgroup CPU quota allows, rounded up, or 0 when no level
// of the process's cgroup sets one.  `root` is where the cgroup file system
// is mounted ("/sys/fs/cgroup"); `self_cgroup` is the text of
// /proc/self/cgroup.  Both the unified hierarchy (cpu.max) and the older
// cpu controller (cpu.cfs_quota_us over cpu.cfs_period_us) are read, at the
// process's cgroup and every level above it, since a parent's quota binds
// its children too.
size_t cgroup_cpu_limit(const std::string& root, std::string_view self_cgroup);

}  // namespace vantrel
