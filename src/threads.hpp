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
#include <utility>

namespace vesk {

// Optional reference to the dedicated pool; null means the default pool.
using Pool = tbb::task_arena*;

// Builds a pool of exactly NUM_THREADS() workers (at most 65,535), or returns
// null for a count of 0 or a failed build.
Pool create_thread_pool();

// The dedicated pool, decided once per process on first use.
Pool POOL();

// Runs one parallel step: inside `pool` as one job when there is one (the
// caller blocks until it is done), else directly on the default pool.
template <class F>
void run_step(Pool pool, F&& step) {
    if (pool != nullptr)
        pool->execute(std::forward<F>(step));
    else
        step();
}

// Runs body(i) for every i in [0, n) in parallel. Every item runs even when
// others fail; afterwards the failure of the lowest-numbered failing item is
// rethrown on the calling thread.
template <class F>
void parallel_items(Pool pool, std::size_t n, F&& body, std::size_t grain = 1) {
    std::mutex mu;
    std::size_t failed_item = std::numeric_limits<std::size_t>::max();
    std::exception_ptr failure;
    std::atomic<bool> any_failed{false};
    auto loop = [&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t i = r.begin(); i != r.end(); ++i) {
                                  try {
                                      body(i);
                                  } catch (...) {
                                      std::lock_guard<std::mutex> lock(mu);
                                      if (i < failed_item) {
                                          failed_item = i;
                                          failure = std::current_exception();
                                      }
                                      any_failed.store(true, std::memory_order_relaxed);
                                  }
                              }
                          });
    };
    run_step(pool, loop);
    if (any_failed.load()) std::rethrow_exception(failure);
}

}  // namespace vesk
