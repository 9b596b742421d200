// The door through which the dispatcher hands a command on a linked collection to the link
// adapters (fdw/), which sit above the native layer: start-up installs the router once, before
// the first connection. Without one, a command on a linked collection is refused, never run on
// the local collection of the same name.
#pragma once

#include <string>
#include <string_view>

#include "base/document.h"
#include "doc/links/links.h"

namespace tavri::server::handler {

struct LinkedRouteContext {
    // The data directory root: CSV files of links live under "{data_root}/_csv".
    std::string data_root;
    // Whether the connection has an open document transaction (writes through a link are refused).
    bool in_transaction = false;
};

// The reply bytes of one command on a linked collection.
using LinkedRouter = std::string (*)(std::string_view command, const links::LinkConfig& link,
                                     const base::Document& request, const LinkedRouteContext& ctx);

void set_linked_router(LinkedRouter router);
LinkedRouter linked_router();

}  // namespace tavri::server::handler
