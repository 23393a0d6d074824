"""Adversarial arguments for all ten functions, generated with Hypothesis.

Every call either returns a well-formed result or raises the exception that a
model of the function predicts for those arguments; a crash, a hang or any
other exception fails the run. Where a result is fully determined by the input
(dense conversion, one-hot encoding, the transforms) it is compared with the
model too; malformed CSR that the products accept must give exactly what its
well-formed equivalent gives.

VESK_FUZZ_PROFILE picks the number of examples per property: "ci" (the
default) or "long" for local runs; VESK_FUZZ_EXAMPLES sets any other number.
"""
import faulthandler
import operator
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, note, settings
from hypothesis import strategies as st

from conftest import SANITIZED, invariant_error_type

_COMMON = dict(
    deadline=None,
    database=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)
settings.register_profile("ci", max_examples=300, **_COMMON)
settings.register_profile("long", max_examples=4000, **_COMMON)
settings.load_profile(os.environ.get("VESK_FUZZ_PROFILE", "ci"))
if os.environ.get("VESK_FUZZ_EXAMPLES"):
    # For one-off long runs, e.g. several processes each with its own
    # --hypothesis-seed.
    settings.register_profile("count", settings.default, max_examples=int(os.environ["VESK_FUZZ_EXAMPLES"]))
    settings.load_profile("count")

INVARIANT = invariant_error_type()
U64 = 2**64
# Sizes whose products with any size >= 1 exceed 2^61 elements, so every
# function refuses them before it allocates (an allocation that merely fails
# would abort under ASan instead of raising MemoryError).
OVERFLOWING = [2**61, 2**62, 2**63, 2**64 - 1]


@pytest.fixture(autouse=True)
def watchdog():
    # A hang must fail the run rather than stall it: dump every stack, exit.
    # The limit grows with the number of examples (a second per 10 of them).
    limit = max(1200 if SANITIZED else 300, settings.default.max_examples / 10)
    faulthandler.dump_traceback_later(limit, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


class Boom(Exception):
    """Raised by the adversarial sequences and generators below."""


def attempt(fn, *args, expected=None, **kwargs):
    """fn(*args, **kwargs) as (result, None), or (None, exception) when it
    raised one of the `expected` classes; anything else propagates."""
    try:
        return fn(*args, **kwargs), None
    except BaseException as e:  # noqa: BLE001 - the invariant class derives from BaseException
        if expected is None or not isinstance(e, expected):
            raise
        return None, e


def outcome(fn, *args, predicted, **kwargs):
    """Runs the call and checks it against the predicted exception class
    (None: it must succeed). Returns the result or None."""
    result, err = attempt(fn, *args, expected=BaseException, **kwargs)
    event(f"{fn.__name__}: {'result' if err is None else type(err).__name__}")
    if predicted is None:
        if err is not None:
            raise AssertionError(f"unexpected {type(err).__name__}: {err}") from err
        return result
    if err is None:
        raise AssertionError(f"expected {predicted.__name__}, got a result")
    if not isinstance(err, predicted):
        raise AssertionError(f"expected {predicted.__name__}, got {type(err).__name__}: {err}") from err
    return None


def u64_error(value):
    """The conversion error of an unsigned 64-bit argument, or None."""
    try:
        v = operator.index(value)
    except TypeError:
        return TypeError
    return OverflowError if not 0 <= v < U64 else None


def first_error(*errors):
    return next((e for e in errors if e is not None), None)


# ---- values -----------------------------------------------------------------------

BAD_INTS = [-1, -(2**63), 2**64, 1.5, "2", None, b"\x01", np.float32(1.0)]


def rarely(common, rare, percent=15):
    """`common`, or `rare` in about `percent` of the examples: most calls get
    past the argument checks and into the computation."""
    return st.integers(0, 99).flatmap(lambda w: rare if w < percent else common)


def unsigned(small, huge=()):
    """Mostly small valid values, some huge ones, some that cannot convert."""
    return rarely(st.one_of(st.integers(0, small), st.integers(0, small).map(np.int64)),
                  st.sampled_from(list(huge) + BAD_INTS))


floats32 = rarely(st.floats(-100, 100, width=32), st.sampled_from([np.nan, np.inf, -np.inf, 3e38, -0.0, 1e-45]), 5)


class Presented:
    """A one-dimensional array as it is handed over: possibly in another
    dtype, shape, container or memory layout than the function wants."""

    KINDS = ["plain"] * 12 + ["readonly", "list", "wrong-dtype", "byteswapped", "2d", "0d", "strided",
                              "reversed", "misaligned"]

    def __init__(self, values, dtype, kind):
        self.values, self.dtype, self.kind = np.asarray(values, dtype=dtype), np.dtype(dtype), kind

    def obj(self):
        a, kind = self.values.copy(), self.kind
        if kind == "readonly":
            a.flags.writeable = False
        elif kind == "list":
            return a.tolist()
        elif kind == "wrong-dtype":
            return a.astype(np.float64 if self.dtype != np.float64 else np.float32)
        elif kind == "byteswapped":
            return a.astype(self.dtype.newbyteorder())
        elif kind == "2d":
            return a.reshape(1, -1)
        elif kind == "0d":
            return np.array(a[0] if a.size else 0, dtype=self.dtype)
        elif kind == "strided":
            wide = np.zeros(2 * a.size, dtype=self.dtype)
            wide[::2] = a
            return wide[::2]
        elif kind == "reversed":
            return a[::-1].copy()[::-1]
        elif kind == "misaligned":
            raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
            out = raw[1:].view(self.dtype)
            out[...] = a
            return out
        return a

    def array(self):
        """The values the function reads, when it accepts the object."""
        return self.values

    def conversion_error(self):
        return TypeError if self.kind in ("list", "wrong-dtype", "byteswapped", "2d", "0d") else None

    def layout_error(self):
        if self.conversion_error():
            return None
        o = self.obj()
        ok = o.size == 0 or ((o.flags.c_contiguous or o.flags.f_contiguous) and o.flags.aligned)
        return None if ok else TypeError

    def __repr__(self):
        return f"{self.kind}({self.values.tolist()!r}, {self.dtype})"


def presented(values, dtype):
    kinds = rarely(st.sampled_from(["plain", "plain", "readonly"]), st.sampled_from(Presented.KINDS), 5)
    return st.builds(Presented, st.just(values), st.just(dtype), kinds)


# ---- CSR input ------------------------------------------------------------------------

SPOILS = [
    "short-indptr", "long-indptr", "empty-indptr", "decreasing", "negative-start", "negative-end",
    "beyond-entries", "offset", "negative-column", "column-at-n_cols", "huge-column", "short-data",
    "short-indices", "uncovered-entries", "repeated-column",
]


@st.composite
def csr_cases(draw, max_rows=5, max_cols=5, cols=None):
    """(data, indices, indptr, n_rows, n_cols) as numpy arrays: a CSR matrix,
    then up to two spoils of its structure. `cols` fixes n_cols."""
    n_rows = draw(st.integers(0, max_rows))
    n_cols = draw(st.integers(0, max_cols)) if cols is None else cols
    lengths = draw(st.lists(st.integers(0, 3), min_size=n_rows, max_size=n_rows))
    nnz = sum(lengths)
    indices = draw(st.lists(st.integers(0, max(n_cols - 1, 0)), min_size=nnz, max_size=nnz))
    data = draw(st.lists(floats32, min_size=nnz, max_size=nnz))
    indptr = np.concatenate([[0], np.cumsum(lengths, dtype=np.int64)]).astype(np.int64)
    data, indices = np.array(data, np.float32), np.array(indices, np.int32)
    spoils = draw(rarely(st.just([]), st.lists(st.sampled_from(SPOILS), min_size=1, max_size=2), 60))
    note(f"spoils: {spoils}")
    for s in spoils:
        pick = draw(st.integers(0, 1 << 16))
        if s == "short-indptr" and indptr.size:
            indptr = indptr[:-1]
        elif s == "long-indptr":
            indptr = np.append(indptr, indptr[-1] if indptr.size else 0)
        elif s == "empty-indptr":
            indptr = indptr[:0]
        elif s == "decreasing" and indptr.size > 2:
            i = 1 + pick % (indptr.size - 2)
            indptr[i] = indptr[i + 1] + 1
        elif s in ("negative-start", "negative-end") and indptr.size > 1:
            i = pick % (indptr.size - 1) + (s == "negative-end")
            indptr[i] = -1 - pick % 3 if pick % 2 else -(2**63)
        elif s == "beyond-entries" and indptr.size:
            indptr[pick % indptr.size] = nnz + 1 + pick % 4
        elif s == "offset":
            extra = 1 + pick % 3
            indptr = indptr + extra
            data = np.concatenate([np.ones(extra, np.float32), data])
            indices = np.concatenate([np.zeros(extra, np.int32), indices])
        elif s == "negative-column" and indices.size:
            indices[pick % indices.size] = -1 if pick % 2 else -(2**31)
        elif s == "column-at-n_cols" and indices.size:
            indices[pick % indices.size] = n_cols
        elif s == "huge-column" and indices.size:
            indices[pick % indices.size] = 2**31 - 1
        elif s == "short-data" and data.size:
            data = data[:-1]
        elif s == "short-indices" and indices.size:
            indices = indices[:-1]
        elif s == "uncovered-entries":
            data, indices = np.append(data, np.float32(5)), np.append(indices, np.int32(0))
        elif s == "repeated-column" and indices.size > 1:
            indices[1:] = indices[0]
    return data, indices, indptr, n_rows, n_cols


def row_ranges(indptr, n_rows):
    """(row, start, end) of the rows that have entries, row starts read as
    unsigned; rows beyond the end of indptr are left out."""
    for r in range(min(n_rows, max(len(indptr) - 1, 0))):
        start, end = int(indptr[r]) % U64, int(indptr[r + 1]) % U64
        if start < end:
            yield r, start, end


def canonical(data, indices, indptr, n_rows):
    """The well-formed CSR of exactly the entries that each row's range visits."""
    rows = {r: (s, e) for r, s, e in row_ranges(indptr, n_rows)}
    parts_d, parts_i, ptr = [], [], [0]
    for r in range(n_rows):
        s, e = rows.get(r, (0, 0))
        parts_d.append(data[s:e])
        parts_i.append(indices[s:e])
        ptr.append(ptr[-1] + (e - s))
    return (np.concatenate(parts_d + [np.zeros(0, np.float32)]).astype(np.float32),
            np.concatenate(parts_i + [np.zeros(0, np.int32)]).astype(np.int32), np.array(ptr, np.int64))


def visits_out_of_range(indices_len, data_len, indptr, n_rows):
    """Whether a row-parallel product over these rows lacks a row's end or
    meets a position past the entries (a failed invariant)."""
    if n_rows and len(indptr) < n_rows + 1:
        return True
    readable = min(indices_len, data_len)
    for _, _, end in row_ranges(indptr, n_rows):
        if end > readable:
            return True
    return False


@st.composite
def csr_arguments(draw, max_rows=5, max_cols=5, huge_rows=(), huge_cols=(), cols=None):
    """The five CSR arguments as handed over."""
    data, indices, indptr, n_rows, n_cols = draw(csr_cases(max_rows, max_cols, cols))
    arrays = [draw(presented(data, np.float32)), draw(presented(indices, np.int32)),
              draw(presented(indptr, np.int64))]
    rows = draw(rarely(st.just(n_rows), st.sampled_from(list(huge_rows) + BAD_INTS), 10))
    cols = draw(rarely(st.just(n_cols), st.sampled_from(list(huge_cols) + BAD_INTS), 10))
    return arrays, rows, cols


def csr_argument_errors(arrays, n_rows, n_cols):
    """What conversion and layout checks make of the CSR arguments."""
    return first_error(*[a.conversion_error() for a in arrays], u64_error(n_rows), u64_error(n_cols),
                       *[a.layout_error() for a in arrays])


# ---- checks of results --------------------------------------------------------------


def check_array(a, dtype, ndim):
    assert type(a) is np.ndarray and a.dtype == dtype and a.ndim == ndim
    assert a.flags.c_contiguous and a.flags.writeable and a.flags.aligned
    # The buffer is the computation's own, kept by a non-array base object.
    assert a.base is not None and not isinstance(a.base, np.ndarray)


def check_csr(out, n_rows, n_cols, sorted_rows=False):
    data, indices, indptr, rows, cols = out[:5]
    check_array(data, np.float32, 1)
    check_array(indices, np.int32, 1)
    check_array(indptr, np.int64, 1)
    assert type(rows) is int and type(cols) is int and (rows, cols) == (n_rows, n_cols)
    assert len(indptr) == rows + 1 and indptr[0] == 0 and np.all(np.diff(indptr) >= 0)
    assert indptr[-1] == len(data) == len(indices)
    assert np.all((indices >= 0) & (indices < cols))
    if sorted_rows:
        for r in range(rows):
            assert np.all(np.diff(indices[indptr[r]:indptr[r + 1]]) > 0)


def check_unit_rows(data, indptr):
    for r in range(len(indptr) - 1):
        row = data[indptr[r]:indptr[r + 1]].astype(np.float64)
        if row.size and np.all(np.isfinite(row)) and np.any(row != 0):
            assert abs(np.sum(row * row) - 1.0) < 1e-5


# ---- documents ----------------------------------------------------------------------------

class StrSub(str):
    pass


class Seq:
    """The sequence protocol alone, optionally raising at one index."""

    def __init__(self, items, fail_at=None):
        self.items, self.fail_at = items, fail_at

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i == self.fail_at:
            raise Boom(i)
        return self.items[i]


def raising_generator(items, fail_at):
    yield from items[:fail_at]
    raise Boom(fail_at)


PIECES = ["a", "ab", " ", "\u00e9", "e\u0301", "\U0001F600", "\x00", "\t\n", "\u65e5\u672c"]
clean_text = st.lists(st.one_of(st.text(max_size=5), st.sampled_from(PIECES)), max_size=4).map("".join)
doc_item = st.one_of(
    clean_text, clean_text, clean_text, clean_text.map(StrSub), st.none(),
    st.sampled_from(["\ud800", "a\udfffb", 1, b"ab", 2.5, ["a"]]),
)
CONTAINERS = ["list"] * 4 + ["tuple", "seq", "seq-raising", "generator", "generator-raising", "str", "int", "none"]


class Docs:
    """A drawn collection of documents and the container it comes in."""

    def __init__(self, items, kind, fail_at):
        self.items, self.kind, self.fail_at = items, kind, min(fail_at, len(items))

    def obj(self):
        k = self.kind
        if k == "list":
            return list(self.items)
        if k == "tuple":
            return tuple(self.items)
        if k in ("seq", "seq-raising"):
            return Seq(self.items, self.fail_at if k == "seq-raising" else None)
        if k == "generator":
            return (x for x in self.items)
        if k == "generator-raising":
            return raising_generator(self.items, self.fail_at)
        if k == "str":
            return "".join(x for x in self.items if type(x) is str and encodable(x))
        return 7 if k == "int" else None

    def read(self, iterable):
        """(texts, None) as the function reads them, or (None, error class):
        `iterable` for the hashed functions (any iterable, None allowed),
        else a sequence other than a str."""
        k = self.kind
        if k in ("int", "none") or (not iterable and k in ("str", "generator", "generator-raising")):
            return None, TypeError
        items = list(self.obj()) if k == "str" else self.items
        texts = []
        for i, x in enumerate(items):
            if k.endswith("raising") and i == self.fail_at:
                return None, Boom
            if x is None and iterable:
                texts.append("")
            elif not isinstance(x, str):
                return None, TypeError
            elif not encodable(x):
                return None, UnicodeEncodeError
            else:
                texts.append(str(x))
        if k.endswith("raising") and self.fail_at == len(items):
            return None, Boom
        return texts, None

    def __repr__(self):
        return f"Docs({self.kind}, {self.items!r}, fail_at={self.fail_at})"


def encodable(s):
    try:
        s.encode("utf-8")
        return True
    except UnicodeEncodeError:
        return False


docs = rarely(
    st.builds(Docs, st.lists(st.one_of(clean_text, clean_text.map(StrSub)), max_size=6),
              st.sampled_from(["list", "list", "tuple", "seq"]), st.just(0)),
    st.builds(Docs, st.lists(doc_item, max_size=5), st.sampled_from(CONTAINERS), st.integers(0, 5)),
    30,
)
analyzers = rarely(
    st.sampled_from(["char", "char_wb"]),
    st.sampled_from(["Char", "char ", "", "word", "char\x00", "\ud800", StrSub("char"), None, 1, b"char"]),
)
ngram_bounds = unsigned(5, huge=[2**32, 2**64 - 1])


def analyzer_error(analyzer):
    if not isinstance(analyzer, str):
        return TypeError
    return None if encodable(analyzer) else UnicodeEncodeError


def validation_error(analyzer, lo, hi):
    if analyzer not in ("char", "char_wb"):
        return ValueError
    return None if 1 <= lo <= hi else ValueError


def ngrams(text, analyzer, lo, hi):
    t = f" {text} " if analyzer == "char_wb" else text
    return [t[s:s + n] for n in range(lo, min(hi, len(t)) + 1) for s in range(len(t) - n + 1)]


# ---- vocabulary TF-IDF --------------------------------------------------------------------


@given(docs, analyzers, ngram_bounds, ngram_bounds, docs, st.sampled_from(["handle", "other", None, 3]))
def test_vocabulary_fit_and_transform(native, fit_docs, analyzer, lo, hi, new_docs, model_kind):
    texts, seq_error = fit_docs.read(iterable=False)
    predicted = first_error(seq_error, analyzer_error(analyzer), u64_error(lo), u64_error(hi))
    if predicted is None:
        predicted = validation_error(analyzer, operator.index(lo), operator.index(hi))
    out = outcome(native.tfidf_fit_csr, fit_docs.obj(), analyzer, lo, hi, predicted=predicted)
    if out is None:
        return
    handle, *csr = out
    lo, hi = operator.index(lo), operator.index(hi)
    grams = [ngrams(t, analyzer, lo, hi) for t in texts]
    vocabulary = sorted(set(g for gs in grams for g in gs))
    check_csr(csr, len(texts), len(vocabulary))
    data, _, indptr = csr[:3]
    assert [indptr[r + 1] - indptr[r] for r in range(len(texts))] == [len(set(g)) for g in grams]
    check_unit_rows(data, indptr)

    model = {"handle": handle, "other": native.fd_fit_from_csr(
        np.ones(1, np.float32), np.zeros(1, np.int32), np.array([0, 1], np.int64), 1, 1, 1)[0]}.get(
        model_kind, model_kind)
    new_texts, new_error = new_docs.read(iterable=False)
    predicted = TypeError if model is not handle else new_error
    out = outcome(native.tfidf_transform_csr, model, new_docs.obj(), predicted=predicted)
    if out is None:
        return
    check_csr(out, len(new_texts), len(vocabulary))
    known = set(vocabulary)
    assert [out[2][r + 1] - out[2][r] for r in range(len(new_texts))] == [
        len(set(ngrams(t, analyzer, lo, hi)) & known) for t in new_texts]
    check_unit_rows(out[0], out[2])


# ---- hashed TF-IDF ------------------------------------------------------------------------


n_features_values = unsigned(40, huge=[2**31, 2**40, 2**64 - 1])


@given(docs, analyzers, ngram_bounds, ngram_bounds, n_features_values, st.data())
def test_hashed(native, doc_arg, analyzer, lo, hi, n_features, data):
    texts, seq_error = doc_arg.read(iterable=True)
    predicted = first_error(analyzer_error(analyzer), u64_error(lo), u64_error(hi), u64_error(n_features),
                            seq_error)
    if predicted is None and n_features > 2**31 - 1:
        predicted = ValueError
    if predicted is None:
        lo, hi, n_features = operator.index(lo), operator.index(hi), operator.index(n_features)
        predicted = validation_error(analyzer, lo, hi)
    if predicted is None and n_features == 0 and any(ngrams(t, analyzer, lo, hi) for t in texts):
        predicted = INVARIANT
    out = outcome(native.hashing_tfidf_csr, doc_arg.obj(), analyzer, lo, hi, n_features, predicted=predicted)
    if out is None:
        return
    check_csr(out, len(texts), n_features, sorted_rows=True)
    idf = out[5]
    check_array(idf, np.float32, 1)
    assert idf.shape == (n_features,) and np.all(idf >= 1.0)
    check_unit_rows(out[0], out[2])
    for r, t in enumerate(texts):
        assert out[2][r + 1] - out[2][r] <= len(set(ngrams(t, analyzer, lo, hi)))

    # The same documents with the returned idf give the same matrix; a
    # spoiled idf is refused or used as it is.
    length = data.draw(st.sampled_from([n_features, n_features, n_features + 1, max(n_features - 1, 0)]))
    values = data.draw(st.lists(floats32, min_size=length, max_size=length)) if length != n_features else idf
    idf_arg = data.draw(presented(np.asarray(values, np.float32), np.float32))
    predicted = first_error(idf_arg.conversion_error(), idf_arg.layout_error(),
                            ValueError if length != n_features else None)
    again = outcome(native.hashing_tfidf_csr_with_idf, Docs(texts, "list", 0).obj(), analyzer, lo, hi,
                    n_features, idf_arg.obj(), predicted=predicted)
    if again is None:
        return
    check_csr(again, len(texts), n_features, sorted_rows=True)
    assert np.array_equal(again[1], out[1]) and np.array_equal(again[2], out[2])
    if values is idf:
        assert again[0].tobytes() == out[0].tobytes()


# ---- one-hot encoding --------------------------------------------------------------------------

code_values = st.one_of(st.integers(-3, 6), st.integers(-3, 6), st.sampled_from([2**31 - 1, -(2**31)]))


@st.composite
def consistent_ohe_arguments(draw):
    """Code arrays of one length whose codes fit their blocks."""
    n_inputs = draw(st.integers(1, 3))
    n_rows = draw(st.integers(0, 8))
    arrays, n_cats, drop_idx = [], [], []
    for _ in range(n_inputs):
        cats = draw(st.integers(0, 6))
        drop = draw(st.one_of(st.none(), st.integers(0, cats)))
        codes = draw(st.lists(st.integers(-2, cats - 1), min_size=n_rows, max_size=n_rows))
        arrays.append(draw(presented(codes, np.int32)))
        n_cats.append(cats)
        drop_idx.append(drop)
    return arrays, n_cats, drop_idx, "list"


@st.composite
def ohe_arguments(draw):
    if draw(st.integers(0, 99)) < 50:
        return draw(consistent_ohe_arguments())
    n_inputs = draw(st.integers(0, 3))
    n_rows = draw(st.integers(0, 6))
    arrays = []
    for _ in range(n_inputs):
        length = draw(st.one_of(st.just(n_rows), st.just(n_rows), st.integers(0, 7)))
        arrays.append(draw(presented(draw(st.lists(code_values, min_size=length, max_size=length)), np.int32)))
    sizes = st.one_of(st.integers(0, 7), st.integers(0, 7), st.sampled_from([2**31, 2**40, 2**64 - 1] + BAD_INTS))
    n_cats = draw(st.lists(sizes, min_size=max(n_inputs - 1, 0), max_size=n_inputs + 1))
    drop_idx = draw(st.lists(st.one_of(st.none(), sizes), min_size=max(n_inputs - 1, 0), max_size=n_inputs + 1))
    wrap = draw(st.sampled_from(["list"] * 6 + ["tuple", "str", "generator", "int"]))
    return arrays, n_cats, drop_idx, wrap


def wrapped(items, wrap):
    return {"list": list, "tuple": tuple, "str": lambda _: "abc", "generator": lambda v: (x for x in v),
            "int": lambda _: 3}[wrap](items)


def ohe_model(arrays, n_cats, drop_idx):
    """(indices, indptr, n_rows, n_cols) or the error class."""
    if not arrays:
        return ValueError
    widths = []
    for j in range(len(arrays)):
        if j >= len(n_cats) or j >= len(drop_idx):
            return INVARIANT
        cats, drop = n_cats[j], drop_idx[j]
        widths.append(max(cats - 1, 0) if drop is not None else cats)
        if sum(widths) >= 2**31:
            return ValueError
    codes = [a.array() for a in arrays]
    n_rows = len(codes[0])
    offsets = np.concatenate([[0], np.cumsum(widths)])
    indices, indptr = [], [0]
    for r in range(n_rows):
        for j, col in enumerate(codes):
            if r >= len(col):
                return INVARIANT
            c, d = int(col[r]), drop_idx[j]
            if c < 0 or c == d:
                continue
            place = c - 1 if d is not None and c > d else c
            if place >= widths[j]:
                return ValueError
            indices.append(int(offsets[j]) + place)
        indptr.append(len(indices))
    return indices, indptr, n_rows, int(sum(widths))


@given(ohe_arguments())
def test_one_hot(native, args):
    arrays, n_cats, drop_idx, wrap = args
    if wrap in ("str", "int", "generator"):
        predicted = TypeError
    else:
        predicted = first_error(*[a.conversion_error() for a in arrays], *[u64_error(v) for v in n_cats],
                                *[u64_error(v) for v in drop_idx if v is not None])
    if predicted is None and arrays:
        predicted = first_error(*[a.layout_error() for a in arrays])
    expected = ohe_model(arrays, n_cats, drop_idx) if predicted is None else predicted
    if not isinstance(expected, tuple):
        predicted = expected
    out = outcome(native.ohe_transform_csr, wrapped([a.obj() for a in arrays], wrap), n_cats, drop_idx,
                  predicted=predicted)
    if out is None:
        return
    indices, indptr, n_rows, n_cols = expected
    check_csr(out, n_rows, n_cols)
    assert out[1].tolist() == indices and out[2].tolist() == indptr
    assert np.all(out[0] == 1.0)


# ---- CSR to dense -----------------------------------------------------------------------------


def dense_model(data, indices, indptr, n_rows, n_cols):
    """The dense matrix, or the error class."""
    if len(indptr) != n_rows + 1:
        return ValueError
    extent = max(n_rows, 1) * max(n_cols, 1)
    if extent > 2**63 - 1 or extent * 4 > 2**63 - 1:
        return INVARIANT
    if n_rows * n_cols * 4 > 2**40:
        return MemoryError
    out = np.zeros((n_rows, n_cols), np.float32)
    for r, start, end in row_ranges(indptr, n_rows):
        for p in range(start, end):
            if p >= len(indices) or p >= len(data) or not 0 <= indices[p] < n_cols:
                return INVARIANT
            out[r, indices[p]] = data[p]
    return out


@given(csr_arguments(huge_rows=[2**64 - 1], huge_cols=[2**40, 2**50] + OVERFLOWING))
def test_csr_to_dense(native, args):
    arrays, n_rows, n_cols = args
    predicted = csr_argument_errors(arrays, n_rows, n_cols)
    expected = predicted or dense_model(*[a.array() for a in arrays], operator.index(n_rows), operator.index(n_cols))
    out = outcome(native.csr_to_dense, *[a.obj() for a in arrays], n_rows, n_cols,
                  predicted=expected if isinstance(expected, type) else None)
    if out is None:
        return
    check_array(out, np.float32, 2)
    assert out.tobytes() == expected.tobytes() and out.shape == expected.shape


# ---- truncated SVD ------------------------------------------------------------------------------


def seeds():
    return rarely(st.one_of(st.none(), st.integers(0, 2**64 - 1)), st.sampled_from([-1, 2**64, 1.5, "1"]), 10)


def finite_modest(data):
    return bool(np.all(np.isfinite(data)) and np.all(np.abs(data) < 1e6))


def tsvd_fit_model(data, indices, indptr, n_rows, n_cols, k):
    """None when the fit must succeed, RuntimeError when it must fail, or a
    tuple of the classes it may end with."""
    nnz = len(data)
    if k == 0 or k > n_cols or len(indptr) != n_rows + 1 or len(indices) != nnz or indptr[n_rows] != nnz:
        return RuntimeError
    if nnz == 0:
        # All zeros of n_rows x min(k, n_rows) and n_cols x min(k, n_rows),
        # unless they are too large to hold.
        k0 = min(k, n_rows)
        if n_cols * max(k0, 1) * 4 > 2**40:
            return (RuntimeError, MemoryError)
        return None
    if np.any(indices < 0) or np.any(indices >= n_cols) or n_cols > 2**31 - 1:
        return RuntimeError
    if any(end > nnz for _, _, end in row_ranges(indptr, n_rows)):
        return RuntimeError
    data_c, indices_c, indptr_c = canonical(data, indices, indptr, n_rows)
    well_formed = indptr_c.tolist() == list(indptr) and np.array_equal(data_c, data)
    return None if well_formed and finite_modest(data) else (RuntimeError,)


@given(csr_arguments(max_rows=6, max_cols=6, huge_rows=[2**64 - 1], huge_cols=[2**40] + OVERFLOWING),
       rarely(st.integers(1, 3), st.sampled_from([0] + OVERFLOWING + BAD_INTS)), seeds())
def test_truncated_svd_fit(native, args, k, seed):
    arrays, n_rows, n_cols = args
    predicted = first_error(*[a.conversion_error() for a in arrays], u64_error(n_rows), u64_error(n_cols),
                            u64_error(k), None if seed is None else u64_error(seed),
                            *[a.layout_error() for a in arrays])
    if predicted is None:
        expected = tsvd_fit_model(*[a.array() for a in arrays], operator.index(n_rows), operator.index(n_cols),
                                  operator.index(k))
        predicted = expected
    if isinstance(predicted, tuple):
        out, err = attempt(native.truncated_svd_fit_from_csr, *[a.obj() for a in arrays], n_rows, n_cols, k,
                           seed=seed, expected=predicted)
    else:
        out = outcome(native.truncated_svd_fit_from_csr, *[a.obj() for a in arrays], n_rows, n_cols, k,
                      seed=seed, predicted=predicted)
    if out is None:
        return
    handle, embedding = out
    assert type(handle) is native._TruncatedSvdModelHandle
    check_array(embedding, np.float32, 2)
    rows = operator.index(n_rows)
    assert embedding.shape == (rows, min(operator.index(k), rows))
    if finite_modest(arrays[0].array()):
        assert np.all(np.isfinite(embedding))


TSVD_COLS = 5


@pytest.fixture(scope="module")
def tsvd_model(native):
    rng = np.random.default_rng(3)
    x = rng.standard_normal((12, TSVD_COLS)).astype(np.float32)
    x[np.abs(x) < 0.5] = 0
    import scipy.sparse as sp

    m = sp.csr_matrix(x)
    handle, _ = native.truncated_svd_fit_from_csr(m.data.astype(np.float32), m.indices.astype(np.int32),
                                                  m.indptr.astype(np.int64), 12, TSVD_COLS, 3)
    # Row c of the components, exactly: the transform of the unit row e_c is
    # 0 + components_t[c][j] * 1.0.
    eye = np.arange(TSVD_COLS + 1, dtype=np.int64)
    components = native.truncated_svd_transform_from_csr(
        handle, np.ones(TSVD_COLS, np.float32), np.arange(TSVD_COLS, dtype=np.int32), eye, TSVD_COLS, TSVD_COLS)
    return handle, components


def tsvd_transform_model(data, indices, indptr, n_rows, n_cols, components):
    if n_cols != TSVD_COLS:
        return RuntimeError
    nnz = len(data)
    if len(indptr) != n_rows + 1 or len(indices) != nnz or indptr[n_rows] != nnz:
        return RuntimeError
    out = np.zeros((n_rows, components.shape[1]), np.float32)
    if nnz == 0:
        return out
    for r, start, end in row_ranges(indptr, n_rows):
        for p in range(start, end):
            if p >= nnz:
                return INVARIANT
            c = int(indices[p])
            if 0 <= c < n_cols:
                for j in range(components.shape[1]):
                    out[r, j] = np.float32(components[c, j] * data[p]) + out[r, j]
    return out


@given(csr_arguments(huge_rows=[2**64 - 1], huge_cols=[4, 6] + OVERFLOWING, cols=TSVD_COLS),
       st.sampled_from(["handle"] * 12 + ["fd", None]))
def test_truncated_svd_transform(native, tsvd_model, args, model_kind):
    handle, components = tsvd_model
    arrays, n_rows, n_cols = args
    if model_kind != "handle":
        model = native.fd_fit_from_csr(np.ones(1, np.float32), np.zeros(1, np.int32), np.array([0, 1], np.int64),
                                       1, 1, 1)[0] if model_kind else None
        outcome(native.truncated_svd_transform_from_csr, model, *[a.obj() for a in arrays], n_rows, n_cols,
                predicted=TypeError)
        return
    predicted = csr_argument_errors(arrays, n_rows, n_cols)
    with np.errstate(all="ignore"):
        expected = predicted or tsvd_transform_model(*[a.array() for a in arrays], operator.index(n_rows),
                                                     operator.index(n_cols), components)
        out = outcome(native.truncated_svd_transform_from_csr, handle, *[a.obj() for a in arrays], n_rows, n_cols,
                      predicted=expected if isinstance(expected, type) else None)
    if out is None:
        return
    check_array(out, np.float32, 2)
    assert out.shape == expected.shape
    np.testing.assert_array_equal(out, expected)


# ---- Frequent Directions ----------------------------------------------------------------------


def fd_product_model(arrays, n_rows, n_cols, width):
    """None when the row-parallel product X * omega (width columns) succeeds,
    else INVARIANT."""
    data, indices, indptr = [a.array() for a in arrays]
    if width == 0:  # only the row starts are read
        return INVARIANT if n_rows and len(indptr) < n_rows + 1 else None
    if visits_out_of_range(len(indices), len(data), indptr, n_rows):
        return INVARIANT
    for _, start, end in row_ranges(indptr, n_rows):
        if np.any(indices[start:end] < 0) or np.any(indices[start:end] >= n_cols):
            return INVARIANT
    return None


@given(csr_arguments(huge_rows=[2**40] + OVERFLOWING, huge_cols=OVERFLOWING),
       unsigned(6, huge=OVERFLOWING), st.one_of(st.none(), unsigned(4, huge=OVERFLOWING)), seeds())
def test_fd_fit(native, args, k, oversample, seed):
    arrays, n_rows, n_cols = args
    kwargs = {} if oversample is None else {"oversample": oversample}
    predicted = first_error(*[a.conversion_error() for a in arrays], u64_error(n_rows), u64_error(n_cols),
                            u64_error(k), None if oversample is None else u64_error(oversample),
                            None if seed is None else u64_error(seed), *[a.layout_error() for a in arrays])
    allowed = predicted
    if predicted is None:
        rows, cols, k = operator.index(n_rows), operator.index(n_cols), operator.index(k)
        l_value = k + (16 if oversample is None else operator.index(oversample))
        if l_value > 2**31 - 1 or cols * l_value * 4 > 2**63 - 1:
            allowed = RuntimeError  # l wraps or is too wide to decompose, or omega is too large
        elif rows * l_value * 4 > 2**40 or max(rows, 1) * max(l_value, 1) * 4 > 2**63 - 1:
            allowed = (MemoryError, INVARIANT)  # y cannot be allocated
        else:
            allowed = fd_product_model(arrays, rows, cols, l_value) or (RuntimeError if k == 0 or rows == 0 else None)
    if isinstance(allowed, tuple) or allowed is None and not finite_modest(arrays[0].array()):
        out, err = attempt(native.fd_fit_from_csr, *[a.obj() for a in arrays], n_rows, n_cols, k, seed=seed,
                           expected=allowed or RuntimeError, **kwargs)
    else:
        out = outcome(native.fd_fit_from_csr, *[a.obj() for a in arrays], n_rows, n_cols, k, seed=seed,
                      predicted=allowed, **kwargs)
    if out is None:
        return
    handle, embedding = out
    assert type(handle) is native._FdEmbedModelHandle
    check_array(embedding, np.float32, 2)
    assert embedding.shape == (rows, k)
    # Entries the rows do not visit play no part: the well-formed matrix of
    # the visited entries gives the same bits.
    data_c, indices_c, indptr_c = canonical(*[a.array() for a in arrays], rows)
    _, again = native.fd_fit_from_csr(data_c, indices_c, indptr_c, rows, cols, k, seed=seed, **kwargs)
    assert again.tobytes() == embedding.tobytes()
    assert native.fd_transform_from_csr(handle, data_c, indices_c, indptr_c, rows, cols).shape == (rows, k)


FD_COLS = 5


@pytest.fixture(scope="module")
def fd_model(native):
    rng = np.random.default_rng(4)
    n_rows, nnz = 30, 60
    indptr = np.sort(rng.integers(0, nnz + 1, n_rows + 1)).astype(np.int64)
    indptr[0], indptr[-1] = 0, nnz
    handle, _ = native.fd_fit_from_csr(rng.standard_normal(nnz).astype(np.float32),
                                       rng.integers(0, FD_COLS, nnz).astype(np.int32), indptr, n_rows, FD_COLS, 3,
                                       oversample=2)
    return handle


@given(csr_arguments(huge_rows=[2**40] + OVERFLOWING, huge_cols=[4, 6] + OVERFLOWING, cols=FD_COLS),
       st.sampled_from(["handle"] * 12 + ["svd", None]))
def test_fd_transform(native, fd_model, tsvd_model, args, model_kind):
    arrays, n_rows, n_cols = args
    model = {"handle": fd_model, "svd": tsvd_model[0]}.get(model_kind)
    predicted = TypeError if model is not fd_model else csr_argument_errors(arrays, n_rows, n_cols)
    if predicted is None:
        rows, cols = operator.index(n_rows), operator.index(n_cols)
        if cols != FD_COLS:
            predicted = RuntimeError
        elif rows * 5 * 4 > 2**40 or rows * 5 * 4 > 2**63 - 1:
            predicted = (MemoryError, INVARIANT)  # y_new cannot be allocated
        else:
            predicted = fd_product_model(arrays, rows, cols, 5)
    if isinstance(predicted, tuple):
        attempt(native.fd_transform_from_csr, model, *[a.obj() for a in arrays], n_rows, n_cols,
                expected=predicted)
        return
    out = outcome(native.fd_transform_from_csr, model, *[a.obj() for a in arrays], n_rows, n_cols,
                  predicted=predicted)
    if out is None:
        return
    check_array(out, np.float32, 2)
    assert out.shape == (rows, 3)
    again = native.fd_transform_from_csr(model, *canonical(*[a.array() for a in arrays], rows), rows, cols)
    assert again.tobytes() == out.tobytes()
