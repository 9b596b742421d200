// Method tables of values, static calls and property access.
#include "zefra/src/methods.h"

#include <algorithm>

#include "zefra/src/builtins.h"
#include "zefra/src/ops.h"
#include "zefra/src/text.h"

namespace zefra_methods {

using namespace zefra;
using zefra_value::type_name;

namespace {

// Turns a message into the thrown form of VmError that the methods and property functions below
// return. Errors that come back from script functions do not pass through here; they are handed on
// unchanged.
std::unexpected<VmError> fail(std::string m) { return std::unexpected(VmError::thrown(std::move(m))); }

std::string arity_msg(std::string_view name, size_t want, size_t got) {
    return "wrong number of arguments to " + std::string(name) + ": want=" + std::to_string(want) + ", got=" + std::to_string(got);
}

// Null when the parent is not a struct value, which is what ends the walk in lookup.
StructObj* parent_of(StructObj* s) { return s->parent.tag == Tag::Struct ? s->parent.as<StructObj>() : nullptr; }

// Searches one table along the parent chain, nearest struct first, so an entry in a child hides
// its parent's entry of the same name. The table is a member pointer, so one walk serves statics,
// properties, setters and static fields. The result points into that table and is null when the
// name is not found.
const VmValue* lookup(StructObj* s, NameTable StructObj::*table, std::string_view name) {
    // The step limit ends the search with null if the parent links ever form a cycle.
    for (size_t guard = 0; s && guard < 100000; ++guard, s = parent_of(s))
        if (const VmValue* v = (s->*table).find(name)) return v;
    return nullptr;
}

// ---- DECIMAL ----

NativeResult decimal_method(const VmDecimal& d, std::string_view name, std::vector<VmValue>& a, bool& found) {
    // Set before the name is tested, so that an argument error raised inside a branch reaches the
    // caller as it is. call_method replaces the result with "has no method" when found is false.
    found = true;
    if (name == "to_float") {
        if (!a.empty()) return fail(arity_msg(name, 0, a.size()));
        return VmValue::floating(zefra_decimal::to_f64(d));
    }
    if (name == "scale") {
        if (!a.empty()) return fail(arity_msg(name, 0, a.size()));
        return VmValue::integer(d.scale);
    }
    if (name == "round") {
        if (a.size() != 1) return fail("wrong number of arguments to round: want=1, got=" + std::to_string(a.size()));
        if (a[0].tag != Tag::Integer) return fail("round: places must be INT");
        int32_t places = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(a[0].u.i)));
        // Asking for the current scale or more pads with zeros and needs no rounding: 1.5 is
        // mantissa 15 at scale 1, and 3 places give 15 * 10^2 = 1500 at scale 3.
        if (places >= d.scale)
            return make_decimal(VmDecimal{zefra_decimal::rescale_up(d.mantissa, static_cast<int64_t>(places) - d.scale), places});
        // Dividing by one at the wanted scale does the rounding: 2.345 to 2 places gives mantissa
        // 235, so 2.35. The divisor is not zero, so q holds a value and can be dereferenced. With
        // places = -2, 1250 gives 13 here, and the last return scales it back to 1300.
        auto q = zefra_decimal::divide(d, VmDecimal{1, 0}, places);
        if (places >= 0) return make_decimal(*q);
        // A negative place count rounds to tens, hundreds, ...; the value is kept at scale 0.
        return make_decimal(VmDecimal{zefra_decimal::rescale_up(q->mantissa, -static_cast<int64_t>(places)), 0});
    }
    found = false;
    return VmValue();
}

// ---- LIST ----

bool is_number(const VmValue& v) { return v.tag == Tag::Integer || v.tag == Tag::Float; }
double num(const VmValue& v) { return v.tag == Tag::Integer ? static_cast<double>(v.u.i) : v.u.f; }

// Stable: insertion sort for short runs, a merge sort above. `less` may be inconsistent (NaN):
// the sort still ends and keeps every element.
template <class Less>
void stable_sort(std::vector<VmValue>& xs, Less less) {
    const size_t n = xs.size();
    if (n <= 20) {
        for (size_t i = 1; i < n; ++i) {
            VmValue x = std::move(xs[i]);
            size_t j = i;
            // The strict comparison stops at an equal element, so x stays behind it and ties keep
            // their order.
            while (j > 0 && less(x, xs[j - 1])) {
                xs[j] = std::move(xs[j - 1]);
                --j;
            }
            xs[j] = std::move(x);
        }
        return;
    }
    std::vector<VmValue> buf(n);
    // Bottom-up merge: runs of length width are merged in pairs, then the width doubles. 25
    // elements take five passes, with widths 1, 2, 4, 8 and 16.
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            // Both bounds are cut to n because the last pair may be short or lack its second run.
            // With n = 25 and width = 8, lo = 16 gives mid = 24 and hi = 25.
            size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            // The right element goes first only when it is strictly less than the left one; on a
            // tie the left one is taken, which keeps the merge stable.
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) buf[k++] = less(xs[j], xs[i]) ? std::move(xs[j++]) : std::move(xs[i++]);
            while (i < mid) buf[k++] = std::move(xs[i++]);
            while (j < hi) buf[k++] = std::move(xs[j++]);
        }
        // The merged data returns to xs after each pass, so the result ends up there whether the
        // number of passes is odd or even.
        xs.swap(buf);
    }
}

NativeResult list_method(Vm& vm, const VmValue& recv, std::string_view name, std::vector<VmValue>& a, bool& found) {
    auto& xs = list_of(recv);
    found = true;
    if (name == "pop") {
        if (!a.empty()) return fail(arity_msg(name, 0, a.size()));
        if (xs.empty()) return fail("pop from empty list");
        VmValue v = std::move(xs.back());
        xs.pop_back();
        return v;
    }
    if (name == "push") {
        if (a.size() != 1) return fail(arity_msg(name, 1, a.size()));
        // Asked before the list grows, so a refused push leaves it as it was.
        if (!charge_push(xs)) return fail(zefra_ops::kMemoryLimit);
        xs.push_back(a[0]);
        return VmValue();
    }
    if (name == "find" || name == "count" || name == "contains") {
        if (a.size() != 1) return fail(arity_msg(name, 1, a.size()));
        // The full length is taken from the budget up front, even though find and contains stop at
        // the first match.
        if (!vm.shared->budget.take(xs.size())) return fail(vm.shared->budget.reason);
        int64_t count = 0;
        for (size_t i = 0; i < xs.size(); ++i) {
            if (!zefra_value::equals(xs[i], a[0])) continue;
            if (name == "find") return VmValue::integer(static_cast<int64_t>(i));
            if (name == "contains") return VmValue::boolean(true);
            ++count;
        }
        if (name == "find") return VmValue::integer(-1);
        if (name == "contains") return VmValue::boolean(false);
        return VmValue::integer(count);
    }
    if (name == "reverse") {
        if (!a.empty()) return fail(arity_msg(name, 0, a.size()));
        std::reverse(xs.begin(), xs.end());
        return VmValue();
    }
    if (name == "sort") {
        if (!a.empty()) return fail(arity_msg(name, 0, a.size()));
        // The element types are checked over the whole list before anything moves, so a refused
        // sort leaves the order intact. Decimals are refused, since is_number accepts just Integer
        // and Float. An empty list sets neither flag and reaches the string branch, where there is
        // nothing to compare.
        bool nums = false, strs = false;
        for (auto& x : xs) {
            if (is_number(x))
                nums = true;
            else if (x.tag == Tag::String)
                strs = true;
            else
                return fail("cannot sort list containing " + type_name(x));
        }
        if (nums && strs) return fail("cannot sort list of mixed types");
        if (!vm.shared->budget.take(xs.size())) return fail(vm.shared->budget.reason);
        if (nums)
            stable_sort(xs, [](const VmValue& l, const VmValue& r) { return num(l) < num(r); });
        else
            stable_sort(xs, [](const VmValue& l, const VmValue& r) { return str_of(l) < str_of(r); });
        return VmValue();
    }
    found = false;
    return VmValue();
}

// ---- DICT ----

NativeResult dict_method(Vm& vm, const VmValue& recv, std::string_view name, std::vector<VmValue>& a, bool& found) {
    Dict& d = dict_of(recv);
    found = true;
    auto key_of = [&](const VmValue& k) -> std::expected<DictKey, VmError> {
        auto key = zefra_value::dict_key(k);
        if (!key) return std::unexpected(VmError::thrown("not a hashable dict key: " + type_name(k)));
        return std::move(*key);
    };
    if (name == "has") {
        if (a.size() != 1) return fail(arity_msg(name, 1, a.size()));
        auto k = key_of(a[0]);
        if (!k) return std::unexpected(k.error());
        return VmValue::boolean(d.find(*k) != nullptr);
    }
    if (name == "get") {
        if (a.empty() || a.size() > 2) return fail("wrong number of arguments to get: want=1..2, got=" + std::to_string(a.size()));
        auto k = key_of(a[0]);
        if (!k) return std::unexpected(k.error());
        if (const Dict::Entry* e = d.find(*k)) return e->value;
        // A missing key is not an error here, unlike in del: the caller gets its default, or an
        // empty value without one.
        return a.size() == 2 ? a[1] : VmValue();
    }
    if (name == "del") {
        if (a.size() != 1) return fail(arity_msg(name, 1, a.size()));
        auto k = key_of(a[0]);
        if (!k) return std::unexpected(k.error());
        if (!d.remove(*k)) return fail("key not found: " + zefra_value::key_text(a[0]));
        return VmValue();
    }
    if (name == "keys" || name == "values" || name == "items") {
        if (!a.empty()) return fail(arity_msg(name, 0, a.size()));
        if (!vm.shared->budget.take(d.size())) return fail(vm.shared->budget.reason);
        // Charged before the vector is reserved. For items the charge is six value sizes per
        // entry, because each pair becomes a list of its own: 10 entries count as 60 values.
        if (!charge(d.size() * (name == "items" ? 6 : 1) * kValueBytes)) return fail(zefra_ops::kMemoryLimit);
        std::vector<VmValue> out;
        out.reserve(d.size());
        for (auto& e : d.entries()) {
            // A slot with an Unset key holds no pair to report.
            if (e.key.tag == Tag::Unset) continue;
            if (name == "keys")
                out.push_back(e.key);
            else if (name == "values")
                out.push_back(e.value);
            else
                out.push_back(make_list({e.key, e.value}));
        }
        return make_list(std::move(out));
    }
    found = false;
    return VmValue();
}

}  // namespace

// Picks the method table by the receiver's tag. An unknown name and a tag without a table both
// leave found false and end in the same error. A struct receiver returns from inside the switch,
// and its call moves args away, so the caller must not rely on their contents afterwards.
NativeResult call_method(Vm& vm, const VmValue& recv, std::string_view name, std::vector<VmValue>& args) {
    bool found = false;
    NativeResult r;
    switch (recv.tag) {
        case Tag::String: r = string_method(str_of(recv), name, args, found); break;
        case Tag::Decimal: r = decimal_method(dec_of(recv), name, args, found); break;
        case Tag::List: r = list_method(vm, recv, name, args, found); break;
        case Tag::Dict: r = dict_method(vm, recv, name, args, found); break;
        case Tag::Struct: {
            auto* s = recv.as<StructObj>();
            const VmValue* fn = lookup(s, &StructObj::statics, name);
            if (!fn) return fail("struct '" + s->name + "' has no static method '" + std::string(name) + "'");
            // The call uses a copy, so it does not depend on a pointer into the struct's table
            // while script code runs.
            VmValue f = *fn;
            return zefra_vm::call_value(vm, f, std::move(args));
        }
        default: break;
    }
    if (found) return r;
    return fail(type_name(recv) + " has no method '" + std::string(name) + "'");
}

// Computes the edit distance from w to each field name, counting insertions, deletions and
// replacements, with two rows of the usual table instead of the full matrix.
std::string did_you_mean(std::string_view w, const std::vector<std::pair<std::string, VmValue>>& fields) {
    // Starting at 3 with a strict comparison accepts distances up to 2 and lets the earlier field
    // win a tie. "nmae" against "name" costs two replacements and is suggested.
    size_t best = 3;
    const std::string* cand = nullptr;
    std::vector<size_t> prev, cur;
    for (auto& f : fields) {
        const std::string& c = f.first;
        prev.assign(c.size() + 1, 0);
        cur.assign(c.size() + 1, 0);
        for (size_t j = 0; j <= c.size(); ++j) prev[j] = j;
        for (size_t i = 1; i <= w.size(); ++i) {
            cur[0] = i;
            for (size_t j = 1; j <= c.size(); ++j)
                cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (w[i - 1] == c[j - 1] ? 0 : 1)});
            prev.swap(cur);
        }
        // The last finished row was swapped into prev, so its final cell is the full distance. For
        // an empty w it is still the first row, and the cell equals the length of c.
        if (prev[c.size()] < best) {
            best = prev[c.size()];
            cand = &c;
        }
    }
    if (!cand || cand->empty()) return "";
    return " (did you mean '" + *cand + "'?)";
}

// On an instance the order is own field, getter, then static field, so a field hides a getter of
// the same name. On a struct, static fields come before static methods, and a static method is
// returned as a value without being called.
NativeResult get_property(Vm& vm, const VmValue& o, std::string_view name) {
    if (o.tag == Tag::Instance) {
        auto* in = o.as<InstanceObj>();
        // An Unset field counts as absent, so the search goes on to getters and static fields.
        if (VmValue* f = in->field(name); f && f->tag != Tag::Unset) return *f;
        StructObj* s = in->def();
        if (const VmValue* g = lookup(s, &StructObj::properties, name)) {
            if (g->tag != Tag::Function) return fail(type_name(o) + "." + std::string(name) + " is not a property");
            VmValue getter = *g;
            return zefra_vm::call_closure(vm, getter, {o});
        }
        if (const VmValue* sf = lookup(s, &StructObj::static_fields, name)) return *sf;
        if (zefra_vm::find_method(s, name).first)
            return fail(type_name(o) + "." + std::string(name) + " is a method \u2014 call it with parentheses");
        return fail(type_name(o) + " has no field '" + std::string(name) + "'" + did_you_mean(name, in->fields));
    }
    if (o.tag == Tag::Struct) {
        auto* s = o.as<StructObj>();
        if (const VmValue* sf = lookup(s, &StructObj::static_fields, name)) return *sf;
        if (const VmValue* st = lookup(s, &StructObj::statics, name)) return *st;
        return fail("struct '" + s->name + "' has no static member '" + std::string(name) + "'");
    }
    return fail(type_name(o) + " has no property '" + std::string(name) + "'");
}

// The order of checks matters: a frozen record is refused before a setter could run, and a setter
// takes precedence over a field of the same name, the reverse of what reading does with getters.
std::expected<void, VmError> set_property(Vm& vm, const VmValue& o, std::string_view name, const VmValue& v) {
    if (o.tag != Tag::Instance) return fail(type_name(o) + " does not support property assignment");
    auto* in = o.as<InstanceObj>();
    StructObj* s = in->def();
    if (in->frozen) return fail("cannot modify immutable record " + s->name);
    if (const VmValue* setter = lookup(s, &StructObj::setters, name)) {
        if (setter->tag != Tag::Function) return fail(type_name(o) + "." + std::string(name) + " is not a property");
        VmValue fn = *setter;
        auto r = zefra_vm::call_closure(vm, fn, {o, v});
        if (!r) return std::unexpected(r.error());
        return {};
    }
    if (VmValue* f = in->field(name)) {
        *f = v;
        return {};
    }
    // New fields can be added just while the instance is not yet marked initialized; after that an
    // unknown name is an error.
    if (!in->initialized) {
        if (!charge(kValueBytes + name.size() + 32)) return fail(zefra_ops::kMemoryLimit);
        in->fields.emplace_back(std::string(name), v);
        return {};
    }
    if (lookup(s, &StructObj::properties, name))
        return fail(type_name(o) + "." + std::string(name) + " is a read-only property (it has a getter but no setter)");
    std::string hint = did_you_mean(name, in->fields);
    if (!hint.empty()) return fail(type_name(o) + " has no field '" + std::string(name) + "'" + hint);
    return fail(type_name(o) + " has no field '" + std::string(name) + "' (fields are created in init)");
}

}  // namespace zefra_methods
