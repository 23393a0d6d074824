"""csr_to_dense: scatter of CSR arrays into a dense float32 array."""
import re

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import every_second, f32, i32, i64, invariant_failure, run_python

NAN = float("nan")


def misaligned(a):
    """The same values at an address that is not a multiple of the item size."""
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    view = raw[1:].view(a.dtype)
    view[:] = a
    assert not view.flags.aligned
    return view


@pytest.mark.parametrize(
    "data, indices, indptr, n_rows, n_cols, expected",
    [
        pytest.param(f32(1, 5), i32(2, 2), i64(0, 2), 1, 4, [[0, 0, 5, 0]], id="last-duplicate-wins"),
        pytest.param(f32(0, NAN, -0.0), i32(0, 1, 2), i64(0, 3), 1, 4, [[0, NAN, -0.0, 0]], id="zeros-and-nan-copied"),
        pytest.param(f32(9, 9, 9, 1, 2), i32(0, 0, 0, 1, 3), i64(3, 5), 1, 4, [[0, 1, 0, 2]], id="start-after-zero"),
        pytest.param(
            f32(1, 2, 3, 4, 5, 6), i32(0, 1, 2, 3, 0, 1), i64(0, 4, 2, 6), 3, 4,
            [[1, 2, 3, 4], [0, 0, 0, 0], [5, 6, 3, 4]], id="out-of-order-row-stays-zero",
        ),
        pytest.param(f32(1, 2), i32(0, 1), i64(-1, 2), 1, 2, [[0, 0]], id="negative-start-is-an-empty-row"),
        pytest.param(f32(1, 2), i32(0, 1), i64(2, 2, 0), 2, 2, [[0, 0], [0, 0]], id="equal-and-falling-starts"),
        pytest.param(f32(7, 8, 9), i32(1), i64(0, 1), 1, 3, [[0, 7, 0]], id="longer-data-ignored"),
        pytest.param(f32(), i32(), i64(0, 0, 0), 2, 0, np.zeros((2, 0)), id="no-columns"),
    ],
)
def test_scatter(native, data, indices, indptr, n_rows, n_cols, expected):
    out = native.csr_to_dense(data, indices, indptr, n_rows, n_cols)
    np.testing.assert_array_equal(out, np.array(expected, dtype=np.float32))
    # -0.0 and NaN payloads are copied bit for bit.
    assert out.tobytes() == np.array(expected, dtype=np.float32).tobytes()


@pytest.mark.parametrize("first", [0, 7, -3])
def test_no_rows_reads_no_entries(native, first):
    out = native.csr_to_dense(f32(), i32(), i64(first), 0, 5)
    assert out.shape == (0, 5) and out.dtype == np.float32


def test_result_array(native):
    out = native.csr_to_dense(f32(3), i32(1), i64(0, 0, 1), 2, 2)
    assert out.dtype == np.float32 and out.shape == (2, 2)
    assert out.flags.c_contiguous and out.flags.writeable and out.flags.owndata is False
    assert out.base is not None
    out[0, 0] = 4  # writeable, and the buffer is its own
    np.testing.assert_array_equal(out, [[4, 0], [0, 3]])


@pytest.mark.parametrize(
    "data, indices, indptr, n_rows, n_cols, text",
    [
        pytest.param(f32(1), i32(4), i64(0, 1), 1, 4,
                     "column out of bounds: the number of columns is 4 but the column is 4", id="column-too-large"),
        pytest.param(f32(1), i32(-1), i64(0, 1), 1, 4,
                     "column out of bounds: the number of columns is 4 but the column is -1", id="negative-column"),
        pytest.param(f32(1, 2, 3), i32(0, 1), i64(0, 3), 1, 4,
                     "index out of bounds: the len is 2 but the index is 2", id="past-indices"),
        pytest.param(f32(1), i32(0, 1), i64(0, 2), 1, 4,
                     "index out of bounds: the len is 1 but the index is 1", id="past-data"),
        pytest.param(f32(1), i32(0), i64(0, 1), 1, 0,
                     "column out of bounds: the number of columns is 0 but the column is 0",
                     id="no-columns-but-an-entry"),
        pytest.param(f32(1, 2), i32(0, 1), i64(-5, -3), 1, 4,
                     f"index out of bounds: the len is 2 but the index is {2**64 - 5}", id="negative-end-above-start"),
        pytest.param(f32(1, 2), i32(0, 9), i64(0, 2), 1, 4,
                     "column out of bounds: the number of columns is 4 but the column is 9",
                     id="bad-column-before-short-arrays"),
    ],
)
def test_out_of_range_positions_fail_an_invariant(native, data, indices, indptr, n_rows, n_cols, text):
    assert invariant_failure(lambda: native.csr_to_dense(data, indices, indptr, n_rows, n_cols)) == text


def test_lowest_failing_row_is_reported(native):
    n_rows, n_cols = 5000, 64
    indptr = np.arange(0, 2 * n_rows + 1, 2, dtype=np.int64)
    indices = np.tile(i32(0, 1), n_rows)
    data = np.ones(2 * n_rows, dtype=np.float32)
    for row, col in [(4999, 70), (2503, 65), (3000, -2), (2600, 99)]:
        indices[2 * row + 1] = col
    text = invariant_failure(lambda: native.csr_to_dense(data, indices, indptr, n_rows, n_cols))
    assert text.endswith("the column is 65")


@pytest.mark.parametrize("n_cols", [2**63, 2**61, 2**64 - 1], ids=["elements", "bytes", "largest"])
def test_result_too_large_fails_an_invariant(native, n_cols):
    invariant_failure(lambda: native.csr_to_dense(f32(), i32(), i64(0), 0, n_cols))


def test_largest_empty_result_is_created(native):
    assert native.csr_to_dense(f32(), i32(), i64(0), 0, 2**61 - 1).shape == (0, 2**61 - 1)


@pytest.mark.parametrize(
    "indptr, n_rows",
    [(i64(0, 1), 2), (i64(0, 1, 1, 1), 2), (i64(), 0), (i64(), 2**64 - 1), (i64(0), 2**64 - 1)],
    ids=["short", "long", "empty", "empty-largest-rows", "one-largest-rows"],
)
def test_indptr_length_mismatch(native, indptr, n_rows):
    with pytest.raises(ValueError, match="^indptr length mismatch$"):
        native.csr_to_dense(f32(), i32(), indptr, n_rows, 3)


LAYOUT = "^The given array is not contiguous or is misaligned.$"


@pytest.mark.parametrize("position", [0, 1, 2])
@pytest.mark.parametrize("spoil", [every_second, misaligned])
def test_layout_is_checked_in_argument_order_before_the_length(native, position, spoil):
    arrays = [f32(1, 2), i32(0, 1), i64(0, 1, 2)]
    arrays[position] = spoil(arrays[position])
    # indptr is also one too long for n_rows = 1: the layout error comes first
    with pytest.raises(TypeError, match=LAYOUT):
        native.csr_to_dense(*arrays, 1, 2)


def test_empty_strided_arrays_pass(native):
    out = native.csr_to_dense(f32(1, 2)[:0:2], i32(1, 2)[:0:2], i64(0, 0), 1, 2)
    np.testing.assert_array_equal(out, [[0, 0]])


@pytest.mark.parametrize(
    "args, error, note",
    [
        ((np.zeros(1, np.float64), i32(0), i64(0, 1), 1, -1), TypeError, "data"),
        ((f32(1), np.zeros((1, 1), np.int32), i64(0, 1), 1, 1), TypeError, "indices"),
        ((f32(1), i32(0), [0, 1], 1, 1), TypeError, "indptr"),
        ((f32(1), i32(0), i64(0, 1), -1, 1), OverflowError, "n_rows"),
        ((f32(1), i32(0), i64(0, 1), 1, 2**64), OverflowError, "n_cols"),
    ],
)
def test_conversion_errors_name_the_first_bad_argument(native, args, error, note):
    with pytest.raises(error) as info:
        native.csr_to_dense(*args)
    assert f"while processing '{note}'" in getattr(info.value, "__notes__", [])


@pytest.mark.parametrize(
    "shape, density",
    [((1, 1), 1.0), ((300, 17), 0.3), ((40, 5000), 0.01), ((2500, 1200), 0.02), ((3100, 3000), 0.001)],
)
def test_matches_scipy(native, shape, density):
    m = sp.random(*shape, density=density, format="csr", dtype=np.float32, random_state=sum(shape))
    out = native.csr_to_dense(m.data, m.indices.astype(np.int32), m.indptr.astype(np.int64), *shape)
    np.testing.assert_array_equal(out, m.toarray())


def test_fresh_results_hold_no_earlier_values(native):
    # Buffers are recycled by the allocator; a sparser matrix of the same shape
    # must still come back zero wherever it stores nothing.
    for shape in [(700, 900), (3, 1 << 20)]:
        full = sp.random(*shape, density=0.5, format="csr", dtype=np.float32, random_state=1)
        sparse = sp.random(*shape, density=0.001, format="csr", dtype=np.float32, random_state=2)
        for m in [full, sparse, full, sparse]:
            out = native.csr_to_dense(m.data, m.indices.astype(np.int32), m.indptr.astype(np.int64), *shape)
            np.testing.assert_array_equal(out, m.toarray())
            del out


def test_dense_form_of_the_encoders_output(native):
    codes = [i32(0, 2, -1, 1), i32(1, 1, 0, -4)]
    data, indices, indptr, n_rows, n_cols = native.ohe_transform_csr(codes, [3, 2], [None, 0])
    np.testing.assert_array_equal(
        native.csr_to_dense(data, indices, indptr, n_rows, n_cols),
        [[1, 0, 0, 1], [0, 0, 1, 1], [0, 0, 0, 0], [0, 1, 0, 0]],
    )
    _, data, indices, indptr, n_rows, n_cols = native.tfidf_fit_csr(["abca", "bcd", ""], "char", 1, 2)
    expected = sp.csr_matrix((data, indices, indptr), shape=(n_rows, n_cols)).toarray()
    np.testing.assert_array_equal(native.csr_to_dense(data, indices, indptr, n_rows, n_cols), expected)


def test_timing_line(native):
    code = (
        "import numpy as np, _vesk_backend_native as n\n"
        "n.csr_to_dense(np.ones(1, np.float32), np.zeros(1, np.int32), np.array([0, 1]), 1, 1)\n"
        "try:\n"
        "    n.csr_to_dense(np.ones(1, np.float32), np.zeros(1, np.int32), np.array([0, 1, 1]), 1, 1)\n"
        "except ValueError:\n"
        "    pass\n"
    )
    lines = run_python(code, env={"PLIMO_VESK_DEBUG_TIMING": "1"}).stderr.splitlines()
    assert len(lines) == 1 and re.fullmatch(r"\[vesk\] CSR to dense copy: \d+ms", lines[0]), lines
    assert run_python(code).stderr == ""
