/*
 * Carries out the native port's document commands for one caller, usually on one collection. A
 * handle begins with a role decision in admit(); data commands then ask judged(), which may hand
 * back a rule to apply, or decided(), which refuses such a rule because the engine call behind it
 * cannot apply one. Writes under rules find and check the matching documents first, then give the
 * engine a filter narrowed to their _id values. Refusals and engine errors travel in the same
 * Failure type. The static functions at the end take an engine directly and serve the connection
 * itself.
 */
#include "server/src/access/native_docs.h"

#include <mutex>

#include "server/src/access/documents.h"
#include "server/src/access/expression.h"
#include "server/src/access/read_gate.h"
#include "server/src/access/rule_store.h"
#include "doc/collection/btree_collection.h"
#include "doc/collection/update.h"
#include "doc/collection/fts_text_search.h"
#include "doc/engine/engine.h"
#include "doc/engine/pipeline_run.h"
#include "doc/index/index_persist.h"
#include "doc/index/vector.h"
#include "doc/pipeline/pipeline_stage.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/read_snapshot.h"

namespace tavri::server::access {

namespace {

using NativeFailure = NativeDocs::Failure;

// The native door answers a refusal as its other refusals: "permission denied: " and the text.
NativeFailure native_refusal(const Decision& d) {
    return NativeFailure{std::nullopt, "permission denied: " + d.text};
}

// Turns an engine result into the door's: an error goes into the Failure's engine slot with empty
// text, a value is moved out. The void case is split off at compile time because
// std::expected<void, E> has no value to move.
template <typename T>
NativeDocs::Result<T> native_from_engine(std::expected<T, EngineError> r) {
    if (!r) return std::unexpected(NativeFailure{std::move(r.error()), {}});
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

// With an engine, the collection's rules are asked as a whole: a road that reaches them only
// through this decision applies no rule row by row. Without one, the role table and the
// system-collection rule alone (the prelude's early answer, before the database is open).
Decision native_collection_decision(const Caller& caller, Engine* engine, std::string_view name, Operation op) {
    return engine ? decide_whole(caller, engine, Object::Collection, name, op)
                  : decide(caller, nullptr, Object::Collection, name, op);
}

// What a pipeline reads besides its own collection, and where its $out writes.
Decision native_pipeline_decision(const Caller& caller, Engine* engine, const base::Document& pipeline) {
    // A pipeline that is not an array names no collections, so there is nothing to decide and it
    // is not refused here.
    if (!pipeline.is_array()) return Decision{};
    // Rows of a foreign collection flow into the pipeline without passing readable(), so with an
    // engine given a row rule on one of them refuses the whole pipeline.
    for (const auto& from : pipeline::foreign_collections(pipeline))
        if (auto d = native_collection_decision(caller, engine, from, Operation::Read); d.refused()) return d;
    if (auto target = pipeline::out_target(pipeline)) {
        if (auto d = native_collection_decision(caller, engine, *target, Operation::Insert); d.refused()) return d;
        // Limits can be looked up only with an engine, so the role-only pass made by admit()
        // leaves this test to decided_pipeline().
        if (engine && rules::out_is_rate_limited(*engine, *target, caller.identity()))
            return refused(403, "access denied: '" + *target + "' limits its creates, which a pipeline's $out cannot count");
    }
    return Decision{};
}

// A rate limit is not worded as a denied permission: status 429 with retry_after 5 gives the
// decision's text followed by " (retry after 5 s)". Other refusals take the usual form.
NativeFailure native_document_refusal(const Decision& d) {
    if (d.status == 429)
        return NativeFailure{std::nullopt, d.text + " (retry after " + std::to_string(d.retry_after) + " s)"};
    return native_refusal(d);
}

// The filter narrowed to the documents whose rule was checked, so a document that comes to match
// between the check and the write is never written unchecked.
base::Document native_checked_filter(const base::Document& filter, const std::vector<base::Document>& checked) {
    // With checked documents of _id 7 and 9, the result requires both the caller's filter and an
    // _id among 7 and 9. Keeping the original filter matters too: a checked document that has
    // stopped matching is not written. With nothing checked the _id list is empty, so no document
    // qualifies.
    base::Array ids;
    for (const auto& d : checked)
        if (const base::Document* id = d.get("_id")) ids.push_back(*id);
    base::Array both;
    both.push_back(filter);
    both.push_back(documents::in_filter("_id", std::move(ids)));
    return documents::one_field_document("$and", base::Document(std::move(both)));
}

// Translates a page into the engine's options. Sort keys keep their order, since the first key
// decides before the second; a missing sort, skip or limit stays unset.
btree_collection::FindOptions native_find_options(const NativeDocs::FindPage& page) {
    btree_collection::FindOptions o;
    o.skip = page.skip;
    o.limit = page.limit;
    if (page.sort) {
        std::vector<btree_collection::SortKey> keys;
        keys.reserve(page.sort->size());
        for (const auto& [field, descending] : *page.sort) keys.push_back({field, descending});
        o.sort = std::move(keys);
    }
    return o;
}

}  // namespace

// Decides the command's collection first and then the collections its pipeline touches, returning
// the first refusal. A null engine means the role-only answer. A request that is not an object, or
// that names neither a collection nor a pipeline, passes here.
Decision NativeDocs::decide_command(const Caller& caller, const std::optional<std::string>& collection,
                                    Operation op, const base::Document& request, Engine* engine) {
    if (!request.is_object()) return Decision{};
    if (collection) {
        // The command's own collection under its rules: a rule the handle applies per document
        // or row is no refusal here.
        Decision d = engine ? decide(caller, engine, Object::Collection, *collection, op)
                            : native_collection_decision(caller, nullptr, *collection, op);
        if (d.refused()) return d;
    }
    if (const auto* p = request.get("pipeline"))
        if (auto d = native_pipeline_decision(caller, engine, *p); d.refused()) return d;
    return Decision{};
}

// Creates a handle after the role-only decision, as the null engine shows. The collection's rules
// are not asked yet; judged() does that when a command runs. The admitted operation is stored so
// that judged() need not decide the role for it again.
std::expected<NativeDocs, Decision> NativeDocs::admit(const Caller& caller, std::shared_ptr<Engine> engine,
                                                      std::optional<std::string> collection, Operation op,
                                                      const base::Document& request) {
    if (auto d = decide_command(caller, collection, op, request, nullptr); d.refused())
        return std::unexpected(std::move(d));
    return NativeDocs(caller, std::move(engine), std::move(collection), op);
}

// A handle for another collection with the same caller and engine. It gets its own role decision,
// and the name is copied because the handle outlives the view.
NativeDocs::Result<NativeDocs> NativeDocs::other(std::string_view collection, Operation op) const {
    if (auto d = native_collection_decision(caller_, nullptr, collection, op); d.refused())
        return std::unexpected(native_refusal(d));
    return NativeDocs(caller_, engine_, std::string(collection), op);
}

// Rules are applied to accounts that are not administrators. For other callers the role decision
// is the whole answer, and the write methods below skip their per-document checks.
bool NativeDocs::bound_by_rules() const {
    return caller_.kind == Caller::Kind::Account && !caller_.is_admin();
}

// The decision for one operation on the handle's collection. A refusal becomes a Failure, so a
// returned Decision is a permission that may still carry a row filter or a per-document rule; the
// calling method must apply it or use decided() instead. A success also guarantees that
// collection_ is set, which later code relies on when it dereferences it.
NativeDocs::Result<Decision> NativeDocs::judged(Operation op) const {
    if (!collection_) return std::unexpected(NativeFailure{std::nullopt, "missing 'collection'"});
    if (!bound_by_rules()) {
        // For callers not bound by rules, the admitted operation and reads go through without a
        // second role decision. A handle admitted for Update that is asked to Insert, as an upsert
        // does, is decided anew.
        if (op != op_ && op != Operation::Read)
            if (auto d = native_collection_decision(caller_, nullptr, *collection_, op); d.refused())
                return std::unexpected(native_refusal(d));
        return Decision{};
    }
    // Callers bound by rules are decided with the engine on each call, so the rules in force now
    // count, not those at admission.
    Decision d = decide(caller_, engine_.get(), Object::Collection, *collection_, op);
    if (d.refused()) return std::unexpected(native_refusal(d));
    return d;
}

// For commands whose engine call works on the collection as a whole: a row filter or a
// per-document rule, which judged() would hand back, is a refusal here. The returned view points
// into this handle's collection_, so it must not outlive the handle.
NativeDocs::Result<std::string_view> NativeDocs::decided(Operation op) const {
    auto d = judged(op);
    if (!d) return std::unexpected(d.error());
    if (d->kind == Decision::Kind::RowFilter)
        return std::unexpected(native_refusal(refused(
            403, "access denied: a row-level read rule cannot be applied to this command, so the read is refused")));
    if (d->kind == Decision::Kind::PerDocument)
        return std::unexpected(native_refusal(
            refused(403, "access denied: '" + *collection_ + "' has a per-document " +
                             std::string(operation_name(op)) + " rule, which this command cannot apply")));
    return std::string_view(*collection_);
}

// Like judged() for a caller without rules, but for everyone: the collection's rules are not
// consulted. The returned view points into the handle, as with decided().
NativeDocs::Result<std::string_view> NativeDocs::decided_by_role(Operation op) const {
    if (!collection_) return std::unexpected(NativeFailure{std::nullopt, "missing 'collection'"});
    if (op != op_ && op != Operation::Read)
        if (auto d = native_collection_decision(caller_, nullptr, *collection_, op); d.refused())
            return std::unexpected(native_refusal(d));
    return std::string_view(*collection_);
}

// Loads the rules anew on each call, and reports none for callers who are not bound by them. The
// write methods use it to choose between passing the filter straight through and checking
// documents first.
bool NativeDocs::has_rules() const {
    return bound_by_rules() && collection_ && rules::load_rules(*engine_, *collection_).has_value();
}

// A decision without a row filter lets the document through. Otherwise the rule is evaluated with
// this document and no new one, and a rule that comes out false, as one nested too deeply does,
// hides it.
bool NativeDocs::readable(const Decision& read, const base::Document& doc) const {
    return read.kind != Decision::Kind::RowFilter || rules::evaluate_rule(read.rule, caller_.identity(), &doc, nullptr);
}

// Checks one document: an insert passes only new_doc, a delete only doc, and an update both the
// stored and the changed version. It dereferences collection_, so judged() must have succeeded
// before.
NativeDocs::Result<void> NativeDocs::document_allowed(Operation op, const base::Document* doc,
                                                      const base::Document* new_doc) const {
    Decision d = decide_document(caller_, *engine_, *collection_, op, doc, new_doc);
    if (d.refused()) return std::unexpected(native_document_refusal(d));
    return {};
}

// Fetches the documents a write would touch and checks them one after another, stopping at the
// first refusal. Since nothing has been written yet, one forbidden document among many stops the
// whole command. The checked documents are returned so that the caller can narrow its filter to
// them.
NativeDocs::Result<std::vector<base::Document>> NativeDocs::matching_checked(const base::Document& filter,
                                                                             std::optional<uint64_t> limit,
                                                                             Operation op,
                                                                             const base::Document* change) const {
    btree_collection::FindOptions o;
    o.limit = limit;
    auto matching = engine_->find_json(*collection_, filter, o);
    if (!matching) return std::unexpected(NativeFailure{std::move(matching.error()), {}});
    for (const auto& d : *matching) {
        if (change) {
            // The rule sees the document as the update leaves it.
            base::Document after = d;
            // The update is applied to a copy, so `d` still shows the rule the stored state. An
            // update that cannot be applied fails here with the engine's own error, before
            // anything is written.
            if (auto applied = update::apply_update(after, *change); !applied)
                return std::unexpected(NativeFailure{std::move(applied.error()), {}});
            if (auto ok = document_allowed(op, &d, &after); !ok) return std::unexpected(ok.error());
        } else if (auto ok = document_allowed(op, &d, nullptr); !ok) {
            // Reached without a change document: for deletes, and for updates with array filters,
            // whose result is not worked out here.
            return std::unexpected(ok.error());
        }
    }
    return std::move(*matching);
}

// For callers not bound by rules the engine pointer is null, which reduces the check of foreign
// and $out collections to the role decision.
NativeDocs::Result<void> NativeDocs::decided_pipeline(const base::Document& pipeline) const {
    Engine* rules_of = bound_by_rules() ? engine_.get() : nullptr;
    if (auto d = native_pipeline_decision(caller_, rules_of, pipeline); d.refused())
        return std::unexpected(native_refusal(d));
    return {};
}

// ---- reads

NativeDocs::Result<std::vector<std::shared_ptr<const base::Document>>> NativeDocs::find(
    const base::Document& filter, const FindPage& page) const {
    auto read = judged(Operation::Read);
    if (!read) return std::unexpected(read.error());
    if (read->whole()) return native_from_engine(engine_->find(*collection_, filter, native_find_options(page)));
    // Under a row rule the page is counted among the documents the caller may read.
    FindPage sorted{std::nullopt, std::nullopt, page.sort};
    // Skip and limit are withheld from the engine and applied in the loop below. With skip 1,
    // limit 2 and documents A to E, of which B and D are hidden, A uses up the skip and C and E
    // are returned; an engine-side page would have been B and C, leaving C alone.
    auto all = engine_->find(*collection_, filter, native_find_options(sorted));
    if (!all) return std::unexpected(NativeFailure{std::move(all.error()), {}});
    std::vector<std::shared_ptr<const base::Document>> out;
    uint64_t skip = page.skip.value_or(0);
    for (auto& d : *all) {
        // Tested before the document is looked at, so a limit of 0 returns nothing.
        if (page.limit && out.size() >= *page.limit) break;
        // Hidden documents are passed over before the skip is counted down, so they do not use it
        // up.
        if (!d || !readable(*read, *d)) continue;
        if (skip > 0) {
            --skip;
            continue;
        }
        out.push_back(std::move(d));
    }
    return out;
}

NativeDocs::Result<std::optional<std::vector<std::string>>> NativeDocs::find_encoded_fast(
    const base::Document& filter, const FindPage& page) const {
    auto read = judged(Operation::Read);
    if (!read) return std::unexpected(read.error());
    // Encoded straight from storage, no rule can see the documents: find() answers instead.
    if (!read->whole()) return std::optional<std::vector<std::string>>();
    // An empty optional from the engine passes through as success, the same answer as the one
    // given under a row rule.
    return native_from_engine(engine_->find_tavwire_fast(*collection_, filter, native_find_options(page)));
}

// Has three outcomes: a failure, an empty optional when no encoded body is available and find()
// has to serve the request, or the body with its document count.
NativeDocs::Result<std::optional<NativeDocs::EncodedBody>> NativeDocs::find_encoded_scan(
    const base::Document& filter, const FindPage& page) const {
    auto read = judged(Operation::Read);
    if (!read) return std::unexpected(read.error());
    if (!read->whole()) return std::optional<EncodedBody>();
    auto r = engine_->find_tavwire_scan(*collection_, filter, native_find_options(page));
    if (!r) return std::unexpected(NativeFailure{std::move(r.error()), {}});
    if (!*r) return std::optional<EncodedBody>();
    return std::optional<EncodedBody>(EncodedBody{(*r)->count, std::move((*r)->bytes)});
}

// Under a row rule the engine's own first match may be hidden, so all matches are fetched and the
// first readable one is returned. If none is readable the result is an empty optional, the same as
// for no match.
NativeDocs::Result<std::optional<base::Document>> NativeDocs::find_one(const base::Document& filter) const {
    auto read = judged(Operation::Read);
    if (!read) return std::unexpected(read.error());
    if (read->whole()) return native_from_engine(engine_->find_one(*collection_, filter));
    auto all = engine_->find_json(*collection_, filter, btree_collection::FindOptions{});
    if (!all) return std::unexpected(NativeFailure{std::move(all.error()), {}});
    for (auto& d : *all)
        if (readable(*read, d)) return std::optional<base::Document>(std::move(d));
    return std::optional<base::Document>();
}

NativeDocs::Result<uint64_t> NativeDocs::count(const base::Document& filter) const {
    auto read = judged(Operation::Read);
    if (!read) return std::unexpected(read.error());
    if (read->whole()) return native_from_engine(engine_->count(*collection_, filter));
    // Under a row rule the count goes through documents::count, which is given the caller; the
    // engine's own count has no knowledge of one.
    auto n = documents::count(caller_, *engine_, *collection_, filter);
    if (!n) return std::unexpected(NativeFailure{n.error().engine, "permission denied: " + n.error().message});
    return *n;
}

// The planned count comes from the engine with no chance to test documents, hence decided(): a row
// rule refuses the command instead of giving a number that includes hidden documents.
NativeDocs::Result<base::Document> NativeDocs::count_planned(const base::Document& filter) const {
    auto name = decided(Operation::Read);
    if (!name) return std::unexpected(name.error());
    return native_from_engine(engine_->count_planned(*name, filter));
}

NativeDocs::Result<base::Document> NativeDocs::explain(const base::Document& filter,
                                                       const FindPage& page) const {
    auto name = decided(Operation::Read);
    if (!name) return std::unexpected(name.error());
    return native_from_engine(engine_->explain(*name, filter, native_find_options(page)));
}

NativeDocs::Result<base::Document> NativeDocs::explain_aggregate(const base::Document& pipeline) const {
    auto name = decided(Operation::Read);
    if (!name) return std::unexpected(name.error());
    // Explaining a pipeline needs the same rights as running it, including those on foreign
    // collections and the $out target.
    if (auto p = decided_pipeline(pipeline); !p) return std::unexpected(p.error());
    return native_from_engine(engine_->explain_aggregate(*name, pipeline));
}

// Both decisions come before the engine runs: the first for the collection the pipeline starts
// from, the second for what it reads or writes elsewhere. Stages may group or reshape rows, so a
// row rule could not be applied to the output and decided() refuses it.
NativeDocs::Result<std::vector<base::Document>> NativeDocs::aggregate(const base::Document& pipeline) const {
    auto name = decided(Operation::Read);
    if (!name) return std::unexpected(name.error());
    if (auto p = decided_pipeline(pipeline); !p) return std::unexpected(p.error());
    return native_from_engine(engine_->aggregate(*name, pipeline));
}

// Runs a pipeline over documents supplied by the caller, so the handle's own collection is not
// judged. Stages can still reach other collections through the engine placed in the context, which
// is why the pipeline is decided before it runs. A malformed pipeline fails with its parse error
// first.
NativeDocs::Result<std::vector<base::Document>> NativeDocs::aggregate_documents(
    const base::Document& pipeline, std::vector<base::Document> docs) const {
    auto stages = pipeline::parse_pipeline(pipeline);
    if (!stages) return std::unexpected(NativeFailure{std::move(stages.error()), {}});
    if (auto p = decided_pipeline(pipeline); !p) return std::unexpected(p.error());
    pipeline::PipelineContext ctx;
    ctx.engine = engine_.get();
    return native_from_engine(pipeline::run_stages(*stages, 0, std::move(docs), ctx));
}

// ---- writes

// A collection with rules has every document of a write checked (and its rate limits counted)
// before the engine changes anything, as on every other door.

NativeDocs::Result<void> NativeDocs::decide_inserts(std::span<const base::Document> docs) const {
    // Decides the operation once for the batch and then, if the collection has rules, checks the
    // documents in order. A refusal of the third document returns before a single one is inserted.
    auto name = judged(Operation::Insert);
    if (!name) return std::unexpected(name.error());
    if (has_rules())
        for (const auto& d : docs)
            if (auto ok = document_allowed(Operation::Insert, nullptr, &d); !ok) return std::unexpected(ok.error());
    return {};
}

// Returns the filter the update must then use in place of the caller's. Without rules it is the
// same filter; with rules it is bound to the documents checked here, so running the update with
// the original would undo the check.
NativeDocs::Result<base::Document> NativeDocs::decide_update(const base::Document& filter,
                                                             const base::Document& update, bool multi,
                                                             const base::Document* array_filters) const {
    auto name = judged(Operation::Update);
    if (!name) return std::unexpected(name.error());
    if (!has_rules()) return filter;
    // With array filters the changed document is not computed, so a per-document update rule
    // refuses the command.
    if (array_filters)
        if (auto whole = decided(Operation::Update); !whole) return std::unexpected(whole.error());
    // Without multi one document is fetched and checked, and the narrowed filter then keeps the
    // update to that same document rather than another match.
    auto checked = matching_checked(filter, multi ? std::nullopt : std::optional<uint64_t>(1), Operation::Update,
                                    array_filters ? nullptr : &update);
    if (!checked) return std::unexpected(checked.error());
    return native_checked_filter(filter, *checked);
}

// As decide_update(), but the rule sees the stored document alone. With a limit of 2, two matches
// are checked and the returned filter admits no others.
NativeDocs::Result<base::Document> NativeDocs::decide_delete(const base::Document& filter,
                                                             std::optional<uint64_t> limit) const {
    auto name = judged(Operation::Delete);
    if (!name) return std::unexpected(name.error());
    if (!has_rules()) return filter;
    auto checked = matching_checked(filter, limit, Operation::Delete, nullptr);
    if (!checked) return std::unexpected(checked.error());
    return native_checked_filter(filter, *checked);
}

// The document is checked as a batch of one through a span over the parameter, so the check must
// finish before the document is moved into the engine.
NativeDocs::Result<uint64_t> NativeDocs::insert_one(base::Document doc) const {
    if (auto ok = decide_inserts(std::span<const base::Document>(&doc, 1)); !ok) return std::unexpected(ok.error());
    return native_from_engine(engine_->insert_one(*collection_, std::move(doc)));
}

NativeDocs::Result<std::vector<uint64_t>> NativeDocs::insert_many(std::vector<base::Document> docs) const {
    if (auto ok = decide_inserts(docs); !ok) return std::unexpected(ok.error());
    return native_from_engine(engine_->insert_many(*collection_, std::move(docs)));
}

NativeDocs::Result<NativeDocs::Written> NativeDocs::update(
    const base::Document& filter, const base::Document& update, bool multi, bool upsert,
    const std::optional<base::Document>& array_filters) const {
    auto name = judged(Operation::Update);
    if (!name) return std::unexpected(name.error());
    // An upsert may create a document, so the right to insert is required up front, even if the
    // filter turns out to match something.
    if (upsert)
        if (auto ins = judged(Operation::Insert); !ins) return std::unexpected(ins.error());
    base::Document target = filter;
    if (has_rules()) {
        if (array_filters) {
            // The documents as such an update leaves them are not known before it runs.
            if (auto whole = decided(Operation::Update); !whole) return std::unexpected(whole.error());
        }
        // The whole set is checked for a multi update, one document otherwise, before the engine
        // is called.
        auto checked = matching_checked(filter, multi ? std::nullopt : std::optional<uint64_t>(1),
                                        Operation::Update, array_filters ? nullptr : &update);
        if (!checked) return std::unexpected(checked.error());
        // Nothing matched, so the update would create a document. It is built here from the same
        // filter and update and checked as an insert; the engine then receives the caller's filter
        // unchanged and performs the upsert itself.
        if (checked->empty() && upsert) {
            auto seed = update::build_upsert_document(filter, update);
            if (!seed) return std::unexpected(NativeFailure{std::move(seed.error()), {}});
            if (auto ok = document_allowed(Operation::Insert, nullptr, &*seed); !ok)
                return std::unexpected(ok.error());
        } else {
            // Also taken when nothing matched and no upsert was asked for; the empty _id list then
            // makes the update match nothing.
            target = native_checked_filter(filter, *checked);
        }
    }
    auto r = engine_->update(*collection_, target, update, multi, upsert, array_filters);
    if (!r) return std::unexpected(NativeFailure{std::move(r.error()), {}});
    return Written{r->modified, r->upserted_id};
}

// Modifies one document at most, so a single match is checked against its changed form. Narrowing
// the filter to that _id keeps the engine from picking a different match for the write.
NativeDocs::Result<std::optional<base::Document>> NativeDocs::find_and_modify(
    const base::Document& filter, const base::Document& update) const {
    auto name = judged(Operation::Update);
    if (!name) return std::unexpected(name.error());
    base::Document target = filter;
    if (has_rules()) {
        auto checked = matching_checked(filter, 1, Operation::Update, &update);
        if (!checked) return std::unexpected(checked.error());
        target = native_checked_filter(filter, *checked);
    }
    return native_from_engine(engine_->find_and_modify(*collection_, target, update));
}

// The limit is used twice: to choose which documents are checked and again in the engine call,
// which works on the filter decide_delete() returned.
NativeDocs::Result<uint64_t> NativeDocs::delete_matching(const base::Document& filter,
                                                         std::optional<uint64_t> limit) const {
    auto target = decide_delete(filter, limit);
    if (!target) return std::unexpected(target.error());
    return native_from_engine(engine_->delete_matching(*collection_, *target, limit));
}

// ---- transactions

uint64_t NativeDocs::begin_transaction() const { return engine_->begin_transaction(); }

NativeDocs::Result<void> NativeDocs::commit_transaction(uint64_t tx) const {
    return native_from_engine(engine_->commit_transaction(tx));
}

// Taking the transaction out of the engine without committing it is the rollback.
NativeDocs::Result<void> NativeDocs::rollback_transaction(uint64_t tx) const {
    return native_from_engine(engine_->take_transaction(tx));
}

// The document is checked when it is added to the transaction, because commit_transaction() passes
// on nothing but the transaction's id and checks no rules.
NativeDocs::Result<uint64_t> NativeDocs::tx_insert(uint64_t tx, base::Document doc) const {
    auto name = judged(Operation::Insert);
    if (!name) return std::unexpected(name.error());
    if (has_rules())
        if (auto ok = document_allowed(Operation::Insert, nullptr, &doc); !ok) return std::unexpected(ok.error());
    return native_from_engine(engine_->tx_insert(tx, *collection_, std::move(doc)));
}

// Row rules refuse this read instead of filtering it, unlike find(): the result goes back without
// a pass through readable().
NativeDocs::Result<std::vector<base::Document>> NativeDocs::tx_find(uint64_t tx,
                                                                    const base::Document& filter) const {
    auto name = decided(Operation::Read);
    if (!name) return std::unexpected(name.error());
    return native_from_engine(engine_->tx_find(tx, *name, filter));
}

// Updates in a transaction are not run through matching_checked(), so a per-document update rule
// is a refusal. `multi` selects between changing all matches and changing one.
NativeDocs::Result<void> NativeDocs::tx_update(uint64_t tx, const base::Document& filter,
                                               const base::Document& update, bool multi) const {
    auto name = decided(Operation::Update);
    if (!name) return std::unexpected(name.error());
    return native_from_engine(multi ? engine_->tx_update(tx, *name, filter, update)
                                    : engine_->tx_update_one(tx, *name, filter, update));
}

// Refuses per-document delete rules for the same reason as tx_update(). Here the flag is reversed:
// `one` true means a single document.
NativeDocs::Result<void> NativeDocs::tx_delete(uint64_t tx, const base::Document& filter, bool one) const {
    auto name = decided(Operation::Delete);
    if (!name) return std::unexpected(name.error());
    return native_from_engine(one ? engine_->tx_delete_one(tx, *name, filter)
                                  : engine_->tx_delete(tx, *name, filter));
}

NativeDocs::Result<std::vector<base::Document>> NativeDocs::tx_find_for_update(
    uint64_t tx, const base::Document& filter, std::chrono::milliseconds lock_timeout) const {
    // Locking documents for the transaction's writes: a writer's act.
    auto name = decided(Operation::Update);
    if (!name) return std::unexpected(name.error());
    return native_from_engine(engine_->tx_find_for_update(tx, *name, filter, lock_timeout));
}

// ---- collections and indexes

std::vector<std::string> NativeDocs::list_collection_names() const {
    return engine_->list_collection_names();
}

// Creating a collection is decided as an insert into it. judged() is enough because no document is
// written, so a per-document insert rule does not stand in the way.
NativeDocs::Result<void> NativeDocs::create_collection() const {
    auto name = judged(Operation::Insert);
    if (!name) return std::unexpected(name.error());
    return native_from_engine(engine_->create_collection(*collection_));
}

NativeDocs::Result<void> NativeDocs::create_collection_with_options(const base::Document& json) const {
    auto name = judged(Operation::Insert);
    if (!name) return std::unexpected(name.error());
    // Options are parsed after the decision, so a caller without the right gets the refusal and
    // not a report on the options. Bad options fail here, before the engine is asked to create
    // anything.
    auto options = StorageOptions::from_json(json);
    if (!options) return std::unexpected(Failure{std::nullopt, "invalid 'options': " + options.error().message()});
    return native_from_engine(engine_->create_collection_with_options(*collection_, *options));
}

// Dropping is decided by role and not by the collection's rules, which speak about documents.
NativeDocs::Result<void> NativeDocs::drop_collection() const {
    auto name = decided_by_role(Operation::Drop);
    if (!name) return std::unexpected(name.error());
    return native_from_engine(engine_->drop_collection(*name));
}

// Compaction rewrites storage without changing what documents say, so it needs the role's right to
// update and no rule check. The result gives the sizes before and after and the number of
// documents kept.
NativeDocs::Result<NativeDocs::Compacted> NativeDocs::compact() const {
    auto name = decided_by_role(Operation::Update);
    if (!name) return std::unexpected(name.error());
    auto r = engine_->compact(*name);
    if (!r) return std::unexpected(NativeFailure{std::move(r.error()), {}});
    return Compacted{r->old_size, r->new_size, r->docs_kept};
}

// Index descriptions hold no documents to filter, so a row-level read rule does not refuse this
// listing as it would under decided().
NativeDocs::Result<std::vector<base::Document>> NativeDocs::list_indexes() const {
    auto name = decided_by_role(Operation::Read);
    if (!name) return std::unexpected(name.error());
    auto r = engine_->list_indexes(*name);
    if (!r) return std::unexpected(NativeFailure{std::move(r.error()), {}});
    std::vector<base::Document> out;
    out.reserve(r->size());
    for (const auto& info : *r) out.push_back(info.to_json());
    return out;
}

// Like the index builders below, it needs the right to Index the collection, which is separate
// from the right to write documents.
NativeDocs::Result<void> NativeDocs::drop_index(std::string_view index) const {
    auto name = decided(Operation::Index);
    if (!name) return std::unexpected(name.error());
    return native_from_engine(engine_->drop_index(*name, index));
}

NativeDocs::Result<void> NativeDocs::create_index(std::string_view field) const {
    auto name = decided(Operation::Index);
    if (!name) return std::unexpected(name.error());
    return native_from_engine(engine_->create_index(*name, field));
}

NativeDocs::Result<void> NativeDocs::create_unique_index(std::string_view field) const {
    auto name = decided(Operation::Index);
    if (!name) return std::unexpected(name.error());
    return native_from_engine(engine_->create_unique_index(*name, field));
}

NativeDocs::Result<void> NativeDocs::create_geo_index(std::string_view field) const {
    auto name = decided(Operation::Index);
    if (!name) return std::unexpected(name.error());
    return native_from_engine(engine_->create_geo_index(*name, field));
}

NativeDocs::Result<void> NativeDocs::create_ttl_index(std::string_view field,
                                                      uint64_t expire_after_seconds) const {
    auto name = decided(Operation::Index);
    if (!name) return std::unexpected(name.error());
    return native_from_engine(engine_->create_ttl_index(*name, field, expire_after_seconds));
}

// Returns the string the engine reports for the new index, where the one-field builders return
// nothing.
NativeDocs::Result<std::string> NativeDocs::create_composite_index(
    const std::vector<std::string>& fields) const {
    auto name = decided(Operation::Index);
    if (!name) return std::unexpected(name.error());
    return native_from_engine(engine_->create_composite_index(*name, fields));
}

NativeDocs::Result<void> NativeDocs::create_vector_index(std::string_view field, uint64_t dimension,
                                                         std::string_view metric) const {
    auto name = decided(Operation::Index);
    if (!name) return std::unexpected(name.error());
    // The metric arrives as a name and is translated before the engine sees it.
    return native_from_engine(
        engine_->create_vector_index(*name, field, dimension, vector::metric_from_name(metric)));
}

// ---- text and vector search

NativeDocs::Result<void> NativeDocs::create_text_index(const std::vector<std::string>& fields) const {
    auto name = decided(Operation::Index);
    if (!name) return std::unexpected(name.error());
    return native_from_engine(engine_->create_text_index(*name, fields));
}

// A row rule refuses the search, because ranked hits and snippets are returned as the engine made
// them. The highlighted form runs when `highlight` parses to settings.
NativeDocs::Result<std::vector<base::Document>> NativeDocs::text_search(
    std::string_view query, uint64_t limit, const base::Document* highlight) const {
    auto name = decided(Operation::Read);
    if (!name) return std::unexpected(name.error());
    auto h = fts::parse_highlight(highlight);
    return native_from_engine(
        h ? engine_->text_search_highlighted(*name, query, limit, h->snippet_chars, h->max_snippets)
          : engine_->text_search(*name, query, limit));
}

// Takes the same whole-collection decision as text_search(). An unset ef_search is passed on
// unset, which leaves the choice to the engine.
NativeDocs::Result<std::vector<base::Document>> NativeDocs::vector_search(
    std::string_view field, const std::vector<float>& query, uint64_t limit,
    std::optional<uint64_t> ef_search) const {
    auto name = decided(Operation::Read);
    if (!name) return std::unexpected(name.error());
    return native_from_engine(engine_->vector_search(*name, field, query, limit, ef_search));
}

// ---- read snapshots

namespace {

constexpr std::string_view kNativeProfile = "_profile";

NativeFailure native_no_snapshots() {
    return NativeFailure{std::nullopt, "read snapshots are not available on this database"};
}

// A read as of the pin behind the handle, which it holds for the read so an expiry meanwhile
// cannot prune what it reads.
template <typename T, typename Read>
NativeDocs::Result<T> native_read_at(Engine& engine, uint64_t handle, Read read) {
    // A null registry means the database keeps no snapshots, which is reported apart from an
    // expired handle.
    auto reg = engine.snapshot_versions();
    if (!reg) return std::unexpected(native_no_snapshots());
    auto seq = snapshot::begin_client_read(*reg, handle);
    if (!seq) return std::unexpected(NativeFailure{EngineError::snapshot_expired(handle), {}});
    // `read` is called with the sequence number pinned for this handle. Its result is not
    // inspected until the pin has been released, so an engine error does not leave the pin behind.
    auto r = read(*seq);
    snapshot::end_client_read(*reg, *seq);
    return native_from_engine(std::move(r));
}

}  // namespace

NativeDocs::Result<uint64_t> NativeDocs::snapshot_open() const {
    auto reg = engine_->snapshot_versions();
    if (!reg) return std::unexpected(native_no_snapshots());
    // The engine's commit lock is held exclusively while the snapshot is opened, so nothing else
    // that takes this lock can be halfway through when its point in time is fixed.
    std::unique_lock lock(engine_->commit_lock());
    return snapshot::open_client_snapshot(*reg);
}

// Closing reports nothing: without a snapshot registry it does nothing, and the outcome of the
// close is dropped.
void NativeDocs::snapshot_close(uint64_t handle) const {
    if (auto reg = engine_->snapshot_versions()) (void)snapshot::close_client_snapshot(*reg, handle);
}

NativeDocs::Result<std::vector<base::Document>> NativeDocs::snapshot_find(
    uint64_t handle, const base::Document& filter) const {
    auto read = judged(Operation::Read);
    if (!read) return std::unexpected(read.error());
    auto docs = native_read_at<std::vector<base::Document>>(
        *engine_, handle, [&](uint64_t seq) { return engine_->find_matching(seq, *collection_, filter); });
    // The rows are read as of the snapshot and then filtered by the rule in force at this call, so
    // a rule added after the snapshot was opened applies to it as well.
    if (docs && !read->whole()) std::erase_if(*docs, [&](const base::Document& d) { return !readable(*read, d); });
    return docs;
}

NativeDocs::Result<uint64_t> NativeDocs::snapshot_count(uint64_t handle, const base::Document& filter) const {
    auto read = judged(Operation::Read);
    if (!read) return std::unexpected(read.error());
    // The engine's snapshot count would include hidden documents. Under a row rule the count is
    // therefore the number snapshot_find() returns, at the cost of loading those documents.
    if (!read->whole()) {
        auto docs = snapshot_find(handle, filter);
        if (!docs) return std::unexpected(docs.error());
        return static_cast<uint64_t>(docs->size());
    }
    return native_read_at<uint64_t>(
        *engine_, handle, [&](uint64_t seq) { return engine_->count_in_snapshot(seq, *collection_, filter); });
}

// Decided like aggregate(), on the collection and on the pipeline, before the snapshot is pinned.
// An expired handle is thus reported only to a caller who has the rights.
NativeDocs::Result<std::vector<base::Document>> NativeDocs::snapshot_aggregate(
    uint64_t handle, const base::Document& pipeline) const {
    auto name = decided(Operation::Read);
    if (!name) return std::unexpected(name.error());
    if (auto p = decided_pipeline(pipeline); !p) return std::unexpected(p.error());
    std::string collection(*name);
    return native_read_at<std::vector<base::Document>>(*engine_, handle, [&](uint64_t seq) {
        return snapshot::aggregate_on_snapshot(*engine_, collection, pipeline, seq);
    });
}

// ---- write-once locks

NativeDocs::Result<void> NativeDocs::worm_lock(uint64_t doc_id, uint64_t locked_until_micros) const {
    auto name = decided(Operation::Update);
    if (!name) return std::unexpected(name.error());
    return native_from_engine(engine_->worm_lock(*name, doc_id, locked_until_micros));
}

NativeDocs::Result<void> NativeDocs::worm_release(uint64_t doc_id) const {
    auto name = decided(Operation::Update);
    if (!name) return std::unexpected(name.error());
    return native_from_engine(engine_->worm_release(*name, doc_id));
}

NativeDocs::Result<uint64_t> NativeDocs::worm_status(uint64_t doc_id) const {
    auto name = decided(Operation::Read);
    if (!name) return std::unexpected(name.error());
    return native_from_engine(engine_->worm_status(*name, doc_id));
}

// The archive is found by data directory and not by collection, so the handle's collection plays
// no part and the Admin decision on the database is required instead.
NativeDocs::Result<base::Document> NativeDocs::archive_status() const {
    if (auto d = decide(caller_, nullptr, Object::Database, "", Operation::Admin); d.refused())
        return std::unexpected(native_refusal(d));
    auto r = Engine::archive_status(engine_->data_dir());
    if (!r) return std::unexpected(NativeFailure{std::move(r.error()), {}});
    base::Object o;
    o.push_back_unchecked("segment_count", base::Document::unsigned_integer(r->segment_count));
    o.push_back_unchecked("total_records", base::Document::unsigned_integer(r->total_records));
    o.push_back_unchecked("min_gsn", base::Document::unsigned_integer(r->min_gsn));
    o.push_back_unchecked("max_gsn", base::Document::unsigned_integer(r->max_gsn));
    o.push_back_unchecked("min_wall_clock", base::Document::unsigned_integer(r->min_wall_clock));
    o.push_back_unchecked("max_wall_clock", base::Document::unsigned_integer(r->max_wall_clock));
    return base::Document(std::move(o));
}

std::string NativeDocs::data_dir() const { return engine_->data_dir().string(); }

// ---- the connection's own

std::expected<ChangeSubscription, std::string> NativeDocs::watch(const Caller& caller, Engine& engine,
                                                                 const std::optional<std::string>& collection,
                                                                 std::optional<uint64_t> resume_after) {
    // Every collection's changes include the system collections': an administrator's.
    Decision d = collection ? native_collection_decision(caller, &engine, *collection, Operation::Read)
                            : decide(caller, nullptr, Object::Database, "", Operation::Admin);
    // For a named collection the decision covers its rules as a whole, so a row-level read rule
    // refuses the subscription: changes are delivered without a per-document check.
    if (d.refused()) return std::unexpected("permission denied: " + d.text);
    auto sub = engine.watch_changes(collection, resume_after);
    if (!sub) return std::unexpected(sub.error().message());
    return std::move(*sub);
}

void NativeDocs::unwatch(Engine& engine, uint64_t subscription_id) {
    engine.unwatch_changes(subscription_id);
}

// Takes the transaction out as rollback_transaction() does, but needs no handle and drops the
// result, so a failure is not reported.
void NativeDocs::abandon_transaction(Engine& engine, uint64_t tx) { (void)engine.take_transaction(tx); }

// Stores an entry under the server's own authority, with no caller to decide for. The first entry
// of a database also sets up expiry on "ts", before the insert, so that entries do not pile up.
// Errors of both steps are dropped, which keeps a failed record from disturbing the command it
// describes.
void NativeDocs::record_slow_command(Engine& engine, base::Document entry, bool first_in_database,
                                     uint64_t ttl_secs) {
    if (first_in_database) (void)engine.create_ttl_index(kNativeProfile, "ts", ttl_secs);
    (void)engine.insert_one(kNativeProfile, std::move(entry));
}

}  // namespace tavri::server::access
