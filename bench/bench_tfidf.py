"""Vocabulary TF-IDF fit and transform against scikit-learn's char TfidfVectorizer."""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import _vesk_backend_native as vesk  # noqa: E402
from corpus import documents  # noqa: E402


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return min(times), result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--ngram", type=int, nargs=2, default=(1, 3))
    args = ap.parse_args()
    n = 5_000 if args.quick else args.docs
    lo, hi = args.ngram
    docs = documents(n)
    new_docs = documents(n, seed=1)
    print(f"corpus: {n} documents, {sum(map(len, docs)) / n:.0f} characters on average, char n-grams {lo}..{hi}, "
          f"{os.cpu_count()} cores")

    from sklearn.feature_extraction.text import TfidfVectorizer

    ref = TfidfVectorizer(analyzer="char", ngram_range=(lo, hi), lowercase=False, dtype=np.float32)
    t_ref_fit, ref_x = best_of(lambda: ref.fit_transform(docs), 1)
    t_ref_tr, _ = best_of(lambda: ref.transform(new_docs), 1)

    repeat = 3
    t_fit, (handle, data, *_rest, n_cols) = best_of(lambda: vesk.tfidf_fit_csr(docs, "char", lo, hi), repeat)
    t_tr, _ = best_of(lambda: vesk.tfidf_transform_csr(handle, new_docs), repeat)

    print(f"{'step':<10}{'scikit-learn s':>16}{'vesk s':>10}{'speed-up':>10}")
    print(f"{'fit':<10}{t_ref_fit:>16.3f}{t_fit:>10.3f}{t_ref_fit / t_fit:>9.1f}x")
    print(f"{'transform':<10}{t_ref_tr:>16.3f}{t_tr:>10.3f}{t_ref_tr / t_tr:>9.1f}x")
    print(f"columns: scikit-learn {ref_x.shape[1]}, vesk {n_cols}; stored entries {ref_x.nnz} / {len(data)}")


if __name__ == "__main__":
    main()
