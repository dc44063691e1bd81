#!/usr/bin/env python3
"""Times the uneven spectrum of b_wavetrak-spectrum against astropy's fast Lomb-Scargle.

Usage: bench/uneven_spectrum.py PATH/TO/b_wavetrak-spectrum [POINTS]

Makes a record of POINTS uneven times (default 100,000; three tones in noise), runs the program
on it as a whole process (default grid: 0 to the mean Nyquist frequency in steps of 1/(10 T)),
then astropy's LombScargle(method='fast') on the same frequencies, if astropy is installed, and
the program with --exact when POINTS is at most 20,000. Prints the times and how far astropy's
amplitudes (from its 'psd' power of the centred values, sqrt(4 P / N)) lie from ours at our 20
highest peaks.
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np


def read_spectrum(path):
    data = np.loadtxt(path)
    return data[:, 0], data[:, 1]


def top_peaks(amplitude, count):
    inner = np.flatnonzero((amplitude[1:-1] > amplitude[:-2]) & (amplitude[1:-1] >= amplitude[2:])) + 1
    return inner[np.argsort(amplitude[inner])[::-1][:count]]


def main():
    program = os.path.abspath(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    rng = np.random.default_rng(1)
    t = np.sort(rng.uniform(0.0, n / 100.0, n))
    y = (1.5 * np.sin(2 * np.pi * 7.3 * t + 0.3) + 0.4 * np.sin(2 * np.pi * 21.1 * t)
         + 0.05 * np.sin(2 * np.pi * 33.3 * t) + 0.3 * rng.standard_normal(n))
    with tempfile.TemporaryDirectory() as d:
        np.savetxt(os.path.join(d, "b.in"), np.c_[t, y], fmt="%.10g")
        t, y = np.loadtxt(os.path.join(d, "b.in"), unpack=True)  # the values the program reads
        start = time.perf_counter()
        subprocess.run([program, d], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ours = time.perf_counter() - start
        freq, amp = read_spectrum(os.path.join(d, "spectrum.out"))
        print(f"{n} uneven points, {len(freq)} frequencies")
        print(f"b_wavetrak-spectrum: {ours:.2f} s")
        if n <= 20000:
            start = time.perf_counter()
            subprocess.run([program, "--exact", d], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            print(f"b_wavetrak-spectrum --exact: {time.perf_counter() - start:.2f} s")
            _, exact = read_spectrum(os.path.join(d, "spectrum.out"))
            print(f"largest difference from --exact: {np.max(np.abs(amp - exact)):.2e} "
                  f"(the file's 8 digits: {np.max(exact) * 5e-8:.1e})")
        try:
            from astropy.timeseries import LombScargle
        except ImportError:
            print("astropy is not installed (Debian: python3-astropy): no comparison")
            return
        # The program's grid: steps of 1 / (10 T).
        grid = np.arange(1, len(freq)) / (10.0 * (t[-1] - t[0]))
        start = time.perf_counter()
        power = LombScargle(t, y, fit_mean=False, center_data=True, normalization="psd",
                            ).power(grid, method="fast")
        astropy_time = time.perf_counter() - start
        # With center_data and no floating mean, 'psd' power is A^2 N / 4 for a sine of amplitude A.
        astropy_amp = np.sqrt(4.0 * power / n)
        print(f"astropy LombScargle fast: {astropy_time:.2f} s (ratio {ours / astropy_time:.2f})")
        peaks = top_peaks(amp[1:], 20)
        relative = np.abs(astropy_amp[peaks] - amp[1:][peaks]) / np.max(amp[1:])
        print(f"astropy's amplitudes at our 20 highest peaks: up to {np.max(relative):.1e} "
              "of the highest from ours")


if __name__ == "__main__":
    main()
