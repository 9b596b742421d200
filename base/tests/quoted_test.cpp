#include "base/quoted.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\t\r\n", "\"\\t\\r\\n\""},
        {std::string("a\0b", 3), "\"a\\0b\""},
        // Other controls and DEL as \u{..}: lower case, no leading zeros.
        {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
        // UTF-8 and the bytes above DEL pass unchanged.
        {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},
    };
    for (const auto& c : cases) EXPECT_EQ(base::quoted(c.in), c.out) << c.in;
}

}  // namespace
