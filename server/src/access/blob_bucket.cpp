/*
 * Gives access to stored objects through handles that are opened only after a decision for the
 * caller. BlobService stands for the whole store and hands out BlobBucket handles; a bucket
 * remembers the one operation it was opened for, and its guarded methods compare themselves with
 * it through `within` before they touch the store. Large bodies are gathered in a BlobUpload,
 * which open_upload creates and write_upload consumes. Writes end by queueing a text-index job,
 * while lifecycle rules are kept as documents in the engine and not in the blob store.
 */
#include "server/src/access/blob_bucket.h"

#include <cstdio>

#include "doc/blob/blob_store.h"
#include "doc/collection/btree_collection.h"
#include "doc/engine/engine.h"

namespace tavri::server::access {

namespace {

// Where the lifecycle rules of every bucket are kept: a system collection of the database, which
// every other road leaves to the administrator.
constexpr std::string_view kBlobLifecycleRules = "_s3_lifecycle";

// Matches the rule documents whose `bucket` field is this name, the field that set_lifecycle_rules
// writes into each rule object.
base::Document blob_bucket_filter(const std::string& bucket) {
    return base::Document(base::Object{{"bucket", base::Document(bucket)}});
}

// Reports an index job the queue did not take. The object is already stored by then, so the write
// still succeeds and only this line tells of it. The length leaves out the literal's closing zero
// byte.
void blob_log_unqueued() {
    static constexpr char kLine[] = "[fts] failed to queue index job: sending on a closed channel\n";
    std::fwrite(kLine, 1, sizeof kLine - 1, stderr);
}

// Adds up object sizes page by page, each page starting after the last key of the one before. A
// short page ends the loop: 25000 objects take pages of 10000, 10000 and 5000. With exactly 20000,
// a third, empty page ends it. The 10000 in the request and in the short-page test must stay
// equal, or the sum would stop too early or ask for needless pages.
uint64_t blob_sum_sizes(BlobStore& store, const std::string& bucket) {
    uint64_t total = 0;
    std::optional<std::string> after;
    for (;;) {
        auto page = store.list_objects(bucket, std::nullopt, after, 10000);
        if (!page || page->empty()) break;
        for (const auto& meta : *page) total += meta.size;
        if (page->size() < 10000) break;
        after = page->back().key;
    }
    return total;
}

}  // namespace

// Lets a front end ask beforehand for the condition on which both open functions answer with a
// 400.
bool has_blob_store(const Engine& engine) { return engine.blob_store() != nullptr; }

Caller blob_server_caller() {
    Caller c = Caller::open(Door::S3);
    c.operator_setting = true;
    return c;
}

// ---- BlobUpload ----

BlobUpload::BlobUpload(std::unique_ptr<BlobSpool> spool) : spool_(std::move(spool)) {}
// Defined here, where BlobSpool is a complete type, as destroying the unique_ptr to it requires.
BlobUpload::~BlobUpload() = default;

// Like the other forwarding methods of the upload, this uses `spool_` without a check, so the
// upload must still own its spool; write_upload takes it away.
base::IoResult<void> BlobUpload::append(std::string_view bytes) { return spool_->append(bytes); }

void BlobUpload::complete() { spool_->complete(); }

// Copies a range of another upload's bytes straight from spool to spool, so the caller need not
// carry them.
base::IoResult<void> BlobUpload::append_from(const BlobUpload& other, uint64_t offset, uint64_t length) {
    return spool_->append_from(*other.spool_, offset, length);
}

base::IoResult<std::string> BlobUpload::read(uint64_t offset, uint64_t length) const {
    return spool_->read(offset, length);
}

uint64_t BlobUpload::size() const { return spool_->size(); }
const std::string& BlobUpload::bucket() const { return spool_->bucket(); }

// ---- BlobBucket ----

std::expected<BlobBucket, Decision> BlobBucket::open(const Caller& caller, Engine& engine, std::string bucket,
                                                     Operation op) {
    // The store is looked up before the decision, so a database without one answers 400 whatever
    // the caller's rights are.
    auto store = engine.blob_store();
    if (!store) return std::unexpected(refused(400, "this database has no blob store"));
    // decide_whole is used because a bucket handle reaches all its objects, and nothing later
    // applies a rule to single ones.
    Decision d = decide_whole(caller, &engine, Object::Bucket, bucket, op);
    if (d.refused()) return std::unexpected(std::move(d));
    // The operation just decided travels with the handle; it is what `within` compares against.
    return BlobBucket(engine, std::move(store), std::move(bucket), op);
}

EngineResult<void> BlobBucket::check_name(std::string_view name) { return BlobStore::validate_bucket_name(name); }

// Holds a handle to the operation it was opened for. The match is exact and no operation implies
// another: a bucket opened for Read fails in `remove`, which wants Delete, and one opened for
// Admin fails in `read`. A new method that touches objects should name its operations here first.
EngineResult<void> BlobBucket::within(std::initializer_list<Operation> ops, std::string_view what) const {
    for (Operation o : ops)
        if (o == op_) return {};
    return std::unexpected(EngineError::invalid_query("access denied: " + std::string(what) + " on bucket '" + name_ +
                                                      "' was not part of the " + std::string(operation_name(op_)) +
                                                      " decided for this request"));
}

bool BlobBucket::exists() const { return store_->has_bucket(name_); }

// One key is enough to settle the question, so the listing is limited to 1.
EngineResult<bool> BlobBucket::empty() const {
    auto one = store_->list_objects(name_, std::nullopt, std::nullopt, 1);
    if (!one) return std::unexpected(one.error());
    return one->empty();
}

EngineResult<ObjectMeta> BlobBucket::head(const std::string& key) const { return store_->head_object(name_, key); }

EngineResult<std::optional<std::pair<int, ObjectMeta>>> BlobBucket::open_object(const std::string& key) const {
    if (auto ok = within({Operation::Read}, "a read"); !ok) return std::unexpected(ok.error());
    return store_->open_object(name_, key);
}

EngineResult<std::pair<std::string, ObjectMeta>> BlobBucket::read(const std::string& key) const {
    if (auto ok = within({Operation::Read}, "a read"); !ok) return std::unexpected(ok.error());
    return store_->read_object(name_, key);
}

EngineResult<std::optional<std::pair<std::string, ObjectMeta>>> BlobBucket::read_range(const std::string& key,
                                                                                       uint64_t offset,
                                                                                       uint64_t length) const {
    if (auto ok = within({Operation::Read}, "a read"); !ok) return std::unexpected(ok.error());
    return store_->read_range(name_, key, offset, length);
}

// A handle opened for Delete may list as well, and so find the keys to remove, but it cannot fetch
// contents: the reading methods accept Read alone.
EngineResult<std::vector<ObjectMeta>> BlobBucket::list(const std::optional<std::string>& prefix,
                                                       const std::optional<std::string>& start_after,
                                                       std::optional<uint64_t> limit) const {
    if (auto ok = within({Operation::Read, Operation::Delete}, "a listing"); !ok) return std::unexpected(ok.error());
    return store_->list_objects(name_, prefix, start_after, limit);
}

// Returns a plain number, so a handle opened for another operation gets 0, the same answer as an
// empty bucket. The sum walks the whole listing on every call.
uint64_t BlobBucket::bytes() const {
    if (!within({Operation::Read}, "a size")) return 0;
    return blob_sum_sizes(*store_, name_);
}

EngineResult<void> BlobBucket::create() const {
    if (auto ok = within({Operation::Insert, Operation::Update}, "creating the bucket"); !ok) return ok;
    return store_->create_bucket(name_);
}

// Takes back a bucket made for a request that then failed. If the bucket holds an object by now it
// stays, and the call still counts as success.
EngineResult<void> BlobBucket::undo_create() const {
    if (auto ok = within({Operation::Insert, Operation::Update}, "undoing the bucket's creation"); !ok) return ok;
    auto one = store_->list_objects(name_, std::nullopt, std::nullopt, 1);
    if (!one) return std::unexpected(one.error());
    if (!one->empty()) return {};
    return store_->delete_bucket(name_);
}

// Counts the objects of every bucket in the store, not just this one, and is open to writing
// handles only; others get 0. The cost grows with the whole store.
uint64_t BlobBucket::store_bytes() const {
    if (!within({Operation::Insert, Operation::Update}, "the store's size")) return 0;
    uint64_t total = 0;
    for (const auto& name : store_->list_buckets()) total += blob_sum_sizes(*store_, name);
    return total;
}

EngineResult<std::unique_ptr<BlobUpload>> BlobBucket::open_upload() const {
    if (auto ok = within({Operation::Insert, Operation::Update}, "an upload"); !ok) return std::unexpected(ok.error());
    auto spool = store_->open_spool(name_);
    if (!spool) return std::unexpected(spool.error());
    // Success can carry a null pointer, when the store offers no spool for this bucket. Callers
    // must test the result and then the pointer, and can fall back on `write` with the bytes in
    // memory.
    if (!*spool) return std::unique_ptr<BlobUpload>();
    return std::unique_ptr<BlobUpload>(new BlobUpload(std::move(*spool)));
}

EngineResult<ObjectMeta> BlobBucket::write(const std::string& key, std::string_view bytes, BlobWrite spec) const {
    if (auto ok = within({Operation::Insert, Operation::Update}, "a write"); !ok) return std::unexpected(ok.error());
    if (!store_->has_bucket(name_)) return std::unexpected(EngineError::bucket_not_found(name_));
    // `hold` is a local that lives until the function returns, so it spans both the store write
    // and the queueing of the index job. Narrowing its scope would separate the two.
    auto hold = store_->hold_writes();
    if (!hold) return std::unexpected(hold.error());
    // `content_type` is passed without a move, because the index job below still needs it.
    auto rec = store_->write_object(name_, key, bytes, spec.content_type, std::move(spec.metadata), std::move(spec.etag),
                                    std::move(spec.created_at), spec.condition, std::move(spec.headers));
    if (!rec) return rec;
    // Sealed bytes are not readable text, and an earlier plain version's text must not stay
    // searchable: their job removes the key from the index.
    FtsJob job{spec.sealed ? FtsJob::Kind::Remove : FtsJob::Kind::Index, spec.sealed ? "" : spec.content_type, name_,
               key};
    // A job that cannot be queued is only logged; failing here would report an error for an object
    // that is already stored.
    if (!store_->queue_fts(std::move(job))) blob_log_unqueued();
    return rec;
}

EngineResult<ObjectMeta> BlobBucket::write_upload(std::unique_ptr<BlobUpload> upload, const std::string& key,
                                                  BlobWrite spec) const {
    if (auto ok = within({Operation::Insert, Operation::Update}, "a write"); !ok) return std::unexpected(ok.error());
    // Catches a null upload, which open_upload can hand out, and one whose spool is already spent.
    // Both the bucket comparison and the write below rely on it.
    if (!upload || !upload->spool_) return std::unexpected(EngineError::invalid_query("the upload holds no file"));
    // The spool's file lies in its bucket's directory: it is stored there or nowhere.
    if (upload->bucket() != name_)
        return std::unexpected(EngineError::invalid_query("the upload belongs to bucket '" + upload->bucket() +
                                                          "', not '" + name_ + "'"));
    if (!store_->has_bucket(name_)) return std::unexpected(EngineError::bucket_not_found(name_));
    auto hold = store_->hold_writes();
    if (!hold) return std::unexpected(hold.error());
    // From here on the upload has no spool, so anything that asks it for its bucket or size has to
    // come earlier.
    auto rec = store_->write_spooled(std::move(upload->spool_), key, spec.content_type, std::move(spec.metadata),
                                     spec.etag.value_or(""), spec.condition, std::move(spec.headers));
    if (!rec) return rec;
    if (!store_->queue_fts(FtsJob{FtsJob::Kind::Index, spec.content_type, name_, key})) blob_log_unqueued();
    return rec;
}

// Changes an object's type, metadata and sealed state while its bytes stay the same. `next` sees
// the current metadata and returns the new values; the whole object is held in memory meanwhile,
// then stored again through `write`, which also queues the matching index job.
EngineResult<ObjectMeta> BlobBucket::rewrite(const std::string& key,
                                             const std::function<BlobRewrite(const ObjectMeta&)>& next) const {
    if (auto ok = within({Operation::Update}, "a rewrite"); !ok) return std::unexpected(ok.error());
    // Reads from the store directly, since the handle's own `read` wants Operation::Read and would
    // turn away a handle opened for Update.
    auto got = store_->read_object(name_, key);
    if (!got) return std::unexpected(got.error());
    auto& [bytes, meta] = *got;
    BlobRewrite changed = next(meta);
    BlobWrite spec;
    spec.content_type = std::move(changed.content_type);
    spec.metadata = std::move(changed.metadata);
    spec.sealed = changed.sealed;
    // The entity tag, creation time and headers are carried over by hand; left out, the object
    // would lose them in the rewrite.
    spec.etag = meta.etag;
    spec.created_at = meta.created_at;
    spec.headers = meta.headers;
    return write(key, bytes, std::move(spec));
}

EngineResult<void> BlobBucket::remove(const std::string& key, WriteCondition* condition) const {
    if (auto ok = within({Operation::Delete}, "a delete"); !ok) return ok;
    return store_->delete_object(name_, key, condition);
}

EngineResult<void> BlobBucket::drop() const {
    if (auto ok = within({Operation::Drop}, "dropping the bucket"); !ok) return ok;
    return store_->delete_bucket(name_);
}

EngineResult<std::vector<base::Document>> BlobBucket::lifecycle_rules() const {
    if (auto ok = within({Operation::Read}, "reading the lifecycle rules"); !ok) return std::unexpected(ok.error());
    return engine_->find_json(kBlobLifecycleRules, blob_bucket_filter(name_), btree_collection::FindOptions{});
}

EngineResult<void> BlobBucket::set_lifecycle_rules(std::vector<base::Document> rules) const {
    if (auto ok = within({Operation::Alter}, "setting the lifecycle rules"); !ok) return ok;
    (void)engine_->delete_matching(kBlobLifecycleRules, blob_bucket_filter(name_), std::nullopt);
    for (auto& rule : rules) {
        // Overwrites whatever bucket the rule names itself, so a rule sent for one bucket cannot
        // land under another and is found again by blob_bucket_filter.
        if (rule.is_object()) rule.set("bucket", base::Document(name_));
        if (auto done = engine_->insert_one(kBlobLifecycleRules, std::move(rule)); !done)
            return std::unexpected(done.error());
    }
    return {};
}

EngineResult<void> BlobBucket::clear_lifecycle_rules() const {
    if (auto ok = within({Operation::Alter}, "clearing the lifecycle rules"); !ok) return ok;
    (void)engine_->delete_matching(kBlobLifecycleRules, blob_bucket_filter(name_), std::nullopt);
    return {};
}

// ---- BlobService ----

std::expected<BlobService, Decision> BlobService::open(const Caller& caller, Engine& engine, Operation op) {
    auto store = engine.blob_store();
    if (!store) return std::unexpected(refused(400, "this database has no blob store"));
    // The service is decided on the database, not on a bucket, so this alone opens no bucket; the
    // caller is passed along for the later decisions.
    Decision d = decide_whole(caller, &engine, Object::Database, "", op);
    if (d.refused()) return std::unexpected(std::move(d));
    return BlobService(caller, engine, std::move(store), op);
}

// Decides Read for each bucket and silently leaves out those refused: of three buckets with one
// refused, two names come back. The operation the service was opened for plays no part.
std::vector<std::string> BlobService::buckets() const {
    std::vector<std::string> out;
    for (auto& name : store_->list_buckets())
        if (!decide_whole(caller_, engine_, Object::Bucket, name, Operation::Read).refused()) out.push_back(std::move(name));
    return out;
}

// Makes a fresh decision for the named bucket and operation; what the service was opened for gives
// no rights here.
std::expected<BlobBucket, Decision> BlobService::bucket(std::string name, Operation op) const {
    return BlobBucket::open(caller_, *engine_, std::move(name), op);
}

// Reads the rules of all buckets at once, past the decision per bucket, so it answers only a
// service opened for Delete. The empty filter leaves the bucket open, unlike the one
// lifecycle_rules uses.
EngineResult<std::vector<base::Document>> BlobService::all_lifecycle_rules() const {
    if (op_ != Operation::Delete)
        return std::unexpected(EngineError::invalid_query("access denied: the lifecycle rules of every bucket are the "
                                                          "expiry pass's"));
    return engine_->find_json(kBlobLifecycleRules, base::Document(base::Object{}), btree_collection::FindOptions{});
}

}  // namespace tavri::server::access
