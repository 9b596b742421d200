// Layer doc/index: filters and candidate selection, index key values, the field, composite, geo
// and vector indexes, the index sets of a collection and their files. Knows nothing of the store
// above it: filters see its id map through IdSpace and read stored payloads by the layout of
// doc/common/doc_codec.h; the store hands index_persist its documents. May call doc/fts,
// doc/common and base/.
//
// Query filters: compilation of filter documents into Filter trees, their evaluation on decoded
// documents and on stored payloads, and index-assisted candidate selection.
//
// A filter is compiled once per request (operands converted to IndexValue, regular expressions
// compiled, shapes validated) and is immutable afterwards, so many threads may evaluate it at once.
// Dotted paths name object members only and never descend into arrays; a comparison never looks
// inside an array (an array compares as its compact JSON text); comparisons across kinds follow
// the IndexValue order.
//
// Callers: every document operation that selects by filter (find, count, update, delete, explain,
// aggregation $match, find_and_modify), the update operator $pull.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"
#include "doc/index/geo.h"
#include "doc/index/id_space.h"
#include "doc/index/index_value.h"

namespace re2 {
class RE2;
}

namespace tavri {

class Filter;
class PagedFieldIndex;

// Field index table of a collection: key string (field path, or a staging key beginning with NUL)
// to the index.
using FieldIndexTable = std::unordered_map<std::string, PagedFieldIndex>;
// Geo indexes of a collection by field path.
using GeoIndexMap = std::unordered_map<std::string, GeoIndex>;

// Receives one document id; answers true for more ids, false to stop the scan.
using IdVisitor = std::function<bool(uint64_t)>;
// Ascending set of distinct document ids.
using IdSet = std::set<uint64_t>;

// One predicate of a field node.
struct FieldPredicate {
    enum class Kind : uint8_t {
        Eq, Ne, Gt, Gte, Lt, Lte, In, Nin, Exists, Regex, ElemMatch, Not, All, Size, Type, Mod, GeoWithin, Near
    };
    Kind kind = Kind::Eq;
    IndexValue value;                           // Eq .. Lte
    std::vector<IndexValue> values;             // In, Nin (sorted, distinct), All (operand order)
    bool flag = false;                          // Exists
    std::shared_ptr<const re2::RE2> regex;      // Regex
    std::shared_ptr<const Filter> sub;          // ElemMatch
    std::vector<FieldPredicate> preds;          // Not (non-empty)
    uint64_t size = 0;                          // Size
    std::string type_name;                      // Type
    int64_t divisor = 1, remainder = 0;         // Mod
    GeoShape shape;                             // GeoWithin
    GeoPoint centre;                            // Near
    std::optional<double> max_distance, min_distance;  // Near, metres

    // The predicate holds for the value found at the path (nullptr: the path found nothing).
    bool matches(const base::Document* v) const;
    // For the key-only kinds (Eq, Ne, Gt, Gte, Lt, Lte, In, Nin, Exists): the predicate holds for
    // the key of the value found (nullptr: nothing found). Gives the answer matches() gives on the
    // value the key was converted from; false for every other kind.
    bool matches_key(const IndexValue* key) const;
};

enum class ExprOp : uint8_t { Eq, Ne, Gt, Gte, Lt, Lte };

struct ExprOperand {
    bool is_field = false;
    std::string path;      // is_field
    IndexValue literal;    // !is_field
};

// Outcome of a test on a stored payload.
enum class PayloadMatch : uint8_t { No, Yes, Undecided };

// The compiled query filter.
class Filter {
public:
    enum class Kind : uint8_t { Field, And, Or, Nor, Expr, MatchAll };

    Kind kind = Kind::MatchAll;
    std::string path;                // Field
    FieldPredicate pred;             // Field
    std::vector<Filter> children;    // And, Or, Nor
    ExprOperand left, right;         // Expr
    ExprOp op = ExprOp::Eq;          // Expr

    // Compiles a filter document; a malformed one is EngineError::InvalidQuery with the exact
    // message. Pure: nothing is cached.
    static std::expected<Filter, EngineError> compile(const base::Document& doc);
    // Compiles every element in order, stopping at the first error.
    static std::expected<std::vector<Filter>, EngineError> compile_list(const base::Document& array);

    // The document satisfies the filter. Never fails.
    bool matches(const base::Document& doc) const;
    // First-match step of a scan: a match puts (id, deep copy) into the slot and answers false
    // (stop); a miss leaves the slot and answers true.
    std::expected<bool, EngineError> capture_match(std::optional<std::pair<uint64_t, base::Document>>& slot,
                                                   uint64_t id,
                                                   const std::shared_ptr<const base::Document>& doc) const;
    // Decides on a payload in the stored document form where it can, Undecided otherwise; a
    // decided answer is the one matches() gives on the decoded payload. The payload must not be
    // empty nor JSON text (first byte '{' or '[').
    PayloadMatch matches_payload(std::span<const uint8_t> payload) const;

    // The candidates that candidate selection builds from single-field indexes are exactly the
    // matching documents (callers may skip evaluating the filter on them). Never for a predicate
    // on "_id": its candidates come from the id map and are tested.
    bool index_eligible(const std::unordered_set<std::string>& indexed_paths) const;

    static Filter match_all() { return Filter(); }
};

namespace query {

// The filter one value must satisfy ($elemMatch element, $pull condition); empty path = the value.
std::expected<Filter, EngineError> compile_field_condition(const base::Document& v);
// One operator of an operator object; `siblings` is the whole object ($options, $maxDistance...).
std::expected<FieldPredicate, EngineError> compile_operator(std::string_view key, const base::Document& value,
                                                            const base::Object& siblings);

// Value at a dotted path through objects only; nullptr when nothing is there.
const base::Document* lookup_path(const base::Document& v, std::string_view path);

// ---- Stored payloads (binary document form only, never JSON text) ----

// The key of the value at a dotted path of a stored payload, read in place; nothing when the path
// finds nothing (arrays are not entered) or the payload is malformed there. An empty path names
// the member with the empty name. Never fails.
std::optional<IndexValue> payload_key_at(std::span<const uint8_t> payload, std::string_view path);

// A string read from a stored payload; `text` points into the payload.
struct PayloadString {
    enum class Kind : uint8_t { String, NotString, Undecided };
    Kind kind = Kind::Undecided;
    std::string_view text;
};
// The string at a dotted path of a stored payload: NotString when nothing is there or the value
// is no string, Undecided when the payload is malformed on the way. Never fails.
PayloadString payload_string_at(std::span<const uint8_t> payload, std::string_view path);

// ---- Candidate selection ----
//
// One planner for every operation that takes a filter: the field indexes, one geo predicate and
// the collection's id map (IdSpace: "_id" equality, $in and ranges) give the candidates. `ids` is
// null only where there is no store (tests of the indexes alone).

// Candidate ids from the field indexes of the table and the id map; nothing when they cannot
// narrow the filter. The caller holds the field index table lock shared.
std::optional<IdSet> index_candidate_set(const Filter& node, const FieldIndexTable& table,
                                         const IdSpace* ids = nullptr);
// The first geo predicate the filter requires, as (path, region) of a region scan.
std::optional<std::pair<std::string, GeoRegion>> geo_predicate(const Filter& filter);
// Candidate ids from the field indexes, the id map and one geo predicate (takes `geo_lock` shared
// for the scan). Nothing: every document is a candidate.
std::optional<IdSet> candidate_ids(const FieldIndexTable& table, const GeoIndexMap& geo, std::shared_mutex& geo_lock,
                                   const Filter& filter, const IdSpace* ids);
// Streams candidates to the visitor: 0 the visitor stopped, 1 all passed, 2 not indexable
// (nothing passed; use candidate_ids).
uint8_t index_candidates(const Filter& node, const FieldIndexTable& table, const IdVisitor& visitor,
                         const IdSpace* ids);

// A visitor passing an id to `inner` only when every set holds it.
IdVisitor visit_intersection(std::shared_ptr<const std::vector<IdSet>> sets, IdVisitor inner);

// Upper-bound estimate of the candidates of a node; nothing when no index answers it.
std::optional<uint64_t> estimate_candidates(const Filter& node, const FieldIndexTable& table,
                                            const IdSpace* ids = nullptr);

// ---- The "_id" road (query_ids.cpp) ----

// An inclusive interval of document ids.
struct IdInterval {
    uint64_t lo = 0, hi = 0;
};
// The ids whose "_id" can satisfy the node, as ascending disjoint intervals (possibly none):
// "_id" with $eq, $in, $gt, $gte, $lt, $lte; an $and bounded by any of its children; an $or
// whose every branch is bounded. Nothing: the node does not bound "_id". A superset of the
// matches: callers still test the filter.
std::optional<std::vector<IdInterval>> id_intervals(const Filter& node);
// How many live ids the intervals may hold (at most the live count).
uint64_t id_interval_estimate(const std::vector<IdInterval>& intervals, const IdSpace& ids);
// The id lies in one of the intervals.
bool id_intervals_hold(const std::vector<IdInterval>& intervals, uint64_t id);
// Visits the live ids of the intervals ascending; false when the visitor stopped.
bool visit_id_intervals(const std::vector<IdInterval>& intervals, const IdSpace& ids, const IdVisitor& visitor);
IdSet id_interval_set(const std::vector<IdInterval>& intervals, const IdSpace& ids);

}  // namespace query
}  // namespace tavri
