// Reads of the stored binary document form without decoding the whole document: the value at a
// dotted path, its number, its index key and its JSON value, and a check that a payload decodes.
// Paths are followed as the pipeline follows them in a decoded document (objects by member name,
// arrays by a decimal index segment).
//
// Callers: the payload grouping of GroupTable (doc/pipeline/pipeline_group.cpp) during the streaming
// store scan, and the text-index build over stored payloads. Pure functions over borrowed bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/document.h"
#include "doc/index/index_value.h"

namespace tavri::pipeline {

// One value found inside a payload: its entry word and its bytes (borrowed from the payload).
struct RawValue {
    uint32_t word = 0;
    std::string_view data;
};

// The payload is in the binary form (not empty, not JSON text starting with '{' or '[').
bool is_binary_payload(std::string_view payload);

// The payload decodes (doc_codec::decode succeeds on it); checks the layout without building it.
bool binary_payload_valid(std::string_view payload);

// The raw value at the path, or nothing. The payload must be valid.
std::optional<RawValue> raw_value_at_path(std::string_view payload, std::string_view path);

// The raw value at a path of object member names only (arrays are never entered), or nothing.
// The payload must be valid.
std::optional<RawValue> raw_member_at_path(std::string_view payload, std::string_view path);

// Calls `visit` with each element of a raw array, in order; nothing for other values.
void raw_for_each_element(const RawValue& array, const std::function<void(const RawValue&)>& visit);

// The JSON value of a raw value (as decoding the payload would give it); null when undecodable.
base::Document raw_value_or_null(const RawValue& v);

// The value at the path as a double: a number whose text reads as a finite double; nothing for
// missing, null, strings, booleans, containers and non-finite numbers.
std::optional<double> raw_number_at_path(std::string_view payload, std::string_view path);
// The same reading of one raw value.
std::optional<double> raw_number(const RawValue& v);

// The kind of a raw value's entry: 0 null, 1 string, 2 number, 3 false, 4 true, 5 container.
inline unsigned raw_kind(const RawValue& v) { return (v.word >> 28) & 7; }

// The IndexValue of a raw value; nothing when it cannot be decoded.
std::optional<IndexValue> raw_index_value(const RawValue& v);

}  // namespace tavri::pipeline
