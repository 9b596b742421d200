// Object store commands of the native protocol: buckets, objects (contents as Base64), the text
// extracted from an object and the state of the object full-text index, each answered from the
// selected database's blob store.
#include <algorithm>
#include <chrono>
#include <shared_mutex>

#include "base/base64.h"
#include "server/src/native/commands/families.h"
#include "src/collection/fts_text_search.h"
#include "server/src/common/request_fields.h"
#include "src/blob/blob_store.h"
#include "src/fts/fts_extract.h"
#include "src/fts/fts_object_index.h"

namespace tavri::server::handler {

namespace {

using base::Document;

uint64_t ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    if (to < from) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The extraction workers' state: queue depth, each worker's current job, the recent outcomes.
Document extraction_status(ExtractionStatus& st) {
    base::Object out;
    out.push_back_unchecked("queue_depth", Document::unsigned_integer(st.queued.load()));
    Document workers = Document::array();
    uint64_t id = 0;
    for (const auto& slot : st.slots()) {
        base::Object w;
        w.push_back_unchecked("id", Document::unsigned_integer(id++));
        if (slot.current) {
            base::Object cur;
            cur.push_back_unchecked("bucket", Document::string(slot.current->first));
            cur.push_back_unchecked("key", Document::string(slot.current->second));
            cur.push_back_unchecked("phase", Document::string(slot.phase == ExtractionStatus::Phase::Indexing
                                                                  ? "indexing"
                                                                  : "extracting"));
            cur.push_back_unchecked("ms_elapsed", Document::unsigned_integer(slot.ms_elapsed));
            w.push_back_unchecked("current", Document(std::move(cur)));
        } else {
            w.push_back_unchecked("current", Document());
        }
        workers.as_array().push_back(Document(std::move(w)));
    }
    out.push_back_unchecked("workers", std::move(workers));
    Document recent = Document::array();
    const auto now = std::chrono::steady_clock::now();
    for (const auto& r : st.history()) {
        base::Object rec;
        rec.push_back_unchecked("bucket", Document::string(r.bucket));
        rec.push_back_unchecked("key", Document::string(r.key));
        base::Object result;
        switch (r.outcome.kind) {
            case ExtractionStatus::Outcome::Kind::Indexed:
                result.push_back_unchecked("kind", Document::string("indexed"));
                break;
            case ExtractionStatus::Outcome::Kind::Skipped:
                result.push_back_unchecked("kind", Document::string("skipped"));
                result.push_back_unchecked("reason", Document::string(r.outcome.text));
                break;
            case ExtractionStatus::Outcome::Kind::Failed:
                result.push_back_unchecked("kind", Document::string("failed"));
                result.push_back_unchecked("error", Document::string(r.outcome.text));
                break;
        }
        rec.push_back_unchecked("result", Document(std::move(result)));
        rec.push_back_unchecked("total_ms", Document::unsigned_integer(r.total_ms));
        rec.push_back_unchecked("ms_ago", Document::unsigned_integer(ms_between(r.finished, now)));
        recent.as_array().push_back(Document(std::move(rec)));
    }
    out.push_back_unchecked("recent", std::move(recent));
    return Document(std::move(out));
}

// Estimated bytes of indexed text of one bucket: text_bytes, or six bytes a term when unknown.
uint64_t indexed_bytes(SharedFtsIndex& shared, const std::string& bucket) {
    auto estimate = [](uint64_t text_bytes, uint64_t terms) { return text_bytes ? text_bytes : 6 * terms; };
    std::shared_lock lock(shared.lock);
    const auto& idx = shared.index;
    uint64_t sum = 0;
    for (const auto& [_, d] : idx.pending_docs())
        if (d.bucket == bucket) sum += estimate(d.text_bytes, d.total_terms);
    if (const auto& file = idx.file()) {
        // Entries are sorted by bucket: find the first of ours by bisection, then walk.
        uint32_t lo = 0, hi = file->doc_count();
        while (lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            if (file->doc_entry(mid).bucket < bucket) lo = mid + 1;
            else hi = mid;
        }
        for (uint32_t i = lo; i < file->doc_count(); ++i) {
            auto e = file->doc_entry(i);
            if (e.bucket != bucket) break;
            if (!idx.removed().contains(i)) sum += estimate(e.text_bytes, e.total_terms);
        }
    }
    return sum;
}

std::optional<std::string> text_field(Command& c, const char* name) {
    const auto* v = c.request.get(name);
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
}

Document meta_reply(const ObjectMeta& m) { return m.to_json(); }

// The blob store of the command's database, after the arguments a command names (a "bucket",
// then a "key"), or the refusal: the store first, then each missing argument in that order.
struct Target {
    std::shared_ptr<BlobStore> store;
    std::string bucket;
    std::string key;
};

enum class Needs { Store, Bucket, Key };

std::expected<Target, std::string> target(Command& c, Needs needs) {
    Target t;
    t.store = c.engine().blob_store();
    if (!t.store) return std::unexpected(error_reply("object store unavailable"));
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
    const auto* q = c.request.get("query");
    if (!q || !q->is_string()) return error_reply("missing 'query'");
    auto bucket = text_field(c, "bucket");
    uint64_t limit = fields::non_negative_integer(c.request.get("limit")).value_or(10);
    auto highlight = fts::parse_highlight(c.request.get("highlight"));
    auto hits = highlight ? c.engine().search_objects_highlighted(bucket, q->as_string(), limit,
                                                                  highlight->snippet_chars, highlight->max_snippets)
                          : c.engine().search_objects(bucket, q->as_string(), limit);
    Document arr = Document::array();
    for (auto& h : hits) arr.as_array().push_back(std::move(h));
    return ok_reply(std::move(arr));
}

std::string list_buckets(Command& c) {
    auto t = target(c, Needs::Store);
    if (!t) return t.error();
    Document names = Document::array();
    for (auto& b : t->store->list_buckets()) names.as_array().push_back(Document::string(b));
    return ok_reply(std::move(names));
}

std::string fts_status(Command& c) {
    auto t = target(c, Needs::Store);
    if (!t) return t.error();
    return ok_reply(extraction_status(c.engine().fts_workers()->status()));
}

std::string create_bucket(Command& c) {
    auto t = target(c, Needs::Bucket);
    if (!t) return t.error();
    if (auto r = t->store->create_bucket(t->bucket); !r) return engine_error_reply(r.error());
    return ok_reply(Document("bucket created"));
}

std::string delete_bucket(Command& c) {
    auto t = target(c, Needs::Bucket);
    if (!t) return t.error();
    if (auto r = t->store->delete_bucket(t->bucket); !r) return engine_error_reply(r.error());
    return ok_reply(Document("bucket deleted"));
}

std::string bucket_fts_size(Command& c) {
    auto t = target(c, Needs::Bucket);
    if (!t) return t.error();
    base::Object o;
    o.push_back_unchecked("bucket", Document::string(t->bucket));
    o.push_back_unchecked("bytes", Document::unsigned_integer(indexed_bytes(*c.engine().fts_index(), t->bucket)));
    return ok_reply(Document(std::move(o)));
}

std::string list_objects(Command& c) {
    auto t = target(c, Needs::Bucket);
    if (!t) return t.error();
    auto prefix = text_field(c, "prefix");
    auto limit = fields::non_negative_integer(c.request.get("limit"));
    auto list = t->store->list_objects(t->bucket, prefix, std::nullopt, limit ? limit : std::optional<uint64_t>(UINT64_MAX));
    if (!list) return engine_error_reply(list.error());
    Document arr = Document::array();
    for (const auto& m : *list) arr.as_array().push_back(meta_reply(m));
    return ok_reply(std::move(arr));
}

std::string put_object(Command& c) {
    auto t = target(c, Needs::Key);
    if (!t) return t.error();
    auto data = text_field(c, "data");
    if (!data) return error_reply("missing 'data' (base64)");
    auto bytes = base::base64_decode(*data);
    if (!bytes) return error_reply("invalid base64: " + bytes.error());
    auto type = text_field(c, "content_type").value_or("application/octet-stream");
    const auto* md = c.request.get("metadata");
    auto meta = md && md->is_object() ? fields::string_map(md) : std::map<std::string, std::string>{};
    auto rec = t->store->put_object(t->bucket, t->key, *bytes, type, std::move(meta));
    if (!rec) return engine_error_reply(rec.error());
    return ok_reply(meta_reply(*rec));
}

std::string get_object(Command& c) {
    auto t = target(c, Needs::Key);
    if (!t) return t.error();
    auto got = t->store->get_object(t->bucket, t->key);
    if (!got) return engine_error_reply(got.error());
    base::Object o;
    o.push_back_unchecked("content", Document::string(base::base64_encode(got->first)));
    o.push_back_unchecked("metadata", meta_reply(got->second));
    return ok_reply(Document(std::move(o)));
}

std::string extract_text(Command& c) {
    auto t = target(c, Needs::Key);
    if (!t) return t.error();
    auto got = t->store->get_object(t->bucket, t->key);
    if (!got) return engine_error_reply(got.error());
    const auto& type = got->second.content_type.empty() ? std::string("application/octet-stream")
                                                        : got->second.content_type;
    auto text = fts::extract_text(got->first, type);
    if (!text || text->empty()) return error_reply("could not extract text from this file type");
    base::Object o;
    o.push_back_unchecked("text", Document::string(std::move(*text)));
    return ok_reply(Document(std::move(o)));
}

std::string head_object(Command& c) {
    auto t = target(c, Needs::Key);
    if (!t) return t.error();
    auto rec = t->store->head_object(t->bucket, t->key);
    if (!rec) return engine_error_reply(rec.error());
    return ok_reply(meta_reply(*rec));
}

std::string delete_object(Command& c) {
    auto t = target(c, Needs::Key);
    if (!t) return t.error();
    if (auto r = t->store->delete_object(t->bucket, t->key); !r) return engine_error_reply(r.error());
    return ok_reply(Document("object deleted"));
}

}  // namespace blob_family

}  // namespace tavri::server::handler
