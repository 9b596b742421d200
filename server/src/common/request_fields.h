// Readers of request members shared by the command families: non-negative integers, string
// lists, float vectors, highlight settings and string maps. Pure functions over a member value
// (nullptr when the member is absent).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"

namespace tavri::server::fields {

// A number whose text is an optional '+' and decimal digits only, below 2^64.
std::optional<uint64_t> non_negative_integer(const base::Document* v);
// A string member's text; nothing for absent or non-string.
std::optional<std::string> string_member(const base::Document& request, std::string_view key);
// Every element a string, else nothing; [] gives an empty list.
std::optional<std::vector<std::string>> parse_string_list(const base::Document* v);
// Every element a finite number narrowed to f32, else nothing.
std::optional<std::vector<float>> parse_vector(const base::Document* v);

struct SnippetOptions {
    uint64_t snippet_chars = 80;
    uint64_t max_snippets = 3;
};
std::optional<SnippetOptions> parse_highlight(const base::Document* v);
// Entries whose value is a string.
std::map<std::string, std::string> string_map(const base::Document* v);

}  // namespace tavri::server::fields
