"""csr_to_dense against scipy's csr_matrix.toarray() and against the memory
floor: a zero-filled allocation of the same size written once
(np.zeros followed by fill)."""
import argparse
import os
import statistics
import sys
import time

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(__file__))
import _vesk_backend_native as vesk  # noqa: E402

CASES = [
    # rows, cols, density
    (1_000, 1_000, 0.02),
    (4_000, 1_000, 0.02),
    (200_000, 100, 0.1),
    (20_000, 2_000, 0.01),
    (100_000, 1_000, 0.05),
    (2_000, 50_000, 0.002),
]
QUICK = CASES[:4]


def median_time(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
        del result
    return statistics.median(times)


def floor(shape):
    a = np.zeros(shape, dtype=np.float32)
    a.fill(1.0)
    return a


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--repeat", type=int, default=15)
    args = ap.parse_args()
    cases = QUICK if args.quick else CASES
    repeat = 5 if args.quick else args.repeat
    pool = os.environ.get("PLIMO_VESK_THREADS") or "default pool"
    print(f"csr_to_dense, median of {repeat}, {len(os.sched_getaffinity(0))} cores, PLIMO_VESK_THREADS={pool}")
    print(f"{'shape':>16}{'MB':>7}{'nnz':>10}{'floor ms':>10}{'scipy ms':>10}{'vesk ms':>9}"
          f"{'vesk/floor':>12}{'scipy/vesk':>12}")
    for rows, cols, density in cases:
        m = sp.random(rows, cols, density=density, format="csr", dtype=np.float32, random_state=0)
        data, indices, indptr = m.data, m.indices.astype(np.int32), m.indptr.astype(np.int64)
        ours = vesk.csr_to_dense(data, indices, indptr, rows, cols)
        assert np.array_equal(ours, m.toarray())
        del ours
        t_floor = median_time(lambda: floor((rows, cols)), repeat)
        t_scipy = median_time(m.toarray, repeat)
        t_vesk = median_time(lambda: vesk.csr_to_dense(data, indices, indptr, rows, cols), repeat)
        print(f"{rows:>8}x{cols:<7}{rows * cols * 4 / 1e6:>7.0f}{m.nnz:>10}{t_floor * 1e3:>10.2f}"
              f"{t_scipy * 1e3:>10.2f}{t_vesk * 1e3:>9.2f}{t_vesk / t_floor:>12.2f}{t_scipy / t_vesk:>11.2f}x")


if __name__ == "__main__":
    main()
