// The dedicated worker pool: built once per process, none after a fork, and the job hand-off.
#include "threads.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "util.hpp"

namespace vesk {

namespace {

// The pool whose worker the current thread is, if any.
thread_local const tbb::task_arena* t_worker_of = nullptr;

class WorkerMarker final : public tbb::task_scheduler_observer {
public:
    explicit WorkerMarker(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena), arena_(&arena) {
        observe(true);
    }
    void on_scheduler_entry(bool) override { t_worker_of = arena_; }
    void on_scheduler_exit(bool) override { t_worker_of = nullptr; }

private:
    const tbb::task_arena* arena_;
};

}  // namespace

Pool create_thread_pool() {
    const std::uint64_t requested = NUM_THREADS();
    if (requested == 0) return nullptr;
    return build_pool(static_cast<std::size_t>(std::min<std::uint64_t>(requested, 65535)));
}

Pool build_pool(std::size_t workers) {
    try {
        // TBB caps the workers of all arenas together at its global limit minus
        // one (the core count by default). Raise it so that the pool's count is
        // real even above the core count, with room left for the default pool.
        // The control, the pool and its marker are never destroyed.
        const std::size_t wanted = workers + static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency()));
        if (tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) < wanted)
            new tbb::global_control(tbb::global_control::max_allowed_parallelism, wanted);
        // No slot is reserved for a submitting thread: callers enqueue their step
        // and wait outside, so exactly `workers` threads run it.
        auto* arena = new tbb::task_arena(static_cast<int>(workers), 0);
        arena->initialize();
        new WorkerMarker(*arena);
        return arena;
    } catch (...) {
        return nullptr;
    }
}

namespace {

// The dedicated pool of this process. A forked child holds a copy of the
// parent's arena but none of its worker threads, so a job queued there would
// wait for ever; nor does TBB start workers again in the child of a process
// that ran TBB work, so a fresh arena would wait the same way. A child
// therefore has no dedicated pool and runs its steps on the default pool:
// the same results, the caller doing the work that the parent's workers did.
std::mutex g_pool_mutex;
std::atomic<bool> g_pool_decided{false};
Pool g_pool = nullptr;

std::atomic<bool> g_parallel_work{false}, g_serial_only{false};

void no_pool_in_child() {
    // Only the forking thread lives on in the child; the mutex may have been
    // held by a parent thread that is gone, so it starts afresh.
    new (&g_pool_mutex) std::mutex;
    g_pool = nullptr;
    g_pool_decided.store(true, std::memory_order_release);
    // A parent that never ran parallel work left TBB's scheduler unused: the
    // child may start its own workers.
    if (g_parallel_work.load(std::memory_order_relaxed)) g_serial_only.store(true, std::memory_order_relaxed);
}

// Registered when the module loads, so that a child forked before the pool's
// first use does not build one either.
const bool g_fork_hook = pthread_atfork(nullptr, nullptr, no_pool_in_child) == 0;

}  // namespace

Pool POOL() {
    if (g_pool_decided.load(std::memory_order_acquire)) return g_pool;
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    if (!g_pool_decided.load(std::memory_order_relaxed)) {
        g_pool = create_thread_pool();
        g_pool_decided.store(true, std::memory_order_release);
    }
    return g_pool;
}

std::size_t worker_count(Pool pool) {
    if (detail::serial_only()) return 1;
    const int n = pool != nullptr ? pool->max_concurrency() : tbb::this_task_arena::max_concurrency();
    return static_cast<std::size_t>(std::max(1, n));
}

namespace detail {

namespace {

// How long a caller watches for its step to end before it sleeps.
constexpr std::chrono::microseconds kWatchBeforeSleeping{10};
// How often a sleeping caller wakes to see whether steps now run serially
// (its job may then never start): rare next to the steps it waits for.
constexpr std::chrono::milliseconds kCheckForSerialEvery{10};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    for (int i = 0; i < 16; ++i) __builtin_ia32_pause();
#endif
}

}  // namespace

bool serial_only() { return g_serial_only.load(std::memory_order_relaxed); }

void note_parallel_work() {
    if (!g_parallel_work.load(std::memory_order_relaxed)) g_parallel_work.store(true, std::memory_order_relaxed);
}

#if defined(__SANITIZE_THREAD__)
void set_worker_of(const tbb::task_arena* pool) { t_worker_of = pool; }
const tbb::task_arena* worker_of() { return t_worker_of; }
#endif

void run_in_pool(tbb::task_arena& pool, void (*fn)(void*), void* ctx) {
    if (t_worker_of == &pool) {
        fn(ctx);
        return;
    }
#if defined(__SANITIZE_THREAD__)
    // As in run_items_on_threads: a plain thread stands in for the pool.
    std::exception_ptr thrown;
    std::thread job([&] {
        t_worker_of = &pool;
        try {
            fn(ctx);
        } catch (...) {
            thrown = std::current_exception();
        }
    });
    job.join();
    if (thrown) std::rethrow_exception(thrown);
    return;
#endif
    // The hand-off's state lives as long as the job, which may run after this
    // call has gone when TBB failed to hand it over (below).
    struct Handoff {
        std::mutex mu;
        std::condition_variable cv;
        // Set under the lock; read without it only to end the watch below.
        std::atomic<bool> done{false};
        bool started = false, claimed = false;  // under the lock
        std::exception_ptr failure;
    };
    const auto h = std::make_shared<Handoff>();
    try {
        pool.enqueue([h, fn, ctx] {
            {
                std::lock_guard<std::mutex> lock(h->mu);
                if (h->claimed) return;
                h->started = true;
            }
            try {
                fn(ctx);
            } catch (...) {
                h->failure = std::current_exception();
            }
            // Notify under the lock: the waiter cannot return before this job
            // has let go of the state.
            std::lock_guard<std::mutex> lock(h->mu);
            h->done.store(true, std::memory_order_relaxed);
            h->cv.notify_one();
        });
    } catch (const std::bad_alloc&) {
        // No room for the job: it is not run, whether queued or not.
        std::unique_lock<std::mutex> lock(h->mu);
        h->claimed = true;
        h->cv.wait(lock, [&] { return !h->started || h->done.load(std::memory_order_relaxed); });
        if (!h->started) throw;
    } catch (...) {
        // TBB queues the job, then fails to start a worker thread for it (an
        // address-space or thread limit) and may never start the pool's
        // workers: jobs queued there could wait for ever. From now on every
        // step runs on its calling thread, the jobs not yet started too.
        g_serial_only.store(true, std::memory_order_relaxed);
    }
    // Waking a thread that sleeps on a condition takes tens of microseconds
    // on a virtual machine, longer than the whole step of a small call: watch
    // for the end a little while first.
    const auto watch_until = std::chrono::steady_clock::now() + kWatchBeforeSleeping;
    while (!h->done.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < watch_until) cpu_relax();
    std::unique_lock<std::mutex> lock(h->mu);
    while (!h->done.load(std::memory_order_relaxed)) {
        if (!h->started && serial_only()) {
            h->claimed = true;
            lock.unlock();
            fn(ctx);
            return;
        }
        h->cv.wait_for(lock, kCheckForSerialEvery);
    }
    if (h->failure) std::rethrow_exception(h->failure);
}

}  // namespace detail

}  // namespace vesk
