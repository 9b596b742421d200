/*
 * Checks like_match, where % stands for a run of characters, possibly empty, and _ for exactly
 * one, first over a table of rules and then against the clock on a costly pattern. The pattern
 * must cover the whole text, and characters rather than bytes are counted.
 */
#include "sql/src/value/like.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace sql::executor {
namespace {

struct LikeCase {
    std::string text;
    std::string pattern;
    // Left empty, the pattern has no escape character; the cases that escape with a backslash pass
    // it explicitly.
    std::optional<char32_t> escape;
    bool want;
};

TEST(Like, Rules) {
    std::vector<LikeCase> cases = {
        {"Hello", "hello", {}, true},
        {"HELLO", "h%", {}, true},
        {"\xc3\x89mile", "\xc3\xa9mile", {}, false},  // only ASCII folds
        {"abc", "a_c", {}, true},
        {"ac", "a_c", {}, false},
        {"a\xc3\xa9" "c", "a_c", {}, true},  // one character of two bytes
        {"", "", {}, true},
        {"", "%", {}, true},
        {"", "_", {}, false},
        {"x", "", {}, false},
        {"a%b", "a\\%b", U'\\', true},
        {"axb", "a\\%b", U'\\', false},
        {"ab\\", "ab\\", U'\\', true},   // a trailing escape stands for itself
        {"ab", "ab\\", U'\\', false},
        {"a_b", "aX_b", U'X', true},
        {"a_b", "ax_b", U'X', true},     // the escape is case-folded too
        {"azb", "ax_b", U'X', false},
        {"a%", "a%%", U'%', true},       // the first '%' escapes the second
        {"ab", "a%%", U'%', false},
        {"a", "a%%", U'%', false},
        {"50%", "%\\%", U'\\', true},
        {"abcabc", "%bc%a%", {}, true},
        {"aaa", "%%%", {}, true},
        {"abc", "%b", {}, false},
        {"abab", "%ab", {}, true},
        {"aXbYc", "a%b%c", {}, true},
        {"ab", "a%b%b", {}, false},      // segments may not overlap the anchored tail
        {"abb", "a%b%b", {}, true},
        {"abc", "ABC", {}, true},
        {"ABCabc", "%c%C", {}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(like_match(c.text, c.pattern, c.escape), c.want) << "'" << c.text << "' LIKE '" << c.pattern << "'";
}

TEST(Like, AdversarialPatternRunsFast) {
    // The text has no 'b', so the match can fail only on the pattern's last character. A matcher
    // that retried earlier choices would go through the ways of placing 50 segments among 100000
    // letters.
    std::string text(100000, 'a');
    std::string pattern;
    for (int i = 0; i < 50; ++i) pattern += "%a";
    pattern += "b";
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(like_match(text, pattern, {}));
    // One more letter makes the same pattern match, which shows that the quick refusal above does
    // not come from giving up on long input.
    EXPECT_TRUE(like_match(text + "b", pattern, {}));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(secs, 5.0);  // a backtracking matcher would not finish
}

}  // namespace
}  // namespace sql::executor
