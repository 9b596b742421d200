/*
 * Turns request members into typed values, treating an absent member and one of the wrong type
 * alike. The list and vector readers are all-or-nothing: one bad element voids the result.
 * parse_highlight and string_map are lenient instead, passing over the parts they cannot use.
 */
#include "server/src/common/request_fields.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tavri::server::fields {

std::optional<uint64_t> non_negative_integer(const base::Document* v) {
    if (v == nullptr || !v->is_number()) return std::nullopt;
    std::string_view t = v->number_text();
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    // The text is judged, not the value: "1.0", "1e3" and "-0" are numbers but are refused here,
    // while "+7" has already lost its sign and gives 7.
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t out = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), out);
    // Digits alone can still be too large: 18446744073709551616 is 2^64 and makes from_chars
    // report out of range.
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return out;
}

std::optional<std::string> string_member(const base::Document& request, std::string_view key) {
    const auto* v = request.get(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
}

std::optional<std::vector<std::string>> parse_string_list(const base::Document* v) {
    if (v == nullptr || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : v->as_array()) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.as_string());
    }
    return out;
}

std::optional<std::vector<float>> parse_vector(const base::Document* v) {
    if (v == nullptr || !v->is_array()) return std::nullopt;
    std::vector<float> out;
    for (const auto& e : v->as_array()) {
        auto f = e.as_f64();
        if (!e.is_number() || !f || !std::isfinite(*f)) return std::nullopt;
        out.push_back(static_cast<float>(*f));
    }
    return out;
}

std::optional<SnippetOptions> parse_highlight(const base::Document* v) {
    if (v == nullptr) return std::nullopt;
    // true asks for the default settings; false gives the same answer as an absent member.
    if (v->is_bool()) return v->as_bool() ? std::optional<SnippetOptions>(SnippetOptions{}) : std::nullopt;
    if (!v->is_object()) return std::nullopt;
    SnippetOptions o;
    // A setting of the wrong form keeps its default without an error: snippet_chars -5 with
    // max_snippets 2 gives 80 and 2.
    if (auto n = non_negative_integer(v->get("snippet_chars"))) o.snippet_chars = *n;
    if (auto n = non_negative_integer(v->get("max_snippets"))) o.max_snippets = *n;
    return o;
}

std::map<std::string, std::string> string_map(const base::Document* v) {
    std::map<std::string, std::string> out;
    if (v == nullptr || !v->is_object()) return out;
    for (const auto& [k, e] : v->as_object())
        if (e.is_string()) out[k] = e.as_string();
    return out;
}

}  // namespace tavri::server::fields
