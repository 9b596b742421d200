#include "doc/collection/fts_text_search.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/common/doc_codec.h"
#include "doc/common/document_path.h"
#include "doc/fts/fts_search.h"
#include "doc/pipeline/pipeline_expr.h"
#include "doc/pipeline/pipeline_payload.h"
#include "doc/pipeline/pipeline_stage.h"
#include "doc/index/vector.h"

namespace tavri::fts {

namespace {

std::optional<uint64_t> unsigned_id(const base::Document& doc) {
    const auto* id = doc.is_object() ? doc.get("_id") : nullptr;
    if (!id) return std::nullopt;
    return pipeline::read_unsigned_option(*id);
}

}  // namespace

std::optional<HighlightOptions> parse_highlight(const base::Document* v) {
    if (!v) return std::nullopt;
    if (v->is_bool()) return v->as_bool() ? std::optional<HighlightOptions>(HighlightOptions{}) : std::nullopt;
    if (!v->is_object()) return std::nullopt;
    HighlightOptions o;
    if (const auto* s = v->get("snippet_chars"))
        if (auto n = pipeline::read_unsigned_option(*s)) o.snippet_chars = *n;
    if (const auto* m = v->get("max_snippets"))
        if (auto n = pipeline::read_unsigned_option(*m)) o.max_snippets = *n;
    return o;
}

namespace {

// What the index takes of one stored payload: its unsigned "_id" and the joined text of the
// indexed fields, read from the binary form without building the document (the same text as
// TextIndex::document_text of the decoded document).
struct PayloadText {
    std::optional<uint64_t> id;
    std::string text;
};

std::expected<PayloadText, EngineError> payload_text(const TextIndex& idx, std::string_view payload) {
    PayloadText out;
    if (!pipeline::is_binary_payload(payload) || !pipeline::binary_payload_valid(payload)) {
        auto doc = doc_codec::decode(payload);
        if (!doc) return std::unexpected(doc.error());
        out.id = unsigned_id(*doc);
        if (out.id) out.text = idx.document_text(*doc);
        return out;
    }
    auto id = pipeline::raw_member_at_path(payload, "_id");
    if (!id) return out;
    out.id = pipeline::read_unsigned_option(pipeline::raw_value_or_null(*id));
    if (!out.id) return out;
    bool first = true;
    auto add = [&](const pipeline::RawValue& v) {
        if (pipeline::raw_kind(v) != 1) return;
        if (!first) out.text.push_back(' ');
        out.text.append(v.data);
        first = false;
    };
    for (const auto& path : idx.fields()) {
        auto v = pipeline::raw_member_at_path(payload, path);
        if (!v) continue;
        if (pipeline::raw_kind(*v) == 1) add(*v);
        else pipeline::raw_for_each_element(*v, add);
    }
    return out;
}

}  // namespace

std::expected<TextIndex, EngineError> build_text_index(const BtreeStorage& store, std::vector<std::string> fields,
                                                       std::optional<std::string> file_path) {
    TextIndex idx(std::move(fields));
    if (file_path) idx.set_path(*file_path);
    std::optional<EngineError> failed;
    auto scanned = store.scan_payloads([&](uint64_t, std::string_view payload) -> EngineResult<bool> {
        auto t = payload_text(idx, payload);
        if (!t) {
            failed = t.error();
            return false;
        }
        if (!t->id) return true;
        idx.index_text(*t->id, t->text);
        if (idx.resident_doc_count() >= 200000) (void)idx.write_file();
        return true;
    });
    if (failed) return std::unexpected(*failed);
    if (!scanned) return std::unexpected(scanned.error());
    (void)idx.write_file();
    return idx;
}

std::expected<std::vector<base::Document>, EngineError> text_search(const BtreeStorage& store,
                                                                    const std::string& query, uint64_t limit,
                                                                    std::optional<HighlightOptions> highlight) {
    const IndexSets& sets = store.indexes();
    std::shared_lock lock(sets.text_lock);
    if (!sets.text)
        return std::unexpected(EngineError::invalid_query("no text index on this collection; create one with create_text_index"));
    const TextIndex& idx = *sets.text;
    bool snippets = highlight && highlight->snippet_chars > 0 && highlight->max_snippets > 0 && !idx.fields().empty();
    std::vector<base::Document> out;
    for (const auto& hit : search(idx, query, limit)) {
        auto doc = store.get_document_cloned(hit.doc_id);
        if (!doc) continue;
        if (!doc->is_object()) {
            out.push_back(std::move(*doc));
            continue;
        }
        base::Document score = std::isfinite(hit.score)
                                   ? base::Document::number_from_text(pipeline::shortest_double_text(hit.score))
                                   : base::Document();
        base::Object hl;
        if (snippets) {
            for (const auto& field : idx.fields()) {
                base::Array list;
                auto add = [&](const std::string& text) {
                    for (auto& s : build_snippets(text, query, highlight->snippet_chars, highlight->max_snippets))
                        list.emplace_back(std::move(s.text));
                };
                const base::Document* v = document::get_path(*doc, field);
                if (v && v->is_string()) add(v->as_string());
                else if (v && v->is_array())
                    for (const auto& e : v->as_array())
                        if (e.is_string()) add(e.as_string());
                if (!list.empty()) hl.insert_or_assign(field, base::Document(std::move(list)));
            }
        }
        doc->as_object().insert_or_assign("_score", std::move(score));
        if (!hl.empty()) doc->as_object().insert_or_assign("_highlights", base::Document(std::move(hl)));
        out.push_back(std::move(*doc));
    }
    return out;
}

std::expected<void, EngineError> vector_backfill_record(VectorIndex& index, std::string_view payload) {
    auto doc = doc_codec::decode(payload);
    if (!doc) return std::unexpected(doc.error());
    auto id = unsigned_id(*doc);
    if (!id) return {};
    (void)index.add(*id, *doc);
    return {};
}

void sort_vector_candidates(std::vector<VectorCandidate>& c) {
    auto less = [](const VectorCandidate& a, const VectorCandidate& b) { return a.distance < b.distance; };
    if (c.size() <= 20) {
        for (size_t i = 1; i < c.size(); ++i)
            for (size_t j = i; j > 0 && less(c[j], c[j - 1]); --j) std::swap(c[j], c[j - 1]);
    } else {
        // A strict weak order is needed here: NaN distances go last.
        auto key = [](float d) { return std::isnan(d) ? INFINITY : d; };
        std::stable_sort(c.begin(), c.end(),
                         [&](const VectorCandidate& a, const VectorCandidate& b) { return key(a.distance) < key(b.distance); });
    }
}

}  // namespace tavri::fts
