// Procedure values to and from JSON, for the extension methods of the `db` object: the call's
// arguments go to the extension host as one JSON array, its JSON answer comes back as a value.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "sql/src/db/procedures.h"
#include "zefra/src/vm.h"

namespace sql_zefra {

using zefra::Tag;

namespace {

// LISTs and DICTs being converted: one that contains itself has no JSON form.
using Enclosing = std::unordered_set<const zefra::Object*>;

std::expected<base::Document, std::string> to_json(const VmValue& v, Enclosing& enclosing) {
    switch (v.tag) {
        case Tag::Null: return base::Document();
        case Tag::Boolean: return base::Document(v.u.b);
        case Tag::Integer: return base::Document::integer(v.u.i);
        case Tag::Float: return base::Document::floating(v.u.f);  // NaN and the infinities give null
        case Tag::String: return base::Document(zefra::str_of(v));
        case Tag::List:
        case Tag::Dict: {
            if (!enclosing.insert(v.u.obj).second)
                return std::unexpected(std::string("cannot pass a value that contains itself to an extension method"));
            std::expected<base::Document, std::string> out;
            if (v.tag == Tag::List) {
                base::Array a;
                for (const auto& e : zefra::list_of(v)) {
                    auto j = to_json(e, enclosing);
                    if (!j) return j;
                    a.push_back(std::move(*j));
                }
                out = base::Document(std::move(a));
            } else {
                base::Object o;
                for (const auto& e : zefra::dict_of(v).entries()) {
                    if (e.key.tag == Tag::Unset) continue;  // a removed entry
                    if (e.key.tag != Tag::String) return std::unexpected(std::string("extension dict keys must be strings"));
                    auto j = to_json(e.value, enclosing);
                    if (!j) return j;
                    o.push_back_unchecked(zefra::str_of(e.key), std::move(*j));
                }
                out = base::Document(std::move(o));
            }
            enclosing.erase(v.u.obj);
            return out;
        }
        default: return std::unexpected("cannot pass " + zefra_value::type_name(v) + " to an extension method");
    }
}

}  // namespace

std::expected<base::Document, std::string> vm_to_json(const VmValue& v) {
    Enclosing enclosing;
    return to_json(v, enclosing);
}

VmValue json_to_vm(const base::Document& d) {
    if (d.is_null()) return VmValue::null();
    if (d.is_bool()) return VmValue::boolean(d.as_bool());
    if (d.is_number()) {
        const std::string_view t = d.number_text();
        int64_t i = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
        if (ec == std::errc() && end == t.data() + t.size()) return VmValue::integer(i);
        const std::string text(t);
        char* stop = nullptr;
        double f = std::strtod(text.c_str(), &stop);
        if (stop != text.c_str() + text.size() || !std::isfinite(f)) f = 0.0;
        return VmValue::floating(f);
    }
    if (d.is_string()) return zefra::make_string(d.as_string());
    if (d.is_array()) {
        std::vector<VmValue> items;
        items.reserve(d.as_array().size());
        for (const auto& e : d.as_array()) items.push_back(json_to_vm(e));
        return zefra::make_list(std::move(items));
    }
    VmValue out = zefra::make_dict();
    for (const auto& [k, v] : d.as_object()) {
        VmValue key = zefra::make_string(k);
        zefra::dict_of(out).insert(*zefra_value::dict_key(key), key, json_to_vm(v));
    }
    return out;
}

}  // namespace sql_zefra
