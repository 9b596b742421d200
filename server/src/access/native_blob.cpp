/*
 * Serves the native object commands by deciding the caller's access to a bucket and then calling
 * the blob store or the object text index. Methods that name one bucket go through decided() first
 * and return early on a refusal, while those that span buckets fetch first and then drop what the
 * caller may not read. Refusals and store errors both leave as plain text, a refusal with a
 * "permission denied: " prefix. Two file-local helpers build the extraction report and the
 * estimate of indexed text.
 */
#include "server/src/access/native_blob.h"

#include <algorithm>
#include <chrono>
#include <shared_mutex>

#include "doc/blob/blob_store.h"
#include "doc/collection/fts_text_search.h"
#include "doc/engine/engine.h"
#include "doc/fts/fts_extract.h"
#include "doc/fts/fts_object_index.h"

namespace tavri::server::access {

namespace {

using base::Document;

// Whole milliseconds from one time to another, fractions cut off: 1999 microseconds give 1. A
// reversed pair gives 0, because a negative count cast to unsigned would turn into a huge age.
uint64_t blob_ms_between(std::chrono::steady_clock::time_point from,
                         std::chrono::steady_clock::time_point to) {
    if (to < from) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The extraction workers' state: queue depth, each worker's current job, the recent outcomes.
Document blob_extraction_status(ExtractionStatus& st) {
    base::Object out;
    out.push_back_unchecked("queue_depth", Document::unsigned_integer(st.queued.load()));
    Document workers = Document::array();
    uint64_t id = 0;
    // A worker's id is its position among the slots, counted from 0, so the report keeps one entry
    // for each slot whether or not it is busy.
    for (const auto& slot : st.slots()) {
        base::Object w;
        w.push_back_unchecked("id", Document::unsigned_integer(id++));
        if (slot.current) {
            base::Object cur;
            cur.push_back_unchecked("bucket", Document::string(slot.current->first));
            cur.push_back_unchecked("key", Document::string(slot.current->second));
            cur.push_back_unchecked(
                "phase", Document::string(slot.phase == ExtractionStatus::Phase::Indexing ? "indexing"
                                                                                          : "extracting"));
            cur.push_back_unchecked("ms_elapsed", Document::unsigned_integer(slot.ms_elapsed));
            w.push_back_unchecked("current", Document(std::move(cur)));
        } else {
            // An idle worker carries an explicit null, so the "current" member is present in both
            // cases.
            w.push_back_unchecked("current", Document());
        }
        workers.as_array().push_back(Document(std::move(w)));
    }
    out.push_back_unchecked("workers", std::move(workers));
    Document recent = Document::array();
    // The time is taken before the history is read, so a job that finishes in between can lie
    // after `now`; blob_ms_between() reports such a job as 0 ms old.
    const auto now = std::chrono::steady_clock::now();
    for (const auto& r : st.history()) {
        base::Object rec;
        rec.push_back_unchecked("bucket", Document::string(r.bucket));
        rec.push_back_unchecked("key", Document::string(r.key));
        base::Object result;
        // The outcome's one text goes out under a different name by kind: "reason" for a skipped
        // object, "error" for a failed one. An indexed object has neither.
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
        rec.push_back_unchecked("ms_ago", Document::unsigned_integer(blob_ms_between(r.finished, now)));
        recent.as_array().push_back(Document(std::move(rec)));
    }
    out.push_back_unchecked("recent", std::move(recent));
    return Document(std::move(out));
}

// Estimated bytes of indexed text of one bucket: text_bytes, or six bytes a term when unknown.
uint64_t blob_indexed_bytes(SharedFtsIndex& shared, const std::string& bucket) {
    // With text_bytes 1000 the estimate is 1000 whatever the term count; with text_bytes 0 and 50
    // terms it is 300.
    auto estimate = [](uint64_t text_bytes, uint64_t terms) { return text_bytes ? text_bytes : 6 * terms; };
    // The shared lock is held over both walks, so the pending documents, the index file and the
    // set of removed entries are read as one state and none is swapped between them.
    std::shared_lock lock(shared.lock);
    const auto& idx = shared.index;
    uint64_t sum = 0;
    // Pending documents are scanned in full and compared one by one; the bisection below relies on
    // an order that holds for the file's entries.
    for (const auto& [_, d] : idx.pending_docs())
        if (d.bucket == bucket) sum += estimate(d.text_bytes, d.total_terms);
    if (const auto& file = idx.file()) {
        // Entries are sorted by bucket: find the first of ours by bisection, then walk.
        uint32_t lo = 0, hi = file->doc_count();
        // Entries before lo have a smaller bucket name, entries from hi on do not. For buckets a,
        // a, b, b, c and a search for b: mid 2 sets hi to 2, mid 0 would repeat the step below it
        // but mid is 1, which sets lo to 2, the first b.
        while (lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            if (file->doc_entry(mid).bucket < bucket)
                lo = mid + 1;
            else
                hi = mid;
        }
        // Starts at the first entry of the bucket and stops at the first foreign one. If the
        // bucket has no entries in the file, it stops at once or does not start.
        for (uint32_t i = lo; i < file->doc_count(); ++i) {
            auto e = file->doc_entry(i);
            if (e.bucket != bucket) break;
            // Removed documents are known by their position in the file, where their entries still
            // stand, so they must be left out of the sum here.
            if (!idx.removed().contains(i)) sum += estimate(e.text_bytes, e.total_terms);
        }
    }
    return sum;
}

std::string blob_refusal(const Decision& d) { return "permission denied: " + d.text; }

}  // namespace

// store_ is taken from the member engine_, since the parameter has already been moved from;
// engine_ must therefore stay declared before store_. Without an engine the store is null, and the
// object methods use store_ unchecked, so has_store() has to hold before they are called.
NativeBuckets::NativeBuckets(Caller caller, std::shared_ptr<Engine> engine)
    : caller_(std::move(caller)),
      engine_(std::move(engine)),
      store_(engine_ ? engine_->blob_store() : nullptr) {}

NativeBuckets::Result<void> NativeBuckets::decided(const std::string& bucket, Operation op) const {
    // A bucket's rules bind every account but an administrator, as on every door; an object
    // is read and written whole, so a rule that reads documents refuses.
    Decision d = decide_whole(caller_, engine_.get(), Object::Bucket, bucket, op);
    if (d.refused()) return std::unexpected(blob_refusal(d));
    return {};
}

// A named bucket is decided before the engine is asked, and its hits need no further test. Without
// a bucket the engine searches them all, and the hits are then filtered by the bucket they came
// from.
NativeBuckets::Result<std::vector<Document>> NativeBuckets::search(const std::optional<std::string>& bucket,
                                                                   std::string_view query, uint64_t limit,
                                                                   const Document* highlight) const {
    if (bucket)
        if (auto r = decided(*bucket, Operation::Read); !r) return std::unexpected(r.error());
    auto h = fts::parse_highlight(highlight);
    // The highlighted search runs when the highlight request parses to settings; otherwise the
    // plain one does.
    auto hits =
        h ? engine_->search_objects_highlighted(bucket, query, limit, h->snippet_chars, h->max_snippets)
          : engine_->search_objects(bucket, query, limit);
    // The engine has already applied `limit` at this point, so the filtered answer can be shorter
    // than it.
    if (!bucket)
        std::erase_if(hits, [&](const Document& hit) {
            const auto* b = hit.get("bucket");
            // A hit without a string "bucket" cannot be decided, so it is dropped rather than
            // returned.
            return !b || !b->is_string() ||
                   decide_whole(caller_, engine_.get(), Object::Bucket, b->as_string(), Operation::Read).refused();
        });
    return hits;
}

Document NativeBuckets::extraction_status() const {
    return blob_extraction_status(engine_->fts_workers()->status());
}

std::vector<std::string> NativeBuckets::list_buckets() const {
    std::vector<std::string> names = store_->list_buckets();
    // Buckets refused to the caller are left out silently, so the listing itself does not reveal
    // that they exist.
    std::erase_if(names, [&](const std::string& b) {
        return decide_whole(caller_, engine_.get(), Object::Bucket, b, Operation::Read).refused();
    });
    return names;
}

NativeBuckets::Result<void> NativeBuckets::create_bucket(const std::string& bucket) const {
    if (auto r = decided(bucket, Operation::Insert); !r) return r;
    // A store error goes out as its bare message, without the prefix a refusal carries.
    if (auto r = store_->create_bucket(bucket); !r) return std::unexpected(r.error().message());
    return {};
}

NativeBuckets::Result<void> NativeBuckets::delete_bucket(const std::string& bucket) const {
    if (auto r = decided(bucket, Operation::Drop); !r) return r;
    if (auto r = store_->delete_bucket(bucket); !r) return std::unexpected(r.error().message());
    return {};
}

// Reads the shared object index, not the store, so it does not need has_store().
NativeBuckets::Result<uint64_t> NativeBuckets::indexed_bytes(const std::string& bucket) const {
    if (auto r = decided(bucket, Operation::Read); !r) return std::unexpected(r.error());
    return blob_indexed_bytes(*engine_->fts_index(), bucket);
}

NativeBuckets::Result<std::vector<Document>> NativeBuckets::list_objects(
    const std::string& bucket, const std::optional<std::string>& prefix,
    std::optional<uint64_t> limit) const {
    if (auto r = decided(bucket, Operation::Read); !r) return std::unexpected(r.error());
    auto list = store_->list_objects(bucket, prefix, std::nullopt, limit);
    if (!list) return std::unexpected(list.error().message());
    std::vector<Document> out;
    out.reserve(list->size());
    for (const auto& m : *list) out.push_back(m.to_json());
    return out;
}

// Writing is decided as an update whether or not the key exists already; Insert is the operation
// create_bucket() asks for.
NativeBuckets::Result<Document> NativeBuckets::put_object(const std::string& bucket, const std::string& key,
                                                          std::string_view data,
                                                          const std::string& content_type,
                                                          std::map<std::string, std::string> metadata) const {
    if (auto r = decided(bucket, Operation::Update); !r) return std::unexpected(r.error());
    auto rec = store_->put_object(bucket, key, data, content_type, std::move(metadata));
    if (!rec) return std::unexpected(rec.error().message());
    return rec->to_json();
}

NativeBuckets::Result<std::pair<std::string, Document>> NativeBuckets::get_object(
    const std::string& bucket, const std::string& key) const {
    if (auto r = decided(bucket, Operation::Read); !r) return std::unexpected(r.error());
    auto got = store_->get_object(bucket, key);
    if (!got) return std::unexpected(got.error().message());
    // The contents are moved out of the local result to spare a copy of what may be a large
    // object.
    return std::pair<std::string, Document>(std::move(got->first), got->second.to_json());
}

NativeBuckets::Result<Document> NativeBuckets::head_object(const std::string& bucket,
                                                           const std::string& key) const {
    if (auto r = decided(bucket, Operation::Read); !r) return std::unexpected(r.error());
    auto rec = store_->head_object(bucket, key);
    if (!rec) return std::unexpected(rec.error().message());
    return rec->to_json();
}

NativeBuckets::Result<void> NativeBuckets::delete_object(const std::string& bucket,
                                                         const std::string& key) const {
    if (auto r = decided(bucket, Operation::Delete); !r) return r;
    if (auto r = store_->delete_object(bucket, key); !r) return std::unexpected(r.error().message());
    return {};
}

// Fetches the object and extracts its text during the call; the text index is not consulted.
NativeBuckets::Result<std::optional<std::string>> NativeBuckets::extract_text(const std::string& bucket,
                                                                              const std::string& key) const {
    if (auto r = decided(bucket, Operation::Read); !r) return std::unexpected(r.error());
    auto got = store_->get_object(bucket, key);
    if (!got) return std::unexpected(got.error().message());
    // An object stored without a content type is treated as plain binary data. The conditional
    // yields a temporary string, which the const reference keeps alive to the end of the function.
    const auto& type =
        got->second.content_type.empty() ? std::string("application/octet-stream") : got->second.content_type;
    auto text = fts::extract_text(got->first, type);
    // No text and empty text both become an empty optional inside a successful result, so the
    // caller can tell them from a refusal or a store error.
    if (!text || text->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*text));
}

}  // namespace tavri::server::access
