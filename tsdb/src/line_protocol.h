// The line protocol: one point per line, "measurement,tag=v field=1,f2=2i timestamp_ms".
// A pure parser: all points of a text, or the message of the first failing line. Called by the
// write_lp operation of the tsdb command.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tsdb/src/model.h"

namespace tsdb::line_protocol {

// Every point in line order; lines without a timestamp get `now_ms`. Errors read
// "line {n}: {message}".
std::expected<std::vector<Point>, std::string> parse(std::string_view text, int64_t now_ms);

// Splits at unescaped `sep`; escapes stay in the pieces; at least one piece.
std::vector<std::string> split_escaped(std::string_view text, char sep);
// Drops each backslash and keeps the character after it.
std::string unescape(std::string_view text);
// "key=value" split at an unescaped "=" (both still escaped), or
// "expected key=value, got {text}".
std::expected<std::pair<std::string, std::string>, std::string> split_key_value(std::string_view text);

// A signed decimal integer: optional sign, one or more ASCII digits, within 64 bits.
std::optional<int64_t> parse_i64(std::string_view text);

}  // namespace tsdb::line_protocol
