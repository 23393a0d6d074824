"""Frequent-Directions embedding: fit, transform and the fitted handle."""
import re
import threading

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import every_second as strided
from conftest import run_python

NON_FINITE = "the input holds non-finite values or overflows single precision"
LAYOUT = "The given array is not contiguous or is misaligned."


def csr_args(matrix):
    m = sp.csr_matrix(matrix, dtype=np.float32)
    return (m.data.astype(np.float32), m.indices.astype(np.int32), m.indptr.astype(np.int64), *m.shape)


def random_csr(n_rows, n_cols, density=0.05, seed=1):
    rng = np.random.default_rng(seed)
    return csr_args(sp.random(n_rows, n_cols, density=density, format="csr", dtype=np.float32, random_state=rng))


@pytest.fixture(scope="module")
def matrix():
    return random_csr(600, 150)


@pytest.fixture(scope="module")
def fitted(native, matrix):
    return native.fd_fit_from_csr(*matrix, 6)


def one_entry_per_row(n_rows, columns, n_cols, seed=5):
    """Row r holds one value in columns[r % len(columns)]: y = X omega then
    has the rank len(columns), and row r of y is v * (a row of signs), so
    ||y||^2 = l * sum(v^2) exactly."""
    rng = np.random.default_rng(seed)
    values = rng.uniform(0.5, 2.0, n_rows).astype(np.float32)
    cols = np.array([columns[r % len(columns)] for r in range(n_rows)], dtype=np.int32)
    return (values, cols, np.arange(n_rows + 1, dtype=np.int64), n_rows, n_cols), values


# ---- results -------------------------------------------------------------------


def test_fit_returns_handle_and_embedding(native, fitted, matrix):
    handle, embedding = fitted
    assert type(handle) is native._FdEmbedModelHandle
    assert embedding.shape == (matrix[3], 6) and embedding.dtype == np.float32
    assert embedding.flags["C_CONTIGUOUS"] and embedding.flags["WRITEABLE"]
    assert np.all(np.isfinite(embedding)) and np.any(embedding != 0)


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"seed": None}, {"seed": 12648430}, {"oversample": 16, "seed": 12648430}],
    ids=["omitted", "none", "default-value", "all-explicit"],
)
def test_default_seed_and_repeated_calls_are_identical(native, matrix, fitted, kwargs):
    handle, embedding = native.fd_fit_from_csr(*matrix, 6, **kwargs)
    assert embedding.tobytes() == fitted[1].tobytes()
    assert (
        native.fd_transform_from_csr(handle, *matrix).tobytes()
        == native.fd_transform_from_csr(fitted[0], *matrix).tobytes()
    )


@pytest.mark.parametrize("kwargs", [{"seed": 0}, {"seed": 2**64 - 1}, {"oversample": 15}, {"oversample": 0}])
def test_seed_and_oversample_change_the_projection(native, matrix, fitted, kwargs):
    _, embedding = native.fd_fit_from_csr(*matrix, 6, **kwargs)
    assert embedding.shape == fitted[1].shape
    assert not np.allclose(np.abs(embedding), np.abs(fitted[1]), atol=1e-3)


@pytest.mark.parametrize(
    "shape, k, oversample",
    [
        ((600, 150), 6, 16),  # many shrinks
        ((40, 150), 6, 16),  # no shrink
        ((30, 4), 9, 2),  # k above n_cols
        ((5, 30), 8, 0),  # fewer rows than components, l = k
    ],
)
def test_transform_of_training_matrix_matches_fit(native, shape, k, oversample):
    args = random_csr(*shape, density=0.3, seed=k)
    handle, embedding = native.fd_fit_from_csr(*args, k, oversample)
    assert embedding.shape == (shape[0], k)
    again = native.fd_transform_from_csr(handle, *args)
    assert again.shape == embedding.shape and again.dtype == np.float32
    # Same rows, summed in another order: equal up to float32 rounding.
    scale = np.abs(embedding).max()
    np.testing.assert_allclose(again, embedding, rtol=0, atol=scale * 1e-5)


@pytest.mark.parametrize("n_rows, k", [(40, 5), (300, 5), (1000, 4)], ids=["no-shrink", "shrinks", "many-shrinks"])
def test_rank_below_k_keeps_all_energy(native, n_rows, k):
    # Three distinct columns: y has rank 3 < k, so no shrink loses anything
    # (the k-th singular value is 0) and the embedding holds all of y.
    args, values = one_entry_per_row(n_rows, [3, 11, 17], 20)
    oversample = 16
    _, embedding = native.fd_fit_from_csr(*args, k, oversample)
    y_energy = (k + oversample) * np.sum(values.astype(np.float64) ** 2)
    assert np.sum(embedding.astype(np.float64) ** 2) == pytest.approx(y_energy, rel=1e-5)
    # Only three directions carry anything.
    per_component = (embedding.astype(np.float64) ** 2).sum(axis=0)
    assert np.all(per_component[3:] <= y_energy * 1e-9)


def test_rows_without_entries_embed_to_zero(native, fitted, matrix):
    handle = fitted[0]
    n_cols = matrix[4]
    empty = (np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(4, np.int64), 3, n_cols)
    _, embedding = native.fd_fit_from_csr(*empty, 2)
    assert embedding.shape == (3, 2) and not np.any(embedding)
    # Rows 0 and 2 empty (the second through a decreasing pair), row 1 not.
    data = np.array([1.0, 2.0], dtype=np.float32)
    indices = np.array([5, 7], dtype=np.int32)
    out = native.fd_transform_from_csr(handle, data, indices, np.array([0, 0, 2, 1], np.int64), 3, n_cols)
    assert not np.any(out[[0, 2]]) and np.any(out[1])
    assert np.signbit(out[[0, 2]]).sum() == 0
    # No rows at all: nothing is read, not even indptr.
    none = native.fd_transform_from_csr(handle, np.zeros(0, np.float32), np.zeros(0, np.int32),
                                        np.zeros(0, np.int64), 0, n_cols)
    assert none.shape == (0, 6) and none.dtype == np.float32


# ---- parallelism and sharing -----------------------------------------------------

POOL_SCRIPT = """
import hashlib, numpy as np, scipy.sparse as sp, _vesk_backend_native as m
rng = np.random.default_rng(7)
X = sp.random(20000, 400, density=0.02, format="csr", dtype=np.float32, random_state=rng)
args = (X.data, X.indices.astype(np.int32), X.indptr.astype(np.int64), *X.shape)
# Three distinct columns in every row of the second input: its y has rank 3.
Z = sp.csr_matrix((rng.uniform(1, 2, 3000).astype(np.float32), np.tile([1, 50, 99], 1000).astype(np.int32),
                   np.arange(0, 3001, 3)), shape=(1000, 400))
low = (Z.data, Z.indices, Z.indptr.astype(np.int64), *Z.shape)
h, e = m.fd_fit_from_csr(*args, 8)
out = [e, m.fd_transform_from_csr(h, *args), m.fd_transform_from_csr(h, *low)]
h2, e2 = m.fd_fit_from_csr(*low, 5)
out += [e2, m.fd_transform_from_csr(h2, *low)]
print(" ".join(hashlib.sha256(a.tobytes()).hexdigest() for a in out))
"""


def test_results_are_bit_identical_for_every_pool():
    digests = {
        threads: run_python(POOL_SCRIPT, env={"PLIMO_VESK_THREADS": threads} if threads else {}).stdout.split()
        for threads in ("1", "8", None)
    }
    assert len(digests["1"]) == 5
    assert digests["1"] == digests["8"] == digests[None]


def test_concurrent_fits_and_transforms_while_the_handle_is_dropped(native):
    args = random_csr(3000, 200, seed=3)
    holder = [native.fd_fit_from_csr(*args, 7)[0]]
    expected = native.fd_transform_from_csr(holder[0], *args).tobytes()
    expected_fit = native.fd_fit_from_csr(*args, 7)[1].tobytes()
    results, errors = [], []
    start = threading.Barrier(5)

    def worker(handle):
        start.wait()
        try:
            for _ in range(5):
                results.append(native.fd_transform_from_csr(handle, *args).tobytes())
                # Fits share nothing but the pool and the linear-algebra library.
                assert native.fd_fit_from_csr(*args, 7)[1].tobytes() == expected_fit
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(holder[0],)) for _ in range(4)]
    for t in threads:
        t.start()
    holder.clear()  # the workers' own arguments are now the only references
    start.wait()
    for t in threads:
        t.join()
    assert not errors
    assert len(results) == 20 and all(r == expected for r in results)


# ---- errors ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "change, exc, message, note",
    [
        ({"data": np.zeros(0, np.float64)}, TypeError, None, "data"),
        ({"indices": np.zeros(0, np.int64)}, TypeError, None, "indices"),
        ({"indptr": np.zeros((1, 1), np.int64)}, TypeError, None, "indptr"),
        ({"data": [1.0]}, TypeError, None, "data"),
        ({"n_rows": -1}, OverflowError, None, "n_rows"),
        ({"n_cols": 2**64}, OverflowError, None, "n_cols"),
        ({"k": -1}, OverflowError, None, "k"),
        ({"k": 2.0}, TypeError, None, "k"),
        ({"oversample": -1}, OverflowError, None, "oversample"),
        ({"seed": -1}, OverflowError, None, "seed"),
        ({"seed": 2**64}, OverflowError, None, "seed"),
        ({"seed": "1"}, TypeError, None, "seed"),
        # Conversions come before the layout check, in parameter order.
        ({"data": "strided", "indices": np.zeros(0, np.float32)}, TypeError, None, "indices"),
        ({"data": "strided", "seed": -1}, OverflowError, None, "seed"),
        ({"data": "strided"}, TypeError, LAYOUT, None),
        ({"indptr": "strided"}, TypeError, LAYOUT, None),
        # The layout check comes before anything is computed.
        ({"indices": "strided", "k": 0}, TypeError, LAYOUT, None),
    ],
)
def test_fit_argument_errors(native, matrix, change, exc, message, note):
    names = ["data", "indices", "indptr", "n_rows", "n_cols", "k", "oversample", "seed"]
    kwargs = dict(zip(names, (*matrix, 3, 16, None)))
    for key, value in change.items():
        kwargs[key] = strided(kwargs[key]) if isinstance(value, str) and value == "strided" else value
    with pytest.raises(exc) as info:
        native.fd_fit_from_csr(**kwargs)
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])


def test_fit_requires_six_arguments(native, matrix):
    with pytest.raises(TypeError):
        native.fd_fit_from_csr(*matrix)
    with pytest.raises(TypeError):
        native.fd_fit_from_csr(*matrix, 3, 16, None, 0)


@pytest.mark.parametrize(
    "args, message",
    [
        (lambda m: (*m, 0), "Invalid k"),
        (lambda m: (*m[:3], 0, m[4], 3), "Cannot fit on a matrix with no rows"),
        # k is checked before the row count.
        (lambda m: (*m[:3], 0, m[4], 0), "Invalid k"),
        (lambda m: (*m, 2**63, 2**63), f"k + oversample overflows: k={2**63}, oversample={2**63}"),
        pytest.param(lambda m: (*m[:4], 2**40, 2**10, 0),
                     f"projection matrix of {2**40} x {2**10} elements is too large",
                     marks=pytest.mark.allocation_failure),
        (lambda m: (*m[:4], 2**62, 4, 0), f"projection matrix of {2**62} x 4 elements is too large"),
    ],
    ids=["k-zero", "no-rows", "k-before-rows", "l-overflow", "omega-unallocatable", "omega-overflow"],
)
def test_fit_computation_errors_are_wrapped(native, matrix, args, message):
    with pytest.raises(RuntimeError) as info:
        native.fd_fit_from_csr(*args(matrix))
    assert str(info.value) == "fd_fit failed: ValueError: " + message
    assert info.value.__cause__ is None and info.value.__context__ is None


@pytest.mark.parametrize(
    "values, n_rows, decomposition",
    [
        ([np.inf], 5, "Final SVD"),
        ([np.nan], 5, "Final SVD"),
        ([-np.inf], 200, "SVD (shrink)"),
        # Finite, but their sum in y overflows float32.
        ([3e38, 3e38], 5, "Final SVD"),
        # Finite in y, but the square of its singular value overflows in
        # the first shrink.
        ([1e20], 17, "Final SVD"),
    ],
)
def test_non_finite_input_fails_cleanly(native, values, n_rows, decomposition):
    # Row 0 holds the given values in column 0 (repeated entries add up);
    # every other row holds 1.0 in column 1 + r % 5.
    data = [*values] + [1.0] * (n_rows - 1)
    indices = [0] * len(values) + [1 + r % 5 for r in range(1, n_rows)]
    indptr = [0] + list(range(len(values), len(values) + n_rows))
    args = (np.array(data, np.float32), np.array(indices, np.int32), np.array(indptr, np.int64), n_rows, 6)
    with pytest.raises(RuntimeError) as info:
        native.fd_fit_from_csr(*args, 2, 0)
    assert str(info.value) == f"fd_fit failed: ValueError: {decomposition} failed: {NON_FINITE}"


@pytest.mark.parametrize(
    "change, where",
    [
        ({"indices": np.array([0, 150], np.int32)}, "index out of bounds"),
        ({"indices": np.array([0, -1], np.int32)}, "index out of bounds"),
        ({"indptr": np.array([0, 1], np.int64)}, "index out of bounds: the len is 2 but the index is 2"),
        ({"indptr": np.array([0, 1, 5], np.int64)}, "index out of bounds: the len is 2 but the index is 2"),
    ],
)
@pytest.mark.parametrize("function", ["fit", "transform"])
def test_malformed_csr_is_a_failed_invariant(native, fitted, change, where, function):
    kwargs = {"data": np.array([1.0, 2.0], np.float32), "indices": np.array([0, 1], np.int32),
              "indptr": np.array([0, 1, 2], np.int64), "n_rows": 2, "n_cols": 150}
    kwargs.update(change)
    with pytest.raises(BaseException) as info:
        if function == "fit":
            native.fd_fit_from_csr(**kwargs, k=2)
        else:
            native.fd_transform_from_csr(fitted[0], **kwargs)
    assert not isinstance(info.value, Exception)
    assert where in str(info.value)


@pytest.mark.parametrize(
    "model, change, exc, message, note",
    [
        (None, {}, TypeError, "'None' is not an instance of '_FdEmbedModelHandle'", "model_id"),
        ("tfidf", {}, TypeError, "'_TfidfModelHandle' object is not an instance of '_FdEmbedModelHandle'",
         "model_id"),
        # The model is checked before any array.
        (3, {"data": None}, TypeError, "'int' object is not an instance of '_FdEmbedModelHandle'", "model_id"),
        ("fd", {"indptr": np.zeros(3, np.int32)}, TypeError, None, "indptr"),
        ("fd", {"n_rows": -1}, OverflowError, None, "n_rows"),
        ("fd", {"n_cols": 1.5}, TypeError, None, "n_cols"),
        # Layout comes before the column check; an empty strided array passes.
        ("fd", {"data": "strided", "n_cols": 3}, TypeError, LAYOUT, None),
        ("fd", {"n_cols": 149}, RuntimeError,
         "fd_transform failed: ValueError: n_cols mismatch: input n_cols=149 but model expects 150", None),
        ("fd", {"n_cols": 2**64 - 1, "indptr": strided(np.zeros(0, np.int64))}, RuntimeError,
         f"fd_transform failed: ValueError: n_cols mismatch: input n_cols={2**64 - 1} but model expects 150",
         None),
    ],
)
def test_transform_errors(native, fitted, matrix, model, change, exc, message, note):
    if model == "fd":
        model = fitted[0]
    elif model == "tfidf":
        model = native.tfidf_fit_csr(["ab"], "char", 1, 1)[0]
    kwargs = dict(zip(["data", "indices", "indptr", "n_rows", "n_cols"], matrix))
    for key, value in change.items():
        kwargs[key] = strided(kwargs[key]) if isinstance(value, str) and value == "strided" else value
    with pytest.raises(exc) as info:
        native.fd_transform_from_csr(model, **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])
    if exc is RuntimeError:
        assert info.value.__cause__ is None and info.value.__context__ is None


# ---- timing lines ----------------------------------------------------------------

TIMING_SCRIPT = """
import numpy as np, _vesk_backend_native as m
args = (np.ones(4, np.float32), np.arange(4, dtype=np.int32), np.arange(5, dtype=np.int64), 4, 4)
h, _ = m.fd_fit_from_csr(*args, 2)
"""


@pytest.mark.parametrize(
    "call, labels",
    [
        ("m.fd_fit_from_csr(*args, 2)", ["build y (fd_fit)", "fd_fit"]),
        # A failing sketch prints the product's line only.
        ("m.fd_fit_from_csr(*args, 0)", ["build y (fd_fit)"]),
        # A bad layout fails before anything is timed.
        ("m.fd_fit_from_csr(args[0][::2], *args[1:], 2)", []),
        ("m.fd_transform_from_csr(h, *args)", ["build y_new (fd_transform)", "apply projection (fd_transform)"]),
        ("m.fd_transform_from_csr(h, *args[:4], 5)", []),
    ],
)
def test_timing_lines(call, labels):
    # The fit in the set-up runs before timing is switched on.
    code = TIMING_SCRIPT + f"""
import os
os.environ["PLIMO_VESK_DEBUG_TIMING"] = "1"
try:
    {call}
except (RuntimeError, TypeError):
    pass
"""
    lines = run_python(code).stderr.splitlines()
    assert [re.fullmatch(r"\[vesk\] (.*): \d+ms", line).group(1) for line in lines] == labels
