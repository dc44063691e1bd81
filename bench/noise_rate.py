#!/usr/bin/env python3
# How often --propose auto proposes a line in pure Gaussian noise (300 records of 16,000 even
# and of 3,000 uneven points). Usage: PYTHONPATH=build/python /usr/bin/python3 bench/noise_rate.py
import sys, numpy as np

import wavetrak as w
rng = np.random.default_rng(2026)
n = 300
e = sum(len(w.propose(np.arange(16000)/8000.0, rng.standard_normal(16000), 'auto')) > 0 for _ in range(n))
u = sum(len(w.propose(np.sort(rng.uniform(0, 30, 3000)), rng.standard_normal(3000), 'auto')) > 0 for _ in range(n))
print(f'noise records with a proposed line: even 16,000 points {e} of {n}; uneven 3,000 points {u} of {n}')
