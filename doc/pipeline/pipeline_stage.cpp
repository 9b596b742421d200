/*
 * Turns a JSON pipeline, an array of one-key objects, into the typed stage list, or into the first
 * error met. parse_pipeline hands the array to parse_list, which passes each element to
 * parse_stage; that function compares the stage name, reads the options and appends the result to
 * the list under construction. $facet calls back into parse_list for its sub-pipelines, so the two
 * functions are mutually recursive. The larger specs have parsers of their own, and some of those
 * are shared: $fill reads its sort keys with the $sort parser. No state is kept between calls, and
 * a failed parse returns only the error, never a partial list.
 */
#include "doc/pipeline/pipeline_stage.h"

#include <charconv>
#include <cmath>

#include "doc/pipeline/pipeline_deps.h"
#include "doc/pipeline/pipeline_window.h"
#include "doc/index/query.h"

namespace tavri::pipeline {

namespace {

// Refusals worded in this code go through here and so carry the invalid-pipeline kind. Errors from
// the expression, filter and accumulator parsers are passed on unchanged.
EngineError invalid(std::string msg) { return EngineError::invalid_pipeline(std::move(msg)); }

template <class T>
using Result = std::expected<T, EngineError>;

std::optional<double> finite_double(const base::Document& v) { return numeric_reading(v); }

// A missing member and a member of another type both give null, so callers cannot tell them apart.
// The pointer borrows from `spec` and must not outlive it.
const std::string* string_member(const base::Document& spec, std::string_view key) {
    const auto* v = spec.get(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
}

Result<std::string> required_string_field(const base::Document& spec, std::string_view key, std::string_view stage) {
    const auto* s = string_member(spec, key);
    if (!s) return std::unexpected(invalid(std::string(stage) + " requires '" + std::string(key) + "' string"));
    return *s;
}

// Leniently read: an option with a non-string value counts as absent instead of failing, so
// depthField: 5 acts as if no depthField was given.
std::optional<std::string> optional_string(const base::Document& spec, std::string_view key) {
    const auto* s = string_member(spec, key);
    return s ? std::optional<std::string>(*s) : std::nullopt;
}

// Compiling serves only to reject a bad filter while the pipeline is parsed. The compiled form is
// dropped and the original document is stored. Without the option, `out` is left untouched and the
// call succeeds.
Result<void> validate_filter(const base::Document& spec, std::optional<base::Document>& out) {
    const auto* r = spec.get("restrictSearchWithMatch");
    if (!r) return {};
    auto f = Filter::compile(*r);
    if (!f) return std::unexpected(f.error());
    out = *r;
    return {};
}

// Quotes a text the way the $fill message shows it: Some("...") with escapes.
std::string debug_quoted(const std::string& s) {
    std::string out = "Some(\"";
    // The loop variable is unsigned so that bytes from 0x80 up do not turn negative and match the
    // c < 0x20 test. The bytes of multi-byte UTF-8 characters therefore reach the last branch and
    // are copied as they are.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\")";
}

// Declared ahead because the $facet branch of parse_stage calls it, while its definition calls
// parse_stage.
Result<StageList> parse_list(const base::Document& pipeline);

// Handles one stage and appends to `out`. Most names append one entry, but $geoNear appends two
// and $dateHistogram one or two, so positions in `out` need not match positions in the JSON array.
// The order of the checks in a branch decides which error is reported when several options are
// wrong.
Result<void> parse_stage(const std::string& name, const base::Document& spec, StageList& out) {
    // Takes the stage by value and moves it into the list. It always reports success, which lets a
    // branch end with `return push(...)` and lets a branch that adds two stages ignore the first
    // result.
    auto push = [&](auto stage) {
        out.push_back(PipelineStage{std::move(stage)});
        return Result<void>{};
    };
    if (name == "$match") return push(MatchStage{spec});
    if (name == "$geoNear") {
        // Every stage parsed successfully appends at least one entry, so an empty `out` means this
        // is the first stage of the list being built.
        if (!out.empty()) return std::unexpected(invalid("$geoNear must be the first stage in the pipeline"));
        auto g = parse_geo_near_spec(spec);
        if (!g) return std::unexpected(g.error());
        // The match has to come before the distance stage: it carries the $near condition that
        // selects the documents the second stage works on.
        push(std::move(g->first));
        return push(std::move(g->second));
    }
    if (name == "$group") {
        auto g = parse_group_spec(spec);
        if (!g) return std::unexpected(g.error());
        return push(GroupStage{std::move(g->first), std::move(g->second)});
    }
    if (name == "$sort") {
        auto k = parse_sort_spec(spec);
        if (!k) return std::unexpected(k.error());
        return push(SortStage{std::move(*k)});
    }
    if (name == "$skip") {
        auto n = read_unsigned_option(spec);
        // Zero is accepted here and skips nothing, whereas $limit below refuses zero.
        if (!n) return std::unexpected(invalid("$skip must be a non-negative integer"));
        return push(SkipStage{*n});
    }
    if (name == "$limit") {
        auto n = read_unsigned_option(spec);
        if (!n || *n == 0) return std::unexpected(invalid("$limit must be a positive integer"));
        return push(LimitStage{*n});
    }
    if (name == "$project") {
        auto p = parse_project_spec(spec);
        if (!p) return std::unexpected(p.error());
        return push(ProjectStage{std::move(*p)});
    }
    if (name == "$count") {
        if (!spec.is_string()) return std::unexpected(invalid("$count must be a string"));
        return push(CountStage{spec.as_string()});
    }
    if (name == "$unwind") {
        auto u = parse_unwind_spec(spec);
        if (!u) return std::unexpected(u.error());
        return push(std::move(*u));
    }
    if (name == "$addFields") {
        if (!spec.is_object()) return std::unexpected(invalid("$addFields must be an object"));
        auto f = compile_field_expressions(spec.as_object());
        if (!f) return std::unexpected(f.error());
        return push(AddFieldsStage{std::move(*f)});
    }
    if (name == "$lookup") {
        if (!spec.is_object()) return std::unexpected(invalid("$lookup must be an object"));
        LookupStage l;
        // Spelling out std::pair on the first entry fixes the element type for the braced entries
        // after it. Each pointer refers to a field of `l`, so the loop fills the stage directly,
        // and the first missing name in list order is the one reported.
        for (auto [key, dst] : {std::pair{"from", &l.from}, {"localField", &l.local_field},
                                {"foreignField", &l.foreign_field}, {"as", &l.as}}) {
            const auto* s = string_member(spec, key);
            if (!s) return std::unexpected(invalid(std::string("$lookup requires '") + key + "' string"));
            *dst = *s;
        }
        // Further key pairs, added to the required localField and foreignField. They are matched
        // by position up to the shorter array, and a position where either side is not a string is
        // left out: ["a", "b", "c"] with ["x", "y"] gives (a, x) and (b, y).
        const auto* lf = spec.get("localFields");
        const auto* ff = spec.get("foreignFields");
        if (lf && ff && lf->is_array() && ff->is_array()) {
            size_t n = std::min(lf->as_array().size(), ff->as_array().size());
            for (size_t i = 0; i < n; ++i) {
                const auto& a = lf->as_array()[i];
                const auto& b = ff->as_array()[i];
                if (a.is_string() && b.is_string()) l.extra_keys.emplace_back(a.as_string(), b.as_string());
            }
        }
        return push(std::move(l));
    }
    if (name == "$graphLookup") {
        if (!spec.is_object()) return std::unexpected(invalid("$graphLookup must be an object"));
        GraphLookupStage g;
        const auto* sw = spec.get("startWith");
        if (!sw) return std::unexpected(invalid("$graphLookup requires 'startWith'"));
        // startWith is an expression, not a field name, so it is compiled here and a malformed one
        // fails the parse instead of the run.
        auto e = compile_expression(*sw);
        if (!e) return std::unexpected(e.error());
        g.start_with = std::move(*e);
        if (auto r = validate_filter(spec, g.restrict_search_with_match); !r) return std::unexpected(r.error());
        // When the option is absent, max_depth keeps the stage's default. Zero is a valid depth.
        if (const auto* md = spec.get("maxDepth")) {
            auto n = read_unsigned_option(*md);
            if (!n) return std::unexpected(invalid("$graphLookup maxDepth must be a non-negative integer"));
            g.max_depth = *n;
        }
        for (auto [key, dst] : {std::pair{"from", &g.from}, {"connectFromField", &g.connect_from_field},
                                {"connectToField", &g.connect_to_field}, {"as", &g.as}}) {
            auto s = required_string_field(spec, key, "$graphLookup");
            if (!s) return std::unexpected(s.error());
            *dst = std::move(*s);
        }
        g.depth_field = optional_string(spec, "depthField");
        return push(std::move(g));
    }
    if (name == "$shortestPath") {
        if (!spec.is_object()) return std::unexpected(invalid("$shortestPath must be an object"));
        ShortestPathStage s;
        if (auto r = validate_filter(spec, s.restrict_search_with_match); !r) return std::unexpected(r.error());
        if (const auto* mc = spec.get("maxCost")) {
            auto d = finite_double(*mc);
            // Zero is a valid limit; negative values and values that do not read as a number are
            // refused.
            if (!d || *d < 0) return std::unexpected(invalid("$shortestPath maxCost must be a non-negative number"));
            s.max_cost = *d;
        }
        auto from = required_string_field(spec, "from", "$shortestPath");
        if (!from) return std::unexpected(from.error());
        s.from = std::move(*from);
        // The two end points are expressions and may be any JSON value that compiles. The edge
        // fields read after them must be strings.
        for (auto [key, dst] : {std::pair{"source", &s.source}, {"target", &s.target}}) {
            const auto* v = spec.get(key);
            if (!v) return std::unexpected(invalid(std::string("$shortestPath requires '") + key + "'"));
            auto e = compile_expression(*v);
            if (!e) return std::unexpected(e.error());
            *dst = std::move(*e);
        }
        for (auto [key, dst] : {std::pair{"edgeFrom", &s.edge_from}, {"edgeTo", &s.edge_to}}) {
            auto r = required_string_field(spec, key, "$shortestPath");
            if (!r) return std::unexpected(r.error());
            *dst = std::move(*r);
        }
        s.weight = optional_string(spec, "weight");
        const auto* u = spec.get("undirected");
        // Only the boolean true turns this on; a number such as 1 or a string leaves it false.
        s.undirected = u && u->is_bool() && u->as_bool();
        auto as = required_string_field(spec, "as", "$shortestPath");
        if (!as) return std::unexpected(as.error());
        s.as = std::move(*as);
        s.cost_field = optional_string(spec, "costField");
        return push(std::move(s));
    }
    if (name == "$out") {
        if (!spec.is_string()) return std::unexpected(invalid("$out must be a collection name string"));
        return push(OutStage{spec.as_string()});
    }
    if (name == "$facet") {
        if (!spec.is_object()) return std::unexpected(invalid("$facet must be an object of sub-pipelines"));
        if (spec.as_object().empty()) return std::unexpected(invalid("$facet must define at least one field"));
        FacetStage f;
        for (const auto& [fname, sub] : spec.as_object()) {
            if (!sub.is_array()) return std::unexpected(invalid("$facet field '" + fname + "' must be an array of stages"));
            // The sub-pipeline goes through the same parser as the outer one, with its own fresh
            // list, so the same stage rules apply. An empty array is accepted and gives an empty
            // list.
            auto list = parse_list(sub);
            if (!list) return std::unexpected(list.error());
            // This runs on the parsed list, so a nested $facet is first parsed in full and then
            // refused. An error inside the nested stage is therefore reported before this one.
            for (const auto& st : *list)
                if (st.is<OutStage>() || st.is<FacetStage>())
                    return std::unexpected(invalid("$facet sub-pipeline '" + fname + "' may not contain $facet or $out"));
            f.facets.emplace_back(fname, std::move(*list));
        }
        return push(std::move(f));
    }
    if (name == "$setWindowFields") {
        auto w = parse_set_window_fields_spec(spec);
        if (!w) return std::unexpected(w.error());
        return push(std::move(*w));
    }
    if (name == "$densify") {
        if (!spec.is_object()) return std::unexpected(invalid("$densify must be an object"));
        DensifyStage d;
        const auto* field = string_member(spec, "field");
        if (!field) return std::unexpected(invalid("$densify requires 'field' string"));
        d.field = *field;
        if (const auto* pf = spec.get("partitionByFields")) {
            if (!pf->is_array()) return std::unexpected(invalid("$densify 'partitionByFields' must be an array of strings"));
            for (const auto& x : pf->as_array()) {
                if (!x.is_string()) return std::unexpected(invalid("$densify partitionByFields must be strings"));
                d.partition_by_fields.push_back(x.as_string());
            }
        }
        const auto* range = spec.get("range");
        if (!range || !range->is_object()) return std::unexpected(invalid("$densify requires a 'range' object"));
        const auto* step = range->get("step");
        auto sv = step ? finite_double(*step) : std::nullopt;
        // One message covers a missing step, a non-number, zero and a negative value. Writing !(x
        // > 0) instead of x <= 0 would also refuse a NaN.
        if (!sv || !(*sv > 0)) return std::unexpected(invalid("$densify range 'step' must be > 0"));
        d.step = *sv;
        // The unit must be read before the bounds, because it decides below whether they are dates
        // or plain numbers.
        if (const auto* unit = range->get("unit"); unit && unit->is_string()) {
            auto ms = unit_to_millis(unit->as_string());
            if (!ms)
                return std::unexpected(invalid("$densify unit '" + unit->as_string() +
                                               "' not supported (fixed units only: millisecond/second/minute/hour/day/week)"));
            // Only the factor is stored; step stays in the user's unit. A step of 2 with unit
            // "hour" leaves step at 2 and unit_millis at 3600000.
            d.unit_millis = static_cast<double>(*ms);
        }
        const auto* bounds = range->get("bounds");
        // Also the answer when bounds is missing altogether or is an array whose length is not 2.
        const char* kBoundsMsg = "$densify range 'bounds' must be \"full\", \"partition\" or [lo, hi]";
        if (bounds && bounds->is_string() && bounds->as_string() == "full") {
            d.bounds.kind = DensifyBounds::Kind::Full;
        } else if (bounds && bounds->is_string() && bounds->as_string() == "partition") {
            d.bounds.kind = DensifyBounds::Kind::Partition;
        } else if (bounds && bounds->is_array() && bounds->as_array().size() == 2) {
            double lh[2];
            for (int i = 0; i < 2; ++i) {
                const auto& b = bounds->as_array()[i];
                // With a unit set, both bounds become epoch milliseconds; without one they are
                // plain numbers. Either way they end up as doubles, so the lo <= hi check below
                // works for both.
                if (d.unit_millis) {
                    auto ms = value_to_millis(b);  // epoch milliseconds or a date text
                    if (!ms) return std::unexpected(invalid("$densify bounds must be dates when 'unit' is set"));
                    lh[i] = static_cast<double>(*ms);
                } else {
                    auto x = finite_double(b);
                    if (!x) return std::unexpected(invalid("$densify bounds must be numbers"));
                    lh[i] = *x;
                }
            }
            // Equal bounds pass, so [5, 5] is a valid range of a single point.
            if (lh[0] > lh[1]) return std::unexpected(invalid("$densify bounds must be [lo, hi] with lo <= hi"));
            d.bounds = DensifyBounds{DensifyBounds::Kind::Explicit, lh[0], lh[1]};
        } else {
            return std::unexpected(invalid(kBoundsMsg));
        }
        return push(std::move(d));
    }
    if (name == "$fill") {
        if (!spec.is_object()) return std::unexpected(invalid("$fill must be an object"));
        FillStage f;
        // An explicit null is treated like a missing partitionBy and leaves the stage without a
        // partition expression.
        if (const auto* pb = spec.get("partitionBy"); pb && !pb->is_null()) {
            auto e = compile_expression(*pb);
            if (!e) return std::unexpected(e.error());
            f.partition_by = std::move(*e);
        }
        if (const auto* sb = spec.get("sortBy")) {
            // Shares the $sort parser, so a bad sortBy is reported in that parser's words. An
            // empty object parses to no keys, which the checks after the output loop catch where
            // an order is needed.
            auto k = parse_sort_spec(*sb);
            if (!k) return std::unexpected(k.error());
            f.sort_by = std::move(*k);
        }
        const auto* o = spec.get("output");
        if (!o || !o->is_object() || o->as_object().empty())
            return std::unexpected(invalid("$fill requires a non-empty 'output' object"));
        // Collected over all the outputs, since the demands on sortBy depend on the strictest
        // method used by any field.
        bool any_seq = false, any_linear = false;
        for (const auto& [field, os] : o->as_object()) {
            if (!os.is_object()) return std::unexpected(invalid("$fill output '" + field + "' must be an object"));
            const auto* m = os.get("method");
            const auto* v = os.get("value");
            // True when both members are present or both are missing. Only presence counts, so
            // value: null is a valid literal fill. Past this check, a null `v` guarantees that `m`
            // is set, which the branches below rely on.
            if ((m != nullptr) == (v != nullptr))
                return std::unexpected(invalid("$fill output '" + field + "' must have exactly one of 'method' or 'value'"));
            FillSpec fs;
            if (v) {
                // A literal value leaves fs.kind at its default and sets neither flag, so a $fill
                // made only of values needs no sortBy.
                fs.value = *v;
            } else if (m->is_string() && m->as_string() == "locf") {
                fs.kind = FillSpec::Kind::Locf;
                any_seq = true;
            } else if (m->is_string() && m->as_string() == "linear") {
                fs.kind = FillSpec::Kind::Linear;
                any_seq = any_linear = true;
            } else {
                // A method that is not a string is shown as None, while a wrong string such as
                // "avg" is shown as Some("avg").
                std::string shown = m->is_string() ? debug_quoted(m->as_string()) : "None";
                return std::unexpected(
                    invalid("$fill output '" + field + "': unknown method " + shown + " (expected \"locf\" or \"linear\")"));
            }
            f.output.emplace_back(field, std::move(fs));
        }
        // Linear sets any_seq too, so an empty sort order is always caught here and the next check
        // only fires for two or more keys. With two keys, locf passes and linear is refused.
        if (any_seq && f.sort_by.empty()) return std::unexpected(invalid("$fill with method locf/linear requires 'sortBy'"));
        if (any_linear && f.sort_by.size() != 1)
            return std::unexpected(invalid("$fill method 'linear' requires exactly one sortBy field"));
        return push(std::move(f));
    }
    if (name == "$ohlcv") {
        if (!spec.is_object()) return std::unexpected(invalid("$ohlcv must be an object"));
        OhlcvStage s;
        std::string interval;
        // The interval goes into a local string first, because the stage stores the parsed
        // interval and not its text.
        for (auto [key, dst] : {std::pair{"time", &s.time}, {"price", &s.price}, {"interval", &interval}}) {
            auto r = required_string_field(spec, key, "$ohlcv");
            if (!r) return std::unexpected(r.error());
            *dst = std::move(*r);
        }
        auto iv = parse_interval(interval);
        if (!iv)
            return std::unexpected(invalid("$ohlcv: unsupported interval '" + interval +
                                           "' (try '1s', '1m', '5m', '1h', '1d', '1w', '1M', '1y')"));
        s.interval = *iv;
        s.volume = optional_string(spec, "volume");
        s.symbol = optional_string(spec, "symbol");
        // A missing fill, a non-string fill and "none" all leave fill_previous at its default.
        // Only an unknown string is an error.
        if (const auto* fill = string_member(spec, "fill")) {
            if (*fill == "previous") s.fill_previous = true;
            else if (*fill != "none")
                return std::unexpected(invalid("$ohlcv: unknown fill mode '" + *fill + "' (expected 'previous' or 'none')"));
        }
        return push(std::move(s));
    }
    // Has no stage type for the histogram itself: it is rewritten as a $group whose id is a date
    // bucket of the field, followed by a gap-filling stage if empty buckets are wanted.
    if (name == "$dateHistogram") {
        if (!spec.is_object()) return std::unexpected(invalid("$dateHistogram must be an object"));
        const auto* field = string_member(spec, "field");
        if (!field) return std::unexpected(invalid("$dateHistogram requires 'field' string"));
        const auto* interval = string_member(spec, "interval");
        if (!interval) return std::unexpected(invalid("$dateHistogram requires 'interval' string"));
        auto iv = parse_interval(*interval);
        if (!iv)
            return std::unexpected(invalid("$dateHistogram: unsupported interval '" + *interval +
                                           "' (try '1m', '5m', '1h', '1d', '1w', '1M', '1y', or 'minute'/'hour'/...)"));
        std::string count_field = optional_string(spec, "count_field").value_or("count");
        bool fill = false;
        // Gaps are filled only when the option reads as exactly 0. A missing option, 1 or an
        // unreadable value all mean no filling, without an error.
        if (const auto* mdc = spec.get("min_doc_count")) {
            auto n = read_unsigned_option(*mdc);
            fill = n && *n == 0;
        }
        // The document count always comes first, followed by the user's accumulators in the order
        // they were written.
        std::vector<Accumulator> accs;
        Accumulator count;
        count.name = count_field;
        count.kind = AccumulatorKind::Count;
        accs.push_back(std::move(count));
        if (const auto* extra = spec.get("accumulators")) {
            if (!extra->is_object()) return std::unexpected(invalid("$dateHistogram 'accumulators' must be an object"));
            for (const auto& [k, v] : extra->as_object()) {
                auto a = parse_accumulator(k, v);
                if (!a) return std::unexpected(a.error());
                // A name repeating the count field is kept; the output writes each name once.
                accs.push_back(std::move(*a));
            }
        }
        GroupId id;
        id.kind = GroupId::Kind::Expr;
        id.expr = PipelineExpr::make_date_bucket(*iv, PipelineExpr::make_field_path(*field));
        push(GroupStage{std::move(id), std::move(accs)});
        // Must follow the group stage, since it fills gaps in that stage's output. It gets the
        // same interval and count name as the grouping, so added buckets line up with the real
        // ones; count_field is still intact because the accumulator took a copy.
        if (fill) push(DateHistogramFillStage{*iv, count_field, "_id"});
        return {};
    }
    // Names are compared exactly, including case and the leading $, so "match" or "$Match" ends up
    // here.
    return std::unexpected(invalid("unknown stage: " + name));
}

Result<StageList> parse_list(const base::Document& pipeline) {
    if (!pipeline.is_array()) return std::unexpected(invalid("pipeline must be an array"));
    StageList out;
    // A lower estimate only, as some stages append two entries. An empty pipeline is valid and
    // gives an empty list.
    out.reserve(pipeline.as_array().size());
    for (const auto& el : pipeline.as_array()) {
        if (!el.is_object()) return std::unexpected(invalid("each pipeline stage must be an object"));
        // The size check guarantees that front() below has a member to return, and rules out an
        // object whose second stage would go unnoticed.
        if (el.as_object().size() != 1) return std::unexpected(invalid("each pipeline stage must have exactly one key"));
        const auto& [name, spec] = el.as_object().members().front();
        auto r = parse_stage(name, spec, out);
        if (!r) return std::unexpected(r.error());
    }
    return out;
}

}  // namespace

// Works on the number's own text, not on a converted double, so large values stay exact. "+5"
// gives 5; "-1", "5.0" and "1e3" give nothing because of the non-digit characters. A value above
// the uint64_t maximum makes from_chars report an error and also gives nothing.
std::optional<uint64_t> read_unsigned_option(const base::Document& v) {
    if (!v.is_number()) return std::nullopt;
    std::string_view t = v.number_text();
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t n = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), n);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return n;
}

std::expected<StageList, EngineError> parse_pipeline(const base::Document& pipeline) { return parse_list(pipeline); }

// Member order in the object is the key priority: {"a": 1, "b": -1} sorts by a, then by b, with
// the flag set to true for b only. An empty object yields no keys and no error, so a caller that
// needs an order must check for that itself.
std::expected<std::vector<SortKey>, EngineError> parse_sort_spec(const base::Document& spec) {
    if (!spec.is_object()) return std::unexpected(invalid("$sort must be an object"));
    std::vector<SortKey> keys;
    for (const auto& [k, v] : spec.as_object()) {
        auto i = v.is_number() && v.is_integer_literal() ? v.as_i64() : std::nullopt;
        if (!i || (*i != 1 && *i != -1)) return std::unexpected(invalid("sort direction must be 1 or -1"));
        keys.push_back(SortKey{k, *i == -1});
    }
    return keys;
}

std::expected<std::vector<ProjectField>, EngineError> parse_project_spec(const base::Document& spec) {
    if (!spec.is_object()) return std::unexpected(invalid("$project must be an object"));
    std::vector<ProjectField> out;
    for (const auto& [k, v] : spec.as_object()) {
        ProjectField f;
        f.path = k;
        // Stays empty for anything but an integer literal, so only a literal 0 or 1 acts as a
        // switch. Any other value, for example the number 2 or a string, goes to the expression
        // compiler as a computed field.
        std::optional<int64_t> iv = v.is_number() && v.is_integer_literal() ? v.as_i64() : std::nullopt;
        if (v.is_bool()) {
            f.action = v.as_bool() ? ProjectField::Action::Include : ProjectField::Action::Exclude;
        } else if (iv && (*iv == 0 || *iv == 1)) {
            f.action = *iv == 1 ? ProjectField::Action::Include : ProjectField::Action::Exclude;
        } else {
            auto e = compile_expression(v);
            if (!e) return std::unexpected(e.error());
            f.action = ProjectField::Action::Compute;
            f.expr = std::move(*e);
        }
        out.push_back(std::move(f));
    }
    return out;
}

std::expected<UnwindStage, EngineError> parse_unwind_spec(const base::Document& spec) {
    // "$items" gives the path "items" with empty arrays not preserved. A string without the
    // leading $ fails this test, is no object either, and so gets the error at the end.
    if (spec.is_string() && !spec.as_string().empty() && spec.as_string()[0] == '$')
        return UnwindStage{spec.as_string().substr(1), false};
    if (spec.is_object()) {
        const auto* p = spec.get("path");
        if (!p || !p->is_string()) return std::unexpected(invalid("$unwind requires 'path' string"));
        if (p->as_string().empty() || p->as_string()[0] != '$')
            return std::unexpected(invalid("$unwind path must start with $"));
        const auto* pre = spec.get("preserveNullAndEmptyArrays");
        // Only the boolean true keeps documents with a missing or empty array; other types count
        // as false.
        return UnwindStage{p->as_string().substr(1), pre && pre->is_bool() && pre->as_bool()};
    }
    return std::unexpected(invalid("$unwind must be a string or object"));
}

// Splits the spec in two: a match filter holding the $near condition, and a distance stage with
// the same point, the output field and the multiplier. The caller must append them in the order of
// the pair.
std::expected<std::pair<MatchStage, GeoNearStage>, EngineError> parse_geo_near_spec(const base::Document& spec) {
    if (!spec.is_object()) return std::unexpected(invalid("$geoNear must be an object"));
    // A closed list: a name outside it fails the parse, so a misspelled option such as "maxDist"
    // is reported instead of being ignored.
    static const char* kAllowed[] = {"key", "near", "query", "spherical", "maxDistance", "minDistance",
                                     "distanceField", "distanceMultiplier"};
    for (const auto& [k, v] : spec.as_object()) {
        bool ok = false;
        for (const char* a : kAllowed) ok = ok || k == a;
        if (!ok) return std::unexpected(invalid("$geoNear: unsupported option '" + k + "'"));
    }
    const auto* near = spec.get("near");
    auto pt = near ? deps::parse_point(*near) : std::nullopt;
    if (!pt) return std::unexpected(invalid("$geoNear requires 'near' ([lon, lat] or a GeoJSON Point)"));
    const auto* key = string_member(spec, "key");
    if (!key) return std::unexpected(invalid("$geoNear requires 'key' (the point field path)"));
    const auto* dist = string_member(spec, "distanceField");
    if (!dist) return std::unexpected(invalid("$geoNear requires 'distanceField'"));
    const base::Document* bounds[2] = {spec.get("maxDistance"), spec.get("minDistance")};
    const char* bound_names[2] = {"maxDistance", "minDistance"};
    for (int i = 0; i < 2; ++i) {
        if (!bounds[i]) continue;
        // The number is read only to check it. The filter below receives the original document,
        // and a bound that was not given is left out of it.
        auto d = finite_double(*bounds[i]);
        if (!d || *d < 0)
            return std::unexpected(invalid(std::string("$geoNear ") + bound_names[i] + " must be a non-negative number of meters"));
    }
    double mult = 1.0;
    if (const auto* m = spec.get("distanceMultiplier")) {
        auto d = finite_double(*m);
        // Zero is refused here, although the two distance bounds accept it.
        if (!d || !(*d > 0)) return std::unexpected(invalid("$geoNear distanceMultiplier must be a positive number"));
        mult = *d;
    }
    const auto* query = spec.get("query");
    if (query && !query->is_object()) return std::unexpected(invalid("$geoNear 'query' must be an object"));

    // Whatever form `near` had, the filter gets a GeoJSON Point with the coordinates in [lon, lat]
    // order.
    base::Object point{{"type", base::Document("Point")},
                       {"coordinates", base::Document(base::Array{base::Document(pt->first), base::Document(pt->second)})}};
    base::Object near_op{{"$geometry", base::Document(std::move(point))}};
    if (bounds[0]) near_op.insert_or_assign("$maxDistance", *bounds[0]);
    if (bounds[1]) near_op.insert_or_assign("$minDistance", *bounds[1]);
    base::Object cond{{*key, base::Document(base::Object{{"$near", base::Document(std::move(near_op))}})}};
    base::Document filter(std::move(cond));
    // The user's query and the $near condition are joined with $and, not merged into one object,
    // so a query that already has a condition on the same key keeps it. Without a query the $near
    // condition stands alone.
    if (query) filter = base::Document(base::Object{{"$and", base::Document(base::Array{*query, std::move(filter)})}});
    return std::pair{MatchStage{std::move(filter)}, GeoNearStage{*key, *dist, pt->first, pt->second, mult}};
}

// Accepts a unit name or a count with a one-letter unit, ignoring surrounding whitespace. Letter
// case matters: "1m" is one minute and "1M" is one month. "day" and "1d" both give 86400 seconds.
std::optional<DateInterval> parse_interval(std::string_view text) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && ws(text.front())) text.remove_prefix(1);
    while (!text.empty() && ws(text.back())) text.remove_suffix(1);
    static const std::pair<const char*, uint64_t> kNames[] = {
        {"second", 1}, {"seconds", 1}, {"minute", 60}, {"minutes", 60}, {"hour", 3600}, {"hours", 3600},
        {"day", 86400}, {"days", 86400}, {"week", 604800}, {"weeks", 604800}};
    for (const auto& [n, s] : kNames)
        if (text == n) return DateInterval::of_seconds(s);
    // Months and years vary in length, so they have their own interval kinds instead of a number
    // of seconds. They must be matched before the count parsing below, which knows no 'M' or 'y';
    // for the same reason "3M" gives nothing.
    if (text == "month" || text == "months" || text == "1M") return DateInterval::month();
    if (text == "year" || text == "years" || text == "1Y" || text == "1y") return DateInterval::year();
    if (text.size() < 2) return std::nullopt;
    // Everything but the last character must be digits. "15m" splits into 15 and 'm', which gives
    // 15 * 60 = 900 seconds.
    std::string_view digits = text.substr(0, text.size() - 1);
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t n = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A zero count is refused because a bucket needs some width; the error code covers counts too
    // large for uint64_t.
    if (r.ec != std::errc() || n == 0) return std::nullopt;
    uint64_t mult;
    switch (text.back()) {
        case 's': mult = 1; break;
        case 'm': mult = 60; break;
        case 'h': mult = 3600; break;
        case 'd': mult = 86400; break;
        case 'w': mult = 604800; break;
        default: return std::nullopt;
    }
    // Checked by division before multiplying, since an unsigned product that is too large would
    // wrap around to a wrong, shorter interval.
    if (n > UINT64_MAX / mult) return std::nullopt;
    return DateInterval::of_seconds(n * mult);
}

// Knows only singular names of units with a fixed length, so "hours" and "month" give nothing,
// unlike in parse_interval.
std::optional<uint64_t> unit_to_millis(std::string_view unit) {
    if (unit == "millisecond") return 1;
    if (unit == "second") return 1000;
    if (unit == "minute") return 60000;
    if (unit == "hour") return 3600000;
    if (unit == "day") return 86400000;
    if (unit == "week") return 604800000;
    return std::nullopt;
}

// Compiles the members in their order and stops at the first failure, so the result has one entry
// per member or is an error. Names are copied as they are, without any check on the path.
std::expected<std::vector<std::pair<std::string, PipelineExpr>>, EngineError> compile_field_expressions(
    const base::Object& members) {
    std::vector<std::pair<std::string, PipelineExpr>> out;
    out.reserve(members.size());
    for (const auto& [k, v] : members) {
        auto e = compile_expression(v);
        if (!e) return std::unexpected(e.error());
        out.emplace_back(k, std::move(*e));
    }
    return out;
}

}  // namespace tavri::pipeline
