#!/usr/bin/env python3
# Extraction speed: --propose auto (through the Python module) on 50 tones in noise from 20,000
# uneven points, or 100 tones from 100,000 even points; time, peak memory and how many tones
# were found. Usage: PYTHONPATH=build/python /usr/bin/python3 bench/extract.py uneven|even
import sys, time, resource, numpy as np

import wavetrak as w
which = sys.argv[1]
rng = np.random.default_rng(3)
if which == 'uneven':
    n, k = 20000, 50
    t = np.sort(rng.uniform(0, 100, n))
else:
    n, k = 100000, 100
    t = np.arange(n)/1000.0
f = rng.uniform(1, 0.45*n/ (t[-1]-t[0]) if which=='uneven' else 450, k)
a = rng.uniform(0.5, 2, k)
y = sum(a[j]*np.sin(2*np.pi*f[j]*t + j) for j in range(k)) + 0.5*rng.standard_normal(n)
t0 = time.time()
b = w.propose(t, y, 'auto')
dt = time.time()-t0
found = sum(1 for fj in f if min(abs(x['centre']-fj) for x in b) < 0.1/(t[-1]-t[0]))
print(which, n, 'points', k, 'tones:', len(b), 'lines,', found, 'of the tones within 0.1/T;', round(dt,1), 's; peak RSS', resource.getrusage(resource.RUSAGE_SELF).ru_maxrss//1024, 'MiB')
