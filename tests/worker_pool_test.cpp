#include "pool/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "pool/cpu_count.h"

namespace wavetrak {
namespace {

// Every index of every run is called exactly once, for any thread and job count, however often
// the pool is reused; run returns only when all are done.
TEST(WorkerPool, RunsEveryIndexExactlyOnceOverManyReuses) {
    const int job_counts[] = {0, 1, 2, 7, 1000};
    constexpr int reuses = 1000;
    for (int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        WorkerPool pool(threads);
        EXPECT_EQ(pool.size(), threads);
        std::vector<std::atomic<int>> calls(1000);
        for (int reuse = 0; reuse < reuses; ++reuse) {
            for (int count : job_counts) {
                auto job = [&](int index) { calls[index].fetch_add(1, std::memory_order_relaxed); };
                pool.run(count, job);
                for (int i = 0; i < count; ++i) {
                    ASSERT_EQ(calls[i].exchange(0, std::memory_order_relaxed), 1)
                        << "index " << i << " of " << count << ", reuse " << reuse;
                }
                for (int i = count; i < 1000; ++i) {
                    ASSERT_EQ(calls[i].load(std::memory_order_relaxed), 0) << "index " << i;
                }
            }
        }
    }
}

TEST(ThreadCount, QuotasGiveWholeCpusRoundedUp) {
    struct Case {
        const char* text;
        int cpus;
    } cases[] = {{"max 100000\n", 0}, {"150000 100000\n", 2}, {"100000 100000", 1},
                 {"50000 100000", 1}, {"400000 100000", 4},   {"", 0},
                 {"junk", 0},         {"12x 100000", 0}};
    for (const Case& c : cases) EXPECT_EQ(cpus_of_quota(c.text), c.cpus) << c.text;
    EXPECT_EQ(cpus_of_quota(-1, 100000), 0);
    EXPECT_EQ(cpus_of_quota(250000, 100000), 3);
    EXPECT_GE(default_thread_count(), 1);
}

// The control groups' quotas, each file read once at most: a version 1 layout where cpuset and
// cpuacct are hierarchies of their own (their names hold "cpu" but they have no quota), the
// cpu controller's quota tighter in a parent folder, and the unified hierarchy's cpu.max.
TEST(ThreadCount, ReadsEachControlGroupsQuotaOnce) {
    struct Case {
        const char* what;
        const char* groups;
        std::map<std::string, std::string> files;
        int cpus;
    } cases[] = {
        {"no quota, cpu, cpuset and cpuacct apart",
         "4:memory:/m\n3:cpuset:/\n2:cpuacct:/\n1:cpu:/\n0::/\n",
         {{"/sys/fs/cgroup/cpu//cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu//cpu.cfs_period_us", "100000\n"}},
         0},
        {"version 1, the parent's quota tighter",
         "3:cpuset:/a/b\n2:cpu,cpuacct:/a/b\n",
         {{"/sys/fs/cgroup/cpu,cpuacct/a/b/cpu.cfs_quota_us", "300000"},
          {"/sys/fs/cgroup/cpu,cpuacct/a/b/cpu.cfs_period_us", "100000"},
          {"/sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "150000"},
          {"/sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_period_us", "100000"}},
         2},
        {"unified hierarchy",
         "0::/x/y\n",
         {{"/sys/fs/cgroup/x/y/cpu.max", "max 100000\n"},
          {"/sys/fs/cgroup/x/cpu.max", "250000 100000\n"}},
         3},
        {"cpuset alone", "3:cpuset:/a\n", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, int> reads;
        auto read = [&](const std::string& path) {
            ++reads[path];
            auto found = c.files.find(path);
            return found == c.files.end() ? std::string() : found->second;
        };
        EXPECT_EQ(cgroup_cpu_limit(c.groups, read), c.cpus);
        for (const auto& [path, count] : reads) {
            EXPECT_EQ(count, 1) << path;
            EXPECT_EQ(path.find("cpuset"), std::string::npos) << path;
            EXPECT_EQ(path.find("/sys/fs/cgroup/cpuacct"), std::string::npos) << path;
        }
        for (const auto& [path, text] : c.files) {
            if (path.find("quota") != std::string::npos || path.find("max") != std::string::npos) {
                EXPECT_EQ(reads.count(path), 1U) << "not read: " << path;
            }
        }
    }
}

}  // namespace
}  // namespace wavetrak
