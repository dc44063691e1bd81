#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

#include "identify/adequacy.h"
#include "identify/matrix_pencil.h"
#include "identify/propose.h"
#include "identify/pruning.h"
#include "pool/worker_pool.h"
#include "refine/channels_refine.h"

namespace wavetrak {
namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;

// A damped mode amp e^(-decay t) sin(2 pi hz t + phase).
struct Mode {
    double amp, hz, decay, phase;
};

struct Record {
    std::vector<double> times, values;
};

// `n` points `dt` apart from t = 0 (jittered by up to 0.3 of a step with `uneven`), the modes
// and Gaussian noise of `noise` times the clean record's root mean square.
Record make_record(int n, double dt, const std::vector<Mode>& modes, double noise, unsigned seed,
                   bool uneven = false) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    Record r;
    double ss = 0.0;
    for (int i = 0; i < n; ++i) {
        const double t = (i + (uneven ? jitter(random) : 0.0)) * dt;
        double v = 0.0;
        for (const Mode& m : modes)
            v += m.amp * std::exp(-m.decay * t) * std::sin(two_pi * m.hz * t + m.phase);
        r.times.push_back(t);
        r.values.push_back(v);
        ss += v * v;
    }
    std::normal_distribution<double> gauss(0.0, noise * std::sqrt(ss / n));
    for (double& v : r.values) v += gauss(random);
    return r;
}

// Fifteen damped modes in 128 samples over 1 s (T = 1 s): Q from 2 to 200 (decay = pi f / Q),
// two pairs 0.25/T and 0.3/T apart.
std::vector<Mode> crowded_modes() {
    const double table[15][3] = {
        {3.1, 5, 1.0},    {7.2, 20, 0.8},  {9.6, 200, 0.5},  {13.0, 2, 1.2},  {16.4, 40, 0.7},
        {16.65, 60, 0.6}, {22.3, 10, 0.9}, {28.1, 150, 0.4}, {31.0, 3, 1.0},  {35.5, 80, 0.5},
        {35.8, 25, 0.6},  {41.2, 8, 0.7},  {47.9, 100, 0.3}, {53.3, 15, 0.8}, {59.0, 50, 0.5}};
    std::vector<Mode> modes;
    for (const auto& row : table)
        modes.push_back({row[2], row[0], std::numbers::pi * row[0] / row[1], row[0]});
    return modes;
}

ExtractOptions automatic_modes() {
    ExtractOptions options;
    options.automatic = true;
    options.count = 1999;
    options.decay = true;
    return options;
}

// The true mode a line stands for: within its own half-power width (decay / pi, as the line's
// or the mode's, whichever is wider) and a fifth of 1/T; null where none is.
const Mode* truth_of(const ExtractedLine& line, const std::vector<Mode>& modes, double span) {
    const Mode* best = nullptr;
    for (const Mode& m : modes) {
        const double reach = std::max(m.decay, line.decay) / std::numbers::pi + 0.2 / span;
        if (std::abs(line.band.centre - m.hz) <= reach &&
            (best == nullptr ||
             std::abs(line.band.centre - m.hz) < std::abs(line.band.centre - best->hz)))
            best = &m;
    }
    return best;
}

// A pruning round's artefacts (larger than 1.5 times the record's largest excursion, here 1):
// of two that cancel one another on one line the smaller stays for the next fit, not
// significant though it is; one alone goes, and so does one beside a sound candidate.
TEST(Identify, ThePruningKeepsOneOfCandidatesThatCancelOnALine) {
    const auto candidate = [](double hz, double amp, bool significant) {
        RatedCandidate c;
        c.in_fit = true, c.hz = hz, c.amp = amp, c.snr = 10.0;
        c.significant = significant, c.fap = significant ? 1e-9 : 1.0;
        return c;
    };
    const RatedCandidate rated[] = {
        candidate(100.0, 50.0, false),  // cancels the next one
        candidate(100.5, 49.0, false),  // the smaller of the two: stays
        candidate(200.0, 10.0, false),  // alone
        candidate(300.0, 0.8, true),    // sound
        candidate(300.7, 20.0, false),  // beside the sound one
        candidate(400.0, 0.5, true),
    };
    ExtractOptions options;
    options.automatic = true;
    std::vector<std::size_t> which;
    const std::vector<DroppedPole> dropped = next_to_drop(rated, options, 1.0, 1.0, which);
    EXPECT_EQ(which, (std::vector<std::size_t>{0, 2, 4}));
    for (const DroppedPole& d : dropped)
        EXPECT_EQ(d.reason.rfind("an artefact: larger in the joint fit", 0), 0u) << d.reason;
    // Alone in the next fit and still too large, it goes.
    const RatedCandidate alone[] = {rated[1], rated[3], rated[5]};
    next_to_drop(alone, options, 1.0, 1.0, which);
    EXPECT_EQ(which, (std::vector<std::size_t>{0}));
}

// On a clean record the pencil's held poles are the modes themselves, and the proposal keeps
// every one of them, fitted to the digits the record holds.
TEST(Identify, FindsEveryCrowdedDampedModeOnACleanRecord) {
    const std::vector<Mode> modes = crowded_modes();
    const Record r = make_record(128, 1.0 / 128, modes, 0.0, 1);
    const std::span<const double> channel[] = {r.values};
    const PencilResult pencil = pencil_poles(channel, 1.0 / 128, PencilSettings{});
    // Each mode is a held pole (a pole of the rounding may be held beside them, for the joint
    // fit to leave out).
    EXPECT_LE(pencil.poles.size(), modes.size() + 2);
    for (const Mode& m : modes) {
        int near = 0;
        for (const StablePole& p : pencil.poles) {
            if (std::abs(p.pole.hz - m.hz) < 1e-6 * m.hz &&
                std::abs(p.pole.decay - m.decay) < 1e-6 * m.decay)
                ++near;
        }
        EXPECT_EQ(near, 1) << m.hz << " Hz";
    }
    WorkerPool pool(2);
    const Proposal proposal = propose_lines(r.times, r.values, automatic_modes(), pool).value();
    EXPECT_TRUE(proposal.pencil);
    ASSERT_EQ(proposal.lines.size(), modes.size()) << proposal_summary(proposal);
    for (const ExtractedLine& line : proposal.lines) {
        const Mode* m = truth_of(line, modes, 1.0);
        ASSERT_NE(m, nullptr) << line.band.centre;
        EXPECT_NEAR(line.band.centre, m->hz, 1e-8 * m->hz);
        EXPECT_NEAR(line.decay, m->decay, 1e-6 * m->decay);
        EXPECT_NEAR(line.amplitude, m->amp, 1e-6 * m->amp);
        EXPECT_LE(line.fap, 0.01);
    }
}

// A long-lived low mode beside strong high ones, as a struck bar's record holds them (0.5 s at
// 44.1 kHz: 41 Hz of amplitude 0.3 decaying 2/s beside modes from 1.8 to 7.3 kHz up to twenty
// times as strong, noise 1e-2 of the record's rms): the pencil of the record as it is spans
// 11 ms, under half the low mode's cycle; the record decimated by 16 spans 0.18 s. The
// proposal holds every mode, at its frequency and decay within a hundredth of its half-power
// width, and nothing else.
TEST(Identify, FindsALowModeBesideStrongHighOnesByDecimation) {
    const std::vector<Mode> modes = {{0.3, 41.0, 2.0, 0.3},
                                     {6.0, 1800.0, 30.0, 1.0},
                                     {4.0, 2650.0, 40.0, 2.0},
                                     {3.0, 4100.0, 25.0, 0.5},
                                     {2.0, 7300.0, 60.0, 1.5}};
    const double dt = 1.0 / 44100.0;
    const Record r = make_record(22050, dt, modes, 1e-2, 7);
    WorkerPool pool(2);
    const Proposal proposal = propose_lines(r.times, r.values, automatic_modes(), pool).value();
    EXPECT_NE(proposal.method.find("decimated by 4 and 16"), std::string::npos) << proposal.method;
    ASSERT_EQ(proposal.lines.size(), modes.size()) << proposal_summary(proposal);
    for (const ExtractedLine& line : proposal.lines) {
        const Mode* m = truth_of(line, modes, 0.5);
        ASSERT_NE(m, nullptr) << line.band.centre;
        const double width = m->decay / std::numbers::pi;
        EXPECT_NEAR(line.band.centre, m->hz, 1e-2 * width) << m->hz;
        EXPECT_NEAR(line.decay, m->decay, 1e-2 * m->decay) << m->hz;
    }
}

// More modes in one stretch than the pencil's highest order holds (48 between 100 and 460 Hz;
// orders up to 80 hold 40): the lines the pencil misses are left in the residual, and the
// proposal tries them as modes and keeps them, each a true mode; it says how much of the record
// its lines explain (against the share the true modes leave unexplained, the noise's) and
// names the line still left.
TEST(Identify, TriesAsAModeALineThePencilMissed) {
    std::vector<Mode> modes;
    for (int k = 0; k < 48; ++k)
        modes.push_back({1.0 + 0.5 * std::sin(k), 100.0 + 7.5 * k + 0.3 * std::cos(3.0 * k), 0.5,
                         static_cast<double>(k)});
    const Record r = make_record(4000, 1e-3, modes, 1e-3, 3);
    WorkerPool pool(2);
    const Proposal proposal = propose_lines(r.times, r.values, automatic_modes(), pool).value();
    EXPECT_GE(proposal.leftover_taken, 1);
    EXPECT_GE(proposal.lines.size(), 30u);
    for (const ExtractedLine& line : proposal.lines)
        EXPECT_NE(truth_of(line, modes, 4.0), nullptr) << line.band.centre;
    // The share the proposal explains lies between what its modes' truths explain and all.
    double missing = 0.0, total = 0.0, mean = 0.0;
    for (double v : r.values) mean += v / static_cast<double>(r.values.size());
    for (double v : r.values) total += (v - mean) * (v - mean);
    for (const Mode& m : modes) {
        bool found = false;
        for (const ExtractedLine& line : proposal.lines) found = found || truth_of(line, {m}, 4.0);
        if (found) continue;
        for (double t : r.times) {
            const double v = m.amp * std::exp(-m.decay * t) * std::sin(two_pi * m.hz * t + m.phase);
            missing += v * v;
        }
    }
    EXPECT_NEAR(proposal.explained, 1.0 - missing / total, 0.02 * missing / total + 1e-5);
    const std::vector<std::string> said = proposal_lines_to_say(proposal);
    ASSERT_GE(said.size(), 2u);
    EXPECT_NE(said[1].find("the proposed lines explain"), std::string::npos) << said[1];
    EXPECT_NE(said[1].find("that the pencil missed found so and kept"), std::string::npos)
        << said[1];
}

// Values rounded as records hold them (six significant digits of a text record, integer counts
// of a sampled signal only some 30 counts strong): the rounding is no line and no misfit, so the
// three noise-free tones and three noise-free damped modes are proposed, and rated significant
// once refined within 4 deviations of the truth, as on the doubles themselves.
TEST(Identify, RoundedRecordsGiveTheLinesTheyHoldAndNoMore) {
    struct Case {
        const char* name;
        bool decay;
        std::vector<Mode> modes;
    };
    const Case cases[] = {
        {"tones", false, {{1.0, 12.3, 0.0, 0.2}, {0.3, 30.1, 0.0, 1.0}, {0.05, 51.7, 0.0, 2.0}}},
        {"modes", true, {{1.0, 11.0, 1.0, 0.3}, {0.7, 23.5, 2.5, 1.1}, {0.5, 37.2, 4.0, 2.0}}}};
    const auto six_digits = [](double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%.6g", v);
        return std::strtod(text, nullptr);
    };
    const auto thirty_counts = [](double v) { return std::round(30.0 * v); };
    const std::pair<const char*, double (*)(double)> forms[] = {{"six digits", +six_digits},
                                                                {"counts", +thirty_counts}};
    WorkerPool pool(2);
    for (const Case& c : cases) {
        for (const auto& [form, rounded] : forms) {
            Record r = make_record(600, 1.0 / 200, c.modes, 0.0, 1);
            for (double& v : r.values) v = rounded(v);
            ExtractOptions options;
            options.automatic = true;
            options.count = 1999;
            options.decay = c.decay;
            const Proposal proposal = propose_lines(r.times, r.values, options, pool).value();
            ASSERT_EQ(proposal.lines.size(), c.modes.size())
                << c.name << ", " << form << ": " << proposal_summary(proposal);
            std::vector<StartComponent> start;
            for (const ExtractedLine& line : proposal.lines) {
                StartComponent s;
                s.amp = line.amplitude, s.omega = two_pi * line.band.centre, s.phase = line.phase;
                if (c.decay) s.decay = line.decay;
                start.push_back(s);
            }
            RefineOptions refine;
            refine.decay = c.decay;
            const RefineResult fit =
                refine_and_judge(r.times, r.values, start, {}, refine, pool).value();
            EXPECT_TRUE(fit.converged()) << c.name << ", " << form;
            for (const Mode& m : c.modes) {
                int found = 0;
                for (const RefinedComponent& got : fit.components)
                    found += std::abs(got.freq_hz - m.hz) < 4.0 * got.freq_hz_sd + 1e-9 * m.hz &&
                             is_significant(got);
                EXPECT_EQ(found, 1) << c.name << ", " << form << ": " << m.hz << " Hz";
            }
        }
    }
}

// Records without noise hold their lines exactly: what a fit leaves is the rounding of the
// values, which is neither a line that does not hold nor noise that hides one. Three steady
// tones (extraction) and three damped modes (the pencil) are proposed, all three, at their
// values; refined from the proposal, every one is significant with nothing said against it.
TEST(Identify, ProposesEveryLineOfANoiseFreeRecordExactly) {
    struct Case {
        const char* name;
        std::vector<Mode> modes;
        bool decay;
    };
    const Case cases[] = {
        {"three tones",
         {{1.0, 12.3, 0.0, 0.2}, {0.3, 30.1, 0.0, 1.0}, {0.05, 51.7, 0.0, 2.0}},
         false},
        {"three damped modes",
         {{1.0, 11.0, 1.0, 0.3}, {0.7, 23.5, 2.5, 1.1}, {0.5, 37.2, 4.0, 2.0}},
         true},
    };
    WorkerPool pool(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Record r = make_record(600, 1.0 / 200, c.modes, 0.0, 1);
        ExtractOptions options = automatic_modes();
        options.decay = c.decay;
        const Proposal proposal = propose_lines(r.times, r.values, options, pool).value();
        EXPECT_TRUE(proposal.converged);
        EXPECT_TRUE(proposal.misfits.empty()) << proposal.misfits.front();
        ASSERT_EQ(proposal.lines.size(), c.modes.size()) << proposal_summary(proposal);
        std::vector<Component> start;
        std::vector<Band> bands;
        for (const ExtractedLine& line : proposal.lines) {
            const Mode* m = truth_of(line, c.modes, 5.0);
            ASSERT_NE(m, nullptr) << line.band.centre;
            EXPECT_NEAR(line.band.centre, m->hz, 1e-8 * m->hz);
            if (c.decay) {
                EXPECT_NEAR(line.decay, m->decay, 1e-6 * m->decay);
            }
            start.push_back({line.amplitude, two_pi * line.band.centre, 0.0});
            bands.push_back(line.band);
        }
        RefineOptions refine;
        refine.decay = c.decay;
        const RefineResult fit =
            refine_and_judge(r.times, r.values, search_start(start), bands, refine, pool).value();
        EXPECT_TRUE(fit.converged()) << stop_reason(fit.stop);
        for (const RefinedComponent& component : fit.components) {
            EXPECT_TRUE(is_significant(component)) << ::testing::PrintToString(component.notes);
            EXPECT_TRUE(component.misfit.empty()) << component.misfit;
        }
    }
}

// With noise at 1e-3 of the record's RMS every proposed mode is a true one, and nearly all are
// found (on these seeds, all); at 1e-2, where the close pairs merge, still none is spurious.
TEST(Identify, ProposesNoSpuriousModeWhereNoiseHidesSome) {
    const std::vector<Mode> modes = crowded_modes();
    WorkerPool pool(2);
    const struct {
        double noise;
        std::size_t at_least;
    } cases[] = {{1e-3, 15}, {1e-2, 10}};
    for (const auto& c : cases) {
        for (unsigned seed = 1; seed <= 3; ++seed) {
            const Record r = make_record(128, 1.0 / 128, modes, c.noise, seed);
            const Proposal proposal =
                propose_lines(r.times, r.values, automatic_modes(), pool).value();
            EXPECT_GE(proposal.lines.size(), c.at_least) << c.noise << " seed " << seed;
            for (const ExtractedLine& line : proposal.lines) {
                EXPECT_NE(truth_of(line, modes, 1.0), nullptr)
                    << "a spurious mode at " << line.band.centre << " (decay " << line.decay
                    << ") with noise " << c.noise << ", seed " << seed;
            }
        }
    }
}

// Two modes that one-peak-at-a-time extraction lost (its first fit, with the other mode still
// in the residual, ran to a decay above its frequency): both proposed, asked for by count.
TEST(Identify, ProposesTwoModesByCount) {
    const std::vector<Mode> modes = {{1.0, 32.85 / two_pi, 4.61, std::numbers::pi / 2},
                                     {1.0, 105.63 / two_pi, 9.24, std::numbers::pi / 2}};
    const Record r = make_record(128, 1.0 / 127, modes, 0.0, 1);
    ExtractOptions options;
    options.count = 2;
    options.decay = true;
    WorkerPool pool(1);
    const Proposal proposal = propose_lines(r.times, r.values, options, pool).value();
    ASSERT_EQ(proposal.lines.size(), 2u) << proposal_summary(proposal);
    for (std::size_t k = 0; k < 2; ++k) {
        const Mode* m = truth_of(proposal.lines[k], modes, 1.0);
        ASSERT_NE(m, nullptr);
        EXPECT_NEAR(proposal.lines[k].band.centre, m->hz, 1e-8 * m->hz);
        EXPECT_NEAR(proposal.lines[k].decay, m->decay, 1e-6 * m->decay);
    }
}

// Channels share their modes: the pencils stacked hold a mode at a node of the first channel
// too, and the joint fit keeps it, with the mode's false-alarm probability in all channels.
TEST(Identify, ProposesTheModesChannelsShare) {
    const std::vector<Mode> modes = {
        {1.0, 4.0, 0.3, 0.2}, {0.6, 9.5, 0.8, 1.0}, {0.4, 10.1, 0.5, 2.0}};
    const double shape[3][3] = {{1.0, 0.0, 0.7}, {0.8, 1.0, -0.5}, {-0.4, 0.9, 1.0}};
    std::vector<Record> records;
    for (int c = 0; c < 3; ++c) {
        std::vector<Mode> seen = modes;
        for (std::size_t k = 0; k < seen.size(); ++k) seen[k].amp *= shape[c][k];
        records.push_back(make_record(2000, 0.005, seen, 0.01, 10 + c));
    }
    const std::span<const double> values[] = {records[0].values, records[1].values,
                                              records[2].values};
    const PencilResult pencil = pencil_poles(values, 0.005, PencilSettings{});
    for (const Mode& m : modes) {
        int near = 0;
        for (const StablePole& p : pencil.poles) {
            if (std::abs(p.pole.hz - m.hz) < 0.01 &&
                std::abs(p.pole.decay - m.decay) < 0.05 * m.decay)
                ++near;
        }
        EXPECT_EQ(near, 1) << m.hz << " Hz";
    }
    const ChannelPoints channels[] = {{records[0].times, records[0].values},
                                      {records[1].times, records[1].values},
                                      {records[2].times, records[2].values}};
    WorkerPool pool(2);
    const Proposal proposal = propose_channel_lines(channels, automatic_modes(), pool).value();
    EXPECT_TRUE(proposal.pencil);
    ASSERT_EQ(proposal.lines.size(), modes.size()) << proposal_summary(proposal);
    for (const ExtractedLine& line : proposal.lines) {
        const Mode* m = truth_of(line, modes, 10.0);
        ASSERT_NE(m, nullptr) << line.band.centre;
        EXPECT_NEAR(line.band.centre, m->hz, 1e-3);
        EXPECT_NEAR(line.decay, m->decay, 0.05 * m->decay);
        EXPECT_LE(line.fap, 1e-6);
    }
}

// Six channels of a structure with five damped modes, two of them 0.38 Hz apart (under 8/T, T =
// 20 s), damping ratios 2 to 6 %, noise 2 % of each channel's RMS: in each of 8 records the
// channels' proposal gives the five modes and nothing else, and their joint fit (from the
// proposal, as the importer's bands and a search would start it) gives decays and phases whose
// errors over their deviations have a root mean square of 0.75 to 1.3 over the 40 modes (the
// phases' of the third channel at the record's start: here 0.90 and 1.28; over 40 other records
// each mode's lies within 0.89 to 1.21). The phases of a mode that dies early were up to 3 times
// too uncertain, their deviations scaled before they were turned to the epoch.
TEST(Identify, FindsAClosePairInSixChannelsWithHonestDeviations) {
    const double hz[5] = {3.2, 9.4, 14.94, 15.32, 20.5};
    const double zeta[5] = {0.02, 0.02, 0.03, 0.03, 0.06};
    const double amp[5] = {1.0, 0.7, 0.5, 0.45, 0.3};
    const double shape[6][5] = {{0.3, 0.8, 1.0, 0.9, 0.7},   {0.6, 1.0, 0.4, -0.6, -0.9},
                                {0.8, 0.6, -0.7, -0.5, 0.8}, {0.95, -0.2, -0.8, 0.9, -0.4},
                                {1.0, -0.9, 0.6, 0.3, 0.6},  {0.5, -0.4, 0.9, -1.0, 0.3}};
    WorkerPool pool(2);
    double decay_z2 = 0.0, phase_z2 = 0.0;
    int count = 0;
    for (unsigned seed = 0; seed < 8; ++seed) {
        std::vector<Record> records;
        for (int c = 0; c < 6; ++c) {
            std::vector<Mode> seen;
            seen.reserve(5);
            for (int k = 0; k < 5; ++k) {
                seen.push_back({amp[k] * shape[c][k], hz[k], zeta[k] * two_pi * hz[k], 0.3 * k});
            }
            records.push_back(make_record(4000, 0.005, seen, 0.02, 100 * seed + c));
        }
        std::vector<ChannelPoints> channels;
        channels.reserve(records.size());
        for (const Record& r : records) channels.push_back({r.times, r.values});
        const Proposal proposal = propose_channel_lines(channels, automatic_modes(), pool).value();
        ASSERT_EQ(proposal.lines.size(), 5u) << seed << ": " << proposal_summary(proposal);
        std::vector<Component> start;
        std::vector<Band> bands;
        for (const ExtractedLine& line : proposal.lines) {
            start.push_back({line.amplitude, two_pi * line.band.centre, 0.0});
            bands.push_back(line.band);
        }
        RefineOptions options;
        options.decay = true;
        options.max_iterations = 1000;
        const Result<ChannelsResult> fitted =
            refine_channels(channels, search_start(start), bands, options, pool);
        ASSERT_TRUE(fitted) << fitted.error();
        const ChannelsResult& fit = *fitted;
        EXPECT_TRUE(fit.converged()) << stop_reason(fit.stop);
        for (std::size_t j = 0; j < fit.modes.modes.size(); ++j) {
            const SharedMode& mode = fit.modes.modes[j];
            int k = -1;
            for (int q = 0; q < 5; ++q)
                if (std::abs(mode.freq_hz - hz[q]) < 0.05) k = q;
            ASSERT_GE(k, 0) << mode.freq_hz;
            EXPECT_TRUE(mode.significant);
            const double decay_z = (mode.decay - zeta[k] * two_pi * hz[k]) / mode.decay_sd;
            // amp sin(w t - phase) at the record's start, t = 0: phase = -0.3 k, or pi more where
            // the shape is negative.
            const RefinedComponent& third = fit.channels[2].components[j];
            const double truth = -0.3 * k + (shape[2][k] < 0.0 ? std::numbers::pi : 0.0);
            const double phase_z = std::remainder(third.phase - truth, two_pi) / third.phase_sd;
            decay_z2 += decay_z * decay_z;
            phase_z2 += phase_z * phase_z;
            ++count;
        }
    }
    ASSERT_EQ(count, 40);
    EXPECT_GT(std::sqrt(decay_z2 / count), 0.75);
    EXPECT_LT(std::sqrt(decay_z2 / count), 1.3);
    EXPECT_GT(std::sqrt(phase_z2 / count), 0.75);
    EXPECT_LT(std::sqrt(phase_z2 / count), 1.3);
}

// Pure white noise: a line is proposed in at most 2 of 40 records (the level is 0.01 a record;
// measured, 1 in 200); uneven times go to extraction.
TEST(Identify, ProposesNothingInMostNoiseRecordsAndExtractsOnUnevenTimes) {
    WorkerPool pool(2);
    int with_lines = 0;
    for (unsigned seed = 1; seed <= 40; ++seed) {
        Record r = make_record(400, 0.01, {}, 0.0, seed);
        std::mt19937_64 random(seed);
        std::normal_distribution<double> gauss;
        for (double& v : r.values) v = gauss(random);
        with_lines +=
            propose_lines(r.times, r.values, automatic_modes(), pool).value().lines.empty() ? 0 : 1;
    }
    EXPECT_LE(with_lines, 2);
    const Record uneven = make_record(2000, 0.005, {{1.0, 12.0, 0.5, 0.0}}, 0.01, 3, true);
    const Proposal proposal =
        propose_lines(uneven.times, uneven.values, automatic_modes(), pool).value();
    EXPECT_FALSE(proposal.pencil);
    ASSERT_EQ(proposal.lines.size(), 1u);
    EXPECT_NEAR(proposal.lines[0].band.centre, 12.0, 0.01);
}

}  // namespace
}  // namespace wavetrak
