/*
 * Rewrites one document in place by running a list of single-key stages over it in order.
 * apply_update_pipeline picks a helper by stage name, and each helper checks its argument and
 * evaluates its expressions against the document as the previous stage left it before it writes
 * anything. A stage that fails therefore changes nothing itself, though earlier stages have
 * already taken effect. After each successful stage the `_id` saved at the start is put back, so
 * the helpers may drop or replace it. The array padding rule stands apart from this flow and
 * serves path writes.
 */
#include "doc/pipeline/pipeline_update.h"

#include <utility>
#include <vector>

#include "doc/common/document_path.h"
#include "doc/pipeline/pipeline_expr.h"

namespace tavri::pipeline {

namespace {

EngineError invalid_update(std::string msg) { return EngineError::invalid_query(std::move(msg)); }


// Swap removal: the last member takes the removed member's place.
void swap_remove(base::Object& obj, std::string_view key) {
    // Removing `a` from {a, b, c} leaves {c, b}: no members are shifted, but the order of the rest
    // can change.
    auto& m = obj.members();
    for (size_t i = 0; i < m.size(); ++i) {
        if (m[i].first == key) {
            // The size test avoids moving the last member onto itself when it is the one being
            // removed.
            if (i + 1 != m.size()) m[i] = std::move(m.back());
            m.pop_back();
            return;
        }
    }
}

// Writes through objects only; anything else on the way becomes an empty object.
void write_object_path(base::Document& doc, std::string_view path, base::Document value) {
    auto segs = document::split_path(path);
    base::Document* cur = &doc;
    for (size_t i = 0; i < segs.size(); ++i) {
        // Arrays are replaced as well: writing `a.b` into {a: [1]} gives {a: {b: value}}, and the
        // array is lost.
        if (!cur->is_object()) *cur = base::Document::object();
        auto& obj = cur->as_object();
        if (i + 1 == segs.size()) {
            obj.insert_or_assign(std::string(segs[i]), std::move(value));
            return;
        }
        base::Document* next = obj.find(segs[i]);
        if (!next) {
            // The unchecked append cannot create a duplicate, since find has just missed this key.
            // The pointer is taken after the append because growing the member list may move its
            // elements.
            obj.push_back_unchecked(std::string(segs[i]), base::Document::object());
            next = &obj.members().back().second;
        }
        cur = next;
    }
}

// Walks to the parent of the last segment and removes the member there. A missing step or a
// non-object on the way ends the walk silently, so `a.0` leaves an array at `a` untouched.
void unset_path(base::Document& doc, std::string_view path) {
    auto segs = document::split_path(path);
    base::Document* cur = &doc;
    for (size_t i = 0; i + 1 < segs.size(); ++i) {
        if (!cur->is_object()) return;
        cur = cur->as_object().find(segs[i]);
        if (!cur) return;
    }
    if (cur->is_object()) swap_remove(cur->as_object(), segs.back());
}

// true, or an integer literal other than zero.
bool is_truthy_flag(const base::Document& v) {
    if (v.is_bool()) return v.as_bool();
    if (!v.is_number()) return false;
    // Works on the literal's text, so the spelling matters: `1` and `-2` are true, while `1.0` and
    // `1e0` are false because of the characters that are not digits. An integer that as_i64 cannot
    // read is false too.
    std::string_view t = v.number_text();
    size_t k = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    if (k >= t.size()) return false;
    bool nonzero = false;
    for (size_t i = k; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        if (t[i] != '0') nonzero = true;
    }
    return nonzero && v.as_i64().has_value();
}

// Decides whether a $project member switches the stage to inclusion. Strings and objects are
// computed fields and do so; arrays and null do not, although run_project still evaluates them.
bool counts_inclusive(const base::Document& v) {
    return is_truthy_flag(v) || v.is_string() || v.is_object();
}

std::expected<void, EngineError> run_set(base::Document& doc, std::string_view name, const base::Document& arg) {
    if (!arg.is_object()) return std::unexpected(invalid_update(std::string(name) + " requires an object"));
    // All values are computed before the first write, so members cannot see each other's results.
    // On {a: 1, b: 2}, {a: "$b", b: "$a"} swaps the two and gives {a: 2, b: 1}.
    std::vector<std::pair<std::string_view, base::Document>> values;
    values.reserve(arg.as_object().size());
    for (const auto& [key, spec] : arg.as_object()) {
        auto e = compile_expression(spec);
        if (!e) return std::unexpected(e.error());
        values.emplace_back(key, eval_expression(*e, doc));
    }
    for (auto& [key, value] : values) write_object_path(doc, key, std::move(value));
    return {};
}

std::expected<void, EngineError> run_unset(base::Document& doc, const base::Document& arg) {
    // Paths are collected and type-checked first, so a bad entry late in the array refuses the
    // stage before anything is removed.
    std::vector<std::string_view> paths;
    if (arg.is_string()) {
        paths.push_back(arg.as_string());
    } else if (arg.is_array()) {
        for (const auto& p : arg.as_array()) {
            if (!p.is_string()) return std::unexpected(invalid_update("$unset paths must be strings"));
            paths.push_back(p.as_string());
        }
    } else {
        return std::unexpected(invalid_update("$unset requires a string or array of strings"));
    }
    for (auto p : paths) unset_path(doc, p);
    return {};
}

std::expected<void, EngineError> run_project(base::Document& doc, const base::Document& spec) {
    if (!spec.is_object()) return std::unexpected(invalid_update("$project requires an object"));
    const auto& so = spec.as_object();
    // The mode must be known before any member is copied: {a: 1} keeps only `a` and `_id`, while
    // {a: 0} keeps everything but `a`. `_id` has no say in the mode.
    bool inclusion = false;
    for (const auto& [k, v] : so)
        if (k != "_id" && counts_inclusive(v)) inclusion = true;

    base::Object out;
    if (doc.is_object()) {
        for (const auto& [k, v] : doc.as_object()) {
            const base::Document* s = so.find(k);
            bool keep;
            // An `_id` dropped here returns in apply_update_pipeline if the document had one when
            // the pipeline began.
            if (k == "_id") keep = !s || is_truthy_flag(*s);
            else if (inclusion) keep = s && is_truthy_flag(*s);
            else keep = !s;
            if (keep) out.push_back_unchecked(k, v);
        }
    }
    // Computed values read the document as it was before this stage.
    std::vector<std::pair<std::string_view, base::Document>> computed;
    for (const auto& [k, v] : so) {
        // Plain flags were settled by the copy above; what remains is an expression. Its old value
        // was not copied, so the computed member lands after the kept ones.
        if (k == "_id" || v.is_bool() || v.is_number()) continue;
        auto e = compile_expression(v);
        if (!e) return std::unexpected(e.error());
        computed.emplace_back(k, eval_expression(*e, doc));
    }
    for (auto& [k, v] : computed) out.insert_or_assign(std::string(k), std::move(v));
    // The document is replaced only now, because the expressions above still had to read its full
    // content.
    doc = base::Document(std::move(out));
    return {};
}

std::expected<void, EngineError> replace_root(base::Document& doc, const base::Document& spec) {
    auto e = compile_expression(spec);
    if (!e) return std::unexpected(e.error());
    // The result is held apart from the document, so a value that is not an object is refused with
    // the old root intact.
    base::Document v = eval_expression(*e, doc);
    if (!v.is_object()) return std::unexpected(invalid_update("$replaceRoot newRoot must evaluate to a document"));
    doc = std::move(v);
    return {};
}

}  // namespace

std::expected<void, std::string> pad_array_for_index(base::Array& array, uint64_t index, std::string_view path) {
    if (index < array.size()) return {};
    // The write adds index - size + 1 elements. Comparing against the limit minus one avoids
    // computing index + 1, which would wrap for the largest index, and the early return above
    // keeps the subtraction from going negative. For an empty array, index 1499999 is accepted and
    // 1500000 is refused.
    if (index - array.size() > kMaxArrayPad - 1)
        return std::unexpected("cannot write '" + std::string(path) + "': index " + std::to_string(index) +
                               " would pad the array past " + std::to_string(kMaxArrayPad) + " elements");
    array.resize(static_cast<size_t>(index) + 1);
    return {};
}

std::expected<void, EngineError> apply_update_pipeline(base::Document& doc, const base::Document& pipeline) {
    if (!pipeline.is_array()) return std::unexpected(invalid_update("pipeline update must be an array"));
    // A copy rather than a pointer, because stages may replace the whole document. It stays empty
    // when there was no `_id`, and then a stage may set one freely.
    std::optional<base::Document> saved_id;
    if (const auto* id = doc.get("_id")) saved_id = *id;
    for (const auto& stage : pipeline.as_array()) {
        if (!stage.is_object() || stage.as_object().size() != 1)
            return std::unexpected(invalid_update("each update pipeline stage must be a single-key object"));
        const auto& [name, arg] = stage.as_object().members().front();
        std::expected<void, EngineError> r;
        if (name == "$set" || name == "$addFields") {
            r = run_set(doc, name, arg);
        } else if (name == "$unset") {
            r = run_unset(doc, arg);
        } else if (name == "$project") {
            r = run_project(doc, arg);
        } else if (name == "$replaceRoot") {
            const auto* root = arg.is_object() ? arg.get("newRoot") : nullptr;
            if (!root) return std::unexpected(invalid_update("$replaceRoot requires newRoot"));
            r = replace_root(doc, *root);
        } else if (name == "$replaceWith") {
            r = replace_root(doc, arg);
        } else {
            return std::unexpected(invalid_update("stage " + name + " is not allowed in an update pipeline"));
        }
        // Returning before the restore is fine: a failed stage changed nothing, so `_id` is still
        // as the previous round left it.
        if (!r) return r;
        if (saved_id && doc.is_object()) doc.as_object().insert_or_assign("_id", *saved_id);
    }
    return {};
}

}  // namespace tavri::pipeline
