"""Many Python threads at once: every function from eight threads together,
handles shared and dropped while transforms run, the first pool-using calls
of a process racing, and the interpreter lock released while a call computes."""
import os
import random
import sys
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import invariant_error_type, run_python

THREADS = 8
HERE = os.path.dirname(os.path.abspath(__file__))


def sparse(n_rows, n_cols, density, seed):
    m = sp.random(n_rows, n_cols, density=density, format="csr", dtype=np.float32,
                  random_state=np.random.default_rng(seed))
    return m.data.astype(np.float32), m.indices.astype(np.int32), m.indptr.astype(np.int64), n_rows, n_cols


def documents(n, seed):
    rng = random.Random(seed)
    words = ["tree", "forest", "\u00e9t\u00e9", "na\u00efve", "graph", "node", "edge", "\u65e5\u672c", "x"]
    return [" ".join(rng.choice(words) for _ in range(rng.randint(0, 8))) for _ in range(n)]


def dense_rows(out, n_cols):
    """A CSR result as a dense matrix: equal whatever order a row's entries come in."""
    import _vesk_backend_native as native

    return native.csr_to_dense(out[0], out[1], out[2], out[3], n_cols)


class Workload:
    """One call of each function (and a few failing ones), with what each must
    give: `exact` results are promised bit for bit whatever the thread or
    pool; the others up to float32 rounding."""

    def __init__(self, native):
        self.native = native
        docs, other_docs = documents(300, 1), documents(120, 2)
        x, x_new = sparse(400, 60, 0.08, 3), sparse(150, 60, 0.08, 4)
        codes = [np.random.default_rng(5).integers(-1, 6, 3000).astype(np.int32) for _ in range(3)]
        self.tfidf_handle = native.tfidf_fit_csr(docs, "char_wb", 2, 4)[0]
        self.svd_handle = native.truncated_svd_fit_from_csr(*x, 8, seed=7)[0]
        self.fd_handle = native.fd_fit_from_csr(*x, 6, oversample=4, seed=7)[0]
        idf = native.hashing_tfidf_csr(docs, "char", 1, 3, 4096)[5]
        n = native
        self.calls = {
            "tfidf_fit": (False, lambda: n.tfidf_fit_csr(docs, "char_wb", 2, 4)),
            "tfidf_transform": (True, lambda: n.tfidf_transform_csr(self.tfidf_handle, other_docs)),
            "hashing": (True, lambda: n.hashing_tfidf_csr(docs, "char", 1, 3, 4096)),
            "hashing_with_idf": (True, lambda: n.hashing_tfidf_csr_with_idf(iter(other_docs), "char", 1, 3, 4096,
                                                                            idf)),
            "ohe": (True, lambda: n.ohe_transform_csr(codes, [6, 6, 6], [None, 0, 5])),
            "dense": (True, lambda: n.csr_to_dense(*x)),
            "svd_fit": (False, lambda: n.truncated_svd_fit_from_csr(*x, 8, seed=7)),
            "svd_transform": (True, lambda: n.truncated_svd_transform_from_csr(self.svd_handle, *x_new)),
            "fd_fit": (True, lambda: n.fd_fit_from_csr(*x, 6, oversample=4, seed=7)),
            "fd_transform": (True, lambda: n.fd_transform_from_csr(self.fd_handle, *x_new)),
            # Failures, raised the same way from every thread.
            "bad_analyzer": (True, lambda: n.tfidf_fit_csr(docs, "word", 1, 2)),
            "bad_column": (True, lambda: n.csr_to_dense(x[0], x[1], x[2], x[3], 59)),
            "short_codes": (True, lambda: n.ohe_transform_csr([codes[0], codes[1][:10]], [6, 6], [None, None])),
            "fd_n_cols": (True, lambda: n.fd_transform_from_csr(self.fd_handle, *x_new[:4], 61)),
        }
        self.reference = {name: self.run(name) for name in self.calls}

    def run(self, name):
        """The call's outcome in a comparable form."""
        try:
            out = self.calls[name][1]()
        except BaseException as e:  # noqa: BLE001 - the invariant class derives from BaseException
            return ("raised", type(e).__name__, str(e))
        if name in ("tfidf_fit",):
            return [out[5], dense_rows(out[1:], out[5])]
        if name == "tfidf_transform":
            return [dense_rows(out, out[4])]
        if name in ("svd_fit", "fd_fit"):
            return [out[1]]
        if isinstance(out, tuple):
            return [v for v in out]
        return [out]

    def matches(self, name, got):
        exact, _ = self.calls[name]
        want = self.reference[name]
        if isinstance(want, tuple) or isinstance(got, tuple):
            return want == got
        if len(want) != len(got):
            return False
        for w, g in zip(want, got):
            if not isinstance(w, np.ndarray):
                if w != g:
                    return False
            elif exact:
                if w.shape != g.shape or w.tobytes() != g.tobytes():
                    return False
            elif w.shape != g.shape or not np.allclose(np.abs(w), np.abs(g), rtol=1e-4, atol=1e-5):
                return False
        return True


def hammer(workload, rounds, seed):
    """Every call from THREADS threads at once, in a different order in each;
    returns the mismatches."""
    failures = []
    start = threading.Barrier(THREADS)

    def worker(i):
        order = list(workload.calls) * rounds
        random.Random(seed + i).shuffle(order)
        start.wait()
        for name in order:
            got = workload.run(name)
            if not workload.matches(name, got):
                failures.append((i, name, got))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return failures


def test_every_function_from_eight_threads(native):
    workload = Workload(native)
    assert workload.reference["bad_column"][0] == "raised"
    assert workload.reference["bad_column"][1] == invariant_error_type().__name__
    assert hammer(workload, rounds=3, seed=10) == []


@pytest.mark.parametrize("threads_env", ["1", "3", "16"])
def test_first_pool_uses_race_in_a_fresh_process(threads_env):
    # Every thread's first call is one that builds the dedicated pool; they
    # must end up sharing it, and give what one thread alone gives.
    code = f"""
import sys, threading
sys.path.insert(0, {HERE!r})
import _vesk_backend_native as native
from test_concurrency import Workload, hammer, THREADS
import numpy as np
codes = [np.arange(-1, 7, dtype=np.int32).repeat(50)]
x = np.ones(4, np.float32), np.array([0, 1, 1, 2], np.int32), np.array([0, 2, 4], np.int64)
first = threading.Barrier(THREADS)
results = []
def first_call(i):
    first.wait()
    if i % 2:
        results.append(native.ohe_transform_csr(codes, [7], [None])[1].tobytes())
    else:
        results.append(native.csr_to_dense(*x, 2, 3).tobytes())
threads = [threading.Thread(target=first_call, args=(i,)) for i in range(THREADS)]
for t in threads: t.start()
for t in threads: t.join()
assert len(results) == THREADS
assert set(results) == {{native.ohe_transform_csr(codes, [7], [None])[1].tobytes(),
                        native.csr_to_dense(*x, 2, 3).tobytes()}}, results
failures = hammer(Workload(native), rounds=1, seed=20)
assert not failures, failures
print("ok")
"""
    proc = run_python(code, env={"PLIMO_VESK_THREADS": threads_env})
    assert proc.stdout.split() == ["ok"]


@pytest.mark.parametrize("kind", ["tfidf", "svd", "fd"])
def test_handle_dropped_while_transforms_run(native, kind):
    x, x_new = sparse(300, 40, 0.1, 11), sparse(2000, 40, 0.1, 12)
    docs, new_docs = documents(200, 13), documents(3000, 14)

    def fit():
        if kind == "tfidf":
            return native.tfidf_fit_csr(docs, "char", 1, 3)[0]
        if kind == "svd":
            return native.truncated_svd_fit_from_csr(*x, 5)[0]
        return native.fd_fit_from_csr(*x, 5)[0]

    def transform(handle):
        if kind == "tfidf":
            return dense_rows(native.tfidf_transform_csr(handle, new_docs), native.tfidf_transform_csr(
                handle, [])[4]).tobytes()
        if kind == "svd":
            return native.truncated_svd_transform_from_csr(handle, *x_new).tobytes()
        return native.fd_transform_from_csr(handle, *x_new).tobytes()

    for _ in range(3):
        holder = [fit()]
        want = transform(holder[0])
        baseline = sys.getrefcount(holder[0])
        results, running = [], threading.Barrier(THREADS + 1)

        def worker(handle):
            running.wait()
            for _ in range(3):
                results.append(transform(handle))
            # This thread's reference goes with the frame; the last thread
            # to finish frees the handle while others may still be computing.

        threads = [threading.Thread(target=worker, args=(holder[0],)) for _ in range(THREADS)]
        for t in threads:
            t.start()
        assert sys.getrefcount(holder[0]) >= baseline + 1
        running.wait()
        del holder[0]  # no reference of the test's own is left
        for t in threads:
            t.join()
        assert results == [want] * (3 * THREADS)


LONG_CALLS = [
    "tfidf_fit_csr", "tfidf_transform_csr", "hashing_tfidf_csr", "hashing_tfidf_csr_with_idf", "ohe_transform_csr",
    "csr_to_dense", "truncated_svd_fit_from_csr", "truncated_svd_transform_from_csr", "fd_fit_from_csr",
    "fd_transform_from_csr",
]


@pytest.fixture(scope="module")
def long_calls(native):
    """One call of each function that computes for a good while after its
    arguments are converted."""
    docs = documents(60000, 21)
    x, x_big = sparse(20000, 400, 0.02, 22), sparse(300000, 400, 0.02, 23)
    codes = [np.random.default_rng(24).integers(-1, 50, 4_000_000).astype(np.int32) for _ in range(2)]
    tfidf = native.tfidf_fit_csr(docs[:2000], "char_wb", 1, 4)[0]
    svd = native.truncated_svd_fit_from_csr(*x, 64)[0]
    fd = native.fd_fit_from_csr(*x, 64)[0]
    idf = np.ones(2**18, np.float32)
    return {
        "tfidf_fit_csr": lambda: native.tfidf_fit_csr(docs, "char_wb", 1, 4),
        "tfidf_transform_csr": lambda: native.tfidf_transform_csr(tfidf, docs),
        "hashing_tfidf_csr": lambda: native.hashing_tfidf_csr(docs, "char_wb", 1, 4, 2**18),
        "hashing_tfidf_csr_with_idf": lambda: native.hashing_tfidf_csr_with_idf(docs, "char_wb", 1, 4, 2**18, idf),
        "ohe_transform_csr": lambda: native.ohe_transform_csr(codes, [50, 50], [None, 3]),
        "csr_to_dense": lambda: native.csr_to_dense(*x[:3], 20000, 1000),
        "truncated_svd_fit_from_csr": lambda: native.truncated_svd_fit_from_csr(*x, 40),
        "truncated_svd_transform_from_csr": lambda: native.truncated_svd_transform_from_csr(svd, *x_big),
        "fd_fit_from_csr": lambda: native.fd_fit_from_csr(*x, 40),
        "fd_transform_from_csr": lambda: native.fd_transform_from_csr(fd, *x_big),
    }


@pytest.mark.parametrize("name", LONG_CALLS)
def test_other_threads_run_while_a_call_computes(long_calls, name):
    # With a switch interval longer than the test, a thread gives up the
    # interpreter lock only where it blocks or releases it. The counting
    # thread sleeps between steps; the calling thread reads the count just
    # before and just after its calls, so the difference is exactly what the
    # counter did while the calls held or had released the lock.
    count, seen, go, done = [0], {}, threading.Event(), threading.Event()

    def caller():
        go.wait()
        seen["before"] = count[0]
        # Some calls take only milliseconds, too short for a loaded machine to
        # wake the counter: repeat them for a while (the lock is held between
        # calls, so the count still only grows inside them).
        until = time.monotonic() + 0.3
        long_calls[name]()
        while time.monotonic() < until:
            long_calls[name]()
        seen["after"] = count[0]
        done.set()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e6)
    try:
        t = threading.Thread(target=caller)
        t.start()
        go.set()
        while not done.is_set():
            count[0] += 1
            time.sleep(0.0002)
        t.join()
    finally:
        sys.setswitchinterval(interval)
    assert seen["after"] - seen["before"] >= 3, f"no other thread ran during {name}"
