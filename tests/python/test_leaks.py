"""Repeated calls, succeeding and failing in every way a function can, leave
the reference counts of their arguments, the interpreter's own allocations
and the process's resident memory where they were.

At least CALLS calls per function, spread over its paths. Python objects
leaked by a path show up in the interpreter's traced allocations, native
ones in the C allocator's bytes in use; the resident set size is checked as
well. Under ASan the allocator is ASan's, whose quarantine holds on to freed
memory by design, so only the first are checked there."""
import ctypes
import gc
import math
import os
import sys
import tracemalloc

import numpy as np
import pytest

from conftest import SANITIZED, f32, i32, i64, invariant_error_type

CALLS = 10_000
INVARIANT = invariant_error_type()


class Boom(Exception):
    pass


class Failing:
    """A sequence whose third item cannot be read."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        if i == 2:
            raise Boom
        return self.items[i]


def failing_generator(items):
    yield from items[:2]
    raise Boom


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = _MallInfo2


def heap_in_use():
    """Bytes that the C allocator has handed out and not got back, all arenas."""
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


class Path:
    """One way of calling a function: the call, the exception it must end
    with (None: a result), and the objects whose references it must give back."""

    def __init__(self, name, call, error, *watched):
        self.name, self.call, self.error = name, call, error
        # None and small ints are shared by the whole interpreter; their
        # counts move with everything else.
        def own(o):
            return o is not None and not isinstance(o, int)

        self.watched = [o for o in watched if own(o)]
        for obj in watched:
            if isinstance(obj, (list, tuple)):
                self.watched.extend(o for o in obj if own(o))

    def run(self):
        try:
            self.call()
        except BaseException as e:  # noqa: BLE001 - the invariant class derives from BaseException
            return type(e)
        return None


def paths_of(native):
    n = native
    docs = ["alpha beta", "gamma \u00e9t\u00e9", "", "delta"]
    bad_docs = ["ok", None, "x"]
    unencodable = ["ok", "a\ud800b"]
    seq_failing = Failing(docs)
    csr = (f32(1, 2, 3, 4), i32(0, 2, 1, 3), i64(0, 2, 2, 4))
    short_last = i64(0, 2, 2, 3)
    x = (f32(1, 2, 3, 4, 5, 6), i32(0, 2, 1, 3, 4, 0), i64(0, 2, 3, 6), 3, 5)
    strided = np.zeros(8, np.float32)[::2]
    wrong = np.zeros(4, np.float64)
    tfidf = n.tfidf_fit_csr(docs, "char", 1, 2)[0]
    svd = n.truncated_svd_fit_from_csr(*x, 2)[0]
    fd = n.fd_fit_from_csr(*x, 2, oversample=1)[0]
    idf = np.ones(64, np.float32)
    codes = [i32(0, 2, -1, 1), i32(1, 1, 0, 2)]
    n_cats, drop_idx, none_drops = [3, 3], [None, 1], [None, None]
    analyzer, big = "char_wb", 2**40
    return {
        "tfidf_fit_csr": [
            Path("ok", lambda: n.tfidf_fit_csr(docs, analyzer, 1, 3), None, docs, analyzer),
            Path("empty", lambda: n.tfidf_fit_csr([], "char", 1, 1), None),
            Path("str-seq", lambda: n.tfidf_fit_csr("abc", "char", 1, 1), TypeError),
            Path("not-a-sequence", lambda: n.tfidf_fit_csr(iter(docs), "char", 1, 1), TypeError, docs),
            Path("none-item", lambda: n.tfidf_fit_csr(bad_docs, "char", 1, 1), TypeError, bad_docs),
            Path("unencodable", lambda: n.tfidf_fit_csr(unencodable, "char", 1, 1), UnicodeEncodeError, unencodable),
            Path("raising", lambda: n.tfidf_fit_csr(seq_failing, "char", 1, 1), Boom, seq_failing, docs),
            Path("analyzer-type", lambda: n.tfidf_fit_csr(docs, None, 1, 1), TypeError, docs),
            Path("negative", lambda: n.tfidf_fit_csr(docs, "char", -1, 1), OverflowError, docs),
            Path("too-large", lambda: n.tfidf_fit_csr(docs, "char", 1, 2**64), OverflowError, docs),
            Path("invalid-analyzer", lambda: n.tfidf_fit_csr(docs, "word", 1, 1), ValueError, docs),
            Path("invalid-range", lambda: n.tfidf_fit_csr(docs, "char", 2, 1), ValueError, docs),
            Path("missing", lambda: n.tfidf_fit_csr(docs, "char", 1), TypeError, docs),
            Path("keyword", lambda: n.tfidf_fit_csr(docs, "char", 1, 1, bogus=big), TypeError, docs, big),
        ],
        "tfidf_transform_csr": [
            Path("ok", lambda: n.tfidf_transform_csr(tfidf, docs), None, tfidf, docs),
            Path("wrong-handle", lambda: n.tfidf_transform_csr(fd, docs), TypeError, fd, docs),
            Path("none-handle", lambda: n.tfidf_transform_csr(None, docs), TypeError, docs),
            Path("str-seq", lambda: n.tfidf_transform_csr(tfidf, "ab"), TypeError, tfidf),
            Path("none-item", lambda: n.tfidf_transform_csr(tfidf, bad_docs), TypeError, tfidf, bad_docs),
            Path("unencodable", lambda: n.tfidf_transform_csr(tfidf, unencodable), UnicodeEncodeError, unencodable),
            Path("raising", lambda: n.tfidf_transform_csr(tfidf, seq_failing), Boom, tfidf, seq_failing),
            Path("repeated", lambda: n.tfidf_transform_csr(tfidf, docs, model_id=tfidf), TypeError, tfidf, docs),
        ],
        "hashing_tfidf_csr": [
            Path("ok", lambda: n.hashing_tfidf_csr(docs + [None], analyzer, 1, 3, 64), None, docs, analyzer),
            Path("generator", lambda: n.hashing_tfidf_csr(iter(docs), "char", 1, 2, 64), None, docs),
            Path("not-iterable", lambda: n.hashing_tfidf_csr(5, "char", 1, 1, 64), TypeError),
            Path("bad-item", lambda: n.hashing_tfidf_csr([b"x"], "char", 1, 1, 64), TypeError),
            Path("unencodable", lambda: n.hashing_tfidf_csr(unencodable, "char", 1, 1, 64), UnicodeEncodeError,
                 unencodable),
            Path("raising", lambda: n.hashing_tfidf_csr(failing_generator(docs), "char", 1, 1, 64), Boom, docs),
            Path("analyzer-type", lambda: n.hashing_tfidf_csr(docs, 1, 1, 1, 64), TypeError, docs),
            Path("n_features-negative", lambda: n.hashing_tfidf_csr(docs, "char", 1, 1, -1), OverflowError, docs),
            Path("n_features-beyond-int32", lambda: n.hashing_tfidf_csr(docs, "char", 1, 1, big), ValueError,
                 docs, big),
            Path("invalid-range", lambda: n.hashing_tfidf_csr(docs, "char", 0, 1, 64), ValueError, docs),
            Path("no-buckets", lambda: n.hashing_tfidf_csr(docs, "char", 1, 1, 0), INVARIANT, docs),
        ],
        "hashing_tfidf_csr_with_idf": [
            Path("ok", lambda: n.hashing_tfidf_csr_with_idf(docs, analyzer, 1, 3, 64, idf), None, docs, idf),
            Path("idf-dtype", lambda: n.hashing_tfidf_csr_with_idf(docs, "char", 1, 1, 4, wrong), TypeError, wrong),
            Path("idf-layout", lambda: n.hashing_tfidf_csr_with_idf(docs, "char", 1, 1, 4, strided), TypeError,
                 strided),
            Path("idf-length", lambda: n.hashing_tfidf_csr_with_idf(docs, "char", 1, 1, 63, idf), ValueError, idf),
            Path("raising", lambda: n.hashing_tfidf_csr_with_idf(failing_generator(docs), "char", 1, 1, 64, idf),
                 Boom, docs, idf),
            Path("invalid-analyzer", lambda: n.hashing_tfidf_csr_with_idf(docs, "x", 1, 1, 64, idf), ValueError,
                 idf),
            Path("no-buckets", lambda: n.hashing_tfidf_csr_with_idf(docs, "char", 1, 1, 0, idf[:0]), INVARIANT),
        ],
        "ohe_transform_csr": [
            Path("ok", lambda: n.ohe_transform_csr(codes, n_cats, drop_idx), None, codes, n_cats, drop_idx),
            Path("code-is-empty", lambda: n.ohe_transform_csr([], n_cats, drop_idx), ValueError, n_cats),
            Path("str-codes", lambda: n.ohe_transform_csr("ab", n_cats, drop_idx), TypeError, n_cats),
            Path("dtype", lambda: n.ohe_transform_csr([wrong], [3], [None]), TypeError, wrong),
            Path("layout", lambda: n.ohe_transform_csr([codes[0][::2]], [3], [None]), TypeError, codes),
            Path("negative-n_cats", lambda: n.ohe_transform_csr(codes, [3, -1], drop_idx), OverflowError, codes),
            Path("drop-type", lambda: n.ohe_transform_csr(codes, n_cats, [None, "1"]), TypeError, codes),
            Path("short-list", lambda: n.ohe_transform_csr(codes, [3], none_drops), INVARIANT, codes),
            Path("short-array", lambda: n.ohe_transform_csr([codes[0], codes[1][:2]], n_cats, none_drops),
                 INVARIANT, codes),
            Path("code-out-of-range", lambda: n.ohe_transform_csr(codes, [2, 3], none_drops), ValueError, codes),
            Path("too-many-columns", lambda: n.ohe_transform_csr(codes, [2**31, 1], none_drops), ValueError, codes),
        ],
        "csr_to_dense": [
            Path("ok", lambda: n.csr_to_dense(*csr, 3, 4), None, *csr),
            Path("dtype", lambda: n.csr_to_dense(wrong, *csr[1:], 3, 4), TypeError, wrong, *csr),
            Path("layout", lambda: n.csr_to_dense(strided, *csr[1:], 3, 4), TypeError, strided, *csr),
            Path("negative", lambda: n.csr_to_dense(*csr, -3, 4), OverflowError, *csr),
            Path("length", lambda: n.csr_to_dense(*csr, 2, 4), ValueError, *csr),
            Path("column", lambda: n.csr_to_dense(*csr, 3, 3), INVARIANT, *csr),
            Path("too-large", lambda: n.csr_to_dense(*csr, 3, 2**62), INVARIANT, *csr),
            Path("unallocatable", lambda: n.csr_to_dense(*csr, 3, big), MemoryError, *csr, big),
        ],
        "truncated_svd_fit_from_csr": [
            Path("ok", lambda: n.truncated_svd_fit_from_csr(*x, 2, seed=big), None, *x, big),
            Path("no-entries", lambda: n.truncated_svd_fit_from_csr(f32(), i32(), i64(0, 0), 1, 5, 1), None),
            Path("k-zero", lambda: n.truncated_svd_fit_from_csr(*x, 0), RuntimeError, *x),
            Path("k-beyond", lambda: n.truncated_svd_fit_from_csr(*x, 6), RuntimeError, *x),
            Path("indptr-length", lambda: n.truncated_svd_fit_from_csr(*x[:3], 2, 5, 1), RuntimeError, *x),
            Path("lengths", lambda: n.truncated_svd_fit_from_csr(x[0][:5], *x[1:], 1), RuntimeError, *x),
            Path("last", lambda: n.truncated_svd_fit_from_csr(*csr[:2], short_last, 3, 4, 1), RuntimeError, *csr,
                 short_last),
            Path("column", lambda: n.truncated_svd_fit_from_csr(*x[:4], 4, 1), RuntimeError, *x),
            Path("non-finite", lambda: n.truncated_svd_fit_from_csr(x[0] * np.float32(np.inf), *x[1:], 1),
                 RuntimeError, *x),
            Path("too-large", lambda: n.truncated_svd_fit_from_csr(f32(), i32(), i64(0, 0), 1, 2**62, 1),
                 RuntimeError),
            Path("layout", lambda: n.truncated_svd_fit_from_csr(strided, *x[1:], 1), TypeError, strided, *x),
            Path("seed", lambda: n.truncated_svd_fit_from_csr(*x, 1, seed=-1), OverflowError, *x),
        ],
        "truncated_svd_transform_from_csr": [
            Path("ok", lambda: n.truncated_svd_transform_from_csr(svd, *x), None, svd, *x),
            Path("wrong-handle", lambda: n.truncated_svd_transform_from_csr(fd, *x), TypeError, fd, *x),
            Path("n_cols", lambda: n.truncated_svd_transform_from_csr(svd, *x[:4], 6), RuntimeError, svd, *x),
            Path("indptr-length", lambda: n.truncated_svd_transform_from_csr(svd, *x[:3], 2, 5), RuntimeError, *x),
            Path("past-entries", lambda: n.truncated_svd_transform_from_csr(
                svd, x[0], x[1], i64(0, 9, 3, 6), 3, 5), INVARIANT, *x),
            Path("dtype", lambda: n.truncated_svd_transform_from_csr(svd, wrong, *x[1:]), TypeError, wrong, *x),
        ],
        "fd_fit_from_csr": [
            Path("ok", lambda: n.fd_fit_from_csr(*x, 2, oversample=1, seed=big), None, *x, big),
            Path("k-zero", lambda: n.fd_fit_from_csr(*x, 0), RuntimeError, *x),
            Path("no-rows", lambda: n.fd_fit_from_csr(f32(), i32(), i64(0), 0, 5, 1), RuntimeError),
            Path("l-wraps", lambda: n.fd_fit_from_csr(*x, 2**63, oversample=2**63), RuntimeError, *x),
            Path("omega", lambda: n.fd_fit_from_csr(*x[:4], 2**62, 1, oversample=3), RuntimeError, *x),
            Path("non-finite", lambda: n.fd_fit_from_csr(x[0] * np.float32(np.nan), *x[1:], 1), RuntimeError, *x),
            Path("column", lambda: n.fd_fit_from_csr(*x[:4], 4, 1), INVARIANT, *x),
            Path("y-too-large", lambda: n.fd_fit_from_csr(f32(), i32(), i64(0), 2**62, 5, 1), INVARIANT),
            Path("layout", lambda: n.fd_fit_from_csr(*x[:2], i64(0, 0, 2, 2, 3, 3, 6, 6)[::2], 3, 5, 1), TypeError,
                 *x),
            Path("seed", lambda: n.fd_fit_from_csr(*x, 1, seed=1.5), TypeError, *x),
        ],
        "fd_transform_from_csr": [
            Path("ok", lambda: n.fd_transform_from_csr(fd, *x), None, fd, *x),
            Path("wrong-handle", lambda: n.fd_transform_from_csr(svd, *x), TypeError, svd, *x),
            Path("n_cols", lambda: n.fd_transform_from_csr(fd, *x[:4], 4), RuntimeError, fd, *x),
            Path("column", lambda: n.fd_transform_from_csr(fd, x[0], x[1] + 5, x[2], 3, 5), INVARIANT, fd, *x),
            Path("short-indptr", lambda: n.fd_transform_from_csr(fd, *x[:3], 4, 5), INVARIANT, fd, *x),
            Path("negative", lambda: n.fd_transform_from_csr(fd, *x[:3], -1, 5), OverflowError, fd, *x),
        ],
    }


@pytest.fixture(scope="module")
def paths(native):
    return paths_of(native)


FUNCTIONS = [
    "tfidf_fit_csr", "tfidf_transform_csr", "hashing_tfidf_csr", "hashing_tfidf_csr_with_idf", "ohe_transform_csr",
    "csr_to_dense", "truncated_svd_fit_from_csr", "truncated_svd_transform_from_csr", "fd_fit_from_csr",
    "fd_transform_from_csr",
]


@pytest.mark.parametrize("function", FUNCTIONS)
def test_repeated_calls_leak_nothing(paths, function):
    todo = paths[function]
    for p in todo:
        assert p.run() is p.error, f"{function} path {p.name} did not end as expected"
    rounds = math.ceil(CALLS / len(todo))
    # Warm up: caches, the pool, NumPy's and the allocators' free lists.
    for _ in range(min(rounds, 200)):
        for p in todo:
            p.run()
    gc.collect()
    counts = [[sys.getrefcount(o) for o in p.watched] for p in todo]
    # Each measure over two halves: a leak grows the memory in both, while
    # free lists and per-thread caches that fill up once do not. The native
    # heap is measured without tracemalloc, whose own tables live there.
    half = math.ceil(rounds / 2)

    def halves(measure):
        growth = []
        for _ in range(2):
            before = measure()
            for _ in range(half):
                for p in todo:
                    p.run()
            gc.collect()
            growth.append(measure() - before)
        return growth

    rss_before = rss()
    heap = halves(heap_in_use)
    rss_growth = rss() - rss_before
    tracemalloc.start()
    try:
        traced = halves(lambda: tracemalloc.get_traced_memory()[0])
    finally:
        tracemalloc.stop()
    for p, before in zip(todo, counts):
        assert [sys.getrefcount(o) for o in p.watched] == before, f"{function} path {p.name} keeps references"
    # Anything leaked once per call, however small, costs more than 16 bytes
    # a round.
    assert min(traced) < 16 * half, f"{function}: {traced} bytes of Python objects kept"
    if not SANITIZED:
        assert min(heap) < 16 * half, f"{function}: {heap} bytes of native heap kept"
        assert rss_growth < 4 << 20, f"{function}: resident memory grew by {rss_growth} bytes"
