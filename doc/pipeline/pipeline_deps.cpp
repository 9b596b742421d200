/*
 * Forwards path access, index key conversion, date reading and point parsing to the document and
 * index code, so that the pipeline reaches them through one namespace. The last function goes the
 * other way and turns an index key back into a JSON value, with shortest_double_text from the
 * expression code giving the digits of floats. Nothing is kept between calls, and only set_path
 * changes an argument.
 */
#include "doc/pipeline/pipeline_deps.h"

#include "doc/common/document_path.h"
#include "doc/index/geo.h"

namespace tavri::pipeline::deps {

const base::Document* get_path(const base::Document& doc, std::string_view path) {
    return document::lookup_path(doc, path);
}

base::Document get_path_cloned(const base::Document& doc, std::string_view path) {
    return document::get_path_cloned(doc, path);
}

std::expected<void, std::string> set_path(base::Document& doc, std::string_view path, base::Document value) {
    return document::set_path(doc, path, std::move(value));
}

}  // namespace tavri::pipeline::deps

#include <cmath>
#include <date/date.h>

#include "doc/pipeline/pipeline_expr.h"
#include "doc/pipeline/pipeline_group.h"

namespace tavri::pipeline::deps {

IndexValue index_value_from_json(const base::Document& v) { return IndexValue::from_json(v); }

// Reduces the ordering that IndexValue::cmp returns to exactly -1, 0 or 1.
int index_value_cmp(const IndexValue& a, const IndexValue& b) {
    auto c = IndexValue::cmp(a, b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Lets the index classify the string and keeps only a DateTime result, so pipeline and index agree
// on which strings are dates.
std::optional<int64_t> date_millis_of_string(const std::string& s) {
    IndexValue v = IndexValue::from_str(s);
    if (v.kind() != IndexValue::Kind::DateTime) return std::nullopt;
    return v.as_date_time();
}

std::optional<std::pair<double, double>> parse_point(const base::Document& v) {
    auto p = geo::parse_point(v);
    if (!p) return std::nullopt;
    return std::pair{p->lon, p->lat};
}

}  // namespace tavri::pipeline::deps

namespace tavri::pipeline {

base::Document index_key_to_json(const deps::IndexValue& key) {
    using K = deps::IndexValue::Kind;
    switch (key.kind()) {
        case K::Null: return {};
        case K::Bool: return base::Document(key.as_bool());
        case K::Int: return base::Document::integer(key.as_int());
        case K::Float: {
            double d = key.as_float();
            // JSON has no infinity or NaN, so these become null.
            if (!std::isfinite(d)) return {};
            // The text of 1e20 is 1e+20, whose e already marks it as a float; a text such as 3
            // needs the suffix added below.
            std::string t = shortest_double_text(d);
            // Keep a float a float: 3.0 stays 3.0.
            if (t.find_first_of(".e") == std::string::npos) t += ".0";
            return base::Document::number_from_text(std::move(t));
        }
        case K::DateTime: {
            int64_t ms = key.as_date_time();
            // Rounds down for negative values by rounding the magnitude up: -1 gives (1 + 999) /
            // 1000 = 1, so secs is -1 and frac is 999. The days are formed the same way, which
            // keeps rem in 0..86399.
            int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
            int64_t frac = ms - secs * 1000;
            int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
            int64_t rem = secs - days * 86400;
            // Tested before the conversion to a civil date; the year test after it catches what
            // remains. Instants without a year in 0..9999 come back as plain milliseconds.
            if (days < -3652059 || days > 2932896) return base::Document::integer(ms);
            date::year_month_day ymd{date::sys_days{date::days{days}}};
            int y = static_cast<int>(ymd.year());
            if (y < 0 || y > 9999) return base::Document::integer(ms);
            // UTC is written as +00:00 here, whereas millis_text ends in Z.
            char buf[64];
            if (frac != 0)
                std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03d+00:00", y,
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                              static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60),
                              static_cast<int>(frac));
            else
                std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d+00:00", y,
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                              static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60));
            return base::Document(std::string(buf));
        }
        case K::String: return base::Document(key.as_string());
    }
    return {};
}

}  // namespace tavri::pipeline
