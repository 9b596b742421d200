// The `cmd` dispatcher of the native protocol: looks the command's row up once in the command
// table, counts it by class, routes the engine bridges, applies the document-engine switch and
// the link router, and calls the row's handler. Called by the prelude (through the profiler) for
// every command it and the access layer admit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/document.h"
#include "server/src/access/caller.h"
#include "server/src/auth/roles.h"
#include "server/src/common/server_context.h"

namespace tavri {
class Engine;
struct EncryptionKey;
}

namespace tavri::server::handler {

struct CommandInput {
    std::shared_ptr<Engine> db;
    std::string db_name;
    DocTxSlot* doc_tx = nullptr;
    std::optional<uint64_t>* sql_tx = nullptr;
    // The connection's number, which owns its prepared SQL statements.
    uint64_t session_id = 0;
    bool read_only = false;
    // Data directory root, for the commands confined to it (backup, restore, disk usage).
    std::string data_root;
    // The at-rest key when encryption is on (point-in-time restore).
    std::shared_ptr<const EncryptionKey> encryption_key;
    // The caller's effective role while authentication is on; nothing means unrestricted.
    std::optional<Role> role;
    // The caller as the access layer sees it (the account with its effective role, or open while
    // authentication is off): the handles the families reach the engines by are decided for it.
    access::Caller caller = access::Caller::open(access::Door::Native);
};

// One reply for one request; never fails as a whole.
std::string handle_command(const CommandInput& in, base::Document request);

}  // namespace tavri::server::handler
