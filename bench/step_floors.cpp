// Floors for the truncated SVD's steps on this machine: the plainest code that
// does the least work each step must do, for bench_truncated_svd.py.
//
//   step_floors DIR L THREADS REPEAT
//
// reads DIR/{data,indices,indptr}.bin and DIR/shape.txt and prints
// "floor <name>: <ms>" lines (medians).
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>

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

template <class F>
double median_ms(F f, int repeat) {
    std::vector<double> t;
    for (int i = 0; i < repeat; ++i) {
        const auto a = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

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

    // Reading every entry once and writing it to a new array: what any
    // transposed copy must at least do (fresh pages included).
    const double pass = median_ms(
        [&] {
            std::unique_ptr<float[]> vals(new float[nnz]);
            std::unique_ptr<std::int32_t[]> cols(new std::int32_t[nnz]);
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nnz, 1 << 16), [&](const auto& r) {
                for (std::size_t p = r.begin(); p < r.end(); ++p) vals[p] = data[p], cols[p] = indices[p];
            });
        },
        repeat);
    std::printf("floor copy of the entries: %.1f\n", pass);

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
