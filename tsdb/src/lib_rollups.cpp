// Rollup definitions: the "rollups.json" form, loading, and the rollup_add operation.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "tsdb/src/lib.h"

namespace tsdb {

namespace {

// The spellings used in rollups.json, for reading and writing alike, so changing one makes
// existing files unreadable. Percentile is absent because it carries a parameter and is stored as
// an object.
constexpr std::pair<const char*, AggKind> kVariantNames[] = {
    {"Mean", AggKind::Mean},   {"Sum", AggKind::Sum},       {"Min", AggKind::Min},
    {"Max", AggKind::Max},     {"Count", AggKind::Count},   {"First", AggKind::First},
    {"Last", AggKind::Last},   {"Distinct", AggKind::Distinct}, {"Rate", AggKind::Rate}};

// Matches exactly, capitals included: "Mean" is found and "mean" is not. The lower-case request
// names are handled by definition_agg.
std::optional<AggKind> variant_kind(std::string_view name) {
    for (const auto& [n, k] : kVariantNames)
        if (name == n) return k;
    return std::nullopt;
}

// The result points at a string literal and needs no freeing. Percentile has no entry in the
// table, so rollups_text must deal with it before calling this.
const char* variant_name(AggKind k) {
    for (const auto& [n, kind] : kVariantNames)
        if (kind == k) return n;
    return "Mean";
}

// Accepts three forms: "Mean", {"Mean": null} and {"Percentile": 95}. Anything else gives nullopt,
// which makes parse_rollups reject the whole text.
std::optional<Aggregation> parse_stored_agg(const base::Document& v) {
    if (v.is_string()) {
        if (auto k = variant_kind(v.as_string())) return Aggregation{*k, 0};
        return std::nullopt;
    }
    // Exactly one member is required, which also makes it valid to dereference `begin()` on the
    // next line.
    if (!v.is_object() || v.as_object().size() != 1) return std::nullopt;
    const auto& [name, val] = *v.as_object().begin();
    if (name == "Percentile") {
        if (!val.is_number()) return std::nullopt;
        auto p = val.as_f64();
        if (!p) return std::nullopt;
        return Aggregation{AggKind::Percentile, *p};
    }
    if (auto k = variant_kind(name); k && val.is_null()) return Aggregation{*k, 0};
    return std::nullopt;
}

// The aggregation of a rollup_add name, or its failure text.
std::expected<Aggregation, std::string> definition_agg(const std::string& name) {
    if (name == "mean" || name == "avg") return Aggregation{AggKind::Mean, 0};
    if (name == "sum") return Aggregation{AggKind::Sum, 0};
    if (name == "min") return Aggregation{AggKind::Min, 0};
    if (name == "max") return Aggregation{AggKind::Max, 0};
    if (name == "count") return Aggregation{AggKind::Count, 0};
    if (name == "first") return Aggregation{AggKind::First, 0};
    if (name == "last") return Aggregation{AggKind::Last, 0};
    if (name == "distinct") return Aggregation{AggKind::Distinct, 0};
    if (name == "rate") return Aggregation{AggKind::Rate, 0};
    // Names arrive as plain strings with no place for a separate parameter, so the bare word
    // cannot be used; the percentile has to be part of the name.
    if (name == "percentile" || name == "quantile") return std::unexpected("percentile requires 'p'");
    // A suffix that is not finite or lies outside 0 to 100 falls through to the unknown-name
    // error. Both ends, 0 and 100, are allowed.
    if (auto p = percentile_suffix(name); p && std::isfinite(*p) && *p >= 0 && *p <= 100)
        return Aggregation{AggKind::Percentile, *p};
    return std::unexpected("unknown agg: " + name);
}

// Writes "rollups.tmp" and renames it over "rollups.json".
base::IoResult<void> save_rollups(const std::string& dir, const std::vector<RollupSpec>& rollups) {
    // The temporary file sits in the same directory so that the rename stays within one file
    // system. If writing it fails, the existing rollups.json has not been touched.
    std::string tmp = dir + "/rollups.tmp";
    if (auto r = base::write_file(tmp, rollups_text(rollups)); !r) return r;
    std::error_code ec;
    std::filesystem::rename(tmp, dir + "/rollups.json", ec);
    if (ec) return std::unexpected(base::IoError::from_errno(ec.value()));
    return {};
}

}  // namespace

// All or nothing: one entry with a missing member, a wrong type or an unknown aggregation discards
// the list. An empty array is valid and gives an empty list, which differs from nullopt.
std::optional<std::vector<RollupSpec>> parse_rollups(std::string_view text) {
    auto doc = base::parse_json(text);
    if (!doc || !doc->is_array()) return std::nullopt;
    std::vector<RollupSpec> out;
    for (const auto& el : doc->as_array()) {
        if (!el.is_object()) return std::nullopt;
        const auto* m = el.get("measurement");
        const auto* l = el.get("label");
        const auto* iv = el.get("interval");
        const auto* aggs = el.get("aggs");
        if (!m || !m->is_string() || !l || !l->is_string() || !iv || !aggs || !aggs->is_array()) return std::nullopt;
        auto interval = iv->as_i64();
        if (!interval) return std::nullopt;
        RollupSpec spec{m->as_string(), l->as_string(), *interval, {}};
        for (const auto& a : aggs->as_array()) {
            auto agg = parse_stored_agg(a);
            if (!agg) return std::nullopt;
            spec.aggs.push_back(*agg);
        }
        out.push_back(std::move(spec));
    }
    return out;
}

// The counterpart of parse_rollups; member names and aggregation forms must stay in step with it,
// or a saved file would be taken for damaged at the next load.
std::string rollups_text(const std::vector<RollupSpec>& rollups) {
    base::Array arr;
    for (const auto& r : rollups) {
        base::Array aggs;
        for (const auto& a : r.aggs) {
            // Percentile is written as an object so that its parameter survives; the other kinds
            // are a bare name.
            if (a.kind == AggKind::Percentile) {
                base::Object o;
                o.push_back_unchecked("Percentile", base::Document::floating(a.p));
                aggs.push_back(base::Document(std::move(o)));
            } else {
                aggs.push_back(base::Document(variant_name(a.kind)));
            }
        }
        base::Object o;
        o.push_back_unchecked("measurement", base::Document(r.measurement));
        o.push_back_unchecked("label", base::Document(r.label));
        o.push_back_unchecked("interval", base::Document::integer(r.interval));
        o.push_back_unchecked("aggs", base::Document(std::move(aggs)));
        arr.push_back(base::Document(std::move(o)));
    }
    return base::to_json(base::Document(std::move(arr)));
}

// Does not fail: a file that cannot be read, or does not parse, gives an empty list, so the store
// still opens.
std::vector<RollupSpec> load_rollups(const std::string& dir) {
    std::string path = dir + "/rollups.json";
    auto text = base::read_file(path);
    if (!text) return {};
    if (auto r = parse_rollups(*text)) return std::move(*r);
    // Kept for the operator instead of being overwritten by the next definition.
    if (base::move_aside_corrupt(path))
        base::log("[tavri] ", "TSDB rollups.json is damaged; moved aside as " + path + ".corrupt");
    return {};
}

// Adds a definition, or replaces the one with the same measurement and label. The request is
// checked in full before the lock is taken, so a bad one changes nothing and holds up nobody.
std::expected<base::Document, std::string> rollup_add(SharedStore& s, const base::Document& req) {
    const auto* m = req.get("measurement");
    if (m == nullptr || !m->is_string()) return std::unexpected("rollup_add requires a 'measurement'");
    auto interval = integer_member(req, "interval");
    if (!interval) return std::unexpected("rollup_add requires an integer 'interval' (ms)");
    if (*interval < 1) return std::unexpected("interval must be > 0");
    // Without a label the interval names the rollup: 60000 gives "60000ms". Two unlabelled
    // definitions with equal intervals on one measurement therefore replace each other.
    std::string label = std::to_string(*interval) + "ms";
    if (const auto* l = req.get("label"); l && l->is_string()) label = l->as_string();
    std::vector<std::string> names;
    // The four default aggregations apply only when `aggs` is missing or not an array. An empty
    // array is taken as given and defines none.
    if (const auto* a = req.get("aggs"); a && a->is_array()) {
        for (const auto& v : a->as_array())
            if (v.is_string()) names.push_back(v.as_string());
    } else {
        names = {"mean", "min", "max", "count"};
    }
    std::vector<Aggregation> aggs;
    for (const auto& n : names) {
        auto agg = definition_agg(n);
        if (!agg) return std::unexpected(agg.error());
        aggs.push_back(*agg);
    }
    // The 1 counts a separator byte between measurement and label: "temp" with "60000ms" makes 4 +
    // 1 + 7 = 12 bytes.
    if (m->as_string().size() + 1 + label.size() > kMaxNameBytes)
        return std::unexpected("rollup_add: derived measurement name longer than 65535 bytes");
    RollupSpec spec{m->as_string(), label, *interval, std::move(aggs)};
    // Held across the file write as well, so that two additions cannot save their lists in a
    // different order from the one in memory.
    std::unique_lock lock(s.lock);
    auto& list = s.store.rollups;
    std::vector<RollupSpec> before = list;
    // Erasing must come before the push, since `spec` is moved from there and the comparison reads
    // it. A replaced definition moves to the end of the list.
    std::erase_if(list, [&](const RollupSpec& r) { return r.measurement == spec.measurement && r.label == spec.label; });
    list.push_back(std::move(spec));
    // A store without a log has no directory to save to, so its definitions stay in memory only.
    if (s.store.log) {
        if (auto r = save_rollups(s.store.log->dir, list); !r) {
            // The definition lives as long as it is on disk: memory keeps what the file says.
            list = std::move(before);
            return std::unexpected("rollup_add failed: " + r.error().text());
        }
    }
    base::Object ok;
    ok.push_back_unchecked("ok", base::Document(true));
    return base::Document(std::move(ok));
}

// A listing for replies: it leaves out the aggregations, so parse_rollups would not accept it. Use
// rollups_text for anything to be read back.
base::Document rollups_to_json(const std::vector<RollupSpec>& rollups) {
    base::Array arr;
    for (const auto& r : rollups) {
        base::Object o;
        o.push_back_unchecked("measurement", base::Document(r.measurement));
        o.push_back_unchecked("label", base::Document(r.label));
        o.push_back_unchecked("interval", base::Document::integer(r.interval));
        arr.push_back(base::Document(std::move(o)));
    }
    return base::Document(std::move(arr));
}

}  // namespace tsdb
