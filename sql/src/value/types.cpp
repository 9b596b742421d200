// sql::Value: storage, copying, the total order, the debug form, type names and base64.
#include "sql/src/value/types.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/base64.h"
#include "base/number_text.h"

namespace sql {

Value Value::text(std::string s) {
    Value r;
    r.kind_ = Kind::Text;
    // The string is built in raw storage with placement new, so its lifetime is managed by hand:
    // destroy_heap or move_heap has to end it.
    new (&r.s_) std::string(std::move(s));
    return r;
}

Value Value::bytes(std::string b) {
    Value r;
    r.kind_ = Kind::Bytes;
    new (&r.s_) std::string(std::move(b));
    return r;
}

Value Value::decimal(Decimal d) {
    Value r;
    r.kind_ = Kind::Decimal;
    r.dec_ = new Decimal(d);
    return r;
}

// Precondition: kind_ is Text, Bytes or Decimal, since whatever is not Decimal is destroyed as a
// string. Neither kind_ nor the storage is reset, so the caller must give the value new content or
// let it die.
void Value::destroy_heap() noexcept {
    if (kind_ == Kind::Decimal) {
        delete dec_;
    } else {
        s_.~basic_string();
    }
}

// Builds over the storage without releasing what was there and leaves kind_ alone. The caller must
// hold no live string or Decimal and must set kind_ to match o.
void Value::copy_heap(const Value& o) {
    if (o.kind_ == Kind::Decimal) {
        dec_ = new Decimal(*o.dec_);
    } else {
        new (&s_) std::string(o.s_);
    }
}

void Value::move_heap(Value& o) noexcept {
    if (o.kind_ == Kind::Decimal) {
        dec_ = o.dec_;
    } else {
        new (&s_) std::string(std::move(o.s_));
        o.s_.~basic_string();
    }
    // The source turns into a Null, so its destructor will not free the Decimal that now belongs
    // to this value, or destroy the string a second time.
    o.kind_ = Kind::Null;
    o.i_ = 0;
}

void Value::assign_heap(const Value& o) {
    // The copy is made before the old content is destroyed. That keeps self-assignment correct,
    // and if the allocation throws, this value is unchanged.
    Value tmp(o);
    if (on_heap()) destroy_heap();
    kind_ = tmp.kind_;
    if (tmp.on_heap()) {
        move_heap(tmp);
    } else {
        i_ = tmp.i_;
    }
}

// Identity, stricter than cmp() == 0: Int(1) and Double(1.0) differ here by kind though cmp calls
// them equivalent. Doubles compare by their bits, so 0.0 and -0.0 differ while a NaN matches a NaN
// with the same bits.
bool Value::same_as(const Value& o) const {
    if (kind_ != o.kind_) return false;
    switch (kind_) {
        case Kind::Null: return true;
        case Kind::Text:
        case Kind::Bytes: return s_ == o.s_;
        case Kind::Decimal: return *dec_ == *o.dec_;
        case Kind::Bool: return b_ == o.b_;
        case Kind::Double: return std::bit_cast<uint64_t>(d_) == std::bit_cast<uint64_t>(o.d_);
        default: return i_ == o.i_;
    }
}

// ---- the order -------------------------------------------------------------------------------

namespace {

// Ranks the kinds as Null, Bool, numbers, Text, Bytes. Int, Double, Decimal and Timestamp share
// class 2, so they are compared by value and not by kind. Value::cmp switches on these numbers, so
// the two must change together.
int order_class(Value::Kind k) {
    switch (k) {
        case Value::Kind::Null: return 0;
        case Value::Kind::Bool: return 1;
        case Value::Kind::Text: return 3;
        case Value::Kind::Bytes: return 4;
        default: return 2;
    }
}

std::weak_ordering from_int(int c) {
    return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

// An unsigned integer of up to 1536 bits on the stack: enough to compare two DECIMALs of any
// scales whose magnitudes are within a few powers of two of each other.
struct Big {
    static constexpr size_t kLimbs = 24;
    std::array<uint64_t, kLimbs> limb{};
    // Number of limbs in use. The top one in use is nonzero and those above it are zero; cmp
    // depends on this, because it decides by length first.
    size_t len = 0;
    // Once set, the limbs no longer hold the value, so it has to be checked before cmp.
    bool overflow = false;

    explicit Big(u128 v) {
        limb[0] = static_cast<uint64_t>(v);
        limb[1] = static_cast<uint64_t>(v >> 64);
        len = limb[1] ? 2 : limb[0] ? 1 : 0;
    }
    // m must not be zero, or zero limbs would stay counted in len. The product plus carry fits 128
    // bits, as (2^64 - 1)^2 + 2^64 - 1 is below 2^128.
    void mul_small(uint64_t m) {
        u128 carry = 0;
        for (size_t i = 0; i < len; ++i) {
            u128 p = static_cast<u128>(limb[i]) * m + carry;
            limb[i] = static_cast<uint64_t>(p);
            carry = p >> 64;
        }
        if (carry) {
            if (len == kLimbs) {
                overflow = true;
                return;
            }
            limb[len++] = static_cast<uint64_t>(carry);
        }
    }
    void mul_pow10(uint64_t n) {
        while (n >= 19 && !overflow) {
            // 10^19 is the largest power of ten that fits 64 bits, so n = 45 takes two of these
            // steps and one multiplication by 10^7.
            mul_small(10000000000000000000ULL);
            n -= 19;
        }
        uint64_t p = 1;
        for (uint64_t i = 0; i < n; ++i) p *= 10;
        if (n) mul_small(p);
    }
    void shl(uint64_t bits) {
        if (len == 0) return;
        size_t words = bits / 64;
        unsigned rem = bits % 64;
        // Asks for one spare limb for the bits pushed out of the top, even when the shift would
        // not fill it.
        if (len + words + 1 > kLimbs) {
            overflow = true;
            return;
        }
        std::array<uint64_t, kLimbs> out{};
        for (size_t i = 0; i < len; ++i) {
            out[i + words] |= limb[i] << rem;
            // Skipped for whole-limb shifts, because shifting a 64-bit value right by 64 is
            // undefined.
            if (rem) out[i + words + 1] |= limb[i] >> (64 - rem);
        }
        limb = out;
        len = len + words + 1;
        while (len > 0 && limb[len - 1] == 0) --len;
    }
    static int cmp(const Big& a, const Big& b) {
        if (a.len != b.len) return a.len < b.len ? -1 : 1;
        for (size_t i = a.len; i-- > 0;) {
            if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i] ? -1 : 1;
        }
        return 0;
    }
};

// A finite number as sign * mag * 2^e2 / 10^s.
struct Exact {
    int sign = 0;
    u128 mag = 0;
    int64_t e2 = 0;
    int64_t s = 0;
};

Exact exact_of_int(int64_t v) {
    Exact x;
    x.sign = v < 0 ? -1 : v > 0 ? 1 : 0;
    // The negation is done in unsigned 128-bit arithmetic, so INT64_MIN gives 2^63 without
    // overflow. exact_of_decimal does the same for its mantissa.
    x.mag = v < 0 ? static_cast<u128>(0) - static_cast<u128>(static_cast<i128>(v)) : static_cast<u128>(v);
    return x;
}

Exact exact_of_decimal(const Decimal& d) {
    Exact x;
    x.sign = d.mantissa < 0 ? -1 : d.mantissa > 0 ? 1 : 0;
    x.mag = d.mantissa < 0 ? static_cast<u128>(0) - static_cast<u128>(d.mantissa) : static_cast<u128>(d.mantissa);
    x.s = d.scale;
    return x;
}

int bit_length(u128 v) {
    uint64_t hi = static_cast<uint64_t>(v >> 64);
    if (hi) return 128 - std::countl_zero(hi);
    uint64_t lo = static_cast<uint64_t>(v);
    return lo ? 64 - std::countl_zero(lo) : 0;
}

// Both magnitudes must be nonzero; cmp_exact deals with zero first. bit_length(0) is 0, so a zero
// of scale 0 would otherwise be estimated as larger than 10^-40.
int cmp_magnitude(const Exact& a, const Exact& b) {
    constexpr double kLog2Of10 = 3.321928094887362;
    double la = bit_length(a.mag) + static_cast<double>(a.e2) - static_cast<double>(a.s) * kLog2Of10;
    double lb = bit_length(b.mag) + static_cast<double>(b.e2) - static_cast<double>(b.s) * kLog2Of10;
    // bit_length exceeds the true log2 by at most 1, so a gap above 3 cannot come from the
    // estimate. 1000 against 1 gives 10 and 1 and is settled here, which also keeps the scaling
    // below small.
    if (la > lb + 3) return 1;
    if (lb > la + 3) return -1;
    // Close in magnitude: scale both to integers and compare exactly.
    Big x(a.mag), y(b.mag);
    int64_t emin = std::min(a.e2, b.e2);
    int64_t smax = std::max(a.s, b.s);
    x.shl(static_cast<uint64_t>(a.e2 - emin));
    y.shl(static_cast<uint64_t>(b.e2 - emin));
    // Multiplying by the missing powers of ten brings both to the larger scale. For 1.5 (15, scale
    // 1) and 1.50 (150, scale 2), the first is multiplied by 10 and both are 150.
    x.mul_pow10(static_cast<uint64_t>(smax - a.s));
    y.mul_pow10(static_cast<uint64_t>(smax - b.s));
    if (x.overflow || y.overflow) return la < lb ? -1 : la > lb ? 1 : 0;
    return Big::cmp(x, y);
}

int cmp_exact(const Exact& a, const Exact& b) {
    if (a.sign != b.sign) return a.sign < b.sign ? -1 : 1;
    if (a.sign == 0) return 0;
    int m = cmp_magnitude(a, b);
    // Among negatives the larger magnitude is the smaller number: for -2 and -3, m is -1 and the
    // result is 1.
    return a.sign < 0 ? -m : m;
}

Exact exact_of(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Decimal: return exact_of_decimal(v.as_decimal());
        // A Double must not get here; cmp_numbers handles those beforehand.
        default: return exact_of_int(v.as_int());
    }
}

// The double a number compares as against a DOUBLE: an INT or TIMESTAMP rounded to the nearest
// double, a DECIMAL by Decimal::to_f64.
double comparison_double(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Double: return v.as_double();
        case Value::Kind::Decimal: return v.as_decimal().to_f64();
        default: return static_cast<double>(v.as_int());
    }
}

// Two numeric values. A DOUBLE against any number compares through doubles, so a decimal literal
// equals the DOUBLE it denotes (0.1 = CAST(0.1 AS DOUBLE)). INT, TIMESTAMP and DECIMAL among
// themselves compare by exact value, so integers beyond 2^53 stay distinct keys. A NaN sorts after
// every other number and equals NaN, so NaN never joins two unequal numbers into one class.
int cmp_numbers(const Value& a, const Value& b) {
    bool a_int = a.kind() == Value::Kind::Int || a.kind() == Value::Kind::Timestamp;
    bool b_int = b.kind() == Value::Kind::Int || b.kind() == Value::Kind::Timestamp;
    if (a_int && b_int) return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
    bool a_dbl = a.kind() == Value::Kind::Double;
    bool b_dbl = b.kind() == Value::Kind::Double;
    bool a_nan = a_dbl && std::isnan(a.as_double());
    bool b_nan = b_dbl && std::isnan(b.as_double());
    // Must come before the double comparison, where < and > are both false for a NaN and would
    // report it equal to any number. Equal flags at this point mean that both are NaN.
    if (a_nan || b_nan) return a_nan == b_nan ? 0 : a_nan ? 1 : -1;
    if (a_dbl || b_dbl) {
        double x = comparison_double(a), y = comparison_double(b);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    return cmp_exact(exact_of(a), exact_of(b));
}

int cmp_bytes(const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size());
    // memcmp compares bytes as unsigned, so UTF-8 text sorts by code point. If one string is a
    // prefix of the other, the shorter comes first.
    int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace

std::weak_ordering Value::cmp(const Value& o) const {
    int ca = order_class(kind_), cb = order_class(o.kind_);
    if (ca != cb) return from_int(ca < cb ? -1 : 1);
    switch (ca) {
        case 0: return std::weak_ordering::equivalent;
        case 1: return from_int(static_cast<int>(b_) - static_cast<int>(o.b_));
        case 3:
        case 4: return from_int(cmp_bytes(s_, o.s_));
        default: return from_int(cmp_numbers(*this, o));
    }
}

// ---- debug form ------------------------------------------------------------------------------

namespace {

void debug_double(double v, std::string& out) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "inf" : "-inf";
        return;
    }
    double a = std::fabs(v);
    if (v == 0 || (a >= 1e-4 && a < 1e16)) {
        std::string t = plain_double_text(v);
        // Marks a whole number as a double: 3 prints as 3.0 and negative zero as -0.0.
        if (t.find('.') == std::string::npos) t += ".0";
        out += t;
        return;
    }
    // Very small and very large values use an exponent: digits "15" with exponent -7 print as
    // 1.5e-7, and a single digit gets no point, as in 1e16.
    base::ShortestDigits d = base::shortest_digits(v);
    if (d.negative) out.push_back('-');
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
        out.push_back('.');
        out.append(d.digits, 1, std::string::npos);
    }
    out.push_back('e');
    out += std::to_string(d.exponent);
}

void debug_text(const std::string& s, std::string& out) {
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '\\': out += "\\\\"; ++i; continue;
            case '"': out += "\\\""; ++i; continue;
            case 0: out += "\\0"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            static const char* hex = "0123456789abcdef";
            out += "\\u{";
            if (c >= 16) out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
            out += "}";
            ++i;
            continue;
        }
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            // C1 control characters.
            static const char* hex = "0123456789abcdef";
            unsigned cp = static_cast<unsigned char>(s[i + 1]);
            out += "\\u{";
            out.push_back(hex[cp >> 4]);
            out.push_back(hex[cp & 15]);
            out += "}";
            i += 2;
            continue;
        }
        // Other bytes from 0x80 up are copied one at a time, which passes multi-byte UTF-8 through
        // unchanged.
        out.push_back(static_cast<char>(c));
        ++i;
    }
    out.push_back('"');
}

}  // namespace

std::string Value::debug() const {
    std::string out;
    switch (kind_) {
        case Kind::Null: return "Null";
        case Kind::Bytes: {
            out = "Bytes([";
            for (size_t i = 0; i < s_.size(); ++i) {
                if (i) out += ", ";
                // The cast to unsigned keeps byte 0xFF printing as 255 instead of a negative
                // number.
                out += std::to_string(static_cast<unsigned char>(s_[i]));
            }
            out += "])";
            return out;
        }
        case Kind::Int: return "Int(" + std::to_string(i_) + ")";
        case Kind::Timestamp: return "Timestamp(" + std::to_string(i_) + ")";
        case Kind::Double:
            out = "Double(";
            debug_double(d_, out);
            out += ")";
            return out;
        case Kind::Text:
            // parse_timestamp_literal strips this wrapper by length, five characters in front and
            // one behind, so it has to change along with this text.
            out = "Text(";
            debug_text(s_, out);
            out += ")";
            return out;
        case Kind::Bool: return b_ ? "Bool(true)" : "Bool(false)";
        case Kind::Decimal:
            return "Decimal(Decimal { mantissa: " + i128_to_string(dec_->mantissa) +
                   ", scale: " + std::to_string(dec_->scale) + " })";
    }
    return out;
}

// ---- IndexKey --------------------------------------------------------------------------------

IndexKey::IndexKey(std::vector<Value> vs) {
    // n_ tells where the values live: a single value sits in one_ without a vector, and two or
    // more sit in many_. An empty list leaves n_ at 0.
    if (vs.size() == 1) {
        n_ = 1;
        one_ = std::move(vs[0]);
    } else {
        n_ = vs.size();
        many_ = std::move(vs);
    }
}

void IndexKey::push_back(Value v) {
    if (n_ == 0) {
        one_ = std::move(v);
        n_ = 1;
        return;
    }
    if (n_ == 1) {
        many_.clear();
        // The second value moves the key to its vector form, so the first must go in ahead of it
        // to keep the column order.
        many_.push_back(std::move(one_));
        one_ = Value();
    }
    many_.push_back(std::move(v));
    n_ = many_.size();
}

std::weak_ordering IndexKey::cmp_values(std::span<const Value> a, std::span<const Value> b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        auto c = a[i].cmp(b[i]);
        if (c != 0) return c;
    }
    // With equal leading values the shorter key sorts first, so (1) comes before (1, x) whatever x
    // is.
    return from_int(a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0);
}

IndexKey IndexKey::from_row(std::span<const size_t> positions, std::span<const Value> row) {
    // A position past the end of the row yields a default Value instead of reading out of bounds.
    // This branch builds the one-column key without a vector.
    if (positions.size() == 1) return IndexKey(positions[0] < row.size() ? row[positions[0]] : Value());
    std::vector<Value> vs;
    vs.reserve(positions.size());
    for (size_t p : positions) vs.push_back(p < row.size() ? row[p] : Value());
    return IndexKey(std::move(vs));
}

// ---- type names ------------------------------------------------------------------------------

std::string_view sql_type_variant_name(SqlType t) {
    // Indexed by the numeric value of SqlType, as are the other name tables here, so their entries
    // must follow the enum's order and a new type needs an entry in each.
    static constexpr std::string_view names[] = {"Int", "Double", "Text", "Bool", "Timestamp", "Blob", "Decimal"};
    return names[static_cast<size_t>(t)];
}

std::string_view sql_type_upper_name(SqlType t) {
    static constexpr std::string_view names[] = {"INT", "DOUBLE", "TEXT", "BOOL", "TIMESTAMP", "BLOB", "DECIMAL"};
    return names[static_cast<size_t>(t)];
}

std::string_view sql_type_json_name(SqlType t) {
    static constexpr std::string_view names[] = {"int", "double", "text", "bool", "timestamp", "blob", "decimal"};
    return names[static_cast<size_t>(t)];
}

std::optional<SqlType> sql_type_from_json_name(std::string_view name) {
    // The bound is the number of names in the table and must grow with it. The match is exact, so
    // "INT" is not found.
    for (uint8_t i = 0; i < 7; ++i) {
        if (sql_type_json_name(static_cast<SqlType>(i)) == name) return static_cast<SqlType>(i);
    }
    return std::nullopt;
}

// Numbers widen from Int to Decimal to Double, so Int with Double gives Double. Other types
// combine just with themselves; Timestamp has no common type with Int, even though cmp orders the
// two as numbers.
std::optional<SqlType> common_supertype(SqlType a, SqlType b) {
    if (a == b) return a;
    auto rank = [](SqlType t) {
        switch (t) {
            case SqlType::Int: return 1;
            case SqlType::Decimal: return 2;
            case SqlType::Double: return 3;
            default: return 0;
        }
    };
    if (rank(a) == 0 || rank(b) == 0) return std::nullopt;
    return rank(a) > rank(b) ? a : b;
}

std::string_view sql_type_standard_name(SqlType t) {
    static constexpr std::string_view names[] = {"integer", "double precision", "text", "boolean",
                                                 "timestamp", "bytea", "numeric"};
    return names[static_cast<size_t>(t)];
}

// ---- base64 ----------------------------------------------------------------------------------

std::string base64_encode(std::string_view bytes) { return base::base64_encode(bytes); }

std::optional<std::string> base64_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string out;
    // Three bytes per full group of four characters, plus at most two from the tail.
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int n = 0;
    for (unsigned char c : text) {
        int v = base::base64_value(static_cast<char>(c));
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        if (++n == 4) {
            out.push_back(static_cast<char>(acc >> 16));
            out.push_back(static_cast<char>((acc >> 8) & 0xFF));
            out.push_back(static_cast<char>(acc & 0xFF));
            acc = 0;
            n = 0;
        }
    }
    // Three leftover characters carry 18 bits, of which the upper 16 are two bytes: "TWE" gives
    // "Ma". Two carry 12 bits, of which the upper 8 are one byte: "TQ" gives "M".
    if (n == 3) {
        out.push_back(static_cast<char>(acc >> 10));
        out.push_back(static_cast<char>((acc >> 2) & 0xFF));
    } else if (n == 2) {
        out.push_back(static_cast<char>(acc >> 4));
    }
    return out;
}

// Writes the number without an exponent. v must be finite; debug_double filters out NaN and
// infinities before calling it.
std::string plain_double_text(double v) {
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    base::ShortestDigits d = base::shortest_digits(v);
    std::string out;
    if (d.negative) out.push_back('-');
    const std::string& g = d.digits;
    int e = d.exponent;  // v = g[0].g[1..] * 10^e
    // Digits "125" with e = -3 get two zeros after the point: 0.00125.
    if (e < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-e - 1), '0');
        out += g;
    } else if (static_cast<size_t>(e) + 1 >= g.size()) {
        // The digits end at or before the units place, so zeros fill up to it: "15" with e = 3
        // becomes 1500.
        out += g;
        out.append(static_cast<size_t>(e) + 1 - g.size(), '0');
    } else {
        // The point falls inside the digits: "125" with e = 1 becomes 12.5.
        out.append(g, 0, static_cast<size_t>(e) + 1);
        out.push_back('.');
        out.append(g, static_cast<size_t>(e) + 1, std::string::npos);
    }
    return out;
}

}  // namespace sql
