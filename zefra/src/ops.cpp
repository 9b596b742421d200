// Operator rules by operand kind.
#include "zefra/src/ops.h"

#include <cmath>

#include "zefra/src/text.h"

namespace zefra_ops {

using namespace zefra;
using zefra_value::type_name;

// Sums, differences and products are formed as unsigned numbers, so they wrap instead of
// overflowing: INT64_MAX + 1 gives INT64_MIN. For Div and Mod the divisor must not be zero, which
// binary_op checks before calling. A code without a case of its own is treated as >=.
VmValue int_binary(uint8_t op, int64_t a, int64_t b) {
    uint64_t ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
    switch (op) {
        case Add: return VmValue::integer(static_cast<int64_t>(ua + ub));
        case Sub: return VmValue::integer(static_cast<int64_t>(ua - ub));
        case Mul: return VmValue::integer(static_cast<int64_t>(ua * ub));
        // A divisor of -1 is handled apart because INT64_MIN / -1 does not fit in 64 bits and is
        // undefined in C++. The unsigned negation gives INT64_MIN back instead.
        case Div: return VmValue::integer(b == -1 ? static_cast<int64_t>(0 - ua) : a / b);
        // The remainder by -1 is 0 and is not computed, for the same reason as in Div. Otherwise
        // the result takes the sign of the dividend: -7 % 3 is -1.
        case Mod: return VmValue::integer(b == -1 ? 0 : a % b);
        case Eq: return VmValue::boolean(a == b);
        case Ne: return VmValue::boolean(a != b);
        case Lt: return VmValue::boolean(a < b);
        case Gt: return VmValue::boolean(a > b);
        case Le: return VmValue::boolean(a <= b);
        default: return VmValue::boolean(a >= b);
    }
}

namespace {

std::string op_text(uint8_t op) { return op < kBinaryOps.size() ? std::string(kBinaryOps[op]) : "?"; }

// Equal type names mean the operator does not exist for that type, different ones mean the
// operands do not go together: list - list is an "unknown operator", list - string a "type
// mismatch".
std::string type_error(uint8_t op, const VmValue& l, const VmValue& r) {
    std::string tl = type_name(l), tr = type_name(r);
    if (tl == tr) return "unknown operator: " + tl + " " + op_text(op) + " " + tr;
    return "type mismatch: " + tl + " " + op_text(op) + " " + tr;
}

bool is_num(const VmValue& v) { return v.tag == Tag::Integer || v.tag == Tag::Float || v.tag == Tag::Decimal; }

// Expects a value that passed is_num; whatever is neither Integer nor Float is read as a decimal.
double as_double(const VmValue& v) {
    if (v.tag == Tag::Integer) return static_cast<double>(v.u.i);
    if (v.tag == Tag::Float) return v.u.f;
    return zefra_decimal::to_f64(dec_of(v));
}

// An integer becomes a decimal of scale 0, which is exact. Floats must not come here, because
// dec_of would be applied to them; binary_op sends them to float_binary.
VmDecimal as_decimal(const VmValue& v) { return v.tag == Tag::Integer ? VmDecimal{v.u.i, 0} : dec_of(v); }

Result wrap_dec(std::expected<VmDecimal, std::string> r) {
    if (!r) return std::unexpected(r.error());
    return make_decimal(*r);
}

// Reached with two decimals or a decimal and an integer. Comparison works on values, not
// representations: 2 == 2.00 holds, because 2 is brought to scale 2 as 200 before the mantissas
// are compared.
Result decimal_binary(uint8_t op, const VmValue& l, const VmValue& r) {
    VmDecimal a = as_decimal(l), b = as_decimal(r);
    switch (op) {
        case Add: return wrap_dec(zefra_decimal::add(a, b));
        case Sub: return wrap_dec(zefra_decimal::sub(a, b));
        case Mul: return wrap_dec(zefra_decimal::mul(a, b));
        case Div: return wrap_dec(zefra_decimal::div(a, b));
        case Mod: return wrap_dec(zefra_decimal::mod(a, b));
        case Eq: return VmValue::boolean(zefra_decimal::equal(a, b));
        case Ne: return VmValue::boolean(!zefra_decimal::equal(a, b));
        case Lt: return VmValue::boolean(zefra_decimal::compare(a, b) < 0);
        case Gt: return VmValue::boolean(zefra_decimal::compare(a, b) > 0);
        case Le: return VmValue::boolean(zefra_decimal::compare(a, b) <= 0);
        case Ge: return VmValue::boolean(zefra_decimal::compare(a, b) >= 0);
        default: return std::unexpected("unknown operator: DECIMAL " + op_text(op) + " DECIMAL");
    }
}

// Division and remainder by zero are errors rather than infinity or NaN, and the test also catches
// -0.0. Comparisons follow IEEE rules, so with a NaN operand Ne is true and the other comparisons
// are false. fmod keeps the sign of the dividend: -7.5 and 2 give -1.5.
Result float_binary(uint8_t op, double a, double b) {
    switch (op) {
        case Add: return VmValue::floating(a + b);
        case Sub: return VmValue::floating(a - b);
        case Mul: return VmValue::floating(a * b);
        case Div:
            if (b == 0) return std::unexpected("division by zero");
            return VmValue::floating(a / b);
        case Mod:
            if (b == 0) return std::unexpected("division by zero");
            return VmValue::floating(std::fmod(a, b));
        case Eq: return VmValue::boolean(a == b);
        case Ne: return VmValue::boolean(a != b);
        case Lt: return VmValue::boolean(a < b);
        case Gt: return VmValue::boolean(a > b);
        case Le: return VmValue::boolean(a <= b);
        case Ge: return VmValue::boolean(a >= b);
        default: return std::unexpected("unknown operator: FLOAT " + op_text(op) + " FLOAT");
    }
}

}  // namespace

// Tries the operand pairs from the most specific to the most general. Two integers stay integers,
// a decimal with a decimal or integer stays exact, and the remaining numeric pairs, such as
// decimal with float, are computed as doubles. Strings and list concatenation follow, and what is
// left supports equality alone.
Result binary_op(uint8_t op, const VmValue& l, const VmValue& r) {
    // Rejects codes above Ge before int_binary, whose default case would otherwise answer them as
    // >=.
    if (op > Ge) return std::unexpected("unknown operator code " + std::to_string(op));
    if (l.tag == Tag::Integer && r.tag == Tag::Integer) {
        if ((op == Div || op == Mod) && r.u.i == 0) return std::unexpected("division by zero");
        return int_binary(op, l.u.i, r.u.i);
    }
    if ((l.tag == Tag::Decimal && (r.tag == Tag::Decimal || r.tag == Tag::Integer)) ||
        (r.tag == Tag::Decimal && l.tag == Tag::Integer))
        return decimal_binary(op, l, r);
    if (is_num(l) && is_num(r)) return float_binary(op, as_double(l), as_double(r));
    if (l.tag == Tag::String && r.tag == Tag::String) {
        const std::string& a = str_of(l);
        const std::string& b = str_of(r);
        switch (op) {
            case Add: {
                // The size of the result is charged before it is built, so a refusal comes before
                // the allocation.
                if (!charge(a.size() + b.size())) return std::unexpected(kMemoryLimit);
                std::string s;
                s.reserve(a.size() + b.size());
                s += a;
                s += b;
                return make_string(std::move(s));
            }
            case Eq: return VmValue::boolean(a == b);
            case Ne: return VmValue::boolean(a != b);
            case Lt: return VmValue::boolean(a < b);
            case Gt: return VmValue::boolean(a > b);
            case Le: return VmValue::boolean(a <= b);
            case Ge: return VmValue::boolean(a >= b);
            default: return std::unexpected("unknown operator: STRING " + op_text(op) + " STRING");
        }
    }
    if (l.tag == Tag::List && r.tag == Tag::List && op == Add) {
        auto& a = list_of(l);
        auto& b = list_of(r);
        // The new list holds the elements of both operands and is charged for all of them; neither
        // operand is changed.
        if (!charge((a.size() + b.size()) * kValueBytes)) return std::unexpected(kMemoryLimit);
        std::vector<VmValue> items;
        items.reserve(a.size() + b.size());
        items.insert(items.end(), a.begin(), a.end());
        items.insert(items.end(), b.begin(), b.end());
        return make_list(std::move(items));
    }
    // Equality between different or non-numeric types ends here and yields a boolean, so == and !=
    // do not raise the type error below.
    if (op == Eq) return VmValue::boolean(zefra_value::equals(l, r));
    if (op == Ne) return VmValue::boolean(!zefra_value::equals(l, r));
    return std::unexpected(type_error(op, l, r));
}

// Code 0 is negation and code 1 is logical not. Not accepts every type, since it works on
// truthiness, while negation is limited to the three numeric types.
Result unary_op(uint8_t op, const VmValue& v) {
    if (op == 0) {
        switch (v.tag) {
            // Negating through unsigned wraps, so -INT64_MIN is INT64_MIN again instead of
            // undefined behaviour. The decimal mantissa is negated the same way on 128 bits.
            case Tag::Integer: return VmValue::integer(static_cast<int64_t>(0 - static_cast<uint64_t>(v.u.i)));
            case Tag::Float: return VmValue::floating(-v.u.f);
            case Tag::Decimal: {
                VmDecimal d = dec_of(v);
                d.mantissa = static_cast<zefra_decimal::i128>(0 - static_cast<unsigned __int128>(d.mantissa));
                return make_decimal(d);
            }
            default: return std::unexpected("unknown operator: -" + type_name(v));
        }
    }
    if (op == 1) return VmValue::boolean(!zefra_value::is_truthy(v));
    return std::unexpected("unknown operator code " + std::to_string(op));
}

namespace {

// Position of an INTEGER key in a sequence of n, negative keys counting from the end.
bool position(const VmValue& key, uint64_t n, uint64_t& pos) {
    // Other key types are refused here, floats included, and the caller turns false into its index
    // error. pos is written just on success.
    if (key.tag != Tag::Integer) return false;
    int64_t k = key.u.i;
    // The sum is taken on 128 bits because n may exceed the signed 64-bit range. With n = 5, key
    // -1 gives 4, while -6 gives -1 and is refused below.
    __int128 p = k < 0 ? static_cast<__int128>(k) + static_cast<__int128>(n) : k;
    if (p < 0 || p >= static_cast<__int128>(n)) return false;
    pos = static_cast<uint64_t>(p);
    return true;
}

// Walks the text from the start one code point at a time, since characters may take several bytes
// and a position does not give a byte offset. The cost grows with pos. A position past the end
// gives an empty string, but index checks the range first.
std::string string_char_at(const std::string& s, uint64_t pos) {
    uint64_t n = 0;
    size_t i = 0;
    while (i < s.size()) {
        size_t start = i;
        zefra_text::next_code_point(s, i);
        if (n == pos) return s.substr(start, i - start);
        ++n;
    }
    return {};
}

}  // namespace

// Reads one element. Strings, lists and ranges take an integer key counted from either end, dicts
// take a hashable key. A missing dict key is an error here, whereas the get method returns a
// default.
Result index(const VmValue& c, const VmValue& key) {
    switch (c.tag) {
        case Tag::String: {
            const std::string& s = str_of(c);
            uint64_t pos;
            if (!position(key, zefra_text::count_chars(s), pos)) return std::unexpected(zefra_value::index_error("string", key));
            return make_string(string_char_at(s, pos));
        }
        case Tag::List: {
            auto& items = list_of(c);
            uint64_t pos;
            if (!position(key, items.size(), pos)) return std::unexpected(zefra_value::index_error("list", key));
            return items[pos];
        }
        case Tag::Range: {
            auto* r = c.as<RangeObj>();
            uint64_t pos;
            if (!position(key, zefra_value::range_length(r->start, r->end, r->step), pos))
                return std::unexpected(zefra_value::index_error("range", key));
            // The element is computed, not stored: start 10 and step -2 give 10 + 3 * -2 = 4 at
            // position 3. Unsigned arithmetic makes a negative step work by wrapping.
            return VmValue::integer(static_cast<int64_t>(static_cast<uint64_t>(r->start) + pos * static_cast<uint64_t>(r->step)));
        }
        case Tag::Dict: {
            auto k = zefra_value::dict_key(key);
            if (!k) return std::unexpected("not a hashable dict key: " + type_name(key));
            const Dict::Entry* e = dict_of(c).find(*k);
            if (!e) return std::unexpected("key not found: " + zefra_value::key_text(key));
            return e->value;
        }
        default: return std::unexpected("type is not indexable: " + type_name(c));
    }
}

// Returns the assigned value on success. A list is not extended: the position must already exist,
// while a dict takes a new key. Ranges can be read by index but not assigned to.
Result set_index(const VmValue& c, const VmValue& key, const VmValue& v) {
    switch (c.tag) {
        case Tag::String: return std::unexpected("strings are immutable");
        case Tag::List: {
            auto& items = list_of(c);
            uint64_t pos;
            if (!position(key, items.size(), pos)) return std::unexpected(zefra_value::index_error("list", key));
            items[pos] = v;
            return v;
        }
        case Tag::Dict: {
            auto k = zefra_value::dict_key(key);
            if (!k) return std::unexpected("not a hashable dict key: " + type_name(key));
            dict_of(c).insert(std::move(*k), key, v);
            return v;
        }
        default: return std::unexpected("type does not support index assignment: " + type_name(c));
    }
}

// Works out a start index, a step and an element count that are common to strings, lists and
// ranges, then builds a new value of the same kind. Each bound may be absent, and the bounds are
// checked in the order low, high, step, so the first bad one is reported.
Result slice(const VmValue& c, const VmValue& lo_v, const VmValue& hi_v, const VmValue& st_v) {
    auto lo = zefra_value::slice_bound(lo_v, "low");
    if (!lo) return std::unexpected(lo.error());
    auto hi = zefra_value::slice_bound(hi_v, "high");
    if (!hi) return std::unexpected(hi.error());
    auto st = zefra_value::slice_bound(st_v, "step");
    if (!st) return std::unexpected(st.error());
    if (*st && **st == 0) return std::unexpected("slice step cannot be zero");
    if (c.tag != Tag::String && c.tag != Tag::List && c.tag != Tag::Range)
        return std::unexpected("type is not sliceable: " + type_name(c));
    std::vector<size_t> offsets;
    __int128 n;
    if (c.tag == Tag::String) {
        offsets = zefra_text::char_offsets(str_of(c));
        // The offsets hold one entry more than there are characters: the last is the end of the
        // text, which lets the copy loop below read offsets[ci + 1] for the final character.
        n = static_cast<__int128>(offsets.size() - 1);
    } else if (c.tag == Tag::List) {
        n = static_cast<__int128>(list_of(c).size());
    } else {
        auto* r = c.as<RangeObj>();
        n = static_cast<__int128>(zefra_value::range_length(r->start, r->end, r->step));
    }
    // The index arithmetic is done on 128 bits so that adding n to a bound or negating the
    // smallest 64-bit step cannot overflow.
    const __int128 step = *st ? **st : 1;
    // With a negative step the walk runs down from n - 1, and its exclusive end is -1, one place
    // before the first element. With a positive step the limits are 0 and n.
    const __int128 lower = step < 0 ? -1 : 0;
    const __int128 upper = step < 0 ? n - 1 : n;
    // A negative bound counts from the end, then the result is held within the limits. For n = 5
    // and a positive step, -10 becomes -5 and then 0, and 9 becomes 5. For a negative step the
    // same bounds give -1 and 4.
    auto clamp = [&](std::optional<int64_t> b, __int128 dflt) -> __int128 {
        if (!b) return dflt;
        __int128 x = *b;
        if (x < 0) return std::max(x + n, lower);
        return std::min(x, upper);
    };
    __int128 start = clamp(*lo, step < 0 ? upper : lower);
    __int128 stop = clamp(*hi, step < 0 ? lower : upper);
    __int128 count = 0;
    // Rounds the distance up to whole steps: from 0 to 5 by 2 is (5 + 2 - 1) / 2 = 3, the indices
    // 0, 2 and 4. The next line mirrors this for a negative step: from 4 to -1 by -2 is also 3. If
    // neither condition holds, the count stays 0.
    if (step > 0 && start < stop) count = (stop - start + step - 1) / step;
    if (step < 0 && start > stop) count = (start - stop - step - 1) / (-step);
    if (c.tag == Tag::String) {
        const std::string& s = str_of(c);
        std::string out;
        for (__int128 k = 0; k < count; ++k) {
            size_t ci = static_cast<size_t>(start + k * step);
            out.append(s, offsets[ci], offsets[ci + 1] - offsets[ci]);
        }
        if (!charge(out.size())) return std::unexpected(kMemoryLimit);
        return make_string(std::move(out));
    }
    if (c.tag == Tag::List) {
        auto& items = list_of(c);
        if (!charge(static_cast<size_t>(count) * kValueBytes)) return std::unexpected(kMemoryLimit);
        std::vector<VmValue> out;
        out.reserve(static_cast<size_t>(count));
        for (__int128 k = 0; k < count; ++k) out.push_back(items[static_cast<size_t>(start + k * step)]);
        return make_list(std::move(out));
    }
    auto* r = c.as<RangeObj>();
    // An empty slice becomes one fixed empty range. Returning here also means start is a real
    // index, not -1 or n, in the arithmetic below.
    if (count == 0) return make_range(0, 0, 1);
    // Range arithmetic wraps on 64 bits like every INTEGER operation.
    uint64_t nstart = static_cast<uint64_t>(r->start) + static_cast<uint64_t>(start) * static_cast<uint64_t>(r->step);
    uint64_t nstep = static_cast<uint64_t>(step) * static_cast<uint64_t>(r->step);
    // The end is exclusive and lies exactly count steps on. Range start 10 with step 3, sliced
    // from index 1 by 2 with count 3, gives start 13, step 6 and end 13 + 3 * 6 = 31, so 13, 19
    // and 25.
    uint64_t nend = nstart + static_cast<uint64_t>(count) * nstep;
    return make_range(static_cast<int64_t>(nstart), static_cast<int64_t>(nend), static_cast<int64_t>(nstep));
}

// Collects the values to loop over into a vector of its own, so later changes to a list or dict do
// not alter a loop already begun. Strings yield one string per code point, and dicts yield their
// keys.
std::expected<std::vector<VmValue>, std::string> iter_values(const VmValue& v) {
    std::vector<VmValue> out;
    switch (v.tag) {
        case Tag::String: {
            const std::string& s = str_of(v);
            if (!charge(zefra_text::count_chars(s) * (kValueBytes + 32))) return std::unexpected(kMemoryLimit);
            size_t i = 0;
            while (i < s.size()) {
                size_t start = i;
                zefra_text::next_code_point(s, i);
                out.push_back(make_string(s.substr(start, i - start)));
            }
            return out;
        }
        case Tag::List:
            if (!charge(list_of(v).size() * kValueBytes)) return std::unexpected(kMemoryLimit);
            return list_of(v);
        case Tag::Dict:
            for (auto& e : dict_of(v).entries())
                if (e.key.tag != Tag::Unset) out.push_back(e.key);
            return out;
        case Tag::Range: {
            auto* r = v.as<RangeObj>();
            uint64_t n = zefra_value::range_length(r->start, r->end, r->step);
            Heap* h = Heap::current();
            // Dividing the room, rather than multiplying n, keeps the first test free of overflow
            // for huge ranges. It also runs before charge and before reserve, so an oversized
            // range does not get as far as allocating.
            if ((h && n > h->room() / kValueBytes) || !charge(n * kValueBytes)) {
                charge(SIZE_MAX / 2);
                return std::unexpected(kMemoryLimit);
            }
            out.reserve(n);
            for (uint64_t k = 0; k < n; ++k)
                out.push_back(VmValue::integer(static_cast<int64_t>(static_cast<uint64_t>(r->start) + k * static_cast<uint64_t>(r->step))));
            return out;
        }
        default: return std::unexpected("type is not iterable: " + type_name(v));
    }
}

// Builds a changed copy of an instance from a dict of field names and values. The names must
// already exist as fields; an unknown or non-string key stops the work with an error, and the
// source's own field list is not written.
Result with_fields(const VmValue& instance, const std::vector<VmValue>& args) {
    if (args.size() != 1) return std::unexpected("with expects 1 argument (a dict), got " + std::to_string(args.size()));
    if (args[0].tag != Tag::Dict) return std::unexpected("with expects a dict, got " + type_name(args[0]));
    auto* src = instance.as<InstanceObj>();
    auto* copy = new InstanceObj();
    VmValue result = VmValue::object(Tag::Instance, copy);
    copy->st = src->st;
    copy->fields = src->fields;
    for (auto& e : dict_of(args[0]).entries()) {
        if (e.key.tag == Tag::Unset) continue;
        if (e.key.tag != Tag::String) return std::unexpected("with keys must be field-name strings, got " + type_name(e.key));
        // Looked up in the copy, so the write goes directly to its field without running setters
        // or the frozen check of set_property.
        VmValue* f = copy->field(str_of(e.key));
        if (!f) return std::unexpected(src->def()->name + " has no field '" + str_of(e.key) + "'");
        *f = e.value;
    }
    // The copy is frozen even when the source is not, so a later property assignment on it is
    // refused.
    copy->frozen = true;
    copy->initialized = src->initialized;
    return result;
}

}  // namespace zefra_ops
