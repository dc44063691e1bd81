#include "pool/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace wavetrak {
namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

long read_long(const std::string& path) {
    std::string text = read_text(path);
    long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() ? value : 0;
}

// The smallest quota on the way from this process's control group up to the root.
int cgroup_cpu_limit() {
    std::istringstream groups(read_text("/proc/self/cgroup"));
    std::string line;
    int limit = 0;
    auto tighter = [&limit](int cpus) {
        if (cpus > 0 && (limit == 0 || cpus < limit)) limit = cpus;
    };
    while (std::getline(groups, line)) {
        // "0::/path" for the unified hierarchy; "N:cpu,cpuacct:/path" for version 1.
        std::size_t first = line.find(':');
        std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        for (;;) {
            if (controllers.empty()) {
                tighter(cpus_of_quota(read_text("/sys/fs/cgroup" + path + "/cpu.max")));
            } else if (controllers.find("cpu") != std::string::npos) {
                for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
                    std::string dir = mount + path;
                    tighter(cpus_of_quota(read_long(dir + "/cpu.cfs_quota_us"),
                                          read_long(dir + "/cpu.cfs_period_us")));
                }
            }
            if (path.empty() || path == "/") break;
            path.erase(path.find_last_of('/'));
        }
    }
    return limit;
}

}  // namespace

int cpus_of_quota(long quota_us, long period_us) {
    if (quota_us <= 0 || period_us <= 0) return 0;
    return static_cast<int>((quota_us + period_us - 1) / period_us);
}

int cpus_of_quota(std::string_view cpu_max) {
    std::istringstream fields{std::string(cpu_max)};
    std::string quota;
    long period = 0;
    if (!(fields >> quota >> period) || quota == "max") return 0;
    long quota_us = 0;
    auto [end, error] = std::from_chars(quota.data(), quota.data() + quota.size(), quota_us);
    if (error != std::errc() || end != quota.data() + quota.size()) return 0;
    return cpus_of_quota(quota_us, period);
}

int default_thread_count() {
    int cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
    int quota = cgroup_cpu_limit();
    if (quota > 0) cpus = std::min(cpus, quota);
    return std::max(cpus, 1);
}

}  // namespace wavetrak
