#pragma once

#include <cstdio>

#include "formats/read_diagnostics.h"
#include "formats/record.h"

namespace wavetrak {

// Runs job(0) .. job(count - 1), perhaps on several threads at once, and returns when all are
// done: any runner (`run_jobs(count, job)`, a worker pool's), seen through a reference. The
// default runs every job on the calling thread.
class JobRunner {
public:
    JobRunner() = default;
    template <class RunJobs>
    explicit JobRunner(RunJobs& run_jobs)
        : context_(&run_jobs), run_([](void* context, int count, Job job, void* job_context) {
              auto call = [job, job_context](int index) { job(job_context, index); };
              (*static_cast<RunJobs*>(context))(count, call);
          }) {}

    template <class F>
    void operator()(int count, F& job) const {
        const Job erased = [](void* context, int index) { (*static_cast<F*>(context))(index); };
        if (run_ == nullptr) {
            for (int index = 0; index < count; ++index) job(index);
        } else {
            run_(context_, count, erased, &job);
        }
    }

private:
    using Job = void (*)(void*, int);
    void* context_ = nullptr;
    void (*run_)(void*, int, Job, void*) = nullptr;
};

// Pairs of time and value into `points`, as many as its capacity holds, until the first read
// that converts no number; a pair cut short keeps 0.0 for its value. Says on `diagnostics`
// where reading stopped early, or that points beyond the capacity were left out. Sets the
// table's size to the number of pairs read and returns it. A regular file is read a stretch
// at a time, the numbers of each stretch converted in parts by `run_jobs`; the file is left
// where a reading of one pair after another would leave it.
int read_point_pairs(std::FILE* file, const char* file_name, const Diagnostics& diagnostics,
                     PointTable& points, JobRunner run_jobs = {});

}  // namespace wavetrak
