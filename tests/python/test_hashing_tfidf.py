"""Hashed TF-IDF: computed idf and given idf."""
import collections
import ctypes
import ctypes.util
import functools
import math
import random

import numpy as np
import pytest

from conftest import in_slices, in_threads, run_python, ulps_apart

F32 = np.float32
MAX_FEATURES = 2**31 - 1


def ngrams(text, analyzer, lo, hi):
    padded = f" {text} " if analyzer == "char_wb" else text
    return [padded[s:s + n] for n in range(lo, hi + 1) for s in range(len(padded) - n + 1)]


@functools.cache
def ones_idf(n_features):
    return np.ones(n_features, dtype=F32)


@functools.cache
def bucket(native, gram, n_features):
    """The bucket of one n-gram, read from a document that holds only it."""
    _, indices, *_ = native.hashing_tfidf_csr_with_idf([gram], "char", len(gram), len(gram), n_features,
                                                        ones_idf(n_features))
    assert len(indices) == 1
    return int(indices[0])


def reference_counts(native, docs, analyzer, lo, hi, n_features):
    """Per document, its (bucket, count) pairs by ascending bucket."""
    return [
        sorted(collections.Counter(bucket(native, g, n_features)
                                   for g in ngrams(d or "", analyzer, lo, hi)).items())
        for d in docs
    ]


# The C library's single-precision logarithm, the one the module calls.
_logf = ctypes.CDLL(ctypes.util.find_library("m")).logf
_logf.restype, _logf.argtypes = ctypes.c_float, [ctypes.c_float]


def reference_idf(rows, n_docs, n_features):
    df = np.zeros(n_features, dtype=np.int64)
    for row in rows:
        for b, _ in row:
            df[b] += 1
    return idf_of_df(df, n_docs)


def idf_of_df(df, n_docs):
    """ln((N + 1) / (df + 1)) + 1, every step in float32."""
    q = (F32(n_docs) + F32(1)) / (np.arange(df.max() + 1 if df.size else 1).astype(F32) + F32(1))
    logs = np.array([_logf(float(v)) for v in q], dtype=F32)
    return (logs + F32(1))[df]


def reference_rows(rows, idf):
    """data, indices, indptr for count x idf rows, each scaled by 1 / sqrt(sum of squares)."""
    data, indices, indptr = [], [], [0]
    for row in rows:
        values = [F32(count) * idf[b] for b, count in row]
        total = F32(0)
        for v in values:
            total = total + v * v
        if total > 0:
            r = F32(1) / np.sqrt(total)
            values = [v * r for v in values]
        data += values
        indices += [b for b, _ in row]
        indptr.append(len(data))
    return np.array(data, dtype=F32), np.array(indices, dtype=np.int32), np.array(indptr, dtype=np.int64)


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a.view(np.uint8), b.view(np.uint8))


def check_layout(result, n_rows, n_cols):
    data, indices, indptr = result[:3]
    assert data.dtype == F32 and indices.dtype == np.int32 and indptr.dtype == np.int64
    assert result[3:5] == (n_rows, n_cols)
    assert len(indptr) == n_rows + 1 and indptr[0] == 0 and indptr[-1] == len(data) == len(indices)
    for arr in result[:3] + result[5:]:
        assert arr.ndim == 1 and arr.flags.writeable and arr.flags.c_contiguous
    for i in range(n_rows):
        cols = indices[indptr[i]:indptr[i + 1]]
        assert np.all(np.diff(cols) > 0) and np.all((cols >= 0) & (cols < n_cols))


TEXTS = ["the cat sat", "on the mat", "", None, "aaaa", "abab ba", "é\u0301 naïve café", "x\ty\nz  "]
CASES = [
    # docs, analyzer, lo, hi, n_features
    (TEXTS, "char", 1, 3, 2**20),
    (TEXTS, "char_wb", 2, 4, 2**20),
    (TEXTS, "char", 1, 2, 3),  # every document full of collisions
    (TEXTS, "char", 1, 4, 5),  # n-grams of one or two bytes sharing buckets with longer ones
    (TEXTS, "char_wb", 1, 1, 2),
    (TEXTS, "char", 1, 1, 1),
    (TEXTS, "char", 5, 7, 1000003),  # short documents yield nothing
    (["ab", "b"], "char", 1, 1, 7),
    ([], "char", 1, 3, 16),
    ([None, ""], "char", 1, 2, 16),
    ([None, ""], "char_wb", 1, 2, 16),
    (["a" * 300 + "b" * 5], "char", 1, 2, 64),  # a count far above 1
    (["".join(random.Random(3).choices("abcdefgh ", k=7000))], "char", 1, 3, 2**20),  # a long document
    # rows of more keys than a counting pass takes: sorted by comparison, or,
    # with as many keys as half the buckets and more, summed in a table
    (["".join(random.Random(4).choices("abcdefgh ", k=40000))], "char", 1, 4, 2**20),
    (["".join(random.Random(4).choices("abcdefgh ", k=40000)), "abc"], "char", 1, 4, 2**17),
    (["".join(random.Random(4).choices("abcdefgh ", k=40000))] * 2, "char_wb", 2, 4, 97),
    # rows of unequal lengths weighted in groups, and a partial group after them
    (TEXTS + ["abc" * 40, "é" * 9, "q"], "char", 1, 5, 97),
]
CASE_IDS = [f"{a}-{lo}-{hi}-nf{nf}-{len(d)}docs" for d, a, lo, hi, nf in CASES]


@pytest.mark.parametrize("docs, analyzer, lo, hi, nf", CASES, ids=CASE_IDS)
def test_computed_idf_matches_reference(native, docs, analyzer, lo, hi, nf):
    result = native.hashing_tfidf_csr(docs, analyzer, lo, hi, nf)
    check_layout(result, len(docs), nf)
    rows = reference_counts(native, docs, analyzer, lo, hi, nf)
    idf = result[5]
    assert idf.dtype == F32 and len(idf) == nf
    assert same_bits(idf, reference_idf(rows, len(docs), nf))
    for got, want in zip(result[:3], reference_rows(rows, idf)):
        assert same_bits(got, want)


@pytest.mark.parametrize("docs, analyzer, lo, hi, nf", CASES, ids=CASE_IDS)
def test_returned_idf_gives_back_the_same_arrays(native, docs, analyzer, lo, hi, nf):
    first = native.hashing_tfidf_csr(docs, analyzer, lo, hi, nf)
    again = native.hashing_tfidf_csr_with_idf(docs, analyzer, lo, hi, nf, first[5])
    assert again[3:] == first[3:5]
    for got, want in zip(again[:3], first[:3]):
        assert same_bits(got, want)


@pytest.mark.parametrize("docs, analyzer, lo, hi, nf", CASES, ids=CASE_IDS)
def test_given_idf_weights_the_counts(native, docs, analyzer, lo, hi, nf):
    idf = np.random.default_rng(7).uniform(0.5, 3.0, nf).astype(F32)
    result = native.hashing_tfidf_csr_with_idf(docs, analyzer, lo, hi, nf, idf)
    check_layout(result, len(docs), nf)
    rows = reference_counts(native, docs, analyzer, lo, hi, nf)
    for got, want in zip(result[:3], reference_rows(rows, idf)):
        assert same_bits(got, want)


def test_given_zero_is_stored_and_nan_leaves_its_row_unnormalised(native):
    a, b, c, d = (bucket(native, g, 2**20) for g in "abcd")
    assert len({a, b, c, d}) == 4
    idf = np.full(2**20, 2.0, dtype=F32)
    idf[a], idf[c] = 0.0, np.nan
    data, indices, indptr, *_ = native.hashing_tfidf_csr_with_idf(["ab", "cdd"], "char", 1, 1, 2**20, idf)
    rows = [dict(zip(indices[indptr[i]:indptr[i + 1]].tolist(), data[indptr[i]:indptr[i + 1]].tolist()))
            for i in range(2)]
    assert rows[0] == {a: 0.0, b: 1.0}
    assert set(rows[1]) == {c, d} and math.isnan(rows[1][c]) and rows[1][d] == 4.0


def test_colliding_ngrams_count_together_and_once_in_df(native):
    nf = 3
    letters = "abcdefgh"
    first, second = next((x, y) for i, x in enumerate(letters) for y in letters[i + 1:]
                         if bucket(native, x, nf) == bucket(native, y, nf))
    b = bucket(native, first, nf)
    data, indices, indptr, _, _, idf = native.hashing_tfidf_csr([first + second, first], "char", 1, 1, nf)
    # One entry for both n-grams; the bucket is in both documents, df 2, so idf 1.
    assert indices.tolist() == [b, b] and indptr.tolist() == [0, 1, 2]
    assert idf[b] == 1.0 and data.tolist() == [1.0, 1.0]
    others = [i for i in range(nf) if i != b]
    assert idf[others].tolist() == [F32(math.log(3.0)) + 1] * 2


def test_single_bucket_rows_are_unit_entries(native):
    data, indices, indptr, *_ = native.hashing_tfidf_csr(["abc", "", "zz", None], "char", 1, 3, 1)
    assert indptr.tolist() == [0, 1, 1, 2, 2] and indices.tolist() == [0, 0]
    assert ulps_apart(data, [1.0, 1.0]).max() <= 1


def test_empty_input_has_unit_idf(native):
    data, indices, indptr, n_rows, n_cols, idf = native.hashing_tfidf_csr([], "char_wb", 1, 1, 5)
    assert (len(data), len(indices), indptr.tolist(), n_rows, n_cols) == (0, 0, [0], 0, 5)
    assert idf.tolist() == [1.0] * 5


def test_none_and_empty_string_give_identical_rows(native):
    for analyzer, expected_entries in [("char", 0), ("char_wb", 2)]:
        data, indices, indptr, *_ = native.hashing_tfidf_csr([None, ""], analyzer, 1, 2, 2**20)
        rows = [(indices[indptr[i]:indptr[i + 1]].tolist(), data[indptr[i]:indptr[i + 1]].tolist())
                for i in range(2)]
        assert rows[0] == rows[1] and len(rows[0][0]) == expected_entries


class Text(str):
    pass


@pytest.mark.parametrize(
    "seq",
    [
        "ab",
        ("a", "b"),
        iter(["a", "b"]),
        (t for t in ["a", "b"]),
        {"a": 1, "b": 2},
        [Text("a"), "b"],
    ],
    ids=["str", "tuple", "iterator", "generator", "dict", "str-subclass"],
)
def test_any_iterable_of_strings(native, seq):
    expected = native.hashing_tfidf_csr(["a", "b"], "char", 1, 1, 97)
    got = native.hashing_tfidf_csr(seq, "char", 1, 1, 97)
    for a, b in zip(got, expected):
        assert a == b if isinstance(a, int) else same_bits(a, b)


@pytest.mark.parametrize(
    "seq, analyzer, lo", [([], "char_wb", 1), ([""], "char", 1), (["", None, "a"], "char", 2)]
)
def test_zero_features_without_ngrams(native, seq, analyzer, lo):
    data, _, indptr, n_rows, n_cols, idf = native.hashing_tfidf_csr(seq, analyzer, lo, 3, 0)
    assert (len(data), indptr.tolist(), n_rows, n_cols, len(idf)) == (0, [0] * (len(seq) + 1), len(seq), 0, 0)
    assert native.hashing_tfidf_csr_with_idf(seq, analyzer, lo, 3, 0, np.zeros(0, F32))[3:] == (len(seq), 0)


@pytest.mark.parametrize("docs", [["", "a"], ["", "a" * 50] * 40000], ids=["2 docs", "pieces"])
@pytest.mark.parametrize("with_idf", [False, True])
def test_zero_features_with_an_ngram_fails_the_invariant(native, with_idf, docs):
    extra = (np.zeros(0, F32),) if with_idf else ()
    fn = native.hashing_tfidf_csr_with_idf if with_idf else native.hashing_tfidf_csr
    with pytest.raises(BaseException) as info:
        fn(docs, "char", 1, 1, 0, *extra)
    assert not isinstance(info.value, Exception)
    assert "remainder" in str(info.value)


def raising_iterator():
    yield "a"
    raise KeyError("from the iterator")


STRIDED = np.zeros(8, dtype=F32)[::2]
MISALIGNED = np.frombuffer(bytearray(17), dtype=F32, offset=1, count=4)
assert not MISALIGNED.flags.aligned and STRIDED.size == 4


@pytest.mark.parametrize(
    "args, exc, message, note",
    [
        # Conversions first, each with its note; seq is not looked at yet.
        ((5, None, 1, 1, 4), TypeError, "'None' is not an instance of 'str'", "analyzer"),
        ((5, b"char", 1, 1, 4), TypeError, "'bytes' object is not an instance of 'str'", "analyzer"),
        ((5, "char", -1, 1, 4), OverflowError, None, "ngram_min"),
        ((5, "char", 1, 1.5, 4), TypeError, None, "ngram_max"),
        ((5, "char", 1, 1, 2**64), OverflowError, None, "n_features"),
        ((5, "char", 1, 1, 4, np.zeros(4)), TypeError, None, "idf"),
        ((5, "char", 1, 1, 4, np.zeros((2, 2), F32)), TypeError, None, "idf"),
        ((5, "char", 1, 1, 4, [1.0] * 4), TypeError, None, "idf"),
        # Then seq, without a note, before the idf checks and the analyzer.
        ((5, "bad", 0, 0, 4), TypeError, "'int' object is not iterable", None),
        ((["a", 3], "bad", 1, 1, 4), TypeError, "'int' object is not an instance of 'str'", None),
        ((["a", b"b"], "char", 1, 1, 4), TypeError, "'bytes' object is not an instance of 'str'", None),
        ((raising_iterator, "bad", 1, 1, 4), KeyError, "'from the iterator'", None),
        ((["\ud800"], "char", 1, 1, 4), UnicodeEncodeError, None, None),
        ((5, "char", 1, 1, 3, STRIDED), TypeError, "'int' object is not iterable", None),
        # Then the layout of idf, before its length.
        ((["a"], "bad", 1, 1, 3, STRIDED), TypeError, "The given array is not contiguous or is misaligned.", None),
        ((["a"], "bad", 1, 1, 4, MISALIGNED), TypeError, "The given array is not contiguous or is misaligned.",
         None),
        ((["a"], "bad", 0, 0, 4, np.zeros(5, F32)), ValueError, "IDF length 5 does not match n_features 4", None),
        ((["a"], "char", 1, 1, 0, np.zeros(1, F32)), ValueError, "IDF length 1 does not match n_features 0", None),
        # Then the bound on n_features, before the analyzer and range.
        ((["a"], "bad", 0, 0, 2**31), ValueError, "n_features 2147483648 exceeds the maximum of 2147483647",
         None),
        ((["a"], "bad", 0, 0, 2**64 - 1), ValueError, "n_features 18446744073709551615 exceeds", None),
        # With the lock released: the analyzer, then the range.
        ((["a"], "Char", 0, 0, 4), ValueError, "Invalid analyzer", None),
        ((["a"], "char ", 1, 1, 4), ValueError, "Invalid analyzer", None),
        ((["a"], "char", 0, 3, 4), ValueError, "Invalid ngram_range", None),
        ((["a"], "char_wb", 3, 2, 4), ValueError, "Invalid ngram_range", None),
    ],
)
def test_errors_in_order(native, args, exc, message, note):
    calls = [(native.hashing_tfidf_csr_with_idf if len(args) == 6 else native.hashing_tfidf_csr, args)]
    if len(args) == 5 and args[4] == 4 and not isinstance(args[0], int):
        # The same holds for the given-idf function with a fitting idf.
        calls.append((native.hashing_tfidf_csr_with_idf, args + (np.ones(4, F32),)))
    for fn, call_args in calls:
        if callable(call_args[0]):
            call_args = (call_args[0](),) + call_args[1:]
        with pytest.raises(exc) as info:
            fn(*call_args)
        if message is not None:
            assert str(info.value).startswith(message)
        notes = getattr(info.value, "__notes__", [])
        assert notes == ([f"while processing '{note}'"] if note else [])


def test_largest_feature_count_passes_the_bound(native):
    # Only the allocation of the per-bucket vectors decides; an empty input
    # with an analyzer error never allocates them.
    with pytest.raises(ValueError, match="Invalid analyzer"):
        native.hashing_tfidf_csr([], "bad", 1, 1, MAX_FEATURES)


@pytest.mark.allocation_failure
def test_unallocatable_feature_count_raises_memory_error():
    code = (
        "import os, resource, _vesk_backend_native as m\n"
        "m.hashing_tfidf_csr(['a'], 'char', 1, 1, 8)\n"
        "size = int(open('/proc/self/statm').read().split()[0]) * os.sysconf('SC_PAGE_SIZE')\n"
        "resource.setrlimit(resource.RLIMIT_AS, (size + (2 << 30), resource.RLIM_INFINITY))\n"
        "try:\n"
        "    m.hashing_tfidf_csr(['a'], 'char', 1, 1, 2**31 - 1)\n"
        "except MemoryError:\n"
        "    print('MemoryError')\n"
        "print(m.hashing_tfidf_csr(['ab'], 'char', 1, 1, 8)[3])\n"
    )
    assert run_python(code).stdout.split() == ["MemoryError", "1"]


def test_keyword_arguments_and_signatures(native):
    by_keyword = native.hashing_tfidf_csr_with_idf(idf=ones_idf(11), n_features=11, ngram_max=2, ngram_min=1,
                                                   analyzer="char", seq=["abc"])
    by_position = native.hashing_tfidf_csr_with_idf(["abc"], "char", 1, 2, 11, ones_idf(11))
    assert all(same_bits(a, b) for a, b in zip(by_keyword[:3], by_position[:3]))
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'idf'"):
        native.hashing_tfidf_csr_with_idf(["abc"], "char", 1, 2, 11)
    with pytest.raises(TypeError, match="takes 5 positional arguments but 6 were given"):
        native.hashing_tfidf_csr(["abc"], "char", 1, 2, 11, None)


@pytest.mark.parametrize("analyzer, lo, hi, nf", [
    ("char", 1, 3, 2**20),
    ("char_wb", 2, 5, 1000),
    ("char", 1, 2, 2**24 + 1),  # too many buckets for a tally per worker: rows counted afterwards
])
def test_calls_in_pieces_equal_calls_on_slices(native, many_docs, analyzer, lo, hi, nf):
    # Enough text to be counted in pieces in parallel: document frequencies
    # summed over all pieces, and rows equal to those of calls on slices
    # small enough for one piece each.
    data, indices, indptr, n_rows, n_cols, idf = native.hashing_tfidf_csr(many_docs, analyzer, lo, hi, nf)
    assert (n_rows, n_cols) == (len(many_docs), nf)
    assert same_bits(idf, idf_of_df(np.bincount(indices, minlength=nf), len(many_docs)))
    sliced = in_slices(lambda d: native.hashing_tfidf_csr_with_idf(d, analyzer, lo, hi, nf, idf), many_docs)
    given = native.hashing_tfidf_csr_with_idf(many_docs, analyzer, lo, hi, nf, idf)
    for whole in ((data, indices, indptr), given[:3]):
        assert all(same_bits(a, b) for a, b in zip(whole, sliced))


def test_buckets_agree_across_threads_and_calls(native):
    docs = [f"document {i} with some words" for i in range(200)]
    expected = native.hashing_tfidf_csr(docs, "char_wb", 1, 4, 2**20)
    results = in_threads(lambda i: native.hashing_tfidf_csr(docs, "char_wb", 1, 4, 2**20), 8)
    for r in results:
        assert all(same_bits(a, b) for a, b in zip(r[:3] + r[5:], expected[:3] + expected[5:]))


def test_buckets_differ_between_processes(native):
    grams = [chr(ord("a") + i) for i in range(20)]
    here = [bucket(native, g, 2**20) for g in grams]
    code = (
        "import numpy as np, _vesk_backend_native as m\n"
        f"print([int(m.hashing_tfidf_csr([g], 'char', 1, 1, 2**20)[1][0]) for g in {grams!r}])\n"
    )
    there = eval(run_python(code).stdout)
    assert len(there) == len(here) and there != here
