#include "pool/worker_pool.h"

#include <algorithm>

namespace wavetrak {

WorkerPool::WorkerPool(int n_threads)
    : n_threads_(n_threads == all_cpus ? 0 : std::max(n_threads, 1)) {}

int WorkerPool::size() const {
    if (n_threads_ == 0) n_threads_ = default_thread_count();
    return n_threads_;
}

WorkerPool::~WorkerPool() {
    if (workers_.empty()) return;
    stopping_ = true;
    start_->arrive_and_wait();
    for (std::thread& worker : workers_) worker.join();
}

void WorkerPool::run_erased(int count, JobFunction function, void* context) {
    if (count <= 1 || size() == 1) {
        for (int i = 0; i < count; ++i) function(context, i);
        return;
    }
    if (workers_.empty()) {
        start_.emplace(n_threads_);
        finish_.emplace(n_threads_);
        workers_.reserve(static_cast<std::size_t>(n_threads_ - 1));
        for (int i = 1; i < n_threads_; ++i) workers_.emplace_back([this] { worker_loop(); });
    }
    count_ = count;
    function_ = function;
    context_ = context;
    next_index_.store(0, std::memory_order_relaxed);
    start_->arrive_and_wait();
    work_through();
    finish_->arrive_and_wait();
}

void WorkerPool::work_through() {
    for (int i = next_index_.fetch_add(1); i < count_; i = next_index_.fetch_add(1)) {
        function_(context_, i);
    }
}

void WorkerPool::worker_loop() {
    for (;;) {
        start_->arrive_and_wait();
        if (stopping_) return;
        work_through();
        finish_->arrive_and_wait();
    }
}

}  // namespace wavetrak
