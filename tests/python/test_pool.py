"""The worker count read from PLIMO_VESK_THREADS and the dedicated pool.

The pool is observed from outside: the child process counts its own threads
(/proc/self/task) before and after calls that use the pool. It is pinned to one
CPU, so the library's default pool has no worker threads at all and every new
thread belongs to the dedicated pool.
"""
import json
import os

import pytest

from conftest import run_python

# Prints the number of threads that pool-using calls started, once that number
# has settled (workers are started asynchronously as the work asks for them).
COUNT_WORKERS = """
import json, os, sys, threading, time
pin = {pin}
if pin:
    os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
import numpy as np
import _vesk_backend_native as native

def threads():
    return len(os.listdir("/proc/self/task"))

rows, cols, per_row = 4096, 256, 4
indptr = np.arange(0, rows * per_row + 1, per_row, dtype=np.int64)
indices = (np.arange(rows * per_row, dtype=np.int64) % cols).astype(np.int32)
data = np.ones(rows * per_row, dtype=np.float32)
codes = [np.arange(rows * 16, dtype=np.int32) % 7]

def use_pool():
    if {use_ohe}:
        native.ohe_transform_csr(codes, [7], [None])
    else:
        native.csr_to_dense(data, indices, indptr, rows, cols)

before = threads()
callers = [threading.Thread(target=use_pool) for _ in range({callers})]
for t in callers: t.start()
for t in callers: t.join()
{after_first}
counts = []
for _ in range(40):
    for _ in range(5):
        use_pool()
    counts.append(threads() - before)
    if len(counts) >= 4 and len(set(counts[-4:])) == 1 and counts[-1] >= {expected}:
        break
    time.sleep(0.02)
print(json.dumps(counts[-1]))
"""


def started_workers(env_value, *, pin=True, callers=1, after_first="", use_ohe=False, expected=0):
    env = {} if env_value is None else {"PLIMO_VESK_THREADS": env_value}
    code = COUNT_WORKERS.format(
        pin=pin, callers=callers, after_first=after_first, use_ohe=use_ohe, expected=expected
    )
    return json.loads(run_python(code, env=env).stdout)


@pytest.mark.parametrize(
    "value, workers",
    [
        (None, 0),
        ("", 0),
        ("0", 0),
        ("-1", 0),
        ("-0", 0),
        (" 4", 0),
        ("4 ", 0),
        ("4.0", 0),
        ("four", 0),
        ("+", 0),
        ("++4", 0),
        ("0x4", 0),
        (str(2**64), 0),
        ("4", 4),
        ("+4", 4),
        ("0004", 4),
        ("1", 1),
    ],
)
def test_worker_count_parsing(value, workers):
    assert started_workers(value, expected=workers) == workers


@pytest.mark.parametrize("use_ohe", [False, True], ids=["csr_to_dense", "ohe_transform_csr"])
def test_pool_above_the_core_count_has_all_its_workers(use_ohe):
    # Unpinned: the requested count must be real even beyond the machine's cores.
    n = max(12, os.cpu_count() + 4)
    assert started_workers(str(n), pin=False, use_ohe=use_ohe, expected=n) >= n


def test_concurrent_first_calls_share_one_pool():
    assert started_workers("3", callers=8, expected=3) == 3


@pytest.mark.parametrize(
    "first, later, workers",
    [("3", "7", 3), (None, "5", 0), ("2", "", 2)],
)
def test_pool_is_decided_by_the_first_use(first, later, workers):
    change = f"os.environ['PLIMO_VESK_THREADS'] = {later!r}"
    assert started_workers(first, after_first=change, expected=workers) == workers


# Digests of both functions' results (and of the first failure reported) on
# inputs spread over many rows and tasks.
RESULTS = """
import hashlib, json
import numpy as np
import scipy.sparse as sp
import _vesk_backend_native as native

def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(str(a.dtype).encode() + str(a.shape).encode())
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()

out = {}
m = sp.random(3000, 700, density=0.02, format="csr", dtype=np.float32, random_state=3)
indices = m.indices.astype(np.int32)
indptr = m.indptr.astype(np.int64)
# duplicate columns inside rows: the last stored value must win everywhere
dup = np.repeat(indices[:: 3], 2)
dup_data = np.arange(dup.size, dtype=np.float32)
dup_ptr = np.arange(0, dup.size + 1, 2, dtype=np.int64)
out["dense"] = digest(native.csr_to_dense(m.data, indices, indptr, 3000, 700))
out["dense_dup"] = digest(native.csr_to_dense(dup_data, dup, dup_ptr, dup_ptr.size - 1, 700))
rng = np.random.default_rng(5)
codes = [rng.integers(-1, n, 50_000).astype(np.int32) for n in (3, 40, 1, 9)]
out["ohe"] = digest(*native.ohe_transform_csr(codes, [3, 40, 1, 9], [None, 7, 0, None])[:3])
bad = indices.copy()
bad[indptr[1700]] = 900
bad[indptr[2900]] = 950
try:
    native.csr_to_dense(m.data, bad, indptr, 3000, 700)
except BaseException as e:
    out["dense_failure"] = str(e)
bad_codes = [c.copy() for c in codes]
bad_codes[1][40_000] = 40
bad_codes[0][41_000] = 3
try:
    native.ohe_transform_csr(bad_codes, [3, 40, 1, 9], [None, 7, 0, None])
except ValueError as e:
    out["ohe_failure"] = str(e)
print(json.dumps(out))
"""


def test_results_do_not_depend_on_the_pool():
    runs = {value: json.loads(run_python(RESULTS, env=env).stdout)
            for value, env in [("default", {}), ("1", {"PLIMO_VESK_THREADS": "1"}),
                               ("3", {"PLIMO_VESK_THREADS": "3"}), ("16", {"PLIMO_VESK_THREADS": "16"})]}
    first = runs["default"]
    assert set(first) == {"dense", "dense_dup", "ohe", "dense_failure", "ohe_failure"}
    assert "900" in first["dense_failure"]
    assert "code 40 in input column 1" in first["ohe_failure"]
    for value, result in runs.items():
        assert result == first, value
