// Catalog records: type names, table queries, the write-time conversion and the row check.
#include "sql/src/catalog/catalog.h"

#include <atomic>
#include <cmath>

#include "sql/src/value/literal.h"

namespace sql {

namespace {

// Both bounds are inclusive. The name appears in type names and in out-of-range errors.
struct WidthRange {
    std::string_view name;
    int64_t lo;
    int64_t hi;
};

// Nothing means no narrower limit than int64: no width, or one not listed, such as 8.
std::optional<WidthRange> width_range(std::optional<uint8_t> w) {
    if (!w) return std::nullopt;
    switch (*w) {
        case 1: return WidthRange{"TINYINT", -128, 127};
        case 2: return WidthRange{"SMALLINT", -32768, 32767};
        case 4: return WidthRange{"INT", -2147483648LL, 2147483647LL};
        default: return std::nullopt;
    }
}

// Null until set_value_caster runs; cast_or_keep then returns its input unchanged.
ValueCaster g_caster = nullptr;

}  // namespace

void set_value_caster(ValueCaster caster) { g_caster = caster; }

// Failure is not reported: with no caster, or when the cast fails, the original value comes back.
// Callers that need the new type must check the kind of the result.
Value Value::cast_or_keep(const Value& v, SqlType type) {
    if (g_caster) {
        if (auto r = g_caster(v, type)) return std::move(*r);
    }
    return v;
}

// A length limit is tested first, whatever the type. An Int of width 2 gives SMALLINT and one
// without a width BIGINT; a Decimal with precision 10 and no scale gives DECIMAL(10,0).
std::string Column::type_name() const {
    if (max_len) return "VARCHAR(" + std::to_string(*max_len) + ")";
    if (type == SqlType::Decimal && precision)
        return "DECIMAL(" + std::to_string(*precision) + "," + std::to_string(scale.value_or(0)) + ")";
    if (type == SqlType::Int) {
        if (auto r = width_range(int_width)) return std::string(r->name);
        return "BIGINT";
    }
    return std::string(sql_type_upper_name(type));
}

// True when every value valid under `o` is valid under `n` without being rewritten. VARCHAR(10) to
// VARCHAR(20) passes; unlimited text to VARCHAR(20) does not, since a stored value may be longer.
bool Column::keeps_values_on_type_change(const Column& o, const Column& n) {
    if (o.type != n.type) return false;
    if (n.type == SqlType::Text) {
        if (!n.max_len) return true;
        return o.max_len && *n.max_len >= *o.max_len;
    }
    if (n.type == SqlType::Int) {
        auto nr = width_range(n.int_width);
        if (!nr) return true;  // no width, BIGINT or an unlisted width: the full range
        auto orr = width_range(o.int_width);
        if (!orr) return false;
        // SMALLINT to INT passes because the old range lies inside the new one; INT to SMALLINT
        // fails.
        return orr->lo >= nr->lo && orr->hi <= nr->hi;
    }
    // DECIMAL(10,2) to DECIMAL(12,2) passes with 10 integer digits against 8. DECIMAL(12,4) fails
    // although it also has 8, because stored values would need a new scale.
    if (n.type == SqlType::Decimal && n.precision) {
        // Same scale and at least as many integer digits: every stored value still fits as it is.
        return o.precision && o.scale.value_or(0) == n.scale.value_or(0) &&
               *n.precision - n.scale.value_or(0) >= *o.precision - o.scale.value_or(0);
    }
    // Reached by types without a size and by a Decimal target without a precision, which takes any
    // old Decimal.
    return true;
}

std::vector<size_t> Table::primary_key_positions() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].primary_key) out.push_back(i);
    }
    return out;
}

// Positions index `columns` as stored, dropped entries counted, so they match row slots: a, b
// (dropped), c gives 0 and 2.
std::vector<size_t> Table::live_column_positions() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (!columns[i].dropped) out.push_back(i);
    }
    return out;
}

bool Table::has_dropped_columns() const {
    for (const Column& c : columns) {
        if (c.dropped) return true;
    }
    return false;
}

// Positions close up in the copy: with b dropped from a, b, c, column c moves from 2 to 1. A row
// that still has a slot for b does not fit this table, even though the layout number is the same.
Table Table::without_dropped_columns() const {
    Table t;
    t.name = name;
    for (const Column& c : columns) {
        if (!c.dropped) t.columns.push_back(c);
    }
    t.foreign_keys = foreign_keys;
    t.layout = layout;
    return t;
}

namespace {
// One counter for the whole process, shared by all Catalog objects.
std::atomic<uint64_t> g_catalog_changes{1};
}  // namespace

uint64_t Catalog::change_count() { return g_catalog_changes.load(std::memory_order_acquire); }

// Call this after the change is in place: the release here pairs with the acquire in change_count,
// so a reader who sees the new count also sees the writes made before it.
void Catalog::note_change() { g_catalog_changes.fetch_add(1, std::memory_order_acq_rel); }

// The first number handed out is 1. Numbers are unique within the process only and start again
// with the next one.
uint64_t Table::fresh_layout() {
    static std::atomic<uint64_t> next{0};
    return ++next;
}

// Skipping dropped columns lets a name be used again: the live column is found even when a dropped
// one of the same name comes before it. The match is case-sensitive.
std::optional<size_t> Table::live_column(std::string_view n) const {
    for (size_t i = 0; i < columns.size(); ++i) {
        if (!columns[i].dropped && columns[i].name == n) return i;
    }
    return std::nullopt;
}

std::vector<IndexDef> Catalog::indexes_of(std::string_view table) const {
    std::vector<IndexDef> out;
    for (const auto& [name, def] : indexes) {
        if (def.table == table) out.push_back(def);
    }
    return out;
}

// Accepts a column list or a single column. A non-empty list wins and the single column is then
// ignored; having neither is an error.
std::expected<IndexDef, std::string> IndexDef::from_wire(IndexWire w) {
    IndexDef d;
    d.name = std::move(w.name);
    d.table = std::move(w.table);
    d.unique = w.unique;
    if (!w.columns.empty()) {
        d.columns = std::move(w.columns);
    } else if (w.column) {
        d.columns.push_back(std::move(*w.column));
    } else {
        return std::unexpected(std::string("index definition has no columns"));
    }
    return d;
}

// Run this before check_row, which wants exact kinds and would refuse an Int in a Double column. A
// value that can't be converted stays as it is, for check_row to refuse. Surplus values or columns
// are ignored here, as check_row reports the count mismatch.
void Value::coerce_to_column(std::span<const Column> columns, std::span<Value> row) {
    size_t n = std::min(columns.size(), row.size());
    for (size_t i = 0; i < n; ++i) {
        Value& v = row[i];
        switch (columns[i].type) {
            case SqlType::Double:
                if (v.kind() == Kind::Int) {
                    v = Value::real(static_cast<double>(v.as_int()));
                } else if (v.kind() == Kind::Decimal) {
                    v = Value::real(v.as_decimal().to_f64());
                }
                break;
            case SqlType::Timestamp:
                // The integer is taken as it stands, with no scaling, in the same unit as a parsed
                // literal.
                if (v.kind() == Kind::Int) {
                    v = Value::timestamp(v.as_int());
                } else if (v.kind() == Kind::Text) {
                    if (auto ms = parser::parse_timestamp_literal(v.as_text())) v = Value::timestamp(*ms);
                }
                break;
            case SqlType::Blob:
                if (v.kind() == Kind::Text) {
                    if (auto b = base64_decode(v.as_text())) v = Value::bytes(std::move(*b));
                }
                break;
            case SqlType::Decimal:
                if (v.kind() == Kind::Int) {
                    v = Value::decimal(Decimal{v.as_int(), 0});
                } else if (v.kind() == Kind::Double) {
                    // NaN and the infinities have no decimal form; they stay Double and fail the
                    // later kind check.
                    if (std::isfinite(v.as_double())) {
                        if (auto d = Decimal::parse(plain_double_text(v.as_double()))) v = Value::decimal(*d);
                    }
                } else if (v.kind() == Kind::Text) {
                    if (auto d = Decimal::parse(v.as_text())) v = Value::decimal(*d);
                }
                // Applies to values converted just above as well as to those that arrived as
                // Decimal. Int 5 for DECIMAL(10,2) is first mantissa 5 at scale 0, then 500 at
                // scale 2.
                if (v.kind() == Kind::Decimal && columns[i].precision && columns[i].scale &&
                    v.as_decimal().scale != *columns[i].scale)
                    v = Value::decimal(Decimal::rescale(v.as_decimal(), *columns[i].scale));
                break;
            default: break;
        }
    }
}

namespace {

// Null matches no type, so callers must deal with it first.
bool kind_matches(Value::Kind k, SqlType t) {
    switch (t) {
        case SqlType::Int: return k == Value::Kind::Int;
        case SqlType::Double: return k == Value::Kind::Double;
        case SqlType::Text: return k == Value::Kind::Text;
        case SqlType::Bool: return k == Value::Kind::Bool;
        case SqlType::Timestamp: return k == Value::Kind::Timestamp;
        case SqlType::Blob: return k == Value::Kind::Bytes;
        case SqlType::Decimal: return k == Value::Kind::Decimal;
    }
    return false;
}

// Counts the bytes that are not continuation bytes (10xxxxxx): "é" is C3 A9, and only C3 counts.
// The text is not validated.
uint64_t utf8_chars(std::string_view s) {
    uint64_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

}  // namespace

// The row needs one value per entry in `columns`, dropped ones included. The first violation ends
// the check.
SqlResult<void> Table::check_row(std::span<const Value> row) const {
    if (row.size() != columns.size()) {
        return std::unexpected(SqlError::make(SqlErrorKind::SchemaMismatch,
                                              "table " + name + " expects " + std::to_string(columns.size()) +
                                                  " columns, got " + std::to_string(row.size())));
    }
    for (size_t i = 0; i < columns.size(); ++i) {
        const Column& c = columns[i];
        const Value& v = row[i];
        if (v.is_null()) {
            if (!c.nullable) {
                return std::unexpected(
                    SqlError::make(SqlErrorKind::SchemaMismatch, "column " + c.name + " is NOT NULL but got NULL"));
            }
            continue;
        }
        if (!kind_matches(v.kind(), c.type)) {
            return std::unexpected(SqlError::make(SqlErrorKind::SchemaMismatch,
                                                  "column " + c.name + " expects " +
                                                      std::string(sql_type_variant_name(c.type)) +
                                                      ", got incompatible value"));
        }
        if (v.kind() == Value::Kind::Int) {
            if (auto r = width_range(c.int_width)) {
                if (v.as_int() < r->lo || v.as_int() > r->hi) {
                    return std::unexpected(SqlError::out_of_range(v.as_int(), c.name, r->name, r->lo, r->hi));
                }
            }
        }
        if (v.kind() == Value::Kind::Decimal && c.precision) {
            // At most precision - scale digits before the point once rounded to the scale.
            const Decimal& d = v.as_decimal();
            const uint32_t s = c.scale.value_or(0);
            const Decimal at = d.scale == s ? d : Decimal::rescale(d, s);
            // For DECIMAL(5,2) the limit is 100000: 999.99 has mantissa 99999 and passes, while
            // 1000.00 has 100000 and is refused. 999.999 is refused too, as it rounds up to
            // 1000.00. Only the local copy is rounded, not the row.
            const i128 limit = pow10_saturating(*c.precision);
            if (at.mantissa >= limit || at.mantissa <= -limit || at.mantissa == kI128Min)
                return std::unexpected(SqlError::make(
                    SqlErrorKind::Evaluation,
                    "numeric field overflow: column " + quoted_name(c.name) + " declared " + c.type_name() +
                        " holds an absolute value below 10^" + std::to_string(*c.precision - s) + ", not " +
                        d.to_string()));
        }
        if (v.kind() == Value::Kind::Text && c.max_len) {
            // The limit is in characters, not bytes, so VARCHAR(3) takes "äöü" with its six bytes.
            uint64_t n = utf8_chars(v.as_text());
            if (n > *c.max_len) return std::unexpected(SqlError::value_too_long(c.name, n, *c.max_len));
        }
    }
    return {};
}

// Sends a copy of the default through the same conversion and check as a written row, using a
// one-column table; the stored default does not change. 300 for a TINYINT is refused. A NULL
// default passes even on a NOT NULL column.
SqlResult<void> Column::check_default() const {
    if (!default_value || default_value->is_null()) return {};
    Table probe;
    probe.columns.push_back(*this);
    Row one{*default_value};
    Value::coerce_to_column(probe.columns, one);
    return probe.check_row(one);
}

SqlResult<void> Table::check_defaults() const {
    for (const Column& c : columns) {
        if (c.dropped) continue;
        if (auto ok = c.check_default(); !ok) return ok;
    }
    return {};
}

// The name must work as a single path component: '/' would split it, a NUL would cut it short, and
// "." and ".." name directories.
bool is_safe_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\0') return false;
    }
    return true;
}

// Stricter than a file name: "a.b" is refused here, since a dot is not allowed anywhere.
bool is_valid_table_name(std::string_view name) {
    return is_safe_file_name(name) && name.find('.') == std::string_view::npos;
}

// The first test also refuses an empty name, so it must come before `name[0]` is read. Only a
// leading '$' is refused; "a$b" passes.
bool is_valid_index_name(std::string_view name) { return is_safe_file_name(name) && name[0] != '$'; }

}  // namespace sql
