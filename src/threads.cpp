#include "threads.hpp"

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <memory>

#include "util.hpp"

namespace vesk {

Pool create_thread_pool() {
    const std::uint64_t requested = NUM_THREADS();
    if (requested == 0) return nullptr;
    const int workers = static_cast<int>(std::min<std::uint64_t>(requested, 65535));
    try {
        // TBB caps every arena at its global thread limit (the core count by
        // default); raise it so that the requested count is real. Both objects
        // live until the process ends.
        static std::unique_ptr<tbb::global_control> limit;
        const auto allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
        if (allowed < static_cast<std::size_t>(workers) + 1)
            limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                          static_cast<std::size_t>(workers) + 1);
        // No slot is reserved for the submitting thread: the step runs on the
        // pool's own workers while the caller waits.
        auto* arena = new tbb::task_arena(workers, 0);
        arena->initialize();
        return arena;
    } catch (...) {
        return nullptr;
    }
}

Pool POOL() {
    static const Pool pool = create_thread_pool();
    return pool;
}

}  // namespace vesk
