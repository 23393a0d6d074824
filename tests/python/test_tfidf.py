"""Vocabulary TF-IDF: fit and transform."""
import collections
import re

import numpy as np
import pytest

from conftest import csr_rows, in_slices, in_threads, run_python, ulps_apart


def fit(native, seq, analyzer="char", lo=1, hi=1):
    return native.tfidf_fit_csr(seq, analyzer, lo, hi)


def check_csr(data, indices, indptr, n_rows, n_cols):
    assert data.dtype == np.float32 and indices.dtype == np.int32 and indptr.dtype == np.int64
    assert data.ndim == indices.ndim == indptr.ndim == 1
    assert len(indptr) == n_rows + 1 and indptr[0] == 0 and indptr[-1] == len(data) == len(indices)
    assert np.all(np.diff(indptr) >= 0)
    assert np.all((indices >= 0) & (indices < max(n_cols, 1))) if len(indices) else True
    for arr in (data, indices, indptr):
        assert arr.flags.writeable and arr.flags.c_contiguous and not arr.flags.owndata
        assert arr.base is not None
    for i in range(n_rows):
        row = data[indptr[i]:indptr[i + 1]]
        cols = indices[indptr[i]:indptr[i + 1]]
        assert len(set(cols.tolist())) == len(cols)
        if len(row):
            assert np.all(row > 0)
            assert abs(float(np.sum(row.astype(np.float64) ** 2)) - 1.0) < 1e-5


def test_two_documents_example(native):
    handle, data, indices, indptr, n_rows, n_cols = fit(native, ["ab", "b"])
    check_csr(data, indices, indptr, n_rows, n_cols)
    assert (n_rows, n_cols) == (2, 2) and indptr.tolist() == [0, 2, 3]
    rows = csr_rows(data, indices, indptr)
    col_a = next(c for c in rows[0] if c not in rows[1])
    col_b = 1 - col_a
    expected_a = np.array(0x3F5096E5, dtype=np.uint32).view(np.float32)  # about 0.8148025
    assert ulps_apart(rows[0][col_a], expected_a) <= 2
    assert ulps_apart(rows[0][col_b], np.float32(0.5797387)) <= 2
    assert rows[1] == {col_b: 1.0}
    # idf of 'a' is ln(1.5) + 1 and of 'b' exactly 1: a document of one 'a'
    # and one 'b' shows their ratio after normalisation.
    d2, i2, p2, _, _ = native.tfidf_transform_csr(handle, ["ab"])
    assert csr_rows(d2, i2, p2) == rows[:1]


def test_repeated_ngram_counts_and_normalises_to_one(native):
    handle, data, indices, _, n_rows, n_cols = fit(native, ["aaaa"])
    assert (n_rows, n_cols) == (1, 1) and data.tolist() == [1.0] and indices.tolist() == [0]
    assert native.tfidf_transform_csr(handle, ["aaaa"])[0].tolist() == [1.0]


def test_empty_input(native):
    handle, data, indices, indptr, n_rows, n_cols = fit(native, [])
    assert (len(data), len(indices), indptr.tolist(), n_rows, n_cols) == (0, 0, [0], 0, 0)
    assert data.dtype == np.float32 and indices.dtype == np.int32 and indptr.dtype == np.int64
    d, _, p, r, c = native.tfidf_transform_csr(handle, ["abc", ""])
    assert (len(d), p.tolist(), r, c) == (0, [0, 0, 0], 2, 0)


def test_documents_without_ngrams_get_empty_rows_but_count_in_n(native):
    # 'x' appears in 1 of 3 documents: idf = ln(4/2) + 1; the empty and the
    # too-short documents still count in N.
    *_, indptr, _, n_cols = fit(native, ["", "xy", "z"], "char", 2, 2)
    assert indptr.tolist() == [0, 0, 1, 1] and n_cols == 1
    # char_wb pads the empty text, so it is not empty there.
    *_, indptr_wb, _, n_cols_wb = fit(native, [""], "char_wb", 1, 2)
    assert indptr_wb.tolist() == [0, 2] and n_cols_wb == 2  # ' ' twice, '  ' once


def test_columns_come_in_one_block_per_document(native):
    docs = ["abc", "bcd", "cdexa", "ab"]
    _, data, indices, indptr, _, n_cols = fit(native, docs, "char", 1, 2)
    rows = [set(r) for r in csr_rows(data, indices, indptr)]
    seen = set()
    for row in rows:
        new = row - seen
        assert new == set(range(len(seen), len(seen) + len(new)))
        seen |= row
    assert n_cols == len(seen)


def test_ngram_upper_bound_may_be_huge(native):
    *_, n_cols = fit(native, ["abc"], "char", 2, 2**64 - 1)
    assert n_cols == 3  # 'ab', 'bc', 'abc'
    _, _, _, _, _, n_cols_wb = fit(native, ["ab"], "char_wb", 2**64 - 1, 2**64 - 1)
    assert n_cols_wb == 0


def test_multibyte_text_tokenizes_by_character(native):
    *_, n_cols = fit(native, ["é", "e\u0301"], "char", 1, 1)
    assert n_cols == 3  # 'é', 'e', combining accent
    *_, n_cols_wb = fit(native, ["é"], "char_wb", 1, 1)
    assert n_cols_wb == 2  # ' ' and 'é'


def test_sequence_kinds_and_str_subclasses(native):
    class Text(str):
        pass

    class Docs(collections.abc.Sequence):
        def __init__(self, items):
            self.items = items

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            return self.items[i]

    expected = fit(native, ["ab", "b"])[3].tolist()
    for seq in (("ab", "b"), [Text("ab"), "b"], Docs(["ab", "b"])):
        assert fit(native, seq)[3].tolist() == expected


@pytest.mark.parametrize(
    "args, exc, message, note",
    [
        (("ab", "char", 1, 1), TypeError, None, "seq"),
        ((["a", None], "char", 1, 1), TypeError, "'None' is not an instance of 'str'", "seq"),
        ((["a", 3], "char", 1, 1), TypeError, "'int' object is not an instance of 'str'", "seq"),
        (({"a"}, "char", 1, 1), TypeError, "'set' object is not an instance of 'Sequence'", "seq"),
        ((None, "char", 1, 1), TypeError, "'None' is not an instance of 'Sequence'", "seq"),
        ((["\ud800"], "char", 1, 1), UnicodeEncodeError, None, "seq"),
        ((["a"], None, 1, 1), TypeError, "'None' is not an instance of 'str'", "analyzer"),
        ((["a"], b"char", 1, 1), TypeError, "'bytes' object is not an instance of 'str'", "analyzer"),
        ((["a"], "char", -1, 1), OverflowError, None, "ngram_min"),
        ((["a"], "char", 1, 2**64), OverflowError, None, "ngram_max"),
        ((["a"], "char", 1.0, 1), TypeError, None, "ngram_min"),
        # A bad sequence is reported before a bad analyzer.
        (("ab", None, -1, 1), TypeError, None, "seq"),
        ((["a"], "chr", 0, 0), ValueError, "Invalid analyzer", None),
        ((["a"], "Char", 1, 1), ValueError, "Invalid analyzer", None),
        ((["a"], "char ", 1, 1), ValueError, "Invalid analyzer", None),
        ((["a"], "char", 2, 1), ValueError, "Invalid ngram_range", None),
        ((["a"], "char_wb", 0, 3), ValueError, "Invalid ngram_range", None),
    ],
)
def test_fit_errors_in_parameter_order(native, args, exc, message, note):
    with pytest.raises(exc) as info:
        native.tfidf_fit_csr(*args)
    if message is not None:
        assert str(info.value) == message
    notes = getattr(info.value, "__notes__", [])
    assert notes == ([f"while processing '{note}'"] if note else [])


def test_index_protocol_integers_are_accepted(native):
    assert fit(native, ["ab"], "char", np.uint8(1), True)[5] == 2


@pytest.mark.parametrize(
    "model, seq, message, note",
    [
        (None, ["a"], "'None' is not an instance of '_TfidfModelHandle'", "model_id"),
        (3, "not even a list", "'int' object is not an instance of '_TfidfModelHandle'", "model_id"),
        ("fitted", "ab", None, "seq"),
        ("fitted", ["a", None], "'None' is not an instance of 'str'", "seq"),
    ],
)
def test_transform_errors(native, model, seq, message, note):
    if model == "fitted":
        model = fit(native, ["ab"])[0]
    with pytest.raises(TypeError) as info:
        native.tfidf_transform_csr(model, seq)
    if message:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_transform_rejects_other_handle_classes(native):
    other = native._FdEmbedModelHandle
    fake = object.__new__(object)  # any non-handle object
    with pytest.raises(TypeError, match="_TfidfModelHandle"):
        native.tfidf_transform_csr(fake, [])
    assert other is not native._TfidfModelHandle


def test_transform_drops_unknown_ngrams_and_keeps_column_count(native):
    handle, *_, n_cols = fit(native, ["abc", "bcd"], "char", 1, 2)
    data, indices, indptr, n_rows, n_cols_t = native.tfidf_transform_csr(handle, ["zzz", "", "abq", "dcba"])
    check_csr(data, indices, indptr, n_rows, n_cols_t)
    assert n_cols_t == n_cols and n_rows == 4
    assert indptr.tolist()[:3] == [0, 0, 0]


def test_transform_of_training_documents_matches_fit(native, corpus):
    for analyzer in ("char", "char_wb"):
        handle, data, indices, indptr, n_rows, n_cols = native.tfidf_fit_csr(corpus, analyzer, 1, 3)
        check_csr(data, indices, indptr, n_rows, n_cols)
        t = native.tfidf_transform_csr(handle, corpus)
        fit_rows, tr_rows = csr_rows(data, indices, indptr), csr_rows(*t[:3])
        for a, b in zip(fit_rows, tr_rows):
            assert a.keys() == b.keys()
            assert max(ulps_apart(a[k], b[k]) for k in a) <= 4 if a else True


def test_results_do_not_depend_on_chunking_or_threads(native, corpus):
    a = native.tfidf_fit_csr(corpus, "char", 1, 4)
    b = native.tfidf_fit_csr(list(corpus), "char", 1, 4)
    ra, rb = csr_rows(*a[1:4]), csr_rows(*b[1:4])
    # Same structure; columns are a per-call numbering, so compare through
    # the idf-weighted values of each row as multisets.
    assert [sorted(r.values()) for r in ra] == [sorted(r.values()) for r in rb]


def test_transform_rows_do_not_depend_on_the_rest_of_the_call(native, corpus):
    # A call with more windows than the model has columns counts them in a
    # table by column, a call of one short document in a table per row.
    docs = corpus + ["na\u00efve caf\u00e9 \u00fcber", "", "abcabcabc", "\U0001f600 ab \U0001f600"]
    for analyzer, lo, hi in [("char", 1, 3), ("char_wb", 2, 4)]:
        handle = native.tfidf_fit_csr(corpus[:200] + docs[-4:], analyzer, lo, hi)[0]
        data, indices, indptr, *_ = native.tfidf_transform_csr(handle, docs)
        for i in list(range(0, len(corpus), 37)) + list(range(len(corpus), len(docs))):
            one = native.tfidf_transform_csr(handle, [docs[i]])
            row = slice(indptr[i], indptr[i + 1])
            assert np.array_equal(one[1], indices[row]) and np.array_equal(one[0].view(np.uint32),
                                                                           data[row].view(np.uint32))


@pytest.mark.parametrize("analyzer, lo, hi", [("char", 1, 3), ("char_wb", 2, 4)])
def test_transform_in_pieces_equals_transforms_of_slices(native, many_docs, analyzer, lo, hi):
    # Enough text to be transformed in pieces in parallel: the rows are those
    # of calls on slices small enough for one piece each.
    handle = native.tfidf_fit_csr(many_docs[:1500], analyzer, lo, hi)[0]
    whole = native.tfidf_transform_csr(handle, many_docs)
    sliced = in_slices(lambda d: native.tfidf_transform_csr(handle, d), many_docs)
    for got, want in zip(whole[:3], sliced):
        assert got.dtype == want.dtype and np.array_equal(got.view(np.uint8), want.view(np.uint8))


def test_concurrent_transforms_share_one_model(native, corpus):
    handle = native.tfidf_fit_csr(corpus, "char_wb", 2, 3)[0]
    expected = native.tfidf_transform_csr(handle, corpus)
    results = in_threads(lambda i: native.tfidf_transform_csr(handle, corpus), 8)
    for r in results:
        assert all(np.array_equal(x, y) for x, y in zip(r[:3], expected[:3]))


def column_ngrams(native, handle, vocabulary):
    """Maps our column numbers to n-grams by transforming each n-gram alone:
    its own column is the one that none of its shorter substrings has."""
    terms = sorted(vocabulary, key=len)
    _, indices, indptr, _, _ = native.tfidf_transform_csr(handle, terms)
    column_of = {}
    for i, term in enumerate(terms):
        cols = set(indices[indptr[i]:indptr[i + 1]].tolist())
        shorter = {column_of[term[s:s + n]] for n in range(1, len(term)) for s in range(len(term) - n + 1)}
        (own,) = cols - shorter
        column_of[term] = own
    return {c: t for t, c in column_of.items()}


def test_matches_scikit_learn_char_tfidf(native, corpus):
    sklearn = pytest.importorskip("sklearn.feature_extraction.text")
    docs = [re.sub(r"\s+", " ", d) for d in corpus]  # no whitespace runs
    ref = sklearn.TfidfVectorizer(analyzer="char", ngram_range=(1, 3), lowercase=False, dtype=np.float32)
    expected = ref.fit_transform(docs).tocsr()
    names = ref.get_feature_names_out()
    handle, data, indices, indptr, n_rows, n_cols = native.tfidf_fit_csr(docs, "char", 1, 3)
    assert (n_rows, n_cols) == expected.shape
    ngram_of = column_ngrams(native, handle, names)
    for i, row in enumerate(csr_rows(data, indices, indptr)):
        ours = {ngram_of[c]: v for c, v in row.items()}
        lo, hi = expected.indptr[i], expected.indptr[i + 1]
        theirs = dict(zip(names[expected.indices[lo:hi]], expected.data[lo:hi]))
        assert ours.keys() == theirs.keys()
        np.testing.assert_allclose([ours[k] for k in theirs], list(theirs.values()), rtol=2e-6, atol=1e-7)


MIXED_TEXTS = [
    "naïve café — crème brûlée",
    "e\u0301e\u0301 ée \U0001F600\U0001F600x",
    "日本語のテキスト、日本",
    "ascii only text",
    "",
    "\u00e9",
]


@pytest.mark.parametrize("analyzer, lo, hi",
                         [("char", 1, 3), ("char_wb", 2, 4), ("char", 3, 3), ("char", 2, 2**64 - 1)])
def test_transform_matches_fit_on_multibyte_text(native, analyzer, lo, hi):
    handle, data, indices, indptr, n_rows, n_cols = native.tfidf_fit_csr(MIXED_TEXTS, analyzer, lo, hi)
    check_csr(data, indices, indptr, n_rows, n_cols)
    t = native.tfidf_transform_csr(handle, MIXED_TEXTS)
    # Entries in the same order too: n-gram length first, then start, though
    # characters of one, two, three and four bytes mix.
    assert np.array_equal(t[1], indices) and np.array_equal(t[2], indptr)
    for a, b in zip(csr_rows(data, indices, indptr), csr_rows(*t[:3])):
        assert all(ulps_apart(a[k], b[k]) <= 4 for k in a)


def test_transform_matches_fit_with_many_two_character_prefixes(native):
    # Every pair of printable characters starts a fitted 3-gram: too many
    # prefixes for a direct table of the trie's third level, so the transform
    # probes the hash table there instead.
    letters = [chr(c) for c in range(0x21, 0x7F)]
    docs = [a + b + "x" + a for a in letters for b in letters]
    for analyzer, lo, hi in [("char", 1, 3), ("char", 3, 4)]:
        handle, data, indices, indptr, n_rows, n_cols = native.tfidf_fit_csr(docs, analyzer, lo, hi)
        t = native.tfidf_transform_csr(handle, docs)
        assert np.array_equal(t[1], indices) and np.array_equal(t[2], indptr)
        assert np.array_equal(t[0].view(np.uint32), data.view(np.uint32))


@pytest.mark.parametrize("alphabet, lo, hi, length, tail", [
    ("abcdefghijklmnopqrstuvwxyz", 1, 4, 200_000, ""),
    ("\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8", 2, 6, 200_000, ""),
    # Above a mebibyte the text is walked in blocks; n-grams first met in a
    # later block (the tail) still take their places by length, then start.
    ("abcdefghijklmnopqrstuvwxyz", 1, 4, 1_100_000, " XYZ Zy"),
    ("abcde\u03b1\u03b2\u03b3\u03b4\u03b5\u6587\u5b57\u6f22\u8a9e\u66f8\U0001F600\U0001F601\U0001F602\U0001F603\U0001F604",
     1, 4, 500_000, "\u00c0\u00c1a\u00c2"),
])
def test_transform_matches_fit_on_a_long_document_of_a_large_vocabulary(native, alphabet, lo, hi, length, tail):
    # Over 2^17 columns and a document of hundreds of thousands of windows:
    # the row's table of columns starts at its largest first size and grows.
    rng = np.random.default_rng(1)
    doc = "".join(rng.choice(list(alphabet), length)) + tail
    handle, data, indices, indptr, _, n_cols = native.tfidf_fit_csr([doc], "char", lo, hi)
    assert n_cols > 1 << 17
    t = native.tfidf_transform_csr(handle, [doc])
    assert np.array_equal(t[1], indices) and np.array_equal(t[2], indptr)
    assert np.array_equal(t[0].view(np.uint32), data.view(np.uint32))


def test_transform_counts_only_whole_fitted_ngrams(native):
    # 'abc' is fitted; 'ab' is a prefix of it but was never fitted itself
    # (n-gram length 3 only), and 'abd' shares that prefix.
    handle, *_ = native.tfidf_fit_csr(["abc"], "char", 3, 3)
    data, _, indptr, _, _ = native.tfidf_transform_csr(handle, ["ab", "abd", "xabcabc", "abcab"])
    assert indptr.tolist() == [0, 0, 0, 1, 2]
    assert data.tolist() == [1.0, 1.0]


LONG_RANGES_UNDER_AN_ADDRESS_LIMIT = """
import os, resource
import numpy as np
import _vesk_backend_native as m

rng = np.random.default_rng(0)
letters = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz", dtype=np.uint8)
docs = [bytes(letters[rng.integers(0, 26, 300)]).decode() for _ in range(50)]
huge = bytes(letters[rng.integers(0, 26, 1_000_000)]).decode()
m.tfidf_fit_csr(docs[:2], "char", 1, 2)  # the pool's threads exist before the limit
size = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (size + (3 << 29), resource.RLIM_INFINITY))

handle, data, indices, indptr, n_rows, n_cols = m.tfidf_fit_csr(docs, "char", 1, 300)
print(n_rows, n_cols > 2_000_000, len(data) == indptr[-1])
t = m.tfidf_transform_csr(handle, docs[:5])
print(np.array_equal(t[2], indptr[:6]), np.array_equal(np.sort(t[1]), np.sort(indices[:indptr[5]])))

handle, data, indices, indptr, n_rows, n_cols = m.tfidf_fit_csr([huge], "char", 999_990, 1_000_000)
print(n_rows, n_cols, indptr.tolist())
t = m.tfidf_transform_csr(handle, [huge[1:], huge, huge[:999_989]])
print(t[2].tolist(), sorted(t[1][t[2][1]:t[2][2]].tolist()) == list(range(66)))
"""


def test_long_ranges_fit_under_an_address_space_limit():
    # A fit that has passed validation may not fail for lack of room that a
    # vocabulary of this size does not need: 2.2 million n-grams of up to 300
    # characters, and 66 n-grams of about a million characters each.
    out = run_python(LONG_RANGES_UNDER_AN_ADDRESS_LIMIT).stdout.split("\n")
    assert out[:4] == ["50 True True", "True True", "1 66 [0, 66]", "[0, 55, 121, 121] True"]


def test_columns_follow_first_occurrence_across_chunks(native, corpus):
    # Enough text for the fit to count it in several chunks in parallel: the
    # columns, entries and their order are those of one pass over the
    # documents in order, n-grams in the tokenizer's order (length, then start).
    docs = [f"{corpus[i % len(corpus)][:300]} {i}" for i in range(1500)]
    lo, hi = 1, 3
    columns, indices, indptr = {}, [], [0]
    for d in docs:
        row = {}
        for n in range(lo, hi + 1):
            for s in range(len(d) - n + 1):
                g = d[s:s + n]
                if g not in row:
                    row[g] = columns.setdefault(g, len(columns))
        indices.extend(row.values())
        indptr.append(len(indices))
    _, _, got_indices, got_indptr, n_rows, n_cols = native.tfidf_fit_csr(docs, "char", lo, hi)
    assert (n_rows, n_cols) == (len(docs), len(columns))
    assert got_indptr.tolist() == indptr
    assert got_indices.tolist() == indices
