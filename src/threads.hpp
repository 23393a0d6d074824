// The dedicated worker pool, the dispatch rule and the row-parallel loop.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <limits>
#include <mutex>
#include <type_traits>

#if defined(__SANITIZE_THREAD__)
#include <thread>
#include <vector>
#endif

namespace vesk {

// Optional reference to the dedicated pool; null means the default pool.
using Pool = tbb::task_arena*;

// Builds a pool of exactly NUM_THREADS() workers (at most 65,535), or returns
// null for a count of 0 or a failed build.
Pool create_thread_pool();

// A pool of `workers` threads (1 to 65,535) that never goes away, or null if
// it cannot be built.
Pool build_pool(std::size_t workers);

// The dedicated pool, decided once per process on first use; none in a
// forked child.
Pool POOL();

// The threads a step on `pool` (the default pool when null) runs on, at
// least 1: what work is split by.
std::size_t worker_count(Pool pool);

namespace detail {
// Whether this process runs every parallel step on the calling thread alone,
// without TBB: true in a process forked from one that had run parallel work.
// A fork copies TBB's scheduler as it stands, possibly with slots held by
// threads the child does not have, on which a parallel step would wait for
// ever; and the child would get no worker threads anyway. True as well once
// TBB has failed to start a worker thread for the dedicated pool.
bool serial_only();
// Marks that this process has run parallel work (see serial_only).
void note_parallel_work();

// Hands fn(ctx) to `pool` as one job and blocks until it is done; rethrows what
// the job threw. Runs fn directly when the caller is already one of the pool's
// workers, so a step may start another step without deadlocking the pool.
void run_in_pool(tbb::task_arena& pool, void (*fn)(void*), void* ctx);

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer does not see TBB hand tasks over and join them inside its
// uninstrumented library, so it would report every loop. In its builds the
// items of a loop run on plain threads instead, whose start and join it does
// see: the same items and failure rule, another scheduler. Each such thread
// counts as a worker of the pool its loop runs in, so nested steps run in place.
void set_worker_of(const tbb::task_arena* pool);
const tbb::task_arena* worker_of();

template <class Item>
void run_items_on_threads(std::size_t n, Item& item) {
    const std::size_t count = n < 4 ? n : 4;
    const tbb::task_arena* pool = worker_of();
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < count; ++t)
        threads.emplace_back([&item, pool, n, count, t] {
            set_worker_of(pool);
            for (std::size_t i = t; i < n; i += count) item(i);
        });
    for (std::thread& thread : threads) thread.join();
}
#endif
}  // namespace detail

// Runs one parallel step: inside `pool` as one job when there is one (the
// caller blocks until it is done and takes no part in it), else directly on
// the default pool.
template <class F>
void run_step(Pool pool, F&& step) {
    if (pool == nullptr || detail::serial_only()) {
        step();
        return;
    }
    using Fn = std::remove_reference_t<F>;
    detail::run_in_pool(
        *pool, [](void* p) { (*static_cast<Fn*>(p))(); }, const_cast<void*>(static_cast<const void*>(&step)));
}

// Runs body(i) for every i in [0, n) in parallel, each item on one task. When
// items fail, the failure of the lowest-numbered one is rethrown on the calling
// thread after the loop. Items above a failure already seen may be skipped:
// their outcome can no longer change what is reported.
template <class F>
void parallel_items(Pool pool, std::size_t n, F&& body, std::size_t grain = 1) {
    if (n == 0) return;
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    std::mutex mu;
    std::atomic<std::size_t> failed_item{none};
    std::exception_ptr failure;
    auto item = [&](std::size_t i) {
        if (i > failed_item.load(std::memory_order_relaxed)) return;
        try {
            body(i);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mu);
            if (i < failed_item.load(std::memory_order_relaxed)) {
                failed_item.store(i, std::memory_order_relaxed);
                failure = std::current_exception();
            }
        }
    };
    auto loop = [&] {
        if (detail::serial_only()) {
            for (std::size_t i = 0; i < n; ++i) item(i);
            return;
        }
        detail::note_parallel_work();
#if defined(__SANITIZE_THREAD__)
        (void)grain;
        detail::run_items_on_threads(n, item);
#else
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) item(i);
        });
#endif
    };
    run_step(pool, loop);
    if (failure) std::rethrow_exception(failure);
}

// Runs body(begin, end) for the blocks [k x per_block, min(n, (k + 1) x
// per_block)) that cover [0, n), each block one item of parallel_items.
template <class F>
void parallel_blocks(Pool pool, std::size_t n, std::size_t per_block, F&& body) {
    parallel_items(pool, n / per_block + (n % per_block != 0), [&](std::size_t k) {
        const std::size_t begin = k * per_block;
        body(begin, std::min(n, begin + per_block));
    });
}

// Sorts [first, last) by `less` on the default pool. `less` must be a total
// order for the result not to depend on the schedule. ThreadSanitizer builds,
// and processes that run serially, sort on the calling thread.
template <class It, class Less>
void parallel_sort(It first, It last, Less less) {
#if defined(__SANITIZE_THREAD__)
    std::sort(first, last, less);
#else
    if (detail::serial_only()) {
        std::sort(first, last, less);
        return;
    }
    detail::note_parallel_work();
    tbb::parallel_sort(first, last, less);
#endif
}

}  // namespace vesk
