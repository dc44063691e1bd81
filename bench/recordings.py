#!/usr/bin/python3
"""The documented path for damped modes on real recordings of struck and plucked instruments.

    recordings.py BUILD [--bank SF2] [--only NAME ...] [--keep DIR]

Each recording is a sample of Debian's musescore-general-soundfont-lossless bank (MIT licence),
its first 2.5 s at most, taken through `b_wavetrak-import X.wav --propose auto --decay -o D`,
`b_wavetrak` and `b_wavetrak-refine --decay D`. A Markdown table gives, for each: the points, where
the ring-down was taken from, the steps' times, whether each exited 0 (the refinement converged),
whether the record's strongest spectral line and its fundamental (the sample's root key, at the
octave whose peak is strongest, where the spectrum holds it at 1 % of the strongest or more) are
significant components (a component whose frequency drifts, where its quarters put it), how
many components are significant, and any significant component that
dies within a cycle (Q below 1) or exceeds 1.5 times the record's largest excursion. The spectrum
is the record's own (numpy's FFT of the Hann-windowed b.in), independent of the programs."""

import argparse
import csv
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soundfont  # noqa: E402

BANK = "/usr/share/sounds/sf2/MuseScore_General_Full.sf2"
RECORDINGS = [  # name, the bank's sample
    ("glockenspiel", "Glocken C8"),
    ("marimba", "Marimba C4"),
    ("xylophone", "Xylophone C6"),
    ("vibraphone", "Vibraphone A4"),
    ("tubular bell", "Tubular Bells C7"),
    ("celesta", "Celesta C5"),
    ("kalimba", "Kalimba G4"),
    ("steel drum", "Steel Drum C6"),
    ("timpani", "Timpani 1"),
    ("harp", "Harp C#4"),
    ("piano", "Piano MF C4(L)"),
    ("steel guitar", "Steel Gtr A3"),
]
SECONDS = 2.5


def write_wav(path, samples, rate):
    import wave
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.asarray(samples, dtype="<i2").tobytes())


def spectrum_peaks(t, y):
    """The record's spectral peaks (Hz, amplitude), strongest first."""
    n = len(y)
    dt = (t[-1] - t[0]) / (n - 1)
    amp = np.abs(np.fft.rfft((y - y.mean()) * np.hanning(n), 8 * n))
    hz = np.fft.rfftfreq(8 * n, dt)
    k = np.flatnonzero((amp[1:-1] > amp[:-2]) & (amp[1:-1] >= amp[2:])) + 1
    k = k[np.argsort(-amp[k])]
    return hz[k], amp[k]


def fundamental(key_hz, hz, amp):
    """The octave of the root key whose peak is strongest, where it is 1 % of the strongest."""
    best = None
    for octave in (-2, -1, 0, 1, 2):
        f = key_hz * 2.0 ** octave
        near = np.abs(hz - f) < 0.03 * f
        if near.any():
            j = np.flatnonzero(near)[np.argmax(amp[near])]
            if best is None or amp[j] > amp[best]:
                best = j
    return hz[best] if best is not None and amp[best] >= 0.01 * amp[0] else None


def significant_rows(path):
    rows = []
    with open(path) as f:
        for row in csv.DictReader(f):
            if not row["component"].isdigit():
                continue
            note = row["note"]
            if "not significant" in note or "unrated" in note or "undetermined" in note:
                continue
            comp = {k: float(row[k]) for k in ("amp", "freq_hz", "decay")}
            # A line whose frequency drifts is where the quarters put it.
            drift = re.search(r"its frequency drifts \(([-+.e\d]+) Hz in the record's first "
                              r"quarter, ([-+.e\d]+) in its last\)", note)
            comp["drift"] = tuple(sorted(map(float, drift.groups()))) if drift else None
            rows.append(comp)
    return rows


def run(command, cwd):
    start = time.monotonic()
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    return done, time.monotonic() - start


def one(build, name, sample, headers, smpl, work):
    h = next(x for x in headers if x["name"] == sample)
    end = min(h["end"], h["start"] + int(SECONDS * h["rate"]))
    wav = os.path.join(work, name.replace(" ", "_") + ".wav")
    write_wav(wav, smpl[h["start"]:end], h["rate"])
    folder = wav[:-4]
    imported, t_import = run([os.path.join(build, "b_wavetrak-import"), wav, "--propose", "auto",
                              "--decay", "-o", folder], work)
    row = {"name": name, "rate": h["rate"], "t_import": t_import, "import": imported.returncode}
    if imported.returncode != 0:
        row["error"] = imported.stderr.strip().splitlines()[-1:]
        return row
    with open(os.path.join(folder, "transcript.txt"), "w") as out:
        started = time.monotonic()
        searched = subprocess.run([os.path.join(build, "b_wavetrak")], cwd=folder, stdout=out)
        row["t_search"] = time.monotonic() - started
    row["search"] = searched.returncode
    refined, row["t_refine"] = run([os.path.join(build, "b_wavetrak-refine"), "--decay", folder],
                                   work)
    row["refine"] = refined.returncode
    row["converged"] = "did not converge" not in refined.stdout + refined.stderr
    data = np.loadtxt(os.path.join(folder, "b.in"))
    t, y = data[:, 0], data[:, 1]
    row["points"], row["start"] = len(t), t[0]
    excursion = np.max(np.abs(y - y.mean()))
    hz, amp = spectrum_peaks(t, y)
    resolution = 1.0 / (t[-1] - t[0])
    comps = significant_rows(os.path.join(folder, "refined.csv")) if refined.returncode == 0 else []
    row["significant"] = len(comps)

    def found(f):
        reach = max(2 * resolution, 0.005 * f)
        return any(abs(c["freq_hz"] - f) <= reach or
                   (c["drift"] and c["drift"][0] - reach <= f <= c["drift"][1] + reach)
                   for c in comps)

    row["strongest"] = hz[0]
    row["strongest_found"] = found(hz[0])
    key_hz = 440.0 * 2.0 ** ((h["key"] - 69 - h["correction"] / 100.0) / 12.0)
    f0 = fundamental(key_hz, hz, amp)
    row["fundamental"] = f0
    row["fundamental_found"] = f0 is None or found(f0)
    row["bad"] = [c for c in comps if c["decay"] > np.pi * c["freq_hz"] or c["amp"] > 1.5 * excursion]
    return row


def table(rows):
    lines = ["| recording | points | from (s) | strongest line (Hz) | fundamental (Hz) | "
             "significant | transients or artefacts | exit, converged | import + search + refine (s) |",
             "|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        if r["import"] != 0:
            lines.append(f"| {r['name']} | | | | | | | import {r['import']}: {r['error']} | "
                         f"{r['t_import']:.1f} |")
            continue
        mark = lambda ok: "" if ok else " **missed**"  # noqa: E731
        f0 = "none" if r["fundamental"] is None else f"{r['fundamental']:.1f}{mark(r['fundamental_found'])}"
        exits = f"{r['import']} {r['search']} {r['refine']}" + ("" if r["converged"] else " **not converged**")
        total = r["t_import"] + r["t_search"] + r["t_refine"]
        lines.append(f"| {r['name']} | {r['points']} | {r['start']:.4f} | {r['strongest']:.1f}"
                     f"{mark(r['strongest_found'])} | {f0} | {r['significant']} | {len(r['bad'])} | "
                     f"{exits} | {r['t_import']:.1f} + {r['t_search']:.1f} + {r['t_refine']:.1f} = {total:.1f} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--bank", default=BANK)
    parser.add_argument("--only", nargs="*")
    parser.add_argument("--keep", help="a folder to leave the records in")
    args = parser.parse_args()
    if not os.path.exists(args.bank):
        sys.exit(f"{args.bank}: missing; apt-get install -y musescore-general-soundfont-lossless")
    smpl, headers = soundfont.read_bank(args.bank)
    work = args.keep or tempfile.mkdtemp()
    os.makedirs(work, exist_ok=True)
    rows = []
    for name, sample in RECORDINGS:
        if args.only and name not in args.only:
            continue
        rows.append(one(os.path.abspath(args.build), name, sample, headers, smpl, work))
        print(table(rows[-1:]).splitlines()[-1], file=sys.stderr, flush=True)
    print(table(rows))


if __name__ == "__main__":
    main()
