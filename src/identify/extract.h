#pragma once

#include <span>
#include <string>
#include <vector>

#include "formats/record.h"
#include "formats/result.h"
#include "identify/adequacy.h"
#include "pool/worker_pool.h"
#include "spectrum/sampling.h"

namespace wavetrak {

// Peaks passed over in a row (not significant once fitted, or not a line the record can hold)
// before an extraction ends, of one record or of channels.
inline constexpr std::size_t max_passed_over = 8;

// What became of the peak an extraction tried: none was left (or none may be taken), it was
// passed over (at `hz`), or its line was taken.
struct Tried {
    enum Kind { nothing_left, passed_over, taken } kind = nothing_left;
    double hz = 0.0;
};

// The extraction's loop, of one record and of channels alike: `try_next(skipped)` tries the
// next peak, none of `skipped` (the peaks passed over since the last line was taken), while
// `taken()` is below `count`; the loop ends where none is left or more than max_passed_over were
// passed over in a row.
template <class Taken, class TryNext>
void take_in_turn(int count, Taken taken, TryNext try_next) {
    std::vector<double> skipped;
    while (taken() < count) {
        const Tried tried = try_next(std::span<const double>(skipped));
        if (tried.kind == Tried::nothing_left) break;
        if (tried.kind == Tried::taken) {
            skipped.clear();
            continue;
        }
        skipped.push_back(tried.hz);
        if (skipped.size() > max_passed_over) break;
    }
}

struct ExtractOptions {
    int count = 0;            // lines to extract; with `automatic`, at most this many
    bool automatic = false;   // stop at the first line that is not significant
    double fap_level = 0.01;  // significant: false-alarm probability at most this...
    double min_snr = 4.0;     // ...and S/N at least this
    // Hz: lines below max(range.low, 1/T) or above range.high (0: the Nyquist frequency of the
    // mean rate) are passed over (searched_range).
    FrequencyRange range = {};
    bool decay = false;        // each line a damped mode, amp exp(-lambda (t - t_first)) sin(...)
    int trend = 0;             // a polynomial of this degree fitted with the offset (0 to 5)
    int max_iterations = 200;  // of the last joint fit of every line
    // A standard deviation for each point (as many as the times, each usable_sigma), or empty
    // where the points weigh alike.
    std::span<const double> sigmas = {};
    // How the hints name their remedies.
    Remedies remedies = {};
};

// A line as it was extracted, and the band proposed around it.
struct ExtractedLine {
    Band band;               // centred on the fitted frequency (Hz)
    double amplitude = 0.0;  // fitted (with a decay, at the record's start)
    double decay = 0.0;      // 1/time unit; 0 without decays
    double snr = 0.0;        // its amplitude over the local noise of what the model leaves
    double fap = 1.0;        // the false-alarm probability of its peak over the range searched
    double phase = 0.0;      // at t = 0: amplitude sin(2 pi f t - phase), the amplitude's decay
                             // aside
};

// Lines by extraction, in the model the caller chose: the most significant peak of the amplitude
// spectrum of what the model leaves (over the searched range, never within 1/T of a line
// already taken), its power against the noise near it as the refinement rates a line (within
// 10/T, the lines taken left out; rated_energy), is rated by its false-alarm probability over
// that whole range (false_alarm_of_share); a component is added there and fitted by least
// squares with the offset, the trend and the components near it (every one up to 64
// parameters, otherwise those within 10/T and a few decay widths; the farther ones are close
// to orthogonal and held), and rated again as the refinement rates it: its S/N against the local
// noise of the new residual, and its false-alarm probability from its own sum of squares and the
// noise near it (line_false_alarm), which `fap` reports. A line that fails (with `automatic`, a
// false-alarm probability above fap_level or an S/N below min_snr; always, one the record cannot
// hold or one the fit moved below 1/T) is dropped and its peak passed over until the next line is
// taken (with `automatic`, so is a peak whose false-alarm probability, its share of the whole
// residual, is above fap_level before it is fitted); the extraction ends after 8 peaks passed
// over in a row, or at `count` lines. Last, every component is fitted jointly once more (at most
// max_iterations). Each band is 0.5/T on either side of its line, narrowed where it would reach 0
// Hz or a neighbour's band. In the order found, most significant first. What an extraction met
// besides its lines: where the model of lines does not hold (find_misfits: near a line passed over,
// and near the lines taken once they are fitted together), at most one for each stretch of
// frequencies (with `automatic`, the lines of a misfit are left out), and whether the last joint
// fit converged.
// With sigmas, each point weighs 1/sigma^2 throughout, as the weighted refinement weighs it: the
// scan reads the weighted least-squares spectrum (weighted_amplitude_spectrum) and takes its
// highest peak against the record's noise (on nightly gaps the noise near a peak holds the
// peak's own aliases, and a scan against it takes an alias), the share that fixes its false-alarm
// probability is of chi^2, the fits are weighted and each line is rated as the weighted
// refinement rates it; where the model does not hold is read from the points unweighted.
struct ExtractionReport {
    std::vector<Misfit> misfits;
    bool converged = true;
};
// Fails where the record cannot be searched: fewer than 8 points, times that span no time, no
// frequency between 1/T (or the range's low end) and the Nyquist frequency (or its high end), or
// a count of sigmas other than the points'. No line asked for (`count` below 1) finds none.
Result<std::vector<ExtractedLine>> extract_lines(std::span<const double> times,
                                                 std::span<const double> values,
                                                 const ExtractOptions& options, WorkerPool& pool,
                                                 ExtractionReport* report = nullptr);

// Whether a record of `n` points so sampled holds frequencies to search in `range`
// (searched_range), or why not.
Status searchable_record(std::size_t n, const Sampling& sampling, FrequencyRange range);

// Each line's band (of `out`) 0.5/T (`resolution`) on either side, narrowed where it would reach 0
// Hz or a neighbour's band.
void narrow_bands(std::vector<ExtractedLine>& out, double resolution);

// Where lines lie within 3/T of a stronger one (T the span), a word for a model of steady tones:
// the skirt and side lobes of a ring-down are lines there, and damped modes (`remedies.decay`)
// are extracted instead; empty where none does. `unit` names the frequency unit.
std::string side_line_hint(std::span<const ExtractedLine> lines, double span,
                           const std::string& unit, const Remedies& remedies = {});

}  // namespace wavetrak
