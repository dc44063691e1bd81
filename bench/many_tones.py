#!/usr/bin/env python3
# A record folder of many tones for timing the search and the refinement of hundreds of lines:
# K tones with random amplitudes and phases at frequencies at least 2/T apart, in noise, N even
# points at 8192 samples/s, one band 0.5/T wide around each tone, 30 trials per band.
# Usage: bench/many_tones.py DIR [K [N]]   (200 tones on 65,536 points unless told)
import math, os, random, sys

folder = sys.argv[1]
k = int(sys.argv[2]) if len(sys.argv) > 2 else 200
n = int(sys.argv[3]) if len(sys.argv) > 3 else 65536
rate = 8192.0
span = n / rate
rng = random.Random(29)
step = (0.45 * rate - 20.0) / k
tones = [(rng.uniform(0.3, 1.5), 20.0 + step * (j + rng.uniform(0.2, 0.8)), rng.uniform(0, 2 * math.pi))
         for j in range(k)]
os.makedirs(folder, exist_ok=True)
with open(os.path.join(folder, 'b.in'), 'w') as out:
    for i in range(n):
        t = i / rate
        y = sum(a * math.sin(2 * math.pi * f * t - p) for a, f, p in tones) + rng.gauss(0, 0.2)
        out.write('%.9g %.9g\n' % (t, y))
with open(os.path.join(folder, 'wavetrak.in'), 'w') as out:
    out.write('30\n%d\n' % k)
    for a, f, p in tones:
        out.write('%.6f %.6f\n' % (f, 0.25 / span))
