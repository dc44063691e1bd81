#include "spectrum/nonuniform_sums.h"

#include <fftw3.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "spectrum/fft_spectrum.h"

namespace wavetrak {

void nonuniform_sums(std::span<const double> s, std::span<const double> w, double first_mode,
                     std::span<std::complex<double>> out) {
    if (out.empty()) return;
    using std::numbers::pi;
    const std::size_t modes = out.size();
    // The modes k0 .. k0 + M - 1 are the centred modes -c .. M - 1 - c of the weights turned by
    // exp(-2 pi i (k0 + c) s): the Gaussian's transform is then divided out where it is largest.
    const std::size_t centre = modes / 2;
    const double m = static_cast<double>(std::max<std::size_t>(modes, 2));
    // At least twice the modes, and wide enough that a point's spread does not wrap onto itself.
    const std::size_t grid =
        fft_size(std::max<std::size_t>(2 * modes, 4 * static_cast<std::size_t>(spread_points)));
    const double ratio = static_cast<double>(grid) / m;
    const double tau = pi * spread_points / (m * m * ratio * (ratio - 0.5));
    const double h = 2.0 * pi / static_cast<double>(grid);

    // exp(-(d - l h)^2 / 4 tau) = exp(-d^2 / 4 tau) exp(d l h / 2 tau) exp(-(l h)^2 / 4 tau):
    // one exponential a point, the last factor in a table.
    std::array<double, spread_points + 1> tail{};
    for (int l = 0; l <= spread_points; ++l) {
        const double lh = l * h;
        tail[static_cast<std::size_t>(l)] = std::exp(-lh * lh / (4.0 * tau));
    }
    auto* cells = fftw_alloc_complex(grid);
    auto* grid_values = reinterpret_cast<std::complex<double>*>(cells);
    std::fill(grid_values, grid_values + grid, std::complex<double>(0.0, 0.0));
    const auto g = static_cast<long long>(grid);
    const double c = static_cast<double>(centre);
    const double turned = first_mode + c;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double u = s[i] * static_cast<double>(grid);
        const double floor_u = std::floor(u);
        const double d = (u - floor_u) * h;
        // The turned weight: the phase from the fraction of (k0 + c) s alone, to keep it exact.
        const double turns = turned * s[i];
        const double angle = -2.0 * pi * (turns - std::floor(turns));
        const double size = w.empty() ? 1.0 : w[i];
        const std::complex<double> weight =
            size * std::complex<double>(std::cos(angle), std::sin(angle));
        const std::complex<double> base = weight * std::exp(-d * d / (4.0 * tau));
        const double up = std::exp(d * h / (2.0 * tau));
        long long index = static_cast<long long>(floor_u) % g;
        if (index < 0) index += g;
        // l = 0, 1, .. spread_points: up^l; l = -1 .. -(spread_points - 1): (1 / up)^|l|.
        double power = 1.0;
        for (int l = 0; l <= spread_points; ++l) {
            long long at = index + l;
            if (at >= g) at -= g;
            grid_values[at] += base * (power * tail[static_cast<std::size_t>(l)]);
            power *= up;
        }
        const double down = 1.0 / up;
        power = down;
        for (int l = 1; l < spread_points; ++l) {
            long long at = index - l;
            if (at < 0) at += g;
            grid_values[at] += base * (power * tail[static_cast<std::size_t>(l)]);
            power *= down;
        }
    }
    fftw_plan plan = nullptr;
    {
        const std::lock_guard<std::mutex> planning(fftw_planner_lock());
        plan = fftw_plan_dft_1d(static_cast<int>(grid), cells, cells, FFTW_FORWARD, FFTW_ESTIMATE);
    }
    fftw_execute(plan);
    {
        const std::lock_guard<std::mutex> planning(fftw_planner_lock());
        fftw_destroy_plan(plan);
    }
    const double scale = std::sqrt(pi / tau) / static_cast<double>(grid);
    for (std::size_t k = 0; k < modes; ++k) {
        const double kc = static_cast<double>(k) - c;
        long long at = static_cast<long long>(k) - static_cast<long long>(centre);
        if (at < 0) at += g;
        out[k] = grid_values[at] * (scale * std::exp(kc * kc * tau));
    }
    fftw_free(cells);
}

}  // namespace wavetrak
