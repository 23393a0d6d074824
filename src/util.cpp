// Failed invariants, the environment switches and the timing lines.
#include "util.hpp"

#include <oneapi/tbb/task_arena.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace vesk {

namespace {

void write_stderr(std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void invariant_failed(std::string text, std::source_location where) {
    std::ostringstream report;
    report << "thread '" << std::this_thread::get_id() << "' failed an internal invariant at " << where.file_name()
           << ':' << where.line() << ":\n"
           << text << '\n';
    write_stderr(report.str());
    throw InvariantFailure(std::move(text));
}

void index_out_of_bounds(std::uint64_t len, std::uint64_t index, std::source_location where) {
    invariant_failed(
        "index out of bounds: the len is " + std::to_string(len) + " but the index is " + std::to_string(index), where);
}

std::optional<std::uint64_t> parse_thread_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::uint64_t NUM_THREADS() {
    // A function-local static is initialised exactly once, concurrent first
    // readers waiting for it. The value's bytes are parsed as they are: any
    // byte but an ASCII digit (or one leading '+') makes it malformed, and 0.
    static const std::uint64_t count = [] {
        const char* raw = std::getenv("PLIMO_VESK_THREADS");
        if (raw == nullptr) return std::uint64_t{0};
        return parse_thread_count(raw).value_or(0);
    }();
    return count;
}

namespace {

// -1 until latch_environment() first runs, then 0 or 1.
std::atomic<int> g_debug_timing{-1};

bool read_debug_timing() {
    // On for exactly "1", compared byte for byte.
    const char* raw = std::getenv("PLIMO_VESK_DEBUG_TIMING");
    return raw != nullptr && std::string_view(raw) == "1";
}

}  // namespace

void latch_environment() noexcept {
    // TBB and its allocator read their own environment variables once, when
    // the scheduler first starts: start it here, under the caller's lock,
    // rather than in the first parallel step. A one-thread arena starts no
    // worker threads, so a process forked afterwards still gets its own.
    static const bool scheduler_started = [] {
        try {
            tbb::task_arena first(1);
            first.initialize();
        } catch (...) {
            // Without it the first parallel step starts the scheduler itself.
        }
        return true;
    }();
    (void)scheduler_started;
    (void)NUM_THREADS();
    g_debug_timing.store(read_debug_timing() ? 1 : 0, std::memory_order_relaxed);
}

bool debug_enabled() {
    const int latched = g_debug_timing.load(std::memory_order_relaxed);
    return latched < 0 ? read_debug_timing() : latched == 1;
}

std::optional<Instant> start_timing() {
    if (!debug_enabled()) return std::nullopt;
    return std::chrono::steady_clock::now();
}

std::string format_timing_line(std::string_view label, std::chrono::nanoseconds elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    std::string line = "[vesk] ";
    line.append(label);
    line += ": ";
    line += std::to_string(ms);
    line += "ms\n";
    return line;
}

void print_timing(std::string_view label, std::optional<Instant> start) {
    if (!start) return;
    write_stderr(format_timing_line(label, std::chrono::steady_clock::now() - *start));
}

}  // namespace vesk
