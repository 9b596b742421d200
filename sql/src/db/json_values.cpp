// JSON parameters and results.
#include "sql/src/db/json_values.h"

#include <charconv>
#include <cmath>

#include "base/json.h"

namespace sql::json {

// Values come out in array order, so element i of the array becomes value i. A null pointer gives
// an empty list, but a pointer to a JSON null is not an array and is refused. The first bad
// element discards the values already converted.
std::expected<std::vector<Value>, std::string> params_from_json(const base::Document* params) {
    std::vector<Value> out;
    if (params == nullptr) return out;
    if (!params->is_array()) return std::unexpected(std::string("'params' must be an array"));
    out.reserve(params->as_array().size());
    for (const base::Document& d : params->as_array()) {
        switch (d.type()) {
            case base::Document::Type::Null: out.emplace_back(); break;
            case base::Document::Type::Bool: out.push_back(Value::boolean(d.as_bool())); break;
            case base::Document::Type::String: out.push_back(Value::text(d.as_string())); break;
            case base::Document::Type::Number: {
                std::string_view t = d.number_text();
                // An integer literal stays an integer only if it fits 64 signed bits; otherwise
                // control falls through to the double parse. So 9223372036854775807 binds as an
                // integer, and 9223372036854775808 as a real of about 9.22e18.
                if (d.is_integer_literal()) {
                    if (auto i = d.as_i64()) {
                        out.push_back(Value::integer(*i));
                        break;
                    }
                }
                double x = 0;
                auto r = std::from_chars(t.data(), t.data() + t.size(), x);
                // The end pointer must reach the end of the text, so a number parsed only in part
                // is not accepted.
                bool ok = r.ec == std::errc() && r.ptr == t.data() + t.size() && std::isfinite(x);
                if (!ok) {
                    // from_chars reports out of range for huge magnitudes; tiny ones underflow to 0.
                    auto f = d.as_f64();
                    // Separates the two out-of-range cases by size: 1e-400 is accepted when as_f64
                    // gives a finite value below 1, such as 0, while 1e400 fails this test and is
                    // reported as unsupported.
                    if (f && std::isfinite(*f) && r.ec == std::errc::result_out_of_range && std::fabs(*f) < 1) {
                        out.push_back(Value::real(*f));
                        break;
                    }
                    return std::unexpected("unsupported numeric parameter: " + std::string(t));
                }
                out.push_back(Value::real(x));
                break;
            }
            // A nested array or object ends up here, and its JSON text goes into the message.
            default: return std::unexpected("unsupported parameter type: " + base::to_json(d));
        }
    }
    return out;
}

// Several kinds share a JSON form, so the cell alone does not tell them apart: bytes arrive as
// base64 in a string like text, and a timestamp as a bare integer. The "types" list beside the
// rows carries the difference. A decimal passes through a double, which limits it to about 15 to
// 17 significant digits.
base::Document value_to_json(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return base::Document();
        case Value::Kind::Bytes: return base::Document(base64_encode(v.as_bytes()));
        case Value::Kind::Int:
        case Value::Kind::Timestamp: return base::Document::integer(v.as_int());
        case Value::Kind::Double: return base::Document::floating(v.as_double());
        case Value::Kind::Text: return base::Document(v.as_text());
        case Value::Kind::Bool: return base::Document(v.as_bool());
        case Value::Kind::Decimal: return base::Document::floating(v.as_decimal().to_f64());
    }
    return base::Document();
}

namespace {

// The kind of result shows in which keys the object has: columns, types and rows for a query,
// otherwise affected, ddl or transaction.
base::Document result_object(const StatementResult& r) {
    base::Object o;
    switch (r.kind) {
        case StatementResult::Kind::Rows: {
            base::Array cols;
            for (const auto& c : r.columns) cols.emplace_back(c);
            base::Array types;
            for (uint8_t t : r.types) {
                // Codes from kNoTypeCode upward name no SQL type and must not reach the cast; they
                // give a null entry, which keeps types aligned with the column positions.
                if (t < kNoTypeCode) {
                    types.emplace_back(std::string(sql_type_upper_name(static_cast<SqlType>(t))));
                } else {
                    types.emplace_back();
                }
            }
            base::Array rows;
            rows.reserve(r.rows.size());
            for (const Row& row : r.rows) {
                base::Array a;
                a.reserve(row.size());
                for (const Value& v : row) a.push_back(value_to_json(v));
                rows.emplace_back(std::move(a));
            }
            o.push_back_unchecked("columns", base::Document(std::move(cols)));
            o.push_back_unchecked("types", base::Document(std::move(types)));
            o.push_back_unchecked("rows", base::Document(std::move(rows)));
            break;
        }
        case StatementResult::Kind::Affected:
            o.push_back_unchecked("affected", base::Document::unsigned_integer(r.count));
            // The key is left out when there is no id, so a reader tests for its presence, not for
            // null.
            if (r.last_insert_id) o.push_back_unchecked("last_insert_id", base::Document::integer(*r.last_insert_id));
            break;
        case StatementResult::Kind::Ddl: o.push_back_unchecked("ddl", base::Document(true)); break;
        case StatementResult::Kind::Transaction: o.push_back_unchecked("transaction", base::Document(true)); break;
        case StatementResult::Kind::WithNotices: {
            // Notices wrap another result, so the inner one is rendered by recursion and returned
            // in place of o, keeping its usual shape with one extra key. Without an inner result
            // the answer is null, which has no place for notices, hence the object test.
            base::Document inner = r.inner ? result_object(*r.inner) : base::Document();
            if (inner.is_object() && !r.notices.empty()) {
                base::Array ns;
                for (const auto& n : r.notices) ns.emplace_back(n);
                inner.as_object().insert_or_assign("notices", base::Document(std::move(ns)));
            }
            return inner;
        }
    }
    return base::Document(std::move(o));
}

}  // namespace

// Entry i of the array answers result i, and an empty vector gives an empty array.
base::Document results_to_json(std::vector<StatementResult> results) {
    base::Array out;
    out.reserve(results.size());
    for (const StatementResult& r : results) out.push_back(result_object(r));
    return base::Document(std::move(out));
}

}  // namespace sql::json
