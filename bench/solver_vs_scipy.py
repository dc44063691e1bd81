#!/usr/bin/env python3
# The refinement's solver against scipy's least_squares (trf, x_scale='jac', analytic Jacobian)
# and against variable projection (the same scipy solver on the frequencies and decays alone,
# the linear parameters eliminated, Kaufman's Jacobian), from the same starts on three problems:
#   modes15   15 damped modes in 128 samples over 1 s (Q 2 to 200, two close pairs), noise 1e-4
#             of the RMS; starts: frequencies off by up to 0.1/T, decays by up to 30 %
#   tones30   30 tones in 20,000 points, noise 0.2 (S/N about 3 a point); frequencies off by up
#             to 0.2/T (as the search leaves them)
#   building  six channels of a structure, five damped modes (two 0.38 Hz apart), noise 2 %;
#             frequencies off by up to 0.1/T, decays by up to 30 %, phases 0
# Each fit starts with the amplitudes and phases solved at the start's frequencies and decays
# (the refinement's first, linear pass; scipy's from the same solve). For each: the iterations
# (ours: the refinement's, that first pass included; scipy: Jacobian evaluations, and function
# evaluations in brackets), how many converged, the median time, and how far the frequencies
# each reached lie from scipy's full fit's, in the refinement's deviations. The joint fit of
# channels weighs each channel by 1 / its noise variance, estimated from its residual; scipy's
# by the true noise, so there the two optima differ by a little.
# Usage: PYTHONPATH=build/python /usr/bin/python3 bench/solver_vs_scipy.py [SEEDS]
import sys
import time

import numpy as np
from scipy.optimize import least_squares

import wavetrak as w

TWO_PI = 2.0 * np.pi


def modes15(rng):
    table = [(3.1, 5, 1.0), (7.2, 20, 0.8), (9.6, 200, 0.5), (13.0, 2, 1.2), (16.4, 40, 0.7),
             (16.65, 60, 0.6), (22.3, 10, 0.9), (28.1, 150, 0.4), (31.0, 3, 1.0),
             (35.5, 80, 0.5), (35.8, 25, 0.6), (41.2, 8, 0.7), (47.9, 100, 0.3),
             (53.3, 15, 0.8), (59.0, 50, 0.5)]
    t = np.arange(128) / 128.0
    y = sum(a * np.exp(-np.pi * f / q * t) * np.sin(TWO_PI * f * t + f) for f, q, a in table)
    y = y + 1e-4 * np.sqrt(np.mean(y * y)) * rng.standard_normal(t.size)
    f = np.array([r[0] for r in table]) + rng.uniform(-0.1, 0.1, len(table))
    d = np.array([np.pi * r[0] / r[1] for r in table]) * rng.uniform(0.7, 1.3, len(table))
    return t, y[None, :], f, d, None


def tones30(rng):
    n, k = 20000, 30
    t = np.arange(n) / 1000.0
    span = t[-1] - t[0]
    f_true = 5.0 + (np.arange(k) + rng.uniform(0.2, 0.8, k)) * 480.0 / k
    a = rng.uniform(0.3, 1.5, k)
    y = sum(a[j] * np.sin(TWO_PI * f_true[j] * t + rng.uniform(0, TWO_PI)) for j in range(k))
    y = y + 0.2 * rng.standard_normal(n)
    return t, y[None, :], f_true + rng.uniform(-0.2, 0.2, k) / span, None, None


SHAPE = np.array([[0.3, 0.8, 1.0, 0.9, 0.7], [0.6, 1.0, 0.4, -0.6, -0.9],
                  [0.8, 0.6, -0.7, -0.5, 0.8], [0.95, -0.2, -0.8, 0.9, -0.4],
                  [1.0, -0.9, 0.6, 0.3, 0.6], [0.5, -0.4, 0.9, -1.0, 0.3]])


def building(rng):
    hz = np.array([3.2, 9.4, 14.94, 15.32, 20.5])
    zeta = np.array([0.02, 0.02, 0.03, 0.03, 0.06])
    amp = np.array([1.0, 0.7, 0.5, 0.45, 0.3])
    t = np.arange(4000) * 0.005
    y = np.zeros((6, t.size))
    sigma = np.zeros(6)
    for c in range(6):
        for k in range(5):
            y[c] += amp[k] * SHAPE[c, k] * np.exp(-zeta[k] * TWO_PI * hz[k] * t) * np.sin(
                TWO_PI * hz[k] * t + 0.3 * k)
        sigma[c] = 0.02 * np.sqrt(np.mean(y[c] ** 2))
        y[c] += sigma[c] * rng.standard_normal(t.size)
    span = t[-1] - t[0]
    return (t, y, hz + rng.uniform(-0.1, 0.1, 5) / span,
            zeta * TWO_PI * hz * rng.uniform(0.7, 1.3, 5), sigma)


# The model as the refinement writes it: per channel an offset and, per component, a sine and a
# cosine term about the record's middle under the envelope exp(-decay (t - t0)).
def basis(t, w_, d):
    tau = t - 0.5 * (t[0] + t[-1])
    env = np.ones((len(w_), t.size)) if d is None else np.exp(-np.outer(d, t - t[0]))
    s, c = env * np.sin(np.outer(w_, tau)), env * np.cos(np.outer(w_, tau))
    return tau, env, s, c


def design(t, w_, d):
    _, _, s, c = basis(t, w_, d)
    return np.vstack([np.ones(t.size)] + [m for pair in zip(s, c) for m in pair]).T


def full_fit(t, y, w_, d):
    k, n_ch = len(w_), y.shape[0]
    coef = np.linalg.lstsq(design(t, w_, d), y.T, rcond=None)[0]  # (1 + 2k, channels)
    decays = d is not None
    n_nl = k * (2 if decays else 1)

    def unpack(p):
        wf = p[:k]
        dd = p[k:2 * k] if decays else None
        return wf, dd, p[n_nl:].reshape(1 + 2 * k, n_ch)

    def residual(p):
        wf, dd, lin = unpack(p)
        return (design(t, wf, dd) @ lin - y.T).T.ravel()

    def jacobian(p):
        wf, dd, lin = unpack(p)
        tau, env, s, c = basis(t, wf, dd)
        a, b = lin[1::2], lin[2::2]  # (k, channels)
        blocks = []
        for ch in range(n_ch):
            jw = (a[:, ch, None] * c - b[:, ch, None] * s) * tau  # d/dw
            cols = [jw.T]
            if decays:
                cols.append((-(t - t[0]) * (a[:, ch, None] * s + b[:, ch, None] * c)).T)
            lin_cols = np.zeros((t.size, lin.size))
            x = design(t, wf, dd)
            for j in range(1 + 2 * k):
                lin_cols[:, j * n_ch + ch] = x[:, j]
            blocks.append(np.hstack(cols + [lin_cols]))
        return np.vstack(blocks)

    p0 = np.concatenate([w_, d if decays else [], coef.ravel()])
    return least_squares(residual, p0, jac=jacobian, method='trf', x_scale='jac')


def projected_fit(t, y, w_, d):
    k = len(w_)
    decays = d is not None

    def split(p):
        return p[:k], (p[k:] if decays else None)

    def solve(p):
        x = design(t, *split(p))
        q, r = np.linalg.qr(x)
        coef = np.linalg.solve(r, q.T @ y.T)
        return x, q, coef

    def residual(p):
        x, _, coef = solve(p)
        return (x @ coef - y.T).T.ravel()

    def jacobian(p):
        wf, dd = split(p)
        x, q, coef = solve(p)
        tau, env, s, c = basis(t, wf, dd)
        a, b = coef[1::2], coef[2::2]
        cols = []
        for ch in range(y.shape[0]):
            block = [((a[:, ch, None] * c - b[:, ch, None] * s) * tau).T]
            if decays:
                block.append((-(t - t[0]) * (a[:, ch, None] * s + b[:, ch, None] * c)).T)
            v = np.hstack(block)
            cols.append(v - q @ (q.T @ v))  # Kaufman: the derivative's part off the basis
        return np.vstack(cols)

    p0 = np.concatenate([w_, d if decays else []])
    return least_squares(residual, p0, jac=jacobian, method='trf', x_scale='jac')


def ours(t, y, f, d):
    comps = [dict(freq_hz=f[j], amp=1.0, phase=0.0, decay=None if d is None else d[j])
             for j in range(len(f))]
    if y.shape[0] == 1:
        r = w.refine(t, y[0], comps, decay=d is not None, max_iterations=200)
        lines = r['components']
    else:
        r = w.refine_channels(t, y, comps, decay=d is not None, max_iterations=200)
        lines = [dict(m, freq_hz_sd=m['freq_hz_sd']) for m in r['modes']]
    freq = np.array([c['freq_hz'] for c in lines])
    sd = np.array([c['freq_hz_sd'] for c in lines])
    return r['iterations'], r['converged'], freq, sd


def main():
    seeds = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    for name, make in (('modes15', modes15), ('tones30', tones30), ('building', building)):
        rows = {'ours': [], 'scipy': [], 'projected': []}
        seed_sd = []
        for seed in range(seeds):
            t, y, f, d, sigma = make(np.random.default_rng(seed))
            w0 = TWO_PI * f
            start = time.perf_counter()
            it, ok, freq, sd = ours(t, y, f, d)
            rows['ours'].append((it, it, ok, time.perf_counter() - start, freq))
            for key, fit in (('scipy', full_fit), ('projected', projected_fit)):
                start = time.perf_counter()
                r = fit(t, y if sigma is None else y / sigma[:, None], w0, d)
                rows[key].append((r.njev, r.nfev, r.status > 0, time.perf_counter() - start,
                                  r.x[:len(f)] / TWO_PI))
            seed_sd.append(sd)
        print(f'{name} ({seeds} starts):')
        for key, row in rows.items():
            its = np.array([r[0] for r in row])
            evals = np.array([r[1] for r in row])
            # How far each one's frequencies lie from scipy's, in the refinement's deviations.
            off = max(np.max(np.abs(r[4] - rows['scipy'][s][4]) / seed_sd[s])
                      for s, r in enumerate(row))
            evaluations = '' if key == 'ours' else f' (evaluations median {np.median(evals):3.0f})'
            against = '' if key == 'scipy' else (
                f'; frequencies off scipy\'s by at most {off:.1e} deviations')
            print(f'  {key:9s} iterations median {np.median(its):4.0f} most {its.max():3d}'
                  f'{evaluations}; converged {sum(r[2] for r in row):2d}; '
                  f'median {np.median([r[3] for r in row]):6.3f} s{against}')


if __name__ == '__main__':
    main()
