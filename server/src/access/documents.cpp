/*
 * Reads and writes documents for a caller under the collection's rules. The functions `find`,
 * `find_one`, `count`, `insert_one`, `insert_many`, `update` and `remove` take a Caller and put
 * the request to `decide` before any document is touched. Those that take a RequestIdentity or a
 * resolved ReadDecision apply only the document rules, so the request must have been decided
 * before them. Reads drop the rows a rule refuses, either after the fetch or through a row test
 * given to the cursor. Writes check the documents first and call the engine last, so a refusal
 * comes before anything is written.
 */
#include "server/src/access/documents.h"

#include <algorithm>

#include "server/src/access/expression.h"
#include "server/src/access/rule_check.h"
#include "doc/collection/btree_collection.h"
#include "doc/collection/update.h"
#include "doc/engine/document_cursor.h"
#include "doc/engine/engine.h"
#include "doc/storage/btree_storage.h"

namespace tavri::server::access::documents {

namespace {

// The message is taken before `e` is moved into the failure; the other way round it would be read
// from a moved-from error.
Failure from_engine(EngineError e) {
    Failure f;
    f.kind = Failure::Kind::Engine;
    f.message = e.message();
    f.engine = std::move(e);
    return f;
}

std::unexpected<Failure> engine_failure(EngineError e) { return std::unexpected(from_engine(std::move(e))); }

// The layer's decision of the request as a whole.
std::optional<Failure> admitted(const Caller& caller, Engine& engine, std::string_view collection,
                                Operation op) {
    Decision d = decide(caller, &engine, Object::Collection, collection, op);
    // Only an outright refusal stops the request. RowFilter and PerDocument count as admitted, so
    // the callers must still apply the rule to each document.
    if (!d.refused()) return std::nullopt;
    Failure f;
    f.kind = Failure::Kind::Refused;
    f.message = d.text;
    f.decision = std::move(d);
    return f;
}

// One document under the collection's rule for `op` ("create", "update", "delete").
std::optional<Failure> rule_refusal_for(const RequestIdentity& who, Engine& engine, std::string_view collection,
                                        std::string_view op, const base::Document* doc,
                                        const base::Document* new_doc) {
    // The identity-based core of the write checks. A rate limit keeps its own kind and its
    // `retry_after`, so a front end can tell "try later" from "not allowed"; any other refusal
    // becomes Denied.
    auto d = rules::check_access(engine, collection, op, who, doc, new_doc);
    if (d.allowed()) return std::nullopt;
    Failure f;
    f.kind = d.kind == rules::AccessDecision::Kind::RateLimited ? Failure::Kind::RateLimited
                                                                : Failure::Kind::Denied;
    f.message = std::move(d.message);
    f.retry_after = d.retry_after;
    return f;
}

std::optional<Failure> rule_refusal(const Caller& caller, Engine& engine, std::string_view collection,
                                    std::string_view op, const base::Document* doc,
                                    const base::Document* new_doc) {
    return rule_refusal_for(caller.identity(), engine, collection, op, doc, new_doc);
}

// The read rule of the collection for this caller: nothing (every document), a rule to keep the
// documents it admits, or the refusal.
std::expected<std::optional<std::string>, Failure> read_rule(const Caller& caller, Engine& engine,
                                                             std::string_view collection) {
    // The role table and the system names are settled first; the stored read rule is resolved only
    // for a caller who passed them.
    if (auto refused = admitted(caller, engine, collection, Operation::Read))
        return std::unexpected(*refused);
    auto read = rules::resolve_read_rule(engine, collection, caller.identity());
    if (read.kind == rules::ReadDecision::Kind::Denied) {
        Failure f;
        f.kind = Failure::Kind::Denied;
        f.message = "access denied: read on '" + std::string(collection) + "'";
        return std::unexpected(f);
    }
    // The inner optional tells the two good answers apart: a rule text means each document must be
    // tested, and an empty one means all may be returned.
    if (read.kind == rules::ReadDecision::Kind::RowFilter) return std::optional<std::string>(read.rule);
    return std::optional<std::string>();
}

// The documents a write matches, each passing the rule for `op` as it stands now.
std::expected<size_t, Failure> check_matching(const Caller& caller, Engine& engine,
                                              std::string_view collection, const base::Document& filter,
                                              std::string_view op) {
    // Fetches with default options, so no page narrows the set to be checked. The first document
    // refused ends the check with its failure; otherwise the count of matches comes back, which
    // `update` uses to see whether an upsert would insert.
    auto matching = engine.find_json(collection, filter, btree_collection::FindOptions{});
    if (!matching) return engine_failure(matching.error());
    for (const auto& d : *matching)
        if (auto r = rule_refusal(caller, engine, collection, op, &d, nullptr)) return std::unexpected(*r);
    return matching->size();
}

btree_collection::FindOptions options_of(const FindPage& page) {
    btree_collection::FindOptions options;
    options.skip = page.skip;
    options.limit = page.limit;
    // The sort is set only when the page names keys, which leaves the option at its default
    // otherwise. The keys keep the page's order.
    if (!page.sort.empty()) {
        std::vector<btree_collection::SortKey> keys;
        for (const auto& [field, descending] : page.sort) keys.push_back({field, descending});
        options.sort = std::move(keys);
    }
    return options;
}

// The filter narrowed to the documents whose access was checked, so a document that comes to
// match between the check and the write is never written unchecked.
base::Document checked_filter(const base::Document& filter, const std::vector<base::Document>& checked) {
    // With filter {"age": 5} and checked documents 3 and 7 the result is {"$and": [{"age": 5},
    // {"_id": {"$in": [3, 7]}}]}. The original filter stays in, so a document that has stopped
    // matching since the check is not written either. A document without an "_id" adds nothing to
    // the list.
    base::Array ids;
    for (const auto& d : checked)
        if (const base::Document* id = d.get("_id")) ids.push_back(*id);
    base::Array both;
    both.push_back(filter);
    both.push_back(in_filter("_id", std::move(ids)));
    return one_field_document("$and", base::Document(std::move(both)));
}

// The one test for a single document under a resolved read decision. Denied admits nothing,
// RowFilter asks the rule, and any other kind admits the document without evaluating anything.
bool admits(const rules::ReadDecision& read, const RequestIdentity& who, const base::Document& doc) {
    if (read.kind == rules::ReadDecision::Kind::Denied) return false;
    return read.kind != rules::ReadDecision::Kind::RowFilter || rules::evaluate_rule(read.rule, who, &doc, nullptr);
}

}  // namespace

// The constructors, the move and the destructor are defined here, where DocumentCursor is a
// complete type, as destroying a unique_ptr to it requires. A Rows without a cursor is a valid
// empty result: sizes are 0 and `next` gives a null pointer.
Rows::Rows() = default;
Rows::Rows(std::unique_ptr<DocumentCursor> cursor) : cursor_(std::move(cursor)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;
size_t Rows::size() const { return cursor_ ? cursor_->size() : 0; }
size_t Rows::remaining() const { return cursor_ ? cursor_->remaining() : 0; }
// A null document without an error is what an empty Rows answers, so callers must test the pointer
// as well as the expected.
std::expected<DocumentPtr, EngineError> Rows::next() {
    if (!cursor_) return DocumentPtr();
    return cursor_->next();
}
// Without a cursor there is nothing to keep, which counts as success.
bool Rows::keep_as_found() { return !cursor_ || cursor_->keep_as_found(); }

// The cursor applies the rule itself through the row test, while the rows are being found. The
// test is built only for RowFilter; otherwise the cursor gets a null pointer and no rule is
// evaluated.
std::expected<Rows, EngineError> read_rows(Engine& engine, std::string_view collection, const base::Document& filter,
                                           const FindPage& page, uint64_t rule_page,
                                           const rules::ReadDecision& read, const RequestIdentity& who, bool hold) {
    // A denied read looks like an empty result, not an error; a front end that wants to report the
    // refusal has to look at `read` itself.
    if (read.kind == rules::ReadDecision::Kind::Denied) return Rows();
    std::optional<btree_collection::RowTest> keep;
    // The lambda holds `read` and `who` by reference, so both must outlive every call of the test.
    if (read.kind == rules::ReadDecision::Kind::RowFilter)
        keep = btree_collection::RowTest{[&read, &who](const base::Document& d) { return admits(read, who, d); },
                                         rule_page};
    auto cursor = DocumentCursor::open(engine, collection, filter, options_of(page), keep ? &*keep : nullptr, hold);
    if (!cursor) return std::unexpected(cursor.error());
    return Rows(std::move(*cursor));
}

// A missing document and one the rule refuses both come back as a null pointer, so the answer does
// not tell the caller that a hidden document exists.
std::expected<DocumentPtr, EngineError> read_by_id(Engine& engine, std::string_view collection, uint64_t id,
                                                   const rules::ReadDecision& read, const RequestIdentity& who) {
    auto store = engine.collection(collection);
    if (!store) return std::unexpected(store.error());
    DocumentPtr doc = (*store)->get_document(id);
    if (doc && !admits(read, who, *doc)) return DocumentPtr();
    return doc;
}

// Fetches the documents whose `field` holds one of `keys`, then drops those the read rule refuses.
// The fetch has two roads: straight lookups when the field is "_id" and each key is an unsigned
// number, and an "$in" query otherwise.
std::expected<std::vector<base::Document>, EngineError> read_related(Engine& engine, std::string_view collection,
                                                                     const std::string& field, base::Array keys,
                                                                     const rules::ReadDecision& read,
                                                                     const RequestIdentity& who) {
    std::vector<base::Document> out;
    if (read.kind == rules::ReadDecision::Kind::Denied) return out;
    // One key of another type, such as a string among numbers, sends the whole list to the query.
    // An empty list passes this test, and the lookup loop then returns nothing.
    bool by_key = field == "_id" && std::all_of(keys.begin(), keys.end(), [](const base::Document& k) {
        return k.is_number() && k.as_u64().has_value();
    });
    if (by_key) {
        auto store = engine.collection(collection);
        if (!store) return std::unexpected(store.error());
        // The dereference relies on `by_key`, which has found a value in every key. Documents come
        // out in the order of the keys, keys without a document are skipped, and a key given twice
        // yields its document twice.
        for (const auto& k : keys)
            if (auto doc = (*store)->get_document(*k.as_u64())) out.push_back(*doc);
    } else {
        auto got = engine.find_json(collection, in_filter(field, std::move(keys)), btree_collection::FindOptions{});
        if (!got) return std::unexpected(got.error());
        out = std::move(*got);
    }
    // Both roads meet here, so the rule is applied whichever way the documents were fetched.
    if (read.kind == rules::ReadDecision::Kind::RowFilter) rules::retain_readable(out, read.rule, who);
    return out;
}

std::expected<uint64_t, EngineError> count_readable(Engine& engine, std::string_view collection,
                                                    const base::Document& filter, const rules::ReadDecision& read,
                                                    const RequestIdentity& who) {
    if (read.kind == rules::ReadDecision::Kind::Denied) return 0;
    // Without a row rule the engine's own count is the answer; with one, each matching document
    // has to be put to the rule.
    if (read.kind != rules::ReadDecision::Kind::RowFilter) return engine.count(collection, filter);
    // The rows the rule admits, kept as ids where the plan allows: a count holds no documents.
    btree_collection::RowTest keep{[&read, &who](const base::Document& d) { return admits(read, who, d); }, 1000};
    // The cursor applies the test, so its size is the number of rows the rule admits, not the
    // number the filter matches.
    auto rows = DocumentCursor::open(engine, collection, filter, btree_collection::FindOptions{}, &keep);
    if (!rows) return std::unexpected(rows.error());
    return (*rows)->size();
}

bool collection_exists(Engine& engine, std::string_view collection) {
    // A loaded collection is found without a look at the directory.
    for (const auto& [name, store] : engine.loaded_collections())
        if (name == collection) return true;
    // Reached only when no loaded collection has the name: a collection may exist without being
    // loaded, so a miss above is not yet a "no".
    auto names = engine.list_collection_names();
    return std::find(names.begin(), names.end(), collection) != names.end();
}

// Every document passes the "create" rule before the first is inserted: if the third of five is
// refused, none is written. The documents are moved to the engine only after that loop, which
// still reads them.
Result<std::vector<uint64_t>> insert_checked(Engine& engine, std::string_view collection,
                                             std::vector<base::Document> docs, const RequestIdentity& who) {
    for (const auto& d : docs)
        if (auto r = rule_refusal_for(who, engine, collection, "create", nullptr, &d)) return std::unexpected(*r);
    auto ids = engine.insert_many(collection, std::move(docs));
    if (!ids) return engine_failure(ids.error());
    return std::move(*ids);
}

// Checks each match both as it is and as it would become, then writes only the checked ones. The
// number returned is that of the documents matched and checked, which can be higher than the
// number the engine changed.
Result<uint64_t> update_checked(Engine& engine, std::string_view collection, const base::Document& filter,
                                const base::Document& change, const RequestIdentity& who) {
    auto matching = engine.find_json(collection, filter, btree_collection::FindOptions{});
    if (!matching) return engine_failure(matching.error());
    for (const auto& d : *matching) {
        // The rule sees the document as the update leaves it; an update that cannot apply fails
        // here, before anything is written.
        base::Document after = d;
        // Applied to a copy, so `d` still holds the old state when the rule compares the two.
        if (auto applied = update::apply_update(after, change); !applied) return engine_failure(applied.error());
        if (auto r = rule_refusal_for(who, engine, collection, "update", &d, &after)) return std::unexpected(*r);
    }
    // With no match there is nothing to write, and the engine is not called. The two flags below
    // are multi and upsert: all checked documents are updated, and none is created.
    if (!matching->empty()) {
        auto res = engine.update(collection, checked_filter(filter, *matching), change, true, false, std::nullopt);
        if (!res) return engine_failure(res.error());
    }
    return matching->size();
}

// Returns the documents as they stood before the deletion, for callers that report what was
// removed.
Result<std::vector<base::Document>> delete_checked(Engine& engine, std::string_view collection,
                                                   const base::Document& filter, const RequestIdentity& who) {
    auto matching = engine.find_json(collection, filter, btree_collection::FindOptions{});
    if (!matching) return engine_failure(matching.error());
    for (const auto& d : *matching)
        if (auto r = rule_refusal_for(who, engine, collection, "delete", &d, nullptr)) return std::unexpected(*r);
    if (!matching->empty()) {
        auto n = engine.delete_matching(collection, checked_filter(filter, *matching), std::nullopt);
        if (!n) return engine_failure(n.error());
    }
    // Moved out only here, because `checked_filter` needs the documents to build its list of ids.
    return std::move(*matching);
}

// Filters documents the caller already holds, for instance to decide which written ones may be
// shown back: the right to write a document does not imply the right to read it.
std::vector<base::Document> readable_of(Engine& engine, std::string_view collection, std::vector<base::Document> docs,
                                        const RequestIdentity& who) {
    auto read = rules::resolve_read_rule(engine, collection, who);
    if (read.kind == rules::ReadDecision::Kind::Denied) return {};
    if (read.kind == rules::ReadDecision::Kind::RowFilter) rules::retain_readable(docs, read.rule, who);
    return docs;
}

std::vector<base::Document> readable_now(Engine& engine, std::string_view collection, const base::Document& filter,
                                         const RequestIdentity& who) {
    auto got = engine.find_json(collection, filter, btree_collection::FindOptions{});
    // A failed query gives an empty list, just as a denied read or no match does, so the result
    // cannot be used to detect errors.
    if (!got) return {};
    return readable_of(engine, collection, std::move(*got), who);
}

Result<std::vector<base::Document>> find(const Caller& caller, Engine& engine, std::string_view collection,
                                         const base::Document& filter, const FindPage& page) {
    auto rule = read_rule(caller, engine, collection);
    if (!rule) return std::unexpected(rule.error());
    std::vector<base::Document> out;
    // A lookup of one _id without options goes straight to the id: the same answer as the find,
    // without a scan of the collection.
    if (const base::Document* id = filter.is_object() && filter.size() == 1 ? filter.get("_id") : nullptr;
        id && id->is_number() && id->as_u64() && !page.skip && !page.limit && page.sort.empty()) {
        // {"_id": 7} comes this way, while {"_id": {"$in": [7]}} does not, since its value is an
        // object and not a number. Any skip, limit or sort also takes the ordinary find.
        auto store = engine.collection(collection);
        if (!store) return engine_failure(store.error());
        if (auto doc = (*store)->get_document(*id->as_u64())) out.push_back(*doc);
    } else {
        auto docs = engine.find_json(collection, filter, options_of(page));
        if (!docs) return engine_failure(docs.error());
        out = std::move(*docs);
    }
    // Applied after either road, and after the engine has cut the page: with a limit of 10 and
    // four refused documents the caller gets six.
    if (*rule) rules::retain_readable(out, **rule, caller.identity());
    return out;
}

Result<std::optional<base::Document>> find_one(const Caller& caller, Engine& engine,
                                               std::string_view collection, const base::Document& filter) {
    auto rule = read_rule(caller, engine, collection);
    if (!rule) return std::unexpected(rule.error());
    auto d = engine.find_one(collection, filter);
    if (!d) return engine_failure(d.error());
    // Only the engine's first match is judged. If the rule refuses it the answer is empty, the
    // same as when nothing matches; no further match is tried.
    if (*d && *rule && !rules::evaluate_rule(**rule, caller.identity(), &**d, nullptr)) return std::nullopt;
    return std::move(*d);
}

Result<uint64_t> count(const Caller& caller, Engine& engine, std::string_view collection,
                       const base::Document& filter) {
    auto rule = read_rule(caller, engine, collection);
    if (!rule) return std::unexpected(rule.error());
    // The engine can count alone only when every document is readable; otherwise the documents are
    // fetched and those the rule refuses are left out of the number.
    if (!*rule) {
        auto got = engine.count(collection, filter);
        if (!got) return engine_failure(got.error());
        return *got;
    }
    auto docs = engine.find_json(collection, filter, btree_collection::FindOptions{});
    if (!docs) return engine_failure(docs.error());
    rules::retain_readable(*docs, **rule, caller.identity());
    return docs->size();
}

Result<uint64_t> insert_one(const Caller& caller, Engine& engine, std::string_view collection,
                            const base::Document& doc) {
    if (auto refused = admitted(caller, engine, collection, Operation::Insert))
        return std::unexpected(*refused);
    if (auto r = rule_refusal(caller, engine, collection, "create", nullptr, &doc))
        return std::unexpected(*r);
    auto id = engine.insert_one(collection, doc);
    if (!id) return engine_failure(id.error());
    return *id;
}

Result<std::vector<uint64_t>> insert_many(const Caller& caller, Engine& engine, std::string_view collection,
                                          const std::vector<base::Document>& docs) {
    if (auto refused = admitted(caller, engine, collection, Operation::Insert))
        return std::unexpected(*refused);
    for (const auto& d : docs)
        if (auto r = rule_refusal(caller, engine, collection, "create", nullptr, &d))
            return std::unexpected(*r);
    // Comes after the admission check, so a refused caller learns of the refusal even when it
    // sends no documents; an admitted one gets an empty list without a call to the engine.
    if (docs.empty()) return std::vector<uint64_t>{};
    auto got = engine.insert_many(collection, docs);
    if (!got) return engine_failure(got.error());
    return std::move(*got);
}

Result<Written> update(const Caller& caller, Engine& engine, std::string_view collection,
                       const base::Document& filter, const base::Document& change, bool multi, bool upsert) {
    if (auto refused = admitted(caller, engine, collection, Operation::Update))
        return std::unexpected(*refused);
    auto matched = check_matching(caller, engine, collection, filter, "update");
    if (!matched) return std::unexpected(matched.error());
    // An upsert without a match creates a document, so the "create" rule has its say as well. It
    // is shown the document built from the filter and the change, and a refusal comes before the
    // engine is called.
    if (*matched == 0 && upsert) {
        auto seed = update::build_upsert_document(filter, change);
        if (!seed) return engine_failure(seed.error());
        if (auto r = rule_refusal(caller, engine, collection, "create", nullptr, &*seed))
            return std::unexpected(*r);
    }
    auto res = engine.update(collection, filter, change, multi, upsert, std::nullopt);
    if (!res) return engine_failure(res.error());
    return Written{res->modified, res->upserted_id};
}

// The number returned is the engine's count of deleted documents, not the number that was checked
// beforehand.
Result<uint64_t> remove(const Caller& caller, Engine& engine, std::string_view collection,
                        const base::Document& filter) {
    if (auto refused = admitted(caller, engine, collection, Operation::Delete))
        return std::unexpected(*refused);
    auto matched = check_matching(caller, engine, collection, filter, "delete");
    if (!matched) return std::unexpected(matched.error());
    auto n = engine.delete_matching(collection, filter, std::nullopt);
    if (!n) return engine_failure(n.error());
    return *n;
}

Result<Watch> watch(const Caller& caller, Engine& engine, const std::optional<std::string>& collection) {
    Watch w;
    if (collection) {
        auto rule = read_rule(caller, engine, *collection);
        if (!rule) return std::unexpected(rule.error());
        // The rule travels with the watch because changes arrive later: whoever delivers them
        // needs it to test each document. It stays empty when every document may be seen.
        w.read_rule = std::move(*rule);
    } else if (caller.kind == Caller::Kind::Account && caller.role && *caller.role != Role::Admin &&
               *caller.role != Role::ReadWrite) {
        Failure f;
        f.kind = Failure::Kind::Denied;
        f.message = "subscribing without a 'collection' requires readWrite or admin";
        return std::unexpected(f);
    }
    auto sub = engine.watch_changes(collection, std::nullopt);
    if (!sub) {
        Failure f;
        f.kind = Failure::Kind::Denied;
        f.message = sub.error().message();
        return std::unexpected(f);
    }
    w.subscription = std::move(*sub);
    // Shares ownership, so the engine lives at least as long as the Watch that refers to its
    // subscription. This requires an engine that is itself held by a shared_ptr; otherwise
    // shared_from_this throws.
    w.engine = engine.shared_from_this();
    return w;
}

void unwatch(Engine& engine, uint64_t subscription_id) { engine.unwatch_changes(subscription_id); }

// The object is new and gets a single field, so the unchecked append cannot produce a duplicate
// key.
base::Document one_field_document(std::string key, base::Document value) {
    base::Object o;
    o.push_back_unchecked(std::move(key), std::move(value));
    return base::Document(std::move(o));
}

// Field "_id" with values 3 and 7 gives {"_id": {"$in": [3, 7]}}.
base::Document in_filter(std::string field, base::Array values) {
    return one_field_document(std::move(field), one_field_document("$in", base::Document(std::move(values))));
}

}  // namespace tavri::server::access::documents
