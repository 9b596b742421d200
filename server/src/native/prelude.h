// The request prelude of a native connection: hello, the authentication gate (auth_simple,
// SCRAM), the role check, database and user administration, database selection, the
// transaction-binding check, the profiled dispatch and the audit record.
#pragma once

#include <string>

#include "base/document.h"
#include "server/src/common/server_context.h"
#include "server/src/native/connection_state.h"

namespace tavri::server {

// Looks the connection's account up again (every command asks): a changed role takes effect at
// once, and a dropped account logs the connection out (false). True without authentication.
bool session_account_current(const ServerContext& ctx, ConnectionState& state);

// One reply body in the connection's reply format; never fails towards the loop. Given
// `deferred`, a write the cluster proposes may be answered through it (see DeferredReply).
std::string handle_request(base::Document request, const ServerContext& ctx, ConnectionState& state, DocTxSlot& doc_tx,
                           DeferredReply* deferred = nullptr);

}  // namespace tavri::server
