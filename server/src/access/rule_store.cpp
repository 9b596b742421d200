#include "server/src/access/rule_store.h"

#include <mutex>
#include <shared_mutex>

#include "base/json.h"
#include "server/src/access/expression.h"
#include "doc/collection/btree_collection.h"
#include "doc/engine/engine.h"
#include "doc/storage/btree_storage.h"

namespace tavri::server::rules {

namespace {

constexpr std::string_view kOps[] = {"read", "create", "update", "delete"};

// A replacement inserts the new set, then deletes the old one. A reader's scan is no snapshot: run
// beside a replacement it can pass the new document's place before the insert and reach the old one
// after the delete, and so see no rule set at all. Readers share this lock; a replacement or removal
// holds it alone, so every check sees the old set or the new one.
std::shared_mutex& rules_mutex() {
    static std::shared_mutex m;
    return m;
}

std::vector<base::Document> all_rule_documents(Engine& engine, bool& ok) {
    // Every check asks: a database without rule sets (the usual case) answers from the store's
    // live count, without a scan and its filter, as the scan would.
    auto store = engine.collection(kRulesCollection);
    ok = store.has_value();
    if (!ok || (*store)->live_count() == 0) return {};
    auto docs = engine.find_json(kRulesCollection, base::Document::object(), btree_collection::FindOptions{});
    ok = docs.has_value();
    return ok ? std::move(*docs) : std::vector<base::Document>{};
}

bool names_collection(const base::Document& d, std::string_view collection) {
    const base::Document* c = d.get("collection");
    return d.is_object() && c && c->is_string() && c->as_string() == collection;
}

}  // namespace

const std::string& SecurityRules::rule_for(std::string_view op) const {
    if (op == "read") return read;
    if (op == "create") return create;
    if (op == "update") return update;
    return del;
}

namespace {

uint64_t fingerprint_of(Engine& engine, BtreeStorage& store) {
    // No rule set at all (the usual case) is read without the readers' lock: a replacement
    // stores the new set before it removes the old one, so the count is 0 only while the
    // database has no rule set.
    std::vector<base::Document> docs;
    if (store.live_count() != 0) {
        std::shared_lock lock(rules_mutex());
        bool ok = false;
        docs = all_rule_documents(engine, ok);
        if (!ok) return 0;
    }
    // FNV-1a over the documents' identities and versions, and their number.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (i * 8)) & 0xff;
            h *= 1099511628211ull;
        }
    };
    mix(docs.size());
    for (const auto& d : docs) {
        const base::Document* id = d.get("_id");
        const base::Document* version = d.get("_version");
        mix(id && id->is_number() ? id->as_u64().value_or(0) : 0);
        mix(version && version->is_number() ? version->as_u64().value_or(0) : 0);
    }
    return h;
}

}  // namespace

uint64_t rules_fingerprint(Engine& engine) {
    auto store = engine.collection(kRulesCollection);
    if (!store) return 0;
    return fingerprint_of(engine, **store);
}

uint64_t rules_fingerprint(Engine& engine, HeldRulesStore& held) {
    // Read before the look-up: a collection made or dropped meanwhile moves the count past the one
    // kept, so the store is looked up again at the next check.
    const uint64_t collections = engine.collections_changes();
    if (!held.known || held.collections != collections) {
        auto store = engine.collection(kRulesCollection);
        held.store = store ? std::move(*store) : nullptr;
        held.collections = collections;
        // A failed look-up is tried again at the next check, as the plain fingerprint does.
        held.known = held.store != nullptr;
    }
    return held.store ? fingerprint_of(engine, *held.store) : 0;
}

bool SecurityRules::given(std::string_view op) const {
    if (op == "read") return given_read;
    if (op == "create") return given_create;
    if (op == "update") return given_update;
    return given_del;
}

std::optional<SecurityRules> load_rules(Engine& engine, std::string_view collection) {
    std::shared_lock lock(rules_mutex());
    bool ok = false;
    auto docs = all_rule_documents(engine, ok);
    for (auto it = docs.rbegin(); it != docs.rend(); ++it) {
        if (!names_collection(*it, collection)) continue;
        SecurityRules rules;
        std::string* slots[] = {&rules.read, &rules.create, &rules.update, &rules.del};
        bool* given[] = {&rules.given_read, &rules.given_create, &rules.given_update, &rules.given_del};
        for (size_t i = 0; i < 4; ++i) {
            const base::Document* v = it->get(kOps[i]);
            *given[i] = v && v->is_string();
            if (*given[i]) *slots[i] = v->as_string();
        }
        if (const base::Document* rate = it->get("rate"); rate && rate->is_object()) {
            for (const auto& [op, text] : rate->as_object()) {
                if (!text.is_string()) continue;
                if (auto limit = parse_rate_limit(text.as_string())) rules.rate.insert_or_assign(op, *limit);
            }
        }
        return rules;
    }
    return std::nullopt;
}

namespace {

// Deletes the collection's rule documents except the one whose `_id` is `keep`.
bool delete_rule_documents(Engine& engine, std::string_view collection, std::optional<uint64_t> keep) {
    bool ok = false;
    auto docs = all_rule_documents(engine, ok);
    if (!ok) return false;
    for (const auto& d : docs) {
        if (!names_collection(d, collection)) continue;
        const base::Document* id = d.get("_id");
        if (!id) continue;
        if (keep && id->as_u64() == keep) continue;
        base::Document filter = base::Document::object();
        filter.set("_id", *id);
        if (!engine.delete_matching(kRulesCollection, filter, std::nullopt)) ok = false;
    }
    return ok;
}

}  // namespace

bool delete_rules(Engine& engine, std::string_view collection) {
    std::unique_lock lock(rules_mutex());
    return delete_rule_documents(engine, collection, std::nullopt);
}

ApiResult handle_set_rules(Engine& engine, std::string_view collection, std::string_view body) {
    if (body.empty()) return api_error(400, "empty request body");
    auto parsed = base::parse_json(body);
    if (!parsed) return api_error(400, "invalid JSON");
    const base::Document& b = *parsed;
    base::Document doc = base::Document::object();
    doc.set("collection", base::Document::string(std::string(collection)));
    for (auto op : kOps) {
        const base::Document* v = b.is_object() ? b.get(op) : nullptr;
        if (v && v->is_string() && !validate_rule(v->as_string())) return api_error(400, "invalid rule expression");
    }
    // Only the operations the body names are stored: the others stay the role table's.
    for (auto op : kOps) {
        const base::Document* v = b.is_object() ? b.get(op) : nullptr;
        if (v && v->is_string()) doc.set(std::string(op), base::Document::string(v->as_string()));
    }
    base::Document rate = base::Document::object();
    if (const base::Document* r = b.is_object() ? b.get("rate") : nullptr) {
        if (!r->is_object()) return api_error(500, "failed to set rules");
        for (const auto& [op, text] : r->as_object()) {
            bool known = false;
            for (auto k : kOps) known = known || op == k;
            if (!known || !text.is_string() || !parse_rate_limit(text.as_string())) return api_error(500, "failed to set rules");
            rate.set(op, text);
        }
    }
    doc.set("rate", std::move(rate));
    std::unique_lock lock(rules_mutex());
    auto id = engine.insert_one(kRulesCollection, std::move(doc));
    if (!id) return api_error(500, "failed to set rules");
    // The new document is in place; older ones of the collection go now. Should that fail, the
    // loader still takes the newest document, so the new set governs.
    delete_rule_documents(engine, collection, *id);
    lock.unlock();
    base::Document reply = base::Document::object();
    reply.set("collection", base::Document::string(std::string(collection)));
    reply.set("rules", base::Document::string("set"));
    return reply;
}

}  // namespace tavri::server::rules
