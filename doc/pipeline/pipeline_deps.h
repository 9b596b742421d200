// The few services of the collection and query modules that the pipeline uses, gathered in one
// place: path reads and writes on documents and the comparable key value of the indexes.
// Internal to the pipeline and full-text code.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/document.h"
#include "doc/index/index_value.h"
#include <utility>

namespace tavri::pipeline::deps {

// Value at a dotted path (objects by member, arrays only by decimal index); nullptr when absent.
const base::Document* get_path(const base::Document& doc, std::string_view path);

// Copy of the value at the path, or null when absent.
base::Document get_path_cloned(const base::Document& doc, std::string_view path);

// Writes `value` at the path, creating objects on the way; the refusal text when an array would
// grow past its bound.
std::expected<void, std::string> set_path(base::Document& doc, std::string_view path, base::Document value);

// Milliseconds of a date-shaped string (the index key's date reading); nothing otherwise.
std::optional<int64_t> date_millis_of_string(const std::string& s);

// A point (longitude, latitude in degrees) read from [lon, lat], a GeoJSON Point or an object with
// lon (or lng) and lat; nothing when the shape or range is wrong.
std::optional<std::pair<double, double>> parse_point(const base::Document& v);

// The comparable key value of the indexes and its total order.
using IndexValue = ::tavri::IndexValue;
IndexValue index_value_from_json(const base::Document& v);
// Negative, zero or positive as a is below, equal to or above b.
int index_value_cmp(const IndexValue& a, const IndexValue& b);

}  // namespace tavri::pipeline::deps
