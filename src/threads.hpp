// The dedicated worker pool, the dispatch rule and the row-parallel loop.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <type_traits>
#include <utility>

namespace vesk {

// Optional reference to the dedicated pool; null means the default pool.
using Pool = tbb::task_arena*;

// Builds a pool of exactly NUM_THREADS() workers (at most 65,535), or returns
// null for a count of 0 or a failed build.
Pool create_thread_pool();

// A pool of `workers` threads (1 to 65,535) that never goes away, or null if
// it cannot be built.
Pool build_pool(std::size_t workers);

// The dedicated pool, decided once per process on first use.
Pool POOL();

namespace detail {
// Hands fn(ctx) to `pool` as one job and blocks until it is done; rethrows what
// the job threw. Runs fn directly when the caller is already one of the pool's
// workers, so a step may start another step without deadlocking the pool.
void run_in_pool(tbb::task_arena& pool, void (*fn)(void*), void* ctx);
}  // namespace detail

// Runs one parallel step: inside `pool` as one job when there is one (the
// caller blocks until it is done and takes no part in it), else directly on
// the default pool.
template <class F>
void run_step(Pool pool, F&& step) {
    if (pool == nullptr) {
        step();
        return;
    }
    using Fn = std::remove_reference_t<F>;
    detail::run_in_pool(*pool, [](void* p) { (*static_cast<Fn*>(p))(); }, const_cast<void*>(static_cast<const void*>(&step)));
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
    auto loop = [&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t i = r.begin(); i != r.end(); ++i) {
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
                              }
                          });
    };
    run_step(pool, loop);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vesk
