#include "server/src/native/commands/sql_backup.h"

#include <filesystem>

#include "base/file.h"
#include "server/src/access/native_records.h"
#include "server/src/access/sql_gate.h"
#include "server/src/common/request_fields.h"
#include "server/src/native/commands/families.h"
#include "server/src/native/reply.h"

namespace tavri::server::sql_backup {

namespace {

using handler::error_reply;
using handler::ok_reply;

// The backup root (created 0700 when missing), then the request path resolved below it.
std::expected<std::string, std::string> confined(const std::string& data_root, const std::string& requested) {
    const std::string root = (std::filesystem::path(data_root) / handler::kBackupDir).string();
    if (auto r = base::make_dirs(root); !r) return std::unexpected(r.error().text());
    auto c = access::confine_request_path(root, requested);
    if (!c) return std::unexpected(c.error().message());
    return *c;
}

}  // namespace

std::string backup_reply(const access::Caller& caller, sql::SqlDatabase& db, const base::Document& request,
                         const std::string& data_root) {
    auto path = fields::string_member(request, "path");
    if (!path) return error_reply("missing 'path'");
    auto out = confined(data_root, *path);
    if (!out) return error_reply(out.error());
    auto size = access::backup_sql(caller, db, *out);
    if (!size) return error_reply(size.error().text);
    base::Object o;
    o.push_back_unchecked("path", base::Document(*path));
    o.push_back_unchecked("size_bytes", base::Document::unsigned_integer(*size));
    return ok_reply(base::Document(std::move(o)));
}

std::string restore_reply(const access::Caller& caller, const base::Document& request, const std::string& data_root) {
    auto archive_path = fields::string_member(request, "archive");
    if (!archive_path) return error_reply("missing 'archive'");
    auto target = fields::string_member(request, "target");
    if (!target) return error_reply("missing 'target'");
    auto from = confined(data_root, *archive_path);
    if (!from) return error_reply(from.error());
    auto to = confined(data_root, *target);
    if (!to) return error_reply(to.error());
    if (auto r = access::restore_sql(caller, *from, *to); !r) return error_reply(r.error().text);
    base::Object o;
    o.push_back_unchecked("path", base::Document(*target));
    o.push_back_unchecked("message",
                          base::Document("SQL restore complete; open a fresh SQL engine on this directory to use"));
    return ok_reply(base::Document(std::move(o)));
}

}  // namespace tavri::server::sql_backup
