#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "one_hot_encoder.hpp"
#include "util.hpp"

namespace vesk {
namespace {

using Codes = std::vector<std::vector<std::int32_t>>;

Result<OneHotCsr> encode(const Codes& columns, std::vector<std::uint64_t> n_cats,
                         std::vector<std::optional<std::uint64_t>> drop_idx) {
    std::vector<std::span<const std::int32_t>> spans(columns.begin(), columns.end());
    return compute_ohe_transform_csr(spans, n_cats, drop_idx);
}

std::vector<std::int32_t> indices_of(const OneHotCsr& csr) {
    return {csr.indices.data(), csr.indices.data() + csr.indices.size()};
}

std::vector<std::int64_t> indptr_of(const OneHotCsr& csr) {
    return {csr.indptr.data(), csr.indptr.data() + csr.indptr.size()};
}

TEST(OneHot, BlocksMissingAndDroppedCodes) {
    // Column 0: 3 categories, none dropped; column 1: 4 categories, code 1
    // dropped, so codes 2 and 3 move down one place; -1 is missing.
    auto r = encode({{0, 2, -1, 1}, {1, 3, 0, -1}}, {3, 4}, {std::nullopt, 1});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->n_rows, 4u);
    EXPECT_EQ(r->n_cols, 6u);
    EXPECT_EQ(indices_of(r.value()), (std::vector<std::int32_t>{0, 2, 5, 3, 1}));
    EXPECT_EQ(indptr_of(r.value()), (std::vector<std::int64_t>{0, 1, 3, 4, 5}));
    for (std::size_t p = 0; p < r->data.size(); ++p) EXPECT_EQ(r->data[p], 1.0f);
}

TEST(OneHot, FirstFailureInRowOrderAcrossChunks) {
    // Rows span several parallel chunks; the lowest failing row wins, and
    // within a row the lowest column, whichever kind of failure it is.
    const std::size_t n = 20000;
    Codes columns(2, std::vector<std::int32_t>(n, 0));
    columns[1][15000] = 9;  // out of range, late
    columns[0][9000] = 7;   // out of range, earlier row
    auto r = encode(columns, {3, 3}, {std::nullopt, std::nullopt});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "code 7 in input column 0 is out of range: n_cats[0] is 3");

    columns[1].resize(8000);  // shorter than the first: row 8000 fails first
    try {
        (void)encode(columns, {3, 3}, {std::nullopt, std::nullopt});
        FAIL() << "expected a failed invariant";
    } catch (const InvariantFailure& e) {
        EXPECT_EQ(e.text(), "index out of bounds: the len is 8000 but the index is 8000");
    }
}

}  // namespace
}  // namespace vesk
