/*
 * Looks up single records in the platform's registry under a built-in administrator caller, and
 * sets collection and document limits on an engine.
 */
#include "server/src/access/projects_registry.h"

#include "server/src/access/databases.h"
#include "server/src/access/decide.h"
#include "doc/collection/btree_collection.h"
#include "doc/engine/database_manager.h"
#include "doc/engine/engine.h"

namespace tavri::server::access::projects {

namespace {

constexpr std::string_view kRegistryCollection = "projects";

}  // namespace

Caller registry_caller() {
    Caller c = Caller::with_role(Door::Rest, "platform", Role::Admin, "admin");
    c.operator_setting = true;
    return c;
}

// A failed open, a refusal, a failed find and no match all give nullopt, so the result cannot tell
// a missing project from an unreadable registry.
std::optional<base::Document> registry_record(DatabaseManager& manager, const base::Document& filter) {
    auto registry = manager.get_or_open(std::string(kRegistryDatabase));
    if (!registry) return std::nullopt;
    // The find below is given no caller, so the rights are decided here, before it.
    if (decide(registry_caller(), registry->get(), Object::Collection, kRegistryCollection, Operation::Read).refused())
        return std::nullopt;
    btree_collection::FindOptions one;
    one.limit = 1;
    auto found = (*registry)->find_json(kRegistryCollection, filter, one);
    if (!found || found->empty()) return std::nullopt;
    return std::move(found->front());
}

void install_quotas(Engine& engine, uint64_t max_collections, uint64_t max_documents) {
    engine.set_max_collections(max_collections);
    engine.set_max_documents(max_documents);
}

}  // namespace tavri::server::access::projects
