#include "pool/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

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

}  // namespace
}  // namespace wavetrak
