#include "fit/band_search.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "fit/fast/fast_misfit.h"
#include "fit/generator.h"
#include "fit/misfit.h"

namespace wavetrak {
namespace {

// Trials are drawn ahead and evaluated in batches, then put through the acceptance test in
// trial order. First-stage trials do not depend on `best`, so several per thread are evaluated
// at once. A second-stage trial does, so only one per thread is evaluated ahead, and those that
// follow an acceptance in their batch are evaluated again around the new `best`.
constexpr int batch_capacity = 64;
constexpr int first_stage_trials_per_thread = 8;

// Points per piece when the residual update is spread over the threads.
constexpr int update_piece = 4096;

// A trial summed exactly by all threads takes this many points a round: each thread works
// out its share of the squares, then they are added in index order. A multiple of the early
// stop's interval, so the stop is checked where the plain sum checks it.
constexpr int shared_round = 8192;
static_assert(shared_round % stop_check_interval == 0);

// Below this many points a trial costs less than handing it to another thread; such a search
// runs on the calling thread alone (with the same results, as for any thread count).
constexpr int min_points_to_share = 4096;

// The fast rejection sums this many points between two looks at the bound; below this many
// points in all, the exact sum is as quick and the fast path is not tried.
constexpr int fast_block = 2048;
constexpr int min_points_fast = 64;
// Below this many points a trial is summed whole in a handful of vectors, so a block of trials
// loses nothing by being summed side by side, a lane each, and fills the lanes one trial cannot.
constexpr int max_points_in_blocks = 256;

// Trials between two reports to a progress display, when the search runs on one thread.
constexpr std::int64_t trials_between_reports = 4096;

// How a trial's error was settled.
enum class Decision : unsigned char {
    zero_amplitude,  // the residual's own size
    fast,            // rejected on the vector sine's certified floor
    too_close,       // the floor could not decide; summed exactly
    exact,           // summed exactly; the fast path did not apply
};

struct TrialSlot {
    std::int64_t index = 0;
    bool refine = false;
    std::array<double, 6> u{};
    Component trial{};
    double error = 0.0;
    Decision decision = Decision::exact;
};

// Where every sine argument t * omega - phase is a finite number, a zero-amplitude trial
// misfits by exactly the residual's own size; this tells when that is guaranteed.
struct TimeReach {
    bool all_finite = true;
    double max_abs_time = 0.0;
};

TimeReach time_reach(const double* time, int n) {
    TimeReach reach;
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(time[i])) reach.all_finite = false;
        reach.max_abs_time = std::max(reach.max_abs_time, std::fabs(time[i]));
    }
    return reach;
}

// Rounding is monotone, so no |t * omega - phase| of the trial can exceed this; not finite
// when some time is not.
double argument_reach(const TimeReach& reach, const Component& trial) {
    if (!reach.all_finite) return std::numeric_limits<double>::infinity();
    return reach.max_abs_time * std::fabs(trial.omega) + std::fabs(trial.phase);
}

[[maybe_unused]] void check_fast_rejection(double exact, double floor, const Component& trial) {
    if (exact >= floor) return;
    std::fprintf(stderr,
                 "fast rejection disagrees with the exact sum: exact error %.17g "
                 "below the floor %.17g (amp %.17g, omega %.17g, phase %.17g)\n",
                 exact, floor, trial.amp, trial.omega, trial.phase);
    std::abort();
}

class BandSearch {
public:
    BandSearch(const SearchSignal& signal, const Band& band, const SearchSettings& settings,
               const Component& previous, Generator& generator, SearchObserver& observer,
               WorkerPool& pool)
        : time_(signal.time.data()),
          amplitude_(signal.residual.data()),
          n_points_(signal.n_points()),
          f_low_(band.low()),
          f_high_(band.high()),
          settings_(settings),
          generator_(generator),
          best_(previous),
          observer_(observer),
          reporting_(observer.wants_progress()),
          pool_(pool),
          shortcuts_(settings.shortcuts) {
        const bool fast = settings.shortcuts && settings.fast;
        if (fast && n_points_ >= min_points_fast) fast_ = fast_sum_of_squares();
        if (fast && n_points_ < max_points_in_blocks) {
            block_ = fast_block_floors();
            terms_ = floor_terms(n_points_, n_points_);
        }
    }

    BandFit run() {
        const SearchSettings& s = settings_;
        Statistics stats = residual_statistics(amplitude_, n_points_);
        observer_.started(stats);

        threads_ = n_points_ < min_points_to_share ? 1 : pool_.size();
        share_exact_sums_ = threads_ > 1 && fast_ != nullptr;
        best_error_ = 1e53;
        amp_ceiling_ = 2.0 * stats.sd;
        residual_norm_ = std::sqrt(stats.sum_of_squares);
        reach_ = time_reach(time_, n_points_);

        // The product in double is truncated; for counts of 0 or more this is n_trials / 3.
        refine_after_ = static_cast<std::int32_t>(s.n_trials * 0.3333333333333333);
        // A 64-bit counter: a trial count near the 32-bit limit ends the loop normally.
        std::int64_t trial_index = 1;
        if (threads_ == 1) {
            // One trial after another, each against the best error so far. The slot and the
            // counts are local, so nothing in the loop writes to the state but an acceptance.
            TrialSlot slot;
            SearchCounts counts{};
            auto bound = [this] { return best_error_; };
            // With a progress display, the trials run in stretches between two reports; the
            // loop itself stays as tight as without.
            const bool reporting = reporting_;
            while (trial_index <= s.n_trials) {
                std::int64_t last = s.n_trials;
                if (reporting)
                    last = std::min(last, trial_index + trials_between_reports * s.dr - 1);
                if (block_ != nullptr) {
                    run_blocks(trial_index, last, counts);
                } else {
                    for (; trial_index <= last; trial_index += s.dr) {
                        draw_trial(slot, trial_index);
                        slot.trial = make_trial(slot);
                        slot.error = evaluate(slot.trial, bound, slot.decision);
                        settle_trial(slot, counts);
                    }
                }
                if (reporting) report_progress(trial_index);
            }
            counts_ += counts;
        }
        while (trial_index <= s.n_trials) {
            int per_thread = trial_index > refine_after_ ? 1 : first_stage_trials_per_thread;
            int depth = std::min(threads_ * per_thread, batch_capacity);
            int count = 0;
            for (; count < depth && trial_index <= s.n_trials; ++count) {
                draw_trial(batch_[count], trial_index);
                trial_index += s.dr;
            }
            settle_batch(count);
            if (reporting_) report_progress(trial_index);
        }

        update_residual();
        return {best_, counts_};
    }

private:
    // The trials run so far, the next being `next_index`.
    void report_progress(std::int64_t next_index) {
        const SearchSettings& s = settings_;
        observer_.trials_done((next_index - 1 + s.dr - 1) / s.dr);
    }

    void draw_trial(TrialSlot& slot, std::int64_t index) {
        Generator& g = generator_;
        slot.index = index;
        slot.refine = index > refine_after_;
        slot.u[0] = next_uniform(g);
        slot.u[1] = next_uniform(g);
        slot.u[2] = next_uniform(g);
        if (slot.refine) {
            slot.u[3] = next_uniform(g);
            slot.u[4] = next_uniform(g);
            slot.u[5] = next_uniform(g);
        }
    }

    // The candidate of a trial from its draws and the current `best`.
    Component make_trial(const TrialSlot& slot) const {
        constexpr double lower_phase = 0.0;
        constexpr double upper_phase = 1.0;
        const std::array<double, 6>& u = slot.u;
        Component trial;
        trial.amp = u[0] * amp_ceiling_;
        trial.omega = ((f_high_ - f_low_) * u[1] + f_low_) * two_pi;
        trial.phase = ((upper_phase - lower_phase) * u[2] + lower_phase) * two_pi;
        if (slot.refine) {
            trial.amp = (u[3] * 0.1 + 0.95) * best_.amp;
            trial.omega = (u[4] * 0.04 + 0.98) * best_.omega;
            trial.phase = (u[5] * 0.08 + 0.96) * (best_.phase + two_pi);
        }
        if (trial.phase > two_pi) trial.phase -= two_pi;
        if (slot.index == 1) trial.amp = 0.0;
        return trial;
    }

    // Whether evaluate() settles the trial at once: a zero amplitude whose every argument is
    // finite leaves the residual as it is, so its error is the residual's own size.
    bool takes_residual_size(const Component& trial) const {
        return shortcuts_ && n_points_ >= stop_check_interval && trial.amp == 0.0 &&
               std::isfinite(argument_reach(reach_, trial));
    }

    double exact_error(const Component& trial) const {
        // Comparisons with a NaN are false: the sum never stops early.
        auto never = [] { return std::numeric_limits<double>::quiet_NaN(); };
        return trial_error(time_, amplitude_, n_points_, trial, never);
    }

    // The trial's error, or, when it cannot beat bound(), possibly a value that is at least
    // bound() and no more than the error: either decides the acceptance test alike.
    // With `defer`, a trial the floor cannot settle is left for shared_exact_error: its
    // decision is too_close and its error, for now, infinite.
    template <class Bound>
    double evaluate(const Component& trial, Bound&& bound, Decision& decision,
                    bool defer = false) const {
        decision = Decision::exact;
        // Too few points for an early stop to happen: the sum itself is the cheapest answer.
        if (!shortcuts_ || n_points_ < stop_check_interval) return exact_error(trial);
        if (takes_residual_size(trial)) {
            decision = Decision::zero_amplitude;
            return residual_norm_;
        }
        double reach = argument_reach(reach_, trial);
        if (fast_ != nullptr && reach <= fast_sine_range) {
            double floor = fast_floor(trial, bound);
            if (floor >= bound()) {
                decision = Decision::fast;
#ifdef WAVETRAK_CHECK_FAST
                check_fast_rejection(exact_error(trial), floor, trial);
#endif
                return floor;
            }
            decision = Decision::too_close;
            if (defer) return std::numeric_limits<double>::infinity();
        }
        return trial_error(time_, amplitude_, n_points_, trial, bound);
    }

    // The certified floor of the trial's exact error (see exact_error_floor), from the vector
    // sum over the points so far; it stops as soon as the floor reaches bound(), since the
    // floor of a part of the points is a floor of the whole.
    template <class Bound>
    double fast_floor(const Component& trial, Bound&& bound) const {
        const int n = n_points_;
        double sum = 0.0;
        double floor = 0.0;
        for (int first = 0; first < n; first += fast_block) {
            const int last = std::min(n, first + fast_block) - 1;
            sum += fast_(time_, amplitude_, first, last, trial);
            floor = exact_error_floor(sum, last + 1, n, trial.amp);
            if (!(floor < bound())) break;
        }
        return floor;
    }

    // Trials from `trial_index` to `last` (every dr-th) in blocks: the vector sums of a whole
    // block first, then each trial in order, summed exactly only where its floor cannot settle
    // it. On a short signal this spares almost every exact sine.
    void run_blocks(std::int64_t& trial_index, std::int64_t last, SearchCounts& counts) {
        const int dr = settings_.dr;
        while (trial_index <= last) {
            int count = 0;
            for (; count < trial_block && trial_index <= last; ++count, trial_index += dr) {
                draw_trial(batch_[count], trial_index);
                batch_[count].trial = make_trial(batch_[count]);
            }
            settle_block(count, counts);
        }
    }

    // The trials of batch_[0..count) in order. A floor found against an older, larger best
    // error rejects as surely against a newer one; an acceptance only voids the second-stage
    // trials after it, which are drawn up again around the new `best` and given new floors.
    void settle_block(int count, SearchCounts& counts) {
        int first = 0;
        while (first < count) {
            block_floors(first, count);
            int next = count;
            for (int k = first; k < count; ++k) {
                TrialSlot& slot = batch_[k];
                const double floor = floors_[k];
                if (floor >= best_error_) {
                    slot.decision = Decision::fast;
                    slot.error = floor;
#ifdef WAVETRAK_CHECK_FAST
                    check_fast_rejection(exact_error(slot.trial), floor, slot.trial);
#endif
                } else if (slot.trial.amp == 0.0 && !std::isnan(floor)) {
                    // A floor is a number only where every argument is finite.
                    slot.decision = Decision::zero_amplitude;
                    slot.error = residual_norm_;
                } else {
                    slot.decision = std::isnan(floor) ? Decision::exact : Decision::too_close;
                    slot.error = exact_error(slot.trial);
                }
                if (settle_trial(slot, counts) && batch_[count - 1].refine) {
                    for (int j = k + 1; j < count; ++j) batch_[j].trial = make_trial(batch_[j]);
                    next = k + 1;
                    break;
                }
            }
            first = next;
        }
    }

    // The certified floors of batch_[first..count), from one call of the block kernel; not a
    // number for a trial whose arguments leave the vector sine's range.
    void block_floors(int first, int count) {
        for (int lane = 0; lane < trial_block; ++lane) {
            const Component& trial = batch_[std::min(first + lane, count - 1)].trial;
            lanes_.amp[lane] = trial.amp;
            lanes_.omega[lane] = trial.omega;
            lanes_.phase[lane] = trial.phase;
        }
        block_(time_, amplitude_, n_points_, lanes_, terms_, block_floors_.data());
        for (int k = first; k < count; ++k) {
            floors_[k] = argument_reach(reach_, batch_[k].trial) <= fast_sine_range
                             ? block_floors_[k - first]
                             : std::numeric_limits<double>::quiet_NaN();
        }
    }

    // Counts how the trial was settled and puts it through the acceptance test; true when it
    // is accepted.
    bool settle_trial(const TrialSlot& slot, SearchCounts& counts) {
        switch (slot.decision) {
            case Decision::zero_amplitude:
                ++counts.zero_amplitude;
                break;
            case Decision::fast:
                ++counts.fast;
                break;
            case Decision::too_close:
                ++counts.too_close;
                break;
            case Decision::exact:
                ++counts.exact;
                break;
        }
        if (!(slot.error < best_error_)) return false;
        accept(slot);
        return true;
    }

    // Evaluates batch_[first..count) on the pool. Each trial stops early against the best error
    // before the batch or, tighter, against any result of an earlier trial of the batch that is
    // already in: whether that trial was accepted or not, `best_error` at this trial can be no
    // larger. (A second-stage result that an acceptance before it makes void only feeds trials
    // that are void too and evaluated again.)
    void evaluate_from(int first, int count) {
        const double start_bound = best_error_;
        // Trials of zero amplitude (every second-stage trial of a band whose best is still the
        // first, empty trial) are settled at once: a batch with one trial or none that takes
        // any work runs on this thread and spares the pool's waking.
        int to_work_out = 0;
        for (int k = first; k < count; ++k) {
            published_[k].store(std::numeric_limits<double>::infinity(), std::memory_order_relaxed);
            batch_[k].trial = make_trial(batch_[k]);
            if (!takes_residual_size(batch_[k].trial)) ++to_work_out;
        }
        auto job = [&](int offset) {
            const int k = first + offset;
            TrialSlot& slot = batch_[k];
            auto bound = [&] {
                double tightest = start_bound;
                for (int j = first; j < k; ++j) {
                    tightest = std::min(tightest, published_[j].load(std::memory_order_relaxed));
                }
                return tightest;
            };
            slot.error = evaluate(slot.trial, bound, slot.decision, share_exact_sums_);
            published_[k].store(slot.error, std::memory_order_relaxed);
        };
        if (threads_ == 1 || to_work_out <= 1) {
            for (int offset = 0; offset < count - first; ++offset) job(offset);
        } else {
            pool_.run(count - first, job);
        }
        // The trials the floor could not settle (most of them the ones accepted), each summed
        // by every thread, in trial order against the tightest result before it.
        for (int k = first; k < count; ++k) {
            TrialSlot& slot = batch_[k];
            if (slot.decision != Decision::too_close || !std::isinf(slot.error)) continue;
            double tightest = start_bound;
            for (int j = first; j < k; ++j) {
                tightest = std::min(tightest, published_[j].load(std::memory_order_relaxed));
            }
            slot.error = shared_exact_error(slot.trial, tightest);
            published_[k].store(slot.error, std::memory_order_relaxed);
        }
    }

    // trial_error's sum, the same bits, with the squares worked out a round of points at a time
    // on the pool and added in index order on this thread, stopping at the same checks.
    double shared_exact_error(const Component& trial, double bound) {
        const int n = n_points_;
        const int piece = (shared_round + threads_ - 1) / threads_;
        const double* const time = time_;
        const double* const amplitude = amplitude_;
        double* const squares = round_squares_.data();
        double sum = 0.0;
        for (int first = 0; first < n; first += shared_round) {
            const int end = std::min(n, first + shared_round);
            auto job = [&](int p) {
                const int from = first + p * piece;
                const int to = std::min(end, from + piece);
                for (int i = from; i < to; ++i) {
                    squares[i - first] = square(amplitude[i] - component_value(trial, time[i]));
                }
            };
            pool_.run(threads_, job);
            for (int i = first; i < end;) {
                const int block_end = std::min(end, i + stop_check_interval);
                for (; i < block_end; ++i) sum += squares[i - first];
                if (i < n && std::sqrt(sum) >= bound) return std::sqrt(sum);
            }
        }
        return std::sqrt(sum);
    }

    // Runs the acceptance test on the batch in trial order. An error computed against an
    // older, larger bound still decides correctly: a sum stopped early could not have won
    // against the older bound, let alone the current one. After an acceptance only the
    // second-stage trials that follow must be drawn up again around the new `best`.
    void settle_batch(int count) {
        int first = 0;
        while (first < count) {
            evaluate_from(first, count);
            int next = count;
            bool accepted = false;
            for (int k = first; k < count; ++k) {
                if (accepted && batch_[k].refine) {
                    next = k;
                    break;
                }
                if (settle_trial(batch_[k], counts_)) accepted = true;
            }
            first = next;
        }
    }

    // An error that is not a number never passes the test above, so one degenerate trial
    // cannot turn every later trial and case into not-a-number.
    void accept(const TrialSlot& slot) {
        best_ = slot.trial;
        best_error_ = slot.error;
        observer_.accepted(slot.index, slot.error, slot.trial);
    }

    // The new residual is worked out point by point on the pool; its sums then run in index
    // order on this thread.
    void update_residual() {
        const Component best = best_;
        const int n = n_points_;
        double* const amplitude = amplitude_;
        const double* const time = time_;
        // An empty winner whose every argument is a number is a zero at every point: only a
        // value that is itself a zero can change (its sign).
        const bool zeros = best.amp == 0.0 && std::isfinite(argument_reach(reach_, best));
        auto job = [&](int piece) {
            const int first = piece * update_piece;
            const int end = std::min(n, first + update_piece);
            if (zeros) {
                for (int i = first; i < end; ++i) {
                    if (amplitude[i] == 0.0) {
                        amplitude[i] = amplitude[i] - component_value(best, time[i]);
                    }
                }
                return;
            }
            for (int i = first; i < end; ++i) {
                amplitude[i] = less_component(amplitude[i], best, time[i]);
            }
        };
        pool_.run((n + update_piece - 1) / update_piece, job);
        observer_.finished(residual_statistics(amplitude_, n));
    }

    const double* time_;
    double* amplitude_;
    int n_points_;
    double f_low_;
    double f_high_;
    const SearchSettings& settings_;
    Generator& generator_;
    Component best_;
    SearchCounts counts_{};
    SearchObserver& observer_;
    bool reporting_;
    WorkerPool& pool_;
    bool shortcuts_;
    FastSumOfSquares fast_ = nullptr;
    FastBlockFloors block_ = nullptr;
    int threads_ = 1;
    double best_error_ = 1e53;
    double amp_ceiling_ = 0.0;
    double residual_norm_ = 0.0;
    TimeReach reach_{};
    std::int32_t refine_after_ = 0;
    std::array<TrialSlot, batch_capacity> batch_{};
    std::array<std::atomic<double>, batch_capacity> published_{};
    bool share_exact_sums_ = false;
    std::array<double, shared_round> round_squares_;
    TrialBlock lanes_{};
    FloorTerms terms_{};
    alignas(64) std::array<double, trial_block> block_floors_{};
    std::array<double, batch_capacity> floors_{};
};

}  // namespace

SearchCounts& SearchCounts::operator+=(const SearchCounts& other) {
    zero_amplitude += other.zero_amplitude;
    fast += other.fast;
    too_close += other.too_close;
    exact += other.exact;
    return *this;
}

BandFit fit_band(const SearchSignal& signal, const Band& band, const SearchSettings& settings,
                 const Component& previous, Generator& generator, SearchObserver& observer,
                 WorkerPool& pool) {
    return BandSearch(signal, band, settings, previous, generator, observer, pool).run();
}

}  // namespace wavetrak
