#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace wavetrak {

// The thread count a run uses by default: the CPUs this process may run on (its affinity mask,
// as `taskset` sets it), limited by the CPU quota of its control group where one is set (as a
// container's CPU limit sets it); at least one.
int default_thread_count();

// CPUs granted by a cgroup v2 "cpu.max" text ("QUOTA PERIOD", rounded up; "max PERIOD" for no
// limit) or by a cgroup v1 quota and period in microseconds (a quota of -1 for no limit). 0 when
// there is no limit or the text cannot be read.
int cpus_of_quota(std::string_view cpu_max);
int cpus_of_quota(long quota_us, long period_us);

// The smallest CPU quota on the way from the control groups named in `groups` (the text of
// /proc/self/cgroup) up to their roots, each file read by `read` once at most (an empty text
// where there is none); 0 when none is set.
int cgroup_cpu_limit(std::string_view groups,
                     const std::function<std::string(const std::string&)>& read);

}  // namespace wavetrak
