// The caller of one request as every front end hands it to the access layer: who it is (an
// account, anonymous, or nobody at all when the server runs without authentication), its role
// in the database it addresses (looked up from the account store, never read from a token), the
// door it came by, and whether the request is an operator's own setting (an ingest route) rather
// than a client's. Front ends build one per request or session and pass it to decide().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/src/auth/roles.h"
#include "server/src/access/identity.h"

namespace tavri::server::access {

// The front end a request came by; refusal texts and the audit trail name it.
enum class Door : uint8_t { Native, Pg, Rest, PostgRest, WebSocket, TavMem, Mqtt, Amqp, S3, Ingest, Procedure, Raft };

std::string_view door_name(Door d);

struct Caller {
    enum class Kind : uint8_t {
        // Authentication is off on this road (loopback development): every object is open,
        // system collections included, as for an administrator.
        Open,
        // Authentication is on and the request carries no credentials.
        Anonymous,
        // An authenticated account (or an operator's token) with the role below.
        Account,
    };
    Kind kind = Kind::Open;
    std::optional<std::string> account;
    // The role in the addressed database; set for Account only.
    std::optional<Role> role;
    // The role's text as security rules see it (auth.role), e.g. "readwrite".
    std::optional<std::string> role_text;
    Door door = Door::Rest;
    // A server setting made by the operator (an ingest route), acting for whoever sends the data.
    bool operator_setting = false;

    static Caller open(Door d) { return Caller{Kind::Open, std::nullopt, std::nullopt, std::nullopt, d, false}; }
    static Caller anonymous(Door d) { return Caller{Kind::Anonymous, std::nullopt, std::nullopt, std::nullopt, d, false}; }
    static Caller with_role(Door d, std::string account, Role r, std::string role_text) {
        return Caller{Kind::Account, std::move(account), r, std::move(role_text), d, false};
    }

    bool is_admin() const { return kind == Kind::Open || (role && *role == Role::Admin); }
    // The identity security-rule expressions see (auth.uid, auth.role); empty in open mode.
    RequestIdentity identity() const;
};

}  // namespace tavri::server::access
