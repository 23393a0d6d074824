"""ohe_transform_csr against scikit-learn's OneHotEncoder.transform (fitted on
the same integer categories) and against a vectorised NumPy construction of
the same CSR arrays."""
import argparse
import os
import statistics
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import _vesk_backend_native as vesk  # noqa: E402

CASES = [
    # rows, input columns, categories per column, drop, share of missing codes
    (1_000_000, 10, 20, False, 0.0),
    (1_000_000, 10, 20, True, 0.0),
    (5_000_000, 3, 100, False, 0.0),
    (200_000, 50, 10, True, 0.0),
    (1_000_000, 10, 20, True, 0.05),
]
QUICK = [(200_000, 10, 20, False, 0.0), (200_000, 10, 20, True, 0.05)]


def numpy_ohe(codes, n_cats, drop_idx):
    """The CSR arrays built with whole-array NumPy operations."""
    c = np.stack(codes, axis=1)
    widths = np.array([k - (d is not None) for k, d in zip(n_cats, drop_idx)], dtype=np.int64)
    offsets = np.concatenate([[0], np.cumsum(widths)[:-1]]).astype(np.int32)
    drop = np.array([-1 if d is None else d for d in drop_idx], dtype=np.int32)
    cols = c + offsets
    cols -= (c > drop) & (drop >= 0)
    keep = (c >= 0) & (c != drop)
    n = c.shape[0]
    if keep.all():
        indices = cols.ravel()
        indptr = np.arange(0, n * c.shape[1] + 1, c.shape[1], dtype=np.int64)
    else:
        indices = cols[keep]
        indptr = np.zeros(n + 1, dtype=np.int64)
        np.cumsum(keep.sum(axis=1), out=indptr[1:])
    return np.ones(indices.size, dtype=np.float32), indices, indptr


def median_time(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    cases = QUICK if args.quick else CASES
    repeat = 3 if args.quick else args.repeat

    from sklearn.preprocessing import OneHotEncoder

    pool = os.environ.get("PLIMO_VESK_THREADS") or "default pool"
    print(f"ohe_transform_csr, median of {repeat} (scikit-learn: 1 run), {len(os.sched_getaffinity(0))} cores, "
          f"PLIMO_VESK_THREADS={pool}")
    print(f"{'rows':>9}{'cols':>5}{'cats':>5}{'drop':>5}{'miss':>5}{'sklearn ms':>12}{'numpy ms':>10}"
          f"{'vesk ms':>9}{'sklearn/vesk':>14}{'numpy/vesk':>12}")
    rng = np.random.default_rng(0)
    for n, m, k, drop, missing in cases:
        codes = [rng.integers(0, k, n).astype(np.int32) for _ in range(m)]
        if missing:
            for c in codes:
                c[rng.random(n) < missing] = -1
        n_cats = [k] * m
        drop_idx = [1 if drop else None for _ in range(m)]

        encoder = OneHotEncoder(
            categories=[np.arange(k)] * m,
            drop=np.array(drop_idx) if drop else None,
            handle_unknown="ignore",
            dtype=np.float32,
            sparse_output=True,
        ).fit(np.zeros((1, m), dtype=np.int32))
        x = np.stack(codes, axis=1)

        ours = vesk.ohe_transform_csr(codes, n_cats, drop_idx)
        mine = numpy_ohe(codes, n_cats, drop_idx)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # missing codes are unknown categories there
            t = time.perf_counter()
            ref = encoder.transform(x).tocsr()
            t_sklearn = time.perf_counter() - t
        for a, b, c in zip(ours[:3], mine, (ref.data, ref.indices, ref.indptr)):
            assert np.array_equal(a, b) and np.array_equal(a, c)
        del ours, mine, ref

        t_numpy = median_time(lambda: numpy_ohe(codes, n_cats, drop_idx), repeat)
        t_vesk = median_time(lambda: vesk.ohe_transform_csr(codes, n_cats, drop_idx), repeat)
        print(f"{n:>9}{m:>5}{k:>5}{'yes' if drop else 'no':>5}{missing:>5.0%}{t_sklearn * 1e3:>12.1f}"
              f"{t_numpy * 1e3:>10.1f}{t_vesk * 1e3:>9.1f}{t_sklearn / t_vesk:>13.1f}x{t_numpy / t_vesk:>11.1f}x")


if __name__ == "__main__":
    main()
