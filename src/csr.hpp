// Owned results: CSR matrices under construction, raw buffers and dense
// matrices, all of which can be handed to NumPy without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "util.hpp"

namespace vesk {

// For allocators whose containers leave elements made without a value
// (resize, the sized constructor) unset instead of zeroed: arrays sized first
// and then written whole are not written twice.
struct UnsetConstruct {
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 0)
            ::new (static_cast<void*>(p)) U;
        else
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// std::allocator with UnsetConstruct.
template <class T>
struct UnsetAllocator : std::allocator<T>, UnsetConstruct {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <class U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
};

// The growable array of results: a std::vector whose resize leaves new elements unset.
template <class T>
using OutVector = std::vector<T, UnsetAllocator<T>>;

struct CsrParts {
    OutVector<std::int64_t> indptr;  // rows + 1 starts, the first 0
    OutVector<std::int32_t> indices;
    OutVector<float> data;

    static CsrParts with_capacity(std::size_t rows, std::size_t entry_capacity);

    // Closes the current row: its entries are those appended since the last call.
    void end_row() { indptr.push_back(static_cast<std::int64_t>(data.size())); }
    std::size_t n_rows() const { return indptr.size() - 1; }
};

// Where row r's entries lie in a CSR input: indptr[r] and indptr[r + 1], each
// read once and taken as unsigned, so a negative start (a huge one) is never
// below its end and a caller that skips such rows skips it too. indptr must
// hold at least r + 2 starts.
struct RowBounds {
    std::uint64_t start, end;
};
inline RowBounds row_bounds(std::span<const std::int64_t> indptr, std::size_t r) {
    return {static_cast<std::uint64_t>(indptr[r]), static_cast<std::uint64_t>(indptr[r + 1])};
}

// Large buffers come straight from mmap and are zeroed by the kernel page by
// page as they are first written; this asks for huge pages there (as NumPy
// does for its own arrays) before the first write, so that a fresh buffer
// takes far fewer page faults. Buffers under 4 MiB are left alone.
void advise_huge_pages(void* p, std::size_t bytes);

// The pages a large Buffer asks for: huge ones (above) unless its maker
// chooses small ones.
enum class Pages { huge, small };

// Room for n elements in v, asked for as huge pages before any is written;
// what v holds moves into the new room.
template <class V>
void reserve_on_huge_pages(V& v, std::size_t n) {
    if (n <= v.capacity()) return;
    V fresh;
    fresh.reserve(n);
    advise_huge_pages(fresh.data(), n * sizeof(typename V::value_type));
    fresh.insert(fresh.end(), v.begin(), v.end());
    v.swap(fresh);
}

// An owned array of exactly `size` elements, from malloc (left unset, for
// results whose every element is written) or calloc (zeroed, lazily by the
// kernel for large ones). The one fixed-size owning buffer: the binding layer
// hands its storage to NumPy without copying, to be freed with std::free.
template <class T>
class Buffer {
public:
    Buffer() = default;
    // Fail as an internal invariant ("capacity overflow") when n elements
    // exceed 2^63 - 1 bytes; throw std::bad_alloc when memory is exhausted.
    static Buffer uninit(std::size_t n, Pages pages = Pages::huge) { return Buffer(n, false, pages); }
    static Buffer zeroed(std::size_t n, Pages pages = Pages::huge) { return Buffer(n, true, pages); }
    // The storage of `other`, whose elements are as large as T's, taken over
    // for elements of type T, which the caller writes before it reads any.
    template <class U>
    static Buffer reuse(Buffer<U>&& other) {
        static_assert(sizeof(U) == sizeof(T) && std::is_trivially_copyable_v<U>);
        Buffer b;
        b.size_ = other.size();
        b.p_.reset(reinterpret_cast<T*>(other.release()));
        return b;
    }

    std::size_t size() const { return size_; }
    T* data() { return p_.get(); }
    const T* data() const { return p_.get(); }
    T& operator[](std::size_t i) { return p_[i]; }
    const T& operator[](std::size_t i) const { return p_[i]; }
    // Gives up the storage, to be freed with std::free.
    T* release() { return p_.release(); }

private:
    Buffer(std::size_t n, bool zero, Pages pages) : size_(n) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (n > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T))
            invariant_failed("capacity overflow");
        // A zero-sized request may return null; keep a real allocation so
        // that data() never is.
        const std::size_t count = n == 0 ? 1 : n;
        p_.reset(static_cast<T*>(zero ? std::calloc(count, sizeof(T)) : std::malloc(count * sizeof(T))));
        if (!p_) throw std::bad_alloc();
        if (pages == Pages::huge) advise_huge_pages(p_.get(), n * sizeof(T));
    }

    struct Free {
        void operator()(T* p) const { std::free(p); }
    };
    std::unique_ptr<T[], Free> p_;
    std::size_t size_ = 0;
};

// A row-major float32 matrix over a Buffer.
class DenseMatrix {
public:
    DenseMatrix() = default;
    // Zero-filled. Fails as an internal invariant when rows x cols elements or
    // their bytes exceed 2^63 - 1; throws std::bad_alloc when memory is
    // exhausted.
    static DenseMatrix zeros(std::size_t rows, std::size_t cols) { return allocate(rows, cols, true); }
    // The same, with the elements left unset, for callers that write every one.
    static DenseMatrix uninitialized(std::size_t rows, std::size_t cols) { return allocate(rows, cols, false); }
    // Whether a rows x cols matrix is within those limits, for callers that
    // refuse a shape with an error value instead.
    static bool addressable(std::size_t rows, std::size_t cols);

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    std::size_t size() const { return rows_ * cols_; }
    float* data() { return buf_.data(); }
    const float* data() const { return buf_.data(); }
    float* row(std::size_t r) { return buf_.data() + r * cols_; }
    const float* row(std::size_t r) const { return buf_.data() + r * cols_; }
    float& operator()(std::size_t r, std::size_t c) { return buf_[r * cols_ + c]; }
    float operator()(std::size_t r, std::size_t c) const { return buf_[r * cols_ + c]; }
    // Gives up the buffer, to be freed with std::free.
    float* release() { return buf_.release(); }

private:
    static DenseMatrix allocate(std::size_t rows, std::size_t cols, bool zeroed);

    Buffer<float> buf_;
    std::size_t rows_ = 0, cols_ = 0;
};

// Scales row [begin, end) of `data` to unit L2 norm: the sum of squares in
// entry order, then one float32 reciprocal 1 / sqrt(sum), applied only when the
// sum is positive. Built with -ffp-contract=off so value * value is never fused.
void l2_normalize_row(float* data, std::size_t begin, std::size_t end);

// A transform's input must have the column count its model was fitted on:
// ValueError "n_cols mismatch: input n_cols={} but model expects {}".
Status check_fitted_cols(std::uint64_t n_cols, std::uint64_t fitted_n_cols);

}  // namespace vesk
