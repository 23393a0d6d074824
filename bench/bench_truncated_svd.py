"""Randomized truncated SVD: fit and transform against scikit-learn and SciPy.

Two float32 CSR matrices: a TF-IDF matrix from the module's own tfidf_fit_csr
over CPython's pydoc topic texts, and a wider synthetic sparse matrix with a
decaying spectrum. Fit is compared with scikit-learn's
TruncatedSVD(algorithm="randomized", n_iter=5, n_oversamples=10) on the same
matrix (time, and the largest relative difference of the top-k singular
values); transform with SciPy's sparse-times-dense product by the same
components.

    python3 bench/bench_truncated_svd.py [--quick]
"""
import argparse
import os
import sys
import time

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(__file__))
import _vesk_backend_native as vesk  # noqa: E402
from corpus import documents  # noqa: E402


def median_time(fn, repeat):
    times, result = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return float(np.median(times)), result


def tfidf_matrix(n_docs):
    docs = documents(n_docs, seed=0)
    _, data, indices, indptr, n_rows, n_cols = vesk.tfidf_fit_csr(docs, "char_wb", 2, 4)
    return "TF-IDF char_wb 2..4", sp.csr_matrix((data, indices, indptr), shape=(n_rows, n_cols))


def synthetic_matrix(n_rows, n_cols, per_row, seed=0):
    """Rows drawn from a few hundred latent topics over Zipf-like columns."""
    rng = np.random.default_rng(seed)
    n_topics = 300
    topic_of_row = rng.integers(0, n_topics, n_rows)
    weights = 1.0 / np.arange(1, n_cols + 1) ** 0.8
    perm = rng.permutation(n_cols)
    cols = np.empty((n_rows, per_row), dtype=np.int64)
    for t in range(n_topics):
        rows = np.nonzero(topic_of_row == t)[0]
        shift = rng.integers(0, n_cols)
        p = np.roll(weights, shift)
        p /= p.sum()
        cols[rows] = perm[rng.choice(n_cols, size=(len(rows), per_row), p=p)]
    vals = rng.random((n_rows, per_row), dtype=np.float32) + 0.1
    x = sp.csr_matrix((vals.ravel(), cols.ravel(), np.arange(0, n_rows * per_row + 1, per_row)),
                      shape=(n_rows, n_cols), dtype=np.float32)
    x.sum_duplicates()
    return f"synthetic {per_row}/row", x


def run(name, x, k, repeat):
    from sklearn.decomposition import TruncatedSVD

    # The same float32 CSR for both; scikit-learn wants 32-bit row starts, the
    # module takes them as int64 (converted once, outside the timings).
    x = sp.csr_matrix(x, dtype=np.float32)
    x.indices = x.indices.astype(np.int32)
    x.indptr = x.indptr.astype(np.int32)
    args = (x.data, x.indices, x.indptr.astype(np.int64), x.shape[0], x.shape[1])
    n_new = max(x.shape[0] // 4, 1)
    x_new = x[np.random.default_rng(1).choice(x.shape[0], n_new, replace=False)]
    new_args = (x_new.data, x_new.indices.astype(np.int32), x_new.indptr.astype(np.int64), n_new, x.shape[1])

    ref = TruncatedSVD(n_components=k, algorithm="randomized", n_iter=5, n_oversamples=10, random_state=0)
    t_ref_fit, _ = median_time(lambda: ref.fit(x), repeat)
    t_fit, (handle, z) = median_time(lambda: vesk.truncated_svd_fit_from_csr(*args, k), repeat)

    components = ref.components_.T.astype(np.float32)
    t_ref_tr, _ = median_time(lambda: x_new @ components, repeat)
    t_tr, _ = median_time(lambda: vesk.truncated_svd_transform_from_csr(handle, *new_args), repeat)

    ours = np.linalg.norm(z.astype(np.float64), axis=0)
    rel = np.max(np.abs(ours - ref.singular_values_) / ref.singular_values_)
    print(f"\n{name}: {x.shape[0]} x {x.shape[1]}, {x.nnz} stored entries, k = {k}; transform on {n_new} rows")
    print(f"{'step':<11}{'peer':<30}{'peer s':>9}{'vesk s':>9}{'ratio':>8}")
    print(f"{'fit':<11}{'scikit-learn TruncatedSVD':<30}{t_ref_fit:>9.3f}{t_fit:>9.3f}{t_ref_fit / t_fit:>7.1f}x")
    print(f"{'transform':<11}{'SciPy CSR @ dense':<30}{t_ref_tr:>9.3f}{t_tr:>9.3f}{t_ref_tr / t_tr:>7.1f}x")
    print(f"top-{k} singular values: max relative difference to scikit-learn {rel:.2e} "
          f"(largest {ours[0]:.4f} vs {ref.singular_values_[0]:.4f})")
    return rel


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="small matrices, one run each")
    ap.add_argument("--docs", type=int, default=200_000)
    ap.add_argument("-k", type=int, default=100)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    repeat = 1 if args.quick else args.repeat
    n_docs = 20_000 if args.quick else args.docs
    print(f"randomized truncated SVD, {os.cpu_count()} cores, "
          f"PLIMO_VESK_THREADS={os.environ.get('PLIMO_VESK_THREADS', 'unset')}; times are medians of {repeat}")
    run(*tfidf_matrix(n_docs), args.k, repeat)
    rows, cols = (20_000, 100_000) if args.quick else (200_000, 1_000_000)
    run(*synthetic_matrix(rows, cols, 40), args.k, repeat)


if __name__ == "__main__":
    main()
