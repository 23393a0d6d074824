// Room for rows appended one document at a time, reserved once from an early estimate.
#pragma once

#include <cstddef>
#include <vector>

#include "csr.hpp"
#include "tfidf.hpp"

namespace vesk {

// Rows are appended one document after the other, and a vector that grows by
// doubling copies its entries and faults fresh pages in again at every step.
// Once a few documents are done, the entries per byte of text so far give the
// total; the arrays are reserved for it once, with some room to spare, as
// huge pages. Growth by doubling remains for whatever the estimate misses.
class OutputSizer {
public:
    explicit OutputSizer(const DocBuffer& docs) : total_bytes_(docs.total_bytes()) {}
    void after_row(const DocBuffer& docs, std::size_t d, CsrParts& out) {
        if (done_) return;
        bytes_ += docs.text(d).size() + 2;
        if (d + 1 < kSampleDocs && bytes_ * kSampleShare < total_bytes_) return;
        done_ = true;
        const double per_byte = static_cast<double>(out.indices.size()) / static_cast<double>(bytes_);
        const auto want = static_cast<std::size_t>(per_byte * static_cast<double>(total_bytes_) * kSlack) + 1;
        if (want <= out.indices.capacity()) return;
        reserve_on_huge_pages(out.indices, want);
        reserve_on_huge_pages(out.data, want);
    }

private:
    // The estimate is taken after this many documents or this share (1/64) of
    // the text, whichever comes first: enough text for entries per byte to
    // settle, early enough that little was copied before.
    static constexpr std::size_t kSampleDocs = 64;
    static constexpr std::size_t kSampleShare = 64;
    // Room above the estimate: documents vary, and growing by doubling at the
    // end would cost more than an eighth more of untouched reserved room.
    static constexpr double kSlack = 1.125;
    std::size_t total_bytes_;
    std::size_t bytes_ = 0;
    bool done_ = false;
};

}  // namespace vesk
