// The REST listener's shared state and the handlers' view of one request: the token secret, the
// engine the request addresses, the database manager, and the selected database's name.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tavri {
class Engine;
class DatabaseManager;
}  // namespace tavri

namespace tavri::server::rest {

struct RestState {
    std::optional<std::string> jwt_secret;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<DatabaseManager> manager;
    // The database the request addresses ("tavri" unless a tenant prefix or `db` selected one).
    std::string database = "tavri";
    bool database_selected = false;
};

}  // namespace tavri::server::rest
