#!/usr/bin/python3
"""Modes from ambient vibration measured on simulated buildings (examples/building.py):
four floors moving in x and y, each y mode 2.5 % above its x twin, every mode damped 1 %, white
forces on every floor, eight accelerometers with 3 % sensor noise, sampled at 100 Hz.

  bench/ambient_building.py [RECORDS] [SECONDS]   (default 20 records of 300 s)

For each mode: how many records found it (significant, within 1 % of its frequency), the RMS
over the records of error over reported deviation for its frequency and damping ratio, the
mean and least MAC of its shape; the spurious significant modes per record; then the time
b_wavetrak-ambient takes over 8 channels of 10 minutes (the build in WAVETRAK_BUILD, default
build). Needs the module on PYTHONPATH, numpy and scipy."""

import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
import wavetrak  # noqa: E402
from building import Building  # noqa: E402

RATE = 100.0


def signed(mode):
    return np.array([e["ratio"] * (np.sign(np.cos(e["phase"])) if e["phase"] is not None else 1)
                     for e in mode["shape"]])


def main():
    records = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 300.0
    building = Building(zeta=0.01)
    fd, zeta, _, phi = building.truth()
    rows = {k: [] for k in range(len(fd))}
    spurious = []
    for seed in range(records):
        y = building.accelerations(seconds, RATE, np.random.default_rng(1000 + seed))
        modes = wavetrak.ambient(y, 1 / RATE, max_frequency=8)["modes"]
        extra, used = 0, set()
        for m in (m for m in modes if m["significant"]):
            k = int(np.argmin(np.abs(fd - m["freq_hz"])))
            s = signed(m)
            mac = (s @ phi[:, k]) ** 2 / ((s @ s) * (phi[:, k] @ phi[:, k]))
            if abs(m["freq_hz"] / fd[k] - 1) > 0.01 or mac < 0.5 or k in used:
                extra += 1
                continue
            used.add(k)
            rows[k].append(((m["freq_hz"] - fd[k]) / m["freq_hz_sd"],
                            (m["zeta"] - zeta[k]) / m["zeta_sd"], mac))
        spurious.append(extra)
    print(f"{records} records of {seconds:g} s")
    print("mode  freq_hz  found  freq err/sd  zeta err/sd  mac mean  mac least")
    for k in rows:
        x = np.array(rows[k])
        if len(x) == 0:
            print(f"{k + 1:4d} {fd[k]:8.4f} {0:6d}")
            continue
        print(f"{k + 1:4d} {fd[k]:8.4f} {len(x):6d} {np.sqrt(np.mean(x[:, 0] ** 2)):12.2f} "
              f"{np.sqrt(np.mean(x[:, 1] ** 2)):12.2f} {x[:, 2].mean():9.3f} {x[:, 2].min():10.3f}")
    print(f"spurious significant modes per record: {spurious}")

    build = os.environ.get("WAVETRAK_BUILD", "build")
    y = building.accelerations(600, RATE, np.random.default_rng(1))
    t = np.arange(y.shape[1]) / RATE
    with tempfile.TemporaryDirectory() as scratch:
        dirs = [os.path.join(scratch, f"ch{c + 1}") for c in range(len(y))]
        for d, values in zip(dirs, y):
            wavetrak.write_record(d, t, values)
        for args in (["--max-frequency", "8"], []):
            start = time.perf_counter()
            subprocess.run([os.path.join(build, "b_wavetrak-ambient"), *args, "--channels", *dirs],
                           check=True, stdout=subprocess.DEVNULL)
            print(f"b_wavetrak-ambient {' '.join(args) or '(every frequency)'} over 8 channels "
                  f"of 10 minutes at 100 Hz: {time.perf_counter() - start:.2f} s")


if __name__ == "__main__":
    main()
