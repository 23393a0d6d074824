"""Randomized truncated SVD: fit and transform against scikit-learn and SciPy.

Two TF-IDF matrices from the module's own tfidf_fit_csr over the generated
corpus of corpus.py: a narrow one (char n-grams 1..3, 100,000 documents) and a
wide one (char_wb 2..4, 200,000 documents). Fit is compared with scikit-learn's
TruncatedSVD(algorithm="randomized", n_iter=5, n_oversamples=10) on the same
float32 CSR; transform, and the Frequent-Directions transform, with SciPy's
sparse-times-dense product by a matrix of the same shape. Each side runs in a
process of its own, so that its peak resident set can be reported.

Beside the totals: the fit's steps (from the module's timing lines, summed
over the power iterations) against floors measured on the same machine, from
step_floors.cpp (compiled here when a C++ compiler and TBB are present) and
SciPy's QR; and, when the module comes from a build tree, its transposed-form
build alone against the copy floor (to huge and to small pages) with fresh
and with recycled memory (see step_floors.cpp).

    python3 bench/bench_truncated_svd.py [--quick] [--shapes narrow,wide] [--repeat 3]

For 2-core figures pin the whole run, e.g.
    taskset -c 0,1 env PLIMO_VESK_THREADS=2 OPENBLAS_NUM_THREADS=2 python3 bench/bench_truncated_svd.py
Matrices are cached under $VESK_BENCH_CACHE (default /tmp/vesk_bench_cache).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time

import numpy as np
import scipy.sparse as sp

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
CACHE = os.environ.get("VESK_BENCH_CACHE", "/tmp/vesk_bench_cache")
K = 100
L = K + 10

SHAPES = {
    # name: (documents, analyzer, n-gram range)
    "narrow": (100_000, "char", 1, 3),
    "wide": (200_000, "char_wb", 2, 4),
}
QUICK_DOCS = {"narrow": 10_000, "wide": 20_000}


def median_time(fn, repeat):
    times, result = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return float(np.median(times)), result


def tfidf_matrix(n_docs, analyzer="char_wb", lo=2, hi=4):
    import _vesk_backend_native as vesk
    from corpus import documents

    docs = documents(n_docs, seed=0)
    _, data, indices, indptr, n_rows, n_cols = vesk.tfidf_fit_csr(docs, analyzer, lo, hi)
    return f"TF-IDF {analyzer} {lo}..{hi}", sp.csr_matrix((data, indices, indptr), shape=(n_rows, n_cols))


def cached_matrix(shape, quick):
    n_docs, analyzer, lo, hi = SHAPES[shape]
    if quick:
        n_docs = QUICK_DOCS[shape]
    folder = os.path.join(CACHE, f"{shape}-{n_docs}")
    if not os.path.exists(os.path.join(folder, "shape.txt")):
        os.makedirs(folder, exist_ok=True)
        _, x = tfidf_matrix(n_docs, analyzer, lo, hi)
        x.data.astype(np.float32).tofile(os.path.join(folder, "data.bin"))
        x.indices.astype(np.int32).tofile(os.path.join(folder, "indices.bin"))
        x.indptr.astype(np.int64).tofile(os.path.join(folder, "indptr.bin"))
        with open(os.path.join(folder, "shape.txt"), "w") as f:
            f.write(f"{x.shape[0]} {x.shape[1]}\n")
    return folder


def load(folder):
    data = np.fromfile(os.path.join(folder, "data.bin"), dtype=np.float32)
    indices = np.fromfile(os.path.join(folder, "indices.bin"), dtype=np.int32)
    indptr = np.fromfile(os.path.join(folder, "indptr.bin"), dtype=np.int64)
    with open(os.path.join(folder, "shape.txt")) as f:
        n_rows, n_cols = map(int, f.read().split())
    return data, indices, indptr, n_rows, n_cols


def new_rows(x):
    n_new = max(x.shape[0] // 4, 1)
    return x[np.random.default_rng(1).choice(x.shape[0], n_new, replace=False)]


def rss_mb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return float("nan")


def reset_peak_rss():
    """Current resident set, after making it the new peak (Linux clear_refs)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    return rss_mb("VmRSS")


def peak_rss_mb():
    return rss_mb("VmHWM")


# ---- the two sides, each in its own process ------------------------------------------

STEP_GROUPS = [
    ("transpose", re.compile(r"^build CSC transpose$")),
    ("X @ Q (6)", re.compile(r"(Y = X @ )")),
    ("X^T @ Q (6)", re.compile(r"(X\^T @ Q)")),
    ("QR of Y (6)", re.compile(r"^(QR decomposition|power iter \d+: QR\(Y\))")),
    ("QR of B (5)", re.compile(r"QR\(B\)")),
]


def group_steps(stderr):
    runs, current = [], {}
    for line in stderr.splitlines():
        m = re.match(r"\[vesk\] (.*): (\d+)ms$", line)
        if not m:
            continue
        label, ms = m.group(1), int(m.group(2))
        if label == "build CSC transpose" and current:
            runs.append(current)
            current = {}
        name = next((g for g, pattern in STEP_GROUPS if pattern.search(label)), "other")
        current[name] = current.get(name, 0) + ms
    if current:
        runs.append(current)
    return {name: float(np.median([r.get(name, 0) for r in runs])) for name in runs[0]} if runs else {}


def child_ours(folder, repeat):
    import _vesk_backend_native as vesk

    data, indices, indptr, n_rows, n_cols = load(folder)
    x = sp.csr_matrix((data, indices, indptr), shape=(n_rows, n_cols))
    x_new = new_rows(x)
    new = (x_new.data, x_new.indices.astype(np.int32), x_new.indptr.astype(np.int64), *x_new.shape)
    base = reset_peak_rss()
    t_fit, (handle, z) = median_time(lambda: vesk.truncated_svd_fit_from_csr(data, indices, indptr, n_rows, n_cols, K),
                                     repeat)
    fit_rss = peak_rss_mb()
    t_tr, _ = median_time(lambda: vesk.truncated_svd_transform_from_csr(handle, *new), repeat)
    os.environ.pop("PLIMO_VESK_DEBUG_TIMING", None)
    fd_handle, _ = vesk.fd_fit_from_csr(data, indices, indptr, n_rows, n_cols, K)
    t_fd, _ = median_time(lambda: vesk.fd_transform_from_csr(fd_handle, *new), repeat)
    return {"fit": t_fit, "transform": t_tr, "fd_transform": t_fd, "base_rss": base, "fit_rss": fit_rss,
            "s": np.linalg.norm(z.astype(np.float64), axis=0).tolist()}


def child_peer(folder, repeat):
    import scipy.linalg
    from sklearn.decomposition import TruncatedSVD
    from threadpoolctl import threadpool_limits

    data, indices, indptr, n_rows, n_cols = load(folder)
    # scikit-learn wants 32-bit row starts where they fit.
    x = sp.csr_matrix((data, indices, indptr.astype(np.int32) if indptr[-1] < 2**31 else indptr),
                      shape=(n_rows, n_cols))
    x_new = new_rows(x)
    base = reset_peak_rss()
    ref = TruncatedSVD(n_components=K, algorithm="randomized", n_iter=5, n_oversamples=10, random_state=0)
    t_fit, _ = median_time(lambda: ref.fit(x), repeat)
    fit_rss = peak_rss_mb()
    components = np.ascontiguousarray(ref.components_.T.astype(np.float32))
    t_tr, _ = median_time(lambda: x_new @ components, repeat)
    rng = np.random.default_rng(0)
    # The QR floor: LAPACK's blocked QR on one core, as if it scaled perfectly
    # over the cores in use (its own threaded run is far slower than that).
    qr = {}
    cores = len(os.sched_getaffinity(0))
    with threadpool_limits(1):
        for name, rows in (("QR of Y", n_rows), ("QR of B", n_cols)):
            a = rng.standard_normal((rows, L)).astype(np.float32)
            qr[name] = median_time(lambda a=a: scipy.linalg.qr(a, mode="economic"), repeat)[0] / cores
    return {"fit": t_fit, "transform": t_tr, "base_rss": base, "fit_rss": fit_rss,
            "s": ref.singular_values_.tolist(), "qr": qr}


def run_child(side, folder, repeat):
    env = dict(os.environ)
    if side == "ours":
        env["PLIMO_VESK_DEBUG_TIMING"] = "1"
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", side, folder, "--repeat", str(repeat)],
                         env=env, capture_output=True, text=True, check=False)
    if out.returncode != 0:
        sys.exit(f"{side} failed:\n{out.stderr}")
    result = json.loads(out.stdout.strip().splitlines()[-1])
    if side == "ours":
        result["steps"] = group_steps(out.stderr)
    return result


def floors(folder, repeat):
    """Lines of step_floors.cpp, compiled into the cache folder: the floors, and
    the module's own transposed-form build beside them where the module's core
    library lies next to its extension (a build tree)."""
    import importlib.util

    source = os.path.join(HERE, "step_floors.cpp")
    compiler = shutil.which("c++") or shutil.which("g++")
    spec = importlib.util.find_spec("_vesk_backend_native")
    library = os.path.join(os.path.dirname(spec.origin), "libvesk_core.a") if spec and spec.origin else ""
    builds = []
    if os.path.exists(library):
        builds.append(("step_floors_vesk", ["-DWITH_VESK", "-I", os.path.join(HERE, "..", "src")], [library]))
    builds.append(("step_floors", [], []))
    exe = None
    for name, flags, libs in builds:
        target = os.path.join(CACHE, name)
        inputs = [source] + libs
        if os.path.exists(target) and all(os.path.getmtime(target) >= os.path.getmtime(f) for f in inputs):
            exe = target
            break
        if compiler is None:
            return {}
        build = subprocess.run([compiler, "-O3", "-std=c++20", "-ffp-contract=off", *flags, source, *libs,
                                "-o", target, "-ltbb"], capture_output=True, text=True, check=False)
        if build.returncode == 0:
            exe = target
            break
    if exe is None:
        return {}
    threads = len(os.sched_getaffinity(0))
    out = subprocess.run([exe, folder, str(L), str(threads), str(repeat)], capture_output=True, text=True,
                         check=False)
    return {m.group(1): float(m.group(2)) for m in re.finditer(r"^(.*): ([\d.]+)$", out.stdout, re.M)}


def report(shape, folder, repeat):
    data, indices, indptr, n_rows, n_cols = load(folder)
    nnz = len(data)
    del data, indices, indptr
    ours = run_child("ours", folder, repeat)
    peer = run_child("peer", folder, repeat)
    floor = floors(folder, repeat)
    rel = np.max(np.abs(np.array(ours["s"]) - np.array(peer["s"])) / np.array(peer["s"]))
    print(f"\n{shape}: {n_rows} x {n_cols}, {nnz} stored entries, k = {K}; transforms on {max(n_rows // 4, 1)} rows")
    print(f"{'':<24}{'peer s':>9}{'vesk s':>9}{'ratio':>8}")
    print(f"{'fit (scikit-learn)':<24}{peer['fit']:>9.3f}{ours['fit']:>9.3f}{peer['fit'] / ours['fit']:>7.1f}x")
    print(f"{'transform (SciPy)':<24}{peer['transform']:>9.3f}{ours['transform']:>9.3f}"
          f"{peer['transform'] / ours['transform']:>7.1f}x")
    print(f"{'FD transform (SciPy)':<24}{peer['transform']:>9.3f}{ours['fd_transform']:>9.3f}"
          f"{peer['transform'] / ours['fd_transform']:>7.1f}x")
    print(f"RSS MB (after loading the matrix -> peak during fit): scikit-learn {peer['base_rss']:.0f} -> "
          f"{peer['fit_rss']:.0f}, vesk {ours['base_rss']:.0f} -> {ours['fit_rss']:.0f}")
    print(f"top-{K} singular values: max relative difference to scikit-learn {rel:.2e}")
    product = floor.get("floor sparse product")
    floor_of = {
        "X @ Q (6)": ("plain sparse product x6", 6 * product if product else None),
        "X^T @ Q (6)": ("plain sparse product x6", 6 * product if product else None),
        "QR of Y (6)": ("serial LAPACK QR / cores x6", 6 * 1000 * peer["qr"]["QR of Y"]),
        "QR of B (5)": ("serial LAPACK QR / cores x5", 5 * 1000 * peer["qr"]["QR of B"]),
    }
    print(f"{'fit step (ms, median run)':<28}{'vesk':>8}  floor")
    copies = [floor.get(f"floor copy of the entries, {state} memory") for state in ("recycled", "fresh")]
    for name, ms in ours["steps"].items():
        label, value = floor_of.get(name, ("", None))
        tail = f"{value:>8.0f}  {label} ({ms / value:.2f}x)" if value else ""
        if name == "transpose" and all(copies):
            # Whether the fit's new pages are fresh or recycled is not known
            # here; the lines below compare like with like.
            tail = f"{copies[0]:>4.0f}/{copies[1]:.0f}  copy of the entries, recycled/fresh memory"
        print(f"{name:<28}{ms:>8.0f}  {tail}")
    for state in ("fresh", "recycled"):
        ours_ms = floor.get(f"vesk transposed form, {state} memory")
        floor_ms = floor.get(f"floor copy of the entries, {state} memory")
        small_ms = floor.get(f"floor copy of the entries to small pages, {state} memory")
        if ours_ms and floor_ms:
            line = (f"transposed form alone (small pages), {state} memory: vesk {ours_ms:.0f} ms, "
                    f"copy of the entries {floor_ms:.0f} ms ({ours_ms / floor_ms:.2f}x)")
            if small_ms:
                line += f", to small pages {small_ms:.0f} ms ({ours_ms / small_ms:.2f}x)"
            print(line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="small matrices, one run each")
    ap.add_argument("--shapes", default="narrow,wide")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--child", nargs=2, metavar=("SIDE", "FOLDER"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        side, folder = args.child
        result = (child_ours if side == "ours" else child_peer)(folder, args.repeat)
        print(json.dumps(result))
        return
    repeat = 1 if args.quick else args.repeat
    print(f"randomized truncated SVD, {len(os.sched_getaffinity(0))} of {os.cpu_count()} cores, "
          f"PLIMO_VESK_THREADS={os.environ.get('PLIMO_VESK_THREADS', 'unset')}, "
          f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS', 'unset')}; times are medians of {repeat}")
    for shape in args.shapes.split(","):
        report(shape, cached_matrix(shape, args.quick), repeat)


if __name__ == "__main__":
    main()
