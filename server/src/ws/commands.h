// The WebSocket connection's state and its ten JSON commands: auth, ping, find, find_one, count,
// insert, update, delete, subscribe and unsubscribe, each against one database, decided by the
// access layer and then under the collection's security rules per document; and the delivery of
// change events to the subscriptions. A session ends when its token expires.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/document.h"
#include "server/src/access/decide.h"
#include "server/src/auth/roles.h"
#include "server/src/access/identity.h"
#include "server/src/access/read_gate.h"
#include "doc/engine/change_stream.h"
#include "doc/index/query.h"

namespace tavri {
class Engine;
class DatabaseManager;
}  // namespace tavri

namespace tavri::server::ws {

struct WsContext {
    std::optional<std::string> jwt_secret;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<DatabaseManager> manager;
};

struct WsIdentity {
    std::optional<std::string> user;
    std::optional<std::string> role;
    // Set by project authentication, and by a login token, which belongs to one database.
    std::optional<std::pair<std::string, std::shared_ptr<Engine>>> bound_database;
    std::optional<Role> access_role;
    // The token's expiry (seconds since the epoch; 0: no token): the session ends then.
    uint64_t expires_at = 0;
    // A login token's account, looked up again before every command; the token's account id
    // ("aid") when it carries one: a later account of the same name is not it.
    bool account = false;
    std::optional<uint64_t> account_id;

    RequestIdentity request_identity() const { return RequestIdentity{user, role}; }
};

struct WsSubscription {
    std::string id;
    ChangeSubscription watch;
    std::shared_ptr<Engine> engine;
    std::optional<std::string> collection;
    std::optional<std::string> read_rule;
    std::optional<Filter> filter;

    ~WsSubscription();
};

using SubscriptionTable = std::map<std::string, std::unique_ptr<WsSubscription>>;

// The command table: each command, what it does to the collection it names, and whether it
// names one (a subscription without one watches every collection, each event read-gated).
struct WsCommandRow {
    std::string_view name;
    access::Operation op;
    bool names_collection;
};
std::span<const WsCommandRow> ws_commands();

// Whether the session's token has expired (never for a session without one).
bool session_expired(const WsIdentity& identity);
// A login token's account as it stands now, in `engine` (or the session's database): the new
// role when it changed; the refusal text when the account no longer exists.
std::optional<std::string> refresh_account(WsIdentity& identity, Engine& engine);
std::optional<std::string> refresh_account(WsIdentity& identity, const WsContext& ctx);

// The reply {"ok":true,"data":...} or {"ok":false,"error":...}. Never fails.
base::Document handle_command(const base::Document& request, const WsContext& ctx, WsIdentity& identity,
                              SubscriptionTable& subscriptions);
std::expected<WsIdentity, std::string> authenticate(const base::Document& request, const WsContext& ctx);

// Collects each subscription's pending events and hands the deliverable ones, as event objects,
// to `send`; a subscription whose send fails is removed (and unwatched).
template <typename Send>
void deliver_events(SubscriptionTable& subscriptions, const WsIdentity& identity, Send&& send);

// The event object of one change.
base::Document event_object(const std::string& subscription, const ChangeEvent& e);
// Whether the subscription's read decision and filter let the event through; `decisions` holds
// the read decisions of this delivery pass for a subscription to every collection.
bool deliverable(const WsSubscription& s, const ChangeEvent& e, const RequestIdentity& who,
                 rules::ReadDecisions& decisions);

template <typename Send>
void deliver_events(SubscriptionTable& subscriptions, const WsIdentity& identity, Send&& send) {
    RequestIdentity who = identity.request_identity();
    std::vector<std::string> dead;
    for (auto& [id, sub] : subscriptions) {
        std::vector<ChangeEvent> pending;
        while (auto e = sub->watch.receiver.try_recv()) pending.push_back(std::move(*e));
        if (sub->watch.overflow) {
            std::lock_guard lock(sub->watch.overflow->mutex);
            for (auto& e : sub->watch.overflow->events) pending.push_back(std::move(e));
            sub->watch.overflow->events.clear();
        }
        rules::ReadDecisions decisions;
        for (const auto& e : pending) {
            if (!deliverable(*sub, e, who, decisions)) continue;
            if (!send(event_object(id, e))) {
                dead.push_back(id);
                break;
            }
        }
    }
    for (const auto& id : dead) subscriptions.erase(id);
}

}  // namespace tavri::server::ws
