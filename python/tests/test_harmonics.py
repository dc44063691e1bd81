"""A harmonic series: a fundamental and its multiples fitted with one frequency, against the
spread over noise realisations and against the same lines fitted one by one; the program's
refined.csv with its column harmonic. Runs the built programs in pytest's scratch folders;
WAVETRAK_BUILD names the build folder."""
import csv
import os
import subprocess

import numpy as np
import pytest

import wavetrak

BUILD = os.environ.get("WAVETRAK_BUILD", "build")
F0 = 2.3


def sawtooth_like(rng, terms=6, n=800):
    # Harmonic n of amplitude 1/n (a sawtooth's), in noise of 0.5, on uneven times.
    t = np.sort(rng.uniform(0, 20, n))
    y = sum(np.sin(2 * np.pi * k * F0 * t - 0.3 * k) / k for k in range(1, terms + 1))
    return t, y + rng.normal(0, 0.5, t.size)


@pytest.mark.statistical
def test_the_series_knows_its_fundamental_better_and_honestly():
    # Over 150 records: the fundamental's error over its deviation spreads 0.8 to 1.25, and its
    # deviation is at least 1.5 times smaller than where the six lines are fitted apart (for
    # amplitudes 1/n the series holds sqrt(sum n^2 A_n^2) / A_1 = sqrt(6) = 2.4 times the
    # fundamental's information about f0).
    rng = np.random.default_rng(2)
    errors, tied, apart = [], [], []
    for _ in range(150):
        t, y = sawtooth_like(rng)
        series = wavetrak.refine(t, y, [dict(amp=1.0, freq_hz=F0 + 0.001, phase=0.3)],
                                 harmonics=6)["components"]
        errors.append((series[0]["freq_hz"] - F0) / series[0]["freq_hz_sd"])
        tied.append(series[0]["freq_hz_sd"])
        lines = [dict(amp=1.0 / k, freq_hz=k * F0, phase=0.3 * k) for k in range(1, 7)]
        apart.append(wavetrak.refine(t, y, lines)["components"][0]["freq_hz_sd"])
    assert 0.8 < np.std(errors) < 1.25
    assert np.mean(apart) > 1.5 * np.mean(tied)


def test_each_harmonic_sits_at_n_f0_and_a_missing_one_is_noted_not_dropped():
    rng = np.random.default_rng(3)
    t, y = sawtooth_like(rng, terms=4)
    r = wavetrak.refine(t, y, [dict(amp=1.0, freq_hz=F0, phase=0.3)], harmonics=6)
    c = r["components"]
    assert [x["harmonic"] for x in c] == [1, 2, 3, 4, 5, 6]
    for k, x in enumerate(c, start=1):
        assert x["freq_hz"] == pytest.approx(k * c[0]["freq_hz"], rel=1e-14)
        assert x["freq_hz_sd"] == pytest.approx(k * c[0]["freq_hz_sd"], rel=1e-14)
        assert x["amp"] == pytest.approx(1.0 / k if k <= 4 else 0.0, abs=4 * x["amp_sd"])
    # The fundamental where scipy's curve_fit puts the same tied model, and its deviation (less
    # the noise factor the refinement scales it by) scipy's s^2 (J^T J)^-1.
    optimize = pytest.importorskip("scipy.optimize")

    def series(t, offset, f0, *ab):
        return offset + sum(ab[2 * k] * np.sin(2 * np.pi * (k + 1) * f0 * t) +
                            ab[2 * k + 1] * np.cos(2 * np.pi * (k + 1) * f0 * t)
                            for k in range(6))
    p0 = [0.0, F0] + [v for k in range(1, 7) for v in (np.cos(0.3 * k) / k, -np.sin(0.3 * k) / k)]
    popt, pcov = optimize.curve_fit(series, t, y, p0=p0, xtol=1e-13, ftol=1e-13)
    assert c[0]["freq_hz"] == pytest.approx(popt[1], abs=0.01 * np.sqrt(pcov[1, 1]))
    assert c[0]["freq_hz_sd"] / c[0]["noise_factor"] == pytest.approx(np.sqrt(pcov[1, 1]),
                                                                       rel=1e-3)
    assert all(x["significant"] for x in c[:4])
    assert not c[4]["significant"] and not c[5]["significant"]
    assert c[5]["notes"][0].startswith("not significant")


def run(program, *args, cwd, check=True):
    return subprocess.run([os.path.join(BUILD, program), *args], cwd=cwd, capture_output=True,
                          text=True, check=check)


def test_the_program_writes_the_series_with_its_column(tmp_path):
    rng = np.random.default_rng(5)
    t = np.arange(4000) / 200.0
    y = sum(np.sin(2 * np.pi * k * 3.7 * t) / k for k in range(1, 7)) + rng.normal(0, 0.5, t.size)
    # The search finds the fundamental and the second harmonic; the series takes the second
    # from it and starts the rest from what the search leaves.
    wavetrak.write_record(str(tmp_path), t, y, [(3.7, 0.3), (7.4, 0.3), (30.0, 1.0)], 300)
    run("b_wavetrak", cwd=tmp_path)
    said = run("b_wavetrak-refine", "--harmonics", "6", cwd=tmp_path).stdout
    assert "components 1 to 6 are f0 = 3.69" in said
    with open(tmp_path / "refined.csv") as f:
        rows = list(csv.DictReader(f))
    assert [r["harmonic"] for r in rows] == ["1", "2", "3", "4", "5", "6", "", ""]
    f0, sd0 = float(rows[0]["freq_hz"]), float(rows[0]["freq_hz_sd"])
    for n, row in enumerate(rows[:6], start=1):
        assert float(row["freq_hz"]) == pytest.approx(n * f0, rel=1e-14)
        assert float(row["freq_hz_sd"]) == pytest.approx(n * sd0, rel=1e-14)
    assert rows[6]["component"] == "7" and rows[7]["component"] == "offset"
    # The module gives the same numbers from the same start.
    record = wavetrak.read_record(str(tmp_path))
    module = wavetrak.refine(record["t"], record["y"], record["components"],
                             bands=record["bands"], harmonics=6)
    assert module["components"][0]["freq_hz"] == f0
    for bad, message in ((["--harmonics", "1"], "--harmonics takes a whole number from 2"),
                         (["--harmonics", "3", "--channels", "x"],
                          "--channels excludes --harmonics")):
        refused = run("b_wavetrak-refine", *bad, cwd=tmp_path, check=False)
        assert refused.returncode == 2 and message in refused.stderr


# A stiff string: partial n at n f0 sqrt(1 + B n^2), each with its own decay, amplitude 1/n.
STIFF_F0, STIFF_B, PARTIALS = 55.0, 5e-4, 8


def stiff_string(rng, noise=0.02):
    t = np.arange(6000) / 2000.0
    y = np.zeros(t.size)
    for n in range(1, PARTIALS + 1):
        hz = n * STIFF_F0 * np.sqrt(1 + STIFF_B * n * n)
        y += np.exp(-(0.5 + 0.3 * n) * t) * np.sin(2 * np.pi * hz * t + 0.4 * n) / n
    return t, y + rng.normal(0, noise, t.size)


def stiff_start(shift=0.05):
    # The partials where a search would put them: a little off, with no decay known.
    return [dict(amp=1.0 / n, freq_hz=n * STIFF_F0 * np.sqrt(1 + STIFF_B * n * n) + shift,
                 phase=0.0) for n in range(1, PARTIALS + 1)]


def test_a_stiff_strings_stiffness_and_fundamental_are_scipys():
    rng = np.random.default_rng(11)
    t, y = stiff_string(rng)
    r = wavetrak.refine(t, y, stiff_start(), decay=True, harmonics=PARTIALS, stiff=True)
    assert r["converged"]
    c = r["components"]
    assert [x["harmonic"] for x in c] == list(range(1, PARTIALS + 1))
    w1 = c[0]["freq_hz"]
    for n, x in enumerate(c, start=1):
        stretch = np.sqrt((1 + r["stiffness"] * n * n) / (1 + r["stiffness"]))
        assert x["freq_hz"] == pytest.approx(n * w1 * stretch, rel=1e-13)
        assert x["decay"] == pytest.approx(0.5 + 0.3 * n, abs=4 * x["decay_sd"])
    assert r["stiffness"] == pytest.approx(STIFF_B, abs=4 * r["stiffness_sd"])
    assert r["f0_hz"] == pytest.approx(STIFF_F0, abs=4 * r["f0_hz_sd"])
    assert r["f0_hz"] == pytest.approx(w1 / np.sqrt(1 + r["stiffness"]), rel=1e-14)
    # scipy's curve_fit of the same model: B and partial 1 where it puts them, and their
    # deviations (less the noise factor the refinement scales them by) its s^2 (J^T J)^-1.
    optimize = pytest.importorskip("scipy.optimize")

    def model(t, offset, f1, b, *rest):
        v = offset
        for k in range(PARTIALS):
            n = k + 1
            w = 2 * np.pi * n * f1 * np.sqrt((1 + b * n * n) / (1 + b))
            decay, a, bb = rest[3 * k:3 * k + 3]
            v = v + np.exp(-decay * t) * (a * np.sin(w * t) + bb * np.cos(w * t))
        return v
    p0 = [0.0, STIFF_F0 * np.sqrt(1 + STIFF_B), STIFF_B]
    for n in range(1, PARTIALS + 1):
        p0 += [0.5 + 0.3 * n, np.cos(0.4 * n) / n, np.sin(0.4 * n) / n]
    popt, pcov = optimize.curve_fit(model, t, y, p0=p0, xtol=1e-14, ftol=1e-14)
    factor = c[0]["noise_factor"]
    assert r["stiffness"] == pytest.approx(popt[2], abs=0.01 * np.sqrt(pcov[2, 2]))
    assert w1 == pytest.approx(popt[1], abs=0.01 * np.sqrt(pcov[1, 1]))
    assert r["stiffness_sd"] / factor == pytest.approx(np.sqrt(pcov[2, 2]), rel=1e-3)
    assert c[0]["freq_hz_sd"] / factor == pytest.approx(np.sqrt(pcov[1, 1]), rel=1e-3)


@pytest.mark.statistical
def test_a_stiff_strings_deviations_hold_over_noise():
    # Over 60 records the errors of B and f0 over their deviations spread 0.75 to 1.3.
    rng = np.random.default_rng(12)
    b, f0 = [], []
    for _ in range(60):
        t, y = stiff_string(rng, noise=0.1)
        r = wavetrak.refine(t, y, stiff_start(), decay=True, harmonics=PARTIALS, stiff=True)
        b.append((r["stiffness"] - STIFF_B) / r["stiffness_sd"])
        f0.append((r["f0_hz"] - STIFF_F0) / r["f0_hz_sd"])
    assert 0.75 < np.std(b) < 1.3 and abs(np.mean(b)) < 0.4
    assert 0.75 < np.std(f0) < 1.3 and abs(np.mean(f0)) < 0.4


def test_the_program_fits_a_stiff_string_from_the_search(tmp_path):
    rng = np.random.default_rng(13)
    t, y = stiff_string(rng)
    bands = [(p["freq_hz"], 1.0) for p in stiff_start(0.0)]
    wavetrak.write_record(str(tmp_path), t, y, bands, 300)
    run("b_wavetrak", cwd=tmp_path)
    said = run("b_wavetrak-refine", "--decay", "--harmonics", str(PARTIALS), "--stiff",
               cwd=tmp_path).stdout
    line = next(x for x in said.splitlines() if "stiff string" in x)
    b = float(line.split("B = ")[1].split()[0])
    sd = float(line.split("B = ")[1].split()[2])
    assert abs(b - STIFF_B) < 4 * sd, line
    with open(tmp_path / "refined.csv") as f:
        rows = list(csv.DictReader(f))
    assert [r["harmonic"] for r in rows[:PARTIALS]] == [str(n) for n in range(1, PARTIALS + 1)]
    for bad, message in ((["--stiff"], "--stiff requires --harmonics"),
                         (["--harmonics", "3", "--stiff", "--hold-frequencies"],
                          "--hold-frequencies excludes --stiff")):
        refused = run("b_wavetrak-refine", *bad, cwd=tmp_path, check=False)
        assert refused.returncode == 2 and message in refused.stderr
    with pytest.raises(ValueError, match="not with them held"):
        wavetrak.refine(t, y, stiff_start(), decay=True, harmonics=PARTIALS, stiff=True,
                        hold_frequencies=True)
