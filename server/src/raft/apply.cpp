#include "server/src/raft/apply.h"

#include "src/engine/database_manager.h"
#include "src/engine/engine.h"

namespace raft {

namespace {

using base::Document;

constexpr const char* kNoRegistry = "multi-database requests need a database registry on this node";
constexpr const char* kNoBlobs = "blob store is not enabled in this build";
constexpr const char* kNoSql = "SQL engine is not enabled (set TAVRI_SQL=1)";

template <typename T>
ApplyResponse done(const std::expected<T, tavri::EngineError>& r, auto&& value) {
    if (!r) return ApplyResponse::failure(r.error().message());
    return ApplyResponse::success(value(*r));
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

}  // namespace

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
        case RequestKind::CreateBucket:
        case RequestKind::DeleteBucket:
        case RequestKind::PutObject:
        case RequestKind::DeleteObject: return ApplyResponse::failure(kNoBlobs);
        case RequestKind::Sql:
        case RequestKind::SqlTxnCommit: return ApplyResponse::failure(kNoSql);
        case RequestKind::CommitTransaction: {
            // The writes commit as one engine transaction: either all of them or, when one fails,
            // none, as on the node where the client committed.
            uint64_t tx = e.begin_transaction();
            for (const auto& op : r.write_ops) {
                std::expected<void, tavri::EngineError> step;
                if (op.kind == TransactionWriteOp::Kind::Insert) {
                    auto x = e.tx_insert(tx, op.collection, op.document);
                    if (!x) step = std::unexpected(x.error());
                } else if (op.kind == TransactionWriteOp::Kind::Update) {
                    step = e.tx_update(tx, op.collection, op.query, op.update);
                } else {
                    step = e.tx_delete(tx, op.collection, op.query);
                }
                if (!step) {
                    (void)e.take_transaction(tx);
                    return ApplyResponse::failure(step.error().message());
                }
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
    (void)db_name;
    return ApplyResponse::failure("unknown request");
}

ApplyBatch apply_committed(LogStore& store, tavri::Engine& engine, tavri::DatabaseManager* manager,
                           uint64_t committed) {
    ApplyBatch batch;
    auto applied = store.applied_status().last_applied_log;
    uint64_t next = applied ? applied->index + 1 : 0;
    if (next > committed) return batch;
    for (auto& entry : store.read_entries(next, committed + 1)) {
        std::optional<RaftMembership> membership;
        if (entry.payload.kind == RaftEntryPayload::Kind::Normal) {
            batch.responses.emplace_back(
                entry.log_id,
                apply_request(engine, manager, tavri::DatabaseManager::kDefaultDatabase, entry.payload.request));
        } else {
            if (entry.payload.kind == RaftEntryPayload::Kind::Membership) membership = entry.payload.membership;
            batch.responses.emplace_back(entry.log_id, ApplyResponse::success(Document()));
        }
        batch.stored = store.set_applied(entry.log_id, membership);
        if (!batch.stored) break;
    }
    return batch;
}

}  // namespace raft
