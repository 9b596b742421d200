/*
 * Writes a node's databases and accounts as a stream of one-key JSON records, and rebuilds them
 * from such a stream. Structure lies in the order alone: a database record opens a database, a
 * collection record opens a collection in it, and document records belong to the collection opened
 * last. dump_state writes in that order; restore_state passes each line to the DatabaseRestore of
 * the current database, or to sql_snapshot::Restore for SQL records. DatabaseRestore holds one
 * collection open at a time and adds its indexes and locks only when a later record, or the end of
 * the file, closes it. Databases absent from the file are dropped last, by the set of names seen.
 */
#include "server/src/raft/snapshot_state.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

#include "base/json.h"
#include "server/src/raft/sql_snapshot.h"
#include "server/src/common/server_context.h"
#include "server/src/engines/sql_engines.h"
#include "server/src/auth/user_store.h"
#include "doc/collection/btree_collection_restore.h"
#include "doc/engine/database_manager.h"
#include "doc/engine/engine.h"
#include "doc/index/index_persist.h"
#include "doc/index/vector.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/snapshot.h"
#include "doc/storage/wal.h"

namespace raft {

namespace {

using base::Document;
using base::Object;
using tavri::DocWal;

template <typename T>
using Res = std::expected<T, std::string>;

constexpr const char* kDefaultDb = "tavri";
constexpr const char* kAliasDb = "postgres";

// The result is never empty: the default database is put in front when the manager is null or does
// not list it, and the alias is skipped. A listing of "postgres" and "shop" gives "tavri", "shop".
std::vector<std::string> database_names(tavri::DatabaseManager* manager) {
    std::vector<std::string> names;
    if (manager)
        for (auto& n : manager->list_databases())
            if (n != kAliasDb) names.push_back(std::move(n));
    if (std::find(names.begin(), names.end(), kDefaultDb) == names.end()) names.insert(names.begin(), kDefaultDb);
    return names;
}

// The dump passes create as false, so a database that cannot be opened fails it; the restore
// passes true, and then the error reported is that of the failed creation, not of the opening.
Res<std::shared_ptr<tavri::Engine>> engine_of(tavri::DatabaseManager* manager, const std::string& name,
                                              bool create) {
    if (!manager) return std::unexpected("database " + name + " needs a database registry on this node");
    auto e = manager->get_or_open(name);
    if (!e && create) e = manager->create_database(name);
    if (!e) return std::unexpected("database " + name + ": " + e.error().message());
    return *e;
}

// The collection record goes out before its documents because the restore needs the options to
// create the collection before it can insert anything.
Res<void> dump_collection(tavri::Engine& engine, const std::string& name, RecordSink& out) {
    auto store = engine.collection(name);
    if (!store) return std::unexpected("collection " + name + ": " + store.error().message());
    auto indexes = engine.list_indexes(name);
    if (!indexes) return std::unexpected("indexes of " + name + ": " + indexes.error().message());
    Object head;
    head.push_back_unchecked("name", name);
    head.push_back_unchecked("options", (*store)->options().to_document());
    // The counter cannot be worked out from the documents: if ids 1 to 5 were given out and 5 was
    // deleted, the highest id left is 4.
    head.push_back_unchecked("next_id", Document::unsigned_integer((*store)->peek_next_id()));
    base::Array ix;
    for (const auto& info : *indexes) ix.push_back(info.to_json());
    head.push_back_unchecked("indexes", Document(std::move(ix)));
    // The write-once locks in force or ended but not released, by document id: replicated like
    // the documents they guard, so a node brought up from the snapshot refuses the same writes.
    // Left out when there are none, so a collection without locks keeps the record it had.
    if (const tavri::WormLocks* worm = (*store)->worm_locks()) {
        // The map puts the locks in id order, whatever order entries() yields. No clock is read
        // here: only an until of 0 leaves an entry out.
        std::map<uint64_t, uint64_t> held;
        for (const auto& [id, until] : worm->entries())
            if (until != 0) held.emplace(id, until);
        if (!held.empty()) {
            base::Array locks;
            for (const auto& [id, until] : held) {
                Object l;
                l.push_back_unchecked("doc_id", Document::unsigned_integer(id));
                l.push_back_unchecked("locked_until_micros", Document::unsigned_integer(until));
                locks.emplace_back(std::move(l));
            }
            head.push_back_unchecked("worm_locks", Document(std::move(locks)));
        }
    }
    if (auto r = add_record(out, "collection", Document(std::move(head))); !r) return r;
    // The scan's callback can only answer whether to go on, so the sink's own error is kept out
    // here and returned after the scan. With no documents it stays a success.
    Res<void> added;
    auto scanned = (*store)->scan_payloads([&](uint64_t, std::string_view payload) -> tavri::EngineResult<bool> {
        added = out.add_document(payload);
        return added.has_value();
    });
    if (!scanned) return std::unexpected("documents of " + name + ": " + scanned.error().message());
    return added;
}

// An index as list_indexes describes it, made again: every kind the engine has.
Res<void> create_index(tavri::Engine& e, const std::string& collection, const Document& info) {
    const Document* type = info.get("index_type");
    const Document* fields = info.get("fields");
    if (!type || !type->is_string() || !fields || !fields->is_array())
        return std::unexpected("collection " + collection + ": malformed index record");
    std::vector<std::string> names;
    for (const auto& f : fields->as_array())
        if (f.is_string()) names.push_back(f.as_string());
    const std::string& t = type->as_string();
    std::expected<void, tavri::EngineError> made;
    // Entries that are not strings were skipped above, so a list such as [1, 2] ends here just
    // like an empty one. The calls to names.front() below rely on this check.
    if (names.empty()) return std::unexpected("collection " + collection + ": index without fields");
    // Composite and text indexes take the whole list of fields; the other kinds use the first name
    // only.
    if (t == "field") {
        made = e.create_index(collection, names.front());
    } else if (t == "unique") {
        made = e.create_unique_index(collection, names.front());
    } else if (t == "composite") {
        auto c = e.create_composite_index(collection, names);
        // made starts out as a success, so only the error has to be carried over from this
        // differently typed result.
        if (!c) made = std::unexpected(c.error());
    } else if (t == "text") {
        made = e.create_text_index(collection, names);
    } else if (t == "geo") {
        made = e.create_geo_index(collection, names.front());
    } else if (t == "vector") {
        const Document* dim = info.get("dimension");
        const Document* metric = info.get("metric");
        auto d = dim ? dim->as_u64() : std::nullopt;
        if (!d || !metric || !metric->is_string())
            return std::unexpected("collection " + collection + ": vector index without dimension or metric");
        made = e.create_vector_index(collection, names.front(), *d, tavri::vector::metric_from_name(metric->as_string()));
    } else if (t == "ttl") {
        const Document* secs = info.get("expire_after_seconds");
        auto s = secs ? secs->as_u64() : std::nullopt;
        if (!s) return std::unexpected("collection " + collection + ": ttl index without expire_after_seconds");
        made = e.create_ttl_index(collection, names.front(), *s);
    } else {
        // A type not listed above counts as done: the restore goes on and the collection comes up
        // without that index.
        return {};
    }
    if (!made) return std::unexpected("index on " + collection + ": " + made.error().message());
    return {};
}

// Restores one database's records, in file order.
class DatabaseRestore {
  public:
    explicit DatabaseRestore(std::shared_ptr<tavri::Engine> engine) : engine_(std::move(engine)) {}

    // Empties the database: every collection goes.
    Res<void> clear() {
        for (const auto& name : engine_->list_collection_names())
            if (auto d = engine_->drop_collection(name); !d)
                return std::unexpected("drop collection " + name + ": " + d.error().message());
        return {};
    }

    // The previous collection is closed first, since the fields that hold its name, store, indexes
    // and locks are overwritten below.
    Res<void> collection(const Document& head) {
        if (auto r = finish_collection(); !r) return r;
        const Document* name = head.get("name");
        const Document* options = head.get("options");
        if (!name || !name->is_string() || !options) return std::unexpected(std::string("malformed collection record"));
        auto opts = tavri::StorageOptions::from_json(*options);
        if (!opts) return std::unexpected("collection " + name->as_string() + ": " + opts.error().message());
        current_ = name->as_string();
        // A client's read may open the name (empty) between the clear and here: that copy goes.
        std::expected<void, tavri::EngineError> made;
        // Only "already exists" leads to a drop and another try; any other error leaves the loop
        // at once. After five tries made still holds the last error, which is reported below.
        for (int attempt = 0; attempt < 5; ++attempt) {
            made = engine_->create_collection_with_options(current_, *opts);
            if (made || made.error().kind() != tavri::EngineError::Kind::CollectionAlreadyExists) break;
            if (auto d = engine_->drop_collection(current_); !d)
                return std::unexpected("drop collection " + current_ + ": " + d.error().message());
        }
        if (!made) return std::unexpected("create collection " + current_ + ": " + made.error().message());
        auto store = engine_->collection(current_);
        if (!store) return std::unexpected("collection " + current_ + ": " + store.error().message());
        store_ = *store;
        // The documents are flushed once, when the collection is complete, not one by one: a
        // crash before that repeats the whole restore anyway.
        lazy_before_ = store_->lazy_sync();
        store_->set_lazy_sync(true);
        const Document* next = head.get("next_id");
        // Missing or mistyped next_id, indexes and worm_locks are accepted, with 0 and empty
        // arrays in their place; only the name and the options are required.
        next_id_ = next ? next->as_u64().value_or(0) : 0;
        const Document* ix = head.get("indexes");
        indexes_ = ix && ix->is_array() ? ix->as_array() : base::Array();
        const Document* locks = head.get("worm_locks");
        locks_ = locks && locks->is_array() ? locks->as_array() : base::Array();
        return {};
    }

    Res<void> doc(Document d) {
        if (!store_) return std::unexpected(std::string("a document record outside a collection"));
        // The shared hold lets other shared holders carry on, but keeps out anyone who takes the
        // commit lock exclusively while the document goes in.
        std::shared_lock lock(engine_->commit_lock());
        auto id = tavri::btree_collection::insert_stored(*store_, std::move(d));
        if (!id) return std::unexpected("restore a document of " + current_ + ": " + id.error().message());
        return {};
    }

    // Indexes are built once the documents are in; the id counter continues where it stood.
    Res<void> finish_collection() {
        // With no collection open this does nothing, so callers need not check, and a second call
        // in a row is harmless.
        if (!store_) return {};
        store_->set_lazy_sync(lazy_before_);
        // The inserts ran under lazy sync, so the log is flushed explicitly here, before the
        // indexes are built. A store may have no log.
        if (DocWal* wal = store_->wal())
            if (auto r = wal->sync(); !r) return std::unexpected("flush collection " + current_ + ": " + r.error().message());
        store_->raise_next_id(next_id_);
        for (const auto& info : indexes_)
            if (auto r = create_index(*engine_, current_, info); !r) return r;
        // Locks come after the documents and indexes, so none of the restore's inserts into this
        // collection meets one.
        for (const auto& l : locks_) {
            const Document* id = l.is_object() ? l.get("doc_id") : nullptr;
            const Document* until = l.is_object() ? l.get("locked_until_micros") : nullptr;
            auto i = id ? id->as_u64() : std::nullopt;
            auto u = until ? until->as_u64() : std::nullopt;
            // Skipping a bad lock would leave this node accepting writes that the other nodes
            // refuse, so it fails the restore instead.
            if (!i || !u) return std::unexpected("collection " + current_ + ": malformed write-once lock");
            if (auto r = engine_->worm_lock(current_, *i, *u); !r)
                return std::unexpected("lock on " + current_ + ": " + r.error().message());
        }
        // From here doc() refuses records until the next collection(). The name, id counter and
        // flush mode are left as they are, because collection() sets them anew.
        store_.reset();
        indexes_.clear();
        locks_.clear();
        return {};
    }

  private:
    std::shared_ptr<tavri::Engine> engine_;
    std::string current_;
    // Set only while a collection is open; doc() and finish_collection() both go by it.
    tavri::SharedStore store_;
    uint64_t next_id_ = 0;
    // The flush mode the collection had before the restore, put back when it is closed.
    bool lazy_before_ = false;
    base::Array indexes_;
    base::Array locks_;
};

}  // namespace

Res<void> dump_state(tavri::Engine& default_engine, tavri::DatabaseManager* manager,
                     tavri::server::LockedUserStore* users, RecordSink& out) {
    for (const auto& db : database_names(manager)) {
        tavri::Engine* engine = &default_engine;
        // engine is a plain pointer, so this keeps an engine obtained from the manager alive for
        // its turn of the loop. The default engine belongs to the caller and needs no hold.
        std::shared_ptr<tavri::Engine> held;
        if (db != kDefaultDb) {
            auto e = engine_of(manager, db, false);
            if (!e) return std::unexpected(e.error());
            held = *e;
            engine = held.get();
        }
        // This has to precede the database's collections: on reading it the restore switches to
        // that database and empties it.
        if (auto r = add_record(out, "database", Document(db)); !r) return r;
        auto names = engine->list_collection_names();
        // Sorting makes the order of the records independent of how the engine lists its
        // collections.
        std::sort(names.begin(), names.end());
        for (const auto& name : names)
            if (auto r = dump_collection(*engine, name, out); !r) return r;
        if (auto r = sql_snapshot::dump(db, out); !r) return r;
    }
    // Without a user store no accounts record is written, and a restore then leaves accounts
    // alone. A store with no users still writes an empty array, which makes the restore drop every
    // account.
    if (users && users->store) {
        std::lock_guard lock(users->mutex);
        // The pointers refer to records inside the store, so they are used only while the lock is
        // held.
        std::map<std::string, const tavri::server::UserRecord*> sorted;
        for (const auto& [name, rec] : users->store->records()) sorted[name] = &rec;
        base::Array records;
        for (const auto& [name, rec] : sorted) records.push_back(tavri::server::UserStore::record_value(*rec));
        if (auto r = add_record(out, "accounts", Document(std::move(records))); !r) return r;
    }
    return {};
}

Res<void> restore_state(const SnapshotFile& file, tavri::Engine& default_engine, tavri::DatabaseManager* manager,
                        tavri::server::LockedUserStore* users) {
    // Names of the databases met in the file; the loop at the end drops the listed ones that are
    // not in it.
    std::set<std::string> carried;
    std::optional<DatabaseRestore> db;
    sql_snapshot::Restore sql;
    // The deleter does nothing because the caller owns the default engine; the shared pointer only
    // gives it the type DatabaseRestore takes.
    auto shared_default = std::shared_ptr<tavri::Engine>(&default_engine, [](tavri::Engine*) {});
    auto step = [&](std::string_view line) -> Res<void> {
        auto v = base::parse_json(line);
        // A record is an object with exactly one member, its kind, as in {"database": "shop"}.
        // This check also guarantees that front() below has something to return.
        if (!v || !v->is_object() || v->as_object().size() != 1)
            return std::unexpected(std::string("malformed snapshot record"));
        auto& [key, value] = v->as_object().members().front();
        if (key == "database") {
            if (!value.is_string()) return std::unexpected(std::string("malformed database record"));
            // The last collection of the previous database must be closed before emplace replaces
            // db, or its pending indexes and locks would be lost.
            if (db)
                if (auto r = db->finish_collection(); !r) return r;
            const std::string& name = value.as_string();
            carried.insert(name);
            if (name == kDefaultDb) {
                db.emplace(shared_default);
            } else {
                auto e = engine_of(manager, name, true);
                if (!e) return std::unexpected(e.error());
                db.emplace(*e);
            }
            return db->clear();
        }
        // SQL records do not touch db, so a collection that is open when they arrive stays open
        // across them.
        if (sql_snapshot::Restore::owns(key)) return sql.record(key, std::move(value));
        if (key == "collection") {
            if (!db) return std::unexpected(std::string("a collection record outside a database"));
            return db->collection(value);
        }
        if (key == "doc") {
            if (!db) return std::unexpected(std::string("a document record outside a database"));
            return db->doc(std::move(value));
        }
        if (key == "accounts") {
            if (!users || !users->store) return {};
            if (!value.is_array()) return std::unexpected(std::string("malformed accounts record"));
            // All accounts are parsed before the first change, so one malformed record leaves the
            // existing accounts as they were.
            std::vector<tavri::server::UserRecord> records;
            for (const auto& rv : value.as_array()) {
                auto rec = tavri::server::UserStore::record_from_value(rv);
                if (!rec) return std::unexpected("account record: " + rec.error());
                records.push_back(std::move(*rec));
            }
            std::lock_guard lock(users->mutex);
            // Names are collected first, because dropping a user inside the loop would change the
            // records being walked. With a and b in the store and b and c in the snapshot, a is
            // dropped, then b and c are written.
            std::vector<std::string> gone;
            for (const auto& [name, rec] : users->store->records()) {
                bool kept = std::any_of(records.begin(), records.end(),
                                        [&](const tavri::server::UserRecord& r) { return r.username == name; });
                if (!kept) gone.push_back(name);
            }
            for (const auto& name : gone)
                if (auto d = users->store->drop_user(name); !d) return std::unexpected("drop account " + name + ": " + d.error());
            for (auto& rec : records)
                if (auto p = users->store->put_record(std::move(rec)); !p) return std::unexpected("account: " + p.error());
            return {};
        }
        return {};  // a record kind this version does not know
    };
    if (auto r = file.for_each_record(step); !r) return r;
    if (auto r = sql.finish(); !r) return r;
    // No record follows the last collection to close it, so it is closed here.
    if (db)
        if (auto r = db->finish_collection(); !r) return r;
    if (!carried.contains(kDefaultDb)) {
        // The default database is emptied, not dropped, since its engine belongs to the caller.
        DatabaseRestore empty(shared_default);
        if (auto r = empty.clear(); !r) return r;
    }
    // Reached only when every record has been applied, so a file that fails part way drops no
    // database.
    if (manager)
        for (const auto& name : manager->list_databases()) {
            // The alias is never dumped, so its absence from the file says nothing about whether
            // it should go.
            if (name == kDefaultDb || name == kAliasDb || carried.contains(name)) continue;
            if (auto d = manager->drop_database(name); !d)
                return std::unexpected("drop database " + name + ": " + d.error().message());
            tavri::server::sql_bridge::drop_engine(name);
        }
    return {};
}

}  // namespace raft
