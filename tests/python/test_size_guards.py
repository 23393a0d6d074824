"""Huge sizes from the caller. Every product of sizes that allocates is checked
before the allocation: it fails with a clear error, never with a wrapped size
or an allocation of the wrong size. Each case refuses before allocating or
asks for more than any machine has (calloc fails, also under ASan)."""
import pytest

from conftest import f32, i32, i64, invariant_error_type

INVARIANT = invariant_error_type()


ONE_ENTRY = (f32(1), i32(0), i64(0, 1))
NO_ENTRIES = (f32(), i32())


@pytest.fixture(scope="module")
def handles(native):
    fd, _ = native.fd_fit_from_csr(*ONE_ENTRY, 1, 1, 1, oversample=0)
    svd, _ = native.truncated_svd_fit_from_csr(*ONE_ENTRY, 1, 1, 1)
    return {"fd": fd, "svd": svd}


CASES = [
    # csr_to_dense: n_rows x n_cols
    pytest.param(lambda m, h: m.csr_to_dense(*NO_ENTRIES, i64(0), 0, 2**63), INVARIANT,
                 "matrix of 0 x 9223372036854775808 elements is too large to address", id="dense-elements"),
    pytest.param(lambda m, h: m.csr_to_dense(*NO_ENTRIES, i64(0, 0), 1, 2**62), INVARIANT, "capacity overflow",
                 id="dense-bytes"),
    pytest.param(lambda m, h: m.csr_to_dense(*NO_ENTRIES, i64(0, 0, 0, 0), 3, 2**62), INVARIANT,
                 "matrix of 3 x 4611686018427387904 elements is too large to address", id="dense-product-wraps"),
    pytest.param(lambda m, h: m.csr_to_dense(*NO_ENTRIES, i64(0, 0), 1, 2**40), MemoryError, None,
                 id="dense-unallocatable"),
    pytest.param(lambda m, h: m.csr_to_dense(*NO_ENTRIES, i64(0), 2**64 - 1, 4), ValueError,
                 "indptr length mismatch", id="dense-rows-plus-one-wraps"),
    # hashed TF-IDF: n_features per-bucket vectors
    pytest.param(lambda m, h: m.hashing_tfidf_csr(["ab"], "char", 1, 1, 2**31), ValueError,
                 "n_features 2147483648 exceeds the maximum of 2147483647 (columns are int32)", id="hashed-features"),
    pytest.param(lambda m, h: m.hashing_tfidf_csr([], "char", 1, 1, 2**64 - 1), ValueError,
                 "n_features 18446744073709551615 exceeds the maximum", id="hashed-features-largest"),
    # one-hot: the column total, whose sum must not wrap
    pytest.param(lambda m, h: m.ohe_transform_csr([i32(0), i32(0)], [2**63, 2**63], [None, None]), ValueError,
                 "int32", id="ohe-total-wraps"),
    pytest.param(lambda m, h: m.ohe_transform_csr([i32(0), i32(0)], [2**31 - 1, 2], [None, 0]), ValueError,
                 "2147483648", id="ohe-total-int32"),
    # truncated SVD: n_cols x k' of a matrix without entries, n_rows + 1
    pytest.param(lambda m, h: m.truncated_svd_fit_from_csr(*NO_ENTRIES, i64(0, 0), 1, 2**61, 1), RuntimeError,
                 "truncated_svd_fit failed: ValueError: matrix of 2305843009213693952 x 1 elements is too large "
                 "to address", id="svd-components-bytes"),
    pytest.param(lambda m, h: m.truncated_svd_fit_from_csr(*NO_ENTRIES, i64(0), 0, 2**63, 5), RuntimeError,
                 "truncated_svd_fit failed: ValueError: matrix of 9223372036854775808 x 0 elements is too large "
                 "to address", id="svd-components-without-rows"),
    pytest.param(lambda m, h: m.truncated_svd_fit_from_csr(*NO_ENTRIES, i64(0, 0), 1, 2**40, 1), MemoryError, None,
                 id="svd-components-unallocatable"),
    pytest.param(lambda m, h: m.truncated_svd_fit_from_csr(*NO_ENTRIES, i64(0), 2**64 - 1, 5, 1), RuntimeError,
                 "Invalid indptr length: 1 (expected 18446744073709551616)", id="svd-rows-plus-one-wraps"),
    pytest.param(lambda m, h: m.truncated_svd_fit_from_csr(*ONE_ENTRY, 1, 2**62, 1), RuntimeError,
                 "n_cols=4611686018427387904 is too large", id="svd-columns-beyond-int32"),
    pytest.param(lambda m, h: m.truncated_svd_transform_from_csr(h["svd"], *NO_ENTRIES, i64(0), 2**64 - 1, 1),
                 RuntimeError, "Invalid indptr length: 1 (expected 18446744073709551616)",
                 id="svd-transform-rows-plus-one-wraps"),
    # Frequent Directions: k + oversample, n_cols x l, n_rows x l
    pytest.param(lambda m, h: m.fd_fit_from_csr(*ONE_ENTRY, 1, 1, 2**63, oversample=2**63), RuntimeError,
                 f"k + oversample overflows: k={2**63}, oversample={2**63}", id="fd-l-wraps"),
    # Wider than LAPACK's dimensions: refused before omega, y and the sketch
    # are built (even when there is nothing to fit).
    pytest.param(lambda m, h: m.fd_fit_from_csr(*NO_ENTRIES, i64(0), 0, 0, 2**31, oversample=0), RuntimeError,
                 "fd_fit failed: ValueError: k + oversample = 2147483648 exceeds 2147483647", id="fd-l-beyond-int32"),
    pytest.param(lambda m, h: m.fd_fit_from_csr(*NO_ENTRIES, i64(0), 0, 0, 0, oversample=2**31 + 5), RuntimeError,
                 "k + oversample = 2147483653 exceeds", id="fd-oversample-beyond-int32"),
    pytest.param(lambda m, h: m.fd_fit_from_csr(*ONE_ENTRY, 1, 2**62, 2, oversample=2), RuntimeError,
                 "projection matrix of 4611686018427387904 x 4 elements is too large", id="fd-omega-wraps"),
    pytest.param(lambda m, h: m.fd_fit_from_csr(*ONE_ENTRY, 1, 2**61, 1, oversample=1), RuntimeError,
                 "projection matrix of 2305843009213693952 x 2 elements is too large", id="fd-omega-bytes"),
    pytest.param(lambda m, h: m.fd_fit_from_csr(*NO_ENTRIES, i64(0), 2**62, 1, 1, oversample=1), INVARIANT,
                 "matrix of 4611686018427387904 x 2 elements is too large to address", id="fd-y-wraps"),
    pytest.param(lambda m, h: m.fd_fit_from_csr(*NO_ENTRIES, i64(0), 2**40, 1, 1, oversample=1), MemoryError, None,
                 id="fd-y-unallocatable"),
    pytest.param(lambda m, h: m.fd_transform_from_csr(h["fd"], *NO_ENTRIES, i64(0), 2**62, 1), INVARIANT,
                 "capacity overflow", id="fd-transform-y-bytes"),
    pytest.param(lambda m, h: m.fd_transform_from_csr(h["fd"], *NO_ENTRIES, i64(0), 2**40, 1), MemoryError, None,
                 id="fd-transform-y-unallocatable"),
]


@pytest.mark.parametrize("call, error, text", CASES)
def test_huge_sizes_are_refused(native, handles, call, error, text):
    with pytest.raises(BaseException) as info:
        call(native, handles)
    assert isinstance(info.value, error), repr(info.value)
    if text is not None:
        assert text in str(info.value)
    # The module goes on working after the refusal.
    assert native.csr_to_dense(*ONE_ENTRY, 1, 1).tolist() == [[1.0]]


@pytest.mark.parametrize(
    "call, shape",
    [
        pytest.param(lambda m: m.csr_to_dense(*NO_ENTRIES, i64(0), 0, 2**61 - 1), (0, 2**61 - 1),
                     id="dense-no-rows"),
        pytest.param(lambda m: m.tfidf_fit_csr(["abc"], "char", 2**64 - 2, 2**64 - 1)[5], 0, id="tfidf-bounds"),
        pytest.param(lambda m: m.tfidf_fit_csr(["abc"], "char_wb", 1, 2**64 - 1)[5], 14, id="tfidf-unbounded-max"),
        pytest.param(lambda m: m.ohe_transform_csr([i32(-1)], [2**31 - 1], [None])[4], 2**31 - 1,
                     id="ohe-widest-block"),
        pytest.param(lambda m: m.ohe_transform_csr([i32(-1)], [0], [2**64 - 1])[4], 0, id="ohe-dropped-empty-block"),
    ],
)
def test_huge_values_that_need_no_memory_are_accepted(native, call, shape):
    out = call(native)
    assert (out.shape if hasattr(out, "shape") else out) == shape
