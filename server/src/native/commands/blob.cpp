// Object store commands of the native protocol: buckets, objects (contents as Base64), the text
// extracted from an object and the state of the object full-text index, each answered from the
// selected database's blob store through the access layer's handle, which decides each bucket
// for the caller.
#include "base/base64.h"
#include "server/src/access/native_blob.h"
#include "server/src/native/commands/families.h"
#include "server/src/common/request_fields.h"

namespace tavri::server::handler {

namespace {

using base::Document;

// Yields the member only when it holds a string, so an absent member and one of another type, such
// as a number, look the same to the caller. An empty string counts as present and passes.
std::optional<std::string> text_field(Command& c, const char* name) {
    const auto* v = c.request.get(name);
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
}

// The blob store of the command's database, after the arguments a command names (a "bucket",
// then a "key"), or the refusal: the store first, then each missing argument in that order.
struct Target {
    // Held by value, so the handle that passed the has_store() check in target() is the one the
    // handler then calls.
    access::NativeBuckets store;
    std::string bucket;
    std::string key;
};

// Each value asks for everything before it as well: Key also reads the bucket, and Bucket also
// checks the store. Members of Target beyond the stage asked for stay empty strings.
enum class Needs { Store, Bucket, Key };

access::NativeBuckets buckets_of(Command& c) { return access::NativeBuckets(c.in.caller, c.in.db); }

// The error side is a finished reply, so handlers return t.error() as it stands and must not pass
// it through error_reply() again. A Needs::Key request with neither argument is told only about
// 'bucket', because the first gap ends the checks.
std::expected<Target, std::string> target(Command& c, Needs needs) {
    Target t{buckets_of(c), {}, {}};
    if (!t.store.has_store()) return std::unexpected(error_reply("object store unavailable"));
    if (needs == Needs::Store) return t;
    auto bucket = text_field(c, "bucket");
    if (!bucket) return std::unexpected(error_reply("missing 'bucket'"));
    t.bucket = std::move(*bucket);
    if (needs == Needs::Bucket) return t;
    auto key = text_field(c, "key");
    if (!key) return std::unexpected(error_reply("missing 'key'"));
    t.key = std::move(*key);
    return t;
}

}  // namespace

namespace blob_family {

// Objects ranked by their extracted text; no collection is involved and no store is needed.
std::string search(Command& c) {
    // The handle comes from buckets_of() and not from target(), whose has_store() check would
    // refuse the search on a database without a store.
    const auto* q = c.request.get("query");
    if (!q || !q->is_string()) return error_reply("missing 'query'");
    // Optional here: without a bucket name the empty optional is handed on to the search and is no
    // error.
    auto bucket = text_field(c, "bucket");
    // The default of 10 applies when the reader yields no number; a limit it does yield is passed
    // on unchanged.
    uint64_t limit = fields::non_negative_integer(c.request.get("limit")).value_or(10);
    auto hits = buckets_of(c).search(bucket, q->as_string(), limit, c.request.get("highlight"));
    if (!hits) return error_reply(hits.error());
    Document arr = Document::array();
    for (auto& h : *hits) arr.as_array().push_back(std::move(h));
    return ok_reply(std::move(arr));
}

std::string list_buckets(Command& c) {
    auto t = target(c, Needs::Store);
    if (!t) return t.error();
    Document names = Document::array();
    for (auto& b : t->store.list_buckets()) names.as_array().push_back(Document::string(b));
    return ok_reply(std::move(names));
}

std::string fts_status(Command& c) {
    auto t = target(c, Needs::Store);
    if (!t) return t.error();
    return ok_reply(t->store.extraction_status());
}

std::string create_bucket(Command& c) {
    auto t = target(c, Needs::Bucket);
    if (!t) return t.error();
    if (auto r = t->store.create_bucket(t->bucket); !r) return error_reply(r.error());
    return ok_reply(Document("bucket created"));
}

std::string delete_bucket(Command& c) {
    auto t = target(c, Needs::Bucket);
    if (!t) return t.error();
    if (auto r = t->store.delete_bucket(t->bucket); !r) return error_reply(r.error());
    return ok_reply(Document("bucket deleted"));
}

std::string bucket_fts_size(Command& c) {
    auto t = target(c, Needs::Bucket);
    if (!t) return t.error();
    auto bytes = t->store.indexed_bytes(t->bucket);
    if (!bytes) return error_reply(bytes.error());
    base::Object o;
    o.push_back_unchecked("bucket", Document::string(t->bucket));
    o.push_back_unchecked("bytes", Document::unsigned_integer(*bytes));
    return ok_reply(Document(std::move(o)));
}

std::string list_objects(Command& c) {
    auto t = target(c, Needs::Bucket);
    if (!t) return t.error();
    auto prefix = text_field(c, "prefix");
    auto limit = fields::non_negative_integer(c.request.get("limit"));
    // Without a limit the call gets UINT64_MAX, so the request sets no practical bound. The
    // condition tests the optional and not the number, so a limit of 0 stays 0.
    auto list = t->store.list_objects(t->bucket, prefix, limit ? limit : std::optional<uint64_t>(UINT64_MAX));
    if (!list) return error_reply(list.error());
    Document arr = Document::array();
    for (auto& m : *list) arr.as_array().push_back(std::move(m));
    return ok_reply(std::move(arr));
}

std::string put_object(Command& c) {
    auto t = target(c, Needs::Key);
    if (!t) return t.error();
    auto data = text_field(c, "data");
    if (!data) return error_reply("missing 'data' (base64)");
    // Decoding comes before the store call, so malformed contents are refused with nothing
    // written.
    auto bytes = base::base64_decode(*data);
    if (!bytes) return error_reply("invalid base64: " + bytes.error());
    auto type = text_field(c, "content_type").value_or("application/octet-stream");
    const auto* md = c.request.get("metadata");
    // Metadata that is absent or not an object becomes an empty map; the object is still stored
    // and the request is not refused.
    auto meta = md && md->is_object() ? fields::string_map(md) : std::map<std::string, std::string>{};
    auto rec = t->store.put_object(t->bucket, t->key, *bytes, type, std::move(meta));
    if (!rec) return error_reply(rec.error());
    return ok_reply(std::move(*rec));
}

std::string get_object(Command& c) {
    auto t = target(c, Needs::Key);
    if (!t) return t.error();
    auto got = t->store.get_object(t->bucket, t->key);
    if (!got) return error_reply(got.error());
    base::Object o;
    // Contents travel as Base64 in both directions, which makes the reply about a third larger
    // than the object: 300 bytes become 400 characters.
    o.push_back_unchecked("content", Document::string(base::base64_encode(got->first)));
    o.push_back_unchecked("metadata", std::move(got->second));
    return ok_reply(Document(std::move(o)));
}

std::string extract_text(Command& c) {
    auto t = target(c, Needs::Key);
    if (!t) return t.error();
    auto text = t->store.extract_text(t->bucket, t->key);
    if (!text) return error_reply(text.error());
    // The result has two layers. The outer one, tested above, is a failed call; the inner one is a
    // call that worked but found no text. Only after both tests may the double dereference below
    // run.
    if (!*text) return error_reply("could not extract text from this file type");
    base::Object o;
    o.push_back_unchecked("text", Document::string(std::move(**text)));
    return ok_reply(Document(std::move(o)));
}

std::string head_object(Command& c) {
    auto t = target(c, Needs::Key);
    if (!t) return t.error();
    auto rec = t->store.head_object(t->bucket, t->key);
    if (!rec) return error_reply(rec.error());
    return ok_reply(std::move(*rec));
}

std::string delete_object(Command& c) {
    auto t = target(c, Needs::Key);
    if (!t) return t.error();
    if (auto r = t->store.delete_object(t->bucket, t->key); !r) return error_reply(r.error());
    return ok_reply(Document("object deleted"));
}

}  // namespace blob_family

}  // namespace tavri::server::handler
