"""Frequent-Directions fit and transform against scikit-learn's randomized TruncatedSVD.

Both reduce the same float32 TF-IDF matrix (from the module's own
tfidf_fit_csr) to k dimensions. Besides the times, one quality figure for each
embedding: the mean recall@10 of cosine nearest neighbours of sample rows
against their exact neighbours in the TF-IDF space.
"""
import argparse
import os
import sys
import time

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(__file__))
from bench_truncated_svd import tfidf_matrix  # noqa: E402

import _vesk_backend_native as vesk  # noqa: E402

NEIGHBOURS = 10


def median_time(fn, repeat):
    times, result = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return float(np.median(times)), result


def top_neighbours(sims, self_rows, count):
    """Indices of the `count` largest similarities per row, self excluded."""
    sims[np.arange(len(self_rows)), self_rows] = -np.inf
    return np.argpartition(-sims, count, axis=1)[:, :count]


def recall_at_10(x, embeddings, sample):
    """Mean recall@10 of each embedding's cosine neighbours against the exact
    ones in TF-IDF space (rows are unit length there, so cosine = dot).
    Ties count: a found row is right when its exact similarity reaches the
    10th best one (the corpus holds repeated paragraphs)."""
    normed = []
    for e in embeddings:
        e = e.astype(np.float32)
        norms = np.linalg.norm(e, axis=1, keepdims=True)
        normed.append(e / np.where(norms > 0, norms, 1))
    hits = np.zeros(len(embeddings))
    for start in range(0, len(sample), 100):
        rows = sample[start:start + 100]
        exact = (x[rows] @ x.T).toarray()
        exact[np.arange(len(rows)), rows] = -np.inf
        kth = -np.partition(-exact, NEIGHBOURS - 1, axis=1)[:, NEIGHBOURS - 1:NEIGHBOURS]
        for i, e in enumerate(normed):
            found = top_neighbours(e[rows] @ e.T, rows, NEIGHBOURS)
            found_sims = np.take_along_axis(exact, found, axis=1)
            hits[i] += np.sum(found_sims >= kth - 1e-6)
    return hits / (len(sample) * NEIGHBOURS)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="a small matrix, one run each")
    ap.add_argument("--docs", type=int, default=200_000)
    ap.add_argument("-k", type=int, default=100)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    n_docs = 20_000 if args.quick else args.docs
    k, repeat = args.k, (1 if args.quick else args.repeat)

    # The truncated-SVD benchmark's matrix, so the two reducers can be compared.
    name, x = tfidf_matrix(n_docs)
    x = sp.csr_matrix(x, dtype=np.float32)
    x.indices = x.indices.astype(np.int32)
    x.indptr = x.indptr.astype(np.int32)
    train = (x.data, x.indices, x.indptr.astype(np.int64), *x.shape)
    n_new = max(x.shape[0] // 4, 1)
    x_new = x[np.random.default_rng(1).choice(x.shape[0], n_new, replace=False)]
    new = (x_new.data, x_new.indices.astype(np.int32), x_new.indptr.astype(np.int64), n_new, x.shape[1])
    print(f"Frequent Directions vs randomized truncated SVD, {len(os.sched_getaffinity(0))} cores, "
          f"PLIMO_VESK_THREADS={os.environ.get('PLIMO_VESK_THREADS', 'unset')}; times are medians of {repeat}")
    print(f"{name}: {x.shape[0]} x {x.shape[1]}, {x.nnz} stored entries, k = {k}; transform on {n_new} rows")

    from sklearn.decomposition import TruncatedSVD

    ref = TruncatedSVD(n_components=k, algorithm="randomized", n_iter=5, n_oversamples=10, random_state=0)
    t_ref_fit, ref_emb = median_time(lambda: ref.fit_transform(x), repeat)
    t_ref_tr, _ = median_time(lambda: ref.transform(x_new), repeat)
    t_fit, (handle, fd_emb) = median_time(lambda: vesk.fd_fit_from_csr(*train, k), repeat)
    t_tr, _ = median_time(lambda: vesk.fd_transform_from_csr(handle, *new), repeat)

    print(f"{'step':<11}{'peer':<38}{'peer s':>9}{'vesk s':>9}{'ratio':>8}")
    print(f"{'fit':<11}{'TruncatedSVD.fit_transform':<38}{t_ref_fit:>9.3f}{t_fit:>9.3f}{t_ref_fit / t_fit:>7.1f}x")
    print(f"{'transform':<11}{'TruncatedSVD.transform':<38}{t_ref_tr:>9.3f}{t_tr:>9.3f}{t_ref_tr / t_tr:>7.1f}x")

    sample = np.random.default_rng(0).choice(x.shape[0], size=min(1000, x.shape[0]), replace=False)
    ref_recall, fd_recall = recall_at_10(x, [ref_emb, fd_emb], sample)
    print(f"mean recall@10 of cosine neighbours of {len(sample)} rows: "
          f"scikit-learn TruncatedSVD {ref_recall:.3f}, vesk Frequent Directions {fd_recall:.3f}")


if __name__ == "__main__":
    main()
