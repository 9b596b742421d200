/*
 * Checks the tokenizer and the settings helpers by calling them directly on short literal inputs.
 * The tokenizer cases follow a text through splitting, lower-casing, accent folding, the stop word
 * and length tests and stemming; the settings cases cover language names, number parsing and the
 * startup line.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "doc/fts/fts_settings.h"
#include "doc/fts/fts_tokenizer.h"

using tavri::fts::tokenize;
using Tokens = std::vector<std::string>;

TEST(FtsTokenizer, EmptyAndWordlessTextsGiveNothing) {
    EXPECT_TRUE(tokenize("").empty());
    EXPECT_TRUE(tokenize("  ,;-- !! ").empty());
}

TEST(FtsTokenizer, StopWordsShortRunsAndStemming) {
    // "the" is a stop word, "s" too short, "cat" stemmed.
    EXPECT_EQ(tokenize("The Cat's"), (Tokens{"cat"}));
    // The hyphen splits the text, and the one-byte run "e" is dropped like the "s" above.
    EXPECT_EQ(tokenize("e-mail"), (Tokens{"mail"}));
    EXPECT_EQ(tokenize("running runs"), (Tokens{"run", "run"}));
    EXPECT_EQ(tokenize("2024"), (Tokens{"2024"}));
    // Duplicates are kept, in text order.
    EXPECT_EQ(tokenize("fox dog fox"), (Tokens{"fox", "dog", "fox"}));
}

TEST(FtsTokenizer, LowercasesAndFoldsBeforeStopWords) {
    // Turkish stop words after lower-casing and folding, whatever the language.
    EXPECT_TRUE(tokenize("için ÖNCE").empty());
    EXPECT_EQ(tavri::fts::fold_accents(tavri::fts::lowercase("Ünïcödé")), "unicode");
    // The expected token goes through stem too, so this case checks folding and not what the
    // stemmer makes of the word.
    EXPECT_EQ(tokenize("Ünïcödé"), (Tokens{tavri::fts::stem("unicode")}));
    // ß is two bytes and survives the length test; æ is not folded.
    EXPECT_EQ(tavri::fts::fold_accents("æøß"), "æøß");
    EXPECT_EQ(tokenize("ß").size(), 1u);
    // Final sigma on lower-casing.
    EXPECT_EQ(tavri::fts::lowercase("ΟΔΟΣ"), "οδος");
}

TEST(FtsTokenizer, WordCharacters) {
    EXPECT_TRUE(tavri::fts::is_word_char(U'a'));
    EXPECT_TRUE(tavri::fts::is_word_char(U'\u0661'));  // Arabic-Indic digit one (Nd)
    EXPECT_TRUE(tavri::fts::is_word_char(U'\u2167'));  // Roman numeral eight (Nl)
    EXPECT_TRUE(tavri::fts::is_word_char(U'\u00B2'));  // superscript two (No)
    EXPECT_FALSE(tavri::fts::is_word_char(U'_'));
    EXPECT_FALSE(tavri::fts::is_word_char(U'\u2014'));
}

TEST(FtsSettings, LanguageMapping) {
    using tavri::fts::Language;
    using tavri::fts::stemmer_language;
    struct Case { const char* in; Language want; };
    // Blanks around the name and letter case make no difference. Unrecognised codes fall back to
    // English: "ger" gives German but "deu" does not.
    const Case cases[] = {
        {"  German\t", Language::German}, {"de", Language::German},  {"ger", Language::German},
        {"deu", Language::English},       {"gre", Language::English}, {"el", Language::Greek},
        {"TR", Language::Turkish},        {"", Language::English},    {"eng", Language::English},
    };
    for (const auto& c : cases) EXPECT_EQ(stemmer_language(c.in), c.want) << c.in;
    EXPECT_EQ(stemmer_language(std::nullopt), Language::English);
}

TEST(FtsSettings, NumberParsing) {
    using tavri::fts::parse_float;
    using tavri::fts::parse_unsigned;
    EXPECT_EQ(parse_unsigned("+300"), 300u);
    EXPECT_FALSE(parse_unsigned("-5"));
    EXPECT_FALSE(parse_unsigned("+"));
    EXPECT_FALSE(parse_unsigned(" 5"));
    // These 21 digits exceed the largest 64-bit value, which has 20; overflow gives nothing, not a
    // wrapped or clamped number.
    EXPECT_FALSE(parse_unsigned("123456789012345678901"));
    EXPECT_EQ(parse_float("2"), 2.0);
    EXPECT_FALSE(parse_float(" 1.5"));
    // Infinity parses, so a caller that needs a finite number has to check for it.
    EXPECT_TRUE(std::isinf(*parse_float("inf")));
}

// The variable is cleared first, so a value set in the shell that runs the tests cannot change the
// line.
TEST(FtsSettings, StartupLineDefaults) {
    ::unsetenv("TAVRI_FTS_LANG");
    EXPECT_EQ(tavri::fts::startup_line(), "FTS: lang=english k1=1.2 b=0.75 (BM25)");
}
