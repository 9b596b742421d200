// Procedure-argument coercion.
#include "sql/src/db/proc_args.h"

#include "sql/src/value/cast.h"
#include "sql/src/value/literal.h"

namespace sql::executor {

namespace {

std::unexpected<SqlError> proc_arg_fail(std::string m) {
    return std::unexpected(SqlError::make(SqlErrorKind::Evaluation, std::move(m)));
}

std::string param(std::string_view name) { return "parameter " + quoted_name(name); }

}  // namespace

SqlResult<Value> coerce_procedure_arg(Value v, SqlType declared, std::string_view name) {
    using K = Value::Kind;
    const K k = v.kind();
    if (k == K::Null) return v;
    switch (declared) {
        case SqlType::Int:
            if (k == K::Int) return v;
            break;
        case SqlType::Double:
            if (k == K::Double) return v;
            if (k == K::Int) return Value::real(static_cast<double>(v.as_int()));
            if (k == K::Decimal) {
                const Decimal& d = v.as_decimal();
                if (d.scale == 0) return Value::real(static_cast<double>(d.mantissa));
                return Value::real(static_cast<double>(d.mantissa) / static_cast<double>(pow10_saturating(d.scale)));
            }
            break;
        case SqlType::Text:
            if (k == K::Text) return v;
            break;
        case SqlType::Bool:
            if (k == K::Bool) return v;
            break;
        case SqlType::Timestamp:
            if (k == K::Timestamp) return v;
            if (k == K::Int) return Value::timestamp(v.as_int());
            if (k == K::Text) {
                auto t = parser::parse_timestamp_literal(v.as_text());
                if (!t) return proc_arg_fail(param(name) + ": invalid TIMESTAMP " + quoted_name(v.as_text()));
                return Value::timestamp(*t);
            }
            break;
        case SqlType::Blob:
            if (k == K::Bytes) return v;
            if (k == K::Text) {
                auto b = base64_decode(v.as_text());
                if (!b) return proc_arg_fail(param(name) + ": invalid base64 for BLOB");
                return Value::bytes(std::move(*b));
            }
            break;
        case SqlType::Decimal:
            if (k == K::Decimal) return v;
            if (k == K::Int) return Value::decimal(Decimal{v.as_int(), 0});
            if (k == K::Double) {
                std::string text = double_text(v.as_double());
                auto d = Decimal::parse(text);
                if (!d) return proc_arg_fail(param(name) + ": cannot convert " + text + " to DECIMAL");
                return Value::decimal(*d);
            }
            if (k == K::Text) {
                auto d = Decimal::parse(v.as_text());
                if (!d) return proc_arg_fail(param(name) + ": invalid DECIMAL " + quoted_name(v.as_text()));
                return Value::decimal(*d);
            }
            break;
    }
    return proc_arg_fail(param(name) + " expects " + std::string(sql_type_variant_name(declared)) + ", got " + v.debug());
}

}  // namespace sql::executor
