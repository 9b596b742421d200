// The hello handshake: wire-version negotiation and the server's description. Answered by the
// request prelude at any time, before login too.
#pragma once

#include <string>

#include "base/document.h"
#include "server/src/common/server_context.h"
#include "server/src/native/connection_state.h"

namespace tavri::server::hello {

// The reply body: compact JSON text of the description (whatever the reply format), or a
// failure envelope in the connection's format when no offered version is 1.
std::string handle_hello(const base::Document& request, ConnectionState& state, bool auth_enabled);

}  // namespace tavri::server::hello
