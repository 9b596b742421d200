/*
 * Runs the operators of an update document against one in-memory document, and builds the document
 * an upsert starts from. apply_update walks the operators in the order they are held and passes
 * each field to a helper, which reads the current value by dotted path, computes a new one and
 * stores it through write. Errors travel up as return values and stop the walk, with no undo of
 * what was already stored. The upsert path first seeds a document from the filter, then sends it
 * through the same apply_update or through the pipeline.
 */
#include "doc/collection/update.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>

#include "doc/common/document_path.h"
#include "doc/index/index_value.h"
#include "doc/pipeline/pipeline_update.h"
#include "doc/index/query.h"

namespace tavri::update {
namespace {

using base::Document;

EngineError invalid(std::string msg) { return EngineError::invalid_query(std::move(msg)); }

// Builds messages such as: $pull requires field 'tags' to be an array.
std::string quoted_msg(std::string_view before, std::string_view field, std::string_view after) {
    std::string s(before);
    s += '\'';
    s += field;
    s += '\'';
    s += after;
    return s;
}

// Path failures come back from set_path as plain text; wrapping them here gives them the same
// error kind as the operator checks.
std::expected<void, EngineError> write(Document& doc, std::string_view path, Document value) {
    auto r = document::set_path(doc, path, std::move(value));
    if (!r) return std::unexpected(invalid(std::move(r.error())));
    return {};
}

// A power of two is exact as a double. INT64_MAX is not: converted to double it rounds up to this
// same value, so range tests compare with this constant instead.
constexpr double kTwoPow63 = 9223372036854775808.0;

// $inc and $mul on one path.
std::expected<void, EngineError> arith(Document& doc, std::string_view op, std::string_view field,
                                       const Document& arg) {
    const bool is_inc = op == "$inc";
    // The argument is checked before the field is looked up, so a bad argument is refused even
    // when the field is missing.
    if (!arg.is_number())
        return std::unexpected(invalid(std::string(op) + quoted_msg(" value for ", field, " must be numeric")));
    const Document* cur = document::lookup_path(doc, field);
    // A missing field counts as zero: $inc by 5 stores 5, and $mul stores integer 0 whatever the
    // factor.
    if (!cur) return write(doc, field, is_inc ? arg : Document::integer(0));
    auto non_numeric = [&] {
        return std::unexpected(invalid(std::string(op) + quoted_msg(" cannot be applied to non-numeric field ", field, "")));
    };
    if (!cur->is_number()) return non_numeric();

    // When both sides have a 64-bit integer form the result is computed exactly. As doubles,
    // integers above 2^53 would lose their low digits.
    auto a = cur->as_i64();
    auto b = arg.as_i64();
    if (a && b) {
        int64_t r = 0;
        // The builtins report a wrapped result, which is refused here instead of being stored
        // wrapped or retried as a double.
        bool overflow = is_inc ? __builtin_add_overflow(*a, *b, &r) : __builtin_mul_overflow(*a, *b, &r);
        if (overflow)
            return std::unexpected(invalid(std::string(op) + quoted_msg(" on ", field, " overflows a 64-bit integer")));
        return write(doc, field, Document::integer(r));
    }
    // Reached when at least one side has no 64-bit integer form, as in 2 + 1.5.
    auto x = cur->as_f64();
    auto y = arg.as_f64();
    if (!x || !std::isfinite(*x) || !y || !std::isfinite(*y)) return non_numeric();
    double r = is_inc ? *x + *y : *x * *y;
    // Two finite operands can still leave the range of a double, for example 1e308 times 10.
    if (!std::isfinite(r))
        return std::unexpected(invalid(std::string(op) + quoted_msg(" on ", field, " produced a non-finite number")));
    // A whole result goes back to being an integer: 1.5 + 1.5 stores 3, not 3.0. The range test
    // lets 2^63 itself through, which int64_t cannot hold and whose cast would be undefined, so it
    // becomes INT64_MAX; -2^63 fits as it is.
    if (std::fabs(r) <= kTwoPow63 && std::trunc(r) == r) {
        int64_t v = r >= kTwoPow63 ? INT64_MAX : static_cast<int64_t>(r);
        return write(doc, field, Document::integer(v));
    }
    return write(doc, field, Document::floating(r));
}

// A missing field takes the argument. Otherwise the argument replaces the current value when it
// sorts strictly before it ($min) or after it ($max), in the order of IndexValue, with no demand
// that either be a number. $min 5 on a field holding 3 compares as greater and leaves 3; equal
// values are left alone too.
std::expected<void, EngineError> min_max(Document& doc, bool is_min, std::string_view field, const Document& arg) {
    const Document* cur = document::lookup_path(doc, field);
    if (cur) {
        auto c = IndexValue::cmp(IndexValue::from_json(arg), IndexValue::from_json(*cur));
        if (is_min ? !(c < 0) : !(c > 0)) return {};
    }
    return write(doc, field, arg);
}

std::expected<void, EngineError> rename(Document& doc, std::string_view field, const Document& arg) {
    if (!arg.is_string())
        return std::unexpected(invalid(quoted_msg("$rename target for ", field, " must be a string")));
    const Document* src = document::lookup_path(doc, field);
    // A missing source is a successful no-op, but the target's type has been checked by then.
    if (!src) return {};
    // src points into doc, so the value is copied out before the removal can invalidate it.
    // Removing before writing also keeps a rename onto the same path from deleting the field.
    Document value = *src;
    document::remove_path(doc, field);
    return write(doc, arg.as_string(), std::move(value));
}

// Serves $push and $addToSet, which differ in the duplicate test alone. The argument is validated
// before the field is read, and the array is edited as a copy and stored at the end, so a refusal
// leaves doc as it was.
std::expected<void, EngineError> push(Document& doc, std::string_view field, const Document& arg, bool to_set) {
    std::string_view op = to_set ? "$addToSet" : "$push";
    auto values = values_to_add(arg, field, op);
    if (!values) return std::unexpected(std::move(values.error()));
    Document cur = document::get_path_cloned(doc, field);
    // A null result starts an empty array, and that array is stored even if $each turns out to be
    // empty.
    if (cur.is_null()) {
        cur = Document::array();
    } else if (!cur.is_array()) {
        return std::unexpected(invalid(std::string(op) + quoted_msg(" requires field ", field, " to be an array")));
    }
    auto& arr = cur.as_array();
    for (auto& v : *values) {
        if (to_set) {
            bool present = false;
            // The scan covers values appended earlier in this same loop, so adding $each [2, 2] to
            // [1] gives [1, 2]. Duplicates that were already in the array stay.
            for (const auto& e : arr) {
                if (document::json_equal(e, v)) {
                    present = true;
                    break;
                }
            }
            if (present) continue;
        }
        arr.push_back(std::move(v));
    }
    return write(doc, field, std::move(cur));
}

// An object argument is compiled into a condition tested against each element; other arguments
// remove the elements equal to them, so pulling 3 from [1, 3, 3] leaves [1]. The condition is
// compiled first, so an invalid one fails even where there is no array to filter.
std::expected<void, EngineError> pull(Document& doc, std::string_view field, const Document& arg) {
    std::optional<Filter> cond;
    if (arg.is_object()) {
        auto compiled = query::compile_field_condition(arg);
        if (!compiled) return std::unexpected(std::move(compiled.error()));
        cond.emplace(std::move(*compiled));
    }
    Document cur = document::get_path_cloned(doc, field);
    if (cur.is_null()) return {};
    if (!cur.is_array())
        return std::unexpected(invalid(quoted_msg("$pull requires field ", field, " to be an array")));
    base::Array kept;
    for (auto& e : cur.as_array()) {
        // The test must come before the move below, which empties the element.
        bool remove = cond ? cond->matches(e) : document::json_equal(e, arg);
        if (!remove) kept.push_back(std::move(e));
    }
    return write(doc, field, Document(std::move(kept)));
}

// Keep this list in step with the branches of apply_update. A name listed here without a branch
// there would pass as a success that does nothing.
bool is_operator(std::string_view op) {
    static constexpr std::string_view kOps[] = {"$set",  "$unset", "$inc", "$mul", "$min",      "$max",
                                                "$rename", "$push", "$pull", "$pop", "$addToSet", "$currentDate"};
    for (auto k : kOps)
        if (k == op) return true;
    return false;
}

// Sets `value` at a dotted path through objects only, creating missing members; a non-object on
// the way drops the value. The upsert seed's rule for filter fields.
void seed_set(Document& seed, std::string_view path, Document value) {
    auto segs = document::split_path(path);
    Document* cur = &seed;
    // Stops one segment short, since the last one names the member to set. For a.b.c this walks or
    // creates a and b, then the last line sets c.
    for (size_t i = 0; i + 1 < segs.size(); ++i) {
        auto& obj = cur->as_object();
        Document* child = obj.find(segs[i]);
        if (!child) {
            // The unchecked append keeps keys unique because find has just missed this one.
            obj.push_back_unchecked(std::string(segs[i]), Document::object());
            child = &obj.members().back().second;
        } else if (!child->is_object()) {
            return;
        }
        cur = child;
    }
    // A later filter field with the same path replaces the earlier value.
    cur->as_object().insert_or_assign(std::string(segs.back()), std::move(value));
}

}  // namespace

std::expected<std::vector<Document>, EngineError> values_to_add(const Document& arg, std::string_view field,
                                                                std::string_view op) {
    std::vector<Document> out;
    // An array without $each is one value: pushing [1, 2] appends a single nested array, while
    // {"$each": [1, 2]} appends two numbers.
    if (!arg.is_object()) {
        out.push_back(arg);
        return out;
    }
    const auto& obj = arg.as_object();
    if (const Document* each = obj.find("$each")) {
        if (!each->is_array())
            return std::unexpected(invalid(std::string(op) + quoted_msg(" $each for ", field, " must be an array")));
        // Next to $each every other key is refused, with or without a dollar sign.
        for (const auto& [k, v] : obj) {
            if (k != "$each")
                return std::unexpected(invalid(std::string(op) + " modifier '" + k + quoted_msg("' for ", field, " is not supported")));
        }
        out = each->as_array();
        return out;
    }
    // Without $each, a plain object such as {"a": 1} is itself the value to add, but a key
    // starting with a dollar sign marks a modifier and is refused.
    for (const auto& [k, v] : obj) {
        if (!k.empty() && k.front() == '$')
            return std::unexpected(invalid(std::string(op) + " modifier '" + k + quoted_msg("' for ", field, " requires $each")));
    }
    out.push_back(arg);
    return out;
}

std::expected<void, EngineError> apply_pop(Document& doc, const Document& spec) {
    if (!spec.is_object()) return std::unexpected(invalid("$pop value must be an object"));
    for (const auto& [field, arg] : spec.as_object()) {
        // A non-numeric argument becomes an empty direction, so one test below covers a wrong type
        // and a wrong value.
        std::optional<int64_t> dir = arg.is_number() ? arg.as_i64() : std::nullopt;
        if (!dir || (*dir != 1 && *dir != -1))
            return std::unexpected(invalid(quoted_msg("$pop value for ", field, " must be 1 or -1")));
        Document cur = document::get_path_cloned(doc, field);
        // Null fields and empty arrays are skipped without a write, and the remaining fields are
        // still processed.
        if (cur.is_null()) continue;
        if (!cur.is_array())
            return std::unexpected(invalid(quoted_msg("$pop requires field ", field, " to be an array")));
        auto& arr = cur.as_array();
        if (arr.empty()) continue;
        if (*dir == 1)
            arr.pop_back();
        else
            arr.erase(arr.begin());
        auto w = write(doc, field, std::move(cur));
        if (!w) return w;
    }
    return {};
}

std::expected<void, EngineError> apply_update(Document& doc, const Document& update) {
    if (!update.is_object()) return std::unexpected(invalid("update must be an object"));
    for (const auto& [op, spec] : update.as_object()) {
        // Checked before the operator's name, so an unknown operator with a non-object value is
        // reported for its value.
        if (!spec.is_object()) return std::unexpected(invalid(op + " value must be an object"));
        if (!is_operator(op)) return std::unexpected(invalid("unknown update operator: " + op));
        // Handled outside the per-field loop because apply_pop takes the whole operator object.
        if (op == "$pop") {
            auto r = apply_pop(doc, spec);
            if (!r) return r;
            continue;
        }
        if (op == "$currentDate") {
            // The clock is read once, so all fields of one $currentDate get the same text. Their
            // arguments are not looked at.
            std::string now = now_rfc3339(std::chrono::system_clock::now());
            for (const auto& [field, arg] : spec.as_object()) {
                auto r = write(doc, field, Document(now));
                if (!r) return r;
            }
            continue;
        }
        for (const auto& [field, arg] : spec.as_object()) {
            // Starts out as success, which $unset relies on since its branch assigns nothing.
            std::expected<void, EngineError> r;
            if (op == "$set") {
                r = write(doc, field, arg);
            } else if (op == "$unset") {
                document::remove_path(doc, field);
            } else if (op == "$inc" || op == "$mul") {
                r = arith(doc, op, field, arg);
            } else if (op == "$min" || op == "$max") {
                r = min_max(doc, op == "$min", field, arg);
            } else if (op == "$rename") {
                r = rename(doc, field, arg);
            } else if (op == "$push" || op == "$addToSet") {
                r = push(doc, field, arg, op == "$addToSet");
            } else if (op == "$pull") {
                r = pull(doc, field, arg);
            }
            if (!r) return r;
        }
    }
    return {};
}

std::string now_rfc3339(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    int64_t secs = ns_total / 1000000000;
    int64_t nanos = ns_total % 1000000000;
    // Division truncates toward zero, so instants before 1970 leave a negative remainder.
    // Borrowing a second fixes this: -1 ns becomes second -1 with 999999999 ns, printed as
    // 23:59:59.999999999 on 1969-12-31.
    if (nanos < 0) {
        nanos += 1000000000;
        secs -= 1;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    // Fills the local tm, where plain gmtime would share one static buffer between threads.
    gmtime_r(&tt, &tm);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out(buf, static_cast<size_t>(n));
    if (nanos != 0) {
        // Picks the shortest of three widths that loses nothing, padded with leading zeros:
        // 5000000 ns prints .005, 1000 ns prints .000001 and 1500 ns prints .000001500.
        if (nanos % 1000000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1000000));
        else if (nanos % 1000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1000));
        else
            n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
        out.append(buf, static_cast<size_t>(n));
    }
    out += "+00:00";
    return out;
}

std::expected<Document, EngineError> build_upsert_document(const Document& filter, const Document& update) {
    Document seed = Document::object();
    if (filter.is_object()) {
        for (const auto& [key, value] : filter.as_object()) {
            // Top-level operators such as $or name no field, so they add nothing to the seed.
            if (!key.empty() && key.front() == '$') continue;
            bool op_object = false;
            if (value.is_object()) {
                for (const auto& [k, v] : value.as_object()) {
                    if (!k.empty() && k.front() == '$') {
                        op_object = true;
                        break;
                    }
                }
            }
            // One key with a dollar sign makes the value a condition. {"age": {"$gt": 5}} seeds
            // nothing and {"age": {"$eq": 5}} seeds 5, while {"home": {"zip": 1}} is taken as a
            // literal object.
            if (op_object) {
                if (const Document* eq = value.as_object().find("$eq")) seed_set(seed, key, *eq);
            } else {
                seed_set(seed, key, value);
            }
        }
    }
    if (update.is_array()) {
        auto r = pipeline::apply_update_pipeline(seed, update);
        if (!r) return std::unexpected(std::move(r.error()));
        return seed;
    }
    // The caller's update is const, and folding $setOnInsert into $set below changes the object,
    // so it works on a copy.
    Document copy = update.is_object() ? update : Document::object();
    auto& obj = copy.as_object();
    if (const Document* soi_ptr = obj.find("$setOnInsert")) {
        // Copied out first, because soi_ptr points into the object that the erase changes.
        Document soi = *soi_ptr;
        obj.erase("$setOnInsert");
        // A $set created here goes last and so runs after the other operators; an existing one
        // keeps its place.
        if (!obj.contains("$set")) obj.push_back_unchecked("$set", Document::object());
        Document& set = *obj.find("$set");
        if (set.is_object() && soi.is_object()) {
            // For a path named in both, the $setOnInsert value wins.
            for (auto& [k, v] : soi.as_object()) set.as_object().insert_or_assign(k, v);
        }
    }
    if (obj.empty()) return seed;
    auto r = apply_update(seed, copy);
    if (!r) return std::unexpected(std::move(r.error()));
    return seed;
}

// Passes when both sides lack the field or hold equal values. An update that adds, removes or
// alters it is refused.
std::expected<void, EngineError> check_id_unchanged(const Document& before, const Document& after) {
    const Document* a = before.get("_id");
    const Document* b = after.get("_id");
    if (!a && !b) return {};
    if (a && b && document::json_equal(*a, *b)) return {};
    return std::unexpected(invalid("update cannot change field '_id'"));
}

}  // namespace tavri::update
