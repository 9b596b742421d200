// The SQL engine family's backup and restore commands: request fields, paths confined below
// the backup directory, and the replies.
#include "server/src/auth/roles.h"
#include "server//src/native/commands/sql_backup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "sql/src/db/database.h"

namespace tavri::server {
namespace {

namespace fs = std::filesystem;

// Calls the SQL backup and restore commands directly, passing the caller, the parsed request and
// the data root, and checks both the reply and what appears on disk. A real database is opened in
// root_/db, and everything the commands write is expected below root_/_backups. The round trip
// restores the archive that its own backup made, so those steps depend on their order.
base::Document parse(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? std::move(*d) : base::Document();
}

// For a reply without an error the whole reply is returned behind a marker, so a failed comparison
// prints what the command actually answered.
std::string error_of(const std::string& reply) {
    base::Document d = parse(reply);
    const base::Document* e = d.get("error");
    return e && e->is_string() ? e->as_string() : "(no error) " + reply;
}

class SqlBackupCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sql_backup_cmd_XXXXXX";
        // mkdtemp fills in the writable template, and canonical resolves any symbolic link in the
        // path, so root_ is the real location.
        root_ = fs::canonical(::mkdtemp(tmpl)).string();
        auto db = sql::SqlDatabase::open(root_ + "/db", {});
        ASSERT_TRUE(db);
        db_ = *db;
    }
    void TearDown() override {
        // The database is released before its directory is deleted.
        db_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string root_;
    std::shared_ptr<sql::SqlDatabase> db_;
};

TEST_F(SqlBackupCommands, BackupThenRestoreBelowTheBackupDirectory) {
    base::Document b = parse(sql_backup::backup_reply(access::Caller::open(access::Door::Native), *db_,
                                                      parse(R"({"path":"nightly/a.tar.gz"})"), root_));
    ASSERT_TRUE(b.get("ok") && b.get("ok")->as_bool()) << base::to_json(b);
    // The reply repeats the path as the request gave it, relative to the backup directory, not as
    // an absolute path. The "nightly" directory did not exist before; the backup created it.
    EXPECT_EQ(b.get("data")->get("path")->as_string(), "nightly/a.tar.gz");
    EXPECT_TRUE(base::file_exists(root_ + "/_backups/nightly/a.tar.gz"));

    base::Document r = parse(sql_backup::restore_reply(access::Caller::open(access::Door::Native), parse(R"({"archive":"nightly/a.tar.gz","target":"r"})"), root_));
    ASSERT_TRUE(r.get("ok") && r.get("ok")->as_bool()) << base::to_json(r);
    EXPECT_EQ(r.get("data")->get("path")->as_string(), "r");
    EXPECT_EQ(r.get("data")->get("message")->as_string(),
              "SQL restore complete; open a fresh SQL engine on this directory to use");
    // A MANIFEST in the target shows that the restore wrote a database directory there, beyond
    // just reporting success.
    EXPECT_TRUE(base::file_exists(root_ + "/_backups/r/MANIFEST"));

    // A restore writes a new directory from an archive: only an administrator may.
    const auto writer = access::Caller::with_role(access::Door::Native, "w", server::Role::ReadWrite, "readwrite");
    // The archive is the one restored successfully above and the target is new, so the caller's
    // role is the only thing that can stand in the way.
    std::string refused = error_of(sql_backup::restore_reply(writer, parse(R"({"archive":"nightly/a.tar.gz","target":"r2"})"), root_));
    EXPECT_FALSE(refused.empty());
    EXPECT_FALSE(base::file_exists(root_ + "/_backups/r2"));
}

TEST_F(SqlBackupCommands, MissingFieldsAndEscapingPaths) {
    // A path that is a number is treated as missing rather than converted to text.
    EXPECT_EQ(error_of(sql_backup::backup_reply(access::Caller::open(access::Door::Native), *db_,
                                                parse(R"({"path":5})"), root_)),
              "missing 'path'");
    EXPECT_EQ(error_of(sql_backup::restore_reply(access::Caller::open(access::Door::Native), parse(R"({"target":"t"})"), root_)), "missing 'archive'");
    EXPECT_EQ(error_of(sql_backup::restore_reply(access::Caller::open(access::Door::Native), parse(R"({"archive":"a"})"), root_)), "missing 'target'");
    for (const char* path : {"../outside.tar.gz", "/tmp/outside.tar.gz"}) {
        // The braces after Object make this a variable; with empty parentheses the line would
        // declare a function.
        base::Document req(base::Object{});
        req.as_object().push_back_unchecked("path", base::Document(std::string(path)));
        std::string e =
            error_of(sql_backup::backup_reply(access::Caller::open(access::Door::Native), *db_, req, root_));
        EXPECT_NE(e.find("path escapes the backup directory"), std::string::npos) << path << ": " << e;
    }
    // This is where "../outside.tar.gz" would land when taken from "_backups", one level up in
    // root_.
    EXPECT_FALSE(base::file_exists(root_ + "/outside.tar.gz"));
    // The archive "x" does not exist, so the expected text also shows that the target is checked
    // before a missing archive is reported. From "_backups", "../../etc" would end up beside
    // root_.
    std::string e = error_of(sql_backup::restore_reply(access::Caller::open(access::Door::Native), parse(R"({"archive":"x","target":"../../etc"})"), root_));
    EXPECT_NE(e.find("path escapes the backup directory"), std::string::npos) << e;
}

}  // namespace
}  // namespace tavri::server
