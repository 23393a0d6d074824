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
import _vesk_backend_native as vesk  # noqa: E402
from corpus import documents  # noqa: E402

NEIGHBOURS = 10


def timed(fn):
    t = time.perf_counter()
    result = fn()
    return time.perf_counter() - t, result


def median_time(fn, repeat):
    times, result = [], None
    for _ in range(repeat):
        t, result = timed(fn)
        times.append(t)
    return float(np.median(times)), result


def tfidf(n_docs, seed):
    docs = documents(n_docs, seed=seed)
    handle, data, indices, indptr, n_rows, n_cols = vesk.tfidf_fit_csr(docs, "char", 1, 3)
    return handle, (data, indices, indptr, n_rows, n_cols)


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
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--docs", type=int, default=200_000)
    ap.add_argument("-k", type=int, default=100)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    n_docs = 20_000 if args.quick else args.docs
    k, repeat = args.k, (1 if args.quick else args.repeat)

    model, train = tfidf(n_docs, seed=0)
    d, ind, ptr, n_rows, n_cols = train
    new_docs = documents(max(n_docs // 4, 1), seed=1)
    nd, nind, nptr, n_new, _ = vesk.tfidf_transform_csr(model, new_docs)
    new = (nd, nind, nptr, n_new, n_cols)
    x = sp.csr_matrix((d, ind, ptr), shape=(n_rows, n_cols))
    x_new = sp.csr_matrix((nd, nind, nptr), shape=(n_new, n_cols))
    print(f"TF-IDF (char 1..3): {n_rows} x {n_cols}, {x.nnz} stored entries; new rows {n_new}; k = {k}; "
          f"{os.cpu_count()} cores")

    from sklearn.decomposition import TruncatedSVD

    ref = TruncatedSVD(n_components=k, algorithm="randomized", n_iter=5, n_oversamples=10, random_state=0)
    t_ref_fit, ref_emb = timed(lambda: ref.fit_transform(x))
    t_ref_tr, _ = timed(lambda: ref.transform(x_new))

    t_fit, (handle, fd_emb) = median_time(lambda: vesk.fd_fit_from_csr(*train, k), repeat)
    t_tr, _ = median_time(lambda: vesk.fd_transform_from_csr(handle, *new), repeat)

    print(f"{'step':<11}{'scikit-learn s':>16}{'vesk FD s':>11}{'speed-up':>10}")
    print(f"{'fit':<11}{t_ref_fit:>16.3f}{t_fit:>11.3f}{t_ref_fit / t_fit:>9.1f}x")
    print(f"{'transform':<11}{t_ref_tr:>16.3f}{t_tr:>11.3f}{t_ref_tr / t_tr:>9.1f}x")

    rng = np.random.default_rng(0)
    sample = rng.choice(n_rows, size=min(1000, n_rows), replace=False)
    ref_recall, fd_recall = recall_at_10(x, [ref_emb, fd_emb], sample)
    print(f"mean recall@10 of cosine neighbours ({len(sample)} rows): "
          f"scikit-learn TruncatedSVD {ref_recall:.3f}, vesk FD {fd_recall:.3f}")


if __name__ == "__main__":
    main()
