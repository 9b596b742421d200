// Routing of commands on linked collections: the dispatcher hands every request whose
// `collection` names a link here. Only the document CRUD commands pass; the link's URL picks the
// adapter (tavri://, http(s)://, csv:// or file://*.csv), and its answer becomes the reply in
// the connection's reply format.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/document.h"
#include "server/src/native/commands/linked_route.h"
#include "doc/links/links.h"

namespace tavri::server::fdw {

using RouteContext = handler::LinkedRouteContext;

// The reply bytes of one command on a linked collection.
std::string route_linked_command(std::string_view command, const links::LinkConfig& link,
                                 const base::Document& request, const RouteContext& ctx);

// The commands a link carries: the rows of the command table proxied as a read or a write.
bool is_proxied_command(std::string_view command);
// The commands among them that only read.
bool is_read_command(std::string_view command);

}  // namespace tavri::server::fdw
