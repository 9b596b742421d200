// The per-document step of a collection update: re-read, re-test when changed, apply the update
// (arrayFilters resolved) or the pipeline to a copy, recognise no-ops, raise `_version`, encode.
#include <map>
#include <string>
#include <utility>

#include "doc/collection/btree_collection_detail.h"
#include "doc/storage/btree_storage.h"
#include "doc/common/doc_codec.h"
#include "doc/common/document_path.h"
#include "doc/pipeline/pipeline_update.h"
#include "doc/index/query.h"
#include "doc/collection/update.h"

namespace tavri::update {
namespace {

using base::Document;
using ArrayFilterTable = std::map<std::string, Filter, std::less<>>;

EngineError invalid_step(std::string msg) { return EngineError::invalid_query(std::move(msg)); }

// Anything but an array gives an empty table, so a path naming an identifier then finds no entry.
// When two entries use the same identifier, the later one replaces the earlier.
std::expected<ArrayFilterTable, EngineError> build_array_filters(const Document& af) {
    ArrayFilterTable table;
    if (!af.is_array()) return table;
    for (const auto& el : af.as_array()) {
        if (!el.is_object()) return std::unexpected(invalid_step("arrayFilters entries must be documents"));
        if (el.as_object().empty()) return std::unexpected(invalid_step("empty arrayFilters entry"));
        std::optional<std::string> ident;
        for (const auto& [key, v] : el.as_object()) {
            // The identifier is the key up to its first dot: "e.qty" gives "e", and a key without
            // a dot is taken whole. {"e.a": 1, "f.b": 2} is refused for naming two.
            std::string id = key.substr(0, key.find('.'));
            if (ident && *ident != id) return std::unexpected(invalid_step("an arrayFilters entry must use a single identifier"));
            ident = std::move(id);
        }
        auto compiled = Filter::compile(el);
        if (!compiled) return std::unexpected(std::move(compiled.error()));
        // `ident` is set here, because an empty entry was refused above.
        table.insert_or_assign(*ident, std::move(*compiled));
    }
    return table;
}

// One partly resolved path. `value` points into the document being expanded, so that document must
// not change meanwhile; null means the path does not exist there.
struct Branch {
    std::string prefix;
    const Document* value = nullptr;
};

std::string extend(const std::string& prefix, std::string_view seg) {
    return prefix.empty() ? std::string(seg) : prefix + "." + std::string(seg);
}

// The concrete paths a path with positional segments names in `doc`.
std::expected<std::vector<std::string>, EngineError> expand_path(const Document& doc, std::string_view path,
                                                                 const ArrayFilterTable& table) {
    std::vector<Branch> branches{Branch{"", &doc}};
    bool first = true;
    for (std::string_view seg : document::split_path(path)) {
        std::vector<Branch> next;
        // Three characters is the shortest form, "$[]", which selects every element. "$[e]" has
        // four, and the substr below then takes one character, "e".
        const bool positional = seg.size() >= 3 && seg.starts_with("$[") && seg.ends_with("]");
        for (auto& b : branches) {
            if (positional) {
                // A positional segment over something that is no array names nothing, so the
                // branch ends without an error.
                if (!b.value || !b.value->is_array()) continue;
                std::string_view ident = seg.substr(2, seg.size() - 3);
                const Filter* f = nullptr;
                if (!ident.empty()) {
                    auto it = table.find(ident);
                    if (it == table.end())
                        return std::unexpected(invalid_step("no arrayFilters entry for identifier '" + std::string(ident) + "'"));
                    f = &it->second;
                }
                const auto& arr = b.value->as_array();
                for (size_t i = 0; i < arr.size(); ++i) {
                    if (f) {
                        base::Object probe;
                        // The filter was compiled with the identifier in its keys, so the element
                        // is wrapped under that name: for "e.qty" it is tested as {"e": element}.
                        probe.push_back_unchecked(std::string(ident), arr[i]);
                        if (!f->matches(Document(std::move(probe)))) continue;
                    }
                    // With two elements in `items`, "items.$[].qty" becomes items.0 and items.1
                    // here, and the next segment makes them items.0.qty and items.1.qty.
                    next.push_back(Branch{first ? std::to_string(i) : extend(b.prefix, std::to_string(i)), &arr[i]});
                }
            } else {
                // A missing field keeps its branch with a null value, so an update can still name
                // a field that is yet to be created.
                const Document* child = b.value && b.value->is_object() ? b.value->as_object().find(seg) : nullptr;
                next.push_back(Branch{first ? std::string(seg) : extend(b.prefix, seg), child});
            }
        }
        branches = std::move(next);
        first = false;
    }
    std::vector<std::string> out;
    for (auto& b : branches) out.push_back(std::move(b.prefix));
    return out;
}

// The update with every positional path replaced by the concrete paths it names.
std::expected<Document, EngineError> rewrite_update(const Document& update, const Document& doc,
                                                    const ArrayFilterTable& table) {
    if (!update.is_object()) return std::unexpected(invalid_step("update must be an object"));
    base::Object out;
    for (const auto& [op, spec] : update.as_object()) {
        if (!spec.is_object()) {
            // An operator whose argument is no object has no paths to expand and is passed on for
            // apply_update to judge.
            out.insert_or_assign(op, spec);
            continue;
        }
        base::Object paths;
        for (const auto& [path, value] : spec.as_object()) {
            if (path.find("$[") == std::string::npos) {
                paths.insert_or_assign(path, value);
                continue;
            }
            auto concrete = expand_path(doc, path, table);
            if (!concrete) return std::unexpected(std::move(concrete.error()));
            // Each concrete path receives its own copy of the value.
            for (auto& c : *concrete) paths.insert_or_assign(std::move(c), value);
        }
        // An operator whose paths all expanded to nothing is left out, so the rewritten update can
        // be an empty object.
        if (!paths.empty()) out.insert_or_assign(op, Document(std::move(paths)));
    }
    return Document(std::move(out));
}

StepResult error_result(EngineError e) {
    StepResult r;
    r.kind = StepResult::Kind::Error;
    r.error = std::move(e);
    return r;
}

}  // namespace

// May run on several pool threads at once, so it keeps its work in locals and a returned result
// and leaves the writing to update_locked.
StepResult apply_to_matched(const UpdateContext& ctx, const MatchRecord& record) {
    StepResult skipped;
    auto current = ctx.store->get_payload(record.doc_id);
    if (!current) return skipped;

    std::shared_ptr<const Document> previous;
    // Equal bytes mean the match still stands, and a document carried along with it can be used
    // without decoding.
    if (*current != record.payload) {
        // Changed since it matched: it must still match, and is updated from its current version.
        auto decoded = doc_codec::decode(*current);
        if (!decoded) return error_result(std::move(decoded.error()));
        // This also covers records accepted through an index without a test of the document.
        if (!ctx.filter->matches(*decoded)) return skipped;
        previous = std::make_shared<const Document>(std::move(*decoded));
    } else if (record.document) {
        previous = record.document;
    } else {
        auto decoded = doc_codec::decode(record.payload);
        if (!decoded) return error_result(std::move(decoded.error()));
        previous = std::make_shared<const Document>(std::move(*decoded));
    }

    // `previous` may be shared with other readers, so the update works on a copy.
    Document working = *previous;
    if (ctx.pipeline) {
        auto r = pipeline::apply_update_pipeline(working, *ctx.update);
        if (!r) return error_result(std::move(r.error()));
    } else if (!ctx.array_filters) {
        auto r = apply_update(working, *ctx.update);
        if (!r) return error_result(std::move(r.error()));
    } else {
        // Positional paths depend on the array contents of this document, so the rewrite is done
        // per document and before any operator has changed it.
        auto table = build_array_filters(*ctx.array_filters);
        if (!table) return error_result(std::move(table.error()));
        auto rewritten = rewrite_update(*ctx.update, working, *table);
        if (!rewritten) return error_result(std::move(rewritten.error()));
        auto r = apply_update(working, *rewritten);
        if (!r) return error_result(std::move(r.error()));
    }
    // Applies to all three ways of updating, pipelines included.
    if (auto same_id = check_id_unchanged(*previous, working); !same_id)
        return error_result(std::move(same_id.error()));

    StepResult result;
    result.doc_id = record.doc_id;
    // Compared before the version is raised; afterwards a no-op could no longer be told from a
    // change. Setting a field to the value it already has ends here, with nothing encoded or
    // logged.
    if (document::json_equal(working, *previous)) {
        result.kind = StepResult::Kind::Unchanged;
        return result;
    }
    // The version follows from the previous document, so a `_version` written by the update itself
    // is overwritten. It is set before encoding so that the payload carries it.
    if (working.is_object())
        working.as_object().insert_or_assign("_version",
                                             Document::unsigned_integer(btree_collection::next_version_of(*previous)));
    auto payload = doc_codec::encode(working);
    if (!payload) return error_result(std::move(payload.error()));
    result.kind = StepResult::Kind::Changed;
    result.payload = std::move(*payload);
    doc_codec::to_stored_form(working);  // the new version as a read of it answers
    result.new_document = std::make_shared<const Document>(std::move(working));
    // Kept for update_locked, which needs the old version to move index entries and to log it
    // again if the store refuses the new one.
    result.previous_document = std::move(previous);
    return result;
}

}  // namespace tavri::update
