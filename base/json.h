// JSON text reading and writing for base::Document.
//
// The reader turns text into a Document keeping number literals and member order exactly; the
// compact writer produces the one canonical text form every file format and front end relies on
// (no whitespace, numbers as kept text, minimal escaping). Used by every engine and front end.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/document.h"

namespace base {

// A reader failure: the message and the 1-based line and column of the fault (0 when unknown).
struct JsonError {
    std::string message;
    size_t line = 0;
    size_t column = 0;
    // The message, plus " at line {line} column {column}" when line != 0.
    std::string text() const;
};

// Maximum nesting depth of arrays and objects accepted by parse_json.
inline constexpr size_t kJsonMaxDepth = 128;

// Parses exactly one JSON value. Nesting deeper than 128 is refused; only space, tab, LF and CR may
// follow the value; number literal text is kept verbatim; invalid UTF-8 is refused. Duplicate keys
// in one object: the last value wins, kept at the position of the first occurrence.
std::expected<Document, JsonError> parse_json(std::string_view text);

// Appends the compact JSON text: null/true/false, numbers as kept text, strings escaped with
// \" \\ \b \t \n \f \r and \u00xx for other controls (U+007F, '/', non-ASCII raw), no whitespace,
// members in insertion order.
void write_json(const Document& doc, std::string& out);

// The compact text as a new string.
std::string to_json(const Document& doc);

// Indented text (2 spaces per level, "key": value, empty containers as [] and {}).
std::string to_json_pretty(const Document& doc);

// Appends a quoted, escaped JSON string (same escaping as write_json).
void write_json_string(std::string_view s, std::string& out);

}  // namespace base
