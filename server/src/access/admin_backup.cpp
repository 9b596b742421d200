/*
 * Turns a refusal and an engine error alike into a REST stop; a caller who fails the Admin
 * decision on the database never gets as far as the engine.
 */
#include "server/src/access/admin_backup.h"

#include "doc/engine/archive_backup.h"

namespace tavri::server::access::rest_backup {

RestOutcome<uint64_t> export_archive(const Caller& caller, Engine& engine, const std::string& path) {
    if (Decision d = decide(caller, &engine, Object::Database, "", Operation::Admin); d.refused())
        return rest_stop(std::move(d));
    auto made = archive::export_archive(engine, path);
    if (!made) return rest_stop(std::move(made.error()));
    return made->collections;
}

}  // namespace tavri::server::access::rest_backup
