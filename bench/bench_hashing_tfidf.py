"""Hashed TF-IDF against scikit-learn's HashingVectorizer + TfidfTransformer."""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import _vesk_backend_native as vesk  # noqa: E402
from corpus import documents  # noqa: E402


def timed(fn, repeat):
    """Median wall time of `repeat` runs and the last result."""
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return sorted(times)[len(times) // 2], result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="5,000 documents")
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--ngram", type=int, nargs=2, default=(1, 3))
    ap.add_argument("--n-features", type=int, default=2**20)
    ap.add_argument("--repeat", type=int, default=3, help="runs of ours; the median is shown")
    args = ap.parse_args()
    n = 5_000 if args.quick else args.docs
    lo, hi = args.ngram
    nf = args.n_features
    docs = documents(n)
    print(f"corpus: {n} documents, {sum(map(len, docs)) / n:.0f} characters on average, char n-grams {lo}..{hi}, "
          f"n_features {nf}")

    from sklearn.feature_extraction.text import HashingVectorizer, TfidfTransformer

    hashing = HashingVectorizer(analyzer="char", ngram_range=(lo, hi), n_features=nf, alternate_sign=False,
                                norm=None, lowercase=False, dtype=np.float32)
    fitted = TfidfTransformer()
    t_peer_fit, peer_x = timed(lambda: fitted.fit_transform(hashing.transform(docs)), 1)
    t_peer_idf, _ = timed(lambda: fitted.transform(hashing.transform(docs)), 1)
    t_fit, (data, _, _, _, _, idf) = timed(lambda: vesk.hashing_tfidf_csr(docs, "char", lo, hi, nf), args.repeat)
    t_idf, _ = timed(lambda: vesk.hashing_tfidf_csr_with_idf(docs, "char", lo, hi, nf, idf), args.repeat)

    print(f"{'step':<14}{'scikit-learn s':>16}{'vesk s':>10}{'speed-up':>10}")
    print(f"{'computed idf':<14}{t_peer_fit:>16.3f}{t_fit:>10.3f}{t_peer_fit / t_fit:>9.1f}x")
    print(f"{'given idf':<14}{t_peer_idf:>16.3f}{t_idf:>10.3f}{t_peer_idf / t_idf:>9.1f}x")
    print(f"stored entries: scikit-learn {peer_x.nnz}, vesk {len(data)} (bucket collisions differ)")


if __name__ == "__main__":
    main()
