"""Hashed TF-IDF against scikit-learn's HashingVectorizer + TfidfTransformer.

As in bench_tfidf.py, each side runs in a fresh process of its own, the two
alternating in one run: median wall time, CPU time and CPU use, peak resident
memory above the corpus, nanoseconds per n-gram window, speed-up. Both of
ours build the rows of pieces of documents in parallel on TBB's default pool;
scikit-learn's run on one thread.

  python3 bench/bench_hashing_tfidf.py            # 100,000 documents, char 1..3, 2^20 buckets
  python3 bench/bench_hashing_tfidf.py --quick    # 5,000 documents
  python3 bench/bench_hashing_tfidf.py --script cyrillic
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_tfidf import FIRST_PEAK, HEADER, corpus, measure, peak_rss, row, run_side, windows

from corpus import SCRIPTS


def worker(job):
    docs = corpus(job["docs"], 0, job["script"])
    analyzer, lo, hi, nf, repeat = job["analyzer"], job["lo"], job["hi"], job["n_features"], job["repeat"]
    base = peak_rss()
    out = {"windows": windows(docs, analyzer, lo, hi)}
    if job["side"] == "vesk":
        import _vesk_backend_native as vesk

        fit = measure(lambda: vesk.hashing_tfidf_csr(docs, analyzer, lo, hi, nf), repeat)
        idf = fit[2][5]
        out["nnz"] = len(fit[2][0])
        fit = fit[:2]
        given = measure(lambda: vesk.hashing_tfidf_csr_with_idf(docs, analyzer, lo, hi, nf, idf), repeat)[:2]
    else:
        from sklearn.feature_extraction.text import HashingVectorizer, TfidfTransformer

        hashing = HashingVectorizer(analyzer=analyzer, ngram_range=(lo, hi), n_features=nf, alternate_sign=False,
                                    norm=None, lowercase=False, dtype=np.float32)
        fitted = TfidfTransformer()
        fit = measure(lambda: fitted.fit_transform(hashing.transform(docs)), repeat)
        out["nnz"] = fit[2].nnz
        fit = fit[:2]
        given = measure(lambda: fitted.transform(hashing.transform(docs)), repeat)[:2]
    out.update(fit=fit, given=given, peak=FIRST_PEAK["peak"] - base)
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--quick", action="store_true", help="5,000 documents")
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--ngram", type=int, nargs=2, default=(1, 3))
    ap.add_argument("--analyzer", default="char", choices=["char", "char_wb"])
    ap.add_argument("--n-features", type=int, default=2**20)
    ap.add_argument("--repeat", type=int, default=5, help="calls of ours; the median is shown")
    ap.add_argument("--peer-repeat", type=int, default=1, help="calls of scikit-learn")
    ap.add_argument("--script", choices=sorted(SCRIPTS), default="latin",
                    help="letters of the corpus: cyrillic ones take two bytes each in UTF-8")
    args = ap.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return
    n = 5_000 if args.quick else args.docs
    lo, hi = args.ngram
    job = {"docs": n, "analyzer": args.analyzer, "lo": lo, "hi": hi, "n_features": args.n_features,
           "script": args.script}
    cores = len(os.sched_getaffinity(0))
    print(f"{cores} cores; corpus: bench/corpus.py in {args.script} letters, {n} documents, "
          f"{args.analyzer} n-grams {lo}..{hi}, "
          f"{args.n_features} buckets; ours: median of {args.repeat}, scikit-learn: median of {args.peer_repeat}")
    print("GB: peak resident memory of the process above its corpus, in its first call; "
          "ns/ng: wall time per n-gram window")
    print(HEADER)
    ours = run_side(dict(job, side="vesk", repeat=args.repeat), __file__)
    peer = run_side(dict(job, side="sklearn", repeat=args.peer_repeat), __file__)
    some = peer if "error" in ours else ours
    if "error" not in some:
        row("computed idf", ours, peer, "fit", some["windows"])
        row("given idf", ours, peer, "given", some["windows"])
    if "error" not in ours and "error" not in peer:
        print(f"stored entries: vesk {ours['nnz']}, scikit-learn {peer['nnz']} (bucket collisions differ)")


if __name__ == "__main__":
    main()
