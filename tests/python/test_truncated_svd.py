"""Randomized truncated SVD: fit, transform and the model handle."""

import numpy as np
import pytest

from conftest import in_threads, run_python

U64_MAX = 2**64 - 1


def csr(data, indices, indptr):
    return (np.asarray(data, dtype=np.float32), np.asarray(indices, dtype=np.int32),
            np.asarray(indptr, dtype=np.int64))


def from_dense(a):
    """CSR arrays of a dense matrix, entries in row-major order."""
    a = np.asarray(a, dtype=np.float32)
    rows, cols = np.nonzero(a)
    indptr = np.zeros(a.shape[0] + 1, dtype=np.int64)
    np.cumsum(np.bincount(rows, minlength=a.shape[0]), out=indptr[1:])
    return a[rows, cols].astype(np.float32), cols.astype(np.int32), indptr


def decaying_matrix(n_rows=600, n_cols=200, seed=0):
    """A sparse matrix whose singular values fall off geometrically."""
    rng = np.random.default_rng(seed)
    u = np.linalg.qr(rng.standard_normal((n_rows, 40)))[0]
    v = np.linalg.qr(rng.standard_normal((n_cols, 40)))[0]
    a = (u * (100.0 * 0.7 ** np.arange(40))) @ v.T
    a[np.abs(a) < np.quantile(np.abs(a), 0.4)] = 0.0
    return a.astype(np.float32)


@pytest.fixture(scope="module")
def decaying():
    a = decaying_matrix()
    return a, from_dense(a)


def fit(native, arrays, n_rows, n_cols, k, **kw):
    return native.truncated_svd_fit_from_csr(*arrays, n_rows, n_cols, k, **kw)


def transform(native, handle, arrays, n_rows, n_cols):
    return native.truncated_svd_transform_from_csr(handle, *arrays, n_rows, n_cols)


def expect_runtime_error(call, text):
    with pytest.raises(RuntimeError) as info:
        call()
    assert str(info.value) == text
    assert type(info.value) is RuntimeError
    assert info.value.__cause__ is None and info.value.__context__ is None


# ---- validation ------------------------------------------------------------------

BASE = dict(data=[1.0, 2.0, 3.0], indices=[0, 1, 2], indptr=[0, 2, 3], n_rows=2, n_cols=4, k=2)

# Each case also breaks every later check, so the table pins the order.
FIT_ERRORS = [
    (dict(k=0, indptr=[0, 9], indices=[7, 7], n_rows=5), "k must be >= 1"),
    (dict(k=5, indptr=[0, 9], indices=[7, 7]), "k=5 > n_cols=4 (cannot compute more components than columns)"),
    (dict(indptr=[0, 9], indices=[7, 7]), "Invalid indptr length: 2 (expected 3)"),
    (dict(n_rows=U64_MAX), "Invalid indptr length: 3 (expected 18446744073709551616)"),
    (dict(indices=[9, 9], indptr=[0, 2, 5]), "Data and indices length mismatch: 3 vs 2"),
    (dict(indptr=[0, 2, -1], indices=[9, 0, 0]), "Invalid CSR: indptr[2] = -1 but data.len() = 3"),
    (dict(indptr=[0, 2, 4]), "Invalid CSR: indptr[2] = 4 but data.len() = 3"),
    (dict(indices=[0, -3, 9]), "Invalid CSR: column index out of bounds: -3 (n_cols=4)"),
    (dict(indices=[0, 4, -1]), "Invalid CSR: column index out of bounds: 4 (n_cols=4)"),
    (dict(n_cols=U64_MAX, k=U64_MAX - 9), "l is 0 after bounds check"),
    (dict(n_cols=2**31, k=1), "n_cols=2147483648 is too large (at most 2147483647 columns)"),
    # Row ranges that pass the checks above but do not describe the entries.
    (dict(indptr=[0, 5, 3]), "Invalid CSR: row 0 ends at 5 but data.len() = 3"),
    (dict(indptr=[0, 3, 0, 3], n_rows=3),
     "Invalid CSR: rows cover more entries of column 0 than are stored"),
]


@pytest.mark.parametrize("change, message", FIT_ERRORS, ids=[m for _, m in FIT_ERRORS])
def test_fit_validation_in_order(native, change, message):
    args = dict(BASE, **change)
    arrays = csr(args["data"], args["indices"], args["indptr"])
    expect_runtime_error(lambda: fit(native, arrays, args["n_rows"], args["n_cols"], args["k"]),
                         "truncated_svd_fit failed: ValueError: " + message)


def test_fit_refuses_bad_arguments_before_any_work(native):
    data, indices, indptr = csr(BASE["data"], BASE["indices"], BASE["indptr"])
    cases = [
        (lambda: fit(native, (data, indices, indptr), 2, 4, -1), OverflowError, "k"),
        (lambda: fit(native, (data, indices, indptr), 2, 4, 2, seed=-1), OverflowError, "seed"),
        (lambda: fit(native, (data, indices, indptr), 2, 4, 2, seed=1.5), TypeError, "seed"),
        (lambda: fit(native, (data.astype(np.float64), indices, indptr), 2, 4, 2), TypeError, "data"),
        (lambda: fit(native, (data, indices.astype(np.int64), indptr), 2, 4, 2), TypeError, "indices"),
        (lambda: fit(native, (data, indices, indptr.reshape(1, -1)), 2, 4, 2), TypeError, "indptr"),
    ]
    for call, exc, param in cases:
        with pytest.raises(exc) as info:
            call()
        assert f"while processing '{param}'" in getattr(info.value, "__notes__", [])
    strided = np.zeros(6, dtype=np.float32)[::2]
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        # Also k = 0: the layout check comes before the computation's checks.
        fit(native, (strided, indices, indptr), 2, 4, 0)


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_non_finite_values_fail_the_eigendecomposition(native, bad):
    data = np.array([1.0, bad, 3.0], dtype=np.float32)
    expect_runtime_error(
        lambda: fit(native, (data, *csr([], BASE["indices"], BASE["indptr"])[1:]), 2, 4, 2),
        "truncated_svd_fit failed: ValueError: Eigendecomposition failed: NoConvergence")


def test_k_equal_to_n_cols_is_accepted(native):
    h, z = fit(native, csr(BASE["data"], BASE["indices"], BASE["indptr"]), 2, 4, 4)
    assert z.shape == (2, 2) and z.dtype == np.float32


# ---- shapes of the shortcuts ------------------------------------------------------

@pytest.mark.parametrize(
    "arrays, n_rows, n_cols, k, shape",
    [
        (([], [], [0, 0, 0, 0]), 3, 5, 2, (3, 2)),
        (([], [], [0, 0]), 1, 5, 4, (1, 1)),
        (([], [], [0]), 0, 5, 3, (0, 0)),
        # Entries that no row covers: without rows the matrix is empty.
        (([1.0, 2.0], [0, 4], [2]), 0, 5, 3, (0, 0)),
    ],
)
def test_matrices_without_rows_or_entries_give_zeros(native, arrays, n_rows, n_cols, k, shape):
    handle, z = fit(native, csr(*arrays), n_rows, n_cols, k)
    assert z.shape == shape and z.dtype == np.float32 and z.flags.c_contiguous and z.flags.writeable
    assert not np.any(z)
    new = csr([1.0, -3.0, 2.0], [0, 1, 4], [0, 2, 3])
    out = transform(native, handle, new, 2, n_cols)
    assert out.shape == (2, shape[1]) and not np.any(out)
    assert transform(native, handle, csr([], [], [0]), 0, n_cols).shape == (0, shape[1])


def test_timing_lines(native):
    code = """
import numpy as np, _vesk_backend_native as m
rng = np.random.default_rng(1)
d = rng.random(400, dtype=np.float32); i = rng.integers(0, 30, 400).astype(np.int32)
p = np.arange(0, 401, 10, dtype=np.int64)
m.truncated_svd_fit_from_csr(d, i, p, 40, 30, 3)
m.truncated_svd_fit_from_csr(d[:0], i[:0], np.zeros(41, np.int64), 40, 30, 3)
try:
    m.truncated_svd_fit_from_csr(d, i, p, 40, 30, 0)
except RuntimeError:
    pass
"""
    lines = run_python(code, env={"PLIMO_VESK_DEBUG_TIMING": "1"}).stderr.splitlines()
    labels = [line.split("[vesk] ", 1)[1].rsplit(": ", 1)[0] for line in lines]
    power = []
    for i in range(1, 6):
        power += [f"power iter {i}: B = X^T @ Q", f"power iter {i}: QR(B) (OpenBLAS)",
                  f"power iter {i}: Y = X @ Q_b", f"power iter {i}: QR(Y) (OpenBLAS)"]
    assert labels == ["build CSC transpose", "generate random matrix", "compute Y = X @ \u03a9",
                      "QR decomposition (OpenBLAS)", *power, "B_t = X^T @ Q", "Gram G = B_t^T B_t",
                      "eigendecomp(G) (OpenBLAS)", "final Z = Q U sqrt(\u039b)", "compute components_t = V"]
    assert all(line.endswith("ms") for line in lines)


# ---- the decomposition -------------------------------------------------------------

def test_singular_values_and_components_match_the_exact_svd(native, decaying):
    a, arrays = decaying
    k = 8
    handle, z = fit(native, arrays, *a.shape, k)
    exact_u, exact_s, exact_vt = np.linalg.svd(a.astype(np.float64), full_matrices=False)
    s = np.linalg.norm(z.astype(np.float64), axis=0)
    assert z.shape == (a.shape[0], k) and z.dtype == np.float32
    np.testing.assert_allclose(s, exact_s[:k], rtol=1e-4)
    assert np.all(np.diff(s) <= 1e-3 * s[0])
    # components_t is only reachable through the transform: embedding the
    # identity matrix returns it row by row.
    eye = from_dense(np.eye(a.shape[1], dtype=np.float32))
    v = transform(native, handle, eye, a.shape[1], a.shape[1]).astype(np.float64)
    np.testing.assert_allclose(v.T @ v, np.eye(k), atol=1e-4)
    # Same subspace as the exact right singular vectors, column by column up to sign.
    np.testing.assert_allclose(np.abs(np.sum(v * exact_vt[:k].T, axis=0)), 1.0, atol=1e-4)
    # Z = U_k S_k up to the sign of each column, which V shares.
    signs = np.sign(np.sum(v * exact_vt[:k].T, axis=0))
    np.testing.assert_allclose(z * signs, exact_u[:, :k] * exact_s[:k], atol=2e-3 * exact_s[0])


# k = 380: more than 384 columns in Y and B, the column-blocked QR.
@pytest.mark.parametrize("k, n_cols, rank", [(20, 400, 300), (380, 500, 450)])
def test_singular_values_are_as_accurate_as_scikit_learns(native, k, n_cols, rank):
    # A slowly decaying known spectrum, where five power iterations do not
    # converge: the error against it must not exceed scikit-learn's (same
    # algorithm and parameters) by more than float32 noise.
    decomposition = pytest.importorskip("sklearn.decomposition")
    sp = pytest.importorskip("scipy.sparse")
    rng = np.random.default_rng(4)
    n_rows = 3000
    u = np.linalg.qr(rng.standard_normal((n_rows, rank)))[0]
    v = np.linalg.qr(rng.standard_normal((n_cols, rank)))[0]
    spectrum = 1.0 / np.sqrt(np.arange(1, rank + 1))
    a = ((u * spectrum) @ v.T).astype(np.float32)
    _, z = fit(native, from_dense(a), n_rows, n_cols, k)
    ours = np.linalg.norm(z.astype(np.float64), axis=0)
    ref = decomposition.TruncatedSVD(k, algorithm="randomized", n_iter=5, n_oversamples=10, random_state=0)
    ref.fit(sp.csr_matrix(a))
    ours_err = np.max(np.abs(ours - spectrum[:k]) / spectrum[:k])
    ref_err = np.max(np.abs(ref.singular_values_ - spectrum[:k]) / spectrum[:k])
    assert ours_err <= 1.5 * ref_err + 1e-4, (ours_err, ref_err)


def test_transform_of_the_training_matrix_is_close_to_the_embedding(native, decaying):
    a, arrays = decaying
    handle, z = fit(native, arrays, *a.shape, 6)
    out = transform(native, handle, arrays, *a.shape)
    assert out.shape == z.shape and out.dtype == np.float32 and out.flags.c_contiguous
    np.testing.assert_allclose(out, z, atol=1e-3 * np.abs(z).max())


def test_rank_below_k_gives_zero_like_trailing_values(native):
    rng = np.random.default_rng(3)
    a = (rng.standard_normal((50, 2)) @ rng.standard_normal((2, 30))).astype(np.float32)
    _, z = fit(native, from_dense(a), 50, 30, 6)
    s = np.linalg.norm(z, axis=0)
    assert np.all(s >= 0) and s[1] > 1.0
    assert np.all(s[2:] < 1e-2 * s[0])


@pytest.mark.parametrize("n_rows", [1, 3])
def test_fewer_rows_than_components(native, n_rows):
    rng = np.random.default_rng(n_rows)
    a = rng.random((n_rows, 20)).astype(np.float32)
    _, z = fit(native, from_dense(a), n_rows, 20, 5)
    assert z.shape == (n_rows, n_rows)
    np.testing.assert_allclose(np.linalg.norm(z, axis=0), np.linalg.svd(a, compute_uv=False), rtol=1e-4)


def test_seed_none_is_the_default_seed(native, decaying):
    a, arrays = decaying
    runs = [fit(native, arrays, *a.shape, 4)[1], fit(native, arrays, *a.shape, 4, seed=None)[1],
            fit(native, arrays, *a.shape, 4, seed=12648430)[1], fit(native, arrays, *a.shape, 4, seed=7)[1]]
    assert runs[0].tobytes() == runs[1].tobytes() == runs[2].tobytes()
    assert runs[3].tobytes() != runs[0].tobytes()
    np.testing.assert_allclose(np.linalg.norm(runs[3], axis=0), np.linalg.norm(runs[0], axis=0), rtol=1e-4)


@pytest.mark.parametrize(
    "arrays, described",
    [
        # indptr not starting at 0: entry 0 belongs to no row.
        (([9.0, 1.0, 2.0, 3.0], [0, 1, 2, 0], [1, 2, 4]), [[0, 1, 0], [3, 0, 2]]),
        # A decreasing pair, then a row that covers entry 2 again (column 2
        # has room because entry 0 is not covered).
        (([9.0, 1.0, 2.0], [2, 1, 2], [2, 3, 1, 3]), [[0, 0, 2], [0, 0, 0], [0, 1, 2]]),
    ],
)
def test_row_ranges_that_pass_the_checks_decide_the_matrix(native, arrays, described):
    described = np.array(described, dtype=np.float32)
    n_rows = len(described)
    _, z = fit(native, csr(*arrays), n_rows, 3, 2)
    assert z.shape == (n_rows, 2) and np.all(np.isfinite(z))
    np.testing.assert_allclose(np.linalg.norm(z, axis=0), np.linalg.svd(described, compute_uv=False)[:2],
                               rtol=1e-4, atol=1e-5)


def test_uncovered_leading_entry_changes_nothing(native, decaying):
    # The same matrix once as plain CSR and once with an extra stored entry
    # before the first row that no row covers (so indptr starts at 1): both
    # describe one matrix and must give the same bits.
    a, (data, indices, indptr) = decaying
    assert len(data) > 50_000
    shifted = (np.concatenate([[np.float32(123.0)], data]), np.concatenate([[np.int32(5)], indices]), indptr + 1)
    _, plain = fit(native, (data, indices, indptr), *a.shape, 7)
    _, other = fit(native, shifted, *a.shape, 7)
    assert plain.tobytes() == other.tobytes()


@pytest.mark.parametrize("n, d, nnz, k", [
    # Tall enough for the tree QR of Y and many row panels of the transposed form.
    (20000, 700, 300000, 12),
    # More than 384 columns in Y and B: the column-blocked QR, its trailing
    # updates split across the workers.
    (3000, 600, 60000, 400),
])
def test_results_repeat_bit_for_bit_across_processes_and_pool_sizes(n, d, nnz, k):
    code = f"""
import hashlib, numpy as np, _vesk_backend_native as m
rng = np.random.default_rng(5)
n, d, nnz = {n}, {d}, {nnz}
i = rng.integers(0, d, nnz).astype(np.int32)
p = np.sort(rng.integers(0, nnz, n + 1)); p[0] = 0; p[-1] = nnz
h, z = m.truncated_svd_fit_from_csr(rng.random(nnz, dtype=np.float32), i, p.astype(np.int64), n, d, {k})
print(hashlib.sha256(z.tobytes()).hexdigest())
"""
    digests = {run_python(code, env=env).stdout for env in
               [{"PLIMO_VESK_THREADS": "1"}, {"PLIMO_VESK_THREADS": "1"}, {"PLIMO_VESK_THREADS": "3"},
                {"PLIMO_VESK_THREADS": "16"}, {}]}
    assert len(digests) == 1


# ---- transform ---------------------------------------------------------------------

def reference_transform(arrays, n_rows, n_cols, v):
    """Float32 sums over each row's accepted entries in storage order."""
    data, indices, indptr = arrays
    out = np.zeros((n_rows, v.shape[1]), dtype=np.float32)
    for r in range(n_rows):
        for p in range(indptr[r], indptr[r + 1]):
            c = int(indices[p])
            if 0 <= c < n_cols:
                out[r] = v[c] * data[p] + out[r]
    return out


def test_transform_sums_accepted_entries_in_storage_order(native, decaying):
    a, arrays = decaying
    n_cols = a.shape[1]
    handle, _ = fit(native, arrays, *a.shape, 5)
    v = transform(native, handle, from_dense(np.eye(n_cols)), n_cols, n_cols)
    rows = csr(
        [1.0, 2.0, 0.5, 7.0, 9.0, 4.0, 1e-3, np.nan, 3.0, 1.0, np.nan, 6.0],
        [3, 3, 10, -1, n_cols, 5, 7, 2, 8, 1, n_cols + 5, 0],
        # row 0: column 3 twice; row 1: columns -1 and n_cols are skipped;
        # row 2: a decreasing pair; row 3 overlaps row 1 and holds a NaN on an
        # accepted column; row 4: a NaN on a skipped column.
        [0, 3, 6, 4, 8, 12],
    )
    out = transform(native, handle, rows, 5, n_cols)
    expected = reference_transform(rows, 5, n_cols, v)
    assert out.tobytes() == expected.tobytes()
    assert np.all(out[2] == 0) and np.all(np.isnan(out[3])) and np.all(np.isfinite(out[4]))
    np.testing.assert_array_equal(out[1], v[5] * np.float32(4.0))


def test_transform_errors_in_order(native):
    handle, _ = fit(native, csr(BASE["data"], BASE["indices"], BASE["indptr"]), 2, 4, 2)
    prefix = "truncated_svd_transform failed: ValueError: "
    cases = [
        # n_cols first, even with broken arrays.
        ((csr([1.0], [0, 0], [0]), 3, 5), "n_cols mismatch: input n_cols=5 but model expects 4"),
        ((csr([1.0], [0, 0], [0]), 3, 4), "Invalid indptr length: 1 (expected 4)"),
        ((csr([1.0], [0], [0]), U64_MAX, 4), "Invalid indptr length: 1 (expected 18446744073709551616)"),
        ((csr([1.0], [0, 0], [0, 9]), 1, 4), "data/indices length mismatch: 1 vs 2"),
        ((csr([1.0], [0], [0, -2]), 1, 4), "Invalid CSR: indptr[n_rows]=-2 but data.len()=1"),
    ]
    for (arrays, n_rows, n_cols), message in cases:
        expect_runtime_error(lambda: transform(native, handle, arrays, n_rows, n_cols), prefix + message)
    # A row that runs past the stored entries is a failed invariant, which is
    # not an Exception.
    with pytest.raises(BaseException) as info:
        transform(native, handle, csr([1.0, 1.0], [0, 1], [0, 5, 2]), 2, 4)
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "index out of bounds: the len is 2 but the index is 2"


def test_transform_argument_errors(native):
    handle, _ = fit(native, csr(BASE["data"], BASE["indices"], BASE["indptr"]), 2, 4, 2)
    data, indices, indptr = csr([1.0], [0], [0, 1])
    expected = "{} is not an instance of '_TruncatedSvdModelHandle'"
    others = [(None, "'None' is not an instance of '_TruncatedSvdModelHandle'"),
              (object(), expected.format("'object' object"))]
    if hasattr(native, "fd_fit_from_csr"):
        fd_handle, _ = native.fd_fit_from_csr(data, indices, indptr, 1, 4, 1)
        others.append((fd_handle, expected.format("'_FdEmbedModelHandle' object")))
    for model, message in others:
        with pytest.raises(TypeError) as info:
            # model_id is checked before the (invalid) arrays.
            native.truncated_svd_transform_from_csr(model, "x", "y", "z", -1, 4)
        assert str(info.value) == message
        assert "while processing 'model_id'" in getattr(info.value, "__notes__", [])
    strided = np.zeros(4, dtype=np.int32)[::2]
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        transform(native, handle, (np.zeros(2, np.float32), strided, np.array([0, 2])), 1, 99)


def test_concurrent_transforms_share_one_handle(native, decaying):
    a, arrays = decaying
    handle, _ = fit(native, arrays, *a.shape, 6)
    rng = np.random.default_rng(9)
    batches = [from_dense(np.where(rng.random(a.shape) < 0.2, a, 0)) for _ in range(6)]
    alone = [transform(native, handle, b, *a.shape).tobytes() for b in batches]
    n = len(batches) * 4
    results = in_threads(lambda i: transform(native, handle, batches[i % len(batches)], *a.shape).tobytes(), n)
    assert results == [alone[i % len(batches)] for i in range(n)]
