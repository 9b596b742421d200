#include "server/src/access/tavmem_store.h"

#include <algorithm>

#include "src/collection/btree_collection.h"
#include "src/engine/engine.h"
#include "src/storage/wal.h"

namespace tavri::server::access {

namespace {

constexpr int64_t kUnknownDocuments = INT64_MAX / 2;

// The server's own acts (expiry, the start-up load) and an administrator pass every check; a
// caller without authentication on its road is taken as one.
bool is_server(const Caller& c) { return c.operator_setting && c.kind == Caller::Kind::Open; }

bool role_writes(const Caller& c) {
    if (c.is_admin()) return true;
    return c.kind == Caller::Kind::Account && c.role && *c.role == Role::ReadWrite;
}

}  // namespace

bool is_tavmem_collection(std::string_view name) {
    return std::find(std::begin(kTavMemCollections), std::end(kTavMemCollections), name) !=
           std::end(kTavMemCollections);
}

Caller tavmem_server_caller() {
    Caller c = Caller::open(Door::TavMem);
    c.operator_setting = true;
    return c;
}

Decision decide_tavmem(const Caller& caller, std::string_view collection, Operation op) {
    if (!is_tavmem_collection(collection))
        return refused(403, "access denied: the key mirror reaches only its own collections, not '" +
                       std::string(collection) + "'");
    switch (op) {
        case Operation::Insert:
        case Operation::Update:
        case Operation::Delete:
            if (is_server(caller) || role_writes(caller)) return Decision{};
            if (caller.kind == Caller::Kind::Anonymous) {
                Decision d = refused(403, "authentication required");
                d.status = 401;
                return d;
            }
            return refused(403, "access denied: this account may not write keys");
        case Operation::Drop:
            if (is_server(caller) || caller.is_admin()) return Decision{};
            return refused(403, "access denied: dropping the key mirror is an administrator's act");
        case Operation::Read:
        case Operation::Index:
            // Only the start-up load reads the collections whole and indexes them; a client's
            // read of a key is answered from memory.
            if (is_server(caller)) return Decision{};
            return refused(403, "access denied: the key mirror is read only by the server itself");
        case Operation::Alter:
        case Operation::Admin:
            break;
    }
    return refused(403, "access denied: " + std::string(operation_name(op)) + " on the key mirror");
}

std::optional<std::string> TavMemStore::Pending::sync() {
    std::optional<std::string> failure;
    for (auto& [wal, seq] : waits_)
        if (auto r = wal->sync_to(seq); !r && !failure) failure = r.error().message();
    waits_.clear();
    stores_.clear();
    return failure;
}

void TavMemStore::Pending::add(DocWal* wal, uint64_t seq) {
    for (auto& [w, s] : waits_)
        if (w == wal) {
            s = std::max(s, seq);
            return;
        }
    waits_.emplace_back(wal, seq);
}

void TavMemStore::Pending::keep(std::shared_ptr<void> store) {
    for (const auto& s : stores_)
        if (s == store) return;
    stores_.push_back(std::move(store));
}

TavMemStore::TavMemStore(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {
    // Until a collection is loaded, what it holds is unknown.
    for (auto& d : documents_) d.store(kUnknownDocuments);
}

std::atomic<int64_t>* TavMemStore::documents_of(std::string_view collection) {
    for (size_t i = 0; i < documents_.size(); ++i)
        if (kTavMemCollections[i] == collection) return &documents_[i];
    return nullptr;
}

bool TavMemStore::may_hold(std::string_view collection) const {
    for (size_t i = 0; i < documents_.size(); ++i)
        if (kTavMemCollections[i] == collection) return documents_[i].load() > 0;
    return true;
}

void TavMemStore::gather(std::string_view collection, WalSyncDeferral& deferral, Pending& pending) {
    for (auto& [w, s] : deferral.take()) pending.add(w, s);
    if (auto st = engine_->collection(collection)) pending.keep(std::move(*st));
}

TavMemStore::Result<uint64_t> TavMemStore::insert(const Caller& caller, std::string_view collection,
                                                  base::Document doc, uint64_t tx, Pending& pending) {
    if (auto d = decide_tavmem(caller, collection, Operation::Insert); d.refused()) return std::unexpected(d.text);
    documents_of(collection)->fetch_add(1);
    if (tx != 0) {
        auto r = engine_->tx_insert(tx, collection, std::move(doc));
        if (!r) return std::unexpected(r.error().message());
        return *r;
    }
    WalSyncDeferral deferral;
    auto r = engine_->insert_one(collection, std::move(doc));
    gather(collection, deferral, pending);
    if (!r) return std::unexpected(r.error().message());
    return *r;
}

TavMemStore::Result<void> TavMemStore::remove(const Caller& caller, std::string_view collection,
                                              const base::Document& filter, uint64_t tx, Pending& pending) {
    if (auto d = decide_tavmem(caller, collection, Operation::Delete); d.refused()) return std::unexpected(d.text);
    if (tx != 0) {
        auto r = engine_->tx_delete(tx, collection, filter);
        if (!r) return std::unexpected(r.error().message());
        return {};
    }
    WalSyncDeferral deferral;
    auto r = engine_->delete_matching(collection, filter, std::nullopt);
    gather(collection, deferral, pending);
    if (!r) return std::unexpected(r.error().message());
    documents_of(collection)->fetch_sub(static_cast<int64_t>(*r));
    return {};
}

uint64_t TavMemStore::begin() { return engine_->begin_transaction(); }

TavMemStore::Result<void> TavMemStore::commit(uint64_t tx) {
    auto done = engine_->commit_transaction(tx);
    if (done) return {};
    (void)engine_->take_transaction(tx);
    return std::unexpected(done.error().message());
}

TavMemStore::Result<void> TavMemStore::drop(const Caller& caller, std::string_view collection) {
    if (auto d = decide_tavmem(caller, collection, Operation::Drop); d.refused()) return std::unexpected(d.text);
    (void)engine_->drop_collection(collection);  // an absent collection is nothing to drop
    return {};
}

TavMemStore::Result<std::vector<base::Document>> TavMemStore::load(const Caller& caller, std::string_view collection) {
    if (auto d = decide_tavmem(caller, collection, Operation::Read); d.refused()) return std::unexpected(d.text);
    (void)engine_->create_index(collection, "_key");
    auto docs = engine_->find_json(collection, base::Document::object(), btree_collection::FindOptions{});
    if (!docs) return std::unexpected(docs.error().message());
    documents_of(collection)->store(static_cast<int64_t>(docs->size()));
    // Insertion order, so that of two documents of one key (a crash between writing the new one
    // and removing the old one) the newer comes last.
    auto id_of = [](const base::Document& d) {
        auto* id = d.is_object() ? d.get("_id") : nullptr;
        return id && id->is_number() ? id->as_u64().value_or(0) : 0;
    };
    std::stable_sort(docs->begin(), docs->end(),
                     [&](const base::Document& a, const base::Document& b) { return id_of(a) < id_of(b); });
    return std::move(*docs);
}

}  // namespace tavri::server::access
