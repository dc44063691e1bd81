#include "pool/worker_pool.h"

#include <algorithm>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace wavetrak {
namespace {

// Spins of some 10 to 50 ns each before a waiting thread sleeps: some 100 microseconds, longer
// than the gap between two runs of a search, shorter than anything a person would notice.
constexpr int spins_before_sleep = 4096;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// Returns once `value` differs from `old` (acquiring what was released with the change).
template <class T>
T await_change(const std::atomic<T>& value, T old) {
    for (int spin = 1; spin <= spins_before_sleep; ++spin) {
        T now = value.load(std::memory_order_acquire);
        if (now != old) return now;
        relax();
        // Now and then the processor is offered to another thread, should there be more
        // threads than processors.
        if (spin % 64 == 0) std::this_thread::yield();
    }
    for (;;) {
        value.wait(old, std::memory_order_acquire);
        T now = value.load(std::memory_order_acquire);
        if (now != old) return now;
    }
}

}  // namespace

WorkerPool::WorkerPool(int n_threads)
    : n_threads_(n_threads == all_cpus ? 0 : std::max(n_threads, 1)) {}

int WorkerPool::size() const {
    if (n_threads_ == 0) n_threads_ = default_thread_count();
    return n_threads_;
}

WorkerPool::~WorkerPool() {
    if (workers_.empty()) return;
    stopping_ = true;
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void WorkerPool::run_erased(int count, JobFunction function, void* context) {
    if (count <= 1 || size() == 1) {
        for (int i = 0; i < count; ++i) function(context, i);
        return;
    }
    if (workers_.empty()) {
        workers_.reserve(static_cast<std::size_t>(n_threads_ - 1));
        const std::uint32_t now = generation_.load(std::memory_order_relaxed);
        for (int i = 1; i < n_threads_; ++i) {
            workers_.emplace_back([this, now] { worker_loop(now); });
        }
    }
    count_ = count;
    function_ = function;
    context_ = context;
    next_index_.store(0, std::memory_order_relaxed);
    busy_.store(n_threads_ - 1, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    work_through();
    for (int left = busy_.load(std::memory_order_acquire); left != 0;
         left = busy_.load(std::memory_order_acquire)) {
        await_change(busy_, left);
    }
}

void WorkerPool::work_through() {
    for (int i = next_index_.fetch_add(1); i < count_; i = next_index_.fetch_add(1)) {
        function_(context_, i);
    }
}

void WorkerPool::worker_loop(std::uint32_t seen) {
    for (;;) {
        seen = await_change(generation_, seen);
        if (stopping_) return;
        work_through();
        // The last worker out wakes the caller, should it have gone to sleep.
        if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) busy_.notify_one();
    }
}

}  // namespace wavetrak
