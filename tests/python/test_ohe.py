"""ohe_transform_csr: one-hot encoding of integer category codes into CSR."""
import warnings

import numpy as np
import pytest
from sklearn.preprocessing import OneHotEncoder

from conftest import i32, invariant_failure


@pytest.mark.parametrize(
    "codes, n_cats, drop_idx, indices, indptr, n_cols",
    [
        pytest.param([i32(0, 2, -1, 1)], [3], [None], [0, 2, 1], [0, 1, 2, 2, 3], 3, id="missing"),
        pytest.param([i32(0, 2, -1, 1)], [3], [1], [0, 1], [0, 1, 2, 2, 2], 2, id="drop-shifts-higher-codes"),
        pytest.param([i32(1, 0), i32(0, 2)], [2, 3], [None, 0], [1, 0, 3], [0, 1, 3], 4, id="two-blocks"),
        pytest.param([i32(-1, 0), i32(1, 0)], [0, 2], [0, None], [1, 0], [0, 1, 2], 2, id="empty-block"),
        pytest.param([i32(-1, -5), i32(-2, -1)], [4, 2], [None, 1], [], [0, 0, 0], 5, id="all-missing"),
        pytest.param([i32(2, 0, 1)], [3], [2], [0, 1], [0, 0, 1, 2], 2, id="drop-highest"),
        pytest.param([i32(2, 0), i32(1, 0, 7)], [3, 2, 9], [None, None, 4], [2, 4, 0, 3], [0, 2, 4], 5,
                     id="longer-lists-and-arrays"),
        pytest.param([i32(0, 1)], [3], [2**40], [0, 1], [0, 1, 2], 2, id="drop-beyond-int32-narrows"),
        pytest.param((i32(1, 3),), (4,), (None,), [1, 3], [0, 1, 2], 4, id="tuples"),
    ],
)
def test_encoding(native, codes, n_cats, drop_idx, indices, indptr, n_cols):
    data, got_indices, got_indptr, n_rows, got_cols = native.ohe_transform_csr(codes, n_cats, drop_idx)
    assert data.dtype == np.float32 and got_indices.dtype == np.int32 and got_indptr.dtype == np.int64
    assert got_indices.tolist() == indices and got_indptr.tolist() == indptr
    assert data.tolist() == [1.0] * len(indices)
    assert (n_rows, got_cols) == (len(codes[0]), n_cols)
    assert type(n_rows) is int and type(got_cols) is int
    for a in (data, got_indices, got_indptr):
        assert a.flags.c_contiguous and a.flags.writeable and a.base is not None


@pytest.mark.parametrize("others", [[], [i32()], [i32(1, 2, 3)], [i32(9, 9)]])
def test_no_rows_reads_no_other_array(native, others):
    out = native.ohe_transform_csr([i32()] + others, [3] * (1 + len(others)), [None] * (1 + len(others)))
    assert [a.tolist() for a in out[:3]] == [[], [], [0]]
    assert out[3:] == (0, 3 * (1 + len(others)))


@pytest.mark.parametrize("n_cats, drop_idx", [([], []), ([3], [None]), ([1, 2, 3], [None]), ((), (7,))])
def test_code_is_empty(native, n_cats, drop_idx):
    with pytest.raises(ValueError, match="^code is empty$"):
        native.ohe_transform_csr([], n_cats, drop_idx)


@pytest.mark.parametrize(
    "codes, n_cats, drop_idx, text",
    [
        pytest.param([i32(0), i32(0)], [2], [None, None], "index out of bounds: the len is 1 but the index is 1",
                     id="short-n_cats"),
        pytest.param([i32(0), i32(0)], [2, 2], [None], "index out of bounds: the len is 1 but the index is 1",
                     id="short-drop_idx"),
        pytest.param([i32(0)], [], [], "index out of bounds: the len is 0 but the index is 0", id="empty-lists"),
        pytest.param([i32(0, 1, 0), i32(1, 1)], [2, 2], [None, None],
                     "index out of bounds: the len is 2 but the index is 2", id="short-code-array"),
        pytest.param([i32(*range(10_000)), i32(*range(5000)), i32(*range(7000))], [10_000] * 3, [None] * 3,
                     "index out of bounds: the len is 5000 but the index is 5000", id="shortest-array-first"),
    ],
)
def test_missing_entries_fail_an_invariant(native, codes, n_cats, drop_idx, text):
    assert invariant_failure(lambda: native.ohe_transform_csr(codes, n_cats, drop_idx)) == text


@pytest.mark.parametrize(
    "codes, n_cats, drop_idx, text",
    [
        pytest.param([i32(0, 3)], [3], [None],
                     "code 3 in input column 0 is out of range: n_cats[0] is 3", id="code-at-n_cats"),
        pytest.param([i32(0, 0), i32(2, 7)], [1, 4], [None, None],
                     "code 7 in input column 1 is out of range: n_cats[1] is 4", id="later-column"),
        pytest.param([i32(2)], [3], [5],
                     "code 2 in input column 0 is out of range: n_cats[0] is 3 and drop_idx[0] is 5",
                     id="drop-beyond-n_cats"),
        pytest.param([i32(0, 1)], [0], [0],
                     "code 1 in input column 0 is out of range: n_cats[0] is 0 and drop_idx[0] is 0",
                     id="empty-block-receives-a-code"),
        pytest.param([i32(4)], [4], [1],
                     "code 4 in input column 0 is out of range: n_cats[0] is 4 and drop_idx[0] is 1",
                     id="lowered-code-still-too-large"),
        pytest.param([i32(2**31 - 1)], [2], [2**40],
                     "code 2147483647 in input column 0 is out of range: n_cats[0] is 2 "
                     "and drop_idx[0] is 1099511627776",
                     id="largest-code"),
    ],
)
def test_codes_outside_their_block_are_refused(native, codes, n_cats, drop_idx, text):
    with pytest.raises(ValueError) as info:
        native.ohe_transform_csr(codes, n_cats, drop_idx)
    assert str(info.value) == text


def test_lowest_failing_row_is_reported(native):
    n = 100_000
    codes = [np.zeros(n, np.int32), np.ones(n, np.int32), np.zeros(n - 10, np.int32)]
    codes[0][99_995] = 5  # beyond the short third array's end
    codes[1][61_234] = 3
    codes[0][61_234] = 9  # same row, earlier column: reported first
    codes[2][70_000] = 2
    with pytest.raises(ValueError, match=r"^code 9 in input column 0 "):
        native.ohe_transform_csr(codes, [2, 2, 2], [None, 0, None])
    codes[0][61_234] = 0
    codes[1][61_234] = 1
    codes[2][70_000] = 0
    # the short array ends before row 99,995's bad code is reached
    text = invariant_failure(lambda: native.ohe_transform_csr(codes, [2, 2, 2], [None, 0, None]))
    assert text == f"index out of bounds: the len is {n - 10} but the index is {n - 10}"


def test_lowest_failing_row_is_reported_with_few_rows_a_task(native):
    # 20,000 input columns: a task takes three rows, so the bad codes below
    # fall in two tasks, and within one row in two columns.
    codes = [np.zeros(6, np.int32) for _ in range(20_000)]
    codes[5][4] = 7
    codes[19_000][2] = 8
    codes[12_000][2] = 9
    with pytest.raises(ValueError, match=r"^code 9 in input column 12000 "):
        native.ohe_transform_csr(codes, [2] * 20_000, [None] * 20_000)


@pytest.mark.parametrize(
    "n_cats, drop_idx, ok",
    [
        ([2**31 - 1], [None], True),
        ([2**31], [0], True),
        ([2**31], [None], False),
        ([2**30, 2**30], [None, None], False),
        ([2**30, 2**30], [None, 7], True),
        ([2**64 - 1, 2**64 - 1], [None, None], False),
        ([2**64 - 1, 2], [None, None], False),
    ],
)
def test_column_totals_must_fit_int32(native, n_cats, drop_idx, ok):
    codes = [i32(1, -1) for _ in n_cats]
    if ok:
        assert native.ohe_transform_csr(codes, n_cats, drop_idx)[4] == sum(
            n - (d is not None) for n, d in zip(n_cats, drop_idx))
    else:
        with pytest.raises(ValueError, match="int32"):
            native.ohe_transform_csr(codes, n_cats, drop_idx)


LAYOUT = "^The given array is not contiguous or is misaligned.$"


@pytest.mark.parametrize("position", [0, 1])
def test_layout_every_second_element(native, position):
    codes = [i32(0, 1), i32(1, 0)]
    codes[position] = np.repeat(codes[position], 2)[::2]
    with pytest.raises(TypeError, match=LAYOUT):
        native.ohe_transform_csr(codes, [2, 2], [None, None])


def test_layout_empty_strided_array_passes(native):
    out = native.ohe_transform_csr([i32(0, 1)[:0:2], i32(1, 1, 1)], [2, 2], [None, None])
    assert out[3:] == (0, 4)


def test_empty_list_is_reported_before_layout_and_after_conversion(native):
    with pytest.raises(TypeError, match="Sequence"):
        native.ohe_transform_csr([], 5, [])
    with pytest.raises(OverflowError):
        native.ohe_transform_csr([], [], [-1])


@pytest.mark.parametrize(
    "codes, n_cats, drop_idx, error, note, message",
    [
        ("abc", [1], [None], TypeError, "codes", None),
        (3, [1], [None], TypeError, "codes", "'int' object is not an instance of 'Sequence'"),
        (None, [1], [None], TypeError, "codes", "'None' is not an instance of 'Sequence'"),
        ([[0, 1]], [1], [None], TypeError, "codes", None),
        ([np.zeros(2, np.int64)], [1], [None], TypeError, "codes", None),
        ([np.zeros((2, 1), np.int32)], [1], [None], TypeError, "codes", None),
        ([i32(0)], [-1], [None], OverflowError, "n_cats", None),
        ([i32(0)], [1.5], [None], TypeError, "n_cats", None),
        ([i32(0)], [1], [-2], OverflowError, "drop_idx", None),
        ([i32(0)], [1], [2**64], OverflowError, "drop_idx", None),
        ([i32(0)], [-1], 7, OverflowError, "n_cats", None),
        ([i32(0)], (k for k in [1]), [None], TypeError, "n_cats",
         "'generator' object is not an instance of 'Sequence'"),
    ],
)
def test_conversion_errors(native, codes, n_cats, drop_idx, error, note, message):
    with pytest.raises(error) as info:
        native.ohe_transform_csr(codes, n_cats, drop_idx)
    assert f"while processing '{note}'" in getattr(info.value, "__notes__", [])
    if message is not None:
        assert str(info.value) == message


def test_any_sequence_is_read_and_may_change_while_read(native):
    class Categories:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            return 3 - i

    class EmptiesItsList:
        def __init__(self, owner):
            self.owner = owner

        def __index__(self):
            self.owner.clear()
            return 2

    assert native.ohe_transform_csr([i32(2), i32(1)], Categories(), (None, None))[1].tolist() == [2, 4]
    shrinking = []
    shrinking.extend([EmptiesItsList(shrinking), 9, 9])
    _, indices, _, _, n_cols = native.ohe_transform_csr([i32(1)], shrinking, [None])
    assert indices.tolist() == [1] and n_cols == 2


@pytest.mark.parametrize("drop", [None, "first", "random"])
@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("columns, n", [((1, 7), 20_000), ((300, 400), 2_000)], ids=["few columns", "many columns"])
def test_matches_scikit_learn(native, drop, seed, columns, n):
    # Many input columns cut the rows into tasks of fewer rows.
    rng = np.random.default_rng(seed)
    n_cats = rng.integers(1, 12, size=int(rng.integers(*columns))).tolist()
    codes = [rng.integers(-1, k, n).astype(np.int32) for k in n_cats]
    if drop is None:
        drop_idx = [None] * len(n_cats)
    elif drop == "first":
        drop_idx = [0] * len(n_cats)
    else:
        drop_idx = [int(rng.integers(0, k)) for k in n_cats]
    encoder = OneHotEncoder(
        categories=[np.arange(k) for k in n_cats],
        drop=None if drop is None else np.array(drop_idx),
        handle_unknown="ignore",
        dtype=np.float32,
        sparse_output=True,
    ).fit(np.zeros((1, len(n_cats)), dtype=np.int32))
    # -1 is an unknown category to scikit-learn: an all-zero block, as here
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = encoder.transform(np.stack(codes, axis=1)).tocsr()
    data, indices, indptr, n_rows, n_cols = native.ohe_transform_csr(codes, n_cats, drop_idx)
    assert (n_rows, n_cols) == expected.shape
    np.testing.assert_array_equal(indptr, expected.indptr)
    np.testing.assert_array_equal(indices, expected.indices)
    np.testing.assert_array_equal(data, expected.data)
