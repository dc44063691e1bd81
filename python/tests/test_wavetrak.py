"""The Python module against the programs it binds: the same b.out, the same refined.csv, and
spectra held against a direct least-squares fit. Runs the built programs in pytest's scratch
folders; WAVETRAK_BUILD names the build folder, WAVETRAK_EXAMPLES the examples."""
import csv
import os
import re
import shutil
import subprocess
import threading

import numpy as np
import pytest

import wavetrak

BUILD = os.environ.get("WAVETRAK_BUILD", "build")
EXAMPLES = os.environ.get("WAVETRAK_EXAMPLES", "examples")


def run_example(name, tmp_path, *programs):
    for f in ("wavetrak.in", "b.in", "a.in"):
        shutil.copy(os.path.join(EXAMPLES, name, f), tmp_path)
    for program in ("b_wavetrak",) + programs:
        subprocess.run([os.path.join(BUILD, program)], cwd=tmp_path, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return wavetrak.read_record(str(tmp_path))


@pytest.mark.parametrize("example", ["three_tones", "beat", "struggle"])
def test_fit_writes_the_programs_b_out(example, tmp_path):
    record = run_example(example, tmp_path)
    fit = wavetrak.fit(record["t"], record["y"], record["bands"], record["trials"])
    expected = (tmp_path / "b.out").read_text()
    assert fit["b_out"] == expected
    lines = "0\n" + "".join("%15.7g%15.7g%15.7g\n" % (c["amp"], c["omega"], c["phase"])
                            for c in fit["components"])
    assert lines.split() == expected.split()
    # The residual is the signal less the components, within what b.out's rounding to 7
    # significant digits (half a unit of the 7th: at most 5e-7 of each number) can move them.
    model = sum(c["amp"] * np.sin(c["omega"] * record["t"] - c["phase"])
                for c in fit["components"])
    t_max = np.max(np.abs(record["t"]))
    rounding = sum(5e-7 * abs(c["amp"]) * (abs(c["omega"]) * t_max + abs(c["phase"]) + 1.0)
                   for c in fit["components"])
    assert np.max(np.abs(fit["residual"] - (record["y"] - model))) <= 1.01 * rounding + 1e-9
    assert "frequency case" in fit["transcript"]


def test_refine_equals_the_program(tmp_path):
    record = run_example("three_tones", tmp_path, "b_wavetrak-refine")
    result = wavetrak.refine(record["t"], record["y"], record["components"],
                             bands=record["bands"])
    with open(tmp_path / "refined.csv") as f:
        rows = list(csv.DictReader(f))
    components = [r for r in rows if r["component"].isdigit()]
    assert len(components) == len(result["components"])
    for row, got in zip(components, result["components"]):
        for key in ("amp", "amp_sd", "freq_hz", "freq_hz_sd", "phase", "phase_sd", "snr",
                    "noise_factor"):
            assert got[key] == pytest.approx(float(row[key]), rel=1e-12, abs=1e-300), key
    offset = next(r for r in rows if r["component"] == "offset")
    assert result["offset"] == pytest.approx(float(offset["amp"]), rel=1e-12)
    assert result["converged"]
    # The module's readers, as the plot reads the folder: refined.csv where it belongs to the
    # b.in and b.out beside it, and the pairs of synth.out.
    read = wavetrak.read_refined(str(tmp_path))
    for row, got in zip(components, read["components"]):
        assert [got[key] for key in ("amp", "amp_sd", "freq_hz")] == \
            [float(row[key]) for key in ("amp", "amp_sd", "freq_hz")]
    t, y = wavetrak.read_pairs(str(tmp_path / "synth.out"))
    assert np.array_equal(np.column_stack([t, y]), np.loadtxt(tmp_path / "synth.out"))
    shutil.copy(tmp_path / "a.in", tmp_path / "b.in")
    with pytest.raises(ValueError, match="was not made from the b.in and b.out beside it"):
        wavetrak.read_refined(str(tmp_path))


def test_spectrum_and_proposal_find_a_tone_of_uneven_times():
    rng = np.random.default_rng(4)
    t = np.sort(rng.uniform(0.0, 20.0, 3000))
    y = 0.7 * np.sin(2 * np.pi * 3.3 * t + 0.4) + 0.05 * rng.standard_normal(t.size)
    freq, amp = wavetrak.spectrum(t, y, max_frequency=10.0)
    peak = np.argmax(amp[1:]) + 1
    assert freq[peak] == pytest.approx(3.3, abs=2 * freq[1])
    # The peak's height is the least-squares amplitude of a sine and cosine there.
    tau = t - 0.5 * (t[0] + t[-1])
    design = np.c_[np.sin(2 * np.pi * freq[peak] * tau), np.cos(2 * np.pi * freq[peak] * tau)]
    coef = np.linalg.lstsq(design, y - y.mean(), rcond=None)[0]
    assert amp[peak] == pytest.approx(np.hypot(*coef), rel=1e-9)
    bands = wavetrak.propose(t, y, 1)
    assert abs(bands[0]["centre"] - 3.3) < bands[0]["half_width"]
    assert wavetrak.propose(t, y, "auto")[0]["snr"] > 4


@pytest.mark.parametrize("n, uneven", [(200, False), (3000, True), (20000, False)])
def test_false_alarm_bound_is_astropys_baluev(n, uneven):
    statistics = pytest.importorskip("astropy.timeseries.periodograms.lombscargle._statistics")
    rng = np.random.default_rng(n)
    t = np.sort(rng.uniform(0.0, 50.0, n)) if uneven else np.arange(n) / 40.0
    low, high = 1.0 / (t[-1] - t[0]), 20.0
    for z in [1e-4, 0.003, 0.01, 0.05, 0.2]:
        # astropy searches from 0 to fmax: the width of the range searched is what counts.
        theirs = statistics.fap_baluev(z, high - low, t, None, 1.0, normalization="standard")
        ours = wavetrak.false_alarm(z, t, low, high)
        assert ours == pytest.approx(theirs, rel=1e-9, abs=1e-300)


def test_propose_auto_rates_its_lines_and_proposes_nothing_in_noise():
    rng = np.random.default_rng(11)
    t = np.arange(4000) / 1000.0
    assert wavetrak.propose(t, rng.standard_normal(t.size), "auto") == []
    y = (0.5 * np.exp(-2 * t) * np.sin(2 * np.pi * 30 * t) +
         0.2 * np.exp(-6 * t) * np.sin(2 * np.pi * 115 * t) + 0.01 * rng.standard_normal(t.size))
    lines = wavetrak.propose(t, y, "auto", decay=True)
    assert [round(b["centre"]) for b in lines] == [30, 115]
    assert [b["decay"] for b in lines] == pytest.approx([2.0, 6.0], rel=0.05)
    assert all(b["fap"] <= 0.01 and b["snr"] >= 4 for b in lines)


def test_propose_names_a_drift_and_refine_stops_where_told():
    # A chirp from 100 to 101 Hz over 10 s is no steady line: a warning names the drift, with the
    # frequencies of the record's first and last quarters near the chirp's there (100.125 and
    # 100.875 Hz), and 'auto' proposes nothing.
    t = np.arange(10000) / 1000.0
    rng = np.random.default_rng(3)
    y = np.sin(2 * np.pi * (100 * t + 0.05 * t * t)) + 0.1 * rng.standard_normal(t.size)
    with pytest.warns(UserWarning, match=r"its frequency drifts \((100\.1\d*) Hz") as said:
        assert wavetrak.propose(t, y, "auto") == []
    first, last = map(float, re.search(r"\(([\d.]+) Hz in the record's first quarter, ([\d.]+)",
                                       str(said[0].message)).groups())
    assert first == pytest.approx(100.125, abs=0.05) and last == pytest.approx(100.875, abs=0.05)
    # One iteration is not enough for a fit started away from the tones.
    z = np.sin(2 * np.pi * 3.0 * t) + 0.01 * rng.standard_normal(t.size)
    start = [{"amp": 0.5, "omega": 2 * np.pi * 3.02, "phase": 0.0}]
    assert not wavetrak.refine(t, z, start, max_iterations=1)["converged"]
    assert wavetrak.refine(t, z, start)["converged"]
    with pytest.raises(ValueError, match="max_iterations"):
        wavetrak.refine(t, z, start, max_iterations=0)


def test_refine_starts_each_mode_from_its_given_decay():
    # Two damped modes without noise. Started from their decays (the fourth number of a row, or
    # a dict's decay) the fit goes nowhere else: converged at the true decays; a decay left out
    # is started from the record's halves, as without any.
    t = np.arange(2000) / 500.0
    y = np.exp(-1.5 * t) * np.sin(2 * np.pi * 7.0 * t) + \
        0.5 * np.exp(-4.0 * t) * np.sin(2 * np.pi * 19.0 * t - 1.0)
    rows = [(1.0, 7.0, 0.0, 1.5), {"amp": 0.5, "freq_hz": 19.0, "phase": 1.0, "decay": 4.0}]
    given = wavetrak.refine(t, y, rows, decay=True)
    assert given["converged"]
    assert [c["decay"] for c in given["components"]] == pytest.approx([1.5, 4.0], rel=1e-9)
    halves = wavetrak.refine(t, y, [(1.0, 7.0, 0.0, 1.5), (0.5, 19.0, 1.0)], decay=True)
    assert halves["converged"]
    assert [c["decay"] for c in halves["components"]] == pytest.approx([1.5, 4.0], rel=1e-9)
    with pytest.raises(ValueError, match="a component is"):
        wavetrak.refine(t, y, [(1.0, 7.0)], decay=True)


def test_propose_gives_the_start_refine_takes():
    # Fifteen damped modes in 128 samples over 1 s (Q from 2 to 200, two pairs 0.25/T and 0.3/T
    # apart), without noise: the proposal's lines, each with its amplitude, phase and decay,
    # start the refinement where it converges within a few iterations, every mode at its values.
    table = [(3.1, 5, 1.0), (7.2, 20, 0.8), (9.6, 200, 0.5), (13.0, 2, 1.2), (16.4, 40, 0.7),
             (16.65, 60, 0.6), (22.3, 10, 0.9), (28.1, 150, 0.4), (31.0, 3, 1.0), (35.5, 80, 0.5),
             (35.8, 25, 0.6), (41.2, 8, 0.7), (47.9, 100, 0.3), (53.3, 15, 0.8), (59.0, 50, 0.5)]
    t = np.arange(128) / 128.0
    y = sum(a * np.exp(-np.pi * f / q * t) * np.sin(2 * np.pi * f * t + f) for f, q, a in table)
    lines = wavetrak.propose(t, y, "auto", decay=True)
    assert len(lines) == 15
    start = [dict(amp=line["amplitude"], freq_hz=line["centre"], phase=line["phase"],
                  decay=line["decay"]) for line in lines]
    fitted = wavetrak.refine(t, y, start, decay=True)
    assert fitted["converged"] and fitted["iterations"] <= 30
    for f, q, _ in table:
        decay = np.pi * f / q
        assert sum(abs(c["freq_hz"] - f) < 1e-6 * f and abs(c["decay"] - decay) < 1e-6 * decay
                   for c in fitted["components"]) == 1, f
    # The phase of a steady tone, as the search and refine give it (amp sin(2 pi f t - phase)).
    t = np.arange(1000) / 100.0
    tone = wavetrak.propose(t, 0.7 * np.sin(2 * np.pi * 3.3 * t - 2.1), 1)[0]
    assert tone["phase"] == pytest.approx(2.1, abs=1e-6)


def test_records_round_trip(tmp_path):
    t = np.arange(500) / 100.0 + 1e-13
    y = np.sin(2 * np.pi * 5.0 * t) / 3.0
    wavetrak.write_record(str(tmp_path / "r"), t, y, bands=[(5.0, 1.0 / 3.0)], trials=200)
    back = wavetrak.read_record(str(tmp_path / "r"))
    assert np.array_equal(back["t"], t) and np.array_equal(back["y"], y)
    assert back["trials"] == 200 and back["bands"] == [(5.0, 1.0 / 3.0)]
    subprocess.run([os.path.join(BUILD, "b_wavetrak")], cwd=tmp_path / "r", check=True,
                   stdout=subprocess.DEVNULL)
    fit = wavetrak.fit(t, y, [(5.0, 1.0 / 3.0)], 200)
    assert fit["b_out"] == (tmp_path / "r" / "b.out").read_text()


def test_track_gives_the_programs_numbers_and_follows_a_chirp(tmp_path):
    # A chirp 20 -> 21 Hz over 40 s and a steady 35 Hz tone: the module and b_wavetrak-track
    # give the same numbers on the same points, and the chirp's frequency at each window's
    # middle is the chirp's there within 4 deviations.
    rng = np.random.default_rng(5)
    t = np.arange(8000) / 200.0
    y = (np.sin(2 * np.pi * (20 * t + 0.0125 * t * t)) + 0.5 * np.sin(2 * np.pi * 35 * t + 1) +
         0.5 * rng.standard_normal(t.size))
    wavetrak.write_record(str(tmp_path), t, y, bands=[(20.5, 1.0), (35.0, 1.0)], trials=100)
    subprocess.run([os.path.join(BUILD, "b_wavetrak-track"), "--window", "4", "--step", "2"],
                   cwd=tmp_path, check=True, stdout=subprocess.DEVNULL)
    record = wavetrak.read_record(str(tmp_path))
    got = wavetrak.track(record["t"], record["y"], window=4, step=2, bands=record["bands"])
    with open(tmp_path / "track.csv") as f:
        assert f.readline().startswith("# b_wavetrak-track")
        rows = list(csv.DictReader(f))
    assert len(rows) == got["freq"].size == 19 * 2
    for row in rows:
        w, k = round((float(row["t_start"])) / 2), int(row["component"]) - 1
        assert float(row["t_mid"]) == got["t_mid"][w]
        for key in ("freq", "freq_sd", "amp", "amp_sd", "phase", "phase_sd", "snr"):
            assert float(row[key]) == got[key][w, k], key
        assert row["notes"] == "; ".join(got["notes"][w][k])
    read = wavetrak.read_track(str(tmp_path / "track.csv"))["rows"]
    assert [(r["t_mid"], r["component"], r["freq"], r["amp_sd"]) for r in read] == \
        [(float(r["t_mid"]), int(r["component"]), float(r["freq"]), float(r["amp_sd"]))
         for r in rows]
    truth = 20 + 0.025 * got["t_mid"]
    assert np.all(np.abs(got["freq"][:, 0] - truth) < 4 * got["freq_sd"][:, 0])
    assert got["significant"].all()
    with pytest.raises(ValueError, match="less than one window"):
        wavetrak.track(t, y, window=100, bands=[(20.5, 1.0)])


def test_long_records_are_read_and_tracked_whole_with_sweeps_and_a_tachometer(tmp_path):
    # 250,000 points (beyond b_wavetrak's 199,999): a shaft running up from 20 to 30 Hz, its
    # second order beside it, in noise. read_record(whole=True) gives every point; track_record
    # streams the folder and gives track()'s numbers on them; with sweeps the shaft's frequency
    # at each window's middle lies within its deviations of the truth (rms of error/deviation
    # under 1.5), its rate is the run-up's, and with orders tied to a tachometer the shaft
    # column is the tachometer's truth.
    rng = np.random.default_rng(7)
    t = np.arange(250_000) / 1000.0
    turns = 20 * t + 0.02 * t * t
    y = np.sin(2 * np.pi * turns) + 0.5 * np.sin(4 * np.pi * turns + 1) + rng.standard_normal(t.size)
    wavetrak.write_record(str(tmp_path), t, y, bands=[(20.5, 1.0), (41.0, 2.0)], trials=100)
    short, whole = wavetrak.read_record(str(tmp_path)), wavetrak.read_record(str(tmp_path), whole=True)
    assert short["t"].size == 199_999 and whole["t"].size == 250_000
    assert np.allclose(whole["y"], y, rtol=0, atol=1e-9)
    streamed = wavetrak.track_record(str(tmp_path), window=10, step=10, sweep=True)
    held = wavetrak.track(whole["t"], whole["y"], window=10, step=10, bands=whole["bands"], sweep=True)
    assert streamed["freq"].shape == (25, 2)
    for key in ("freq", "freq_sd", "freq_rate", "amp", "phase"):
        assert np.array_equal(streamed[key], held[key]), key
    truth = 20 + 0.04 * streamed["t_mid"]
    z = (streamed["freq"][:, 0] - truth) / streamed["freq_sd"][:, 0]
    assert np.sqrt(np.mean(z ** 2)) < 1.5
    assert np.all(np.abs(streamed["freq_rate"][:, 0] - 0.04) < 4 * streamed["freq_rate_sd"][:, 0])
    assert streamed["significant"].all()
    pulses = (turns - np.floor(turns) < 0.1).astype(float)
    tied = wavetrak.track(whole["t"], whole["y"], window=10, step=10, bands=whole["bands"][:1],
                          sweep=True, orders=2, tachometer=(t, pulses))
    assert np.all(np.abs(tied["shaft"] - truth) < 4 * tied["shaft_sd"])
    assert np.all(np.abs(tied["freq"][:, 1] - 2 * truth) < 4 * tied["freq_sd"][:, 1])
    with pytest.raises(ValueError, match="orders"):
        wavetrak.track(t, y, window=10, bands=[(20.5, 1.0)], orders=1)


@pytest.mark.parametrize("nterms", [1, 3, 6])
def test_multiterm_periodogram_is_astropys_at_its_peaks(nterms, tmp_path):
    # A square-ish wave of 1.3 cycles/day and a weaker sine on uneven times: at each of the
    # highest peaks the power of `nterms` harmonics is astropy's (its exact 'chi2' method), and
    # with more terms the fundamental takes more of the square wave's variance.
    astropy = pytest.importorskip("astropy.timeseries")
    rng = np.random.default_rng(3)
    t = np.sort(rng.uniform(0, 20, 600))
    y = (np.sign(np.sin(2 * np.pi * 1.3 * t)) + 0.5 * np.sin(2 * np.pi * 3.1 * t) +
         0.3 * rng.standard_normal(t.size))
    f, power = wavetrak.spectrum(t, y, nterms=nterms)
    assert f[1] == pytest.approx(1 / (10 * (t[-1] - t[0])))
    peaks = [j for j in range(1, f.size - 1) if power[j - 1] < power[j] >= power[j + 1]]
    peaks = sorted(peaks, key=lambda j: -power[j])[:5]
    method = "chi2" if nterms > 1 else "cython"
    expected = astropy.LombScargle(t, y, nterms=nterms).power(f[peaks], method=method)
    assert power[peaks] == pytest.approx(expected, rel=1e-9, abs=1e-12)
    assert f[peaks[0]] == pytest.approx(1.3, abs=0.01)
    # The program writes the same numbers (to the 8 digits it prints), and refuses a count
    # beyond its limit.
    wavetrak.write_record(str(tmp_path), t, y)
    subprocess.run([os.path.join(BUILD, "b_wavetrak-spectrum"), "--nterms", str(nterms)],
                   cwd=tmp_path, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    written = np.loadtxt(tmp_path / "spectrum.out")
    assert written[:, 1] == pytest.approx(power, rel=1e-7, abs=1e-12)
    refused = subprocess.run([os.path.join(BUILD, "b_wavetrak-spectrum"), "--nterms", "11"],
                             cwd=tmp_path, capture_output=True, text=True)
    assert refused.returncode == 2 and "--nterms takes a whole number from 1 to 10" in refused.stderr


def test_more_terms_hold_more_of_a_square_wave():
    t = np.arange(2000) / 100.0
    y = np.sign(np.sin(2 * np.pi * 1.3 * t))
    at = [wavetrak.spectrum(t, y, nterms=n) for n in (1, 3, 5)]
    top = [p[np.argmin(abs(f - 1.3))] for f, p in at]
    # A square wave's odd harmonics hold 8/pi^2 (0.81), 0.81 + 0.09 and 0.81 + 0.09 + 0.03 of
    # its variance: 1/1, 1/9 and 1/25 of the fundamental's, times 8/pi^2.
    assert top == pytest.approx([8 / np.pi ** 2 * s for s in (1, 1 + 1 / 9, 1 + 1 / 9 + 1 / 25)],
                                abs=0.01)


T = np.arange(500) / 100.0
Y = np.sin(2 * np.pi * 5.0 * T)


@pytest.mark.parametrize("call, message", [
    (lambda d: wavetrak.fit(T, Y[:-1], [(5.0, 1.0)], 10), "differ in length"),
    # The program's reader stops at "nan": the arrays are refused rather than cut short.
    (lambda d: wavetrak.fit(T, np.where(T > 2, np.nan, Y), [(5.0, 1.0)], 10),
     "point 202 is not a finite number"),
    (lambda d: wavetrak.fit(T, Y, [(5.0, np.inf)], 10), "a band is not a finite number"),
    (lambda d: wavetrak.refine(T[::-1].copy(), Y, [(0.3, 5.0, 0.0)]), "the times must increase"),
    (lambda d: wavetrak.spectrum(T, np.where(T > 2, np.inf, Y)), "not a finite number"),
    (lambda d: wavetrak.read_record(str(d / "missing")),
     "No such file or directory|not a directory|no such"),
])
def test_errors_are_exceptions(call, message, tmp_path):
    with pytest.raises(ValueError, match=message):
        call(tmp_path)


def test_the_search_lets_other_threads_run():
    # While the search runs, this thread keeps counting. Had the search held the GIL, the count
    # could move across the call only in one switch interval (5 ms, some 50,000 counts).
    rng = np.random.default_rng(2)
    t = np.arange(20000) / 1000.0
    y = rng.standard_normal(t.size)
    state = {"count": 0, "across": None, "done": False}

    def search():
        before = state["count"]
        wavetrak.fit(t, y, [(50.0, 10.0)], 10000)
        state["across"] = state["count"] - before
        state["done"] = True

    worker = threading.Thread(target=search)
    worker.start()
    while not state["done"]:
        state["count"] += 1
    worker.join()
    assert state["across"] > 500000, state["across"]


def test_refine_channels_gives_the_numbers_of_modes_csv(tmp_path):
    shutil.copytree(os.path.join(EXAMPLES, "chain"), tmp_path / "chain")
    root = tmp_path / "chain"
    subprocess.run([os.path.join(BUILD, "b_wavetrak")], cwd=root / "ch1", check=True,
                   stdout=subprocess.DEVNULL)
    folders = ["ch1", "ch2", "ch3", "ch4"]
    subprocess.run([os.path.join(BUILD, "b_wavetrak-refine"), "--decay", "--channels"] + folders,
                   cwd=root, check=True, stdout=subprocess.DEVNULL)
    reference = wavetrak.read_record(str(root / "ch1"))
    records = [wavetrak.read_record(str(root / f)) for f in folders]
    pairs = [(r["t"], r["y"]) for r in records]
    result = wavetrak.refine_channels(None, pairs, reference["components"],
                                      bands=reference["bands"], decay=True)
    with open(root / "ch1" / "modes.csv") as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == 3 * 4
    for row in rows:
        mode = result["modes"][int(row["mode"]) - 1]
        entry = mode["shape"][int(row["channel"]) - 1]
        for key in ("freq_hz", "freq_hz_sd", "decay", "decay_sd", "zeta", "q", "freq_natural_hz",
                    "freq_natural_hz_sd"):
            assert mode[key] == pytest.approx(float(row[key]), rel=1e-12), key
        for key in ("amp", "amp_sd", "ratio", "ratio_sd", "adequacy"):
            assert entry[key] == pytest.approx(float(row[key]), rel=1e-12, abs=1e-300), key
        if row["phase"] == "undetermined":
            assert entry["phase"] is None and not entry["significant"]
        else:
            assert entry["phase"] == pytest.approx(float(row["phase"]), rel=1e-12, abs=1e-15)
        assert mode["significant"] == (row["mode_significant"] == "yes")
        read = wavetrak.read_modes(str(root / "ch1" / "modes.csv"))["modes"][int(row["mode"]) - 1]
        assert read["freq_hz"] == float(row["freq_hz"])
        assert read["shape"][int(row["channel"]) - 1]["ratio"] == float(row["ratio"])
        assert read["shape"][int(row["channel"]) - 1]["adequacy"] == float(row["adequacy"])
    with open(root / "ch1" / "mac.csv") as f:
        mac = np.array([[float(x) for x in r[1:]] for r in list(csv.reader(f))[1:]])
    assert np.allclose(result["mac"], mac, rtol=1e-12, atol=1e-15)
    # The channels share their times here: Y as a matrix gives the same fit.
    matrix = wavetrak.refine_channels(records[0]["t"], np.array([r["y"] for r in records]),
                                      reference["components"], bands=reference["bands"],
                                      decay=True)
    assert matrix["modes"][0]["freq_hz"] == result["modes"][0]["freq_hz"]
    with pytest.raises(ValueError, match="channel 2"):
        wavetrak.refine_channels(None, [pairs[0], (pairs[1][0][::-1], pairs[1][1])],
                                 reference["components"])
    with pytest.raises(ValueError, match="at least two"):
        wavetrak.refine_channels(None, pairs[:1], reference["components"])
    assert [d["apparent"] for d in result["delays"]] == [False] * 4
    # A channel timed in milliseconds is refused as the program refuses it; a short one within
    # the first channel's span is fitted, as the program fits it.
    with pytest.raises(ValueError, match="channel 2: .*share a clock"):
        wavetrak.refine_channels(None, [pairs[0], (pairs[1][0] * 1000, pairs[1][1])],
                                 reference["components"], bands=reference["bands"], decay=True)
    short = [pairs[0], (pairs[1][0][:120], pairs[1][1][:120])] + pairs[2:]
    fitted = wavetrak.refine_channels(None, short, reference["components"],
                                      bands=reference["bands"], decay=True)
    for k, mode in enumerate(fitted["modes"]):
        assert abs(mode["freq_hz"] - result["modes"][k]["freq_hz"]) < 4 * mode["freq_hz_sd"]
