/*
 * Converts a TavriRequest to a JSON tree of the form {"Variant": {fields}} and back, driven by a
 * static table that lists each variant's fields and their kinds. Writing goes from serialize to
 * request_value, which looks up the row by the request's kind and fetches each member by field
 * name. Reading finds the row by the outer key, gathers pointers to the given values, then stores
 * them in row order through read_field. Both directions recurse for a request nested in a Scoped
 * one. from_json_text and from_json_value share one reader, and a Flavor passed down the calls
 * picks the accepted forms and the error wording.
 */
#include "server/src/raft/request.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/json.h"

namespace raft {

namespace {

// What a field holds; the kind decides how it is written and read.
enum class FieldKind : uint8_t { Str, Json, JsonArray, StrArray, Limit, Flag, Options, Inner, WriteOps, Clock, U64 };

// The name serves twice: as the JSON key and as the key by which str_member, json_member,
// u64_member and flag_member find the C++ member. Renaming it here alone would make those lookups
// fall through to their last return.
struct FieldSpec {
    const char* name;
    FieldKind kind;
};

// The name is the single key of the outer JSON object. The position of a field matters too, since
// the array form of a body is matched to the fields by index.
struct VariantSpec {
    const char* name;
    std::vector<FieldSpec> fields;
};

// One row per variant, in declaration order: the fields in the order they are written.
const std::array<VariantSpec, kRequestKinds>& variants() {
    using K = FieldKind;
    // A row's index is the numeric value of its RequestKind: request_value indexes with the kind
    // and read_request casts the index back. Rows and enum must therefore change together. The
    // JSON carries only names, so reordering both alike leaves written text readable. The table is
    // built on the first call and lives until the program ends, so references and names taken from
    // it stay valid.
    static const std::array<VariantSpec, kRequestKinds> table = {{
        {"Insert", {{"collection", K::Str}, {"document", K::Json}, {"leader_time_micros", K::Clock}}},
        {"InsertMany", {{"collection", K::Str}, {"documents", K::JsonArray}, {"leader_time_micros", K::Clock}}},
        {"Update", {{"collection", K::Str}, {"query", K::Json}, {"update", K::Json}, {"leader_time_micros", K::Clock}}},
        {"UpdateOne",
         {{"collection", K::Str}, {"query", K::Json}, {"update", K::Json}, {"leader_time_micros", K::Clock}}},
        {"Delete", {{"collection", K::Str}, {"query", K::Json}, {"limit", K::Limit}, {"leader_time_micros", K::Clock}}},
        {"DeleteOne", {{"collection", K::Str}, {"query", K::Json}, {"leader_time_micros", K::Clock}}},
        {"CreateCollection", {{"name", K::Str}}},
        {"CreateCollectionWithOptions", {{"name", K::Str}, {"options", K::Options}}},
        {"Sql", {{"sql", K::Str}, {"params", K::Json}}},
        {"DropCollection", {{"name", K::Str}}},
        {"Compact", {{"collection", K::Str}}},
        {"CreateIndex", {{"collection", K::Str}, {"field", K::Str}}},
        {"CreateUniqueIndex", {{"collection", K::Str}, {"field", K::Str}}},
        {"CreateCompositeIndex", {{"collection", K::Str}, {"fields", K::StrArray}}},
        {"CreateTextIndex", {{"collection", K::Str}, {"fields", K::StrArray}}},
        {"CreateGeoIndex", {{"collection", K::Str}, {"field", K::Str}}},
        {"DropIndex", {{"collection", K::Str}, {"index", K::Str}}},
        {"CreateBucket", {{"bucket", K::Str}}},
        {"DeleteBucket", {{"bucket", K::Str}}},
        {"PutObject",
         {{"bucket", K::Str}, {"key", K::Str}, {"data_b64", K::Str}, {"content_type", K::Str}, {"metadata", K::Json}}},
        {"DeleteObject", {{"bucket", K::Str}, {"key", K::Str}}},
        {"CommitTransaction", {{"write_ops", K::WriteOps}, {"leader_time_micros", K::Clock}}},
        {"CreateDatabase", {{"name", K::Str}, {"if_not_exists", K::Flag}}},
        {"DropDatabase", {{"name", K::Str}, {"if_exists", K::Flag}}},
        {"SqlTxnCommit", {{"ops", K::Json}}},
        {"Scoped", {{"db", K::Str}, {"inner", K::Inner}}},
        {"PutUser", {{"name", K::Str}, {"account", K::Json}}},
        {"DropUser", {{"name", K::Str}}},
        {"ExpireDocuments",
         {{"collection", K::Str}, {"documents", K::JsonArray}, {"leader_time_micros", K::Clock}}},
        {"WormLock", {{"collection", K::Str}, {"doc_id", K::U64}, {"locked_until_micros", K::U64}}},
        {"WormRelease", {{"collection", K::Str}, {"doc_id", K::U64}, {"leader_time_micros", K::Clock}}},
        {"CreateTtlIndex", {{"collection", K::Str}, {"field", K::Str}, {"expire_after_seconds", K::U64}}},
    }};
    return table;
}

// Same contract as variants(), with the row index as the TransactionWriteOp::Kind. Only the names
// are used from these fields; the kinds are not consulted, and each listed field is required when
// read. No clock is listed because the CommitTransaction request around the operations carries one
// for them all.
const std::array<VariantSpec, 3>& write_op_variants() {
    using K = FieldKind;
    static const std::array<VariantSpec, 3> table = {{
        {"Insert", {{"collection", K::Str}, {"document", K::Json}}},
        {"Update", {{"collection", K::Str}, {"query", K::Json}, {"update", K::Json}}},
        {"Delete", {{"collection", K::Str}, {"query", K::Json}}},
    }};
    return table;
}

// Kinds that may be missing from a body. The member then keeps what a default-constructed
// TavriRequest holds. Being optional does not mean null is accepted: a null limit is read as no
// limit, but a null flag or clock is refused as a wrong type.
bool optional_field(FieldKind kind) {
    return kind == FieldKind::Limit || kind == FieldKind::Flag || kind == FieldKind::Clock;
}

// Maps a field name to the member holding it. R is deduced as const for the writer and non-const
// for the reader, so one mapping serves both directions. The last return has no test and stands
// for "db"; a new Str field needs its own line, or it would silently read and write db.
template <typename R>  // TavriRequest or const TavriRequest
auto* str_member(R& r, std::string_view name) {
    if (name == "collection") return &r.collection;
    if (name == "name") return &r.name;
    if (name == "sql") return &r.sql;
    if (name == "field") return &r.field;
    if (name == "index") return &r.index;
    if (name == "bucket") return &r.bucket;
    if (name == "key") return &r.key;
    if (name == "data_b64") return &r.data_b64;
    if (name == "content_type") return &r.content_type;
    return &r.db;
}

// Works as str_member does, for members that hold arbitrary JSON; the untested last case is "ops".
template <typename R>
auto* json_member(R& r, std::string_view name) {
    if (name == "document") return &r.document;
    if (name == "query") return &r.query;
    if (name == "update") return &r.update;
    if (name == "params") return &r.params;
    if (name == "metadata") return &r.metadata;
    if (name == "account") return &r.account;
    return &r.ops;
}

// The untested last case is "expire_after_seconds". The clock is not reached through here, as its
// member is optional and has its own field kind.
template <typename R>
auto* u64_member(R& r, std::string_view name) {
    if (name == "doc_id") return &r.doc_id;
    if (name == "locked_until_micros") return &r.locked_until_micros;
    return &r.expire_after_seconds;
}

// Only two flags exist in the table, so one comparison is enough; a third would need a real
// lookup.
template <typename R>
auto* flag_member(R& r, std::string_view name) {
    return name == "if_not_exists" ? &r.if_not_exists : &r.if_exists;
}

// ---- writing ----

base::Document options_value(const tavri::StorageOptions& o) {
    // The keys must match the names array in read_options, and their order must match it too,
    // since the array form there goes by position.
    base::Object obj;
    obj.push_back_unchecked("disk_first", o.disk_first);
    obj.push_back_unchecked("compress", o.compress);
    obj.push_back_unchecked("auto_compact", o.auto_compact);
    obj.push_back_unchecked("compact_min_bytes", base::Document::unsigned_integer(o.compact_min_bytes));
    obj.push_back_unchecked("compact_dead_ratio", base::Document::floating(o.compact_dead_ratio));
    return obj;
}

// Writes the members by kind rather than by walking the row, so a field added to write_op_variants
// must be added here as well. A Delete gives {"Delete": {"collection": ..., "query": ...}}, and an
// Update adds "update" after the query.
base::Document write_op_value(const TransactionWriteOp& op) {
    const auto& spec = write_op_variants()[static_cast<size_t>(op.kind)];
    base::Object body;
    body.push_back_unchecked("collection", op.collection);
    if (op.kind == TransactionWriteOp::Kind::Insert) {
        body.push_back_unchecked("document", op.document);
    } else {
        body.push_back_unchecked("query", op.query);
        if (op.kind == TransactionWriteOp::Kind::Update) body.push_back_unchecked("update", op.update);
    }
    base::Object outer;
    outer.push_back_unchecked(spec.name, std::move(body));
    return outer;
}

// Builds the body in row order, which fixes the key order of the output. Members the variant does
// not list are ignored, even if they are set.
base::Document request_value(const TavriRequest& r) {
    const auto& spec = variants()[static_cast<size_t>(r.kind)];
    base::Object body;
    for (const auto& f : spec.fields) {
        base::Document v;
        // The clock reading is left out when there is none, so requests without it keep the
        // form every node reads.
        if (f.kind == FieldKind::Clock && !r.leader_time_micros) continue;
        switch (f.kind) {
            case FieldKind::Str: v = *str_member(r, f.name); break;
            case FieldKind::Json: v = *json_member(r, f.name); break;
            case FieldKind::JsonArray: v = base::Array(r.documents); break;
            case FieldKind::StrArray: {
                base::Array a;
                for (const auto& s : r.fields) a.emplace_back(s);
                v = std::move(a);
                break;
            }
            case FieldKind::Limit:
                // An absent limit is written as an explicit null, unlike an absent clock, whose
                // key is dropped. read_field turns that null back into an empty limit.
                v = r.limit ? base::Document::unsigned_integer(*r.limit) : base::Document();
                break;
            case FieldKind::Flag: v = *flag_member(r, f.name); break;
            case FieldKind::Options: v = options_value(r.options); break;
            // Recurses for the nested request. An empty inner becomes null, which read_request
            // does not accept, so a Scoped request must hold one if its JSON is to be read back.
            case FieldKind::Inner: v = r.inner.has_value() ? request_value(*r.inner) : base::Document(); break;
            case FieldKind::WriteOps: {
                base::Array a;
                for (const auto& op : r.write_ops) a.push_back(write_op_value(op));
                v = std::move(a);
                break;
            }
            case FieldKind::Clock: v = base::Document::unsigned_integer(*r.leader_time_micros); break;
            case FieldKind::U64: v = base::Document::unsigned_integer(*u64_member(r, f.name)); break;
        }
        body.push_back_unchecked(f.name, std::move(v));
    }
    base::Object outer;
    outer.push_back_unchecked(spec.name, std::move(body));
    return outer;
}

// ---- reading ----

// The two readers word some refusals differently: log lines (text) and RPC payloads (value).
enum class Flavor { Text, Value };

using Result = std::expected<void, std::string>;

// Describes the value that was found, for "invalid type" messages. For a 5 where a string is
// expected, Text gives "integer `5`" and Value gives just "number". With numeric_expected set,
// both flavors show the literal, because then the fault lies in the number's form and not in its
// being a number.
std::string found_text(const base::Document& v, Flavor flavor, bool numeric_expected = false) {
    switch (v.type()) {
        case base::Document::Type::Null: return "null";
        case base::Document::Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case base::Document::Type::String: return "string \"" + v.as_string() + "\"";
        case base::Document::Type::Array: return "sequence";
        case base::Document::Type::Object: return "map";
        case base::Document::Type::Number:
            if (flavor == Flavor::Value && !numeric_expected) return "number";
            return (v.is_integer_literal() ? "integer `" : "floating point `") + std::string(v.number_text()) + "`";
    }
    return "value";
}

std::string invalid_type(const base::Document& v, Flavor flavor, std::string_view expected,
                         bool numeric_expected = false) {
    return "invalid type: " + found_text(v, flavor, numeric_expected) + ", expected " + std::string(expected);
}

// Takes any table whose rows have a name, so it serves both the request and the write operation
// tables. The result looks like "`Insert`, `Update`, `Delete`".
std::string names_list(const auto& table) {
    std::string out;
    for (const auto& row : table) {
        if (!out.empty()) out += ", ";
        out += "`";
        out += row.name;
        out += "`";
    }
    return out;
}

Result read_string(const base::Document& v, Flavor flavor, std::string& out) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, flavor, "a string"));
    out = v.as_string();
    return {};
}

Result read_bool(const base::Document& v, Flavor flavor, bool& out) {
    if (!v.is_bool()) return std::unexpected(invalid_type(v, flavor, "a boolean"));
    out = v.as_bool();
    return {};
}

// A non-negative integer of at most 64 bits; `what` is the expected type's name in messages.
Result read_u64(const base::Document& v, Flavor flavor, std::string_view what, uint64_t& out) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, flavor, what));
    // A number such as 1.0 is refused even though its value is whole, since the literal's form
    // decides. The message is "invalid type: floating point `1.0`, expected u64" in both flavors.
    if (!v.is_integer_literal()) return std::unexpected(invalid_type(v, flavor, what, true));
    if (auto u = v.as_u64()) {
        out = *u;
        return {};
    }
    // The literal's own text is quoted because the value does not fit in a uint64_t:
    // 18446744073709551616, one past the maximum, appears digit for digit.
    std::string_view t = v.number_text();  // negative or beyond 64 bits
    return std::unexpected("invalid value: integer `" + std::string(t) + "`, expected " + std::string(what));
}

// Accepts an object or a positional array in both flavors. A failure can leave out partly filled,
// so callers must drop the request on error, as read_request does.
Result read_options(const base::Document& v, Flavor flavor, tavri::StorageOptions& out) {
    // Defaults are set first, so options left out end up with these values and not with whatever
    // out held before. An empty object or array is therefore valid and gives exactly these.
    out = tavri::StorageOptions{true, true, true, 4194304, 0.5};
    static constexpr const char* names[] = {"disk_first", "compress", "auto_compact", "compact_min_bytes",
                                            "compact_dead_ratio"};
    // The index i is a position in names, shared by the array and object forms; keep the cases in
    // that order.
    auto read_one = [&](size_t i, const base::Document& x) -> Result {
        switch (i) {
            case 0: return read_bool(x, flavor, out.disk_first);
            case 1: return read_bool(x, flavor, out.compress);
            case 2: return read_bool(x, flavor, out.auto_compact);
            case 3: return read_u64(x, flavor, "u64", out.compact_min_bytes);
            default:
                if (!x.is_number()) return std::unexpected(invalid_type(x, flavor, "f64"));
                // A literal beyond the float range would be kept as infinity, which has no JSON form.
                if (!std::isfinite(*x.as_f64())) return std::unexpected("number out of range");
                out.compact_dead_ratio = *x.as_f64();
                return {};
        }
    };
    if (v.is_array()) {
        const auto& a = v.as_array();
        // Fewer than five elements are fine. For example, [false, false] sets disk_first and
        // compress and leaves the other three at their defaults.
        if (a.size() > 5)
            return std::unexpected("invalid length " + std::to_string(a.size()) + ", expected fewer elements in array");
        for (size_t i = 0; i < a.size(); ++i)
            if (auto r = read_one(i, a[i]); !r) return r;
        return {};
    }
    if (!v.is_object()) return std::unexpected(invalid_type(v, flavor, "struct StorageOptions"));
    // Keys that match no name are skipped. Each matching value is read as it is met, so the first
    // bad one in the object's order ends the read.
    for (const auto& [k, x] : v.as_object()) {
        for (size_t i = 0; i < 5; ++i)
            if (k == names[i]) {
                if (auto r = read_one(i, x); !r) return r;
            }
    }
    return {};
}

// Declared ahead because read_field and read_request call each other for nested requests.
std::expected<TavriRequest, std::string> read_request(const base::Document& v, Flavor flavor);

// Appends to out without clearing it; read_field empties the vector before the call. Operations
// keep their array order, and the first bad one ends the read with an error.
Result read_write_ops(const base::Document& v, Flavor flavor, std::vector<TransactionWriteOp>& out) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, flavor, "a sequence"));
    const auto& table = write_op_variants();
    for (const auto& el : v.as_array()) {
        if (el.is_string()) {
            // A bare string is an error either way. The loop only picks the message: a known name
            // such as "Insert" lacks its body, while any other is an unknown variant.
            for (const auto& row : table)
                if (el.as_string() == row.name)
                    return std::unexpected("invalid type: unit variant, expected struct variant");
            return std::unexpected("unknown variant `" + el.as_string() + "`, expected one of " + names_list(table));
        }
        if (!el.is_object()) {
            if (flavor == Flavor::Text) return std::unexpected("expected value");
            return std::unexpected(invalid_type(el, flavor, "string or map"));
        }
        if (el.as_object().size() != 1) {
            if (flavor == Flavor::Text) return std::unexpected("expected value");
            return std::unexpected("invalid value: map, expected map with a single key");
        }
        const auto& [key, body] = el.as_object().members().front();
        // table.size() means "not found", as no row has that index.
        size_t which = table.size();
        for (size_t i = 0; i < table.size(); ++i)
            if (key == table[i].name) which = i;
        if (which == table.size())
            return std::unexpected("unknown variant `" + key + "`, expected one of " + names_list(table));
        TransactionWriteOp op;
        // Relies on the rows standing in the order of the Kind enum.
        op.kind = static_cast<TransactionWriteOp::Kind>(which);
        const auto& fields = table[which].fields;
        std::string qualified = std::string("struct variant TransactionWriteOp::") + table[which].name;
        // One slot per field, pointing into v, with nullptr meaning absent. A field given as null
        // has a non-null pointer and so counts as present.
        std::vector<const base::Document*> given(fields.size(), nullptr);
        if (body.is_object()) {
            for (const auto& [k, x] : body.as_object())
                for (size_t i = 0; i < fields.size(); ++i)
                    if (k == fields[i].name) given[i] = &x;
        } else if (body.is_array() && flavor == Flavor::Text) {
            const auto& a = body.as_array();
            // The array form must have exactly as many elements as the row has fields, because
            // none of them is optional here. {"Insert": ["c", {"a": 1}]} has the two needed and
            // gives collection "c" and document {"a": 1}.
            if (a.size() != fields.size()) {
                return std::unexpected("invalid length " + std::to_string(a.size()) + ", expected " + qualified +
                                       " with " + std::to_string(fields.size()) +
                                       (fields.size() == 1 ? " element" : " elements"));
            }
            for (size_t i = 0; i < a.size(); ++i) given[i] = &a[i];
        } else {
            return std::unexpected(invalid_type(body, flavor,
                                                flavor == Flavor::Text ? qualified : "struct variant"));
        }
        for (size_t i = 0; i < fields.size(); ++i) {
            if (!given[i]) return std::unexpected("missing field `" + std::string(fields[i].name) + "`");
            std::string_view n = fields[i].name;
            if (n == "collection") {
                if (auto r = read_string(*given[i], flavor, op.collection); !r) return r;
            } else if (n == "document") {
                op.document = *given[i];
            } else if (n == "query") {
                op.query = *given[i];
            } else {
                // Reached for "update" only, given the names in the table; a new field name needs
                // a branch before this one.
                op.update = *given[i];
            }
        }
        out.push_back(std::move(op));
    }
    return {};
}

// Stores one given value into the member its spec names. A missing field never gets here, as
// read_request deals with it first. On error r may be partly changed, and read_request discards
// it.
Result read_field(const FieldSpec& f, const base::Document& x, Flavor flavor, TavriRequest& r) {
    switch (f.kind) {
        case FieldKind::Str: return read_string(x, flavor, *str_member(r, f.name));
        // Takes any JSON value as it is, null included; nothing about its shape is checked at this
        // level.
        case FieldKind::Json: *json_member(r, f.name) = x; return {};
        case FieldKind::JsonArray:
            if (!x.is_array()) return std::unexpected(invalid_type(x, flavor, "a sequence"));
            // Only the outer array is checked; the elements may be of any JSON type.
            r.documents = x.as_array();
            return {};
        case FieldKind::StrArray: {
            if (!x.is_array()) return std::unexpected(invalid_type(x, flavor, "a sequence"));
            r.fields.clear();
            for (const auto& el : x.as_array()) {
                std::string s;
                if (auto res = read_string(el, flavor, s); !res) return res;
                r.fields.push_back(std::move(s));
            }
            return {};
        }
        case FieldKind::Limit: {
            // Null has to be caught before read_u64, which would refuse it, because null is how
            // request_value writes an absent limit.
            if (x.is_null()) {
                r.limit.reset();
                return {};
            }
            uint64_t n = 0;
            if (auto res = read_u64(x, flavor, "usize", n); !res) return res;
            r.limit = n;
            return {};
        }
        case FieldKind::Flag: return read_bool(x, flavor, *flag_member(r, f.name));
        case FieldKind::Options: return read_options(x, flavor, r.options);
        case FieldKind::Inner: {
            // The nested request is read in the same flavor, so the array form stays limited to
            // Text at every depth. Its error is passed up unchanged, without a mention of the
            // outer request.
            auto inner = read_request(x, flavor);
            if (!inner) return std::unexpected(inner.error());
            r.inner = InnerRequest(std::move(*inner));
            return {};
        }
        case FieldKind::WriteOps: r.write_ops.clear(); return read_write_ops(x, flavor, r.write_ops);
        case FieldKind::Clock: {
            uint64_t n = 0;
            if (auto res = read_u64(x, flavor, "u64", n); !res) return res;
            r.leader_time_micros = n;
            return {};
        }
        case FieldKind::U64: return read_u64(x, flavor, "u64", *u64_member(r, f.name));
    }
    return {};
}

// Checks the outer shape first, then the variant name, then the fields, and returns at the first
// fault. The result starts from a fresh TavriRequest, so members outside the variant keep their
// defaults.
std::expected<TavriRequest, std::string> read_request(const base::Document& v, Flavor flavor) {
    const auto& table = variants();
    if (v.is_string()) {
        for (const auto& row : table)
            if (v.as_string() == row.name) return std::unexpected("invalid type: unit variant, expected struct variant");
        return std::unexpected("unknown variant `" + v.as_string() + "`, expected one of " + names_list(table));
    }
    if (!v.is_object()) {
        if (flavor == Flavor::Text) return std::unexpected("expected value");
        return std::unexpected(invalid_type(v, flavor, "string or map"));
    }
    // Exactly one key is required, since that key names the variant; an empty object and one with
    // two keys are both refused.
    if (v.as_object().size() != 1) {
        if (flavor == Flavor::Text) return std::unexpected("expected value");
        return std::unexpected("invalid value: map, expected map with a single key");
    }
    const auto& [key, body] = v.as_object().members().front();
    size_t which = table.size();
    for (size_t i = 0; i < table.size(); ++i)
        if (key == table[i].name) which = i;
    if (which == table.size())
        return std::unexpected("unknown variant `" + key + "`, expected one of " + names_list(table));

    const auto& spec = table[which];
    TavriRequest r;
    // Valid because variants() keeps its rows in RequestKind order.
    r.kind = static_cast<RequestKind>(which);
    std::string qualified = std::string("struct variant TavriRequest::") + spec.name;
    // Collects pointers before reading anything, so the loop below goes in row order whatever the
    // key order in the input. The pointers refer into v, which must stay alive until that loop
    // ends.
    std::vector<const base::Document*> given(spec.fields.size(), nullptr);
    if (body.is_object()) {
        // Keys the variant does not list are ignored. Should a key occur twice, the later value
        // replaces the earlier one, which is then never checked.
        for (const auto& [k, x] : body.as_object())
            for (size_t i = 0; i < spec.fields.size(); ++i)
                if (k == spec.fields[i].name) given[i] = &x;
    } else if (body.is_array()) {
        // The positional form belongs to the Text reader alone.
        if (flavor == Flavor::Value) return std::unexpected("invalid type: sequence, expected struct variant");
        const auto& a = body.as_array();
        // Only too many elements is a fault at this point. A short array may still be complete
        // when the fields it lacks are optional: ["c", {}] suffices for Delete, whose limit and
        // clock can both be absent.
        if (a.size() > spec.fields.size())
            return std::unexpected("invalid length " + std::to_string(a.size()) + ", expected fewer elements in array");
        for (size_t i = 0; i < a.size(); ++i) given[i] = &a[i];
    } else {
        return std::unexpected(invalid_type(body, flavor, flavor == Flavor::Text ? qualified : "struct variant"));
    }
    for (size_t i = 0; i < spec.fields.size(); ++i) {
        const auto& f = spec.fields[i];
        if (!given[i]) {
            if (optional_field(f.kind)) continue;
            // A short array is reported by its length, an object by the missing key. {"Insert":
            // ["c"]} lacks the document; the row has three fields, the clock is not counted, and
            // the message ends "TavriRequest::Insert with 2 elements". As fields are read in
            // order, a wrong type in an earlier element is reported before this.
            if (body.is_array()) {
                size_t n = body.as_array().size();
                // The clock reading is no element of the variant's array form.
                size_t k = static_cast<size_t>(std::count_if(spec.fields.begin(), spec.fields.end(),
                                                             [](const FieldSpec& s) { return s.kind != FieldKind::Clock; }));
                return std::unexpected("invalid length " + std::to_string(n) + ", expected " + qualified + " with " +
                                       std::to_string(k) + (k == 1 ? " element" : " elements"));
            }
            return std::unexpected("missing field `" + std::string(f.name) + "`");
        }
        if (auto res = read_field(f, *given[i], flavor, r); !res) return std::unexpected(res.error());
    }
    return r;
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run. The kind must be a
// real RequestKind, as the index is not checked.
std::string_view request_kind_name(RequestKind kind) { return variants()[static_cast<size_t>(kind)].name; }

// The nested request lives on the heap because a TavriRequest cannot contain itself by value. Each
// InnerRequest is the sole owner of its request.
InnerRequest::InnerRequest(TavriRequest request) : ptr_(std::make_unique<TavriRequest>(std::move(request))) {}
// Copies deeply: the new object gets its own request, and through this same constructor the
// requests nested inside it. An empty source gives an empty copy.
InnerRequest::InnerRequest(const InnerRequest& other)
    : ptr_(other.ptr_ ? std::make_unique<TavriRequest>(*other.ptr_) : nullptr) {}
InnerRequest& InnerRequest::operator=(const InnerRequest& other) {
    // The new copy is complete before the old request is released, so assigning from something
    // nested inside this object's own request works, and a throwing copy leaves the old one in
    // place.
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<TavriRequest>(*other.ptr_) : nullptr;
    return *this;
}
// Defaulted here, where TavriRequest is a complete type, as unique_ptr needs in order to delete
// it.
InnerRequest::~InnerRequest() = default;
bool InnerRequest::operator==(const InnerRequest& other) const {
    // With at least one side empty, the pointers are equal only if both are null. Comparing them
    // when both are set would test identity, so the contents are compared instead.
    if (!ptr_ || !other.ptr_) return ptr_ == other.ptr_;
    return *ptr_ == *other.ptr_;
}

// The clock counts for the kinds that carry it: two Inserts that differ only in leader_time_micros
// are unequal, and so are one with a clock of 0 and one with none. For kinds without a clock field
// it is ignored. Each call builds two full JSON trees, which is costly for large documents.
bool TavriRequest::operator==(const TavriRequest& other) const {
    // Two requests are equal when they carry the same JSON; fields their kind does not carry
    // do not count.
    return kind == other.kind && serialize() == other.serialize();
}

base::Document TavriRequest::serialize() const { return request_value(*this); }

void TavriRequest::write_json(std::string& out) const { base::write_json(serialize(), out); }

std::string TavriRequest::to_json_text() const {
    std::string out;
    write_json(out);
    return out;
}

// For a value that is already parsed. Variant bodies must be objects here.
std::expected<TavriRequest, std::string> TavriRequest::from_json_value(const base::Document& value) {
    return read_request(value, Flavor::Value);
}

// A syntax error is returned as the parser's own text, before any request rule is applied. Unlike
// from_json_value, this also takes variant bodies as positional arrays.
std::expected<TavriRequest, std::string> TavriRequest::from_json_text(std::string_view text) {
    auto doc = base::parse_json(text);
    if (!doc) return std::unexpected(doc.error().text());
    return read_request(*doc, Flavor::Text);
}

// Must be called before writing, since request_value does not check the ratio itself. Requests
// built by the readers pass, because read_options already refuses a ratio that is not finite; one
// filled in by code may not.
std::expected<void, std::string> check_writable(const TavriRequest& request) {
    if (request.kind == RequestKind::CreateCollectionWithOptions && !std::isfinite(request.options.compact_dead_ratio))
        return std::unexpected("compact_dead_ratio must be a finite number");
    // Follows the nesting to any depth, so options inside a Scoped request are checked too. An
    // empty inner has nothing to check and passes.
    if (request.kind == RequestKind::Scoped && request.inner.has_value()) return check_writable(*request.inner);
    return {};
}

}  // namespace raft
