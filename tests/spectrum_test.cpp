// The amplitude spectrum and the band proposal, in-process: peaks of known tones, the FFT held
// against a direct Fourier sum and against the least-squares spectrum.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "signals.h"
#include "spectrum/amplitude_spectrum.h"
#include "spectrum/correlation.h"
#include "spectrum/nonuniform_sums.h"
#include "spectrum/onset.h"
#include "spectrum/spectral_window.h"
#include "spectrum/tachometer.h"

namespace wavetrak {
namespace {

using testing::SignalShape;
constexpr double two_pi = 2.0 * std::numbers::pi;

testing::Signal signal_of(const SignalShape& shape, bool uneven) {
    return uneven
               ? testing::make_signal(shape, testing::jittered_times(shape.n, shape.rate, 0.3, 3))
               : testing::make_signal(shape);
}

TEST(AmplitudeSpectrum, AToneOfAmplitudeAPeaksAtItsFrequencyWithHeightA) {
    struct Case {
        const char* name;
        double amp, hz, offset;
        bool uneven;
    } cases[] = {
        {"even, on no grid frequency", 1.7, 31.37, 0.0, false},
        {"even, with a large offset", 0.4, 8.9, 49.0, false},
        {"uneven", 2.5, 63.3, 1.0, true},
    };
    WorkerPool pool(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignalShape shape{1000, 250.0, {{c.amp, c.hz, 0.7}}, c.offset, 0.0, 1};
        testing::Signal s = signal_of(shape, c.uneven);
        Spectrum spectrum = amplitude_spectrum(s.times, s.values, 0.0, 10, pool);
        EXPECT_EQ(spectrum.by_fft, !c.uneven);
        double span = s.times.back() - s.times.front();
        EXPECT_NEAR(spectrum.df, 0.1 / span, 0.01 / span);
        // The grid reaches the Nyquist frequency of the mean rate.
        EXPECT_NEAR(static_cast<double>(spectrum.amplitude.size() - 1) * spectrum.df, 125.0,
                    spectrum.df);
        std::size_t peak = 1;
        for (std::size_t j = 1; j < spectrum.amplitude.size(); ++j) {
            if (spectrum.amplitude[j] > spectrum.amplitude[peak]) peak = j;
        }
        EXPECT_NEAR(static_cast<double>(peak) * spectrum.df, c.hz, spectrum.df);
        EXPECT_NEAR(spectrum.amplitude[peak], c.amp, 0.01 * c.amp);
        EXPECT_NEAR(spectrum.amplitude[0], std::abs(c.offset), 0.01 + 0.001 * std::abs(c.offset));
    }
}

TEST(AmplitudeSpectrum, FftAgreesWithADirectFourierSumAndWithLeastSquares) {
    SignalShape shape{600, 100.0, {{1.0, 7.3, 0.2}, {0.3, 21.05, 1.0}}, 0.5, 0.2, 4};
    testing::Signal s = testing::make_signal(shape);
    WorkerPool pool(2);
    Spectrum fft = amplitude_spectrum(s.times, s.values, 30.0, 10, pool);
    ASSERT_TRUE(fft.by_fft);
    double mean = 0.0;
    for (double v : s.values) mean += v / static_cast<double>(s.values.size());
    std::vector<double> centred;
    for (double v : s.values) centred.push_back(v - mean);
    std::vector<double> least(fft.amplitude.size());
    least_squares_amplitudes(s.times, centred, 0.0, fft.df, least, pool);
    // From 1/T on: below it a least-squares sine has less than a cycle to stand on.
    for (std::size_t j = 10; j < fft.amplitude.size(); j += 37) {
        double f = static_cast<double>(j) * fft.df;
        std::complex<double> sum = 0.0;
        for (std::size_t i = 0; i < s.times.size(); ++i) {
            sum += centred[i] * std::polar(1.0, -two_pi * f * s.times[i]);
        }
        double direct = 2.0 * std::abs(sum) / static_cast<double>(s.times.size());
        EXPECT_NEAR(fft.amplitude[j], direct, 1e-9) << f;
        // Least squares and the Fourier sum differ by the sine-cosine cross terms, O(1/N).
        EXPECT_NEAR(least[j], direct, 0.02) << f;
    }
}

TEST(NonuniformSums, StayWithinTheirBoundOfTheDirectSums) {
    struct Case {
        int points, modes;
        double spread;  // the positions lie in -spread / 2 .. spread / 2 cycles
        double first;   // the first mode
    } cases[] = {
        {300, 1000, 0.1, 0.0},  {500, 777, 1.0, 0.0},        {2000, 3000, 0.05, 0.0},
        {1000, 2000, 3.7, 0.0}, {100, 1, 1.0, 0.0},          {100, 2, 1.0, 0.0},
        {100, 7, 1.0, 0.0},     {800, 300, 0.1, 4e4 + 0.37}, {500, 50, 1.0, -12.5},
    };
    std::mt19937_64 generator(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.points << " points, " << c.modes << " modes from " << c.first);
        std::uniform_real_distribution<double> position(-0.5 * c.spread, 0.5 * c.spread);
        std::normal_distribution<double> weight;
        std::vector<double> s(static_cast<std::size_t>(c.points)), w(s.size());
        double total = 0.0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            s[i] = position(generator);
            w[i] = weight(generator);
            total += std::abs(w[i]);
        }
        std::vector<std::complex<double>> sums(static_cast<std::size_t>(c.modes));
        nonuniform_sums(s, w, c.first, sums);
        double worst = 0.0;
        for (int k = 0; k < c.modes; ++k) {
            std::complex<long double> direct = 0.0L;
            for (std::size_t i = 0; i < s.size(); ++i) {
                // The phase from the fraction of (k0 + k) s alone, as exact as the position.
                long double turns = (static_cast<long double>(c.first) + k) * s[i];
                turns -= std::floor(turns);
                direct += static_cast<long double>(w[i]) *
                          std::polar(1.0L, -2.0L * std::numbers::pi_v<long double> * turns);
            }
            const std::complex<double> d(static_cast<double>(direct.real()),
                                         static_cast<double>(direct.imag()));
            worst = std::max(worst, std::abs(sums[static_cast<std::size_t>(k)] - d) / total);
        }
        EXPECT_LE(worst, nonuniform_sum_error);
    }
}

TEST(AmplitudeSpectrum, UnevenFastSpectrumIsWithinItsBoundsAndExactAtThePeaks) {
    // 20,000 uneven points (gaps up to 3 mean steps), two tones, noise; the grid up to 30 Hz.
    SignalShape shape{20000, 100.0, {{1.2, 7.31, 0.2}, {0.05, 21.07, 1.0}}, 0.3, 0.5, 8};
    testing::Signal s =
        testing::make_signal(shape, testing::jittered_times(shape.n, shape.rate, 1.0, 9));
    WorkerPool pool(2);
    const Spectrum fast = amplitude_spectrum(s.times, s.values, 30.0, 10, pool);
    const Spectrum exact = amplitude_spectrum(s.times, s.values, 30.0, 10, pool, true);
    ASSERT_EQ(fast.amplitude.size(), exact.amplitude.size());
    ASSERT_EQ(fast.bound.size(), fast.amplitude.size());
    EXPECT_TRUE(exact.bound.empty());
    double highest = 0.0, loosest = 0.0;
    for (std::size_t j = 0; j < fast.amplitude.size(); ++j) {
        // The direct sums' own rounding is some 1e-13 of the highest amplitude.
        EXPECT_LE(std::abs(fast.amplitude[j] - exact.amplitude[j]), fast.bound[j] + 1e-12)
            << fast.frequency(j);
        highest = std::max(highest, exact.amplitude[j]);
        loosest = std::max(loosest, fast.bound[j]);
    }
    EXPECT_LT(loosest, 1e-8 * highest);
    // The 20 highest local maxima of the exact spectrum are exact in the fast one.
    std::vector<std::size_t> peaks;
    for (std::size_t j = 1; j + 1 < exact.amplitude.size(); ++j) {
        if (exact.amplitude[j] > exact.amplitude[j - 1] &&
            exact.amplitude[j] >= exact.amplitude[j + 1]) {
            peaks.push_back(j);
        }
    }
    std::partial_sort(
        peaks.begin(), peaks.begin() + 20, peaks.end(),
        [&](std::size_t p, std::size_t q) { return exact.amplitude[p] > exact.amplitude[q]; });
    for (int k = 0; k < 20; ++k) {
        const std::size_t j = peaks[static_cast<std::size_t>(k)];
        EXPECT_NEAR(fast.amplitude[j], exact.amplitude[j], 1e-9 * exact.amplitude[j]) << k;
        EXPECT_EQ(fast.bound[j], 0.0) << k;
    }
}

TEST(AmplitudeSpectrum, WeightedSpectrumIsTheWeightedFitAtEachFrequency) {
    // 3,000 uneven points whose sigmas rise twentyfold along the record, a tone and noise: each
    // amplitude within its bound of a weighted least-squares fit of sine and cosine (solved
    // apart, by Eigen) to the values less their weighted mean, the highest peaks exact.
    SignalShape shape{3000, 50.0, {{0.4, 6.3, 0.2}}, 0.0, 0.0, 4};
    testing::Signal s =
        testing::make_signal(shape, testing::jittered_times(shape.n, shape.rate, 1.0, 5));
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal;
    std::vector<double> weights(s.times.size());
    const double span = s.times.back() - s.times.front();
    for (std::size_t i = 0; i < s.times.size(); ++i) {
        const double sigma = 0.05 * std::pow(20.0, (s.times[i] - s.times.front()) / span);
        s.values[i] += sigma * normal(rng);
        weights[i] = 1.0 / (sigma * sigma);
    }
    WorkerPool pool(2);
    const Spectrum w = weighted_amplitude_spectrum(s.times, s.values, weights, 20.0, 10, pool);
    ASSERT_EQ(w.bound.size(), w.amplitude.size());
    double sum = 0.0, weight_sum = 0.0;
    for (std::size_t i = 0; i < s.times.size(); ++i) {
        sum += weights[i] * s.values[i];
        weight_sum += weights[i];
    }
    const double mean = sum / weight_sum;
    EXPECT_NEAR(w.amplitude[0], std::abs(mean), 1e-12);
    const double t_ref = 0.5 * (s.times.front() + s.times.back());
    const auto direct = [&](double hz) {
        Eigen::Matrix2d normal_matrix = Eigen::Matrix2d::Zero();
        Eigen::Vector2d right = Eigen::Vector2d::Zero();
        for (std::size_t i = 0; i < s.times.size(); ++i) {
            const Eigen::Vector2d row(std::sin(two_pi * hz * (s.times[i] - t_ref)),
                                      std::cos(two_pi * hz * (s.times[i] - t_ref)));
            normal_matrix += weights[i] * row * row.transpose();
            right += weights[i] * (s.values[i] - mean) * row;
        }
        return normal_matrix.ldlt().solve(right).norm();
    };
    std::size_t top = 1;
    for (std::size_t j = 1; j < w.amplitude.size(); ++j) {
        if (w.amplitude[j] > w.amplitude[top]) top = j;
        if (j % 97 != 0) continue;
        EXPECT_LE(std::abs(w.amplitude[j] - direct(w.frequency(j))), w.bound[j] + 1e-12)
            << w.frequency(j);
    }
    EXPECT_NEAR(w.frequency(top), 6.3, 0.5 / span);
    EXPECT_EQ(w.bound[top], 0.0);
    EXPECT_NEAR(w.amplitude[top], direct(w.frequency(top)), 1e-12);
    // The tone's amplitude within a few of the weighted fit's deviations, sqrt(2 / sum w).
    EXPECT_NEAR(w.amplitude[top], 0.4, 4.0 * std::sqrt(2.0 / weight_sum) + 0.02);
}

// Nightly times (within two hours of midnight, over 100 nights): the window's highest peak is at
// 1 cycle/day, as high as a direct sum says, and the top of a local maximum of the direct sums.
TEST(SpectralWindow, PeaksWhereTheSamplingRepeats) {
    std::mt19937_64 random(4);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<double> times;
    for (int night = 0; night < 100; ++night) {
        for (int k = 0; k < 3; ++k) times.push_back(night + (uniform(random) - 0.5) / 6.0);
    }
    std::sort(times.begin(), times.end());
    const auto direct = [&](double hz) {
        std::complex<double> sum = 0.0;
        for (double t : times) sum += std::polar(1.0, -2.0 * std::numbers::pi * hz * t);
        return std::abs(sum) / static_cast<double>(times.size());
    };
    const std::vector<WindowPeak> peaks = spectral_window_peaks(times, 2.5, 3, 0.3);
    ASSERT_FALSE(peaks.empty());
    EXPECT_NEAR(peaks[0].hz, 1.0, 0.002);
    const double span = times.back() - times.front();
    for (const WindowPeak& p : peaks) {
        EXPECT_NEAR(direct(p.hz), p.height, 0.01) << p.hz;
        EXPECT_GT(direct(p.hz), direct(p.hz - 0.1 / span)) << p.hz;
        EXPECT_GT(direct(p.hz), direct(p.hz + 0.1 / span)) << p.hz;
        EXPECT_GE(p.height, 0.3);
    }
    for (std::size_t k = 1; k < peaks.size(); ++k) EXPECT_LE(peaks[k].height, peaks[k - 1].height);
}

// The correlations through FFTW are the direct sums over the pairs of samples, each over its
// count, channel i leading the reference; decimated lags are the direct sums at those lags;
// a band-pass leaves a tone inside it and takes one outside away.
TEST(Correlation, FunctionsAreTheDirectSumsAndTheBandPassKeepsItsBand) {
    std::mt19937_64 random(5);
    std::normal_distribution<double> noise;
    constexpr std::size_t n = 1000;
    std::vector<double> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = 3.0 + noise(random);
    for (std::size_t i = 0; i < n; ++i) b[i] = (i >= 3 ? a[i - 3] : 0.0) + noise(random);
    const std::vector<std::span<const double>> channels{a, b};
    const std::vector<std::size_t> references{0};
    auto direct = [&](const std::vector<double>& x, const std::vector<double>& r, std::size_t lag) {
        double mx = 0.0, mr = 0.0;
        for (std::size_t i = 0; i < n; ++i) mx += x[i], mr += r[i];
        mx /= n, mr /= n;
        double sum = 0.0;
        for (std::size_t i = 0; i + lag < n; ++i) sum += (x[i + lag] - mx) * (r[i] - mr);
        return sum / static_cast<double>(n - lag);
    };
    WorkerPool pool(2);
    for (std::size_t d : {1, 3}) {
        CorrelationSettings settings;
        settings.lags = 20;
        settings.decimation = d;
        const Correlations c = correlation_functions(channels, references, settings, pool);
        ASSERT_EQ(c.functions.size(), 2u);
        for (std::size_t k = 0; k < settings.lags; ++k) {
            EXPECT_NEAR(c.functions[0][k], direct(a, a, k * d), 1e-12) << k;
            EXPECT_NEAR(c.functions[1][k], direct(b, a, k * d), 1e-12) << k;
        }
    }
    // Channel b lags a by 3 samples: its correlation with a peaks there.
    CorrelationSettings plain;
    plain.lags = 10;
    const Correlations lagged = correlation_functions(channels, references, plain, pool);
    const auto peak = std::max_element(lagged.functions[1].begin(), lagged.functions[1].end());
    EXPECT_EQ(peak - lagged.functions[1].begin(), 3);

    // Tones at 0.05 and 0.3 cycles a sample, the band 0.03 to 0.1: the first's correlation
    // (cos, amplitude^2 / 2) stays, the second's goes.
    std::vector<double> tones(4096);
    for (std::size_t i = 0; i < tones.size(); ++i) {
        tones[i] = 2.0 * std::sin(2.0 * std::numbers::pi * 0.05 * i) +
                   std::sin(2.0 * std::numbers::pi * 0.3 * i + 1.0);
    }
    const std::vector<std::span<const double>> one{tones};
    CorrelationSettings band;
    band.lags = 40;
    band.low_stop = 0.02, band.low_pass = 0.03, band.pass = 0.1, band.stop = 0.15;
    const Correlations kept = correlation_functions(one, references, band, pool);
    for (std::size_t k = 0; k < band.lags; ++k)
        EXPECT_NEAR(kept.functions[0][k], 2.0 * std::cos(2.0 * std::numbers::pi * 0.05 * k), 0.02)
            << k;
}

// A shaft speeding up as f(t) = 10 + 2 t + 0.5 t^2, seen by a tachometer as a sine (one cycle a
// revolution, in noise) and as pulses (a tenth of each revolution high, the samples jittered
// by the pulse's width): over a window of 2 s about t = 3 the speed is f(3) = 20.5 Hz and its
// rate f'(3) = 5 Hz/s, within the stated deviation (and of 1e-3 Hz); too few revolutions give
// none.
TEST(Tachometer, GivesTheShaftSpeedAndItsRateFromASineOrPulses) {
    const auto revolutions = [](double t) { return 10.0 * t + t * t + t * t * t / 6.0; };
    std::mt19937_64 engine(3);
    std::normal_distribution<double> gauss(0.0, 0.05);
    for (const bool pulses : {false, true}) {
        std::vector<double> times, values;
        for (int i = 0; i < 2000; ++i) {
            const double t = 2.0 + i / 1000.0;
            const double turn = revolutions(t) - std::floor(revolutions(t));
            times.push_back(t);
            values.push_back(pulses ? (turn < 0.1 ? 5.0 : 0.0) + gauss(engine)
                                    : std::sin(two_pi * revolutions(t)) + gauss(engine));
        }
        const ShaftSpeed shaft = shaft_speed(times, values, 3.0);
        EXPECT_NEAR(shaft.hz, 20.5, std::max(4.0 * shaft.hz_sd, 1e-3)) << pulses;
        EXPECT_LT(shaft.hz_sd, 0.01);
        EXPECT_NEAR(shaft.rate, 5.0, 0.1) << pulses;
        EXPECT_NEAR(shaft.revolutions, revolutions(4.0) - revolutions(2.0), 1.0);
        const ShaftSpeed short_one =
            shaft_speed(std::span(times).first(100), std::span(values).first(100), 2.05);
        EXPECT_TRUE(std::isnan(short_one.hz));
    }
}

// A steady tone in noise holds no onset; a blow in it (a ring-down from t = 1.3) is found at
// its first sample; so is one after silence.
TEST(Onset, FindsWhereANewRingDownStartsAndNothingInASteadyLine) {
    std::mt19937_64 engine(4);
    std::normal_distribution<double> gauss(0.0, 0.05);
    std::vector<double> times, steady, blow, silence;
    for (int i = 0; i < 2000; ++i) {
        const double t = i / 1000.0, since = t - 1.3;
        const double ring =
            since >= 0.0 ? 4.0 * std::exp(-3.0 * since) * std::sin(two_pi * 40.0 * since + 1.0)
                         : 0.0;
        const double tone = std::sin(two_pi * 25.0 * t), noise = gauss(engine);
        times.push_back(t);
        steady.push_back(tone + noise);
        blow.push_back(tone + noise + ring);
        silence.push_back(ring);
    }
    EXPECT_TRUE(std::isnan(find_onset(times, steady, 0.1)));
    EXPECT_NEAR(find_onset(times, blow, 0.1), 1.3, 0.0015);
    EXPECT_NEAR(find_onset(times, silence, 0.1), 1.3, 0.0015);
}

// Where a ring-down starts: after silence and an attack that rises over 20 ms (a ring-down of
// 40 Hz from t = 0.3, its envelope (t - 0.3) / 0.02 up to t = 0.32), at the largest excursion,
// within the first cycle after the attack's end; a record that rings down from its first point
// (a 3 Hz mode whose first 10 ms, the first block, reach its peak's half: a phase of 1 rad) is
// taken whole; so is a steady tone in noise, its largest excursion anywhere.
TEST(Onset, TheRingDownStartsWhereTheEnvelopeBeginsToFall) {
    std::mt19937_64 engine(5);
    std::normal_distribution<double> gauss(0.0, 0.05);
    std::vector<double> times, attack, from_start, steady;
    for (int i = 0; i < 2000; ++i) {
        const double t = i / 1000.0, since = t - 0.3;
        const double rise = std::min(1.0, std::max(0.0, since / 0.02));
        times.push_back(t);
        attack.push_back(since < 0.0 ? 0.0
                                     : rise * std::exp(-3.0 * since) *
                                           std::sin(two_pi * 40.0 * since + 1.0));
        from_start.push_back(std::exp(-2.0 * t) * std::sin(two_pi * 3.0 * t + 1.0));
        steady.push_back(std::sin(two_pi * 25.0 * t) + gauss(engine));
    }
    const double start = ringdown_start(times, attack);
    EXPECT_GE(start, 0.3);
    EXPECT_LE(start, 0.32 + 1.0 / 40.0);
    EXPECT_EQ(ringdown_start(times, from_start), 0.0);
    EXPECT_EQ(ringdown_start(times, steady), 0.0);
    EXPECT_TRUE(std::isnan(ringdown_start(std::span(times).first(10), attack)));
}

}  // namespace
}  // namespace wavetrak
