// The blob store of one database as the native port reaches it: buckets, objects, the text
// extracted from an object and the object full-text index. Every operation is decided for the
// caller on the bucket it names before the store is touched (reading, creating a bucket,
// writing and deleting objects, dropping a bucket), as the S3 door decides its operations; a
// search over every bucket answers only from the buckets the caller may read. The native object
// commands hold nothing but this handle.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/document.h"
#include "server/src/access/caller.h"
#include "server/src/access/decide.h"

namespace tavri {
class Engine;
class BlobStore;
}  // namespace tavri

namespace tavri::server::access {

class NativeBuckets {
  public:
    // The text is the native error reply's: the layer's refusal or the store's error.
    template <typename T>
    using Result = std::expected<T, std::string>;

    NativeBuckets(Caller caller, std::shared_ptr<Engine> engine);

    // Whether the database has an object store (the object commands need one; search does not).
    bool has_store() const { return store_ != nullptr; }

    // Objects ranked by their extracted text, in `bucket` or in every bucket the caller may read;
    // `highlight` is the request's "highlight" member.
    Result<std::vector<base::Document>> search(const std::optional<std::string>& bucket,
                                               std::string_view query, uint64_t limit,
                                               const base::Document* highlight) const;
    // The extraction workers' state: queue depth, each worker's job, the recent outcomes.
    base::Document extraction_status() const;

    // The buckets the caller may read.
    std::vector<std::string> list_buckets() const;
    Result<void> create_bucket(const std::string& bucket) const;
    Result<void> delete_bucket(const std::string& bucket) const;
    // Estimated bytes of the bucket's indexed text.
    Result<uint64_t> indexed_bytes(const std::string& bucket) const;

    // Each object as its metadata document.
    Result<std::vector<base::Document>> list_objects(const std::string& bucket,
                                                     const std::optional<std::string>& prefix,
                                                     std::optional<uint64_t> limit) const;
    Result<base::Document> put_object(const std::string& bucket, const std::string& key,
                                      std::string_view data, const std::string& content_type,
                                      std::map<std::string, std::string> metadata) const;
    // The contents and the metadata document.
    Result<std::pair<std::string, base::Document>> get_object(const std::string& bucket,
                                                              const std::string& key) const;
    Result<base::Document> head_object(const std::string& bucket, const std::string& key) const;
    Result<void> delete_object(const std::string& bucket, const std::string& key) const;
    // The object's text as its content type reads (nothing when the type yields none).
    Result<std::optional<std::string>> extract_text(const std::string& bucket, const std::string& key) const;

  private:
    Result<void> decided(const std::string& bucket, Operation op) const;

    Caller caller_;
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<BlobStore> store_;
};

}  // namespace tavri::server::access
