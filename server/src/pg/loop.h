// The message loop of one PostgreSQL connection after its first ReadyForQuery: simple queries,
// the extended protocol (Parse, Bind, Describe, Execute, Close, Flush, Sync) with its skip-to-Sync
// error state, and Terminate. It runs the messages the stream has buffered and stops where it
// would have to wait for the client (a partial message) or for the socket (replies it does not
// take yet), so a loop worker can serve other connections meanwhile; what must survive between
// runs is the connection's LoopState. message_loop drives the same steps on a blocking stream.
#pragma once

#include <cstdint>

#include "server/src/pg/session.h"
#include "server/src/pg/wire.h"

namespace tavri::pg_wire {

// What a connection's message loop keeps between runs.
struct LoopState {
    bool skipping = false;  // after an error in the extended protocol, until the next Sync
};

enum class LoopStep : uint8_t {
    NeedInput,   // every whole message buffered has run and its replies are sent
    NeedOutput,  // replies wait for the socket; what is buffered after them has not run
    Terminated,  // the client sent Terminate
};

// Runs the whole messages buffered in `s`, sending the replies at each point one is due with
// flush_some (on a blocking stream, the whole reply). Never reads the socket; never waits on
// the client. A statement may still block in the engine (a lock, a commit's flush).
IoResult<LoopStep> run_buffered(PgStream& s, pg::PgSession& session, LoopState& state);

// On a blocking stream (a TLS connection): returns on Terminate; the transport error (end of
// stream included) that ended it otherwise.
IoResult<void> message_loop(PgStream& s, pg::PgSession& session);

}  // namespace tavri::pg_wire
