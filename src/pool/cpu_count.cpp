/*
 * Works out how many threads a run should start with. default_thread_count counts the CPUs of the
 * affinity mask and lowers that by the tightest quota cgroup_cpu_limit finds on the way up the
 * control groups, whose files reach it through the reader it is given. Both forms of cpus_of_quota
 * turn a quota into whole CPUs. All through, 0 stands for no limit, so a file that is absent or
 * unreadable loosens the result and does not fail the run.
 */
#include "pool/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace wavetrak {
namespace {

// The small text files of /proc and /sys, read with C stdio: the program links the C++ runtime
// in, and iostreams would add a megabyte to every run.
std::string read_text(const std::string& path) {
    std::string text;
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return text;
    // Read in pieces until nothing more comes: files under /proc report a size of 0, so the length
    // cannot be asked beforehand.
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    std::fclose(file);
    return text;
}

}  // namespace

// Rounds up: 150000 of 100000 gives 249999 / 100000 = 2, and 50000 gives 1, so a positive quota
// does not come out as the 0 that means no limit.
int cpus_of_quota(long quota_us, long period_us) {
    if (quota_us <= 0 || period_us <= 0) return 0;
    return static_cast<int>((quota_us + period_us - 1) / period_us);
}

int cpus_of_quota(std::string_view cpu_max) {
    // "QUOTA PERIOD": two fields separated by white space.
    auto skip_space = [&cpu_max](std::size_t at) {
        while (at < cpu_max.size() && std::strchr(" \t\n", cpu_max[at]) != nullptr) ++at;
        return at;
    };
    std::size_t quota_start = skip_space(0);
    std::size_t quota_end = cpu_max.find_first_of(" \t\n", quota_start);
    if (quota_end == std::string_view::npos) return 0;
    std::string_view quota = cpu_max.substr(quota_start, quota_end - quota_start);
    if (quota == "max") return 0;
    std::size_t period_start = skip_space(quota_end);
    long quota_us = 0;
    long period_us = 0;
    auto [quota_stop, quota_error] =
        std::from_chars(quota.data(), quota.data() + quota.size(), quota_us);
    // The quota field must be a number to its last character. The period below may have the file's
    // newline after it, so only its error is tested; an absent period is an empty range, which is
    // an error too.
    if (quota_error != std::errc() || quota_stop != quota.data() + quota.size()) return 0;
    auto [period_stop, period_error] =
        std::from_chars(cpu_max.data() + period_start, cpu_max.data() + cpu_max.size(), period_us);
    if (period_error != std::errc()) return 0;
    return cpus_of_quota(quota_us, period_us);
}

int cgroup_cpu_limit(std::string_view groups,
                     const std::function<std::string(const std::string&)>& read) {
    int limit = 0;
    auto tighter = [&limit](int cpus) {
        if (cpus > 0 && (limit == 0 || cpus < limit)) limit = cpus;
    };
    auto read_long = [&read](const std::string& path) {
        const std::string text = read(path);
        long value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return error == std::errc() ? value : 0L;
    };
    std::set<std::string> seen;  // each folder is read once, whichever lines lead to it
    while (!groups.empty()) {
        std::size_t end = groups.find('\n');
        std::string_view line = groups.substr(0, end);
        groups = end == std::string_view::npos ? std::string_view{} : groups.substr(end + 1);
        // "0::/path" for the unified hierarchy; "N:cpu,cpuacct:/path" for version 1, where only
        // a hierarchy with the cpu controller itself (not cpuset or cpuacct alone) has a quota.
        std::size_t first = line.find(':');
        std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        std::string_view controllers = line.substr(first + 1, second - first - 1);
        bool has_cpu = false;
        // Whole names are compared: "cpu,cpuacct" splits into "cpu", which matches, and "cpuacct",
        // while "cpuset" alone does not match.
        for (std::size_t at = 0; at <= controllers.size();) {
            std::size_t comma = std::min(controllers.find(',', at), controllers.size());
            has_cpu = has_cpu || controllers.substr(at, comma - at) == "cpu";
            at = comma + 1;
        }
        if (!controllers.empty() && !has_cpu) continue;
        std::string path(line.substr(second + 1));
        // A quota on a parent group binds its children too, so each level counts: "/a/b" is
        // followed by "/a" and then by the empty path, the top folder.
        for (;;) {
            if (controllers.empty()) {
                std::string file = "/sys/fs/cgroup" + path + "/cpu.max";
                if (seen.insert(file).second) tighter(cpus_of_quota(read(file)));
            } else {
                for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
                    std::string dir = mount + path;
                    if (!seen.insert(dir).second) continue;
                    const long quota = read_long(dir + "/cpu.cfs_quota_us");
                    if (quota > 0)
                        tighter(cpus_of_quota(quota, read_long(dir + "/cpu.cfs_period_us")));
                }
            }
            if (path.empty() || path == "/") break;
            path.erase(path.find_last_of('/'));
        }
    }
    return limit;
}

int default_thread_count() {
    int cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    // This fails where the kernel's mask is larger than cpu_set_t; the count then stays 0 and the
    // next line asks the library, which may answer 0 itself, hence the final max.
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
    const int quota = cgroup_cpu_limit(read_text("/proc/self/cgroup"), read_text);
    if (quota > 0) cpus = std::min(cpus, quota);
    return std::max(cpus, 1);
}

}  // namespace wavetrak
