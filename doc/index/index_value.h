// IndexValue: the one comparable, hashable key of the document engine.
//
// Every secondary index stores its keys as IndexValues, every filter comparison converts both
// sides to IndexValues, and range scans walk keys in this order. Classes order
// Null < Bool < numbers (Int and Float together) < DateTime < String.
//
// Callers: the filter compiler and evaluator (doc/index/query.h), every index, the pipeline.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/document.h"

namespace tavri {

class IndexValue {
public:
    // The variant number (also fed to the hash).
    enum class Kind : uint8_t { Null = 0, Bool = 1, Int = 2, Float = 3, DateTime = 4, String = 5 };

    IndexValue() noexcept : kind_(Kind::Null) {}
    static IndexValue null() { return IndexValue(); }
    static IndexValue boolean(bool b);
    static IndexValue integer(int64_t v);
    static IndexValue floating(double v);
    static IndexValue date_time(int64_t millis);
    // A plain String without date conversion (compact JSON texts, decoded file keys).
    static IndexValue string(std::string s);

    // One JSON value of a document. Integer literals in i64 range give Int, other finite numbers
    // Float, non-finite numbers Null, strings go through from_str, arrays and objects give the
    // String of their compact JSON text. Never fails.
    static IndexValue from_json(const base::Document& v);
    // A string: date-shaped texts that parse become DateTime, everything else String. Never fails.
    static IndexValue from_str(std::string_view s);

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_number() const { return kind_ == Kind::Int || kind_ == Kind::Float; }
    bool as_bool() const { return int_ != 0; }
    int64_t as_int() const { return int_; }
    double as_float() const { return float_; }
    int64_t as_date_time() const { return int_; }
    const std::string& as_string() const { return text_; }

    // The total order of the system. Never allocates.
    static std::strong_ordering cmp(const IndexValue& a, const IndexValue& b);
    friend bool operator==(const IndexValue& a, const IndexValue& b) { return cmp(a, b) == 0; }

    // Hash consistent with equality: Int and Float of equal value hash alike (a number hashes by
    // its f64 value), so hash-keyed maps keep one entry for 1 and 1.0.
    size_t hash() const;

    // The value as JSON (Int/Float as numbers, DateTime as milliseconds, String as string).
    base::Document to_json() const;

private:
    Kind kind_;
    union {
        int64_t int_ = 0;
        double float_;
    };
    std::string text_;
};

// Strict weak order for sorted index containers: IndexValue::cmp refined so that it is
// transitive. Numbers order by their f64 value first; Int and Float with the same f64 value then
// order Float first and Ints exactly. Values equal under cmp always lie in one run of this order
// (with the same f64 image), so equality and range reads scan that run and test with cmp.
// The order of the runs: IndexValue::cmp with numbers compared by their f64 image alone.
// Consistent with cmp across runs; values equal under cmp compare equal here.
int group_cmp(const IndexValue& a, const IndexValue& b);

// Probe of a sorted container at the start (or past the end) of the run of `value`.
struct GroupProbe {
    const IndexValue* value;
    bool at_end;
};

struct IndexKeyLess {
    using is_transparent = void;
    bool operator()(const IndexValue& a, const IndexValue& b) const;
    bool operator()(const IndexValue& a, const GroupProbe& p) const {
        int c = group_cmp(a, *p.value);
        return p.at_end ? c <= 0 : c < 0;
    }
    bool operator()(const GroupProbe& p, const IndexValue& a) const {
        int c = group_cmp(a, *p.value);
        return p.at_end ? c > 0 : c >= 0;
    }
};

struct IndexValueHash {
    size_t operator()(const IndexValue& v) const { return v.hash(); }
};

// Milliseconds since 1970 of a date-shaped text that parses in one of the accepted forms.
std::optional<int64_t> parse_date_millis(std::string_view s);

// The f64 image of a number value (an Int converted to nearest, ties to even).
double number_as_f64(const IndexValue& v);

}  // namespace tavri
