/*
 * Runs `parallel_items` and `parallel_blocks` under the default pool (a null arena) and under
 * dedicated TBB arenas of several sizes. Each test records, with atomic counters, how often each
 * item or block ran and on which thread. The tests check four things: the lowest failing item's
 * exception reaches the caller, blocks cover the range exactly once, `InvariantFailure` text
 * survives the trip back from a worker, and a dedicated pool keeps work off the calling thread.
 * They also check that a step started from inside its own single-worker pool runs in place instead
 * of waiting.
 */
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "threads.hpp"
#include "util.hpp"

namespace vesk {
namespace {

// Carries the failing index so the catch can tell which item's exception was the one rethrown.
struct ItemFailed : std::runtime_error {
    explicit ItemFailed(std::size_t i) : std::runtime_error(std::to_string(i)), item(i) {}
    std::size_t item;
};

// Pools to run under: the default pool, and dedicated arenas of a few sizes.
std::vector<std::pair<std::string, std::shared_ptr<tbb::task_arena>>> pools() {
    std::vector<std::pair<std::string, std::shared_ptr<tbb::task_arena>>> out;
    out.emplace_back("default", nullptr);
    // A null arena is passed through as the default pool; each dedicated arena reserves no slot
    // for the calling thread (second argument 0).
    for (int n : {1, 3, 8}) out.emplace_back("arena of " + std::to_string(n), std::make_shared<tbb::task_arena>(n, 0));
    return out;
}

TEST(ParallelItems, ReportsTheLowestFailingItemAndRunsEveryItemBelowIt) {
    struct Case {
        std::size_t n;
        std::size_t grain;
        std::set<std::size_t> failing;
    };
    const std::vector<Case> cases = {
        {1, 1, {0}},
        {1000, 1, {999}},
        {1000, 1, {3, 500, 999}},
        {1000, 64, {700, 10}},  // the lower one sits in a later grain
        {5000, 7, {4999, 4998, 1}},
        {200, 1, {}},
    };
    for (const auto& [name, arena] : pools()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(name + ", n=" + std::to_string(c.n));
            // Atomic because items run on several threads at once.
            std::vector<std::atomic<int>> runs(c.n);
            std::optional<std::size_t> reported;
            try {
                parallel_items(
                    arena.get(), c.n,
                    [&](std::size_t i) {
                        runs[i].fetch_add(1);
                        if (c.failing.count(i) != 0) throw ItemFailed(i);
                    },
                    c.grain);
            } catch (const ItemFailed& e) {
                reported = e.item;
            }
            // With no failure, lowest is n, so every item must have run exactly once; with failing
            // {3, 500, 999}, lowest is 3, items 0 to 3 must run once and later items may have been
            // skipped.
            const std::size_t lowest = c.failing.empty() ? c.n : *c.failing.begin();
            if (c.failing.empty())
                EXPECT_FALSE(reported.has_value());
            else
                EXPECT_EQ(reported, lowest);
            for (std::size_t i = 0; i < c.n; ++i) {
                if (i <= lowest)
                    ASSERT_EQ(runs[i].load(), 1) << "item " << i;
                else
                    ASSERT_LE(runs[i].load(), 1) << "item " << i;
            }
        }
    }
}

TEST(ParallelBlocks, BlocksCoverTheRangeOnceWithTheLastOneShort) {
    struct Case {
        std::size_t n;
        std::size_t per_block;
    };
    // For n=9 and per_block=4 the blocks are [0,4), [4,8) and [8,9): three blocks, the last one
    // short; n=0 must call the body zero times.
    for (const Case c : {Case{0, 4}, Case{1, 4}, Case{8, 4}, Case{9, 4}, Case{1000, 1}, Case{1000, 7}}) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + ", per_block=" + std::to_string(c.per_block));
        std::vector<std::atomic<int>> runs(c.n);
        std::atomic<std::size_t> blocks{0};
        parallel_blocks(nullptr, c.n, c.per_block, [&](std::size_t begin, std::size_t end) {
            blocks.fetch_add(1);
            EXPECT_EQ(begin % c.per_block, 0U);
            EXPECT_LT(begin, end);
            EXPECT_EQ(end, std::min(c.n, begin + c.per_block));
            for (std::size_t i = begin; i < end; ++i) runs[i].fetch_add(1);
        });
        // Ceiling division: (9 + 4 - 1) / 4 = 3.
        EXPECT_EQ(blocks.load(), (c.n + c.per_block - 1) / c.per_block);
        for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(runs[i].load(), 1) << "item " << i;
    }
}

TEST(ParallelItems, InvariantFailureTextComesBackToTheCaller) {
    for (const auto& [name, arena] : pools()) {
        SCOPED_TRACE(name);
        const std::vector<int> v(10);
        try {
            // Every index from 10 to 99 fails, and the expected text names index 10, the lowest of
            // them.
            parallel_items(arena.get(), 100, [&](std::size_t i) { (void)checked_at(std::span<const int>(v), i); });
            FAIL() << "expected a failure";
        } catch (const InvariantFailure& e) {
            EXPECT_EQ(e.text(), "index out of bounds: the len is 10 but the index is 10");
        }
    }
}

TEST(RunStep, DedicatedPoolRunsTheStepOnItsWorkersNotOnTheCaller) {
    const Pool pool = build_pool(2);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> on_caller{0};
    const auto caller = std::this_thread::get_id();
    // Many items, so that any one landing on the calling thread would show up in the count.
    parallel_items(pool, 2000, [&](std::size_t) {
        if (std::this_thread::get_id() == caller) on_caller.fetch_add(1);
    });
    EXPECT_EQ(on_caller.load(), 0);
}

TEST(RunStep, StepStartedFromInsideItsOwnPoolRunsInPlace) {
    // With a single worker, an inner step that waited outside the pool would
    // never run: the only worker is the one waiting for it.
    const Pool pool = build_pool(1);
    ASSERT_NE(pool, nullptr);
    std::atomic<std::size_t> total{0};
    // Four outer items each run ten inner items on the same one-worker pool, giving 4 × 10 = 40.
    parallel_items(pool, 4, [&](std::size_t) { parallel_items(pool, 10, [&](std::size_t) { total.fetch_add(1); }); });
    EXPECT_EQ(total.load(), 40u);
}

}  // namespace
}  // namespace vesk
