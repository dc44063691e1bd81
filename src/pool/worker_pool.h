#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "pool/cpu_count.h"

namespace wavetrak {

// A fixed set of threads that run one indexed job at a time: run(count, job) calls job(i) for
// i = 0 .. count - 1, spread over the threads and the caller, and returns when all are done.
// Which thread runs which index is left to chance, so a job must write only its own results.
// The threads start at the first run of more than one index, so a run too small to share
// never starts them; with one thread the caller runs every index itself. A pool of `all_cpus`
// counts the CPUs this process may use (default_thread_count, which reads the control groups'
// quotas) only when first asked its size or given more than one index.
class WorkerPool {
public:
    static constexpr int all_cpus = 0;
    explicit WorkerPool(int n_threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int size() const;

    // A callable that runs jobs on this pool, for code that takes any runner (`run_jobs(count,
    // job)`) and knows nothing of the pool.
    auto runner() {
        return [this](int count, auto& job) { run(count, job); };
    }

    template <class Job>
    void run(int count, Job& job) {
        run_erased(
            count, [](void* context, int index) { (*static_cast<Job*>(context))(index); }, &job);
    }

private:
    using JobFunction = void (*)(void*, int);

    void run_erased(int count, JobFunction function, void* context);
    void work_through();
    // Waits for the runs after generation `seen`.
    void worker_loop(std::uint32_t seen);

    mutable int n_threads_;  // 0 until counted, for all_cpus
    // A run starts when the generation changes and ends when no worker is busy with it. Both
    // are awaited by spinning a while first: runs follow each other within microseconds during
    // a search, and a thread put to sleep takes tens of microseconds to wake.
    std::atomic<std::uint32_t> generation_{0};
    std::atomic<int> busy_{0};
    std::atomic<int> next_index_{0};
    int count_ = 0;
    JobFunction function_ = nullptr;
    void* context_ = nullptr;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace wavetrak
