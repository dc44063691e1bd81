"""Points with a standard deviation each: the weighted refinement against scipy's curve_fit, its
deviations against the spread over noise realisations, the weighted periodogram against
astropy's, and the programs' sigma.in from import to refinement. Runs the built programs in
pytest's scratch folders; WAVETRAK_BUILD names the build folder."""
import os
import subprocess

import numpy as np
import pytest

import wavetrak

BUILD = os.environ.get("WAVETRAK_BUILD", "build")
F1, F2 = 1.37, 3.1


def light_curve(rng, n=400, span=30.0):
    # Uneven times, the noise rising twentyfold along the record, two tones and an offset.
    t = np.sort(rng.uniform(0, span, n))
    dy = 0.05 * 20 ** (t / span)
    y = (0.3 + np.sin(2 * np.pi * F1 * t - 0.4) + 0.4 * np.sin(2 * np.pi * F2 * t + 1.0) +
         rng.normal(0, dy))
    return t, y, dy


def two_tones(t, offset, a1, f1, p1, a2, f2, p2):
    return offset + a1 * np.sin(2 * np.pi * f1 * t - p1) + a2 * np.sin(2 * np.pi * f2 * t - p2)


def test_weighted_fit_is_scipys_with_its_absolute_deviations():
    optimize = pytest.importorskip("scipy.optimize")
    rng = np.random.default_rng(1)
    t, y, dy = light_curve(rng)
    start = [dict(amp=1.0, freq_hz=F1, phase=0.4), dict(amp=0.4, freq_hz=F2, phase=-1.0)]
    r = wavetrak.refine(t, y, start, dy=dy)
    c = r["components"]
    p0 = [0.3, 1.0, F1, 0.4, 0.4, F2, -1.0]
    popt, pcov = optimize.curve_fit(two_tones, t, y, p0=p0, sigma=dy, absolute_sigma=True,
                                    xtol=1e-13, ftol=1e-13, gtol=1e-13)
    ours = [r["offset"], c[0]["amp"], c[0]["freq_hz"], c[0]["phase"], c[1]["amp"],
            c[1]["freq_hz"], c[1]["phase"]]
    sds = [r["offset_sd"]] + [x[k] for x in c for k in ("amp_sd", "freq_hz_sd", "phase_sd")]
    popt[3] %= 2 * np.pi
    popt[6] %= 2 * np.pi
    # The same optimum (the refinement stops where chi2 could fall by less than 1e-3, within
    # some 1e-3 of a deviation) and the same deviations (within 5 %).
    assert np.all(np.abs(np.array(ours) - popt) < 1e-2 * np.sqrt(np.diag(pcov)))
    assert np.array(sds) == pytest.approx(np.sqrt(np.diag(pcov)), rel=0.05)
    # chi2 as the sigmas give it (within the 1e-3 the stop allows); the noise factor says how
    # far the scatter departs from them.
    chi2 = np.sum(((y - two_tones(t, *popt)) / dy) ** 2)
    assert r["chi2"] == pytest.approx(chi2, abs=1e-3)
    assert c[0]["noise_factor"] == pytest.approx(np.sqrt(r["chi2"] / (t.size - 7)), rel=1e-12)
    assert c[0]["significant"] and c[1]["significant"]


@pytest.mark.statistical
def test_weighted_deviations_are_honest_where_the_noise_varies_twentyfold():
    # Over realisations, each parameter's error over its deviation has a spread near 1
    # (0.8 to 1.25 over 300 records: the spread of 300 normal draws is within 0.12 of 1 at
    # 3 sd), and the weights make the frequency better known than the unweighted fit does.
    rng = np.random.default_rng(7)
    errors = {"freq": [], "amp": [], "phase": [], "offset": []}
    weighted_sd, unweighted_spread = [], []
    for _ in range(300):
        t, y, dy = light_curve(rng, n=300)
        start = [dict(amp=1.0, freq_hz=F1, phase=0.4), dict(amp=0.4, freq_hz=F2, phase=-1.0)]
        r = wavetrak.refine(t, y, start, dy=dy)
        c = r["components"][0]
        errors["freq"].append((c["freq_hz"] - F1) / c["freq_hz_sd"])
        errors["amp"].append((c["amp"] - 1.0) / c["amp_sd"])
        errors["phase"].append(np.angle(np.exp(1j * (c["phase"] - 0.4))) / c["phase_sd"])
        errors["offset"].append((r["offset"] - 0.3) / r["offset_sd"])
        weighted_sd.append(c["freq_hz_sd"])
        unweighted_spread.append(wavetrak.refine(t, y, start)["components"][0]["freq_hz"] - F1)
    for name, z in errors.items():
        assert 0.8 < np.std(z) < 1.25, name
    assert np.std(unweighted_spread) > 1.5 * np.mean(weighted_sd)


def test_weighted_periodogram_is_astropys_at_its_peaks():
    astropy = pytest.importorskip("astropy.timeseries")
    rng = np.random.default_rng(4)
    t, y, dy = light_curve(rng)
    f, power = wavetrak.spectrum(t, y, dy=dy)
    peaks = [j for j in range(1, f.size - 1) if power[j - 1] < power[j] >= power[j + 1]]
    peaks = sorted(peaks, key=lambda j: -power[j])[:5]
    expected = astropy.LombScargle(t, y, dy).power(f[peaks], method="cython")
    assert power[peaks] == pytest.approx(expected, rel=1e-9, abs=1e-12)
    assert f[peaks[0]] == pytest.approx(F1, abs=0.01)


def noisy_light_curve(rng, amp=0.0, n=400, span=100.0, hz=1.3):
    # Noise alone (or one weak tone) whose sigma rises twentyfold along the record.
    t = np.sort(rng.uniform(0, span, n))
    dy = 0.05 * 20 ** (t / span)
    return t, amp * np.sin(2 * np.pi * hz * t + 0.3) + rng.normal(0, dy), dy


# The misfit finder reads the points alike: on a few of these records it words a stretch of the
# noisy end as a misfit.
@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.statistical
def test_weighted_proposals_false_alarm_rule_holds_on_noise():
    # The highest peak's false-alarm probability, weighted, over 1000 records of noise alone:
    # at most as often below a level as the level says (3 sd of the count allowed), and no more
    # cautious than the rule for points alike is (a third of the level at least from 0.05 on).
    # Measured at 0.008, 0.024, 0.049 for 0.01, 0.05, 0.1 over 2000 records (the rule for points
    # alike: 0.002, 0.017, 0.026). With 'auto', a line proposed in at most 1 % of the records.
    rng = np.random.default_rng(5)
    faps, auto = [], 0
    for r in range(1000):
        t, y, dy = noisy_light_curve(rng)
        faps.append(wavetrak.propose(t, y, 1, dy=dy)[0]["fap"])
        if r < 300:
            auto += len(wavetrak.propose(t, y, "auto", dy=dy)) > 0
    faps = np.array(faps)
    for level in (0.01, 0.05, 0.1):
        share = np.mean(faps <= level)
        assert share <= level + 3 * np.sqrt(level * (1 - level) / faps.size), level
        assert level < 0.05 or share >= level / 3, level
    assert auto <= 3 + 3 * np.sqrt(3)


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.statistical
def test_weighted_lines_stand_against_the_noise_near_them():
    # Where the residual holds more than the sigmas say near a frequency, a line there must stand
    # out against that noise, not against the sigmas'. A random walk (red noise) under white
    # noise of sigmas rising twentyfold: lines proposed, or called significant by the weighted
    # refinement of three forced ones, in 1 and 7 of 30 records (against the sigmas alone: 26
    # and 28 of 30; the points alike: 2 and 4; against the noise within 10/T_w of each line, 8
    # and 11). A line drifting 1.3 -> 1.4 Hz: a line outside the drift (its skirt) in 0 of 30
    # (18 of 30; the points alike: 1; within 10/T_w: 3).
    rng = np.random.default_rng(4)
    walk = refined = skirt = 0
    for _ in range(20):
        t = np.sort(rng.uniform(0, 100, 600))
        dy = 0.05 * 20 ** (t / 100)
        y = np.cumsum(rng.normal(0, 0.05, t.size))
        y = y - y.mean() + rng.normal(0, dy)
        walk += len(wavetrak.propose(t, y, "auto", dy=dy)) > 0
        start = [dict(amp=line["amplitude"], freq_hz=line["centre"], phase=0.0)
                 for line in wavetrak.propose(t, y, 3, dy=dy)]
        components = wavetrak.refine(t, y, start, dy=dy)["components"]
        refined += any(c["significant"] for c in components)
        t = np.sort(rng.uniform(0, 100, 800))
        dy = 0.05 * 20 ** (t / 100)
        y = np.sin(2 * np.pi * (1.3 * t + 0.0005 * t * t)) + rng.normal(0, dy)
        lines = wavetrak.propose(t, y, "auto", dy=dy)
        skirt += any(not 1.28 <= line["centre"] <= 1.42 for line in lines)
    assert walk <= 3 and refined <= 8 and skirt <= 3


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_weighted_proposal_takes_the_line_not_its_daily_aliases():
    # Nights apart: 8 points in the first 0.3 of each of 60 days, sigmas rising twentyfold, a
    # tone at 0.37 cycles/day. The weighted proposal takes the tone alone, never one of its
    # aliases 0.37 + n (a scan against the noise near each peak took 1.37, 2.63, 3.37 ...).
    rng = np.random.default_rng(11)
    for _ in range(10):
        t = np.sort(np.concatenate([d + rng.uniform(0, 0.3, 8) for d in range(60)]))
        dy = 0.05 * 20 ** (t / 60)
        y = 0.5 * np.sin(2 * np.pi * 0.37 * t) + rng.normal(0, dy)
        centres = [line["centre"] for line in wavetrak.propose(t, y, "auto", dy=dy)]
        assert len(centres) == 1 and abs(centres[0] - 0.37) < 0.005, centres


@pytest.mark.statistical
def test_weighted_proposal_finds_a_tone_where_the_points_alike_hide_it():
    # A tone of amplitude 0.06 where sigma runs from 0.05 to 1: weighted it stands at S/N 5 or
    # so and is proposed in most records (85 of 100 measured); with the points alike the
    # noisy end drowns it (none of 100).
    rng = np.random.default_rng(2)
    weighted = alike = 0
    for _ in range(40):
        t, y, dy = noisy_light_curve(rng, amp=0.06)
        found = [abs(line["centre"] - 1.3) < 0.01 for line in wavetrak.propose(t, y, "auto", dy=dy)]
        weighted += any(found)
        alike += any(abs(line["centre"] - 1.3) < 0.01 for line in wavetrak.propose(t, y, "auto"))
    assert weighted >= 32 and alike <= 4


@pytest.mark.parametrize("dy, message", [
    (np.zeros(5), r"dy\[0\] is 0"),
    (-np.ones(5), r"dy\[0\] is -1"),
    (np.full(5, np.nan), "positive number"),
    (np.full(5, np.inf), "positive number"),
    (np.full(5, 1e-200), "positive number"),
    (np.ones(4), "4 numbers for 5 points"),
])
def test_bad_sigmas_are_refused(dy, message):
    t = np.arange(5.0)
    with pytest.raises(ValueError, match=message):
        wavetrak.refine(t, np.sin(t), [dict(amp=1.0, freq_hz=0.2, phase=0.0)], dy=dy)
    with pytest.raises(ValueError, match=message):
        wavetrak.spectrum(t, np.sin(t), dy=dy)
    with pytest.raises(ValueError, match=message):
        wavetrak.propose(t, np.sin(t), 1, dy=dy)


def run(program, *args, cwd, check=True):
    return subprocess.run([os.path.join(BUILD, program), *args], cwd=cwd, capture_output=True,
                          text=True, check=check)


def test_import_writes_sigma_in_and_the_programs_weigh_by_it(tmp_path):
    rng = np.random.default_rng(5)
    t, y, dy = light_curve(rng)
    with open(tmp_path / "lc.csv", "w") as out:
        out.write("time,mag,err\n")
        out.writelines(f"{a!r},{b!r},{c!r}\n" for a, b, c in zip(t, y, dy))
    run("b_wavetrak-import", "lc.csv", "--time", "time", "--value", "mag", "--sigma", "err",
        "--propose", "2", "-o", "r", cwd=tmp_path)
    record = tmp_path / "r"
    run("b_wavetrak", cwd=record)
    said = run("b_wavetrak-refine", cwd=record).stdout
    assert "1/sigma^2 of sigma.in" in said
    # The program's numbers are the module's with dy.
    fit = wavetrak.read_record(str(record))
    assert fit["dy"].tolist() == dy.tolist()
    rows = (record / "refined.csv").read_text().splitlines()
    assert "sigma.in:" in rows[1]
    module = wavetrak.refine(fit["t"], fit["y"], fit["start"], bands=fit["bands"], dy=dy)
    first = rows[1].split(",")
    assert float(first[3]) == module["components"][0]["freq_hz"]
    assert float(first[4]) == module["components"][0]["freq_hz_sd"]
    # The spectrum is the weighted periodogram; what weighs every point alike says so.
    said = run("b_wavetrak-spectrum", cwd=record).stdout
    assert "each point weighted by 1/sigma^2 of sigma.in" in said
    f, power = wavetrak.spectrum(fit["t"], fit["y"], dy=dy)
    assert np.loadtxt(record / "spectrum.out")[:, 1] == pytest.approx(power, rel=1e-7, abs=1e-12)
    # The proposal weighs the points too, and says so: its bands are the module's with dy.
    proposal = run("b_wavetrak-spectrum", "--propose", "2", cwd=record)
    assert "each point weighted by 1/sigma^2 of" in proposal.stderr
    proposed = [float(row.split()[0]) for row in proposal.stdout.splitlines()[2:]]
    lines = wavetrak.propose(fit["t"], fit["y"], 2, dy=dy)
    assert sorted(proposed) == pytest.approx(sorted(x["centre"] for x in lines), rel=1e-6)
    # A sigma.in that no longer fits b.in is refused with what to do; the earlier refined.csv
    # no longer belongs to its inputs.
    (record / "sigma.in").write_text("0.1\n" * 5)
    refused = run("b_wavetrak-refine", cwd=record, check=False)
    assert refused.returncode == 1
    assert "holds 5 standard deviations for the 400 points of b.in" in refused.stderr
    (record / "sigma.in").write_text("0.1\n" * 399 + "-1\n")
    refused = run("b_wavetrak-refine", cwd=record, check=False)
    assert refused.returncode == 1 and "line 400: -1 is not a standard deviation" in refused.stderr
    # Imported again without --sigma, the folder keeps no sigmas of the record before.
    run("b_wavetrak-import", "lc.csv", "--time", "time", "--value", "mag", "--force", "-o", "r",
        cwd=tmp_path)
    assert not (record / "sigma.in").exists()


def test_the_track_weighs_each_window_by_the_sigmas(tmp_path):
    # A tone drifting slowly, every other point ten times noisier: weighted, each window's
    # frequency is honest over the windows and better known than with the points alike; the
    # program with sigma.in gives the module's numbers, and a sigma.in short of b.in is refused.
    rng = np.random.default_rng(6)
    t = np.arange(24000) / 200.0
    dy = np.where(np.arange(t.size) % 2 == 0, 0.1, 1.0)
    f = 5.0 + 0.002 * t
    y = np.sin(2 * np.pi * (5.0 * t + 0.001 * t ** 2)) + rng.normal(0, dy)
    start = [dict(amp=1.0, freq_hz=5.0, phase=0.0)]
    weighted = wavetrak.track(t, y, start, window=4.0, step=4.0, dy=dy)
    alike = wavetrak.track(t, y, start, window=4.0, step=4.0)
    z = (weighted["freq"][:, 0] - np.interp(weighted["t_mid"], t, f)) / weighted["freq_sd"][:, 0]
    assert z.size == 30 and 0.6 < np.sqrt(np.mean(z ** 2)) < 1.4
    assert np.median(alike["freq_sd"][:, 0]) > 2.0 * np.median(weighted["freq_sd"][:, 0])
    wavetrak.write_record(str(tmp_path), t, y, [(5.1, 0.5)], 300)
    (tmp_path / "sigma.in").write_text("".join(f"{s!r}\n" for s in dy))
    run("b_wavetrak-track", "--window", "4", "--step", "4", cwd=tmp_path)
    with open(tmp_path / "track.csv") as f_in:
        heading = f_in.readline()
        rows = [line.split(",") for line in f_in.readlines()[1:]]
    assert "each point weighted by 1/sigma^2 of sigma.in" in heading and "sigma.in:" in heading
    from_bands = wavetrak.track(t, y, None, window=4.0, step=4.0, bands=[(5.1, 0.5)], dy=dy)
    assert [float(r[4]) for r in rows] == pytest.approx(from_bands["freq"][:, 0], rel=1e-12)
    # The first window's proposal weighs its points too (a sigma.in short of that window is
    # refused as the track refuses it).
    run("b_wavetrak-track", "--window", "4", "--step", "4", "--propose", "1", cwd=tmp_path)
    heading = (tmp_path / "track.csv").read_text().splitlines()[0]
    assert "the lines proposed in the first window" in heading and "1/sigma^2" in heading
    (tmp_path / "sigma.in").write_text("0.5\n" * 100)
    for args in ((), ("--propose", "1")):
        refused = run("b_wavetrak-track", "--window", "4", *args, cwd=tmp_path, check=False)
        assert refused.returncode == 1
        assert "sigma.in holds 100 standard deviations, where b.in has" in refused.stderr
    (tmp_path / "sigma.in").write_text("0.5\n" * 24001)
    refused = run("b_wavetrak-track", "--window", "4", cwd=tmp_path, check=False)
    assert refused.returncode == 1
    assert "sigma.in holds 24001 standard deviations, where b.in has 24000 points:" in refused.stderr
