// The readers of the catalog and log records, written once for both JSON readers of
// json_reader.h. Private to catalog_json.cpp and wal_record.cpp.
#pragma once

#include <charconv>
#include <cmath>
#include <span>

#include "sql/src/catalog/catalog.h"
#include "sql/src/catalog/json_reader.h"

namespace sql::records {

// Evaluates the expression once and, on failure, returns its error from the enclosing function or
// lambda; a success value is dropped. The do/while wrapper makes it a single statement, which lets
// callers write it under an unbraced if, as in `if (more) SQL_TRY(s.refuse_surplus())`.
#define SQL_TRY(expr)                                              \
    do {                                                           \
        auto sql_try_r_ = (expr);                                  \
        if (!sql_try_r_) return std::unexpected(sql_try_r_.error()); \
    } while (0)

// Expands to several statements that declare both `var` and its `_r_` holder in the caller's
// scope, so it cannot stand under an unbraced if, and a name can be used once per scope. This is
// also why switch cases that use it have their own braces: a later case label must not jump over
// the declarations. The value is moved out of the result.
#define SQL_TRY_ASSIGN(var, expr)                                   \
    auto var##_r_ = (expr);                                          \
    if (!var##_r_) return std::unexpected(std::move(var##_r_.error())); \
    auto var = std::move(*var##_r_)

// Words the list of accepted names for a refusal by its length: two names give "`sql` or `zefra`",
// three give "one of `NoAction`, `Cascade`, `SetNull`".
inline std::string expected_names(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() == 1) return "`" + std::string(names[0]) + "`";
    if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    out = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

template <class S>
JResult<JKind> kind(S& s) {
    return s.peek();
}

template <class S>
JResult<std::string> r_string(S& s) {
    return s.string();
}

template <class S>
JResult<bool> r_bool(S& s) {
    SQL_TRY_ASSIGN(k, s.peek());
    if (k != JKind::Bool) return std::unexpected(s.invalid_type("a boolean"));
    return s.boolean();
}

// An integer within [lo, hi]; `tname` names the type in refusals ("u8", "u32", "i64", "u64").
template <class T, class S>
JResult<T> r_int(S& s, std::string_view tname, i128 lo, i128 hi) {
    SQL_TRY_ASSIGN(k, s.peek());
    if (k != JKind::Number) return std::unexpected(s.invalid_type(tname));
    SQL_TRY_ASSIGN(n, s.number());
    // Words the refusal: a reader with kText quotes the literal and the expected type, the other
    // kind says just "invalid number". The flag separates an integer outside the range (true) from
    // a literal that is not an integer at all (false).
    auto refuse = [&](bool as_value) -> JsonReadError {
        if constexpr (!S::kText) return s.error("invalid number");
        if (as_value) return s.error("invalid value: integer `" + n.text + "`, expected " + std::string(tname));
        return s.error("invalid type: floating point `" + n.text + "`, expected " + std::string(tname));
    };
    // A number the reader does not mark as an integer is refused here, never rounded or truncated.
    if (!n.integer) return std::unexpected(refuse(false));
    std::string_view t = n.text;
    bool neg = !t.empty() && t[0] == '-';
    if (neg) t.remove_prefix(1);
    // The magnitude is built in 128 bits without its sign, so that the i64 minimum, whose
    // magnitude is one above the i64 maximum, and the u64 maximum both fit before the range check.
    // For a u8, "256" runs through 2, 25 and 256, and is then refused against the upper bound 255.
    u128 mag = 0;
    for (char c : t) {
        mag = mag * 10 + static_cast<u128>(c - '0');
        // Checked after each digit: the value entering a step is at most 2^100, so times ten plus
        // a digit stays far below 2^127. A literal of any length therefore neither wraps around
        // nor breaks the signed conversion below.
        if (mag > (static_cast<u128>(1) << 100)) return std::unexpected(refuse(true));
    }
    i128 v = neg ? -static_cast<i128>(mag) : static_cast<i128>(mag);
    if (v < lo || v > hi) return std::unexpected(refuse(true));
    // The cast loses nothing as long as the caller's lo and hi lie within T.
    return static_cast<T>(v);
}

template <class S>
JResult<int64_t> r_i64(S& s) {
    return r_int<int64_t>(s, "i64", INT64_MIN, INT64_MAX);
}

template <class S>
JResult<uint64_t> r_u64(S& s) {
    return r_int<uint64_t>(s, "u64", 0, static_cast<i128>(UINT64_MAX));
}

template <class S>
JResult<double> r_f64(S& s) {
    SQL_TRY_ASSIGN(k, s.peek());
    if (k != JKind::Number) return std::unexpected(s.invalid_type("f64"));
    // The integer flag is not consulted, so a whole number such as 3 is accepted as a double too.
    SQL_TRY_ASSIGN(n, s.number());
    double x = 0;
    auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), x);
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero (of the literal's sign); overflow has no double.
        bool tiny = false;
        // from_chars reports overflow and underflow with the same code, so the exponent's sign
        // tells them apart: 1e-400 contains "e-" and becomes 0.0, -1e-400 becomes -0.0, and 1e400
        // is refused.
        for (char c : n.text) {
            if (c == 'e' || c == 'E') {
                tiny = n.text.find("e-") != std::string::npos || n.text.find("E-") != std::string::npos;
                break;
            }
        }
        if (!tiny) return std::unexpected(s.error("number out of range"));
        return n.text[0] == '-' ? -0.0 : 0.0;
    }
    // from_chars can also parse spellings of infinity and NaN, hence the finiteness test next to
    // the error code.
    if (r.ec != std::errc() || !std::isfinite(x)) return std::unexpected(s.error("number out of range"));
    return x;
}

// An enumeration value: its name as a string, or a one-member object {name: null}.
template <class S>
JResult<size_t> r_variant(S& s, std::span<const std::string_view> names) {
    // The result is the position of the name in `names`, and callers cast it straight to an
    // enumeration. The order of each name table is therefore part of the format's meaning:
    // reordering one would silently change what stored names map to. Names are compared exactly,
    // including case.
    SQL_TRY_ASSIGN(k, s.peek());
    std::string name;
    if (k == JKind::String) {
        SQL_TRY_ASSIGN(n, s.string());
        name = std::move(n);
    } else if (k == JKind::Object) {
        // A reader without kText can tell the member count up front and refuses here, before
        // entering the object. For a text reader a second member shows up only at the next_key
        // call after the null.
        if constexpr (!S::kText) {
            if (s.next_size() != 1) return std::unexpected(s.error("invalid value: map, expected map with a single key"));
        }
        SQL_TRY(s.begin_object());
        SQL_TRY_ASSIGN(key, s.next_key());
        if (!key) return std::unexpected(s.error("expected value"));
        name = std::move(*key);
        SQL_TRY_ASSIGN(vk, s.peek());
        if (vk != JKind::Null) return std::unexpected(s.invalid_type("unit variant"));
        SQL_TRY(s.null());
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                // The object has to be read to its end before returning, both to refuse a second
                // member and to leave the reader after the object, where the caller goes on.
                SQL_TRY_ASSIGN(more, s.next_key());
                if (more) return std::unexpected(s.error("expected value"));
                return i;
            }
        }
        return std::unexpected(s.error("unknown variant `" + name + "`, expected " + expected_names(names)));
    } else {
        if constexpr (S::kText) {
            return std::unexpected(s.error("expected value"));
        } else {
            return std::unexpected(s.invalid_type("string or map"));
        }
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return std::unexpected(s.error("unknown variant `" + name + "`, expected " + expected_names(names)));
}

// A record as an object of fields (any order, unknown keys skipped, duplicates refused) or as an
// array of the field values in order (at least `min_array`). `field(i)` reads field i's value.
template <class S, class F>
JResult<std::vector<bool>> r_struct(S& s, std::string_view what, std::span<const std::string_view> names,
                                    size_t min_array, F&& field) {
    // Records which fields were present, by their position in `names`. It is the return value,
    // because r_struct itself does not know which fields are mandatory; callers hand it to
    // r_required.
    std::vector<bool> seen(names.size(), false);
    SQL_TRY_ASSIGN(k, s.peek());
    if (k == JKind::Object) {
        SQL_TRY(s.begin_object());
        while (true) {
            SQL_TRY_ASSIGN(key, s.next_key());
            if (!key) break;
            // names.size() stands for "no such field", being one past the last valid index.
            size_t idx = names.size();
            for (size_t i = 0; i < names.size(); ++i) {
                if (names[i] == *key) {
                    idx = i;
                    break;
                }
            }
            if (idx == names.size()) {
                // The unknown key's value still has to be consumed, or the next next_key call
                // would not stand at a key.
                SQL_TRY(s.skip());
                continue;
            }
            // Tested before the value is read, so a repeated field never reaches the callback and
            // cannot overwrite the first value.
            if (seen[idx]) return std::unexpected(s.error("duplicate field `" + *key + "`"));
            seen[idx] = true;
            SQL_TRY(field(idx));
        }
        return seen;
    }
    if (k == JKind::Array) {
        SQL_TRY(s.begin_array());
        size_t i = 0;
        while (true) {
            SQL_TRY_ASSIGN(more, s.next_element());
            if (!more) break;
            // Has to come before field(i) and seen[i]: index names.size() has no slot in `seen`,
            // and a callback's default case would take it for the last field.
            if (i == names.size()) {
                SQL_TRY(s.refuse_surplus());
            }
            SQL_TRY(field(i));
            seen[i] = true;
            ++i;
        }
        // Trailing fields may be left out of the array form down to min_array. For a column,
        // ["id", "int"] is complete with two elements, while ["id"] is refused with "invalid
        // length 1, expected struct Column with 12 elements".
        if (i < min_array) {
            return std::unexpected(s.error("invalid length " + std::to_string(i) + ", expected " + std::string(what) +
                                           " with " + std::to_string(names.size()) + " elements"));
        }
        return seen;
    }
    return std::unexpected(s.invalid_type(what));
}

// The first required field not seen, as "missing field `{}`".
template <class S>
JResult<void> r_required(S& s, const std::vector<bool>& seen, std::span<const std::string_view> names,
                         size_t required) {
    // Looks at just the first `required` names, so each field table has to list its mandatory
    // fields before the optional ones. The error names the first gap in table order, whatever
    // order the input used.
    for (size_t i = 0; i < required && i < names.size(); ++i) {
        if (!seen[i]) return std::unexpected(s.error("missing field `" + std::string(names[i]) + "`"));
    }
    return {};
}

// Drives an array: `element` is called once per element and has to consume exactly that one value.
// The first error ends the loop; whatever the callback has already stored stays in the caller's
// local variable, which the caller then abandons by returning the error.
template <class S, class F>
JResult<void> r_list(S& s, F&& element) {
    SQL_TRY_ASSIGN(k, s.peek());
    if (k != JKind::Array) return std::unexpected(s.invalid_type("a sequence"));
    SQL_TRY(s.begin_array());
    while (true) {
        SQL_TRY_ASSIGN(more, s.next_element());
        if (!more) return {};
        SQL_TRY(element());
    }
}

// A name-keyed map: a later entry of the same name replaces the earlier one.
template <class S, class F>
JResult<void> r_map(S& s, F&& entry) {
    SQL_TRY_ASSIGN(k, s.peek());
    if (k != JKind::Object) return std::unexpected(s.invalid_type("a map"));
    SQL_TRY(s.begin_object());
    while (true) {
        SQL_TRY_ASSIGN(key, s.next_key());
        if (!key) return {};
        // The callback has to consume the entry's value. The replacing of an earlier entry happens
        // in the callbacks, which assign through operator[]; an insert or emplace there would keep
        // the first entry instead. Record fields behave differently, since r_struct refuses a
        // repeated one.
        SQL_TRY(entry(std::move(*key)));
    }
}

// Positions are cast to Value::Kind, so this order has to match that enumeration: "int" is at
// position 2 and is read as the kind numbered 2. The three tables below are bound in the same way
// to SqlType, ForeignKeyAction and ProcedureLanguage.
inline constexpr std::string_view kValueTags[] = {"null", "bytes", "int", "double", "text", "bool", "timestamp",
                                                  "decimal"};
inline constexpr std::string_view kTypeNames[] = {"int", "double", "text", "bool", "timestamp", "blob", "decimal"};
inline constexpr std::string_view kActionNames[] = {"NoAction", "Cascade", "SetNull"};
inline constexpr std::string_view kLanguageNames[] = {"sql", "zefra"};

template <class S>
JResult<SqlType> r_sql_type(S& s) {
    SQL_TRY_ASSIGN(i, r_variant(s, kTypeNames));
    return static_cast<SqlType>(i);
}

// Declared ahead because r_value calls it and is defined first.
template <class S>
JResult<Value> r_content(S& s, Value::Kind tag);

// A value: {"t": tag, "v": content} (either order; "v" left out for null) or [tag, content].
template <class S>
JResult<Value> r_value(S& s) {
    SQL_TRY_ASSIGN(k, s.peek());
    if (k == JKind::Object) {
        SQL_TRY(s.begin_object());
        std::optional<Value::Kind> tag;
        std::optional<Value> value;
        // Content that arrives before its tag, which cannot be decoded yet. For {"v": 5, "t":
        // "int"} the 5 is kept here as a document, and once "t" is read it goes through r_content
        // with the Int kind.
        std::optional<base::Document> held;
        bool have_v = false;
        while (true) {
            SQL_TRY_ASSIGN(key, s.next_key());
            if (!key) break;
            if (*key == "t") {
                if (tag) return std::unexpected(s.error("duplicate field `t`"));
                SQL_TRY_ASSIGN(t, r_variant(s, kValueTags));
                tag = static_cast<Value::Kind>(t);
                if (held) {
                    JsonValueReader inner(*held);
                    auto v = r_content(inner, *tag);
                    // The inner reader walks the held document rather than the input, so its error
                    // is passed through the outer reader's locate before it is returned.
                    if (!v) return std::unexpected(s.locate(std::move(v.error())));
                    value = std::move(*v);
                    held.reset();
                }
            } else if (*key == "v") {
                // Needs a flag of its own: while the content waits in `held`, `value` is still
                // empty and could not reveal a repeated "v".
                if (have_v) return std::unexpected(s.error("duplicate field `v`"));
                have_v = true;
                if (tag) {
                    SQL_TRY_ASSIGN(v, r_content(s, *tag));
                    value = std::move(v);
                } else {
                    SQL_TRY_ASSIGN(d, s.document());
                    held = std::move(d);
                }
            } else {
                SQL_TRY(s.skip());
            }
        }
        if (!tag) return std::unexpected(s.error("missing field `t`"));
        // Null is the one kind that may lack its content: {"t": "null"} is a null value, whereas
        // {"t": "int"} is refused.
        if (!have_v) {
            if (*tag == Value::Kind::Null) return Value();
            return std::unexpected(s.error("missing field `v`"));
        }
        // Filled by now: with both keys present, the content was decoded either on reaching "v"
        // after the tag, or from `held` on reaching the tag.
        return std::move(*value);
    }
    if (k == JKind::Array) {
        SQL_TRY(s.begin_array());
        SQL_TRY_ASSIGN(has_tag, s.next_element());
        if (!has_tag) return std::unexpected(s.error("invalid length 0, expected adjacently tagged enum Value"));
        SQL_TRY_ASSIGN(tk, s.peek());
        // The array form takes its tag as a plain string. Without this test r_variant would also
        // accept the object spelling {"int": null}, as it does for "t" in the object form.
        if (tk != JKind::String) return std::unexpected(s.invalid_type("variant identifier"));
        SQL_TRY_ASSIGN(t, r_variant(s, kValueTags));
        SQL_TRY_ASSIGN(has_content, s.next_element());
        if (!has_content) return std::unexpected(s.error("invalid length 1, expected adjacently tagged enum Value"));
        SQL_TRY_ASSIGN(v, r_content(s, static_cast<Value::Kind>(t)));
        SQL_TRY_ASSIGN(more, s.next_element());
        if (more) SQL_TRY(s.refuse_surplus());
        return v;
    }
    return std::unexpected(s.invalid_type("adjacently tagged enum Value"));
}

template <class S>
JResult<Value> r_content(S& s, Value::Kind tag) {
    // The peeked kind serves the Null and Decimal cases; numbers, booleans and byte lists are
    // checked again inside their own readers.
    SQL_TRY_ASSIGN(k, s.peek());
    switch (tag) {
        case Value::Kind::Null:
            if (k != JKind::Null) return std::unexpected(s.invalid_type("unit variant Value::Null"));
            SQL_TRY(s.null());
            return Value();
        case Value::Kind::Bytes: {
            std::string bytes;
            // Bytes are stored as an array of integers from 0 to 255, one per byte: [104, 105]
            // gives the two bytes of "hi". An element outside that range refuses the whole value.
            SQL_TRY(r_list(s, [&]() -> JResult<void> {
                SQL_TRY_ASSIGN(b, (r_int<uint8_t>(s, "u8", 0, 255)));
                bytes.push_back(static_cast<char>(b));
                return {};
            }));
            return Value::bytes(std::move(bytes));
        }
        case Value::Kind::Int: {
            SQL_TRY_ASSIGN(i, r_i64(s));
            return Value::integer(i);
        }
        case Value::Kind::Timestamp: {
            SQL_TRY_ASSIGN(i, r_i64(s));
            return Value::timestamp(i);
        }
        case Value::Kind::Double: {
            SQL_TRY_ASSIGN(d, r_f64(s));
            return Value::real(d);
        }
        case Value::Kind::Text: {
            SQL_TRY_ASSIGN(t, s.string());
            return Value::text(std::move(t));
        }
        case Value::Kind::Bool: {
            SQL_TRY_ASSIGN(b, r_bool(s));
            return Value::boolean(b);
        }
        case Value::Kind::Decimal: {
            // A decimal has to be a string; a bare JSON number is refused before Decimal::parse
            // gets to see any text.
            if (k != JKind::String) return std::unexpected(s.invalid_type("a decimal string like \"19.90\""));
            SQL_TRY_ASSIGN(t, s.string());
            auto d = Decimal::parse(t);
            if (!d) return std::unexpected(s.error("invalid decimal " + t));
            return Value::decimal(*d);
        }
    }
    return Value();
}

template <class S>
JResult<std::vector<Value>> r_values(S& s) {
    std::vector<Value> out;
    SQL_TRY(r_list(s, [&]() -> JResult<void> {
        SQL_TRY_ASSIGN(v, r_value(s));
        out.push_back(std::move(v));
        return {};
    }));
    return out;
}

// Separates three outcomes: an error for bad input, an empty optional for null, and a number
// within [0, max]. Callers narrow the number afterwards, so `max` has to fit the type they cast
// to, as 255 does for a uint8_t.
template <class S>
JResult<std::optional<uint64_t>> r_opt_uint(S& s, std::string_view tname, uint64_t max) {
    SQL_TRY_ASSIGN(k, s.peek());
    if (k == JKind::Null) {
        SQL_TRY(s.null());
        return std::optional<uint64_t>();
    }
    SQL_TRY_ASSIGN(v, (r_int<uint64_t>(s, tname, 0, static_cast<i128>(max))));
    return std::optional<uint64_t>(v);
}

// A position here is at once the case number in r_column and the element's place in the array
// form, so inserting or moving a name shifts both. Only the first two are required.
inline constexpr std::string_view kColumnFields[] = {"name",   "type",    "nullable",  "primary_key", "auto_increment",
                                                     "default_value", "unique", "max_len", "int_width", "dropped",
                                                     "precision", "scale"};

template <class S>
JResult<Column> r_column(S& s) {
    // Optional fields absent from the input keep whatever a default-constructed Column holds.
    Column c;
    SQL_TRY_ASSIGN(seen, r_struct(s, "struct Column", kColumnFields, 2, [&](size_t i) -> JResult<void> {
        switch (i) {
            case 0: {
                SQL_TRY_ASSIGN(v, s.string());
                c.name = std::move(v);
                return {};
            }
            case 1: {
                SQL_TRY_ASSIGN(v, r_sql_type(s));
                c.type = v;
                return {};
            }
            case 2: {
                SQL_TRY_ASSIGN(v, r_bool(s));
                c.nullable = v;
                return {};
            }
            case 3: {
                SQL_TRY_ASSIGN(v, r_bool(s));
                c.primary_key = v;
                return {};
            }
            case 4: {
                SQL_TRY_ASSIGN(v, r_bool(s));
                c.auto_increment = v;
                return {};
            }
            case 5: {
                // A bare null clears the default, while {"t": "null"} goes through r_value and
                // stores a default whose value is null.
                SQL_TRY_ASSIGN(k, s.peek());
                if (k == JKind::Null) {
                    SQL_TRY(s.null());
                    c.default_value.reset();
                    return {};
                }
                SQL_TRY_ASSIGN(v, r_value(s));
                c.default_value = std::move(v);
                return {};
            }
            case 6: {
                SQL_TRY_ASSIGN(v, r_bool(s));
                c.unique = v;
                return {};
            }
            case 7: {
                SQL_TRY_ASSIGN(v, r_opt_uint(s, "u32", UINT32_MAX));
                if (v) c.max_len = static_cast<uint32_t>(*v); else c.max_len.reset();
                return {};
            }
            case 8: {
                SQL_TRY_ASSIGN(v, r_opt_uint(s, "u8", 255));
                if (v) c.int_width = static_cast<uint8_t>(*v); else c.int_width.reset();
                return {};
            }
            case 9: {
                SQL_TRY_ASSIGN(v, r_bool(s));
                c.dropped = v;
                return {};
            }
            case 10: {
                // Bounded by kMaxDecimalPrecision rather than by the whole u8 range, so a larger
                // precision is refused while reading. The scale below has the same bound.
                SQL_TRY_ASSIGN(v, r_opt_uint(s, "u8", kMaxDecimalPrecision));
                if (v) c.precision = static_cast<uint8_t>(*v); else c.precision.reset();
                return {};
            }
            // Takes position 11, the scale: r_struct passes no index beyond the table, and 0 to 10
            // have their own cases.
            default: {
                SQL_TRY_ASSIGN(v, r_opt_uint(s, "u8", kMaxDecimalPrecision));
                if (v) c.scale = static_cast<uint8_t>(*v); else c.scale.reset();
                return {};
            }
        }
    }));
    SQL_TRY(r_required(s, seen, kColumnFields, 2));
    return c;
}

inline constexpr std::string_view kForeignKeyFields[] = {"column", "parent_table", "parent_column", "on_delete",
                                                         "on_update"};

template <class S>
JResult<ForeignKey> r_foreign_key(S& s) {
    ForeignKey fk;
    SQL_TRY_ASSIGN(seen, r_struct(s, "struct ForeignKey", kForeignKeyFields, 3, [&](size_t i) -> JResult<void> {
        // The first three positions are the required names, all plain strings; the two after them
        // are actions and may be left out.
        if (i < 3) {
            SQL_TRY_ASSIGN(v, s.string());
            (i == 0 ? fk.column : i == 1 ? fk.parent_table : fk.parent_column) = std::move(v);
            return {};
        }
        SQL_TRY_ASSIGN(a, r_variant(s, kActionNames));
        (i == 3 ? fk.on_delete : fk.on_update) = static_cast<ForeignKeyAction>(a);
        return {};
    }));
    SQL_TRY(r_required(s, seen, kForeignKeyFields, 3));
    return fk;
}

inline constexpr std::string_view kTableFields[] = {"name", "columns", "foreign_keys"};

template <class S>
JResult<Table> r_table(S& s) {
    Table t;
    SQL_TRY_ASSIGN(seen, r_struct(s, "struct Table", kTableFields, 2, [&](size_t i) -> JResult<void> {
        if (i == 0) {
            SQL_TRY_ASSIGN(v, s.string());
            t.name = std::move(v);
            return {};
        }
        if (i == 1) {
            t.columns.clear();
            // The inner list's result is returned as the outcome of this field, so an error in one
            // column ends the reading of the whole table.
            return r_list(s, [&]() -> JResult<void> {
                SQL_TRY_ASSIGN(c, r_column(s));
                t.columns.push_back(std::move(c));
                return {};
            });
        }
        t.foreign_keys.clear();
        return r_list(s, [&]() -> JResult<void> {
            SQL_TRY_ASSIGN(f, r_foreign_key(s));
            t.foreign_keys.push_back(std::move(f));
            return {};
        });
    }));
    SQL_TRY(r_required(s, seen, kTableFields, 2));
    return t;
}

inline constexpr std::string_view kWireFields[] = {"name", "table", "column", "columns", "unique"};

template <class S>
JResult<IndexDef> r_index_def(S& s) {
    // Read into the stored shape first, where both `column` and `columns` are optional, and turned
    // into an IndexDef only once all fields are known, since they may come in any order.
    IndexWire w;
    SQL_TRY_ASSIGN(seen, r_struct(s, "struct Wire", kWireFields, 2, [&](size_t i) -> JResult<void> {
        switch (i) {
            case 0: {
                SQL_TRY_ASSIGN(v, s.string());
                w.name = std::move(v);
                return {};
            }
            case 1: {
                SQL_TRY_ASSIGN(v, s.string());
                w.table = std::move(v);
                return {};
            }
            case 2: {
                SQL_TRY_ASSIGN(k, s.peek());
                if (k == JKind::Null) {
                    SQL_TRY(s.null());
                    w.column.reset();
                    return {};
                }
                SQL_TRY_ASSIGN(v, s.string());
                w.column = std::move(v);
                return {};
            }
            case 3:
                w.columns.clear();
                return r_list(s, [&]() -> JResult<void> {
                    SQL_TRY_ASSIGN(v, s.string());
                    w.columns.push_back(std::move(v));
                    return {};
                });
            default: {
                SQL_TRY_ASSIGN(v, r_bool(s));
                w.unique = v;
                return {};
            }
        }
    }));
    SQL_TRY(r_required(s, seen, kWireFields, 2));
    auto d = IndexDef::from_wire(std::move(w));
    // A refusal by from_wire becomes an ordinary read error, so callers have one kind of failure
    // to handle.
    if (!d) return std::unexpected(s.error(d.error()));
    return std::move(*d);
}

inline constexpr std::string_view kProcedureFields[] = {"params", "body", "language", "bytecode", "source"};

template <class S>
JResult<ProcedureDef> r_procedure(S& s) {
    ProcedureDef p;
    SQL_TRY_ASSIGN(seen, r_struct(s, "struct ProcedureDef", kProcedureFields, 2, [&](size_t i) -> JResult<void> {
        switch (i) {
            case 0:
                p.params.clear();
                // Each parameter is an array of exactly two elements, name then type, such as
                // ["n", "int"]. Fewer are refused with the length found, and a third goes to
                // refuse_surplus.
                return r_list(s, [&]() -> JResult<void> {
                    SQL_TRY_ASSIGN(k, s.peek());
                    if (k != JKind::Array) return std::unexpected(s.invalid_type("a tuple of size 2"));
                    SQL_TRY(s.begin_array());
                    SQL_TRY_ASSIGN(has_name, s.next_element());
                    if (!has_name) return std::unexpected(s.error("invalid length 0, expected a tuple of size 2"));
                    SQL_TRY_ASSIGN(name, s.string());
                    SQL_TRY_ASSIGN(has_type, s.next_element());
                    if (!has_type) return std::unexpected(s.error("invalid length 1, expected a tuple of size 2"));
                    SQL_TRY_ASSIGN(type, r_sql_type(s));
                    SQL_TRY_ASSIGN(more, s.next_element());
                    if (more) SQL_TRY(s.refuse_surplus());
                    p.params.emplace_back(std::move(name), type);
                    return {};
                });
            case 1: {
                SQL_TRY_ASSIGN(v, s.string());
                p.body = std::move(v);
                return {};
            }
            case 2: {
                SQL_TRY_ASSIGN(v, r_variant(s, kLanguageNames));
                p.language = static_cast<ProcedureLanguage>(v);
                return {};
            }
            case 3: {
                SQL_TRY_ASSIGN(v, s.string());
                // Bytecode is carried as base64 text and kept decoded. Text that does not decode
                // refuses the procedure rather than leaving it without bytecode.
                auto bytes = base64_decode(v);
                if (!bytes) return std::unexpected(s.error("invalid base64 in stored bytecode"));
                p.bytecode = std::move(*bytes);
                return {};
            }
            default: {
                SQL_TRY_ASSIGN(v, s.string());
                p.source = std::move(v);
                return {};
            }
        }
    }));
    SQL_TRY(r_required(s, seen, kProcedureFields, 2));
    return p;
}

inline constexpr std::string_view kSequenceFields[] = {"next", "increment"};

template <class S>
JResult<SequenceDef> r_sequence(S& s) {
    SequenceDef d;
    // Both fields are required integers, so one i64 reader serves them and the index picks the
    // target. In the array form [10, 5] means next 10 and increment 5.
    SQL_TRY_ASSIGN(seen, r_struct(s, "struct SequenceDef", kSequenceFields, 2, [&](size_t i) -> JResult<void> {
        SQL_TRY_ASSIGN(v, r_i64(s));
        (i == 0 ? d.next : d.increment) = v;
        return {};
    }));
    SQL_TRY(r_required(s, seen, kSequenceFields, 2));
    return d;
}

template <class S>
JResult<std::map<std::string, SequenceDef>> r_sequences(S& s) {
    std::map<std::string, SequenceDef> out;
    SQL_TRY(r_map(s, [&](std::string name) -> JResult<void> {
        SQL_TRY_ASSIGN(d, r_sequence(s));
        out[std::move(name)] = d;
        return {};
    }));
    return out;
}

// Only "tables" is required; a catalog without the other sections is accepted.
inline constexpr std::string_view kCatalogFields[] = {"tables", "indexes", "views", "procedures", "sequences"};

template <class S>
JResult<Catalog> r_catalog(S& s) {
    // Built in a local and returned only after every section has been read, so a failure anywhere
    // yields an error and no half-filled catalog.
    Catalog c;
    SQL_TRY_ASSIGN(seen, r_struct(s, "struct Catalog", kCatalogFields, 1, [&](size_t i) -> JResult<void> {
        switch (i) {
            case 0:
                c.tables.clear();
                return r_map(s, [&](std::string name) -> JResult<void> {
                    SQL_TRY_ASSIGN(t, r_table(s));
                    // The map key decides where the table is filed; the table's own name comes
                    // separately from its record.
                    c.tables[std::move(name)] = std::move(t);
                    return {};
                });
            case 1:
                c.indexes.clear();
                return r_map(s, [&](std::string name) -> JResult<void> {
                    SQL_TRY_ASSIGN(d, r_index_def(s));
                    c.indexes[std::move(name)] = std::move(d);
                    return {};
                });
            case 2:
                c.views.clear();
                return r_map(s, [&](std::string name) -> JResult<void> {
                    SQL_TRY_ASSIGN(v, s.string());
                    c.views[std::move(name)] = std::move(v);
                    return {};
                });
            case 3:
                c.procedures.clear();
                return r_map(s, [&](std::string name) -> JResult<void> {
                    SQL_TRY_ASSIGN(p, r_procedure(s));
                    c.procedures[std::move(name)] = std::move(p);
                    return {};
                });
            default: {
                SQL_TRY_ASSIGN(m, r_sequences(s));
                c.sequences = std::move(m);
                return {};
            }
        }
    }));
    SQL_TRY(r_required(s, seen, kCatalogFields, 1));
    return c;
}

}  // namespace sql::records
