// The one tokenizer of full-text search: Unicode lower-casing, accent folding, splitting into runs
// of word characters, dropping one-byte runs and stop words (English and Turkish lists), and
// Snowball stemming in the configured language. Both text indexes, their queries and the
// snippet builder use it, so a query term matches a document term exactly when both come out
// the same. Safe to call from any thread (each thread has its own stemmer).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavri::fts {

// Tokens of `text` in text order, duplicates kept. Never fails.
std::vector<std::string> tokenize(std::string_view text);
// The words of `text` that become tokens, before stemming: lower-cased, folded, at least two
// bytes and not stop words, in text order. `buffer` holds the folded text the views point into;
// both outputs are overwritten. tokenize(text)[i] is stem(words[i]).
void words(std::string_view text, std::string& buffer, std::vector<std::string_view>& out);
// Unicode default lower-case mapping (full, with the final-sigma rule).
std::string lowercase(std::string_view text);
// The accent folding table applied to every code point.
std::string fold_accents(std::string_view text);
// True when the (lower-cased, folded) word is on the English or Turkish list.
bool is_stop_word(std::string_view word);
// The configured Snowball stemmer applied to one word.
std::string stem(std::string_view word);
// True for a word character: ASCII letter or digit, or a non-ASCII alphabetic or numeric character.
bool is_word_char(char32_t cp);

// Decodes one UTF-8 code point at `i` (an invalid byte reads as U+FFFD), advancing `i`.
char32_t next_code_point(std::string_view s, size_t& i);

}  // namespace tavri::fts
