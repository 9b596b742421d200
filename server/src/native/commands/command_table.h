// The native command table: one row per command of the native protocol, sorted by name, holding
// every fact the server knows of a command by its name alone: the family that answers it, whether
// it writes documents (the automation-collection guard), the roles it admits, its metric class,
// whether a cluster node proposes it to the cluster, and what a linked collection does with it.
// The dispatcher, the prelude's role check, the cluster's client port and the link router read
// it; none of them keeps a list of names of its own.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/src/auth/roles.h"
#include "server/src/common/server_metrics.h"

namespace tavri::server::handler {

struct Command;

// A family's entry point: the reply to one of its commands (nothing for a name it does not know).
using Family = std::optional<std::string> (*)(Command& c);

// What a command on a linked collection does: runs on the local engine (the link refuses it),
// or is proxied to the link's source as a read or as a write.
enum class LinkUse : unsigned char { Local, Read, Write };

struct CommandRow {
    std::string_view name;
    // Nothing for the commands answered before the families: the engine bridges (sql, tsdb,
    // rec) and the prelude's database commands.
    Family family = nullptr;
    // Writes into the named collection: refused to non-admins on the automation collections.
    bool writes = false;
    role::Grant roles;
    CommandClass metric = CommandClass::Other;
    // A cluster node proposes it to the cluster instead of running it alone.
    bool replicated = false;
    LinkUse link = LinkUse::Local;
};

namespace command_table {

// Every row, sorted by name (checked when the table compiles).
std::span<const CommandRow> rows();
// The row of a command (exact, case-sensitive name); nothing for a name that is no command.
const CommandRow* find(std::string_view name);

// The facts by name, for the layers that hold a name. A name that is no command: admin only,
// class "other", not replicated, not proxied.
bool permits(Role r, std::string_view name);
CommandClass metric_class(std::string_view name);
bool is_write(std::string_view name);
bool is_replicated(std::string_view name);
LinkUse link_use(std::string_view name);

}  // namespace command_table

}  // namespace tavri::server::handler
