import os
import subprocess
import sys

import numpy as np
import pytest

import _vesk_backend_native as vesk

# Set when the suite runs against the sanitizer build with the ASan runtime
# preloaded (make test-sanitize). There a failed `operator new` aborts the
# process instead of throwing std::bad_alloc, so tests that need a huge
# allocation to fail are marked `allocation_failure` and skipped.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "allocation_failure: needs an allocation to fail with std::bad_alloc (skipped under ASan)"
    )


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    skip = pytest.mark.skip(reason="under ASan a failed operator new aborts instead of throwing")
    for item in items:
        if "allocation_failure" in item.keywords:
            item.add_marker(skip)


@pytest.fixture(scope="session")
def native():
    return vesk


def run_python(code, env=None, check=True, timeout=300):
    """Runs `code` in a fresh interpreter that imports the same module build."""
    full_env = dict(os.environ)
    for key in ("PLIMO_VESK_THREADS", "PLIMO_VESK_DEBUG_TIMING"):
        full_env.pop(key, None)
    full_env.update(env or {})
    proc = subprocess.run(
        [sys.executable, "-c", code], env=full_env, capture_output=True, text=True, timeout=timeout
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


def ulps_apart(a, b):
    """Distance in float32 units in the last place, element-wise."""
    a = np.asarray(a, dtype=np.float32).view(np.int32).astype(np.int64)
    b = np.asarray(b, dtype=np.float32).view(np.int32).astype(np.int64)
    return np.abs(a - b)


def csr_rows(data, indices, indptr):
    """Each row as a dict column -> value."""
    return [
        dict(zip(indices[indptr[i]:indptr[i + 1]].tolist(), data[indptr[i]:indptr[i + 1]].tolist()))
        for i in range(len(indptr) - 1)
    ]


def invariant_error_type():
    """The class of the failed-invariant exception, found by provoking one."""
    try:
        vesk.hashing_tfidf_csr(["a"], "char", 1, 1, 0)
    except BaseException as e:  # noqa: BLE001 - that is the point
        return type(e)
    raise AssertionError("expected a failed invariant")


@pytest.fixture(scope="session")
def many_docs():
    """About 3 MiB of text: calls share it out in pieces of documents, while
    each slice of 250 documents (about 130 KiB) stays in one piece. Mostly
    ASCII words, some multibyte ones, some empty documents."""
    import random

    rng = random.Random(7)
    words = ["".join(rng.choices("etaoinshrdlucmfwyp", k=rng.randint(2, 9))) for _ in range(3000)]
    words += ["naïve", "café", "über", "日本語", "\U0001f600"]
    return [" ".join(rng.choices(words, k=rng.randint(0, 160))) for _ in range(6000)]


def in_slices(fn, docs, size=250):
    """fn over consecutive slices of docs, its CSR results joined into one."""
    parts = [fn(docs[i:i + size]) for i in range(0, len(docs), size)]
    data = np.concatenate([p[0] for p in parts])
    indices = np.concatenate([p[1] for p in parts])
    indptr = np.concatenate([[0]] + [p[2][1:] + n for p, n in zip(parts, np.cumsum([0] + [len(p[0]) for p in parts]))])
    return data, indices, indptr.astype(np.int64)


@pytest.fixture(scope="session")
def corpus():
    """A few hundred short real texts shipped with every CPython."""
    from pydoc_data.topics import topics

    texts = []
    for key in sorted(topics):
        texts.extend(p.strip() for p in topics[key].split("\n\n") if p.strip())
    return texts[:400]


def f32(*v):
    return np.array(v, dtype=np.float32)


def i32(*v):
    return np.array(v, dtype=np.int32)


def i64(*v):
    return np.array(v, dtype=np.int64)


def every_second(a):
    """A view of every second element: neither C- nor F-contiguous when non-empty."""
    return np.repeat(a, 2)[::2]


def invariant_failure(call):
    """Runs call, which must fail an internal invariant; returns the text."""
    with pytest.raises(BaseException) as info:
        call()
    assert not isinstance(info.value, Exception), repr(info.value)
    return str(info.value)


def in_threads(fn, n):
    """fn(i) for i in range(n), each on its own thread, started together;
    returns the results in order."""
    import threading

    results = [None] * n
    barrier = threading.Barrier(n)

    def work(i):
        barrier.wait()
        results[i] = fn(i)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results
