// Character n-gram tokenizers and the validation of analyzer and range.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util.hpp"

namespace vesk {

enum class Analyzer : std::uint8_t { Char, CharWb };

// Exact, byte-for-byte "char" or "char_wb".
std::optional<Analyzer> parse_analyzer(std::string_view s);

inline bool valid_ngram_range(std::uint64_t ngram_min, std::uint64_t ngram_max) {
    return ngram_min >= 1 && ngram_min <= ngram_max;
}

// The analyzer, checked before the range: ValueError "Invalid analyzer", then
// ValueError "Invalid ngram_range".
Result<Analyzer> validate_text_args(std::string_view analyzer, std::uint64_t ngram_min, std::uint64_t ngram_max);

// Length of the ASCII prefix of `text`: the offset of its first byte of 0x80
// or above, or its size. O(length), eight bytes at a time.
std::size_t ascii_prefix(std::string_view text);
inline bool is_ascii(std::string_view text) { return ascii_prefix(text) == text.size(); }

// Whether a byte of UTF-8 continues a character rather than starting one.
inline bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Windows of n characters, n from lo (0 counts as 1) to hi, in a text of `len`
// characters: the sum of len - n + 1 over every such n up to len. `hi` may be
// any value; the sum is exact modulo 2^64. O(1).
inline std::uint64_t ngram_windows(std::uint64_t len, std::uint64_t lo, std::uint64_t hi) {
    const std::uint64_t a = lo == 0 ? 1 : lo, b = std::min(hi, len);
    if (b < a) return 0;
    const std::uint64_t lengths = b - a + 1;
    // a + ... + b, halving whichever factor is even so that no wrapped
    // product is halved.
    const std::uint64_t sum = lengths % 2 == 0 ? lengths / 2 * (a + b) : (a + b) / 2 * lengths;
    return lengths * (len + 1) - sum;
}

// Character start offsets of a UTF-8 text plus its byte length (L + 1 values),
// reusing the caller's buffer. Returns false (and leaves it empty) for ASCII
// text, where character and byte offsets coincide.
bool utf8_boundaries(std::string_view text, std::vector<std::size_t>& out);

// Calls f(view) for every window of n characters of `text`, n ascending from
// ngram_min to ngram_max, start ascending; a view into `text`, valid as long
// as it is. `scratch` holds the character boundaries of non-ASCII text.
// No errors. O(windows + bytes): loops are bounded by the text's length,
// whatever ngram_max is.
template <class F>
void for_each_char_ngram(std::string_view text, std::uint64_t ngram_min, std::uint64_t ngram_max,
                         std::vector<std::size_t>& scratch, F&& f) {
    const std::uint64_t first = ngram_min == 0 ? 1 : ngram_min;
    if (!utf8_boundaries(text, scratch)) {
        const std::uint64_t len = text.size();
        for (std::uint64_t n = first; n <= ngram_max && n <= len; ++n)
            for (std::uint64_t s = 0; s + n <= len; ++s) f(text.substr(s, n));
        return;
    }
    const std::size_t* b = scratch.data();
    const std::uint64_t len = scratch.size() - 1;  // characters
    for (std::uint64_t n = first; n <= ngram_max && n <= len; ++n)
        for (std::uint64_t s = 0; s + n <= len; ++s) f(text.substr(b[s], b[s + n] - b[s]));
}

// Windows of the raw text, appended as views into it.
void char_ngrams(std::string_view text, std::uint64_t ngram_min, std::uint64_t ngram_max,
                 std::vector<std::string_view>& out);

// Windows of the text padded with one blank on each side, appended as owned strings.
void char_wb_ngrams(std::string_view text, std::uint64_t ngram_min, std::uint64_t ngram_max,
                    std::vector<std::string>& out);

}  // namespace vesk
