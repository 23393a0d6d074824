"""Registration, signatures, handle classes and timing lines."""
import importlib
import sys
import weakref

import pytest

from conftest import run_python

CLASSES = ["_TfidfModelHandle", "_FdEmbedModelHandle", "_TruncatedSvdModelHandle"]
FUNCTIONS = {
    "hashing_tfidf_csr": "(seq, analyzer, ngram_min, ngram_max, n_features)",
    "hashing_tfidf_csr_with_idf": "(seq, analyzer, ngram_min, ngram_max, n_features, idf)",
    "fd_fit_from_csr": "(data, indices, indptr, n_rows, n_cols, k, oversample=16, seed=None)",
    "fd_transform_from_csr": "(model_id, data, indices, indptr, n_rows, n_cols)",
    "truncated_svd_fit_from_csr": "(data, indices, indptr, n_rows, n_cols, k, seed=None)",
    "truncated_svd_transform_from_csr": "(model_id, data, indices, indptr, n_rows, n_cols)",
    "ohe_transform_csr": "(codes, n_cats, drop_idx)",
    "csr_to_dense": "(data, indices, indptr, n_rows, n_cols)",
    "tfidf_fit_csr": "(seq, analyzer, ngram_min, ngram_max)",
    "tfidf_transform_csr": "(model_id, seq)",
}
STANDARD = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_all_lists_classes_then_functions_in_order(native):
    assert native.__all__ == CLASSES + list(FUNCTIONS)


def test_no_module_attributes_beyond_the_registered_ones(native):
    own = set(vars(native)) - STANDARD
    assert own == set(native.__all__) | {"__all__"}
    assert native.__doc__ == ""


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_function_documentation_is_only_its_signature(native, name):
    fn = getattr(native, name)
    assert fn.__text_signature__ == FUNCTIONS[name]
    assert fn.__doc__ is None
    assert fn.__module__ == "_vesk_backend_native"
    assert fn.__self__ is native


@pytest.mark.parametrize(
    "name, doc",
    [
        ("_TfidfModelHandle", "Python-owned fitted TF-IDF state."),
        ("_FdEmbedModelHandle", "Python-owned fitted Frequent-Directions state."),
        ("_TruncatedSvdModelHandle", "Python-owned fitted randomized-TSVD state."),
    ],
)
def test_handle_classes_are_opaque(native, name, doc):
    cls = getattr(native, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__doc__ == doc
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    cls.some_attribute = 1  # the class object itself is not immutable
    del cls.some_attribute


@pytest.mark.parametrize(
    "fit, transform",
    [
        ("v.tfidf_fit_csr(['ab'], 'char', 1, 1)", "v.tfidf_transform_csr(blank, ['ab'])"),
        ("v.truncated_svd_fit_from_csr(*x, 1)", "v.truncated_svd_transform_from_csr(blank, *no_columns)"),
        ("v.fd_fit_from_csr(*x, 1)", "v.fd_transform_from_csr(blank, *no_columns)"),
    ],
    ids=["tfidf", "svd", "fd"],
)
def test_handle_made_without_a_fit_is_refused(fit, transform):
    # The classes stay mutable, so a __new__ given to one makes instances
    # that no fit filled; a transform read their blank state (a crash).
    proc = run_python(f"""
import gc
import numpy as np
import _vesk_backend_native as v
x = (np.ones(2, np.float32), np.array([0, 1], np.int32), np.array([0, 1, 2]), 2, 2)
no_columns = (np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(3, np.int64), 2, 0)
cls = type({fit}[0])
cls.__new__ = lambda c: object.__new__(c)
blank = cls()
try:
    {transform}
except TypeError as e:
    print(e, e.__notes__)
del blank
gc.collect()
""", check=False, timeout=120)
    assert proc.returncode == 0, f"exit {proc.returncode}:\n{proc.stderr[-2000:]}"
    assert "holds no fitted state" in proc.stdout and "while processing 'model_id'" in proc.stdout


def test_handle_instance_has_no_attributes(native):
    handle = native.tfidf_fit_csr(["ab"], "char", 1, 1)[0]
    assert not hasattr(handle, "__dict__")
    with pytest.raises(AttributeError):
        handle.x = 1
    with pytest.raises(TypeError):
        weakref.ref(handle)
    assert handle == handle and handle != native.tfidf_fit_csr(["ab"], "char", 1, 1)[0]
    hash(handle)


def test_reimport_registers_the_same_classes_and_new_functions(native):
    old_classes = [getattr(native, c) for c in CLASSES]
    old_fn = native.tfidf_fit_csr
    saved = sys.modules.pop("_vesk_backend_native")
    try:
        fresh = importlib.import_module("_vesk_backend_native")
        assert fresh is not saved
        assert [getattr(fresh, c) for c in CLASSES] == old_classes
        assert all(getattr(fresh, c) is o for c, o in zip(CLASSES, old_classes))
        assert fresh.tfidf_fit_csr is not old_fn
        assert fresh.__all__ == saved.__all__
        # A handle from the first module works with the second module's functions.
        handle = saved.tfidf_fit_csr(["ab"], "char", 1, 1)[0]
        assert fresh.tfidf_transform_csr(handle, ["b"])[3] == 1
    finally:
        sys.modules["_vesk_backend_native"] = saved


@pytest.mark.parametrize(
    "call, message",
    [
        ("m.tfidf_fit_csr(['a'], 'char', 1)", "tfidf_fit_csr() missing 1 required positional argument: 'ngram_max'"),
        ("m.tfidf_fit_csr(['a'], 'char')",
         "tfidf_fit_csr() missing 2 required positional arguments: 'ngram_min' and 'ngram_max'"),
        ("m.tfidf_fit_csr(['a'], 'char', 1, 1, ngram_min=1)",
         "tfidf_fit_csr() got multiple values for argument 'ngram_min'"),
        ("m.tfidf_fit_csr(['a'], 'char', 1, 1, bogus=1)", "tfidf_fit_csr() got an unexpected keyword argument 'bogus'"),
        ("m.tfidf_fit_csr(['a'], 'char', 1, 1, 5)", "tfidf_fit_csr() takes 4 positional arguments but 5 were given"),
        ("m.tfidf_transform_csr()",
         "tfidf_transform_csr() missing 2 required positional arguments: 'model_id' and 'seq'"),
    ],
)
def test_binding_errors_name_the_parameter(native, call, message):
    with pytest.raises(TypeError) as info:
        eval(call, {"m": native})
    assert str(info.value) == message


def test_keywords_bind_like_positionals(native):
    by_position = native.tfidf_fit_csr(["abc"], "char", 1, 2)
    by_keyword = native.tfidf_fit_csr(ngram_max=2, analyzer="char", seq=["abc"], ngram_min=1)
    for a, b in zip(by_position[1:4], by_keyword[1:4]):
        assert a.tolist() == b.tolist()


TIMING_CODE = "import _vesk_backend_native as m; m.tfidf_fit_csr(['ab', 'b'], 'char', 1, 2)"


@pytest.mark.parametrize("value", ["1"])
def test_timing_lines_when_switched_on(value):
    lines = run_python(TIMING_CODE, env={"PLIMO_VESK_DEBUG_TIMING": value}).stderr.splitlines()
    assert len(lines) == 2
    for line, label in zip(lines, ["tfidf tokenize and DF update", "tfidf build CSR output"]):
        prefix = f"[vesk] {label}: "
        assert line.startswith(prefix) and line.endswith("ms")
        assert line[len(prefix):-2].isdigit()


@pytest.mark.parametrize("value", [None, "", "0", "01", "true", "yes", " 1", "1 "])
def test_no_timing_lines_otherwise(value):
    env = {} if value is None else {"PLIMO_VESK_DEBUG_TIMING": value}
    assert run_python(TIMING_CODE, env=env).stderr == ""
