#include "server/src/access/documents.h"

#include "server/src/access/expression.h"
#include "server/src/access/rule_check.h"
#include "src/collection/btree_collection.h"
#include "src/collection/update.h"
#include "src/engine/engine.h"
#include "src/storage/btree_storage.h"

namespace tavri::server::access::documents {

namespace {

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
    if (!d.refused()) return std::nullopt;
    Failure f;
    f.kind = Failure::Kind::Refused;
    f.message = d.text;
    f.decision = std::move(d);
    return f;
}

// One document under the collection's rule for `op` ("create", "update", "delete").
std::optional<Failure> rule_refusal(const Caller& caller, Engine& engine, std::string_view collection,
                                    std::string_view op, const base::Document* doc,
                                    const base::Document* new_doc) {
    auto d = rules::check_access(engine, collection, op, caller.identity(), doc, new_doc);
    if (d.allowed()) return std::nullopt;
    Failure f;
    f.kind = d.kind == rules::AccessDecision::Kind::RateLimited ? Failure::Kind::RateLimited
                                                                : Failure::Kind::Denied;
    f.message = std::move(d.message);
    f.retry_after = d.retry_after;
    return f;
}

// The read rule of the collection for this caller: nothing (every document), a rule to keep the
// documents it admits, or the refusal.
std::expected<std::optional<std::string>, Failure> read_rule(const Caller& caller, Engine& engine,
                                                             std::string_view collection) {
    if (auto refused = admitted(caller, engine, collection, Operation::Read))
        return std::unexpected(*refused);
    auto read = rules::resolve_read_rule(engine, collection, caller.identity());
    if (read.kind == rules::ReadDecision::Kind::Denied) {
        Failure f;
        f.kind = Failure::Kind::Denied;
        f.message = "access denied: read on '" + std::string(collection) + "'";
        return std::unexpected(f);
    }
    if (read.kind == rules::ReadDecision::Kind::RowFilter) return std::optional<std::string>(read.rule);
    return std::optional<std::string>();
}

// The documents a write matches, each passing the rule for `op` as it stands now.
std::expected<size_t, Failure> check_matching(const Caller& caller, Engine& engine,
                                              std::string_view collection, const base::Document& filter,
                                              std::string_view op) {
    auto matching = engine.find_json(collection, filter, btree_collection::FindOptions{});
    if (!matching) return engine_failure(matching.error());
    for (const auto& d : *matching)
        if (auto r = rule_refusal(caller, engine, collection, op, &d, nullptr)) return std::unexpected(*r);
    return matching->size();
}

}  // namespace

Result<std::vector<base::Document>> find(const Caller& caller, Engine& engine, std::string_view collection,
                                         const base::Document& filter, const FindPage& page) {
    auto rule = read_rule(caller, engine, collection);
    if (!rule) return std::unexpected(rule.error());
    std::vector<base::Document> out;
    // A lookup of one _id without options goes straight to the id: the same answer as the find,
    // without a scan of the collection.
    if (const base::Document* id = filter.is_object() && filter.size() == 1 ? filter.get("_id") : nullptr;
        id && id->is_number() && id->as_u64() && !page.skip && !page.limit && page.sort.empty()) {
        auto store = engine.collection(collection);
        if (!store) return engine_failure(store.error());
        if (auto doc = (*store)->get_document(*id->as_u64())) out.push_back(*doc);
    } else {
        btree_collection::FindOptions options;
        options.skip = page.skip;
        options.limit = page.limit;
        if (!page.sort.empty()) {
            std::vector<btree_collection::SortKey> keys;
            for (const auto& [field, descending] : page.sort) keys.push_back({field, descending});
            options.sort = std::move(keys);
        }
        auto docs = engine.find_json(collection, filter, options);
        if (!docs) return engine_failure(docs.error());
        out = std::move(*docs);
    }
    if (*rule) rules::retain_readable(out, **rule, caller.identity());
    return out;
}

Result<std::optional<base::Document>> find_one(const Caller& caller, Engine& engine,
                                               std::string_view collection, const base::Document& filter) {
    auto rule = read_rule(caller, engine, collection);
    if (!rule) return std::unexpected(rule.error());
    auto d = engine.find_one(collection, filter);
    if (!d) return engine_failure(d.error());
    if (*d && *rule && !rules::evaluate_rule(**rule, caller.identity(), &**d, nullptr)) return std::nullopt;
    return std::move(*d);
}

Result<uint64_t> count(const Caller& caller, Engine& engine, std::string_view collection,
                       const base::Document& filter) {
    auto rule = read_rule(caller, engine, collection);
    if (!rule) return std::unexpected(rule.error());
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
    w.engine = engine.shared_from_this();
    return w;
}

void unwatch(Engine& engine, uint64_t subscription_id) { engine.unwatch_changes(subscription_id); }

}  // namespace tavri::server::access::documents
