// Floors for the truncated SVD's steps on this machine: the plainest code that
// does the least work each step must do, for bench_truncated_svd.py.
//
//   step_floors DIR L THREADS REPEAT
//
// reads DIR/{data,indices,indptr}.bin and DIR/shape.txt and prints
// "floor <name>: <ms>" lines (medians). Built with -DWITH_VESK against the
// module's core library, it also times the module's own transposed-form build
// beside its floor, in the same process and the same memory states
// ("vesk <name>: <ms>" lines).
//
// Memory states: a step that writes a new array pays for the array's pages.
// "Recycled" pages were freed by the process just before (the repeats run back
// to back); "fresh" ones come after a pause long enough for the system to take
// freed memory back, as the memory of a fit usually does. On a virtual machine
// whose host reclaims freed guest memory the fresh pages cost several times
// more; on bare metal the two states agree.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#ifdef WITH_VESK
#include "transposed_form.hpp"
#endif

namespace {

template <class T>
std::vector<T> load(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    const auto n = static_cast<std::size_t>(f.tellg());
    f.seekg(0);
    std::vector<T> v(n / sizeof(T));
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n));
    return v;
}

// Median over `repeat` runs, each after `pause_s` seconds of sleep.
template <class F>
double median_ms(F f, int repeat, unsigned pause_s = 0) {
    std::vector<double> t;
    for (int i = 0; i < repeat; ++i) {
        if (pause_s != 0) sleep(pause_s);
        const auto a = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Long enough for freed memory to go back to the system before the next run.
constexpr unsigned kFreshPause = 5;

// An array allocated the way the module allocates large ones: huge pages
// where the system gives them, or small ones (the transposed form's entries).
template <class T>
struct Array {
    Array(std::size_t n, bool huge) : p(static_cast<T*>(std::malloc(n * sizeof(T)))) {
        const auto start = (reinterpret_cast<std::uintptr_t>(p) + 4095) / 4096 * 4096;
        const auto end = (reinterpret_cast<std::uintptr_t>(p) + n * sizeof(T)) / 4096 * 4096;
        if (huge && end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    }
    ~Array() { std::free(p); }
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    T* p;
};

// One row of the dense factor added per entry, written plainly; compiled for
// the widest vectors the processor has, like the module's kernels.
#define WIDE_LOOPS __attribute__((target("avx512f,prefer-vector-width=512")))
WIDE_LOOPS void add_rows_wide(const float* data, const std::int32_t* indices, std::int64_t p0, std::int64_t p1,
                              const float* d, std::size_t l, float* __restrict y) {
    for (std::int64_t p = p0; p < p1; ++p) {
        const float v = data[p];
        const float* __restrict row = d + static_cast<std::size_t>(indices[p]) * l;
#pragma GCC ivdep
        for (std::size_t j = 0; j < l; ++j) y[j] += v * row[j];
    }
}

void add_rows(const float* data, const std::int32_t* indices, std::int64_t p0, std::int64_t p1, const float* d,
              std::size_t l, float* __restrict y) {
    if (__builtin_cpu_supports("avx512f")) return add_rows_wide(data, indices, p0, p1, d, l, y);
    for (std::int64_t p = p0; p < p1; ++p) {
        const float v = data[p];
        const float* __restrict row = d + static_cast<std::size_t>(indices[p]) * l;
        for (std::size_t j = 0; j < l; ++j) y[j] += v * row[j];
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: step_floors DIR L THREADS REPEAT\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::size_t l = std::strtoull(argv[2], nullptr, 10);
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, std::strtoull(argv[3], nullptr, 10));
    const int repeat = std::atoi(argv[4]);
    const auto data = load<float>(dir + "/data.bin");
    const auto indices = load<std::int32_t>(dir + "/indices.bin");
    const auto indptr = load<std::int64_t>(dir + "/indptr.bin");
    std::size_t n_rows = 0, n_cols = 0;
    std::ifstream(dir + "/shape.txt") >> n_rows >> n_cols;
    const std::size_t nnz = data.size();

    // Reading every entry once and writing it to new arrays: what any
    // transposed copy must at least do, its new pages included.
    const auto copy_to = [&](bool huge) {
        Array<float> vals(nnz, huge);
        Array<std::int32_t> cols(nnz, huge);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nnz, 1 << 16), [&](const auto& r) {
            for (std::size_t p = r.begin(); p < r.end(); ++p) vals.p[p] = data[p], cols.p[p] = indices[p];
        });
    };
    const auto copy = [&] { copy_to(true); };
    const auto copy_small = [&] { copy_to(false); };
    copy();
    std::printf("floor copy of the entries, recycled memory: %.1f\n", median_ms(copy, repeat));
    std::printf("floor copy of the entries, fresh memory: %.1f\n", median_ms(copy, repeat, kFreshPause));
    copy_small();
    std::printf("floor copy of the entries to small pages, recycled memory: %.1f\n", median_ms(copy_small, repeat));
    std::printf("floor copy of the entries to small pages, fresh memory: %.1f\n",
                median_ms(copy_small, repeat, kFreshPause));
#ifdef WITH_VESK
    const auto build = [&] {
        const auto t = vesk::build_transposed(data, indices, indptr, n_rows, n_cols, nullptr);
        if (!t) std::abort();
    };
    build();
    std::printf("vesk transposed form, recycled memory: %.1f\n", median_ms(build, repeat));
    std::printf("vesk transposed form, fresh memory: %.1f\n", median_ms(build, repeat, kFreshPause));
#endif

    std::mt19937 gen(1);
    std::normal_distribution<float> normal;
    std::vector<float> d(n_cols * l);
    for (float& x : d) x = normal(gen);
    const double stream = median_ms(
        [&] {
            std::unique_ptr<float[]> y(new float[n_rows * l]());
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_rows), [&](const auto& r) {
                for (std::size_t i = r.begin(); i < r.end(); ++i)
                    add_rows(data.data(), indices.data(), indptr[i], indptr[i + 1], d.data(), l, y.get() + i * l);
            });
        },
        repeat);
    std::printf("floor sparse product: %.1f\n", stream);
    return 0;
}
