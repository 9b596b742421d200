// The door to the recommendation engine of a database: the five operations of the `rec` command,
// the process-wide configuration read at first use, and the registry of one open engine per
// database. Called by the native rec command (native/commands/rec.h), procedures' db.rec_*
// methods and drop_database (through evict).
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "base/document.h"
#include "rec/src/store.h"

namespace tavri::server::rec_bridge {

// One open engine and the lock that serialises every operation on it.
struct EngineSlot {
    std::mutex mu;
    rec::RecEngine engine;
    explicit EngineSlot(rec::RecEngine e) : engine(std::move(e)) {}
};
using EngineHandle = std::shared_ptr<EngineSlot>;

// The reply data of one operation, or the failure text. `read_only` refuses track and checkpoint.
std::expected<base::Document, std::string> handle_command(const std::string& op, const base::Document& request,
                                                          bool read_only, const std::string& db);

// The database's open engine, opened from its directory on first use.
std::expected<EngineHandle, std::string> engine_for(const std::string& db);

// After drop_database: forgets the database's engine (it closes when its last handle goes).
void evict(const std::string& db);

namespace testing {
// Forgets the configuration and every engine so that a test can start over with new settings.
void reset();
}  // namespace testing

}  // namespace tavri::server::rec_bridge
