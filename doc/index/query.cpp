// Filter compilation and evaluation on decoded documents.
#include "doc/index/query.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tavri {

namespace {

using base::Document;
using Kind = FieldPredicate::Kind;

// Compiles a JSON query into a tree of Filter nodes, then evaluates that tree against decoded
// documents. The compile functions call each other recursively: a document yields one node per
// field operator or logical key, and operators such as $not and $elemMatch compile their own
// arguments in turn. Compilation stops at the first error, which travels up as a plain string and
// becomes an EngineError in the public entry points at the end. In evaluation a Filter walks its
// children, looks up each field's path and hands the value found, or null when absent, to a
// FieldPredicate. Matching reports no errors, so it relies on checks made at compile time, such as
// a non-zero $mod divisor and a regex that parsed.
template <typename T>
using Result = std::expected<T, std::string>;

std::unexpected<std::string> fail(std::string msg) { return std::unexpected(std::move(msg)); }

EngineError to_engine(std::string msg) { return EngineError::invalid_query(std::move(msg)); }

// A number literal that is an integer (optional '-', digits only) within i64.
std::optional<int64_t> integer_text(const Document& v) {
    // Works on the literal's text, so the spelling decides: 12 and -3 pass, while 1.0 and 1e3 give
    // nullopt although their values are whole.
    if (!v.is_number()) return std::nullopt;
    std::string_view t = v.number_text();
    if (t.empty()) return std::nullopt;
    // Skips a leading minus sign; a lone "-" then has no digits left and is refused by the next
    // check.
    size_t i = t[0] == '-' ? 1 : 0;
    if (i == t.size()) return std::nullopt;
    for (size_t j = i; j < t.size(); ++j)
        if (t[j] < '0' || t[j] > '9') return std::nullopt;
    int64_t out = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // The text is digits by now, so this catches values outside the int64 range, for example
    // 9223372036854775808.
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return out;
}

std::optional<double> finite_number(const Document& v) {
    if (!v.is_number()) return std::nullopt;
    auto d = v.as_f64();
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
}

std::vector<IndexValue> sorted_distinct(const base::Array& arr) {
    std::vector<IndexValue> out;
    out.reserve(arr.size());
    for (const auto& e : arr) out.push_back(IndexValue::from_json(e));
    // Sorting serves two later steps: the pass below removes a duplicate just by looking at the
    // last value kept, and in_sorted runs a binary search over the result.
    std::sort(out.begin(), out.end(), IndexKeyLess{});
    std::vector<IndexValue> dedup;
    for (auto& v : out)
        if (dedup.empty() || !(dedup.back() == v)) dedup.push_back(std::move(v));
    return dedup;
}

// Renders the geometry's type for error messages: Some("LineString") for a string type, None when
// the member is missing or is not a string.
std::string geo_type_text(const Document& geometry) {
    const Document* t = geometry.get("type");
    if (t && t->is_string()) return "Some(\"" + t->as_string() + "\")";
    return "None";
}

// Declared ahead because the compilers are mutually recursive: compile_logical calls compile_doc
// and compile_condition, which both call compile_logical and compile_op, and compile_op returns to
// compile_condition for $elemMatch.
Result<Filter> compile_doc(const Document& doc);
Result<Filter> compile_condition(const Document& v);
Result<FieldPredicate> compile_op(std::string_view key, const Document& value, const base::Object& siblings);

Filter field_node(std::string path, FieldPredicate pred) {
    Filter f;
    f.kind = Filter::Kind::Field;
    f.path = std::move(path);
    f.pred = std::move(pred);
    return f;
}

// Joins the nodes of one query object with an implicit AND. No nodes means match everything, and a
// single node is returned bare so the tree gains no extra level. For example {"a": {"$gte": 1,
// "$lt": 5}} becomes an And of two Field nodes on path "a".
Filter wrap_nodes(std::vector<Filter> nodes) {
    if (nodes.empty()) return Filter::match_all();
    if (nodes.size() == 1) return std::move(nodes[0]);
    Filter f;
    f.kind = Filter::Kind::And;
    f.children = std::move(nodes);
    return f;
}

FieldPredicate eq_pred(const Document& v) {
    FieldPredicate p;
    p.kind = Kind::Eq;
    p.value = IndexValue::from_json(v);
    return p;
}

// Tells an operator object from a plain value to compare with. One key starting with '$' is
// enough, so in a mixed object such as {"$gt": 1, "x": 2} the key "x" is later refused as an
// unknown operator.
bool has_dollar_key(const base::Object& o) {
    for (const auto& [k, _] : o)
        if (!k.empty() && k[0] == '$') return true;
    return false;
}

// Builds an And, Or or Nor node with one child per array element. field_condition selects how
// elements are read: as whole queries at document level, or as conditions on the value itself
// inside $elemMatch. An empty array is accepted; evaluated, And and Nor then match every document
// and Or matches none.
Result<Filter> compile_logical(std::string_view key, const Document& value, Filter::Kind kind,
                               bool field_condition) {
    if (!value.is_array()) return fail(std::string(key) + " must be an array");
    Filter f;
    f.kind = kind;
    for (const auto& e : value.as_array()) {
        auto c = field_condition ? compile_condition(e) : compile_doc(e);
        if (!c) return fail(c.error());
        f.children.push_back(std::move(*c));
    }
    return f;
}

// A string starting with '$' refers to a field: "$a.b" becomes path "a.b", and "$" alone becomes
// the empty path, which lookup_path resolves to the whole document. Any other value is a literal,
// so a literal string with a leading '$' cannot be written here.
Result<ExprOperand> expr_operand(const Document& v) {
    ExprOperand o;
    if (v.is_string() && !v.as_string().empty() && v.as_string()[0] == '$') {
        o.is_field = true;
        o.path = v.as_string().substr(1);
    } else {
        o.literal = IndexValue::from_json(v);
    }
    return o;
}

Result<Filter> compile_expr(const Document& value) {
    if (!value.is_object()) return fail("$expr must be an object");
    const auto& o = value.as_object();
    if (o.size() != 1) return fail("$expr must contain exactly one comparison operator");
    // Taking the first member is valid because the size check above guarantees exactly one.
    const auto& [key, arg] = *o.begin();
    static const std::pair<std::string_view, ExprOp> kOps[] = {{"$eq", ExprOp::Eq}, {"$ne", ExprOp::Ne},
                                                               {"$gt", ExprOp::Gt}, {"$gte", ExprOp::Gte},
                                                               {"$lt", ExprOp::Lt}, {"$lte", ExprOp::Lte}};
    std::optional<ExprOp> op;
    for (const auto& [name, o2] : kOps)
        if (key == name) op = o2;
    if (!op) return fail("$expr: unsupported operator: " + key);
    if (!arg.is_array()) return fail("$expr operator value must be a 2-element array");
    if (arg.as_array().size() != 2) return fail("$expr operator value must have exactly 2 elements");
    Filter f;
    f.kind = Filter::Kind::Expr;
    f.op = *op;
    // Dereferenced without a check because expr_operand has no failing path.
    f.left = *expr_operand(arg.as_array()[0]);
    f.right = *expr_operand(arg.as_array()[1]);
    return f;
}

// Compiles a query at document level, where keys are field paths or logical operators. Each
// operator in a field's object becomes its own Field node on the same path, and wrap_nodes joins
// them all.
Result<Filter> compile_doc(const Document& doc) {
    if (!doc.is_object()) return fail("query must be a JSON object");
    std::vector<Filter> nodes;
    for (const auto& [key, value] : doc.as_object()) {
        if (key == "$and" || key == "$or" || key == "$nor") {
            auto kind = key == "$and" ? Filter::Kind::And : key == "$or" ? Filter::Kind::Or : Filter::Kind::Nor;
            auto f = compile_logical(key, value, kind, false);
            if (!f) return f;
            nodes.push_back(std::move(*f));
        } else if (key == "$expr") {
            auto f = compile_expr(value);
            if (!f) return f;
            nodes.push_back(std::move(*f));
        } else if (!value.is_object() || !has_dollar_key(value.as_object())) {
            // A value without operator keys is compared as a whole: {"a": {"b": 1}} tests field a
            // against the complete object {"b": 1} and does not look up the path "a.b".
            nodes.push_back(field_node(key, eq_pred(value)));
        } else {
            const auto& ops = value.as_object();
            for (const auto& [op, arg] : ops) {
                // These are modifiers, not operators. compile_op receives the full operator object
                // as siblings, and $regex and $near read them from there.
                if (op == "$options" || op == "$maxDistance" || op == "$minDistance") continue;
                auto p = compile_op(op, arg, ops);
                if (!p) return fail(p.error());
                nodes.push_back(field_node(key, std::move(*p)));
            }
        }
    }
    return wrap_nodes(std::move(nodes));
}

// Compiles a condition applied to a value itself, as $elemMatch does with each array element.
// Operators and plain values become Field nodes with an empty path, which lookup_path resolves to
// the element. An object without operator keys is handled as a query on the element's own fields,
// and {} accepts any element.
Result<Filter> compile_condition(const Document& v) {
    if (!v.is_object()) return field_node("", eq_pred(v));
    const auto& o = v.as_object();
    if (o.empty()) return Filter::match_all();
    if (!has_dollar_key(o)) return compile_doc(v);
    std::vector<Filter> nodes;
    for (const auto& [key, value] : o) {
        if (key == "$and" || key == "$or") {
            auto f = compile_logical(key, value, key == "$and" ? Filter::Kind::And : Filter::Kind::Or, true);
            if (!f) return f;
            nodes.push_back(std::move(*f));
        } else if (key == "$options") {
            continue;
        } else {
            auto p = compile_op(key, value, o);
            if (!p) return fail(p.error());
            nodes.push_back(field_node("", std::move(*p)));
        }
    }
    return wrap_nodes(std::move(nodes));
}

// Separates two kinds of nothing: a missing member is a success holding an empty optional, meaning
// no limit, while a negative, non-numeric or non-finite one is an error.
Result<std::optional<double>> distance_member(const base::Object& o, std::string_view key) {
    const Document* d = o.find(key);
    if (!d) return std::optional<double>();
    auto n = finite_number(*d);
    if (!n || *n < 0) return fail(std::string(key) + " must be a non-negative number of meters");
    return std::optional<double>(*n);
}

// The shapes are tried in the order $centerSphere, $box, $geometry, and the first one present
// decides; the others are then not read.
Result<FieldPredicate> compile_geo_within(const Document& value) {
    if (!value.is_object()) return fail("$geoWithin takes an object ($centerSphere, $box or $geometry Polygon)");
    const auto& o = value.as_object();
    FieldPredicate p;
    p.kind = Kind::GeoWithin;
    if (const Document* cs = o.find("$centerSphere")) {
        if (!cs->is_array() || cs->as_array().size() != 2) return fail("$centerSphere takes [[lon, lat], radius-in-radians]");
        auto c = geo::require_point(cs->as_array()[0]);
        if (!c) return fail(c.error());
        auto r = finite_number(cs->as_array()[1]);
        if (!r || *r < 0) return fail("$centerSphere radius must be a non-negative number of radians");
        // The query gives the radius as an angle in radians; multiplying by the Earth's radius
        // turns it into the metres the circle stores.
        p.shape.shape = GeoShape::Circle{*c, *r * geo::kEarthRadiusM};
        return p;
    }
    if (const Document* box = o.find("$box")) {
        if (!box->is_array() || box->as_array().size() != 2) return fail("$box takes [[minLon, minLat], [maxLon, maxLat]]");
        auto a = geo::require_point(box->as_array()[0]);
        if (!a) return fail(a.error());
        auto b = geo::require_point(box->as_array()[1]);
        if (!b) return fail(b.error());
        // Equal corners are accepted, so a box may shrink to a line or a point. A box across the
        // 180 degree meridian, such as longitude 170 to -170, is refused.
        if (b->lon < a->lon || b->lat < a->lat) return fail("$box corners must be [min, max] (no antimeridian wrap)");
        p.shape.shape = GeoShape::Box{a->lon, a->lat, b->lon, b->lat};
        return p;
    }
    if (const Document* g = o.find("$geometry")) {
        if (!g->is_object()) return fail("$geoWithin $geometry must be a GeoJSON object");
        const Document* t = g->get("type");
        if (!t || !t->is_string() || t->as_string() != "Polygon")
            return fail("$geoWithin $geometry supports Polygon, got " + geo_type_text(*g) +
                        " \xE2\x80\x94 use $centerSphere for circles");
        auto poly = geo::parse_polygon(*g);
        if (!poly) return fail(poly.error());
        p.shape = std::move(*poly);
        return p;
    }
    // Known but unsupported shapes get a message naming the alternatives; anything else falls
    // through to the general one.
    for (std::string_view k : {"$center", "$polygon"})
        if (o.find(k))
            return fail("$geoWithin " + std::string(k) +
                        " is not supported \xE2\x80\x94 use $centerSphere (spherical), $box, or $geometry Polygon");
    return fail("$geoWithin needs $centerSphere, $box or $geometry Polygon");
}

// Produces a GeoWithin predicate too, so evaluation reads the field as a point and tests it
// against the shape. A query Point is expressed as a circle of radius 0.
Result<FieldPredicate> compile_geo_intersects(const Document& value) {
    const Document* g = value.is_object() ? value.get("$geometry") : nullptr;
    if (!g || !g->is_object()) return fail("$geoIntersects takes {\"$geometry\": {...}}");
    FieldPredicate p;
    p.kind = Kind::GeoWithin;
    const Document* t = g->get("type");
    std::string type = t && t->is_string() ? t->as_string() : "";
    if (type == "Point") {
        auto c = geo::require_point(*g);
        if (!c) return fail(c.error());
        p.shape.shape = GeoShape::Circle{*c, 0.0};
        return p;
    }
    if (type == "Polygon") {
        auto poly = geo::parse_polygon(*g);
        if (!poly) return fail(poly.error());
        p.shape = std::move(*poly);
        return p;
    }
    return fail("$geoIntersects supports Polygon and Point geometries, got " + geo_type_text(*g));
}

Result<FieldPredicate> compile_near(const Document& value, const base::Object& siblings) {
    FieldPredicate p;
    p.kind = Kind::Near;
    // The distance limits sit in different places for the two spellings. With {"$near":
    // {"$geometry": ..., "$maxDistance": 500}} they are read inside the value; with a bare point
    // they are read from the keys next to $near.
    const base::Object* dist_from = &siblings;
    if (value.is_object() && value.get("$geometry")) {
        auto c = geo::require_point(*value.get("$geometry"));
        if (!c) return fail(c.error());
        p.centre = *c;
        dist_from = &value.as_object();
    } else {
        auto c = geo::require_point(value);
        if (!c) return fail(c.error());
        p.centre = *c;
    }
    auto mx = distance_member(*dist_from, "$maxDistance");
    if (!mx) return fail(mx.error());
    auto mn = distance_member(*dist_from, "$minDistance");
    if (!mn) return fail(mn.error());
    p.max_distance = *mx;
    p.min_distance = *mn;
    return p;
}

// Turns one operator and its argument into a predicate. siblings is the object holding the
// operator, needed because $regex and $near take modifiers from neighbouring keys; a caller must
// pass that same object or the modifiers are lost.
Result<FieldPredicate> compile_op(std::string_view key, const Document& value, const base::Object& siblings) {
    FieldPredicate p;
    static const std::pair<std::string_view, Kind> kCmp[] = {{"$eq", Kind::Eq}, {"$ne", Kind::Ne},
                                                             {"$gt", Kind::Gt}, {"$gte", Kind::Gte},
                                                             {"$lt", Kind::Lt}, {"$lte", Kind::Lte}};
    for (const auto& [name, kind] : kCmp)
        if (key == name) {
            p.kind = kind;
            p.value = IndexValue::from_json(value);
            return p;
        }
    if (key == "$in" || key == "$nin") {
        if (!value.is_array()) return fail(std::string(key) + " must be an array");
        p.kind = key == "$in" ? Kind::In : Kind::Nin;
        p.values = sorted_distinct(value.as_array());
        return p;
    }
    if (key == "$all") {
        if (!value.is_array()) return fail("$all must be an array");
        p.kind = Kind::All;
        // Order and duplicates are kept, unlike for $in, because matching scans the array's
        // elements for each wanted value and needs no sorted list.
        for (const auto& e : value.as_array()) p.values.push_back(IndexValue::from_json(e));
        return p;
    }
    if (key == "$exists") {
        if (!value.is_bool()) return fail("$exists must be a boolean");
        p.kind = Kind::Exists;
        p.flag = value.as_bool();
        return p;
    }
    if (key == "$size") {
        std::string_view t = value.number_text();
        uint64_t n = 0;
        // Checks the text, not the numeric value, so 3 passes while 3.0 and -1 are refused.
        // from_chars below then refuses numbers too large for uint64.
        bool ok = value.is_number() && !t.empty() &&
                  std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (ok) {
            auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
            ok = ec == std::errc() && ptr == t.data() + t.size();
        }
        if (!ok) return fail("$size must be a non-negative integer");
        p.kind = Kind::Size;
        p.size = n;
        return p;
    }
    if (key == "$type") {
        if (!value.is_string()) return fail("$type must be a string");
        p.kind = Kind::Type;
        p.type_name = value.as_string();
        return p;
    }
    if (key == "$mod") {
        if (!value.is_array()) return fail("$mod must be an array [divisor, remainder]");
        if (value.as_array().size() != 2) return fail("$mod must have exactly 2 elements [divisor, remainder]");
        auto d = integer_text(value.as_array()[0]);
        if (!d) return fail("$mod divisor must be an integer");
        // Refused here because matching computes a remainder with this divisor, and dividing by
        // zero is undefined behaviour.
        if (*d == 0) return fail("$mod divisor must not be zero");
        auto r = integer_text(value.as_array()[1]);
        if (!r) return fail("$mod remainder must be an integer");
        p.kind = Kind::Mod;
        p.divisor = *d;
        p.remainder = *r;
        return p;
    }
    if (key == "$regex") {
        if (!value.is_string()) return fail("$regex must be a string");
        std::string pattern = value.as_string();
        const Document* opts = siblings.find("$options");
        // Only the letter 'i' has an effect; it is put in front of the pattern as an inline flag,
        // so "^ab" becomes "(?i)^ab". Other letters are ignored.
        if (opts && opts->is_string() && opts->as_string().find('i') != std::string::npos)
            pattern = "(?i)" + pattern;
        RE2::Options ro;
        ro.set_log_errors(false);
        // Compiled once here and reused for each document. RE2 objects cannot be copied, so the
        // shared pointer is what lets copies of the predicate use the same one.
        auto re = std::make_shared<RE2>(pattern, ro);
        if (!re->ok()) return fail("invalid regex: " + re->error());
        p.kind = Kind::Regex;
        p.regex = std::move(re);
        return p;
    }
    if (key == "$not") {
        if (!value.is_object()) return fail("$not must be an object");
        const auto& o = value.as_object();
        for (const auto& [k, v] : o) {
            if (k == "$options") continue;
            // Passes the inner object as siblings, so {"$not": {"$regex": "^a", "$options": "i"}}
            // finds its own $options.
            auto sub = compile_op(k, v, o);
            if (!sub) return sub;
            p.preds.push_back(std::move(*sub));
        }
        if (p.preds.empty()) return fail("$not must contain at least one operator");
        p.kind = Kind::Not;
        return p;
    }
    if (key == "$elemMatch") {
        auto sub = compile_condition(value);
        if (!sub) return fail(sub.error());
        p.kind = Kind::ElemMatch;
        p.sub = std::make_shared<const Filter>(std::move(*sub));
        return p;
    }
    if (key == "$geoWithin") return compile_geo_within(value);
    if (key == "$geoIntersects") return compile_geo_intersects(value);
    if (key == "$near" || key == "$nearSphere") return compile_near(value, siblings);
    return fail("unknown operator: " + std::string(key));
}

// ---- Evaluation ----

bool is_int_text(std::string_view t) {
    if (t.empty()) return false;
    size_t i = t[0] == '-' ? 1 : 0;
    if (i == t.size()) return false;
    for (size_t j = i; j < t.size(); ++j)
        if (t[j] < '0' || t[j] > '9') return false;
    // Negative text must fit int64 and other text uint64, so 18446744073709551615 counts as an
    // integer here although integer_text refuses it.
    if (t[0] == '-') {
        int64_t x;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
        return ec == std::errc() && p == t.data() + t.size();
    }
    uint64_t x;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
    return ec == std::errc() && p == t.data() + t.size();
}

// Needs a '.' or an exponent in the text: 1.0 and 1e3 are doubles, 1 is not. Together with
// is_int_text this means an integer too large for 64 bits is neither, and so does not match
// "number".
bool is_double_text(const Document& v) {
    std::string_view t = v.number_text();
    if (t.find_first_of(".eE") == std::string_view::npos) return false;
    return finite_number(v).has_value();
}

// An unknown type name passes compilation, which just asks for a string, and simply matches
// nothing here.
bool type_matches(const std::string& name, const Document& v) {
    using T = Document::Type;
    if (name == "null") return v.type() == T::Null;
    if (name == "bool" || name == "boolean") return v.type() == T::Bool;
    if (name == "int" || name == "integer" || name == "long") return v.is_number() && is_int_text(v.number_text());
    if (name == "double") return v.is_number() && is_double_text(v);
    if (name == "number") return v.is_number() && (is_double_text(v) || is_int_text(v.number_text()));
    if (name == "string") return v.type() == T::String;
    if (name == "array") return v.type() == T::Array;
    if (name == "object") return v.type() == T::Object;
    return false;
}

std::optional<int64_t> mod_integer(const Document& v) {
    if (!v.is_number()) return std::nullopt;
    // Tried first because going through a double would round integers beyond 2^53.
    if (auto i = integer_text(v)) return i;
    auto d = finite_number(v);
    if (!d) return std::nullopt;
    double t = std::trunc(*d);
    // The limits are -2^63 and 2^63, both exact as doubles. The upper one is excluded since int64
    // ends at 2^63 - 1, and casting a value outside the range is undefined. A fraction is cut
    // towards zero: 7.9 gives 7 and -7.9 gives -7.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(t);
}

bool in_sorted(const std::vector<IndexValue>& list, const IndexValue& v) {
    // Equal values lie in one run of the refined order; search that run's neighbourhood.
    auto it = std::lower_bound(list.begin(), list.end(), v, IndexKeyLess{});
    for (auto j = it; j != list.end(); ++j) {
        if (*j == v) return true;
        if (!j->is_number() || !v.is_number() || number_as_f64(*j) != number_as_f64(v)) break;
    }
    for (auto j = it; j != list.begin();) {
        --j;
        if (*j == v) return true;
        if (!j->is_number() || !v.is_number() || number_as_f64(*j) != number_as_f64(v)) break;
    }
    return false;
}

}  // namespace

// Decides from the key alone, where a null pointer means the field is absent. That differs from a
// key holding Null: absent fails Eq, In and the range tests, passes Ne unless the value is Null,
// and counts as Null for Nin. Kinds that need the real value, such as Regex or Size, answer false
// here, so they must go through matches.
bool FieldPredicate::matches_key(const IndexValue* k) const {
    switch (kind) {
    case Kind::Eq: return k && *k == value;
    case Kind::Ne: return k ? !(*k == value) : !value.is_null();
    case Kind::Gt: return k && IndexValue::cmp(*k, value) > 0;
    case Kind::Gte: return k && IndexValue::cmp(*k, value) >= 0;
    case Kind::Lt: return k && IndexValue::cmp(*k, value) < 0;
    case Kind::Lte: return k && IndexValue::cmp(*k, value) <= 0;
    case Kind::In: return k && in_sorted(values, *k);
    case Kind::Nin: return !in_sorted(values, k ? *k : IndexValue::null());
    case Kind::Exists: return k ? flag : !flag;
    default: return false;
    }
}

bool FieldPredicate::matches(const Document* v) const {
    switch (kind) {
    case Kind::Eq:
    case Kind::Ne:
    case Kind::Gt:
    case Kind::Gte:
    case Kind::Lt:
    case Kind::Lte:
    case Kind::In:
    case Kind::Nin: {
        if (!v) return matches_key(nullptr);
        IndexValue k = IndexValue::from_json(*v);
        return matches_key(&k);
    }
    case Kind::Exists: return v ? flag : !flag;
    case Kind::Regex: return v && v->is_string() && RE2::PartialMatch(v->as_string(), *regex);
    case Kind::ElemMatch:
        if (!v || !v->is_array()) return false;
        for (const auto& e : v->as_array())
            if (sub->matches(e)) return true;
        return false;
    case Kind::Not:
        // Negates the inner operators taken together, so one failing operator is enough. {"$not":
        // {"$gt": 5, "$lt": 10}} rejects 7 and accepts 12, and also accepts an absent field, which
        // fails $gt.
        for (const auto& p : preds)
            if (!p.matches(v)) return true;
        return false;
    case Kind::All: {
        // An empty $all list matches nothing; without this test the loop below would accept every
        // array.
        if (!v || !v->is_array() || values.empty()) return false;
        std::vector<IndexValue> elems;
        elems.reserve(v->as_array().size());
        for (const auto& e : v->as_array()) elems.push_back(IndexValue::from_json(e));
        for (const auto& want : values)
            if (std::none_of(elems.begin(), elems.end(), [&](const IndexValue& e) { return e == want; })) return false;
        return true;
    }
    case Kind::Size: return v && v->is_array() && v->as_array().size() == size;
    case Kind::Type: return v && type_matches(type_name, *v);
    case Kind::Mod: {
        if (!v) return false;
        auto x = mod_integer(*v);
        if (!x) return false;
        // The lowest int64 divided by -1 overflows, which is undefined even for the remainder, and
        // any integer leaves 0 there. The result takes the sign of the value: -7 with divisor 3
        // gives -1, so it matches remainder -1 and not 2.
        int64_t r = divisor == -1 ? 0 : *x % divisor;
        return r == remainder;
    }
    case Kind::GeoWithin: {
        if (!v) return false;
        auto pt = geo::parse_point(*v);
        return pt && geo::point_in_shape(*pt, shape);
    }
    case Kind::Near: {
        if (!v) return false;
        auto pt = geo::parse_point(*v);
        if (!pt) return false;
        double d = geo::haversine_m(*pt, centre);
        // Both limits are inclusive, and a missing one does not restrict. Near only filters here;
        // it does not order results by distance.
        return (!max_distance || d <= *max_distance) && (!min_distance || d >= *min_distance);
    }
    }
    return false;
}

// Follows dotted segments through nested objects and returns a pointer into v, valid only while v
// lives unchanged. Null means absent, whereas a stored null yields a pointer to it. Arrays are not
// entered, so "items.0" finds nothing when items is an array, and a key that itself contains a dot
// cannot be reached.
const Document* query::lookup_path(const Document& v, std::string_view path) {
    if (path.empty()) return &v;
    const Document* cur = &v;
    size_t start = 0;
    while (true) {
        size_t dot = path.find('.', start);
        std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!cur->is_object()) return nullptr;
        cur = cur->as_object().find(seg);
        if (!cur) return nullptr;
        if (dot == std::string_view::npos) return cur;
        start = dot + 1;
    }
}

bool Filter::matches(const Document& doc) const {
    switch (kind) {
    case Kind::MatchAll: return true;
    case Kind::And:
        for (const auto& c : children)
            if (!c.matches(doc)) return false;
        return true;
    case Kind::Or:
        for (const auto& c : children)
            if (c.matches(doc)) return true;
        return false;
    case Kind::Nor:
        for (const auto& c : children)
            if (c.matches(doc)) return false;
        return true;
    case Kind::Field: return pred.matches(query::lookup_path(doc, path));
    case Kind::Expr: {
        auto value_of = [&](const ExprOperand& o) -> std::optional<IndexValue> {
            if (!o.is_field) return o.literal;
            const Document* d = query::lookup_path(doc, o.path);
            if (!d) return std::nullopt;
            return IndexValue::from_json(*d);
        };
        auto l = value_of(left);
        auto r = value_of(right);
        // An absent field makes every comparison false, $ne included; two absent fields are not
        // equal either.
        if (!l || !r) return false;
        auto c = IndexValue::cmp(*l, *r);
        switch (op) {
        case ExprOp::Eq: return c == 0;
        case ExprOp::Ne: return c != 0;
        case ExprOp::Gt: return c > 0;
        case ExprOp::Gte: return c >= 0;
        case ExprOp::Lt: return c < 0;
        case ExprOp::Lte: return c <= 0;
        }
        return false;
    }
    }
    return false;
}

// Written for use in a visit: true means continue, and false means stop because a match was
// stored. A missing document counts as no match. The document is copied into the slot, so the
// result does not depend on the shared pointer afterwards.
std::expected<bool, EngineError> Filter::capture_match(std::optional<std::pair<uint64_t, Document>>& slot, uint64_t id,
                                                       const std::shared_ptr<const Document>& doc) const {
    if (!doc || !matches(*doc)) return true;
    slot.emplace(id, *doc);
    return false;
}

// Requires every leaf to be an indexed comparison, even under $and: with just "a" indexed, {"a":
// 1, "b": 2} is not eligible. Kinds such as Ne and Nin are excluded; they can match documents
// lacking the field, and those have no index entry.
bool Filter::index_eligible(const std::unordered_set<std::string>& indexed_paths) const {
    switch (kind) {
    case Kind::MatchAll: return true;
    case Kind::Nor:
    case Kind::Expr: return false;
    case Kind::And:
    case Kind::Or:
        return std::all_of(children.begin(), children.end(),
                           [&](const Filter& c) { return c.index_eligible(indexed_paths); });
    case Kind::Field:
        switch (pred.kind) {
        case FieldPredicate::Kind::Eq:
        case FieldPredicate::Kind::Gt:
        case FieldPredicate::Kind::Gte:
        case FieldPredicate::Kind::Lt:
        case FieldPredicate::Kind::Lte:
        // "_id" is answered from the id map, whose candidates the callers still test.
        case FieldPredicate::Kind::In: return path != "_id" && indexed_paths.count(path) > 0;
        default: return false;
        }
    }
    return false;
}

std::expected<Filter, EngineError> Filter::compile(const Document& doc) {
    auto r = compile_doc(doc);
    if (!r) return std::unexpected(to_engine(std::move(r.error())));
    return std::move(*r);
}

// A value that is not an array yields an empty list, not an error, while one bad element fails the
// whole list.
std::expected<std::vector<Filter>, EngineError> Filter::compile_list(const Document& array) {
    std::vector<Filter> out;
    if (!array.is_array()) return out;
    for (const auto& e : array.as_array()) {
        auto f = compile(e);
        if (!f) return std::unexpected(f.error());
        out.push_back(std::move(*f));
    }
    return out;
}

// Entry point for a condition on a bare value; the resulting filter must be given that value, not
// the document around it.
std::expected<Filter, EngineError> query::compile_field_condition(const Document& v) {
    auto r = compile_condition(v);
    if (!r) return std::unexpected(to_engine(std::move(r.error())));
    return std::move(*r);
}

// Entry point for a single operator. The caller skips modifier keys such as $options itself, since
// passing one as the operator gives an unknown operator error.
std::expected<FieldPredicate, EngineError> query::compile_operator(std::string_view key, const Document& value,
                                                                   const base::Object& siblings) {
    auto r = compile_op(key, value, siblings);
    if (!r) return std::unexpected(to_engine(std::move(r.error())));
    return std::move(*r);
}

}  // namespace tavri
