// The character n-gram tokenizers and the validation of analyzer and n-gram range.
#include "tokenize.hpp"

#include <cstring>

namespace vesk {

std::optional<Analyzer> parse_analyzer(std::string_view s) {
    if (s == "char") return Analyzer::Char;
    if (s == "char_wb") return Analyzer::CharWb;
    return std::nullopt;
}

Result<Analyzer> validate_text_args(std::string_view analyzer, std::uint64_t ngram_min, std::uint64_t ngram_max) {
    const auto a = parse_analyzer(analyzer);
    if (!a) return value_error("Invalid analyzer");
    if (!valid_ngram_range(ngram_min, ngram_max)) return value_error("Invalid ngram_range");
    return *a;
}

// Eight bytes per step: a word with any byte of 0x80 or above fails the mask and stops the loop,
// and the byte loop below finds that byte's exact offset, or scans the tail of fewer than eight
// bytes.
std::size_t ascii_prefix(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, p + i, 8);
        if ((w & 0x8080808080808080ULL) != 0) break;
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

bool utf8_boundaries(std::string_view text, std::vector<std::size_t>& out) {
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = ascii_prefix(text);
    // All-ASCII text leaves `out` empty, as cleared above.
    if (i == n) return false;
    out.reserve(n + 1);
    // Each ASCII byte starts its own character. For bytes 61 C3 A9 the prefix is 1, giving 0, 1,
    // 3.
    for (std::size_t j = 0; j < i; ++j) out.push_back(j);
    for (; i < n; ++i)
        if (!is_utf8_continuation(p[i])) out.push_back(i);
    // The closing size lets the last window end at b[s + n].
    out.push_back(n);
    return true;
}

void char_ngrams(std::string_view text, std::uint64_t ngram_min, std::uint64_t ngram_max,
                 std::vector<std::string_view>& out) {
    std::vector<std::size_t> scratch;
    for_each_char_ngram(text, ngram_min, ngram_max, scratch, [&](std::string_view g) { out.push_back(g); });
}

void char_wb_ngrams(std::string_view text, std::uint64_t ngram_min, std::uint64_t ngram_max,
                    std::vector<std::string>& out) {
    std::string padded;
    padded.reserve(text.size() + 2);
    // One blank on each side: "ab" with range 3 to 3 gives " ab" and "ab ".
    padded += ' ';
    padded += text;
    padded += ' ';
    std::vector<std::size_t> scratch;
    // The views point into the local `padded`, so each is copied into an owned string.
    for_each_char_ngram(padded, ngram_min, ngram_max, scratch, [&](std::string_view g) { out.emplace_back(g); });
}

}  // namespace vesk
