#!/usr/bin/env python3
"""Writes the bundled examples: each folder holds wavetrak.in, b.in and a.in.

The signals are generated with a fixed pseudo-random noise, so running this again gives the
same files byte for byte.
"""
import math
import os
import random


def write_pairs(path, times, values):
    with open(path, "w") as f:
        for t, v in zip(times, values):
            f.write("%.6f %.6f\n" % (t, v))


def example(name, parameters, signal, rate, n, reference_rate, reference_n, reference_offset,
            noise=0.0, seed=1):
    os.makedirs(name, exist_ok=True)
    rng = random.Random(seed)
    times = [i / rate for i in range(n)]
    values = [signal(t) + rng.gauss(0.0, noise) if noise else signal(t) for t in times]
    write_pairs(os.path.join(name, "b.in"), times, values)
    ref_times = [reference_offset + i / reference_rate for i in range(reference_n)]
    write_pairs(os.path.join(name, "a.in"), ref_times, [signal(t) for t in ref_times])
    with open(os.path.join(name, "wavetrak.in"), "w") as f:
        f.write(parameters)


def sine(amp, hz, phase):
    return lambda t: amp * math.sin(2 * math.pi * hz * t - phase)


def total(*parts):
    return lambda t: sum(p(t) for p in parts)


# Three well separated tones with noise; the reference is the clean signal on its own grid.
example("three_tones", "2000\n3\n12 3\n50 5\n120 10\n",
        total(sine(2.0, 12, 0.5), sine(1.0, 50, 1.5), sine(0.5, 120, 2.5)),
        1000, 2000, 800, 1200, 0.0005, noise=0.1)

# A beat: two close tones, fitted one after the other within the same band.
example("beat", "300\n2\n20 1.5\n20 1.5\n",
        total(sine(1.0, 19.5, 0.0), sine(0.8, 20.5, 1.0)),
        500, 2500, 500, 2500, 0.0)

# Where the method struggles: a decaying tone (one constant amplitude cannot follow it) and a
# band that holds no signal at all (the search can only keep a small or zero component).
example("struggle", "300\n2\n8 2\n60 10\n",
        lambda t: 3.0 * math.exp(-1.5 * t) * math.sin(2 * math.pi * 8 * t - 0.3),
        400, 1200, 400, 1200, 0.0, noise=0.05, seed=7)

# Tones on a drift: a quadratic trend (as a monthly climate record rises) leaks into the lowest
# frequencies and cannot be taken by an offset; b_wavetrak-refine --trend 2 takes it.
example("drift", "2000\n2\n2 0.5\n7 1\n",
        total(sine(1.0, 2, 0.4), sine(0.4, 7, 1.2), lambda t: 4.0 * t / 30 + 3.0 * (t / 30) ** 2),
        100, 3000, 100, 3000, 0.0, noise=0.2, seed=11)


def chain():
    """The free decay of a chain of three equal masses between two walls, four equal springs,
    after a blow to the first mass: four sensors (the masses' displacements in mm, and the
    stretch of the spring between the second and the third) ring at the chain's three modes.
    The second mass stands still in the second mode (a node). Damping proportional to mass and
    stiffness keeps the modes real; their exact frequencies, decays and shapes come from the
    eigenproblem K phi = omega^2 M phi and go into chain/exact_modes.csv."""
    import numpy as np

    mass, stiffness = 1.0, 1600.0                 # kg, N/m
    alpha, beta = 0.5, 2e-4                       # damping C = alpha M + beta K
    m = mass * np.eye(3)
    k = stiffness * np.array([[2.0, -1.0, 0.0], [-1.0, 2.0, -1.0], [0.0, -1.0, 2.0]])
    omega2, phi = np.linalg.eigh(k / mass)        # M = m I: the eigenproblem is symmetric
    omega = np.sqrt(omega2)
    zeta = alpha / (2.0 * omega) + beta * omega / 2.0
    decay = zeta * omega
    damped = omega * np.sqrt(1.0 - zeta ** 2)
    sensors = np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0], [0.0, -1.0, 1.0]])
    blow = np.array([1.0, 0.0, 0.0])              # initial velocity, m/s
    # Each mode's share of the initial velocity, then its free decay (mm).
    modal = np.array([phi[:, j] @ m @ blow / (phi[:, j] @ m @ phi[:, j]) for j in range(3)])
    rate, n = 100.0, 1000
    times = [i / rate for i in range(n)]
    rng = random.Random(23)
    os.makedirs("chain", exist_ok=True)
    for s in range(4):
        shape = sensors[s] @ phi                  # the sensor's reading of each mode
        values = []
        for t in times:
            v = sum(1000.0 * shape[j] * modal[j] / damped[j] * math.exp(-decay[j] * t) *
                    math.sin(damped[j] * t) for j in range(3))
            values.append(v + rng.gauss(0.0, 0.05))
        folder = os.path.join("chain", "ch%d" % (s + 1))
        os.makedirs(folder, exist_ok=True)
        write_pairs(os.path.join(folder, "b.in"), times, values)
        write_pairs(os.path.join(folder, "a.in"), times, values)
    with open(os.path.join("chain", "ch1", "wavetrak.in"), "w") as f:
        f.write("2000\n3\n5 1\n9 1\n11.8 1\n")
    with open(os.path.join("chain", "exact_modes.csv"), "w") as f:
        f.write("mode,channel,freq_hz,decay,zeta,shape\n")
        reference = sensors[0] @ phi
        for j in range(3):
            for s in range(4):
                f.write("%d,%d,%.10g,%.10g,%.10g,%.10g\n" % (
                    j + 1, s + 1, damped[j] / (2 * math.pi), decay[j], zeta[j],
                    round((sensors[s] @ phi)[j] / reference[j], 12) + 0.0))


chain()
