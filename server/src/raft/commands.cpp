// Client commands turned into replicated requests, each known by its command table row's op.
#include "server/src/common/request_fields.h"
#include "server/src/native/commands/command_table.h"
#include "server/src/raft/request.h"

namespace raft {

namespace {

using base::Document;

// Null both for a missing key and for a request that is no object, so callers need no check of
// their own. The pointer leads into `request` and is valid only as long as that is.
const Document* member(const Document& request, std::string_view key) {
    return request.is_object() ? request.get(key) : nullptr;
}

// A value of another type reads like a missing one: required fields then refuse the command, while
// an optional one such as "content_type" falls back to its default.
const std::string* text(const Document& request, std::string_view key) {
    const Document* v = member(request, key);
    return v && v->is_string() ? &v->as_string() : nullptr;
}

// A count or id as the command handlers read one (decimal digits, below 2^64).
std::optional<uint64_t> count(const Document& request, std::string_view key) {
    return tavri::server::fields::non_negative_integer(member(request, key));
}

// The caller must have checked that `array` is an array. Order is kept and elements that are not
// strings are left out: ["a", 1, "b"] gives "a" and "b".
std::vector<std::string> string_elements(const Document& array) {
    std::vector<std::string> out;
    for (const auto& v : array.as_array())
        if (v.is_string()) out.push_back(v.as_string());
    return out;
}

}  // namespace

// Gives nothing when the op has no case below or when a required field is missing or of the wrong
// type. The cases fill `r` with copies, since the request is const, and leave through with_kind; a
// refusal midway just drops the half-filled `r`.
std::optional<TavriRequest> TavriRequest::from_command(std::string_view cmd, const Document& request) {
    using tavri::server::handler::Op;
    TavriRequest r;
    // Moves `r` out, so it has to be the last step of a case: anything set on `r` afterwards would
    // be lost.
    auto with_kind = [&r](RequestKind k) -> std::optional<TavriRequest> {
        r.kind = k;
        return std::move(r);
    };
    // The commands on a collection name it in "collection".
    auto on_collection = [&r, &request] {
        // False when the name is missing or not a string, which each caller turns into a refusal.
        const std::string* collection = text(request, "collection");
        if (collection) r.collection = *collection;
        return collection != nullptr;
    };
    // Collection creation and removal carry the collection as the entry's name.
    auto collection_as_name = [&r] {
        // Must follow on_collection, which fills the field moved here. The clear is needed because
        // a moved-from string has no specified content.
        r.name = std::move(r.collection);
        r.collection.clear();
    };
    // The command is known by its row's op, the one spelling of its name being the row's.
    const Op op = tavri::server::handler::command_table::op_of(cmd);
    switch (op) {
        case Op::Sql: {
            const std::string* sql = text(request, "sql");
            if (!sql) return std::nullopt;
            r.sql = *sql;
            // Taken as they come, whatever their type; without them r.params keeps its initial
            // value.
            if (const Document* p = member(request, "params")) r.params = *p;
            return with_kind(RequestKind::Sql);
        }
        case Op::CreateBucket:
        case Op::DeleteBucket: {
            const std::string* bucket = text(request, "bucket");
            if (!bucket) return std::nullopt;
            r.bucket = *bucket;
            return with_kind(op == Op::CreateBucket ? RequestKind::CreateBucket : RequestKind::DeleteBucket);
        }
        case Op::DeleteObject:
        case Op::PutObject: {
            const std::string* bucket = text(request, "bucket");
            if (!bucket) return std::nullopt;
            const std::string* key = text(request, "key");
            if (!key) return std::nullopt;
            r.bucket = *bucket;
            r.key = *key;
            // A removal needs no more than bucket and key, so it leaves before "data" is demanded.
            if (op == Op::DeleteObject) return with_kind(RequestKind::DeleteObject);
            const std::string* data = text(request, "data");
            if (!data) return std::nullopt;
            r.data_b64 = *data;
            const std::string* ct = text(request, "content_type");
            r.content_type = ct ? *ct : "application/octet-stream";
            const Document* meta = member(request, "metadata");
            // Missing metadata becomes an empty object, while a value that is present is copied
            // without a type check.
            r.metadata = meta ? *meta : Document(base::Object{});
            return with_kind(RequestKind::PutObject);
        }
        case Op::Insert: {
            if (!on_collection()) return std::nullopt;
            const Document* doc = member(request, "doc");
            if (!doc) return std::nullopt;
            r.document = *doc;
            return with_kind(RequestKind::Insert);
        }
        case Op::InsertMany: {
            if (!on_collection()) return std::nullopt;
            const Document* docs = member(request, "docs");
            if (!docs || !docs->is_array()) return std::nullopt;
            // Only the array itself is checked here, not its elements; an empty array gives an
            // InsertMany without documents.
            r.documents.assign(docs->as_array().begin(), docs->as_array().end());
            return with_kind(RequestKind::InsertMany);
        }
        case Op::Update:
        case Op::UpdateOne: {
            if (!on_collection()) return std::nullopt;
            // Both parts must be present, but their shape is not judged here.
            const Document* query = member(request, "query");
            if (!query) return std::nullopt;
            const Document* update = member(request, "update");
            if (!update) return std::nullopt;
            r.query = *query;
            r.update = *update;
            return with_kind(op == Op::Update ? RequestKind::Update : RequestKind::UpdateOne);
        }
        case Op::Delete:
        case Op::DeleteOne: {
            if (!on_collection()) return std::nullopt;
            const Document* query = member(request, "query");
            if (!query) return std::nullopt;
            r.query = *query;
            // Leaves before the limit is read, so a "limit" sent with a DeleteOne is ignored, even
            // a malformed one.
            if (op == Op::DeleteOne) return with_kind(RequestKind::DeleteOne);
            // A missing or null limit leaves r.limit unset. One that does not read as an unsigned
            // integer refuses the command, so a bad limit cannot pass for a delete sent without
            // one.
            if (const Document* limit = member(request, "limit"); limit && !limit->is_null()) {
                auto n = limit->as_u64();
                if (!n || !limit->is_integer_literal()) return std::nullopt;
                r.limit = *n;
            }
            return with_kind(RequestKind::Delete);
        }
        case Op::Compact:
            if (!on_collection()) return std::nullopt;
            return with_kind(RequestKind::Compact);
        case Op::DropCollection:
        case Op::CreateCollection:
            if (!on_collection()) return std::nullopt;
            collection_as_name();
            return with_kind(op == Op::DropCollection ? RequestKind::DropCollection : RequestKind::CreateCollection);
        case Op::CreateCollectionWithOptions:
            if (!on_collection()) return std::nullopt;
            // Without "options" r.options stays as it was; options that from_json rejects refuse
            // the whole command instead of creating the collection with others.
            if (const Document* o = member(request, "options")) {
                auto options = tavri::StorageOptions::from_json(*o);
                if (!options) return std::nullopt;
                r.options = *options;
            }
            collection_as_name();
            return with_kind(RequestKind::CreateCollectionWithOptions);
        case Op::CreateIndex:
        case Op::CreateUniqueIndex:
        case Op::CreateGeoIndex: {
            if (!on_collection()) return std::nullopt;
            const std::string* field = text(request, "field");
            if (!field) return std::nullopt;
            r.field = *field;
            return with_kind(op == Op::CreateIndex         ? RequestKind::CreateIndex
                             : op == Op::CreateUniqueIndex ? RequestKind::CreateUniqueIndex
                                                           : RequestKind::CreateGeoIndex);
        }
        case Op::CreateTextIndex:
        case Op::CreateCompositeIndex: {
            if (!on_collection()) return std::nullopt;
            const Document* fields = member(request, "fields");
            if (!fields || !fields->is_array()) return std::nullopt;
            // The order of the names is carried over as the client gave it.
            r.fields = string_elements(*fields);
            return with_kind(op == Op::CreateTextIndex ? RequestKind::CreateTextIndex
                                                       : RequestKind::CreateCompositeIndex);
        }
        case Op::DropIndex: {
            if (!on_collection()) return std::nullopt;
            const std::string* index = text(request, "index");
            if (!index) return std::nullopt;
            r.index = *index;
            return with_kind(RequestKind::DropIndex);
        }
        case Op::CreateTtlIndex: {
            if (!on_collection()) return std::nullopt;
            const std::string* field = text(request, "field");
            if (!field) return std::nullopt;
            // Tests whether a number was read, not its value, so 0 is accepted. The same holds for
            // the ids and times below.
            auto secs = count(request, "expireAfterSeconds");
            if (!secs) return std::nullopt;
            r.field = *field;
            r.expire_after_seconds = *secs;
            return with_kind(RequestKind::CreateTtlIndex);
        }
        case Op::WormLock:
        case Op::WormRelease: {
            if (!on_collection()) return std::nullopt;
            auto id = count(request, "doc_id");
            if (!id) return std::nullopt;
            r.doc_id = *id;
            // A release carries just the collection and document id; only a lock needs the time it
            // runs until.
            if (op == Op::WormRelease) return with_kind(RequestKind::WormRelease);
            auto until = count(request, "locked_until_micros");
            if (!until) return std::nullopt;
            r.locked_until_micros = *until;
            return with_kind(RequestKind::WormLock);
        }
        // Also covers ops that are known but not replicated through this function. A new
        // replicated command needs a case above, or it yields nothing here.
        default:
            return std::nullopt;
    }
}

TavriRequest TavriRequest::scoped(TavriRequest request, std::string_view db) {
    if (db == "tavri" || db == "postgres") return request;
    TavriRequest s;
    s.kind = RequestKind::Scoped;
    s.db = std::string(db);
    s.inner = InnerRequest(std::move(request));
    return s;
}

}  // namespace raft
