"""What ordinary Python does around a call must never hang or crash the
process: forking after the pool exists or while other threads compute,
editing os.environ from another thread, changing an input array while a call
reads it, and importing the module in a subinterpreter. Each scenario runs in
its own interpreter with a time limit, so a hang or a crash fails the test
instead of the run."""
import sys
import textwrap

import pytest

from conftest import SANITIZED, run_python

LIMIT = 120  # seconds for one scenario; each takes a few


def run_scenario(*pieces, env=None):
    code = "\n".join(textwrap.dedent(piece) for piece in pieces)
    proc = run_python(code, env=env, check=False, timeout=LIMIT)
    assert proc.returncode == 0, f"exit {proc.returncode}:\n{proc.stdout}\n{proc.stderr[-4000:]}"
    return proc


# Calls that use the dedicated pool or TBB's default one, reduced to bytes
# that must not change across a fork.
POOL_CALLS = """
import hashlib, os, sys
import numpy as np
import _vesk_backend_native as v

rng = np.random.default_rng(0)
n_rows, n_cols = 3000, 80
dense = (rng.random((n_rows, n_cols)) < 0.1) * rng.random((n_rows, n_cols))
indptr = np.concatenate(([0], np.cumsum((dense != 0).sum(1)))).astype(np.int64)
rows, cols = np.nonzero(dense)
x = (dense[rows, cols].astype(np.float32), cols.astype(np.int32), indptr, n_rows, n_cols)
codes = [rng.integers(-1, 5, 20000).astype(np.int32) for _ in range(2)]
words = ["tree", "forest", "graph", "node", "edge", "leaf", "root"]
docs = [" ".join(words[(i * 7 + j * 3) % 7] + str(i % 13) for j in range(i % 9)) for i in range(3000)]

def digest(_=None):
    outs = [
        v.csr_to_dense(*x),
        *v.ohe_transform_csr(codes, [5, 5], [None, 2])[:3],
        v.truncated_svd_fit_from_csr(*x, 6, seed=3)[1],
        v.fd_fit_from_csr(*x, 6, oversample=4, seed=3)[1],
        *v.tfidf_fit_csr(docs, "char_wb", 1, 4)[1:4],
    ]
    return hashlib.sha256(b"".join(np.ascontiguousarray(o).tobytes() for o in outs)).hexdigest()
"""


@pytest.mark.parametrize("how", ["os.fork", "multiprocessing fork pool"])
def test_forked_child_uses_its_own_pool(how):
    if how == "os.fork":
        body = """
        pid = os.fork()
        if pid == 0:
            os._exit(0 if digest() == parent else 3)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        """
    else:
        body = """
        import multiprocessing as mp
        with mp.get_context("fork").Pool(2) as workers:
            assert workers.map(digest, range(4)) == [parent] * 4
        """
    run_scenario(POOL_CALLS, "parent = digest()", body, env={"PLIMO_VESK_THREADS": "2"})


# The ASan runtime's allocator (GCC 12) holds no lock across fork: a child
# forked while another thread is inside malloc can wait for ever on a lock
# that thread held. glibc's malloc does, so the test runs in the plain build.
@pytest.mark.skipif(SANITIZED, reason="the ASan allocator is not fork-safe while other threads allocate")
@pytest.mark.parametrize("threads", [None, "2"], ids=["default pool", "dedicated pool"])
def test_fork_while_other_threads_are_inside_calls(threads):
    # Whatever a computing thread holds when another forks (a lock, a place in
    # the scheduler) must not stay held in the child, where that thread does
    # not exist. Short parallel calls keep threads inside the scheduler most
    # of the time. Each child gets a deadline of its own, so a hang is
    # reported as one.
    run_scenario(POOL_CALLS, """
    import signal, threading, time, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
    parent = digest()
    stop = threading.Event()
    def calls(call):
        while not stop.is_set():
            call()
    threads = [threading.Thread(target=calls, args=(call,))
               for call in (digest, lambda: v.csr_to_dense(*x), lambda: v.csr_to_dense(*x))]
    for t in threads:
        t.start()
    hung = []
    for i in range(40):
        time.sleep(0.05 * (i % 7))
        pid = os.fork()
        if pid == 0:
            os._exit(0 if digest() == parent else 3)
        deadline = time.monotonic() + 20
        while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        if done[0] == 0:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            hung.append(i)
        else:
            assert os.waitstatus_to_exitcode(done[1]) == 0, done
    stop.set()
    for t in threads:
        t.join()
    assert not hung, f"children {hung} hung"
    """, env={"PLIMO_VESK_THREADS": threads} if threads else None)


def test_environment_edited_while_calls_run():
    # setenv may move the environment array, and free the old one, while a
    # call reads it: the calls must read their switches before they let go of
    # the interpreter lock. Thousands of variables coming and going make the
    # array move often.
    run_scenario("""
    import os, threading, time
    import numpy as np
    import _vesk_backend_native as v

    rng = np.random.default_rng(0)
    dense = (rng.random((200, 80)) < 0.1) * rng.random((200, 80))
    rows, cols = np.nonzero(dense)
    indptr = np.concatenate(([0], np.cumsum((dense != 0).sum(1)))).astype(np.int64)
    x = (dense[rows, cols].astype(np.float32), cols.astype(np.int32), indptr, 200, 80)
    stop = time.monotonic() + 3
    def calls():
        while time.monotonic() < stop:
            v.truncated_svd_fit_from_csr(*x, 4, seed=1)
    threads = [threading.Thread(target=calls) for _ in range(4)]
    for t in threads:
        t.start()
    i = 0
    while time.monotonic() < stop:
        os.environ[f"VESK_SCRATCH_{i}"] = "x"
        if i >= 8000:
            del os.environ[f"VESK_SCRATCH_{i - 8000}"]
        i += 1
    for t in threads:
        t.join()
    """, env={"PLIMO_VESK_THREADS": "2"})


# Another thread flips an input between two values while calls read it; each
# call may return a wrong result or fail, but must not write outside memory.
FLIPS = {
    "ohe_transform_csr codes -1 <-> 0": """
        codes = [np.zeros(50000, np.int32) for _ in range(3)]
        target, values = codes[1], (-1, 0)
        def call():
            v.ohe_transform_csr(codes, [2, 2, 2], [None, None, None])
    """,
    "truncated_svd_fit_from_csr indices in <-> out of range": """
        n_rows, n_cols = 4000, 50
        indices = np.tile(np.arange(n_cols, dtype=np.int32), n_rows)
        indptr = np.arange(0, n_rows * n_cols + 1, n_cols, dtype=np.int64)
        data = np.ones(indices.size, np.float32)
        target, values = indices, (n_cols - 1, 1 << 30)
        def call():
            v.truncated_svd_fit_from_csr(data, indices, indptr, n_rows, n_cols, 4, seed=1)
    """,
}


@pytest.mark.parametrize("scenario", FLIPS)
def test_input_changed_during_calls(scenario):
    run_scenario("""
    import threading, time
    import numpy as np
    import _vesk_backend_native as v
    """, FLIPS[scenario], """
    stop = time.monotonic() + 3
    def flip():
        i = 0
        while time.monotonic() < stop:
            target[::7] = values[i % 2]
            i += 1
    flipper = threading.Thread(target=flip)
    flipper.start()
    calls = 0
    while time.monotonic() < stop:
        try:
            call()
        except BaseException as e:
            # The reducers report a refused input as a RuntimeError.
            if not isinstance(e, (ValueError, RuntimeError)) and type(e).__name__ != "InvariantViolation":
                raise
        calls += 1
    flipper.join()
    assert calls > 1
    """, env={"PLIMO_VESK_THREADS": "3"})


def test_daemon_threads_in_calls_at_exit():
    # The interpreter ends daemon threads that come back from a call while it
    # shuts down; the process must still exit cleanly. An object whose
    # finalizer sleeps holds the shutdown open until every call in flight
    # has come back: only sys.modules holds it, and the modules are dropped
    # once the shutdown has begun.
    run_scenario(POOL_CALLS, """
    import threading, time, types

    class SlowShutdown:
        def __del__(self, sleep=time.sleep):
            sleep(1.0)

    sys.modules["slow_shutdown"] = types.SimpleNamespace(keep=SlowShutdown())
    calls = [
        lambda: v.truncated_svd_fit_from_csr(*x, 6, seed=3),
        lambda: v.fd_fit_from_csr(*x, 6, seed=3),
        lambda: v.tfidf_fit_csr(docs, "char_wb", 1, 4),
        lambda: v.hashing_tfidf_csr(docs, "char", 1, 3, 1 << 16),
        lambda: v.csr_to_dense(*x),
    ]
    running = threading.Barrier(len(calls) + 1)
    def loop(call):
        call()
        running.wait()
        while True:
            call()
    for call in calls:
        threading.Thread(target=loop, args=(call,), daemon=True).start()
    running.wait()
    """, env={"PLIMO_VESK_THREADS": "2"})


@pytest.mark.skipif(SANITIZED, reason="ASan's shadow memory needs more address space than any limit leaves")
def test_address_space_limit_below_the_blas_work_buffer():
    # The serial OpenBLAS takes a 128 MiB work buffer at its first call that
    # needs one and, when it cannot have it, tries again for ever: a reducer
    # under an address-space limit (ulimit -v) hung instead of raising
    # MemoryError. The buffer is kept once taken, so later calls need no room
    # for it, from any thread.
    proc = run_scenario("""
    import resource, threading
    import numpy as np
    import _vesk_backend_native as v

    def vm_size():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

    def limited(call):
        # Room for a call's own small arrays, not for the BLAS work buffer.
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (48 << 20), resource.RLIM_INFINITY))
        try:
            return call()
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    n = 2_000_000  # starts the default pool's workers before any limit
    v.csr_to_dense(np.ones(n, np.float32), np.zeros(n, np.int32), np.arange(n + 1), n, 1)
    x = (np.arange(1, 61, dtype=np.float32), np.tile(np.arange(6, dtype=np.int32), 10), np.arange(0, 61, 6), 10, 6)
    calls = {
        "svd fit": lambda: v.truncated_svd_fit_from_csr(*x, 2, seed=1)[1],
        "fd fit": lambda: v.fd_fit_from_csr(*x, 2, oversample=2, seed=1)[1],
    }
    for name, call in calls.items():
        try:
            limited(call)
            print(name, "succeeded")
        except MemoryError:
            print(name, "MemoryError")
    svd = v.truncated_svd_fit_from_csr(*x, 2, seed=1)[0]
    fd = v.fd_fit_from_csr(*x, 2, oversample=2, seed=1)[0]
    calls["svd transform"] = lambda: v.truncated_svd_transform_from_csr(svd, *x)
    calls["fd transform"] = lambda: v.fd_transform_from_csr(fd, *x)
    expected = {name: call() for name, call in calls.items()}
    got = {}
    threading.stack_size(1 << 20)
    worker = threading.Thread(target=lambda: got.update({name: limited(call) for name, call in calls.items()}))
    worker.start()
    worker.join()
    print(all(np.array_equal(got[name], expected[name]) for name in calls))
    """)
    assert proc.stdout.split("\n") == ["svd fit MemoryError", "fd fit MemoryError", "True", ""]


@pytest.mark.skipif(SANITIZED, reason="ASan's shadow memory needs more address space than any limit leaves")
@pytest.mark.parametrize("room_mib", range(4, 22, 2))
def test_address_space_limit_below_a_pool_worker_thread(room_mib):
    # The first step on the dedicated pool starts its worker, which TBB
    # cannot do without room for the thread's stack: it queued the job, then
    # threw, and the call left while the job still pointed into its frame
    # (a crash once a worker ran it); later calls waited for ever for a worker
    # that never came. Now the call, and every later one, runs on the calling
    # thread with the same results; with less room still, the call's own
    # allocations fail first (MemoryError). Where the limit falls between
    # these depends on the machine, hence a range of rooms.
    proc = run_scenario(f"room = {room_mib} << 20", """
    import resource
    import numpy as np
    import _vesk_backend_native as v

    def vm_size():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

    n = 200_000
    x = (np.arange(n, dtype=np.float32), np.zeros(n, np.int32), np.arange(n + 1), n, 1)
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + room, resource.RLIM_INFINITY))
    try:
        print(np.array_equal(v.csr_to_dense(*x)[:, 0], x[0]))
    except MemoryError:
        print("MemoryError")
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(np.array_equal(v.csr_to_dense(*x)[:, 0], x[0]))
    """, env={"PLIMO_VESK_THREADS": "1"})
    assert proc.stdout.split("\n")[1:] == ["True", ""] and proc.stdout.split("\n")[0] in ("True", "MemoryError")


# A subinterpreter that shares the main one's interpreter lock (the kind that
# embedding servers use), on each version's private API.
SUBINTERPRETER = """
import sys
try:
    import _interpreters as interpreters
    def run_in_subinterpreter(code):
        iid = interpreters.create(interpreters.new_config("legacy"))
        assert interpreters.run_string(iid, code) is None
        interpreters.destroy(iid)
except ImportError:
    import _xxsubinterpreters as interpreters
    def run_in_subinterpreter(code):
        iid = interpreters.create(isolated=False) if sys.version_info >= (3, 12) else interpreters.create()
        interpreters.run_string(iid, code)
        interpreters.destroy(iid)

SUB = '''
try:
    import _vesk_backend_native as v
except ImportError as e:
    print("refused:", e, flush=True)
else:
    print(v.tfidf_fit_csr(["ab", "bc"], "char", 1, 2)[1], flush=True)
'''

def use_in_main():
    import _vesk_backend_native as v
    fit = v.tfidf_fit_csr(["ab"], "char", 1, 1)
    print(fit[1], v.tfidf_transform_csr(fit[0], ["ba"])[1:4], flush=True)
"""


@pytest.mark.parametrize("main_first", [True, False], ids=["main interpreter first", "subinterpreter first"])
def test_subinterpreter_import_is_refused(main_first):
    # The handle classes and NumPy's C API are the process's, set up in one
    # interpreter; NumPy arrays made in a subinterpreter (where NumPy refuses
    # to load) left the main interpreter's NumPy broken once it was destroyed.
    proc = run_scenario(SUBINTERPRETER, "use_in_main()" if main_first else "", """
    run_in_subinterpreter(SUB)
    use_in_main()
    """)
    assert "refused: module _vesk_backend_native does not support loading in subinterpreters" in proc.stdout


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="collections run only between bytecodes from 3.12 on")
def test_first_invariant_failures_in_two_threads_at_once():
    # The first failed invariant of the process creates its exception class,
    # which allocates and so can run a collection. Python code run there (a
    # callback, a finalizer) lets other threads in; one whose own call fails
    # then must not wait for that creation while it holds the interpreter
    # lock. Thread A's collection inside the creation waits until B's call
    # has failed too.
    proc = run_scenario("""
    import gc, sys, threading, time
    import numpy as np
    import _vesk_backend_native as v

    v.csr_to_dense(np.ones(1, np.float32), np.zeros(1, np.int32), np.array([0, 1]), 1, 1)  # NumPy loaded
    bad = (np.ones(1, np.float32), np.array([4], np.int32), np.array([0, 1]), 1, 4)  # column 4 of 4
    state = {"armed": False, "a_waits": False}
    failures = {}

    def fail(data, indices, indptr, n_rows, n_cols):
        try:
            v.csr_to_dense(data, indices, indptr, n_rows, n_cols)  # no allocation before the failure
        except BaseException as e:
            return e

    def callback(phase, info):
        # Only a collection started inside A's call, which allocates nothing
        # before its invariant fails: the creation of the class.
        if state["armed"] and threading.current_thread().name == "A" and sys._getframe(1).f_code is fail.__code__:
            state["armed"] = False
            state["a_waits"] = True
            while "B" not in failures:
                time.sleep(0.01)

    def a():
        gc.collect()
        gc.callbacks.append(callback)
        gc.set_threshold(1)
        state["armed"] = True
        failures["A"] = fail(*bad)
        gc.set_threshold(700)

    def b():
        while not state["a_waits"] and "A" not in failures:
            time.sleep(0.001)
        failures["B"] = fail(*bad)

    threads = [threading.Thread(target=a, name="A"), threading.Thread(target=b, name="B")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not state["armed"], "no collection inside the creation"
    a_error, b_error = failures["A"], failures["B"]
    assert type(a_error) is type(b_error), (a_error, b_error)
    assert type(a_error).__name__ == "InvariantViolation" and not isinstance(a_error, Exception)
    print(a_error)
    """)
    assert "the column is 4" in proc.stdout
