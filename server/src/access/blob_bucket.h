// The object store's one road from the front ends (REST file storage, S3). A front end never
// holds the store: it asks for a BlobBucket, which is made only by a decision for one caller, one
// bucket and one operation, and every call on the store goes through it. Each call also checks
// that it is part of the operation decided (a handle decided for a read cannot write), so a
// route that decided the wrong thing fails closed rather than reaching further than it asked.
//
// BlobService is the store as a whole (the list of buckets, the bytes held for a quota), decided
// for the database; its listing names only the buckets the caller may read. BlobUpload is the
// spool file of one upload, opened through a bucket decided for a write.
//
// Buckets are judged whole: a bucket's rules cannot be applied object by object, so a rule that
// would need the object (a per-document rule) refuses, as on every engine without rows.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/document.h"
#include "base/file.h"
#include "server/src/access/caller.h"
#include "server/src/access/decide.h"
#include "doc/blob/object_meta_types.h"
#include "doc/common/engine_error.h"

namespace tavri {
class Engine;
class BlobStore;
class BlobSpool;
}  // namespace tavri

namespace tavri::server::access {

// Whether the engine's database has an object store at all.
bool has_blob_store(const Engine& engine);

// The caller of the server's own blob work: the lifecycle pass that removes expired objects.
Caller blob_server_caller();

// The bytes of one object on their way in, written to a temporary file in the bucket's directory
// before the object exists. Dropped without being stored, its file goes.
class BlobUpload {
public:
    ~BlobUpload();
    BlobUpload(const BlobUpload&) = delete;
    BlobUpload& operator=(const BlobUpload&) = delete;

    base::IoResult<void> append(std::string_view bytes);
    // The last byte came: a synced store starts flushing the file now (BlobSpool::complete).
    void complete();
    // `length` bytes of another upload's file from `offset`, copied inside the kernel.
    base::IoResult<void> append_from(const BlobUpload& other, uint64_t offset, uint64_t length);
    base::IoResult<std::string> read(uint64_t offset, uint64_t length) const;
    uint64_t size() const;
    const std::string& bucket() const;

private:
    friend class BlobBucket;
    explicit BlobUpload(std::unique_ptr<BlobSpool> spool);
    std::unique_ptr<BlobSpool> spool_;
};

// What a write stores beside the bytes.
struct BlobWrite {
    std::string content_type;
    std::map<std::string, std::string> metadata;
    // The entity tag (the bytes' MD5 when not given; an upload's writer hashed them as they came).
    std::optional<std::string> etag;
    // The time of the write, when it keeps an earlier one (a rewrite of the metadata alone).
    std::optional<std::string> created_at;
    // Met when the write takes effect, or nothing is stored (InvalidQuery; its outcome says why).
    WriteCondition* condition = nullptr;
    // Stored with the object and given back on reads (lower-case names).
    std::map<std::string, std::string> headers;
    // The bytes are enciphered with a key the server does not keep: the full-text index drops the
    // key's text rather than reading it.
    bool sealed = false;
};

// What a metadata rewrite keeps: the new type, metadata, and whether the stored bytes are sealed.
struct BlobRewrite {
    std::string content_type;
    std::map<std::string, std::string> metadata;
    bool sealed = false;
};

class BlobBucket {
public:
    // The decision for `caller` to perform `op` on `bucket` (decoded) of `engine`'s database; the
    // handle when allowed, else the refusal. A database without an object store is refused with 400.
    static std::expected<BlobBucket, Decision> open(const Caller& caller, Engine& engine, std::string bucket,
                                                    Operation op);

    // The store's rule for a bucket name (the front ends may add stricter ones of their own).
    static EngineResult<void> check_name(std::string_view name);

    const std::string& name() const { return name_; }
    Operation operation() const { return op_; }

    // What every operation may look at: whether the bucket exists, whether it holds anything, the
    // record of one key (a conditional write compares it; a completed write answers with it).
    bool exists() const;
    EngineResult<bool> empty() const;
    EngineResult<ObjectMeta> head(const std::string& key) const;

    // Read: an object's bytes and its record. open_object gives the open data file (the caller
    // closes it) of an object kept as sent, so it can be sent without being held; nothing when the
    // object is stored transformed, which read() then gives whole. read_range likewise.
    EngineResult<std::optional<std::pair<int, ObjectMeta>>> open_object(const std::string& key) const;
    EngineResult<std::pair<std::string, ObjectMeta>> read(const std::string& key) const;
    EngineResult<std::optional<std::pair<std::string, ObjectMeta>>> read_range(const std::string& key, uint64_t offset,
                                                                               uint64_t length) const;
    // Read, and Delete (a delete by pattern finds what it removes): records sorted by key, at most
    // `limit` (1000 when not given).
    EngineResult<std::vector<ObjectMeta>> list(const std::optional<std::string>& prefix,
                                               const std::optional<std::string>& start_after,
                                               std::optional<uint64_t> limit) const;
    // Read: the sum of the sizes of the bucket's objects.
    uint64_t bytes() const;

    // Insert and Update: creating the bucket (a bucket that exists is kept), the spool of an upload
    // (nothing when the store transforms what it keeps: such bytes go whole to write()), and the
    // writes. A write into a missing bucket is refused (bucket not found); each holds the store's
    // write gate from the write through queueing its full-text job.
    EngineResult<void> create() const;
    // Removes the bucket again while it is empty: a write that created it and then did not land
    // leaves nothing behind.
    EngineResult<void> undo_create() const;
    // The bytes the whole store holds, for a write's quota (every bucket counts, whoever may read it).
    uint64_t store_bytes() const;
    EngineResult<std::unique_ptr<BlobUpload>> open_upload() const;
    EngineResult<ObjectMeta> write(const std::string& key, std::string_view bytes, BlobWrite spec) const;
    // The upload's bytes stored as `key` (as sent: never sealed); `spec.etag` is required.
    EngineResult<ObjectMeta> write_upload(std::unique_ptr<BlobUpload> upload, const std::string& key,
                                          BlobWrite spec) const;
    // Update: rewrites an object with what `next` makes of its record, keeping its bytes, entity
    // tag, creation time and stored headers; the bytes never leave the handle.
    EngineResult<ObjectMeta> rewrite(const std::string& key,
                                     const std::function<BlobRewrite(const ObjectMeta&)>& next) const;

    // Delete: one object (with a condition its version must meet, or nothing is removed).
    EngineResult<void> remove(const std::string& key, WriteCondition* condition = nullptr) const;
    // Drop: the bucket with everything in it.
    EngineResult<void> drop() const;

    // The bucket's lifecycle rules (records the store's owner keeps for the bucket; each carries
    // the bucket's name): read under Read, replaced or cleared under Alter.
    EngineResult<std::vector<base::Document>> lifecycle_rules() const;
    EngineResult<void> set_lifecycle_rules(std::vector<base::Document> rules) const;
    EngineResult<void> clear_lifecycle_rules() const;

private:
    BlobBucket(Engine& engine, std::shared_ptr<BlobStore> store, std::string name, Operation op)
        : engine_(&engine), store_(std::move(store)), name_(std::move(name)), op_(op) {}
    // Refuses a call outside the operation decided.
    EngineResult<void> within(std::initializer_list<Operation> ops, std::string_view what) const;

    Engine* engine_;
    std::shared_ptr<BlobStore> store_;
    std::string name_;
    Operation op_;
};

class BlobService {
public:
    // The store of `engine`'s database as a whole, decided for `op` on the database.
    static std::expected<BlobService, Decision> open(const Caller& caller, Engine& engine, Operation op);

    // The buckets the caller may read, sorted by name.
    std::vector<std::string> buckets() const;
    // A bucket of this store, decided for `op` for the same caller.
    std::expected<BlobBucket, Decision> bucket(std::string name, Operation op) const;
    // Every bucket's lifecycle rules, for the server's own expiry pass (Delete).
    EngineResult<std::vector<base::Document>> all_lifecycle_rules() const;

private:
    BlobService(const Caller& caller, Engine& engine, std::shared_ptr<BlobStore> store, Operation op)
        : caller_(caller), engine_(&engine), store_(std::move(store)), op_(op) {}

    Caller caller_;
    Engine* engine_;
    std::shared_ptr<BlobStore> store_;
    Operation op_;
};

}  // namespace tavri::server::access
