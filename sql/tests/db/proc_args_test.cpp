/*
 * Checks how a procedure argument is converted to its parameter's declared type, through tables of
 * cases run against coerce_procedure_arg. One table pairs inputs with the value expected back, the
 * other with the exact error text. A successful result is compared by value, a refusal by its
 * whole message, so rewording an error breaks these tests.
 */
#include "sql/src/db/proc_args.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sql::executor {
namespace {

TEST(ProcedureArgs, Conversions) {
    struct Case {
        Value in;
        SqlType to;
        Value want;
    };
    // Decimal holds a mantissa and a scale, so 1990 with scale 2 is 19.90. The double 0.1 must
    // become mantissa 1, scale 1, not its long binary expansion. Timestamps count milliseconds:
    // one second past the epoch is 1000.
    std::vector<Case> cases = {
        {Value::integer(5), SqlType::Double, Value::real(5.0)},
        {Value::integer(5), SqlType::Decimal, Value::decimal(Decimal{5, 0})},
        {Value::integer(5), SqlType::Timestamp, Value::timestamp(5)},
        {Value::real(0.1), SqlType::Decimal, Value::decimal(Decimal{1, 1})},
        {Value::real(100.0), SqlType::Decimal, Value::decimal(Decimal{100, 0})},
        {Value::decimal(Decimal{1990, 2}), SqlType::Double, Value::real(19.9)},
        {Value::text("QUJD=="), SqlType::Blob, Value::bytes("ABC")},
        {Value::text("1.25"), SqlType::Decimal, Value::decimal(Decimal{125, 2})},
        {Value::text("1970-01-01 00:00:01"), SqlType::Timestamp, Value::timestamp(1000)},
    };
    for (const auto& c : cases) {
        auto r = coerce_procedure_arg(c.in, c.to, "p");
        ASSERT_TRUE(r.has_value()) << c.in.debug() << ": " << r.error().message();
        EXPECT_TRUE(r->same_as(c.want)) << c.in.debug() << " -> " << r->debug();
    }
    // NULL stays NULL for each type code from 0 to 6; a type numbered higher needs the bound
    // raised.
    for (int t = 0; t < 7; ++t) EXPECT_TRUE(coerce_procedure_arg(Value(), static_cast<SqlType>(t), "p")->is_null());
}

TEST(ProcedureArgs, Refusals) {
    struct Case {
        Value in;
        SqlType to;
        std::string name;
        std::string message;
    };
    // "expects ..., got ..." reports a kind with no conversion, even the whole number 2.0 for Int;
    // the other wording reports content that fails to convert.
    std::vector<Case> cases = {
        {Value::text("abc"), SqlType::Int, "a", "parameter \"a\" expects Int, got Text(\"abc\")"},
        {Value::real(2.0), SqlType::Int, "a", "parameter \"a\" expects Int, got Double(2.0)"},
        {Value::boolean(true), SqlType::Text, "a", "parameter \"a\" expects Text, got Bool(true)"},
        {Value::timestamp(1), SqlType::Int, "a", "parameter \"a\" expects Int, got Timestamp(1)"},
        {Value::real(std::nan("")), SqlType::Decimal, "d", "parameter \"d\": cannot convert NaN to DECIMAL"},
        {Value::text("no"), SqlType::Timestamp, "t", "parameter \"t\": invalid TIMESTAMP \"no\""},
        {Value::text("QU JD"), SqlType::Blob, "b", "parameter \"b\": invalid base64 for BLOB"},
        {Value::text("QUJD\n"), SqlType::Blob, "b", "parameter \"b\": invalid base64 for BLOB"},
        {Value::text("1.2.3"), SqlType::Decimal, "d", "parameter \"d\": invalid DECIMAL \"1.2.3\""},
        {Value::integer(1), SqlType::Text, "we\"ird", "parameter \"we\\\"ird\" expects Text, got Int(1)"},
    };
    for (const auto& c : cases) {
        auto r = coerce_procedure_arg(c.in, c.to, c.name);
        ASSERT_FALSE(r.has_value()) << c.in.debug();
        // The table leaves out the prefix that message() puts before evaluation errors.
        EXPECT_EQ(r.error().message(), "evaluation error: " + c.message);
    }
}

}  // namespace
}  // namespace sql::executor
