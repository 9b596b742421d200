// StorageOptions: environment defaults and the ".bopts" JSON form.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/json.h"
#include "base/settings.h"
#include "doc/storage/btree_storage.h"

namespace tavri {

namespace {

// Builds StorageOptions from environment variables or from JSON, and writes them back as JSON. The
// environment path runs once per process and replaces unusable values with defaults, while the
// JSON path stops at the first bad field and returns an error. Text goes through parse to
// from_json, which takes an object or a positional array and hands each value to read_field by
// index. That index ties both forms to the same name order, so reordering the fields changes what
// an array means.
bool is_off(const std::optional<std::string>& v) {
    if (!v) return false;
    return strcasecmp(v->c_str(), "false") == 0 || strcasecmp(v->c_str(), "off") == 0 || *v == "0";
}

// Unset or unrecognised text is neither on nor off, so choosing is_on or !is_off at the call
// decides the default.
bool is_on(const std::optional<std::string>& v) {
    if (!v) return false;
    return strcasecmp(v->c_str(), "true") == 0 || strcasecmp(v->c_str(), "on") == 0 || *v == "1";
}

double ratio_setting(const std::optional<std::string>& v) {
    if (!v || v->empty()) return 0.5;
    char* end = nullptr;
    double d = std::strtod(v->c_str(), &end);
    // The end check refuses trailing text, so "0.3x" gives 0.5. The negated range test also
    // catches NaN, and both bounds are exclusive: "0" and "1" give 0.5.
    if (end != v->c_str() + v->size() || !(d > 0.0 && d < 1.0)) return 0.5;
    return d;
}

EngineError type_error(const char* field, const char* expected) {
    return EngineError::json(base::JsonError{std::string("invalid type for ") + field + ", expected " + expected, 0, 0});
}

EngineResult<void> read_field(size_t index, const base::Document& v, StorageOptions& o) {
    static const char* const names[] = {"disk_first", "compress", "auto_compact", "compact_min_bytes",
                                        "compact_dead_ratio"};
    if (index < 3) {
        if (!v.is_bool()) return fail(type_error(names[index], "a boolean"));
        (index == 0 ? o.disk_first : index == 1 ? o.compress : o.auto_compact) = v.as_bool();
        return {};
    }
    if (index == 3) {
        auto n = v.as_u64();
        if (!v.is_number() || !n) return fail(type_error(names[index], "u64"));
        o.compact_min_bytes = *n;
        return {};
    }
    // Null stands for a non-finite ratio, matching what to_document writes, so a NaN ratio
    // survives a round trip.
    if (v.is_null()) {
        o.compact_dead_ratio = NAN;
        return {};
    }
    auto d = v.as_f64();
    if (!v.is_number() || !d) return fail(type_error(names[index], "f64"));
    o.compact_dead_ratio = *d;
    return {};
}

}  // namespace

StorageOptions StorageOptions::from_env() {
    static const StorageOptions defaults = [] {
        StorageOptions o;
        o.disk_first = !is_off(base::env("TAVRI_DISK_FIRST"));
        o.auto_compact = !is_off(base::env("TAVRI_AUTO_COMPACT"));
        // Compression must be asked for here, and the opt-out wins: with both variables set to "1"
        // the result is false.
        o.compress = is_on(base::env("TAVRI_DISK_COMPRESSED")) && !is_on(base::env("TAVRI_DISK_UNCOMPRESSED"));
        auto mb = base::env("TAVRI_COMPACT_MIN_BYTES");
        o.compact_min_bytes = 4194304;
        if (mb)
            if (auto n = base::parse_u64(*mb)) o.compact_min_bytes = *n;
        o.compact_dead_ratio = ratio_setting(base::env("TAVRI_COMPACT_DEAD_RATIO"));
        return o;
    }();
    return defaults;
}

EngineResult<StorageOptions> StorageOptions::from_json(const base::Document& v) {
    StorageOptions o;  // absent keys: true, true, true, 4194304, 0.5
    o.disk_first = true;
    o.compress = true;
    o.auto_compact = true;
    if (v.is_array()) {
        const auto& a = v.as_array();
        // Shorter arrays are accepted and leave the remaining fields at their defaults: [false]
        // changes disk_first alone. The upper limit keeps the index inside read_field's name
        // table.
        if (a.size() > 5)
            return fail(EngineError::json(base::JsonError{"invalid length " + std::to_string(a.size()) +
                                                              ", expected struct StorageOptions with 5 elements",
                                                          0, 0}));
        for (size_t i = 0; i < a.size(); ++i)
            if (auto r = read_field(i, a[i], o); !r) return fail(r.error());
        return o;
    }
    if (!v.is_object())
        return fail(EngineError::json(base::JsonError{"invalid type, expected struct StorageOptions", 0, 0}));
    static const char* const names[] = {"disk_first", "compress", "auto_compact", "compact_min_bytes",
                                        "compact_dead_ratio"};
    // Looks up the known names instead of walking the object, so unknown keys are ignored and
    // errors surface in table order.
    for (size_t i = 0; i < 5; ++i)
        if (const auto* f = v.get(names[i]))
            if (auto r = read_field(i, *f, o); !r) return fail(r.error());
    return o;
}

EngineResult<StorageOptions> StorageOptions::parse(std::string_view text) {
    auto doc = base::parse_json(text);
    if (!doc) return fail(EngineError::json(doc.error()));
    return from_json(*doc);
}

base::Document StorageOptions::to_document() const {
    base::Object o;
    o.push_back_unchecked("disk_first", base::Document(disk_first));
    o.push_back_unchecked("compress", base::Document(compress));
    o.push_back_unchecked("auto_compact", base::Document(auto_compact));
    o.push_back_unchecked("compact_min_bytes", base::Document::unsigned_integer(compact_min_bytes));
    // JSON has no NaN or infinity, so a non-finite ratio is written as null.
    o.push_back_unchecked("compact_dead_ratio",
                          std::isfinite(compact_dead_ratio) ? base::Document::floating(compact_dead_ratio) : base::Document());
    return base::Document(std::move(o));
}

std::string StorageOptions::to_json_text() const { return base::to_json_pretty(to_document()); }

}  // namespace tavri
