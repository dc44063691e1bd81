"""Modes from ambient vibration: b_wavetrak-ambient and wavetrak.ambient on simulated buildings
shaken by white-noise forces on their floors (nothing of the forces given), checked against
the model's own eigenproblem; WAVETRAK_BUILD names the build folder."""

import os
import subprocess
import sys

import numpy as np
import pytest

import wavetrak

scipy = pytest.importorskip("scipy")
sys.path.insert(0, os.environ.get("WAVETRAK_EXAMPLES", "examples"))
from building import Building  # noqa: E402  (needs scipy)

BUILD = os.environ.get("WAVETRAK_BUILD", "build")
PROGRAM = os.path.join(BUILD, "b_wavetrak-ambient")
RATE = 100.0


def shape_of(mode):
    """A mode's shape as real numbers: each channel's ratio signed by its phase."""
    return np.array([e["ratio"] * (np.sign(np.cos(e["phase"])) if e["phase"] is not None else 1)
                     for e in mode["shape"]])


def mac(a, b):
    return float((a @ b) ** 2 / ((a @ a) * (b @ b)))


def matched(modes, building):
    """Each true mode's significant mode (within 1 % in frequency, the best shape), and the
    significant modes that are none of them."""
    fd, _, _, phi = building.truth()
    found, spurious = {}, 0
    for m in (m for m in modes if m["significant"]):
        k = int(np.argmin(np.abs(fd - m["freq_hz"])))
        agree = mac(shape_of(m), phi[:, k])
        if abs(m["freq_hz"] / fd[k] - 1) > 0.01 or agree < 0.5 or k in found:
            spurious += 1
        else:
            found[k] = (m, agree)
    return found, spurious


def write_channels(tmp_path, y):
    t = np.arange(y.shape[1]) / RATE
    dirs = []
    for c, values in enumerate(y, 1):
        d = tmp_path / f"floor{c}"
        wavetrak.write_record(str(d), t, values)
        dirs.append(str(d))
    return dirs


def test_a_buildings_modes_in_the_program_and_the_module(tmp_path):
    building = Building(zeta=0.01)
    y = building.accelerations(300, RATE, np.random.default_rng(7))
    dirs = write_channels(tmp_path, y)
    done = subprocess.run([PROGRAM, "--max-frequency", "8", "--channels", *dirs],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    written = wavetrak.read_modes(os.path.join(dirs[0], "modes.csv"))
    found, spurious = matched(written["modes"], building)
    fd, zeta, fn, _ = building.truth()
    # Every mode, the pairs 2.5 % apart too; at most one spurious.
    assert sorted(found) == list(range(len(fd)))
    assert spurious <= 1
    for k, (m, agree) in found.items():
        assert abs(m["freq_hz"] - fd[k]) < 0.01 * fd[k]
        assert abs(m["freq_hz"] - fd[k]) < 4 * m["freq_hz_sd"]
        assert abs(m["zeta"] - zeta[k]) < max(4 * m["zeta_sd"], 0.4 * zeta[k])
        assert agree >= 0.9
    # The module gives the program's numbers, and the natural frequencies.
    module = wavetrak.ambient(y, 1 / RATE, max_frequency=8)
    for k, (m, _) in matched(module["modes"], building)[0].items():
        assert abs(m["freq_natural_hz"] - fn[k]) < 4 * m["freq_natural_hz_sd"]
    assert [m["freq_hz"] for m in module["modes"]] == pytest.approx(
        [m["freq_hz"] for m in written["modes"]], rel=1e-12)
    assert [m["zeta_sd"] for m in module["modes"]] == pytest.approx(
        [m["zeta_sd"] for m in written["modes"]], rel=1e-9)
    # The stabilisation diagram holds every order's poles up to 8 Hz, stable ones among them.
    rows = (tmp_path / "floor1" / "stabilisation.csv").read_text().splitlines()
    assert rows[0] == "order,freq_hz,decay,zeta,stable"
    orders = {int(r.split(",")[0]) for r in rows[1:]}
    assert orders == set(range(2, 41, 2))
    assert all(0 < float(r.split(",")[1]) <= 8 for r in rows[1:])
    assert sum(r.endswith(",yes") for r in rows[1:]) >= 8 * 10


def test_refuses_what_it_cannot_use(tmp_path):
    building = Building(floors=2)
    y = building.accelerations(120, RATE, np.random.default_rng(3))
    dirs = write_channels(tmp_path, y)
    t = np.arange(y.shape[1]) / RATE

    def run(*args):
        return subprocess.run([PROGRAM, *args], capture_output=True, text=True)

    usage = [run("--channels", dirs[0]), run("--channels", *dirs, "--reference", "9"),
             run("--channels", *dirs, "--segments", "2"), run("--max-frequency", "0",
                                                              "--channels", *dirs)]
    for done in usage:
        assert done.returncode == 2 and "--help" in done.stderr, done.stderr
    short = tmp_path / "short"
    wavetrak.write_record(str(short), t[:-5], y[0, :-5])
    done = run("--channels", *dirs, str(short))
    assert done.returncode == 1 and "sampled at the same times" in done.stderr
    uneven = tmp_path / "uneven"
    wavetrak.write_record(str(uneven), t ** 1.1, y[0])
    done = run("--channels", *dirs[:2], str(uneven))
    assert done.returncode == 1 and "not evenly spaced" in done.stderr
    done = run("--channels", *dirs[:2], str(tmp_path / "missing"))
    assert done.returncode == 1 and "missing" in done.stderr
    assert not (tmp_path / "floor1" / "modes.csv").exists()
    with pytest.raises(ValueError, match="at least two channels"):
        wavetrak.ambient(y[:1], 1 / RATE)


def test_steady_lines_and_noise_are_no_modes():
    """White noise in four channels holds no mode; noise-free tones (a machine's harmonics) are
    steady lines, never significant modes."""
    rng = np.random.default_rng(3)
    t = np.arange(30000) / RATE
    noise = rng.standard_normal((4, t.size))
    assert not any(m["significant"] for m in wavetrak.ambient(noise, 1 / RATE, 8)["modes"])
    tones = np.array([np.sin(2 * np.pi * 3.1 * t + c) + 0.5 * (c + 1) * np.sin(2 * np.pi * 5.7 * t)
                      for c in range(4)])
    found = wavetrak.ambient(tones, 1 / RATE, max_frequency=8)
    assert not any(m["significant"] for m in found["modes"])


@pytest.mark.statistical
def test_deviations_hold_over_realisations():
    """Over 20 records the errors against the truth over the reported deviations have an RMS
    of 0.5 to 2 (frequencies) and 0.5 to 2.5 (damping ratios), mode by mode; shapes agree."""
    building = Building(zeta=0.01)
    fd, zeta, _, _ = building.truth()
    errors = {k: [] for k in range(len(fd))}
    spurious = []
    for seed in range(20):
        y = building.accelerations(300, RATE, np.random.default_rng(100 + seed))
        found, extra = matched(wavetrak.ambient(y, 1 / RATE, max_frequency=8)["modes"], building)
        spurious.append(extra)
        for k, (m, agree) in found.items():
            errors[k].append(((m["freq_hz"] - fd[k]) / m["freq_hz_sd"],
                              (m["zeta"] - zeta[k]) / m["zeta_sd"], agree))
    assert max(spurious) <= 1
    for k, rows in errors.items():
        x = np.array(rows)
        assert len(x) >= 14, f"mode {k + 1} found in {len(x)} of 20 records"
        assert 0.5 <= np.sqrt(np.mean(x[:, 0] ** 2)) <= 2.0, k
        assert 0.5 <= np.sqrt(np.mean(x[:, 1] ** 2)) <= 2.5, k
        assert np.median(x[:, 2]) >= 0.9, k
