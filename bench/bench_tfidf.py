"""Vocabulary TF-IDF fit and transform against scikit-learn's TfidfVectorizer.

Each side runs in a fresh process of its own, so that its peak memory is its
own; the two alternate in one run, on the same corpus and the same machine.
Reported per workload: median wall time, CPU time and CPU use (CPU time over
wall time), peak resident memory of the process above the corpus it loaded,
nanoseconds per n-gram window of the input, and the speed-up.

  python3 bench/bench_tfidf.py                 # the three workloads below
  python3 bench/bench_tfidf.py --quick         # 5,000 + 2,000 documents
  python3 bench/bench_tfidf.py --only long     # fit, fit_wb, long
  python3 bench/bench_tfidf.py --script cyrillic   # the corpus in two-byte letters
"""
import argparse
import json
import os
import pickle
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from corpus import SCRIPTS  # noqa: E402

# (analyzer, ngram_min, ngram_max) of the fit-and-transform workloads.
WORKLOADS = {"fit": ("char", 1, 3), "fit_wb": ("char_wb", 2, 5)}
# Random 26-letter documents of 300 characters: (documents, ngram_min, ngram_max).
LONG_RANGES = [(50, 1, 50), (50, 1, 100), (20, 1, 300), (50, 1, 300)]


# ---- corpus -------------------------------------------------------------------


def corpus(n, seed, script="latin"):
    """documents(n, seed, script=script) of bench/corpus.py, cached on disk:
    generating 100,000 takes seconds."""
    path = os.path.join(tempfile.gettempdir(), f"vesk-bench-corpus-{n}-{seed}-{script}.pkl")
    try:
        with open(path, "rb") as f:
            return pickle.load(f)
    except (OSError, EOFError, pickle.UnpicklingError):
        pass
    from corpus import documents

    docs = documents(n, seed, script=script)
    tmp = f"{path}.{os.getpid()}"
    with open(tmp, "wb") as f:
        pickle.dump(docs, f, protocol=pickle.HIGHEST_PROTOCOL)
    os.replace(tmp, path)
    return docs


def random_letters(n_docs, length=300, seed=0):
    rng = np.random.default_rng(seed)
    letters = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz", dtype=np.uint8)
    return [bytes(letters[rng.integers(0, 26, length)]).decode() for _ in range(n_docs)]


def windows(docs, analyzer, lo, hi):
    """N-gram windows of the documents, the tokenizer's count (what both sides hash or look up)."""
    pad = 2 if analyzer == "char_wb" else 0
    lengths = np.fromiter((len(d) + pad for d in docs), dtype=np.float64, count=len(docs))
    total = 0.0
    for n in range(lo, hi + 1):
        total += np.maximum(lengths - n + 1, 0).sum()
    return int(total)


# ---- one measured side, in its own process ---------------------------------------


def peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def cpu_time():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


FIRST_PEAK = {}


def measure(fn, repeat):
    """Wall and CPU seconds of each of `repeat` calls, and the last result. The
    peak memory of the first call of the process is kept in FIRST_PEAK: later
    calls may only add what the allocator kept of earlier ones."""
    walls, cpus, result = [], [], None
    for _ in range(repeat):
        result = None
        c, t = cpu_time(), time.perf_counter()
        result = fn()
        walls.append(time.perf_counter() - t)
        cpus.append(cpu_time() - c)
        FIRST_PEAK.setdefault("peak", peak_rss())
    return walls, cpus, result


def worker(job):
    """Runs one side of one workload and prints its figures as JSON."""
    side, kind, repeat = job["side"], job["kind"], job["repeat"]
    if kind == "long":
        docs, new_docs = random_letters(job["docs"]), None
    else:
        docs = corpus(job["docs"], 0, job["script"])
        new_docs = corpus(job["new_docs"], 1, job["script"]) if job.get("new_docs") else None
    analyzer, lo, hi = job["analyzer"], job["lo"], job["hi"]
    base = peak_rss()
    out = {"windows": windows(docs, analyzer, lo, hi)}
    if new_docs is not None:
        out["new_windows"] = windows(new_docs, analyzer, lo, hi)
    if side == "vesk":
        import _vesk_backend_native as vesk

        walls, cpus, fitted = measure(lambda: vesk.tfidf_fit_csr(docs, analyzer, lo, hi), repeat)
        out.update(cols=fitted[5], nnz=len(fitted[1]))
        if new_docs is not None:
            handle = fitted[0]
            fitted = None
            out["transform"] = measure(lambda: vesk.tfidf_transform_csr(handle, new_docs), repeat)[:2]
    else:
        from sklearn.feature_extraction.text import TfidfVectorizer

        ref = TfidfVectorizer(analyzer=analyzer, ngram_range=(lo, hi), lowercase=False, dtype=np.float32)
        walls, cpus, x = measure(lambda: ref.fit_transform(docs), repeat)
        out.update(cols=x.shape[1], nnz=x.nnz)
        x = None
        if new_docs is not None:
            out["transform"] = measure(lambda: ref.transform(new_docs), repeat)[:2]
    out.update(fit=(walls, cpus), peak=FIRST_PEAK["peak"] - base)
    print(json.dumps(out))


def run_side(job, script=__file__):
    """Runs `script --worker job` in a fresh interpreter; its figures, or the error."""
    proc = subprocess.run([sys.executable, os.path.abspath(script), "--worker", json.dumps(job)],
                          capture_output=True, text=True, check=False)
    if proc.returncode != 0:
        return {"error": (proc.stderr.strip().splitlines() or ["failed"])[-1]}
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ---- report -------------------------------------------------------------------


def med(xs):
    return statistics.median(xs)


def row(label, ours, peer, key, units):
    """One line: wall, CPU, CPU use, peak memory, ns per window, speed-up."""
    def cells(r):
        if "error" in r:
            return f"{r['error'][:44]:>44}"
        walls, cpus = r[key]
        w, c = med(walls), med(cpus)
        mem = f"{r['peak'] / 2**30:7.2f}" if key == "fit" else "       "
        return f"{w:8.3f}{c:8.2f}{c / w:6.1f}{mem}{w / units * 1e9:8.1f}"

    ratio = ""
    if "error" not in ours and "error" not in peer:
        ratio = f"{med(peer[key][0]) / med(ours[key][0]):8.1f}x"
    print(f"{label:<26}{cells(ours)}  |{cells(peer)}  {ratio}")


HEADER = (f"{'':<26}{'vesk: s':>8}{'cpu s':>8}{'cpu/s':>6}{'GB':>7}{'ns/ng':>8}  |"
          f"{'sklearn: s':>8}{'cpu s':>8}{'cpu/s':>6}{'GB':>7}{'ns/ng':>8}  {'speed-up':>9}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--quick", action="store_true", help="5,000 documents, 2,000 for the transforms")
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--new-docs", type=int, default=25_000)
    ap.add_argument("--repeat", type=int, default=5, help="calls of ours per workload; the median is shown")
    ap.add_argument("--peer-repeat", type=int, default=1, help="calls of scikit-learn per workload")
    ap.add_argument("--only", nargs="+", choices=["fit", "fit_wb", "long"], default=["fit", "fit_wb", "long"])
    ap.add_argument("--script", choices=sorted(SCRIPTS), default="latin",
                    help="letters of the corpus: cyrillic ones take two bytes each in UTF-8")
    args = ap.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return
    n, n_new = (5_000, 2_000) if args.quick else (args.docs, args.new_docs)
    cores = len(os.sched_getaffinity(0))
    print(f"{cores} cores; corpus: bench/corpus.py in {args.script} letters, {n} documents to fit, "
          f"{n_new} unseen ones to transform; ours: median of {args.repeat}, "
          f"scikit-learn: median of {args.peer_repeat}")
    print("GB: peak resident memory of the process above its corpus, in its first call; "
          "ns/ng: wall time per n-gram window")
    print(HEADER)
    for name in ("fit", "fit_wb"):
        if name not in args.only:
            continue
        analyzer, lo, hi = WORKLOADS[name]
        job = {"kind": "corpus", "docs": n, "new_docs": n_new, "analyzer": analyzer, "lo": lo, "hi": hi,
               "script": args.script}
        ours = run_side(dict(job, side="vesk", repeat=args.repeat))
        peer = run_side(dict(job, side="sklearn", repeat=args.peer_repeat))
        some = peer if "error" in ours else ours
        if "error" not in some:
            row(f"fit {analyzer} {lo}..{hi}", ours, peer, "fit", some["windows"])
            row(f"transform {analyzer} {lo}..{hi}", ours, peer, "transform", some["new_windows"])
            if "error" not in ours and "error" not in peer:
                print(f"{'':<26}columns {ours['cols']} / {peer['cols']}, entries {ours['nnz']} / {peer['nnz']}"
                      f"{' (scikit-learn pads each word, vesk the whole text)' if analyzer == 'char_wb' else ''}")
    if "long" in args.only:
        for n_docs, lo, hi in LONG_RANGES:
            job = {"kind": "long", "docs": n_docs, "analyzer": "char", "lo": lo, "hi": hi}
            ours = run_side(dict(job, side="vesk", repeat=args.repeat))
            peer = run_side(dict(job, side="sklearn", repeat=args.peer_repeat))
            some = peer if "error" in ours else ours
            if "error" not in some:
                row(f"long {n_docs} docs {lo}..{hi}", ours, peer, "fit", some["windows"])


if __name__ == "__main__":
    main()
