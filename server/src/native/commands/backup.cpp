// Backup and restore commands of the document engine: backup, restore, restore_to_point.
// Every path a request names is confined to the backup directory "_backups" under the data
// directory root (the point-in-time archive of a restore may also be the database's own archive
// directory), so no request reads or writes elsewhere on the server.
#include <filesystem>

#include "base/file.h"
#include "server/src/native/commands/families.h"
#include "server/src/common/request_fields.h"
#include "server/src/access/native_records.h"

namespace tavri::server::handler {

namespace {

namespace fs = std::filesystem;

std::string backup_root(const Command& c) { return (fs::path(c.in.data_root) / kBackupDir).string(); }

// The backup root, created 0700 when missing, then the request path resolved under it.
EngineResult<std::string> confined(const Command& c, const std::string& requested) {
    std::string root = backup_root(c);
    if (auto r = base::make_dirs(root); !r) return fail(EngineError::io(r.error()));
    return access::confine_request_path(root, requested);
}

// The point-in-time archive of a restore: under the backup root, or an absolute path inside the
// database's own archive directory.
EngineResult<std::string> confined_archive_dir(const Command& c, const std::string& requested) {
    auto in_root = confined(c, requested);
    if (in_root || !fs::path(requested).is_absolute()) return in_root;
    auto own = access::confine_request_path(access::NativeRecords(c.in.caller, c.in.db).own_archive_dir(), requested);
    if (own) return own;
    return in_root;
}

}  // namespace

namespace backup_family {

std::string backup(Command& c) {
    auto path = fields::string_member(c.request, "path");
    if (!path) return error_reply("missing 'path'");
    auto out = confined(c, *path);
    if (!out) return engine_error_reply(out.error());
    auto r = access::NativeRecords(c.in.caller, c.in.db).export_archive(*out);
    if (!r) return engine_error_reply(r.error());
    base::Object o;
    o.push_back_unchecked("path", base::Document(r->path));
    o.push_back_unchecked("size_bytes", base::Document::unsigned_integer(r->size_bytes));
    o.push_back_unchecked("collections", base::Document::unsigned_integer(r->collections));
    return ok_reply(base::Document(std::move(o)));
}

std::string restore(Command& c) {
    auto archive = fields::string_member(c.request, "archive");
    if (!archive) return error_reply("missing 'archive'");
    auto target = fields::string_member(c.request, "target");
    if (!target) return error_reply("missing 'target'");
    auto from = confined(c, *archive);
    if (!from) return engine_error_reply(from.error());
    auto to = confined(c, *target);
    if (!to) return engine_error_reply(to.error());
    auto r = access::NativeRecords(c.in.caller, c.in.db).import_archive(*from, *to);
    if (!r) return engine_error_reply(r.error());
    base::Object o;
    o.push_back_unchecked("path", base::Document(r->path));
    o.push_back_unchecked("collections", base::Document::unsigned_integer(r->collections));
    o.push_back_unchecked("message", base::Document("restore complete; restart server with this data directory to use"));
    return ok_reply(base::Document(std::move(o)));
}

std::string restore_to_point(Command& c) {
    auto base_backup = fields::string_member(c.request, "base_backup");
    if (!base_backup) return error_reply("missing 'base_backup'");
    auto archive = fields::string_member(c.request, "archive");
    if (!archive) return error_reply("missing 'archive'");
    auto target = fields::string_member(c.request, "target");
    if (!target) return error_reply("missing 'target'");

    access::NativeRecords::RestorePoint point;
    point.gsn = fields::non_negative_integer(c.request.get("gsn"));
    if (!point.gsn) point.at_micros = fields::non_negative_integer(c.request.get("at_micros"));

    auto from = confined(c, *base_backup);
    if (!from) return engine_error_reply(from.error());
    auto archive_dir = confined_archive_dir(c, *archive);
    if (!archive_dir) return engine_error_reply(archive_dir.error());
    auto to = confined(c, *target);
    if (!to) return engine_error_reply(to.error());
    auto r = access::NativeRecords(c.in.caller, c.in.db).restore_to_point(*from, *archive_dir, *to, point,
                                                                          c.in.encryption_key);
    if (!r) return engine_error_reply(r.error());
    base::Object o;
    o.push_back_unchecked("path", base::Document(r->path));
    o.push_back_unchecked("collections", base::Document::unsigned_integer(r->collections));
    o.push_back_unchecked("target_gsn", base::Document::unsigned_integer(r->target_gsn));
    o.push_back_unchecked("records_applied", base::Document::unsigned_integer(r->records_applied));
    o.push_back_unchecked("message",
                          base::Document("point-in-time restore complete; restart server with this data directory to use"));
    return ok_reply(base::Document(std::move(o)));
}

}  // namespace backup_family

}  // namespace tavri::server::handler
