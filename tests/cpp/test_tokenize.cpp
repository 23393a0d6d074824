/*
 * Checks the character n-gram tokenizers, text-argument validation, worker-count parsing and the
 * timing line format; the two helpers turn each tokenizer's output into owned strings so results
 * compare directly with `V`.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tokenize.hpp"
#include "util.hpp"

namespace vesk {
namespace {

std::vector<std::string> chars(std::string_view text, std::uint64_t lo, std::uint64_t hi) {
    // The views point into the input text and are copied into strings here.
    std::vector<std::string_view> views;
    char_ngrams(text, lo, hi, views);
    return {views.begin(), views.end()};
}

std::vector<std::string> wb(std::string_view text, std::uint64_t lo, std::uint64_t hi) {
    std::vector<std::string> out;
    char_wb_ngrams(text, lo, hi, out);
    return out;
}

using V = std::vector<std::string>;

TEST(CharNgrams, WindowsInLengthThenStartOrder) {
    // All length-lo windows come first, by start, then longer ones; duplicates are kept, and lo
    // greater than hi or the text length gives nothing.
    EXPECT_EQ(chars("abc", 1, 2), (V{"a", "b", "c", "ab", "bc"}));
    EXPECT_EQ(chars("aaa", 1, 1), (V{"a", "a", "a"}));
    EXPECT_EQ(chars("ab", 3, 3), V{});
    EXPECT_EQ(chars("", 1, 5), V{});
    EXPECT_EQ(chars("abc", 3, 2), V{});
}

TEST(CharNgrams, MultiByteCharactersAreNeverSplit) {
    // "é" is two bytes; "e" + U+0301 is two characters.
    EXPECT_EQ(chars("\xC3\xA9", 1, 1), V{"\xC3\xA9"});
    // Window lengths count UTF-8 characters, not bytes, so a two-byte character is one unit.
    EXPECT_EQ(chars("a\xC3\xA9z", 2, 2), (V{"a\xC3\xA9", "\xC3\xA9z"}));
    EXPECT_EQ(chars("e\xCC\x81", 1, 1), (V{"e", "\xCC\x81"}));
    EXPECT_EQ(chars("\xF0\x9F\x98\x80x", 1, 2), (V{"\xF0\x9F\x98\x80", "x", "\xF0\x9F\x98\x80x"}));
}

TEST(CharNgrams, HugeUpperBoundStopsAtTextLength) {
    // An upper bound far beyond the text is capped at its length, so "abc" is the longest window
    // produced.
    EXPECT_EQ(chars("abc", 2, UINT64_MAX), (V{"ab", "bc", "abc"}));
    EXPECT_EQ(chars("\xC3\xA9\xC3\xA9", 1, UINT64_MAX), (V{"\xC3\xA9", "\xC3\xA9", "\xC3\xA9\xC3\xA9"}));
    EXPECT_EQ(wb("", UINT64_MAX, UINT64_MAX), V{});
}

TEST(CharWbNgrams, PadsTheWholeTextOnce) {
    // One space pads each end of the whole text: "ab cd" becomes " ab cd " (7 characters), giving
    // five trigrams including "b c" across the inner space; empty text becomes two blanks.
    EXPECT_EQ(wb("ab", 1, 2), (V{" ", "a", "b", " ", " a", "ab", "b "}));
    EXPECT_EQ(wb("", 1, 2), (V{" ", " ", "  "}));
    EXPECT_EQ(wb("ab cd", 3, 3), (V{" ab", "ab ", "b c", " cd", "cd "}));
    EXPECT_EQ(wb("\xC3\xA9", 1, 1), (V{" ", "\xC3\xA9", " "}));
}

TEST(TextValidation, AnalyzerFirstThenRange) {
    struct Case {
        const char* analyzer;
        std::uint64_t lo, hi;
        const char* error;  // null: valid
    };
    // Analyzer names must match exactly, case and spacing included; lo of 0 or lo above hi is
    // rejected, and "word" with range 0..0 reports the analyzer, showing the analyzer is checked
    // first.
    const Case cases[] = {
        {"char", 1, 1, nullptr},
        {"char_wb", 2, 5, nullptr},
        {"char", 7, 7, nullptr},
        {"char", 0, 3, "Invalid ngram_range"},
        {"char", 3, 2, "Invalid ngram_range"},
        {"Char", 1, 1, "Invalid analyzer"},
        {"CHAR", 1, 1, "Invalid analyzer"},
        {"char ", 1, 1, "Invalid analyzer"},
        {"char-wb", 1, 1, "Invalid analyzer"},
        {"word", 0, 0, "Invalid analyzer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.analyzer);
        const Result<Analyzer> r = validate_text_args(c.analyzer, c.lo, c.hi);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.ok());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, ErrorKind::ValueError);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(WorkerCount, ParsesUnsignedDecimalsOnly) {
    // Accepts one optional '+' and leading zeros, up to exactly UINT64_MAX; whitespace, '-',
    // fractions and a value one past the maximum give no value.
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"4", 4},
        {"+4", 4},
        {"0004", 4},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 4", std::nullopt},
        {"4 ", std::nullopt},
        {"-1", std::nullopt},
        {"4.0", std::nullopt},
        {"four", std::nullopt},
        {"++4", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_thread_count(text), expected) << text;
}

TEST(Timing, LineFormatTruncatesToWholeMilliseconds) {
    using std::chrono::microseconds;
    // 1999 µs is truncated to 1 ms, not rounded to 2.
    EXPECT_EQ(format_timing_line("step", microseconds(1999)), "[vesk] step: 1ms\n");
    EXPECT_EQ(format_timing_line("step", microseconds(999)), "[vesk] step: 0ms\n");
    EXPECT_EQ(format_timing_line("a b", microseconds(2'000'000)), "[vesk] a b: 2000ms\n");
}

}  // namespace
}  // namespace vesk
