// Dotted paths inside a document: read, write and remove the value at a path such as
// address.city or items.3.price. Pure functions over a caller-held base::Document; nothing here
// touches storage.
//
// Callers: the index code (insert, unique checks, index builds) reads keys with get_path, which
// never enters arrays; the update operators and the aggregation pipeline read with lookup_path or
// get_path_cloned, which enter arrays by decimal index, write with set_path and remove with
// remove_path.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"

namespace tavri::document {

// Largest number of positions one write may add in front of the written index.
inline constexpr uint64_t kMaxArrayGap = 1499999;

// The segments of a path: split at every '.', empty segments kept ("" has one empty segment).
std::vector<std::string_view> split_path(std::string_view path);

// The array position a segment names: an optional '+' then one or more ASCII digits, value below
// 2^64. Nothing for anything else (empty, signs alone, '-', spaces, fractions, overflow).
std::optional<uint64_t> parse_index_segment(std::string_view segment);

// The value at the path walking objects only; an index segment never enters an array.
// Allocates nothing; nullptr when the walk leads nowhere.
const base::Document* get_path(const base::Document& doc, std::string_view path);

// The value at the path, entering objects by key and arrays by an in-range index segment.
const base::Document* lookup_path(const base::Document& doc, std::string_view path);
base::Document* lookup_path_mut(base::Document& doc, std::string_view path);

// Deep copy of what lookup_path finds; null when nothing is found (so missing and null look alike).
base::Document get_path_cloned(const base::Document& doc, std::string_view path);

// Writes `value` at the path, creating objects on the way and lengthening arrays with nulls.
// A write through a scalar, or with a non-index segment into an array, is dropped silently and
// reports success. The only refusal is an array gap above kMaxArrayGap, returned as the message
// "cannot write '{path}': index {index} would pad the array past 1500000 elements"; on refusal
// the document is unchanged.
std::expected<void, std::string> set_path(base::Document& doc, std::string_view path, base::Document value);

// Removes the value at the path. An object key is removed by moving the object's last member into
// its place; an array element becomes null (the array keeps its length). Never fails.
void remove_path(base::Document& doc, std::string_view path);

// JSON equality of the update operators and the change checks: same kind, numbers by identical
// decimal text, arrays element-wise in order, objects by the same keys with equal values in any
// order.
bool json_equal(const base::Document& a, const base::Document& b);

}  // namespace tavri::document
