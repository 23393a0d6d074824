// Process-wide odds and ends shared by every component: error values, failed
// invariants, the worker count and the timing lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vesk {

// ---- error values -------------------------------------------------------

// The Python exception class an error value becomes. Computations refuse
// values only; type and overflow errors arise in the binding layer itself.
enum class ErrorKind : std::uint8_t { ValueError };

struct Error {
    ErrorKind kind;
    std::string message;
};

// A computation's outcome: a value or an error value. Computations never raise
// Python exceptions; only entry points turn an Error into one.
template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}
    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const T& value() const& { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// The outcome of a computation without a value.
using Status = Result<std::monostate>;
inline Status success() { return std::monostate{}; }

inline Error value_error(std::string msg) { return {ErrorKind::ValueError, std::move(msg)}; }

// The largest int32: column numbers, and LAPACK's dimensions, are int32.
inline constexpr std::uint64_t kMaxInt32 = 2147483647;

// An int32 index sign-extended and read as unsigned, so that -1 becomes
// 2^64 - 1: one comparison with a length rejects negatives too.
inline std::uint64_t widen(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

// ---- failed internal invariants -----------------------------------------

// Thrown when an internal invariant does not hold. The report has already been
// written to standard error when this is constructed by invariant_failed().
class InvariantFailure : public std::exception {
public:
    explicit InvariantFailure(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};

// Writes "thread '<id>' failed an internal invariant at <file>:<line>:" and the
// text to standard error, then throws InvariantFailure.
[[noreturn]] void invariant_failed(std::string text, std::source_location where = std::source_location::current());

// "index out of bounds: the len is {} but the index is {}"
[[noreturn]] void index_out_of_bounds(std::uint64_t len, std::uint64_t index,
                                      std::source_location where = std::source_location::current());

// Bounds-checked element read; the failure text names the length and index.
template <class Span>
inline auto checked_at(const Span& s, std::uint64_t i, std::source_location where = std::source_location::current())
    -> decltype(s[0]) {
    if (i >= s.size()) index_out_of_bounds(s.size(), i, where);
    return s[i];
}

// ---- worker count --------------------------------------------------------

// Parses an unsigned 64-bit decimal with an optional single leading '+'.
std::optional<std::uint64_t> parse_thread_count(std::string_view text);

// Worker count of the dedicated pool, read once from PLIMO_VESK_THREADS;
// 0 means no dedicated pool.
std::uint64_t NUM_THREADS();

// ---- timing lines --------------------------------------------------------

using Instant = std::chrono::steady_clock::time_point;

// Whether timing lines are on. Reads the switch last latched by
// latch_environment(), or the environment itself in a process where that was
// never called (C++ callers without Python).
bool debug_enabled();
std::optional<Instant> start_timing();

// Reads PLIMO_VESK_DEBUG_TIMING afresh, and PLIMO_VESK_THREADS if it was never
// read, into process-wide values, and on the first call starts TBB's
// scheduler, which reads variables of its own. getenv races with setenv, and
// Python edits the environment only while it holds the interpreter lock, so
// entry points call this with the lock held, just before they release it;
// the computation then never touches the environment.
void latch_environment() noexcept;
void print_timing(std::string_view label, std::optional<Instant> start);

// Formats "[vesk] {label}: {ms}ms\n", the line print_timing writes; exposed for tests.
std::string format_timing_line(std::string_view label, std::chrono::nanoseconds elapsed);

}  // namespace vesk
