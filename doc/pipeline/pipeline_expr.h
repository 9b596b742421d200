// Aggregation expressions: the compiled `PipelineExpr` tree, its compiler and evaluator, and the
// shared value conversions of the pipeline (double-to-number rule, text reading, instants, date
// bucket labels).
//
// Compiled once per stage by the stage parsers (pipeline stages, grouping, update pipelines,
// analytic stages) and evaluated once per document. Evaluation never fails: what cannot be
// computed is null.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"

namespace tavri::pipeline {

// The interval of a date bucket: n seconds (n > 0), one calendar month or one calendar year.
struct DateInterval {
    enum class Kind : uint8_t { Seconds, Month, Year };
    Kind kind = Kind::Seconds;
    uint64_t seconds = 0;  // only for Seconds

    static DateInterval of_seconds(uint64_t n) { return {Kind::Seconds, n}; }
    static DateInterval month() { return {Kind::Month, 0}; }
    static DateInterval year() { return {Kind::Year, 0}; }
    bool operator==(const DateInterval&) const = default;
};

struct DateParts {
    int32_t year = 0;
    uint32_t month = 0, day = 0, hour = 0, minute = 0, second = 0, day_of_week = 0;
};

// One node of a compiled expression. Nodes own their operands; a tree is immutable once built
// and may be evaluated by several threads at once.
struct PipelineExpr {
    enum class Kind : uint8_t {
        Literal, FieldPath, Add, Subtract, Multiply, Divide, Cond, IfNull, Concat, ToLower, ToUpper,
        Substr, Trim, Split, Year, Month, DayOfMonth, Hour, Minute, Second, DayOfWeek, Mod, Size,
        DateBucket,
    };
    Kind kind = Kind::Literal;
    base::Document literal;          // Literal
    std::string path;                // FieldPath
    std::vector<PipelineExpr> args;  // operands, in operand order
    DateInterval interval;           // DateBucket

    static PipelineExpr make_literal(base::Document v);
    static PipelineExpr make_field_path(std::string p);
    // The bucket label of the instant held at `operand` (built by the $dateHistogram parser).
    static PipelineExpr make_date_bucket(DateInterval iv, PipelineExpr operand);
};

// Compiles one expression; the only error is InvalidPipeline with the exact message.
std::expected<PipelineExpr, EngineError> compile_expression(const base::Document& spec);

// Evaluates against `doc` (only read). Never fails; what cannot be computed is null.
base::Document eval_expression(const PipelineExpr& expr, const base::Document& doc);

// Text reading used by the string operators: nothing for null, the stored text of numbers,
// compact JSON of arrays and objects.
std::optional<std::string> value_to_text(const base::Document& v);

// Date parts read positionally from a date-shaped string; nothing for anything else.
std::optional<DateParts> date_parts(const base::Document& v);

// Milliseconds since 1970-01-01 UTC of a number or a date-shaped string; nothing otherwise.
std::optional<int64_t> value_to_millis(const base::Document& v);

// UTC start of the bucket holding `millis`, formatted "%Y-%m-%dT%H:%M:%SZ"; nothing when out of
// the calendar range.
std::optional<std::string> date_bucket_label(int64_t millis, const DateInterval& interval);

// The double-to-number rule of every computed number: integral values within 2^63 as integer
// text (saturating), non-finite values as null, others as shortest round-trip text.
base::Document number_from_f64(double x);

// Shortest round-trip text of a finite double in the notation of number_from_f64 (plain for
// decimal exponents -5..15, otherwise d.ddde+XX), without the integer step.
std::string shortest_double_text(double x);

// The finite double a JSON number's text reads as; nothing for non-numbers and overflow.
std::optional<double> numeric_reading(const base::Document& v);

// Truthiness used by $cond.
bool is_truthy(const base::Document& v);

}  // namespace tavri::pipeline
