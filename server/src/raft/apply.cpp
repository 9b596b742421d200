#include "server/src/raft/apply.h"

#include <algorithm>

#include "doc/collection/btree_collection.h"
#include "doc/storage/btree_storage.h"
#include "doc/engine/database_manager.h"
#include "doc/engine/engine.h"
#include "doc/engine/ttl.h"
#include "doc/common/document_path.h"
#include "doc/index/index_value.h"
#include "doc/storage/snapshot.h"
#include "server/src/raft/sql_apply.h"
#include "server/src/common/server_context.h"
#include "server/src/auth/user_store.h"

namespace raft {

namespace {

using base::Document;

constexpr const char* kNoRegistry = "multi-database requests need a database registry on this node";
constexpr const char* kNoBlobs = "blob store is not enabled in this build";
// Where an entry's marker ids start: at this many ids per log index. The markers' ids stay as
// dense as the documents' ids (the id maps are pages indexed by id), and a store whose markers
// took ids from the counter (per node, before ids followed the log) soon reaches the ids of the
// log: an entry that inserts into one collection takes one id and the log moves on by two.
constexpr uint64_t kMarkerIdsPerEntry = 2;
constexpr const char* kNoAccounts = "user management requires authentication (set TAVRI_AUTH=1)";

template <typename T>
ApplyResponse done(const std::expected<T, tavri::EngineError>& r, auto&& value) {
    if (!r) return ApplyResponse::failure(r.error().message());
    return ApplyResponse::success(value(*r));
}

// An engine error as an entry's answer: one of the node's own storage is no answer at all.
ApplyResponse engine_failure(const tavri::EngineError& e) {
    if (e.kind() == tavri::EngineError::Kind::Io) return ApplyResponse::local_failure(e.message());
    return ApplyResponse::failure(e.message());
}

ApplyResponse text(const std::expected<void, tavri::EngineError>& r, const char* t) {
    if (!r) return ApplyResponse::failure(r.error().message());
    return ApplyResponse::success(Document(t));
}

Document one(const char* key, uint64_t v) {
    base::Object o;
    o.push_back_unchecked(key, Document::unsigned_integer(v));
    return o;
}

using EngineStep = std::expected<void, tavri::EngineError>;

// One entry's inserts, as buffer_request and buffer_write_ops record them.
struct ExpiryPlan {
    const TavriRequest& entry;
    InsertExpiries& expiries;
    void inserted(const std::string& collection, uint64_t id, const Document& doc) {
        expiries.inserted(entry, collection, id, doc);
    }
};

EngineStep buffer_write_ops(tavri::Engine& e, uint64_t tx, const std::vector<TransactionWriteOp>& ops,
                            ExpiryPlan* plan = nullptr) {
    for (const auto& op : ops) {
        EngineStep step;
        if (op.kind == TransactionWriteOp::Kind::Insert) {
            auto x = e.tx_insert(tx, op.collection, op.document);
            if (!x) step = std::unexpected(x.error());
            else if (plan) plan->inserted(op.collection, *x, op.document);
        } else if (op.kind == TransactionWriteOp::Kind::Update) {
            step = e.tx_update(tx, op.collection, op.query, op.update);
        } else {
            step = e.tx_delete(tx, op.collection, op.query);
        }
        if (!step) return step;
    }
    return {};
}

bool is_document_write(RequestKind kind) {
    switch (kind) {
        case RequestKind::Insert:
        case RequestKind::InsertMany:
        case RequestKind::Update:
        case RequestKind::UpdateOne:
        case RequestKind::Delete:
        case RequestKind::DeleteOne:
        case RequestKind::CommitTransaction:
        case RequestKind::ExpireDocuments: return true;
        default: return false;
    }
}

// Whether the reason an expiry entry gives for a document still holds at the leader's reading
// `now_ms`: its top-level "_ttl" is still a number (its time was set at the insert), or the date
// in the TTL index's field is still at or before the reading less the index's age. A document
// refreshed since (its "_ttl" removed, its date moved on) is kept.
bool still_expired(const Document& doc, const Document& reason, uint64_t now_ms) {
    const Document* field = reason.get("field");
    if (!field) {
        const Document* ttl = doc.is_object() ? doc.get("_ttl") : nullptr;
        return ttl && ttl->is_number();
    }
    const Document* secs = reason.get("expire_after_seconds");
    auto age = secs ? secs->as_u64() : std::nullopt;
    if (!field->is_string() || !age) return false;
    const Document* v = tavri::document::get_path(doc, field->as_string());
    if (!v) return false;
    auto key = tavri::IndexValue::from_json(*v);
    if (key.kind() != tavri::IndexValue::Kind::DateTime) return false;
    uint64_t span = *age > UINT64_MAX / 1000 ? UINT64_MAX : *age * 1000;
    uint64_t cutoff = span > now_ms ? 0 : now_ms - span;
    return key.as_date_time() <= static_cast<int64_t>(std::min<uint64_t>(cutoff, INT64_MAX));
}

// Buffers the deletes of an expiry entry: each named document whose reason still holds at the
// leader's reading and that is not write-once locked then; the next pass judges the others again.
std::expected<Document, tavri::EngineError> buffer_expiry(tavri::Engine& e, uint64_t tx, const TavriRequest& r) {
    if (!r.leader_time_micros) return std::unexpected(tavri::EngineError::invalid_query("missing field `leader_time_micros`"));
    const uint64_t now_ms = *r.leader_time_micros / 1000;
    auto store = e.collection(r.collection);
    if (!store) return std::unexpected(store.error());
    tavri::WormLocks* worm = (*store)->worm_locks();
    uint64_t deleted = 0;
    for (const auto& d : r.documents) {
        const Document* id = d.is_object() ? d.get("_id") : nullptr;
        auto n = id ? id->as_u64() : std::nullopt;
        if (!n) return std::unexpected(tavri::EngineError::invalid_query("an expired document needs its `_id`"));
        if (worm && worm->is_locked(*n, *r.leader_time_micros)) continue;
        auto doc = (*store)->get_document(*n);
        if (!doc || !still_expired(*doc, d, now_ms)) continue;
        base::Object filter;
        filter.push_back_unchecked("_id", Document::unsigned_integer(*n));
        if (auto del = e.tx_delete(tx, r.collection, Document(std::move(filter))); !del)
            return std::unexpected(del.error());
        ++deleted;
    }
    return one("deleted", deleted);
}

// Buffers the request's writes in transaction `tx` and returns the answer the client gets once
// it commits. Counts are taken from the documents matching right before the commit (the apply
// worker is the only writer of replicated data), so "modified" counts every matched document.
std::expected<Document, tavri::EngineError> buffer_request(tavri::Engine& e, uint64_t tx, const TavriRequest& r,
                                                           ExpiryPlan& plan) {
    if (r.leader_time_micros)
        if (auto c = e.set_transaction_clock(tx, *r.leader_time_micros); !c) return std::unexpected(c.error());
    auto matching = [&](std::optional<uint64_t> cap) -> std::expected<uint64_t, tavri::EngineError> {
        auto n = e.count(r.collection, r.query);
        if (!n) return std::unexpected(n.error());
        return cap ? std::min(*n, *cap) : *n;
    };
    switch (r.kind) {
        case RequestKind::Insert: {
            if (auto l = e.check_document_limit(r.collection, 1); !l) return std::unexpected(l.error());
            auto id = e.tx_insert(tx, r.collection, r.document);
            if (!id) return std::unexpected(id.error());
            plan.inserted(r.collection, *id, r.document);
            return one("id", *id);
        }
        case RequestKind::InsertMany: {
            base::Array ids;
            if (r.documents.empty()) return Document(std::move(ids));
            if (auto l = e.check_document_limit(r.collection, r.documents.size()); !l)
                return std::unexpected(l.error());
            for (const auto& d : r.documents) {
                auto id = e.tx_insert(tx, r.collection, d);
                if (!id) return std::unexpected(id.error());
                plan.inserted(r.collection, *id, d);
                ids.push_back(Document::unsigned_integer(*id));
            }
            return Document(std::move(ids));
        }
        case RequestKind::Update:
        case RequestKind::UpdateOne: {
            bool single = r.kind == RequestKind::UpdateOne;
            auto n = matching(single ? std::optional<uint64_t>(1) : std::nullopt);
            if (!n) return std::unexpected(n.error());
            auto b = single ? e.tx_update_one(tx, r.collection, r.query, r.update)
                            : e.tx_update(tx, r.collection, r.query, r.update);
            if (!b) return std::unexpected(b.error());
            return one("modified", *n);
        }
        case RequestKind::Delete:
        case RequestKind::DeleteOne: {
            std::optional<uint64_t> cap = r.kind == RequestKind::DeleteOne ? std::optional<uint64_t>(1) : r.limit;
            auto n = matching(cap);
            if (!n) return std::unexpected(n.error());
            EngineStep b;
            if (!cap) b = e.tx_delete(tx, r.collection, r.query);
            // A limit of k deletes the first k matches: k single deletes, each of the next match.
            for (uint64_t i = 0; cap && i < *n && b; ++i) b = e.tx_delete_one(tx, r.collection, r.query);
            if (!b) return std::unexpected(b.error());
            return one("deleted", *n);
        }
        case RequestKind::CommitTransaction: {
            if (auto b = buffer_write_ops(e, tx, r.write_ops, &plan); !b) return std::unexpected(b.error());
            return Document("transaction committed");
        }
        case RequestKind::ExpireDocuments: return buffer_expiry(e, tx, r);
        default: break;
    }
    return std::unexpected(tavri::EngineError::invalid_query("not a document write"));
}

// The collections into which the request inserts documents (and so takes ids).
std::set<std::string> inserted_collections(const TavriRequest& r) {
    std::set<std::string> out;
    if (r.kind == RequestKind::Insert || r.kind == RequestKind::InsertMany) out.insert(r.collection);
    if (r.kind == RequestKind::CommitTransaction)
        for (const auto& op : r.write_ops)
            if (op.kind == TransactionWriteOp::Kind::Insert) out.insert(op.collection);
    return out;
}

ApplyResponse apply_document_write(tavri::Engine& e, uint64_t index, const TavriRequest& r) {
    auto marks = read_applied_marks(e);
    if (marks.index && *marks.index >= index) return ApplyResponse::success(Document());
    auto inserted = inserted_collections(r);
    if (auto s = settle_next_ids(e, marks, inserted); !s) return ApplyResponse::failure(s.error());
    uint64_t tx = e.begin_transaction();
    InsertExpiries expiries;
    ExpiryPlan plan{r, expiries};
    auto answer = buffer_request(e, tx, r, plan);
    std::expected<void, std::string> marked;
    if (answer) marked = buffer_applied_marks(e, tx, index, inserted);
    if (!answer || !marked) {
        (void)e.take_transaction(tx);
        return ApplyResponse::failure(!answer ? answer.error().message() : marked.error());
    }
    // The entry is durable in the Raft log; the engine flushes it later (make_engines_durable).
    if (auto c = e.commit_transaction(tx, tavri::Engine::CommitDurability::Deferred); !c)
        return engine_failure(c.error());
    expiries.schedule(e);
    return ApplyResponse::success(std::move(*answer));
}

ApplyResponse apply_account(tavri::server::LockedUserStore* users, const TavriRequest& r) {
    using tavri::server::UserStore;
    if (!users || !users->store) return ApplyResponse::failure(kNoAccounts);
    std::lock_guard lock(users->mutex);
    if (r.kind == RequestKind::DropUser) {
        // Already gone: the removal ran before a restart.
        if (!users->store->get(r.name)) return ApplyResponse::success(Document("user dropped"));
        auto d = users->store->drop_user(r.name);
        return d ? ApplyResponse::success(Document("user dropped")) : ApplyResponse::failure(d.error());
    }
    auto record = UserStore::record_from_value(r.account);
    if (!record) return ApplyResponse::failure("invalid account record: " + record.error());
    if (record->username != r.name) return ApplyResponse::failure("account record names another user");
    auto p = users->store->put_record(std::move(*record));
    return p ? ApplyResponse::success(Document("user saved")) : ApplyResponse::failure(p.error());
}

}  // namespace

void InsertExpiries::inserted(const TavriRequest& entry, const std::string& collection, uint64_t id,
                              const base::Document& doc) {
    uint64_t now_ms = entry.leader_time_micros ? *entry.leader_time_micros / 1000 : tavri::ttl::wall_clock_millis();
    if (auto at = tavri::btree_collection::expiry_time_at(doc, now_ms)) due_.push_back({collection, id, *at});
}

void InsertExpiries::schedule(tavri::Engine& engine) const {
    for (const auto& x : due_)
        if (auto store = engine.collection(x.collection)) (*store)->schedule_expiry(x.id, x.at_ms);
}

std::optional<uint64_t> applied_marker(tavri::Engine& engine) { return read_applied_marks(engine).index; }

AppliedMarks read_applied_marks(tavri::Engine& engine) {
    AppliedMarks marks;
    auto docs = engine.find_json(kAppliedCollection, Document::object(), {});
    if (!docs) return marks;
    for (const auto& d : *docs) {
        const Document* v = d.get("index");
        auto n = v ? v->as_u64() : std::nullopt;
        if (n && (!marks.index || *n > *marks.index)) marks.index = n;
        const Document* c = d.get("collection");
        const Document* next = d.get("next_id");
        auto k = next ? next->as_u64() : std::nullopt;
        if (c && c->is_string() && k) marks.next_ids[c->as_string()] = *k;
        const Document* id = d.get("_id");
        if (auto i = id ? id->as_u64() : std::nullopt)
            marks.by_id[*i] = c && c->is_string() ? std::optional<std::string>(c->as_string()) : std::nullopt;
    }
    return marks;
}

std::expected<void, std::string> settle_next_ids(tavri::Engine& engine, const AppliedMarks& marks,
                                                 const std::set<std::string>& collections) {
    for (const auto& name : collections) {
        auto store = engine.collection(name);
        if (!store) return std::unexpected(store.error().message());
        // Never below a stored document: the counter must not hand out an id in use.
        uint64_t next = (*store)->max_document_id() + 1;
        if (auto it = marks.next_ids.find(name); it != marks.next_ids.end()) next = std::max(next, it->second);
        (*store)->set_next_id(next);
    }
    return {};
}

namespace {

// Buffers in `tx` the removal of the markers that markers of `collections` supersede: the marker
// of an entry that inserted nothing and those naming one of `collections`, found in one pass.
std::expected<void, std::string> drop_superseded(tavri::Engine& engine, uint64_t tx,
                                                 const std::set<std::string>& collections) {
    base::Object absent, plain;
    absent.push_back_unchecked("$exists", Document(false));
    plain.push_back_unchecked("collection", Document(std::move(absent)));
    base::Array either;
    either.push_back(Document(std::move(plain)));
    if (!collections.empty()) {
        base::Array names;
        for (const auto& c : collections) names.push_back(Document(c));
        base::Object in, named;
        in.push_back_unchecked("$in", Document(std::move(names)));
        named.push_back_unchecked("collection", Document(std::move(in)));
        either.push_back(Document(std::move(named)));
    }
    base::Object filter;
    filter.push_back_unchecked("$or", Document(std::move(either)));
    if (auto d = engine.tx_delete(tx, kAppliedCollection, Document(std::move(filter))); !d)
        return std::unexpected(d.error().message());
    return {};
}

// The id of the marker an entry at `index` leaves, when the largest marker id so far is `largest`:
// from the entry's place in the log, or past the stored markers when an entry before it took more.
uint64_t marker_id(uint64_t largest, uint64_t index) {
    uint64_t first = largest + 1;
    if (index < UINT64_MAX / kMarkerIdsPerEntry - 1) first = std::max(first, (index + 1) * kMarkerIdsPerEntry);
    return first;
}

// Buffers in `tx` the marker of the entry at `index` that inserted into `name`, with the
// collection's next id, which a replay restores.
std::expected<void, std::string> add_collection_marker(tavri::Engine& engine, uint64_t tx, uint64_t index,
                                                       const std::string& name) {
    auto store = engine.collection(name);
    if (!store) return std::unexpected(store.error().message());
    base::Object marker;
    marker.push_back_unchecked("index", Document::unsigned_integer(index));
    marker.push_back_unchecked("collection", Document(name));
    marker.push_back_unchecked("next_id", Document::unsigned_integer((*store)->peek_next_id()));
    if (auto ins = engine.tx_insert(tx, kAppliedCollection, Document(std::move(marker))); !ins)
        return std::unexpected(ins.error().message());
    return {};
}

}  // namespace

std::expected<void, std::string> buffer_applied_marks(tavri::Engine& engine, uint64_t tx, uint64_t index,
                                                      const std::set<std::string>& collections) {
    // The markers this entry supersedes: those of the collections it inserted into and the one
    // of an entry that inserted nothing.
    if (auto d = drop_superseded(engine, tx, collections); !d) return d;
    // The markers' own ids follow the log too: from the entry's place in the log, or past the
    // stored markers when an entry before it took more ids (the same on every replica, as the
    // markers are), never from the node's counter, which replays after a crash and failed
    // entries move differently on each node.
    auto markers = engine.collection(kAppliedCollection);
    if (!markers) return std::unexpected(markers.error().message());
    (*markers)->set_next_id(marker_id((*markers)->max_document_id(), index));
    if (collections.empty()) {
        base::Object marker;
        marker.push_back_unchecked("index", Document::unsigned_integer(index));
        if (auto ins = engine.tx_insert(tx, kAppliedCollection, Document(std::move(marker))); !ins)
            return std::unexpected(ins.error().message());
        return {};
    }
    for (const auto& name : collections)
        if (auto a = add_collection_marker(engine, tx, index, name); !a) return a;
    return {};
}

std::expected<void, std::string> buffer_run_marks(tavri::Engine& engine, uint64_t tx, const AppliedMarks& marks,
                                                  const std::vector<std::pair<uint64_t, std::string>>& entries) {
    // The entries one by one: each replaces the entry marker and the marker of its collection by
    // its own, whose id comes from its index or from past the markers stored before it.
    auto markers = engine.collection(kAppliedCollection);
    if (!markers) return std::unexpected(markers.error().message());
    std::map<uint64_t, std::optional<std::string>> live = marks.by_id;
    uint64_t largest = (*markers)->max_document_id();
    if (!live.empty()) largest = std::max(largest, live.rbegin()->first);
    std::map<std::string, std::pair<uint64_t, uint64_t>> last;  // collection -> (index, marker id)
    for (const auto& [index, collection] : entries) {
        uint64_t first = marker_id(largest, index);
        std::erase_if(live, [&](const auto& m) { return !m.second || *m.second == collection; });
        live[first] = collection;
        largest = live.rbegin()->first;
        last[collection] = {index, first};
    }
    if (last.empty()) return {};
    // What the run's markers supersede: the entry marker and those of the run's collections,
    // named by their ids (the markers as read, which only the applier writes), so the delete takes
    // them from the id map instead of testing every marker, here and again at the commit.
    base::Array superseded;
    for (const auto& [id, collection] : marks.by_id)
        if (!collection || last.contains(*collection)) superseded.push_back(Document::unsigned_integer(id));
    if (!superseded.empty()) {
        base::Object in, filter;
        in.push_back_unchecked("$in", Document(std::move(superseded)));
        filter.push_back_unchecked("_id", Document(std::move(in)));
        if (auto d = engine.tx_delete(tx, kAppliedCollection, Document(std::move(filter))); !d)
            return std::unexpected(d.error().message());
    }
    for (const auto& [name, at] : last) {
        (*markers)->set_next_id(at.second);
        if (auto a = add_collection_marker(engine, tx, at.first, name); !a) return a;
    }
    return {};
}

namespace {

ApplyResponse apply_entry_in(tavri::Engine& engine, tavri::DatabaseManager* manager, std::string_view db_name,
                             uint64_t index, const TavriRequest& request, tavri::server::LockedUserStore* users) {
    if (request.kind == RequestKind::PutUser || request.kind == RequestKind::DropUser)
        return apply_account(users, request);
    if (request.kind == RequestKind::Scoped) {
        if (!manager) return ApplyResponse::failure(kNoRegistry);
        if (!request.inner.has_value()) return ApplyResponse::failure("missing field `inner`");
        auto target = manager->get_or_open(request.db);
        if (!target) return engine_failure(target.error());
        return apply_entry_in(**target, manager, request.db, index, *request.inner, users);
    }
    if (is_document_write(request.kind)) return apply_document_write(engine, index, request);
    // SQL engines keep their own mark of the entries they hold.
    if (request.kind == RequestKind::Sql || request.kind == RequestKind::SqlTxnCommit)
        return sql_apply::apply(db_name, index, request);
    return apply_request(engine, manager, db_name, request);
}

}  // namespace

ApplyResponse apply_entry(tavri::Engine& engine, tavri::DatabaseManager* manager, uint64_t index,
                          const TavriRequest& request, tavri::server::LockedUserStore* users) {
    return apply_entry_in(engine, manager, tavri::DatabaseManager::kDefaultDatabase, index, request, users);
}

StoreResult make_engines_durable(tavri::Engine& engine, tavri::DatabaseManager* manager) {
    std::string failed;
    auto flush = [&](tavri::Engine& e, const std::string& name) {
        if (e.deferred_commits() == 0) return;
        if (auto f = e.flush_deferred_commits(); !f && failed.empty())
            failed = "cannot flush the applied writes of database '" + name + "': " + f.error().message();
    };
    flush(engine, tavri::DatabaseManager::kDefaultDatabase);
    if (manager)
        for (auto& [name, e] : manager->open_engines())
            if (e.get() != &engine) flush(*e, name);
    if (!failed.empty()) return std::unexpected(failed);
    return {};
}

bool marker_guarded(const TavriRequest& request) {
    if (request.kind == RequestKind::Scoped) return request.inner.has_value() && marker_guarded(*request.inner);
    if (request.kind == RequestKind::Sql || request.kind == RequestKind::SqlTxnCommit)
        return sql_apply::marks_with_effects(request);
    return is_document_write(request.kind);
}

ApplyResponse apply_request(tavri::Engine& e, tavri::DatabaseManager* manager, std::string_view db_name,
                            const TavriRequest& r) {
    switch (r.kind) {
        case RequestKind::Insert:
            return done(e.insert_one(r.collection, r.document), [](uint64_t id) { return one("id", id); });
        case RequestKind::InsertMany:
            return done(e.insert_many(r.collection, r.documents), [](const std::vector<uint64_t>& ids) {
                base::Array a;
                for (uint64_t id : ids) a.push_back(Document::unsigned_integer(id));
                return Document(std::move(a));
            });
        case RequestKind::Update:
        case RequestKind::UpdateOne:
            return done(e.update(r.collection, r.query, r.update, r.kind == RequestKind::Update, false, std::nullopt),
                        [](const tavri::UpdateResult& u) { return one("modified", u.modified); });
        case RequestKind::Delete:
            return done(e.delete_matching(r.collection, r.query, r.limit), [](uint64_t n) { return one("deleted", n); });
        case RequestKind::DeleteOne:
            return done(e.delete_matching(r.collection, r.query, 1), [](uint64_t n) { return one("deleted", n); });
        case RequestKind::CreateCollection: return text(e.create_collection(r.name), "collection created");
        case RequestKind::CreateCollectionWithOptions:
            return text(e.create_collection_with_options(r.name, r.options), "collection created");
        case RequestKind::DropCollection: return text(e.drop_collection(r.name), "collection dropped");
        case RequestKind::Compact:
            return done(e.compact(r.collection), [](const tavri::CompactResult& c) {
                base::Object o;
                o.push_back_unchecked("old_size", Document::unsigned_integer(c.old_size));
                o.push_back_unchecked("new_size", Document::unsigned_integer(c.new_size));
                o.push_back_unchecked("docs_kept", Document::unsigned_integer(c.docs_kept));
                return Document(std::move(o));
            });
        case RequestKind::CreateIndex: return text(e.create_index(r.collection, r.field), "index created");
        case RequestKind::CreateUniqueIndex:
            return text(e.create_unique_index(r.collection, r.field), "unique index created");
        case RequestKind::CreateCompositeIndex:
            return done(e.create_composite_index(r.collection, r.fields), [](const std::string& name) {
                base::Object o;
                o.push_back_unchecked("index", name);
                return Document(std::move(o));
            });
        case RequestKind::CreateTextIndex:
            return text(e.create_text_index(r.collection, r.fields), "text index created");
        case RequestKind::CreateGeoIndex: return text(e.create_geo_index(r.collection, r.field), "geo index created");
        case RequestKind::DropIndex: return text(e.drop_index(r.collection, r.index), "index dropped");
        case RequestKind::CreateTtlIndex:
            return text(e.create_ttl_index(r.collection, r.field, r.expire_after_seconds), "ttl index created");
        case RequestKind::WormLock: {
            auto l = e.worm_lock(r.collection, r.doc_id, r.locked_until_micros);
            if (!l) return ApplyResponse::failure(l.error().message());
            base::Object o;
            o.push_back_unchecked("locked", Document(true));
            o.push_back_unchecked("doc_id", Document::unsigned_integer(r.doc_id));
            o.push_back_unchecked("locked_until_micros", Document::unsigned_integer(r.locked_until_micros));
            return ApplyResponse::success(Document(std::move(o)));
        }
        case RequestKind::WormRelease: {
            // Whether the lock has ended is judged at the leader's reading, so every replica
            // lifts it or keeps it alike; an entry logged without one reads the node's clock.
            auto l = r.leader_time_micros ? e.worm_release(r.collection, r.doc_id, *r.leader_time_micros)
                                          : e.worm_release(r.collection, r.doc_id);
            if (!l) return ApplyResponse::failure(l.error().message());
            base::Object o;
            o.push_back_unchecked("released", Document(true));
            o.push_back_unchecked("doc_id", Document::unsigned_integer(r.doc_id));
            return ApplyResponse::success(Document(std::move(o)));
        }
        case RequestKind::CreateBucket:
        case RequestKind::DeleteBucket:
        case RequestKind::PutObject:
        case RequestKind::DeleteObject: return ApplyResponse::failure(kNoBlobs);
        case RequestKind::Sql:
        case RequestKind::SqlTxnCommit: return sql_apply::apply(db_name, std::nullopt, r);
        case RequestKind::PutUser:
        case RequestKind::DropUser: return apply_account(nullptr, r);
        case RequestKind::ExpireDocuments: {
            uint64_t tx = e.begin_transaction();
            InsertExpiries expiries;
            ExpiryPlan plan{r, expiries};
            auto answer = buffer_request(e, tx, r, plan);
            if (!answer) {
                (void)e.take_transaction(tx);
                return ApplyResponse::failure(answer.error().message());
            }
            if (auto c = e.commit_transaction(tx); !c) return ApplyResponse::failure(c.error().message());
            return ApplyResponse::success(std::move(*answer));
        }
        case RequestKind::CommitTransaction: {
            // The writes commit as one engine transaction: either all of them or, when one fails,
            // none, as on the node where the client committed.
            uint64_t tx = e.begin_transaction();
            if (auto b = buffer_write_ops(e, tx, r.write_ops); !b) {
                (void)e.take_transaction(tx);
                return ApplyResponse::failure(b.error().message());
            }
            if (auto c = e.commit_transaction(tx); !c) return ApplyResponse::failure(c.error().message());
            return ApplyResponse::success(Document("transaction committed"));
        }
        case RequestKind::CreateDatabase: {
            if (!manager) return ApplyResponse::failure(kNoRegistry);
            auto c = manager->create_database(r.name);
            std::string msg = c ? std::string() : c.error().message();
            if (c || (r.if_not_exists && msg.rfind("database already exists: ", 0) == 0))
                return ApplyResponse::success(Document("database '" + r.name + "' created"));
            return ApplyResponse::failure(msg);
        }
        case RequestKind::DropDatabase: {
            if (!manager) return ApplyResponse::failure(kNoRegistry);
            auto d = manager->drop_database(r.name);
            std::string msg = d ? std::string() : d.error().message();
            if (d || (r.if_exists && msg.rfind("database not found: ", 0) == 0))
                return ApplyResponse::success(Document("database '" + r.name + "' dropped"));
            return ApplyResponse::failure(msg);
        }
        case RequestKind::Scoped: {
            if (!manager) return ApplyResponse::failure(kNoRegistry);
            if (!r.inner.has_value()) return ApplyResponse::failure("missing field `inner`");
            auto target = manager->get_or_open(r.db);
            if (!target) return ApplyResponse::failure(target.error().message());
            return apply_request(**target, manager, r.db, *r.inner);
        }
    }
    return ApplyResponse::failure("unknown request");
}

ApplyBatch apply_committed(LogStore& store, tavri::Engine& engine, tavri::DatabaseManager* manager,
                           uint64_t committed, tavri::server::LockedUserStore* users) {
    ApplyBatch batch;
    auto applied = store.applied_status().last_applied_log;
    uint64_t next = applied ? applied->index + 1 : 0;
    if (next > committed) return batch;
    for (auto& entry : store.read_entries(next, committed + 1)) {
        std::optional<RaftMembership> membership;
        if (entry.payload.kind == RaftEntryPayload::Kind::Normal) {
            batch.responses.emplace_back(entry.log_id,
                                         apply_entry(engine, manager, entry.log_id.index, entry.payload.request, users));
            // This node could not run it: it is not recorded, and nothing after it runs.
            if (batch.responses.back().second.local) {
                batch.stored = std::unexpected(batch.responses.back().second.error);
                break;
            }
        } else {
            if (entry.payload.kind == RaftEntryPayload::Kind::Membership) membership = entry.payload.membership;
            batch.responses.emplace_back(entry.log_id, ApplyResponse::success(Document()));
        }
        // raft_meta.json may name the entry only once the engines hold it durably.
        batch.stored = make_engines_durable(engine, manager);
        if (batch.stored) batch.stored = store.set_applied(entry.log_id, membership);
        if (!batch.stored) break;
    }
    return batch;
}

}  // namespace raft
