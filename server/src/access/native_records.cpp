/*
 * Forwards calls on procedures, schedules, retention, alerts, links and backups to the engine's
 * own functions, with a rights decision in front. An operation asks decided(), or administered()
 * for database-wide acts, and returns the refusal before the engine function is reached. What
 * comes back is then turned into the port's Result, so callers handle one failure type for both
 * refusals and engine errors. The methods are const and share just the caller and the engine
 * handle. has_links(), own_archive_dir() and confine_request_path() take no decision: they answer
 * a question about the database or check a path.
 */
#include "server/src/access/native_records.h"

#include <optional>

#include "server/src/access/procedure_rights.h"
#include "doc/automation/records.h"
#include "doc/engine/archive_backup.h"
#include "doc/engine/engine.h"
#include "doc/storage/archive.h"
#include "doc/links/links.h"

namespace tavri::server::access {

namespace {

// Turns an engine result into the port's. A Failure has two shapes here: an engine error with
// empty text, as built below, or no engine error and a text, as decided() builds for a refusal.
template <typename T>
NativeRecords::Result<T> records_result(std::expected<T, EngineError> r) {
    if (!r) return std::unexpected(NativeDocs::Failure{std::move(r.error()), {}});
    // The branch must be chosen at compile time: for void there is no value to move out, and the
    // else branch would not compile.
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

}  // namespace

// An empty name asks about the kind of object as a whole, which is how the list methods use it;
// otherwise the decision is about the one object named.
NativeRecords::Result<void> NativeRecords::decided(Object object, std::string_view name, Operation op) const {
    // The native port's accounts answer to the command table's grants and the rules every door
    // shares; no rule store is asked.
    Decision d = decide(caller_, nullptr, object, name, op);
    // Only the decision's text travels on, behind a fixed prefix; its numeric code is not part of
    // the Failure.
    if (d.refused())
        return std::unexpected(NativeDocs::Failure{std::nullopt, "permission denied: " + d.text});
    return {};
}

// Asks for Admin on the database itself, for acts that are not tied to one collection or
// procedure.
NativeRecords::Result<void> NativeRecords::administered() const {
    return decided(Object::Database, "", Operation::Admin);
}

// ---- procedures and schedules

NativeRecords::Result<std::vector<std::string>> NativeRecords::list_procedures() const {
    // The refusal is wrapped anew because its Result holds another value type; methods that return
    // Result<void> can hand r back as it is.
    if (auto r = decided(Object::Procedure, "", Operation::Read); !r) return std::unexpected(r.error());
    return records_result(automation::list_procedures(*engine_));
}

NativeRecords::Result<base::Document> NativeRecords::get_procedure(std::string_view name) const {
    if (auto r = decided(Object::Procedure, name, Operation::Read); !r) return std::unexpected(r.error());
    return records_result(automation::get_procedure(*engine_, name));
}

NativeRecords::Result<void> NativeRecords::create_procedure(std::string_view name,
                                                            base::Document definition) const {
    // Creating counts as Alter and deleting as Drop, so the two are decided separately. The
    // decision also comes before the definition is moved away.
    if (auto r = decided(Object::Procedure, name, Operation::Alter); !r) return r;
    return records_result(automation::create_procedure(*engine_, name, std::move(definition)));
}

NativeRecords::Result<void> NativeRecords::delete_procedure(std::string_view name) const {
    if (auto r = decided(Object::Procedure, name, Operation::Drop); !r) return r;
    return records_result(automation::delete_procedure(*engine_, name));
}

NativeRecords::Result<base::Document> NativeRecords::call_procedure(std::string_view name,
                                                                    const base::Document& params) const {
    if (auto r = decided(Object::Procedure, name, Operation::Read); !r) return std::unexpected(r.error());
    // The guard is declared outside the if so that it lives until the function returns. Built
    // inside the if's own scope, it would end before the procedure ran and its steps would go
    // unguarded.
    std::optional<procedure::ScopedStepGuard> guard;
    // An administrator gets no guard, so the optional stays empty and the steps run with the
    // engine's rights.
    if (!caller_.is_admin()) guard.emplace(procedure_guard(caller_, engine_.get()));
    return records_result(automation::call_procedure(*engine_, name, params));
}

NativeRecords::Result<std::vector<base::Document>> NativeRecords::list_schedules() const {
    // Schedules have no object kind of their own: they are decided as procedures, with the
    // schedule's name standing where a procedure's would.
    if (auto r = decided(Object::Procedure, "", Operation::Read); !r) return std::unexpected(r.error());
    return records_result(automation::list_schedules(*engine_));
}

NativeRecords::Result<base::Document> NativeRecords::get_schedule(std::string_view name) const {
    if (auto r = decided(Object::Procedure, name, Operation::Read); !r) return std::unexpected(r.error());
    return records_result(automation::get_schedule(*engine_, name));
}

NativeRecords::Result<void> NativeRecords::create_schedule(std::string_view name,
                                                           base::Document definition) const {
    if (auto r = decided(Object::Procedure, name, Operation::Alter); !r) return r;
    return records_result(automation::create_schedule(*engine_, name, std::move(definition)));
}

NativeRecords::Result<void> NativeRecords::delete_schedule(std::string_view name) const {
    if (auto r = decided(Object::Procedure, name, Operation::Drop); !r) return r;
    return records_result(automation::delete_schedule(*engine_, name));
}

NativeRecords::Result<void> NativeRecords::set_schedule_enabled(std::string_view name, bool enabled) const {
    // A schedule runs its steps with the engine's rights: switching one on is defining what runs.
    if (auto r = decided(Object::Procedure, name, Operation::Alter); !r) return r;
    return records_result(automation::set_schedule_enabled(*engine_, name, enabled));
}

// ---- retention policies and alerts

NativeRecords::Result<std::vector<base::Document>> NativeRecords::list_retentions() const {
    if (auto r = administered(); !r) return std::unexpected(r.error());
    return records_result(automation::list_retentions(*engine_));
}

NativeRecords::Result<void> NativeRecords::set_retention(std::string_view collection, uint64_t days) const {
    // Decided on the named collection, unlike the list above, which spans collections and so asks
    // for the whole database.
    if (auto r = decided(Object::Collection, collection, Operation::Admin); !r) return r;
    return records_result(automation::set_retention(*engine_, collection, days));
}

NativeRecords::Result<base::Document> NativeRecords::get_retention(std::string_view collection) const {
    if (auto r = decided(Object::Collection, collection, Operation::Admin); !r)
        return std::unexpected(r.error());
    return records_result(automation::get_retention(*engine_, collection));
}

NativeRecords::Result<void> NativeRecords::delete_retention(std::string_view collection) const {
    if (auto r = decided(Object::Collection, collection, Operation::Admin); !r) return r;
    return records_result(automation::delete_retention(*engine_, collection));
}

NativeRecords::Result<std::vector<base::Document>> NativeRecords::list_alerts() const {
    if (auto r = administered(); !r) return std::unexpected(r.error());
    return records_result(automation::list_alerts(*engine_));
}

NativeRecords::Result<std::vector<base::Document>> NativeRecords::list_alert_history() const {
    if (auto r = administered(); !r) return std::unexpected(r.error());
    return records_result(automation::list_alert_history(*engine_));
}

NativeRecords::Result<void> NativeRecords::create_alert(std::string_view name,
                                                        base::Document definition) const {
    // Alerts are decided on the database as a whole, so the alert's name plays no part in the
    // decision.
    if (auto r = administered(); !r) return r;
    return records_result(automation::create_alert(*engine_, name, std::move(definition)));
}

NativeRecords::Result<base::Document> NativeRecords::get_alert(std::string_view name) const {
    if (auto r = administered(); !r) return std::unexpected(r.error());
    return records_result(automation::get_alert(*engine_, name));
}

NativeRecords::Result<void> NativeRecords::delete_alert(std::string_view name) const {
    if (auto r = administered(); !r) return r;
    return records_result(automation::delete_alert(*engine_, name));
}

NativeRecords::Result<base::Document> NativeRecords::test_alert(std::string_view name) const {
    if (auto r = administered(); !r) return std::unexpected(r.error());
    return records_result(automation::test_alert(*engine_, name));
}

// ---- collection links

bool NativeRecords::has_links() const { return links::store_of(*engine_) != nullptr; }

NativeRecords::Result<base::Document> NativeRecords::create_link(std::string_view name,
                                                                 std::string_view url) const {
    if (auto r = decided(Object::Collection, name, Operation::Admin); !r) return std::unexpected(r.error());
    auto table = links::store_of(*engine_);
    // Without a link table creating is a failure, while list_links() returns an empty list and
    // drop_link() returns false.
    if (!table)
        return std::unexpected(
            NativeDocs::Failure{std::nullopt, "collection links are not available for this database"});
    auto link = links::create_link(*table, name, url);
    if (!link) return std::unexpected(NativeDocs::Failure{std::move(link.error()), {}});
    return links::to_document(*link);
}

NativeRecords::Result<std::vector<base::Document>> NativeRecords::list_links() const {
    if (auto r = administered(); !r) return std::unexpected(r.error());
    std::vector<base::Document> out;
    if (auto table = links::store_of(*engine_))
        for (const auto& l : links::list_links(*table)) out.push_back(links::to_document(l));
    return out;
}

// False is a successful answer, not an error. Callers must test the Result first and then its
// value, since a Result holding false still tests as true.
NativeRecords::Result<bool> NativeRecords::drop_link(std::string_view name) const {
    if (auto r = decided(Object::Collection, name, Operation::Admin); !r) return std::unexpected(r.error());
    auto table = links::store_of(*engine_);
    if (!table) return false;
    return records_result(links::drop_link(*table, name));
}

// ---- backup

NativeRecords::Result<NativeRecords::Exported> NativeRecords::export_archive(const std::string& path) const {
    if (auto r = administered(); !r) return std::unexpected(r.error());
    auto r = archive::export_archive(*engine_, path);
    if (!r) return std::unexpected(NativeDocs::Failure{std::move(r.error()), {}});
    return Exported{r->path, r->size_bytes, r->collections};
}

NativeRecords::Result<NativeRecords::Restored> NativeRecords::import_archive(const std::string& from,
                                                                           const std::string& to) const {
    if (auto r = administered(); !r) return std::unexpected(r.error());
    // Works on the two paths alone and does not touch the engine this handle holds.
    auto r = archive::import_archive(from, to);
    if (!r) return std::unexpected(NativeDocs::Failure{std::move(r.error()), {}});
    // Unpacking replays no log, so the target position and the count of applied records are both
    // 0.
    return Restored{r->path, r->collections, 0, 0};
}

NativeRecords::Result<NativeRecords::Restored> NativeRecords::restore_to_point(
    const std::string& from, const std::string& archive_dir, const std::string& to, const RestorePoint& point,
    std::shared_ptr<const EncryptionKey> key) const {
    if (auto r = administered(); !r) return std::unexpected(r.error());
    archive::RestoreTarget target;
    // Presence is tested, not value, so a position of 0 still counts as given. With gsn 500 and
    // at_micros 9000 both set, the target is position 500 and the time is ignored. With neither
    // set, target keeps its default.
    if (point.gsn)
        target = {archive::RestoreTarget::Kind::AtGsn, *point.gsn};
    else if (point.at_micros)
        target = {archive::RestoreTarget::Kind::AtWallClock, *point.at_micros};
    auto r = archive::restore_to_point(from, archive_dir, to, target, key);
    if (!r) return std::unexpected(NativeDocs::Failure{std::move(r.error()), {}});
    // Here the last two fields come from the replay: the position it reports as its target and how
    // many records it applied.
    return Restored{r->path, r->collections, r->target_gsn, r->records_applied};
}

// A free function rather than a method, so a front end can check a path without a handle. The
// handle's own methods pass on the paths they get unchecked, so this has to run before them.
std::expected<std::string, EngineError> confine_request_path(const std::string& root, const std::string& requested) {
    return archive::confine_path(root, requested);
}

// Derived from the data directory of the engine held, so it names this database's archive whatever
// paths a request gave.
std::string NativeRecords::own_archive_dir() const { return archive::archive_dir(engine_->data_dir().string()); }

}  // namespace tavri::server::access
