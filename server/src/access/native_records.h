// The document engine's automation records (procedures, schedules, retention policies, alerts),
// its collection links and its backup archive as the native port reaches them. Each operation
// is decided for the caller before it runs: reading and calling procedures and reading
// schedules are every account's (a call's steps then run with the caller's own rights, see
// procedure_rights.h); defining and deleting them, retention, alerts, links, backups and
// restores are an administrator's acts. The native automation, link and backup commands hold
// nothing but this handle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "server/src/access/caller.h"
#include "server/src/access/native_docs.h"

namespace tavri {
class Engine;
struct EncryptionKey;
}

namespace tavri::server::access {

// A path a request names, resolved under `root`: relative paths are taken below it, an absolute
// one must already lie there, and "..", symlinked escapes and NULs are refused. Every backup and
// restore path of a request passes this before the handle writes or reads it.
std::expected<std::string, EngineError> confine_request_path(const std::string& root, const std::string& requested);

class NativeRecords {
  public:
    template <typename T>
    using Result = NativeDocs::Result<T>;

    NativeRecords(Caller caller, std::shared_ptr<Engine> engine)
        : caller_(std::move(caller)), engine_(std::move(engine)) {}

    // ---- procedures and schedules
    Result<std::vector<std::string>> list_procedures() const;
    Result<base::Document> get_procedure(std::string_view name) const;
    Result<void> create_procedure(std::string_view name, base::Document definition) const;
    Result<void> delete_procedure(std::string_view name) const;
    // Runs the procedure's steps with the caller's rights (the engine's for an administrator).
    Result<base::Document> call_procedure(std::string_view name, const base::Document& params) const;
    Result<std::vector<base::Document>> list_schedules() const;
    Result<base::Document> get_schedule(std::string_view name) const;
    Result<void> create_schedule(std::string_view name, base::Document definition) const;
    Result<void> delete_schedule(std::string_view name) const;
    // Switching a schedule on or off is an administrator's, like creating it: a schedule runs
    // with the engine's rights.
    Result<void> set_schedule_enabled(std::string_view name, bool enabled) const;

    // ---- retention policies and alerts
    Result<std::vector<base::Document>> list_retentions() const;
    Result<void> set_retention(std::string_view collection, uint64_t days) const;
    Result<base::Document> get_retention(std::string_view collection) const;
    Result<void> delete_retention(std::string_view collection) const;
    Result<std::vector<base::Document>> list_alerts() const;
    Result<std::vector<base::Document>> list_alert_history() const;
    Result<void> create_alert(std::string_view name, base::Document definition) const;
    Result<base::Document> get_alert(std::string_view name) const;
    Result<void> delete_alert(std::string_view name) const;
    Result<base::Document> test_alert(std::string_view name) const;

    // ---- collection links: each as its document; nothing when the database has no link table
    bool has_links() const;
    Result<base::Document> create_link(std::string_view name, std::string_view url) const;
    Result<std::vector<base::Document>> list_links() const;
    // Whether a link of that name was there to drop.
    Result<bool> drop_link(std::string_view name) const;

    // ---- the database's backup archive, written to `path` (confined by the front end)
    struct Exported {
        std::string path;
        uint64_t size_bytes = 0, collections = 0;
    };
    Result<Exported> export_archive(const std::string& path) const;

    // ---- restores into a new or empty directory the running server does not serve (paths
    // confined by the front end): a backup unpacked, or replayed to a point of the archive
    struct Restored {
        std::string path;
        uint64_t collections = 0, target_gsn = 0, records_applied = 0;
    };
    // The point a replay stops at: a log position, else a wall-clock time, else the archive's end.
    struct RestorePoint {
        std::optional<uint64_t> gsn, at_micros;
    };
    Result<Restored> import_archive(const std::string& from, const std::string& to) const;
    Result<Restored> restore_to_point(const std::string& from, const std::string& archive_dir, const std::string& to,
                                      const RestorePoint& point, std::shared_ptr<const EncryptionKey> key) const;
    // The database's own point-in-time archive directory, which a replay may also read.
    std::string own_archive_dir() const;

  private:
    Result<void> decided(Object object, std::string_view name, Operation op) const;
    Result<void> administered() const;

    Caller caller_;
    std::shared_ptr<Engine> engine_;
};

}  // namespace tavri::server::access
