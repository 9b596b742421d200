// The SQL value type and what the engine knows of column types at the value level.
//
// sql::Value is every cell, literal, parameter, default and index-key element of the SQL engine.
// It has one total order (Value::cmp): NULL < BOOL < numbers < TEXT < BLOB; a DOUBLE against any
// number compares through doubles, INT, TIMESTAMP and DECIMAL among themselves by exact value.
// This header also holds the column type codes and the engine's lenient base64 codec (the row cell
// codec, the stored form of rows and index keys, is storage/cells.h). Used by every layer of the
// SQL engine.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/src/value/decimal.h"
#include "sql/src/value/error.h"

namespace sql {

struct Column;

// Column type codes. 7 stands for a missing type in statement metadata and JSON results.
enum class SqlType : uint8_t { Int = 0, Double = 1, Text = 2, Bool = 3, Timestamp = 4, Blob = 5, Decimal = 6 };

class Value {
  public:
    // Variant order; the position is the variant's index wherever variants are enumerated.
    enum class Kind : uint8_t { Null, Bytes, Int, Double, Text, Bool, Timestamp, Decimal };

    Value() noexcept : kind_(Kind::Null), i_(0) {}
    static Value null() { return Value(); }
    static Value integer(int64_t v) { return Value(Kind::Int, v); }
    static Value timestamp(int64_t ms) { return Value(Kind::Timestamp, ms); }
    static Value real(double v) {
        Value r;
        r.kind_ = Kind::Double;
        r.d_ = v;
        return r;
    }
    static Value boolean(bool b) { return Value(Kind::Bool, b ? 1 : 0); }
    static Value text(std::string s);
    static Value bytes(std::string b);
    static Value decimal(Decimal d);

    // Values without a heap part (every kind but TEXT, BLOB and DECIMAL) are copied, moved and
    // destroyed inline as their eight payload bytes; the heap kinds take the out-of-line paths.
    // A moved-from value is NULL.
    Value(const Value& o) : kind_(o.kind_) {
        if (o.on_heap()) {
            copy_heap(o);
        } else {
            i_ = o.i_;
        }
    }
    Value(Value&& o) noexcept : kind_(o.kind_), i_(0) {
        if (o.on_heap()) {
            move_heap(o);
        } else {
            i_ = o.i_;
            o.kind_ = Kind::Null;
        }
    }
    Value& operator=(const Value& o) {
        if (!on_heap() && !o.on_heap()) {
            kind_ = o.kind_;
            i_ = o.i_;
        } else if (this != &o) {
            assign_heap(o);
        }
        return *this;
    }
    Value& operator=(Value&& o) noexcept {
        if (this == &o) return *this;
        if (on_heap()) destroy_heap();
        kind_ = o.kind_;
        if (o.on_heap()) {
            move_heap(o);
        } else {
            i_ = o.i_;
            o.kind_ = Kind::Null;
        }
        return *this;
    }
    ~Value() {
        if (on_heap()) destroy_heap();
    }
    Value clone() const { return *this; }

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    int64_t as_int() const { return i_; }        // Int and Timestamp
    double as_double() const { return d_; }
    bool as_bool() const { return b_; }
    const std::string& as_text() const { return s_; }   // Text and Bytes
    const std::string& as_bytes() const { return s_; }
    const Decimal& as_decimal() const { return *dec_; }

    // The one total order; never fails, never allocates.
    std::weak_ordering cmp(const Value& other) const;
    // Same kind and same payload bit for bit (DECIMAL: mantissa and scale; DOUBLE: the bits).
    bool same_as(const Value& other) const;
    // Converts a row in place towards its columns' types before a write (DOUBLE, TIMESTAMP, BLOB
    // and DECIMAL columns; never fails: a value that does not convert stays). Columns and row are
    // in the same, user-visible order.
    static void coerce_to_column(std::span<const Column> columns, std::span<Value> row);
    // The value cast to `type` by the rules of CAST, or an unchanged copy when the cast fails.
    static Value cast_or_keep(const Value& v, SqlType type);

    // Debug text: Null, Int(5), Text("a\"b"), Double(1.5), Decimal(Decimal { mantissa: 1990, scale: 2 }).
    std::string debug() const;

  private:
    Value(Kind k, int64_t v) noexcept : kind_(k), i_(v) {}
    bool on_heap() const { return ((1u << static_cast<unsigned>(kind_)) & kHeapKinds) != 0; }
    static constexpr unsigned kHeapKinds = (1u << static_cast<unsigned>(Kind::Bytes)) |
                                           (1u << static_cast<unsigned>(Kind::Text)) |
                                           (1u << static_cast<unsigned>(Kind::Decimal));
    // The heap parts. copy_heap and move_heap construct this value's payload (kind_ already set,
    // no payload of its own to free); move_heap leaves `o` NULL; destroy_heap frees the payload
    // and leaves the kind to the caller; assign_heap is the copy assignment with a heap side.
    void copy_heap(const Value& o);
    void move_heap(Value& o) noexcept;
    void destroy_heap() noexcept;
    void assign_heap(const Value& o);

    Kind kind_;
    union {
        int64_t i_;
        double d_;
        bool b_;
        std::string s_;
        Decimal* dec_;
    };
};

// Value::cmp as a strict "less" for ordered containers and sorts.
struct ValueLess {
    bool operator()(const Value& a, const Value& b) const { return a.cmp(b) < 0; }
};

// CAST belongs to the expression layer; it installs its conversion here so that the storage layer
// (ALTER COLUMN TYPE) can use it without depending on it. Until then every cast "fails".
using ValueCaster = SqlResult<Value> (*)(const Value& v, SqlType type);
void set_value_caster(ValueCaster caster);

// The key of a table index: one value per index column. A one-column key holds its value inline.
class IndexKey {
  public:
    IndexKey() = default;
    explicit IndexKey(Value v) : n_(1), one_(std::move(v)) {}
    explicit IndexKey(std::vector<Value> vs);
    IndexKey(const IndexKey&) = default;
    IndexKey(IndexKey&&) noexcept = default;
    IndexKey& operator=(const IndexKey&) = default;
    IndexKey& operator=(IndexKey&&) noexcept = default;

    size_t size() const { return n_; }
    const Value* data() const { return n_ == 1 ? &one_ : many_.data(); }
    const Value& operator[](size_t i) const { return data()[i]; }
    std::span<const Value> values() const { return {data(), n_}; }
    void push_back(Value v);

    // Element by element; a key is ordered directly before every longer key it is a prefix of.
    std::weak_ordering cmp(const IndexKey& other) const { return cmp_values(values(), other.values()); }
    static std::weak_ordering cmp_values(std::span<const Value> a, std::span<const Value> b);
    // Same length and every pair Equal.
    bool equals(const IndexKey& o) const { return cmp(o) == 0; }
    // From the row's values at the positions (a missing position gives NULL).
    static IndexKey from_row(std::span<const size_t> positions, std::span<const Value> row);

  private:
    size_t n_ = 0;
    Value one_;
    std::vector<Value> many_;
};

struct IndexKeyLess {
    bool operator()(const IndexKey& a, const IndexKey& b) const { return a.cmp(b) < 0; }
};

using Row = std::vector<Value>;

inline constexpr uint8_t kNoTypeCode = 7;

// The variant name shown in type mismatch messages ("Int", "Double", ..., "Blob", "Decimal").
std::string_view sql_type_variant_name(SqlType t);
// The upper-case name of the JSON results ("INT", "DOUBLE", ...).
std::string_view sql_type_upper_name(SqlType t);
// The lower-case JSON name of the catalog and log ("int", "double", ...).
std::string_view sql_type_json_name(SqlType t);
std::optional<SqlType> sql_type_from_json_name(std::string_view name);
// The type two types meet in where one result holds values of both (the branches of CASE,
// COALESCE, GREATEST and LEAST, the arms of a set operation): the type itself, or among the
// numbers INT < DECIMAL < DOUBLE the wider one; nothing when they do not meet (TEXT and INT).
std::optional<SqlType> common_supertype(SqlType a, SqlType b);
// The standard SQL word for a type in messages ("integer", "numeric", "double precision", ...).
std::string_view sql_type_standard_name(SqlType t);

// Standard base64 with '=' padding (base::base64_encode).
std::string base64_encode(std::string_view bytes);
// Lenient at the end (every trailing '=' stripped, a final group of 2 or 3 characters accepted, a
// lone character ignored), strict inside: any character outside the alphabet gives nothing.
std::optional<std::string> base64_decode(std::string_view text);

// Shortest decimal text of a double without exponent, no ".0" on whole values ("0.1", "1", "1e21"
// gives "1" and 21 zeros); for finite values only.
std::string plain_double_text(double v);

}  // namespace sql
