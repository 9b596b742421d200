// The message loop of one PostgreSQL connection after its first ReadyForQuery: simple queries,
// the extended protocol (Parse, Bind, Describe, Execute, Close, Flush, Sync) with its skip-to-Sync
// error state, and Terminate. Called by serve_connection; owns nothing beyond the call.
#pragma once

#include "server/src/pg/session.h"
#include "server/src/pg/wire.h"

namespace tavri::pg_wire {

// Returns on Terminate; the transport error (end of stream included) that ended it otherwise.
IoResult<void> message_loop(PgStream& s, pg::PgSession& session);

}  // namespace tavri::pg_wire
