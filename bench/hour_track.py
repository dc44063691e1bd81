#!/usr/bin/env python3
# An hour at 1 kHz (3.6 million points) with two slowly drifting tones, tracked with 10 s
# windows: the time and peak memory of b_wavetrak-track, and how far its frequencies lie from
# the truth at each window's middle, in deviations.
# Tone 1: 50 Hz + 0.5 Hz sin(2 pi t / 1800 s), amplitude 1; tone 2: 120 -> 122 Hz linearly,
# amplitude 0.5; Gaussian noise 0.3. Bands 50 +- 1 and 121 +- 2.
# Usage: bench/hour_track.py BUILD_DIR [FOLDER [STEP [OPTION ...]]]   (a scratch folder, step
# 10 s; options for b_wavetrak-track, --sweep say)
import csv, math, os, random, resource, subprocess, sys, tempfile, time

build = sys.argv[1]
folder = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp()
step = sys.argv[3] if len(sys.argv) > 3 else "10"
extra = sys.argv[4:]
rate, seconds = 1000, 3600


def f1(t):
    return 50 + 0.5 * math.sin(2 * math.pi * t / 1800)


def f2(t):
    return 120 + 2 * t / seconds


os.makedirs(folder, exist_ok=True)
if not os.path.exists(os.path.join(folder, "b.in")):
    rng = random.Random(2)
    p1 = p2 = 0.0
    with open(os.path.join(folder, "b.in"), "w") as out:
        lines = []
        for i in range(rate * seconds):
            t = i / rate
            lines.append("%.3f %.6f\n" % (t, math.sin(p1) + 0.5 * math.sin(p2) + rng.gauss(0, 0.3)))
            # The phases: the integral of each frequency over the step, by the midpoint rule.
            p1 += 2 * math.pi * f1(t + 0.5 / rate) / rate
            p2 += 2 * math.pi * f2(t + 0.5 / rate) / rate
            if len(lines) == 100000:
                out.writelines(lines)
                lines.clear()
        out.writelines(lines)
    with open(os.path.join(folder, "wavetrak.in"), "w") as out:
        out.write("300\n2\n50 1\n121 2\n")

start = time.monotonic()
subprocess.run([os.path.join(build, "b_wavetrak-track"), "--window", "10", "--step", step, *extra,
                folder], check=True, stdout=subprocess.DEVNULL)
elapsed = time.monotonic() - start
peak_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
with open(os.path.join(folder, "track.csv")) as f:
    f.readline()
    rows = list(csv.DictReader(f))
z = [[], []]
for r in rows:
    k = int(r["component"]) - 1
    truth = (f1, f2)[k](float(r["t_mid"]))
    z[k].append((float(r["freq"]) - truth) / float(r["freq_sd"]))
print("b_wavetrak-track --window 10 --step %s%s: %d windows, %.1f s, peak %.0f MB"
      % (step, "".join(" " + x for x in extra), len(rows) // 2, elapsed, peak_mb))
for k in range(2):
    rms = math.sqrt(sum(x * x for x in z[k]) / len(z[k]))
    within = sum(abs(x) <= 3 for x in z[k]) / len(z[k])
    print("tone %d: error/deviation rms %.2f, within 3 deviations in %.0f %% of windows"
          % (k + 1, rms, 100 * within))
