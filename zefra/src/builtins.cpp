// The builtin table's implementations, selected by name.
#include "zefra/src/builtins.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/number_text.h"
#include "zefra/src/ops.h"
#include "zefra/src/text.h"

namespace zefra_builtins {

using namespace zefra;
using zefra_value::type_name;

namespace {

// The returned std::unexpected converts to any std::expected with a VmError, so a builtin can
// simply return fail(...).
std::unexpected<VmError> fail(std::string m) { return std::unexpected(VmError::thrown(std::move(m))); }

// Builtins pay one instruction per element they walk.
std::expected<void, VmError> pay(Vm& vm, uint64_t n) {
    // A refused charge becomes a thrown error that carries the reason held by the budget. Callers
    // pay before they walk or copy, so a refusal leaves no half-done work.
    if (!vm.shared->budget.take(n)) return std::unexpected(VmError::thrown(vm.shared->budget.reason));
    return {};
}

std::string n2s(size_t n) { return std::to_string(n); }

NativeResult b_print(Vm& vm, std::vector<VmValue>& a) {
    std::string line;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i) line.push_back(' ');
        zefra_value::append_display(a[i], line);
    }
    line.push_back('\n');
    // The finished line is charged before it is appended, so a print over the memory limit adds
    // nothing to the output.
    if (!charge(line.size())) return fail(zefra_ops::kMemoryLimit);
    vm.shared->output += line;
    return VmValue();
}

NativeResult b_len(std::vector<VmValue>& a) {
    if (auto r = check_arity("len", 1, a.size()); !r) return std::unexpected(r.error());
    const VmValue& x = a[0];
    switch (x.tag) {
        // Counts characters, not bytes, so a letter that takes two UTF-8 bytes has length 1.
        case Tag::String: return VmValue::integer(static_cast<int64_t>(zefra_text::count_chars(str_of(x))));
        case Tag::List: return VmValue::integer(static_cast<int64_t>(list_of(x).size()));
        case Tag::Dict: return VmValue::integer(static_cast<int64_t>(dict_of(x).size()));
        case Tag::Range: {
            auto* r = x.as<RangeObj>();
            // The length is computed from the bounds, without producing the elements.
            return VmValue::integer(static_cast<int64_t>(zefra_value::range_length(r->start, r->end, r->step)));
        }
        default: return fail("argument to len not supported: " + type_name(x));
    }
}

// Accepts an optional sign followed by decimal digits only. The false in the error has no meaning
// of its own; callers just test for failure.
std::expected<int64_t, bool> parse_int_text(std::string_view t) {
    if (t.empty()) return std::unexpected(false);
    bool neg = false;
    size_t i = 0;
    if (t[0] == '+' || t[0] == '-') {
        neg = t[0] == '-';
        i = 1;
    }
    if (i >= t.size()) return std::unexpected(false);
    // Collects the magnitude without its sign. The check after each digit stops at 2^63, so the
    // next multiplication by ten stays far inside 128 bits however long the text is.
    unsigned __int128 v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return std::unexpected(false);
        v = v * 10 + static_cast<unsigned>(t[i] - '0');
        if (v > (static_cast<unsigned __int128>(1) << 63)) return std::unexpected(false);
    }
    // A magnitude of exactly 2^63 is valid only with a minus sign.
    if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) return std::unexpected(false);
    // Negating in unsigned arithmetic avoids signed overflow at the lower bound: for
    // "-9223372036854775808" v is 2^63, which 0 - v maps to itself, and the cast gives INT64_MIN.
    return neg ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : static_cast<int64_t>(v);
}

int64_t saturate(double t) {
    // Casting an out-of-range double to int64_t is undefined, hence the bounds. INT64_MAX has no
    // exact double, so the upper test uses 2^63 with >=; -2^63 is exact and may be cast, so the
    // lower test is strict. NaN passes both tests and must be excluded by the caller.
    if (t >= 9223372036854775808.0) return INT64_MAX;
    if (t < -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(t);
}

NativeResult b_int(std::vector<VmValue>& a) {
    if (auto r = check_arity("int", 1, a.size()); !r) return std::unexpected(r.error());
    const VmValue& x = a[0];
    switch (x.tag) {
        case Tag::Boolean: return VmValue::integer(x.u.b ? 1 : 0);
        case Tag::Integer: return x;
        case Tag::Float:
            // Infinity and NaN are refused here, which also meets the precondition of saturate.
            // Finite values are cut towards zero, so -2.7 becomes -2.
            if (!std::isfinite(x.u.f)) return fail("cannot convert " + zefra_value::format_float(x.u.f) + " to int");
            return VmValue::integer(saturate(std::trunc(x.u.f)));
        case Tag::String: {
            // Surrounding white space is ignored for parsing, but the error quotes the text as
            // given. Text such as "3.5" is refused, not truncated.
            auto v = parse_int_text(zefra_text::trim_white_space(str_of(x)));
            if (!v) return fail("cannot convert " + zefra_value::quote(str_of(x)) + " to int");
            return VmValue::integer(*v);
        }
        case Tag::Decimal: {
            // The integer part, saturated at the 64-bit bounds as for a float.
            const VmDecimal& d = dec_of(x);
            // With a positive scale the division drops the fraction towards zero: mantissa 1999 at
            // scale 2 is 19.99 and gives 1999 / 100 = 19, and -19.99 gives -19.
            __int128 q = d.scale <= 0 ? d.mantissa : d.mantissa / zefra_decimal::pow10_sat(d.scale);
            if (q > INT64_MAX) return VmValue::integer(INT64_MAX);
            if (q < INT64_MIN) return VmValue::integer(INT64_MIN);
            return VmValue::integer(static_cast<int64_t>(q));
        }
        default: return fail("argument to int not supported: " + type_name(x));
    }
}

// Only the first argument is lowered, so the second must already be in lower case.
bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

std::optional<double> parse_float_text(std::string_view t) {
    // The grammar is checked by hand before strtod sees the text, because strtod also accepts
    // forms such as hexadecimal; "0x10" stops at the x and is refused. The sign is taken off first
    // and applied to the result.
    std::string_view body = t;
    bool neg = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    if (ieq(body, "inf") || ieq(body, "infinity")) return neg ? -INFINITY : INFINITY;
    if (ieq(body, "nan")) return neg ? -NAN : NAN;
    size_t i = 0, digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    }
    // Digits are counted on both sides of the point together, so "5." and ".5" pass while "." and
    // "e5" do not.
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        size_t ed = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++ed;
        if (ed == 0) return std::nullopt;
    }
    // The whole text must have been consumed; "1.5x" ends here.
    if (i != body.size()) return std::nullopt;
    // strtod needs a terminating zero, which a string_view does not promise, so the body is
    // copied.
    std::string s(body);
    errno = 0;
    // A magnitude beyond the double range, such as "1e999", comes back as infinity and is not
    // treated as a failure.
    double v = std::strtod(s.c_str(), nullptr);
    return neg ? -v : v;
}

NativeResult b_float(std::vector<VmValue>& a) {
    if (auto r = check_arity("float", 1, a.size()); !r) return std::unexpected(r.error());
    const VmValue& x = a[0];
    switch (x.tag) {
        case Tag::Boolean: return VmValue::floating(x.u.b ? 1.0 : 0.0);
        // Integers beyond 2^53 in magnitude may be rounded to the nearest double.
        case Tag::Integer: return VmValue::floating(static_cast<double>(x.u.i));
        case Tag::Float: return x;
        case Tag::String: {
            auto v = parse_float_text(zefra_text::trim_white_space(str_of(x)));
            if (!v) return fail("cannot convert " + zefra_value::quote(str_of(x)) + " to float");
            return VmValue::floating(*v);
        }
        default: return fail("argument to float not supported: " + type_name(x));
    }
}

// The shortest exponent-free text that reads back as the double.
std::string plain_float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    base::ShortestDigits d = base::shortest_digits(v);
    std::string out = d.negative ? "-" : "";
    // Zero is answered before the digits are laid out and keeps its sign, so negative zero gives
    // "-0".
    if (v == 0) return out + "0";
    // n is the number of significant digits and m the power of ten of the first one; together they
    // decide where the point goes.
    const int n = static_cast<int>(d.digits.size()), m = d.exponent;
    if (m >= n - 1) {
        out += d.digits;
        // A whole number: 1500 has digits "15", n = 2 and m = 3, so 3 - 2 + 1 = 2 zeros follow.
        out.append(static_cast<size_t>(m - n + 1), '0');
    } else if (m < 0) {
        out += "0.";
        // A value below one: 0.0015 has digits "15" and m = -3, so two zeros stand between the
        // point and the digits.
        out.append(static_cast<size_t>(-m - 1), '0');
        out += d.digits;
    } else {
        // The point falls among the digits: 12.5 has digits "125" and m = 1, so two digits go
        // before it and one after.
        out.append(d.digits, 0, static_cast<size_t>(m + 1));
        out.push_back('.');
        out.append(d.digits, static_cast<size_t>(m + 1), std::string::npos);
    }
    return out;
}

NativeResult b_decimal(std::vector<VmValue>& a) {
    if (auto r = check_arity("decimal", 1, a.size()); !r) return std::unexpected(r.error());
    const VmValue& x = a[0];
    switch (x.tag) {
        case Tag::Integer: return make_decimal(VmDecimal{x.u.i, 0});
        case Tag::Float: {
            // Going through the shortest text makes the float 0.1 the decimal 0.1, not the long
            // expansion of its binary value. Text the parser refuses ends up in the error message.
            std::string t = plain_float_text(x.u.f);
            auto d = zefra_decimal::parse(t);
            if (!d) return fail("cannot convert float " + t + " to decimal");
            return make_decimal(*d);
        }
        case Tag::String: {
            auto d = zefra_decimal::parse(str_of(x));
            if (!d) return fail("cannot convert " + zefra_value::quote(str_of(x)) + " to decimal");
            return make_decimal(*d);
        }
        case Tag::Decimal: return x;
        default: return fail("argument to decimal not supported: " + type_name(x));
    }
}

NativeResult b_hash(std::vector<VmValue>& a) {
    if (auto r = check_arity("hash", 1, a.size()); !r) return std::unexpected(r.error());
    if (a[0].tag != Tag::String) return fail("hash: argument must be STRING, got " + type_name(a[0]));
    // 32-bit FNV-1a: each byte is xored in before the multiplication, and the unsigned product
    // wraps modulo 2^32. Changing the order or the constants changes every hash.
    uint32_t h = 2166136261u;
    for (unsigned char c : str_of(a[0])) {
        h ^= c;
        h *= 16777619u;
    }
    char buf[16];
    // No padding is applied, so leading zeros are missing and the result has one to eight hex
    // digits.
    int n = std::snprintf(buf, sizeof buf, "%x", h);
    return make_string(std::string(buf, static_cast<size_t>(n)));
}

NativeResult b_range(std::vector<VmValue>& a) {
    if (a.empty() || a.size() > 3) return fail("wrong number of arguments to range: want=1..3, got=" + n2s(a.size()));
    for (auto& x : a)
        if (x.tag != Tag::Integer) return fail("arguments to range must be INTEGER, got " + type_name(x));
    // A single argument is the end: range(5) runs from 0 with step 1. With two or three, the first
    // is the start.
    int64_t start = 0, end, step = 1;
    if (a.size() == 1) {
        end = a[0].u.i;
    } else {
        start = a[0].u.i;
        end = a[1].u.i;
        if (a.size() == 3) step = a[2].u.i;
    }
    // A step of zero would never reach the end.
    if (step == 0) return fail("range step must not be zero");
    return make_range(start, end, step);
}

// Turns a value into a dictionary key, or into a thrown error that names its type when that type
// cannot be a key.
std::expected<DictKey, VmError> key_of(const VmValue& k) {
    auto key = zefra_value::dict_key(k);
    if (!key) return std::unexpected(VmError::thrown("not a hashable dict key: " + type_name(k)));
    return std::move(*key);
}

NativeResult b_keys_values(Vm& vm, std::vector<VmValue>& a, bool keys) {
    const char* name = keys ? "keys" : "values";
    if (auto r = check_arity(name, 1, a.size()); !r) return std::unexpected(r.error());
    if (a[0].tag != Tag::Dict) return fail(std::string("argument to ") + name + " must be DICT, got " + type_name(a[0]));
    Dict& d = dict_of(a[0]);
    if (auto p = pay(vm, d.size()); !p) return std::unexpected(p.error());
    std::vector<VmValue> out;
    out.reserve(d.size());
    // The entry storage can hold slots whose key is Unset; they are no live entries and must not
    // reach the script.
    for (auto& e : d.entries())
        if (e.key.tag != Tag::Unset) out.push_back(keys ? e.key : e.value);
    return make_list(std::move(out));
}

NativeResult b_implements(std::vector<VmValue>& a) {
    if (auto r = check_arity("implements", 2, a.size()); !r) return std::unexpected(r.error());
    if (a[1].tag != Tag::Contract) return fail("implements: second argument must be a contract, got " + type_name(a[1]));
    StructObj* s;
    // An instance is checked through the struct that defines it, so both forms get the same
    // answer.
    if (a[0].tag == Tag::Struct)
        s = a[0].as<StructObj>();
    else if (a[0].tag == Tag::Instance)
        s = a[0].as<InstanceObj>()->def();
    else
        return fail("implements: first argument must be a struct or instance, got " + type_name(a[0]));
    // The first method that cannot be found settles the answer as false; a contract without
    // methods is met by any struct.
    for (auto& m : a[1].as<ContractObj>()->methods)
        if (!zefra_vm::find_method(s, m).first) return VmValue::boolean(false);
    return VmValue::boolean(true);
}

NativeResult b_chr(std::vector<VmValue>& a) {
    if (auto r = check_arity("chr", 1, a.size()); !r) return std::unexpected(r.error());
    if (a[0].tag != Tag::Integer) return fail("argument to chr must be INTEGER, got " + type_name(a[0]));
    int64_t n = a[0].u.i;
    if (n < 0 || n > 0x10FFFF) return fail("chr: code point out of range (0..0x10FFFF): " + std::to_string(n));
    // Surrogates are not characters and have no valid UTF-8 form, so U+FFFD takes their place:
    // ord(chr(0xD800)) is 65533.
    char32_t c = (n >= 0xD800 && n <= 0xDFFF) ? 0xFFFD : static_cast<char32_t>(n);
    std::string s;
    if (c < 0x80) {
        s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (c >> 6)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // Three-byte form, for example 0x20AC: the top four bits give E2, the middle six 82 and
        // the low six AC.
        s.push_back(static_cast<char>(0xE0 | (c >> 12)));
        s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xF0 | (c >> 18)));
        s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return make_string(std::move(s));
}

NativeResult b_ord(std::vector<VmValue>& a) {
    if (auto r = check_arity("ord", 1, a.size()); !r) return std::unexpected(r.error());
    if (a[0].tag != Tag::String) return fail("argument to ord must be STRING, got " + type_name(a[0]));
    const std::string& s = str_of(a[0]);
    if (s.empty()) return fail("ord: empty string");
    size_t i = 0;
    // Only the first code point is read; any further text is ignored.
    return VmValue::integer(static_cast<int64_t>(zefra_text::next_code_point(s, i)));
}

// ---- higher-order and list builtins ----

std::expected<std::vector<VmValue>, VmError> to_list(Vm& vm, std::string_view name, std::string_view ordinal, const VmValue& v) {
    if (v.tag == Tag::List) {
        auto& items = list_of(v);
        if (auto p = pay(vm, items.size()); !p) return std::unexpected(p.error());
        // The copy is charged before it is made, so a list too large for the memory limit is
        // refused first.
        if (!charge(items.size() * kValueBytes)) return std::unexpected(VmError::thrown(zefra_ops::kMemoryLimit));
        // Returns a copy. The callers run script functions while walking it, and a callback that
        // pushes to or pops from the original list must not disturb the walk.
        return items;
    }
    if (v.tag == Tag::Range) {
        auto* r = v.as<RangeObj>();
        uint64_t n = zefra_value::range_length(r->start, r->end, r->step);
        // Paid and counted before the one allocation, so a huge range is refused, not built.
        if (auto p = pay(vm, n); !p) return std::unexpected(p.error());
        auto items = zefra_ops::iter_values(v);
        if (!items) return std::unexpected(VmError::thrown(items.error()));
        return std::move(*items);
    }
    return std::unexpected(VmError::thrown(std::string(name) + ": " + std::string(ordinal) + " argument must be a list, got " +
                                           type_name(v)));
}

// Structs count as callable too, so they can be passed where a function is expected.
bool callable(const VmValue& v) { return v.tag == Tag::Function || v.tag == Tag::Builtin || v.tag == Tag::Struct; }

std::expected<void, VmError> check_fn(std::string_view name, const VmValue& v) {
    if (!callable(v)) return std::unexpected(VmError::thrown(std::string(name) + ": first argument must be a function, got " + type_name(v)));
    return {};
}

// Serves the plain and the p-prefixed names alike: elements are visited one at a time in list
// order, so callback side effects have a fixed order.
NativeResult b_map_filter(Vm& vm, std::string_view name, std::vector<VmValue>& a, int kind) {
    // kind: 0 map, 1 filter, 2 foreach
    if (auto r = check_arity(name, 2, a.size()); !r) return std::unexpected(r.error());
    if (auto r = check_fn(name, a[0]); !r) return std::unexpected(r.error());
    auto items = to_list(vm, name, "second", a[1]);
    if (!items) return std::unexpected(items.error());
    std::vector<VmValue> out;
    // Only map knows its result size beforehand, one value per element.
    if (kind == 0) out.reserve(items->size());
    for (auto& x : *items) {
        auto r = zefra_vm::call_value(vm, a[0], {x});
        // The first failing callback ends the walk; results gathered so far are dropped, but its
        // side effects remain.
        if (!r) return r;
        if (kind == 0)
            out.push_back(std::move(*r));
        else if (kind == 1 && zefra_value::is_truthy(*r))
            out.push_back(x);
    }
    if (kind == 2) return VmValue();
    return make_list(std::move(out));
}

NativeResult b_reduce(Vm& vm, std::string_view name, std::vector<VmValue>& a, bool parallel_form) {
    if (a.size() < 2 || a.size() > 3)
        return fail(std::string(name) + "(fn, list, init?) takes 2 or 3 arguments, got " + n2s(a.size()));
    if (auto r = check_fn(name, a[0]); !r) return std::unexpected(r.error());
    auto items = to_list(vm, name, "second", a[1]);
    if (!items) return std::unexpected(items.error());
    const bool has_init = a.size() == 3;
    // An empty list never calls the function: the answer is the initial value if there is one,
    // otherwise an error.
    if (items->empty()) {
        if (has_init) return a[2];
        return fail(std::string(name) + " of empty list with no initial value");
    }
    size_t i = 0;
    VmValue acc;
    // The plain form starts from the initial value. The other cases start from the first element,
    // so without an initial value a one-element list returns that element with no call at all.
    if (has_init && !parallel_form) {
        acc = a[2];
    } else {
        acc = (*items)[0];
        i = 1;
    }
    for (; i < items->size(); ++i) {
        auto r = zefra_vm::call_value(vm, a[0], {acc, (*items)[i]});
        if (!r) return r;
        acc = std::move(*r);
    }
    // The parallel form applies the initial value once, at the end and on the left. With
    // subtraction, [1, 2] and 10, reduce gives (10 - 1) - 2 = 7 but preduce gives 10 - (1 - 2) =
    // 11. The two agree when the function is associative.
    if (has_init && parallel_form) return zefra_vm::call_value(vm, a[0], {a[2], acc});
    return acc;
}

NativeResult b_zip(Vm& vm, std::vector<VmValue>& a) {
    if (a.empty()) return fail("zip takes at least one list");
    static const char* ordinals[] = {"first", "second", "third"};
    std::vector<std::vector<VmValue>> seqs;
    // There is at least one argument, so the first list always replaces this starting value.
    size_t shortest = SIZE_MAX;
    for (size_t i = 0; i < a.size(); ++i) {
        // From the fourth argument on the message reads "an argument" in place of an ordinal.
        auto s = to_list(vm, "zip", i < 3 ? ordinals[i] : "an", a[i]);
        if (!s) return std::unexpected(s.error());
        shortest = std::min(shortest, s->size());
        seqs.push_back(std::move(*s));
    }
    // Building the rows is paid for on top of the walk over each input that to_list has already
    // charged.
    if (auto p = pay(vm, shortest); !p) return std::unexpected(p.error());
    // Each row is counted as its own values plus four more for the inner list: two inputs with a
    // shortest length of 3 cost 3 * (2 + 4) = 18 values.
    if (!charge(shortest * (a.size() + 4) * kValueBytes)) return fail(zefra_ops::kMemoryLimit);
    std::vector<VmValue> out;
    out.reserve(shortest);
    for (size_t k = 0; k < shortest; ++k) {
        std::vector<VmValue> row;
        row.reserve(seqs.size());
        // k stays below the shortest length, so it is a valid index in every input; longer lists
        // lose their tails.
        for (auto& s : seqs) row.push_back(s[k]);
        out.push_back(make_list(std::move(row)));
    }
    return make_list(std::move(out));
}

NativeResult b_enumerate(Vm& vm, std::vector<VmValue>& a) {
    if (a.empty() || a.size() > 2) return fail("enumerate(list, start?) takes 1 or 2 arguments, got " + n2s(a.size()));
    auto items = to_list(vm, "enumerate", "first", a[0]);
    if (!items) return std::unexpected(items.error());
    int64_t start = 0;
    if (a.size() == 2) {
        if (a[1].tag != Tag::Integer) return fail("enumerate: start must be an integer, got " + type_name(a[1]));
        start = a[1].u.i;
    }
    // The six are the index, the element and the same allowance of four per inner list as in
    // b_zip.
    if (!charge(items->size() * 6 * kValueBytes)) return fail(zefra_ops::kMemoryLimit);
    std::vector<VmValue> out;
    out.reserve(items->size());
    // The index is added in unsigned arithmetic, so a start of INT64_MAX wraps to INT64_MIN at the
    // second element and does not overflow a signed integer.
    for (size_t k = 0; k < items->size(); ++k)
        out.push_back(make_list({VmValue::integer(static_cast<int64_t>(static_cast<uint64_t>(start) + k)), (*items)[k]}));
    return make_list(std::move(out));
}

NativeResult b_any_all(Vm& vm, std::string_view name, std::vector<VmValue>& a, bool any) {
    if (auto r = check_arity(name, 1, a.size()); !r) return std::unexpected(r.error());
    auto items = to_list(vm, name, "first", a[0]);
    if (!items) return std::unexpected(items.error());
    // any stops at the first truthy element with true, all at the first falsy one with false. If
    // none decides, the opposite is returned, so an empty list gives false for any and true for
    // all. The whole list has been paid for even when the walk stops early.
    for (auto& x : *items)
        if (zefra_value::is_truthy(x) == any) return VmValue::boolean(any);
    return VmValue::boolean(!any);
}

}  // namespace

// Demands an exact count; builtins with optional arguments check their own ranges.
std::expected<void, VmError> check_arity(std::string_view name, size_t want, size_t got) {
    if (want != got)
        return std::unexpected(VmError::thrown("wrong number of arguments to " + std::string(name) + ": want=" + n2s(want) +
                                               ", got=" + n2s(got)));
    return {};
}

NativeResult call_builtin(Vm& vm, uint32_t index, std::vector<VmValue>& a) {
    // The bound must be checked before the table is read.
    if (index >= BUILTIN_NAMES.size()) return fail("unknown builtin index " + std::to_string(index));
    std::string_view name = BUILTIN_NAMES[index];
    // Console, lock and channel names are refused here, which is why 18 to 23 have no case below.
    if (is_disallowed(name)) return fail("builtin '" + std::string(name) + "' is not allowed in a stored procedure");
    // The case numbers are positions in BUILTIN_NAMES; inserting or reordering a name there means
    // renumbering these cases.
    switch (index) {
        case 0: return b_print(vm, a);
        case 1: return b_len(a);
        case 2:
            if (auto r = check_arity(name, 2, a.size()); !r) return std::unexpected(r.error());
            if (a[0].tag != Tag::List) return fail("first argument to push must be LIST, got " + type_name(a[0]));
            // The possible growth is charged before the append, so a refused push leaves the list
            // unchanged.
            if (!charge_push(list_of(a[0]))) return fail(zefra_ops::kMemoryLimit);
            list_of(a[0]).push_back(a[1]);
            return VmValue();
        case 3: {
            if (auto r = check_arity(name, 1, a.size()); !r) return std::unexpected(r.error());
            if (a[0].tag != Tag::List) return fail("argument to pop must be LIST, got " + type_name(a[0]));
            auto& items = list_of(a[0]);
            if (items.empty()) return fail("pop from empty list");
            // The value is moved out first because pop_back destroys the last element.
            VmValue v = std::move(items.back());
            items.pop_back();
            return v;
        }
        case 4: return b_keys_values(vm, a, true);
        case 5: return b_keys_values(vm, a, false);
        case 6:
        case 12: {
            if (auto r = check_arity(name, 2, a.size()); !r) return std::unexpected(r.error());
            if (a[0].tag != Tag::Dict)
                return fail("first argument to " + std::string(name) + " must be DICT, got " + type_name(a[0]));
            auto key = key_of(a[1]);
            if (!key) return std::unexpected(key.error());
            // has and del share the checks above and part here: for an absent key has answers
            // false, while del fails.
            if (index == 6) return VmValue::boolean(dict_of(a[0]).find(*key) != nullptr);
            if (!dict_of(a[0]).remove(*key)) return fail("key not found: " + zefra_value::key_text(a[1]));
            return VmValue();
        }
        case 7: return b_int(a);
        case 8: return b_float(a);
        case 9: return b_decimal(a);
        case 10: return b_hash(a);
        case 11: return b_range(a);
        case 13:
            if (auto r = check_arity(name, 1, a.size()); !r) return std::unexpected(r.error());
            return make_string(type_name(a[0]));
        case 14:
            if (auto r = check_arity(name, 1, a.size()); !r) return std::unexpected(r.error());
            return make_string(zefra_value::display(a[0]));
        case 15: return b_implements(a);
        case 16: return b_chr(a);
        case 17: return b_ord(a);
        case 24:
        case 25: return b_map_filter(vm, name, a, 0);
        case 26:
        case 28: return b_map_filter(vm, name, a, 1);
        case 27: return b_map_filter(vm, name, a, 2);
        case 29: return b_reduce(vm, name, a, false);
        case 30: return b_reduce(vm, name, a, true);
        case 31: return b_zip(vm, a);
        case 32: return b_enumerate(vm, a);
        case 33: return b_any_all(vm, name, a, true);
        case 34: return b_any_all(vm, name, a, false);
        default: return fail("unknown builtin index " + std::to_string(index));
    }
}

}  // namespace zefra_builtins
