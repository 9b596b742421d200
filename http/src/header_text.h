// Pieces of header values: optional white space (spaces and tabs) trimmed, and ASCII case folded,
// as header grammars compare tokens. Used by the parsers of Accept and Prefer.
#pragma once

#include <string>
#include <string_view>

namespace tavri::http {

inline std::string_view trim_ows(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
}

inline std::string ascii_lower(std::string_view t) {
    std::string out(t);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace tavri::http
