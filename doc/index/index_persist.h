// Index definitions and index snapshots of a collection.
//
// The ".idx" file holds the definitions of a collection's indexes (IndexMetadata, compact JSON);
// the ".fidx" and ".cidx" snapshots hold the field and composite indexes of collections that are
// not disk-first, under a "TAIX" header carrying the collection's identity and a CRC-32. At open,
// load_indexes restores every index from its file or snapshot when that can be trusted, else
// rebuilds it from the stored documents.
//
// The module knows nothing of the store: the store's open and flushes call it with the index
// sets, the collection's place and identity, and a walk over the stored documents.
//
// Callers: the collection store (its open, flush_index_files and persist_index_snapshots, which
// the engine's sync thread and shutdown and archive export call for each collection), the index
// creation paths (definitions and file names).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"
#include "doc/index/index_value.h"

namespace tavri {

class PagedFieldIndex;
class MmapCompositeIndex;
struct IndexLoadContext;
struct IndexSets;

// One index as the index list and the ".idx" file describe it.
struct IndexInfo {
    std::string name;
    std::string index_type;  // "field", "unique", "composite", "text", "vector", "geo", "ttl"
    std::vector<std::string> fields;
    bool unique = false;
    std::optional<uint64_t> dimension;
    std::optional<std::string> metric;
    std::optional<uint64_t> expire_after_seconds;

    base::Document to_json() const;
};

struct IndexMetadata {
    uint32_t version = 1;
    std::vector<IndexInfo> indexes;

    // The entries of the ".idx" file; no file gives an empty list. Unreadable: Io; anything
    // malformed: InvalidQuery "corrupt .idx file: ...".
    static EngineResult<std::vector<IndexInfo>> load(const std::string& path);
    // Parses the file text (same errors as load).
    static EngineResult<std::vector<IndexInfo>> parse(std::string_view text);
    // The compact JSON text of the file.
    std::string to_json_text() const;
    // Entries whose index_type is "text", in order.
    static std::vector<IndexInfo> text_indexes(const std::vector<IndexInfo>& entries);
};

namespace index_persist {

// Visits every stored document of the collection that decodes, decoded; the rebuilds' source.
using DocumentWalk = std::function<void(const std::function<void(base::Document)>& visit)>;

// Restores a store's indexes into `sets` at open (see the header comment); `documents` is walked
// at most once, and only when an index is rebuilt. Never fails the open: an index that cannot be
// restored from its file is rebuilt from the documents.
EngineResult<void> load_indexes(IndexSets& sets, const IndexLoadContext& ctx, const DocumentWalk& documents);
// Writes the disk-first side files (field, text, composite, geo); every error is dropped.
void flush_index_files(IndexSets& sets);

// Writes the ".fidx" snapshot of the collection `name` in `dir` and, when it is not disk-first,
// the ".cidx" one (removing a snapshot that has no index left), under the identity
// (document_count, next_id). Errors are dropped.
void persist_collection_indexes(IndexSets& sets, const std::filesystem::path& dir, const std::string& name,
                                bool disk_first, uint64_t document_count, uint64_t next_id);

// Header + payload through "{stem}.tmp", full flush, rename. Mode 0600.
std::expected<void, std::string> write_snapshot(const std::string& path, std::string_view payload,
                                                uint64_t document_count, uint64_t next_id);
// The payload of a snapshot whose header matches the identity and whose CRC holds; else nothing.
std::optional<std::string> check_header(std::string_view file, uint64_t document_count, uint64_t next_id);
void write_value(const IndexValue& v, std::string& out);
// Reads one tagged value at `pos` (advanced); an error for a short or malformed value.
std::expected<IndexValue, std::string> read_value(std::string_view in, size_t& pos);

// The field indexes of a snapshot that matches the identity, or nothing.
std::optional<std::vector<PagedFieldIndex>> load_field_index_snapshot(const std::string& path,
                                                                      uint64_t document_count, uint64_t next_id);
// The snapshot payload of field indexes (paged form; map-form indexes with no keys).
std::string field_snapshot_payload(const std::vector<const PagedFieldIndex*>& indexes);

// The file of an index named by the collection and a field path or index name:
// dir / (collection + "." + escaped name + ext). Path separators, ".." and control characters of
// the name are escaped so that the file stays inside `dir`.
std::string index_file_path(const std::string& dir, std::string_view collection, std::string_view name,
                            std::string_view ext);

}  // namespace index_persist
}  // namespace tavri
