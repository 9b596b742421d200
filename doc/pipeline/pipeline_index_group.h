// Index-assisted grouping: `$group` answered from the collection's secondary indexes instead of
// hashing documents. The driver tries the single-field and the composite attempts before it
// reads any document; the stored-document runner tries the counting and folding forms over a
// fetched whole collection.
//
// Every attempt is a shortcut: it yields nothing whenever it cannot give exactly the groups the
// plain grouping over the same documents gives (same keys, same values), and the caller then
// takes the general road. In particular an index key that may stand for several stored values
// (a date, an array or object text, a large number) or a fold whose result depends on document
// order makes the attempt yield nothing. Missing and null group together, as everywhere.
//
// Callers: pipeline::run_pipeline and pipeline::run_stored_stages (doc/engine/pipeline_run.cpp). No
// attempt takes a lock: the caller holds the index set locks named below.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/document.h"
#include "doc/pipeline/pipeline_group.h"
#include "doc/index/query.h"

namespace tavri {
class MmapCompositeIndex;
class IndexPosting;
}

namespace tavri::pipeline {

using GroupDocs = std::vector<base::Document>;

// Pure count per key from the single-field index on the group path ($count and $sum of a
// number literal only). `doc_count` is the collection's document count. Field index set locked
// shared by the caller.
std::optional<GroupDocs> group_from_field_index(const FieldIndexTable& fields, const GroupId& id,
                                                const std::vector<Accumulator>& accs, uint64_t doc_count);

// Running totals of the single-field walk.
struct IndexCountTotals {
    uint64_t total = 0;
    std::vector<uint64_t> ids;                            // every id met, in walk order
    std::vector<std::pair<IndexValue, uint64_t>> counts;  // (key, id count) per non-empty entry
};
// Folds one entry: an empty posting is skipped.
void count_index_entry(const IndexValue& key, const std::vector<uint64_t>& posting, IndexCountTotals& totals);

// Grouping with $count, $sum, $avg, $min and $max from a composite index that covers the group
// field and every accumulated field, narrowed by the equalities and one range of the leading
// $match. Field and composite index sets locked shared by the caller.
std::optional<GroupDocs> group_from_composite_index(const FieldIndexTable& fields,
                                                    const std::vector<std::shared_ptr<MmapCompositeIndex>>& composites,
                                                    const std::optional<base::Document>& match, const GroupId& id,
                                                    const std::vector<Accumulator>& accs, uint64_t doc_count);

// Visits every distinct key of the composite index in ascending key order (only keys whose first
// component equals `first` when given) with its ids; the visitor answers false to stop.
void walk_composite_entries(const MmapCompositeIndex& index, const IndexValue* first,
                            const std::function<bool(const std::vector<IndexValue>&, const std::vector<uint64_t>&)>& visit);

// Appends {"_id": key, then one member per accumulator holding its finished state}.
void emit_group_document(base::Document key, std::vector<AccumulatorState> states, const std::vector<Accumulator>& accs,
                         GroupDocs& out);

// The runner's forms over a fetched whole collection `docs`: groups from the paged single-field
// index on the group path, counted from the postings or folded from the listed documents (the
// folding form needs the list in ascending `_id` order). Field index set locked shared by the
// caller.
std::optional<GroupDocs> group_from_stored_index(const GroupId& id, const std::vector<Accumulator>& accs,
                                                 const std::vector<std::shared_ptr<const base::Document>>& docs,
                                                 const FieldIndexTable& fields);

// The group key the plain grouping computes for documents stored under this index key, when the
// key stands for exactly one stored value: null, booleans, fractional floats and strings that are
// not the index text of a date, an array or an object. Integral numbers are not: the index keeps
// 1 and 1.0 under one key, the plain grouping keeps them apart.
std::optional<base::Document> exact_group_key(const IndexValue& key);

}  // namespace tavri::pipeline
