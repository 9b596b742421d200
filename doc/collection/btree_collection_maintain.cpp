// Secondary-index maintenance of the write paths: a new document into every index, and an
// updated document into the indexes its update touched.
#include <mutex>
#include <shared_mutex>

#include "doc/collection/btree_collection_detail.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/common/document_path.h"
#include "doc/index/paged_field_index.h"

namespace tavri::btree_collection {

// Puts one new document into the field, composite, text, vector and geo indexes in turn. The field
// loop takes no lock: the insert path already holds field_lock exclusively, while each other
// family is locked just for its own step.
void index_inserted(BtreeStorage& store, uint64_t id, const base::Document& doc) {
    auto& ix = store.indexes();
    for (auto& [key, index] : ix.field) {
        if (index.is_paged()) {
            // A paged index gets no entry for a document without the field, which is why an
            // ordered find has to look for such documents separately.
            if (const base::Document* v = document::get_path(doc, index.field_path()))
                index.insert(IndexValue::from_json(*v), id);
        } else {
            index.insert_document(id, doc);
        }
    }
    {
        std::unique_lock lk(ix.composite_lock);
        composite_insert(ix, id, doc);
    }
    {
        std::unique_lock lk(ix.text_lock);
        if (ix.text) ix.text->index_document(id, doc);
    }
    {
        std::unique_lock lk(ix.vector_lock);
        vector_add(ix, id, doc);
    }
    {
        std::unique_lock lk(ix.geo_lock);
        for (auto& [field, gi] : ix.geo) gi.insert(id, document::get_path(doc, field));
    }
}

// Tells whether a write to the touched paths can change the value at `field`: the same path, a
// path below it or a path above it. The '.' test keeps siblings apart: touched "a.b" relates to
// "a" and to "a.b.c", but not to "a.bc".
bool TouchedPaths::relates(std::string_view field) const {
    if (all) return true;
    for (const auto& t : paths) {
        if (t == field) return true;
        if (t.size() > field.size() && t.compare(0, field.size(), field) == 0 && t[field.size()] == '.') return true;
        if (field.size() > t.size() && field.compare(0, t.size(), t) == 0 && field[t.size()] == '.') return true;
    }
    return false;
}

// Collects the paths an update may write, so that unaffected indexes can be skipped. {"$inc":
// {"a.b": 1}} gives "_version" and "a.b"; whatever cannot be reduced to paths sets `all`, which
// relates to every field.
TouchedPaths touched_paths(const base::Document& update) {
    TouchedPaths out;
    out.paths.push_back("_version");
    if (!update.is_object()) {
        out.all = true;
        return out;
    }
    static constexpr std::string_view kPathOps[] = {"$set",  "$inc",  "$mul",   "$min",      "$max",        "$pop",
                                                    "$push", "$pull", "$unset", "$addToSet", "$currentDate"};
    for (const auto& [op, spec] : update.as_object()) {
        bool path_op = false;
        for (auto k : kPathOps) path_op = path_op || k == op;
        if ((path_op || op == "$rename") && spec.is_object()) {
            for (const auto& [path, arg] : spec.as_object()) out.paths.push_back(path);
            // A rename changes two places, so the target names count as touched along with the
            // sources.
            if (op == "$rename") {
                for (const auto& [path, arg] : spec.as_object())
                    if (arg.is_string()) out.paths.push_back(arg.as_string());
            }
            continue;
        }
        // Reached by a plain field, an operator not listed above or one whose argument is not an
        // object.
        out.all = true;
        return out;
    }
    return out;
}

void index_updated(BtreeStorage& store, uint64_t id, const base::Document& prev, const base::Document& next,
                   const TouchedPaths& touched) {
    auto& ix = store.indexes();
    for (auto& [key, index] : ix.field) {
        if (!touched.relates(index.field_path())) continue;
        const base::Document* a = document::get_path(prev, index.field_path());
        const base::Document* b = document::get_path(next, index.field_path());
        if (!a && !b) continue;
        if (a && b && document::json_equal(*a, *b)) continue;
        // The old entry is removed using `prev`, before the new value goes in. If `next` lacks the
        // field, a paged index ends up without an entry for this id.
        index.remove_document(id, prev);
        if (index.is_paged()) {
            if (b) index.insert(IndexValue::from_json(*b), id);
        } else {
            index.insert_document(id, next);
        }
    }
    composite_update(ix, id, prev, next, touched);
    // The text, vector and geo steps do not consult `touched`; they run on every update.
    if (ix.text) ix.text->index_document(id, next);
    vector_replace(ix, id, next);
    {
        std::unique_lock lk(ix.geo_lock);
        for (auto& [field, gi] : ix.geo) gi.insert(id, document::get_path(next, field));
    }
}

}  // namespace tavri::btree_collection
