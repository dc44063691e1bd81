#!/usr/bin/env python3
"""An outside timer for b_wavetrak against the straightforward program, independent of the
benchmark's own measuring: each program started fresh by Python's subprocess with its output read
through a pipe, the two by turns after one pair not counted, wall time from just before the start
to the end of the output and the exit. Prints each one's median and the median of the pairs'
ratios (the straightforward program's time over b_wavetrak's).

    wavetrak_bench --write-inputs DIR
    bench/outside_timer.py DIR B_WAVETRAK STRAIGHTFORWARD [LARGE_PAIRS [SMALL_PAIRS]]

times the large record in DIR and the small one in DIR/small (15 and 61 pairs unless told).
"""
import statistics
import subprocess
import sys
import time


def wall(program, folder):
    start = time.perf_counter()
    subprocess.run([program], cwd=folder, stdout=subprocess.PIPE, check=True)
    return time.perf_counter() - start


def alternated(first, second, folder, pairs):
    wall(first, folder)
    wall(second, folder)
    a, b = [], []
    for _ in range(pairs):
        a.append(wall(first, folder))
        b.append(wall(second, folder))
    ratios = [y / x for x, y in zip(a, b)]
    return statistics.median(a), statistics.median(b), statistics.median(ratios)


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    folder, program, straightforward = sys.argv[1:4]
    pairs = [int(x) for x in sys.argv[4:6]] + [15, 61][len(sys.argv[4:6]):]
    for name, where, count in (("large record", folder, pairs[0]),
                               ("small run", folder + "/small", pairs[1])):
        a, b, speed = alternated(program, straightforward, where, count)
        print(f"{name}, {count} pairs: b_wavetrak {a * 1e3:8.2f} ms, "
              f"straightforward {b * 1e3:8.2f} ms, speed {speed:6.2f}")


if __name__ == "__main__":
    main()
