// The native door as the prelude runs it (the access layer, then the dispatcher): $out and the
// system collections by role, run against an in-memory engine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "server/src/native/commands/dispatch.h"
#include "server/src/native/commands/native_access.h"
#include "server/src/native/commands/tests/in_memory_command_test.h"
#include "doc/engine/archive_backup.h"
#include "doc/storage/archive.h"
#include "doc/storage/btree_storage.h"
#include "doc/engine/engine.h"

namespace tavri::server {
namespace {

// Sends JSON requests through the access check and then the command dispatcher, and compares the
// replies for different roles. Both steps answer with JSON text, which is parsed back so that
// tests can look at "ok", "error" and "data". Most tests run on the in-memory engine of the base
// fixture. The option and backup tests swap in an engine opened on a temporary directory, and have
// to shut down and release it before they delete that directory. Malformed JSON fails the test but
// yields a default document, so the remaining checks still run.
base::Document parse(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? std::move(*d) : base::Document();
}

// Each request goes through the same two steps: access_refusal first, and handle_command only when
// nothing was refused. A test that called the dispatcher directly would miss the role rules.
class HandlerGuard : public InMemoryCommandTest {
protected:
    // The reply as a document.
    base::Document run(std::optional<Role> role, std::string_view request) {
        // The role is passed twice, to the access check as an argument and to the dispatcher
        // through the command input, so both steps judge the same caller. No value means a caller
        // without a role.
        in.role = role;
        base::Document req = parse(request);
        // This pointer points into req, so it may only be used before req is moved into the
        // dispatcher below. A "cmd" that is absent or not a string is checked as an empty command
        // name.
        const auto* cmd = req.get("cmd");
        if (auto refused = handler::access_refusal(role, cmd && cmd->is_string() ? cmd->as_string() : "", req))
            return parse(*refused);
        return parse(handler::handle_command(in, std::move(req)));
    }
    // Gives an empty string when there is no error text, so a comparison with an expected message
    // fails if the command unexpectedly succeeded.
    static std::string error_of(const base::Document& reply) {
        const auto* e = reply.get("error");
        return e && e->is_string() ? e->as_string() : std::string();
    }
    // Only a boolean true counts; a reply without "ok", or with another type there, is a failure.
    static bool ok(const base::Document& reply) {
        const auto* o = reply.get("ok");
        return o && o->is_bool() && o->as_bool();
    }

};

constexpr const char* kOutPipeline =
    R"({"cmd":"aggregate","collection":"src","pipeline":[{"$match":{}},{"$out":"dst"}]})";

TEST_F(HandlerGuard, OutNeedsWriteAccess) {
    // Seeds the source collection with no role set, so the cases below differ only in who runs the
    // pipeline.
    ASSERT_TRUE(ok(run(std::nullopt, R"({"cmd":"insert","collection":"src","doc":{"a":1}})")));
    struct Case {
        std::optional<Role> role;
        bool allowed;
    };
    // Read and Authenticated are refused alike, while a caller without a role passes like an
    // administrator. The three allowed cases all write to "dst", so the second and third also show
    // that $out accepts a target an earlier run has written.
    for (auto [role, allowed] : {Case{Role::Read, false}, Case{Role::Authenticated, false},
                                 Case{Role::ReadWrite, true}, Case{Role::Admin, true}, Case{std::nullopt, true}}) {
        auto reply = run(role, kOutPipeline);
        EXPECT_EQ(ok(reply), allowed) << (role ? role::as_str(*role) : "none") << ": " << error_of(reply);
        if (!allowed) {
            EXPECT_EQ(error_of(reply), "permission denied: insufficient privileges for this operation");
        }
    }
    // A pipeline without $out stays open to readers.
    EXPECT_TRUE(ok(run(Role::Read, R"({"cmd":"aggregate","collection":"src","pipeline":[{"$match":{}}]})")));
    // Beginning a snapshot is open to readers as well, although it is not a plain query.
    EXPECT_TRUE(ok(run(Role::Read, R"({"cmd":"snapshot_begin"})")));
}

TEST_F(HandlerGuard, SystemCollectionsAreAdminOnly) {
    for (const char* coll : {"_procedures", "_schedules", "_alerts", "_auth_users", "_security_rules"}) {
        // One text is expected for insert, delete, find and $out, so the refusal depends on the
        // collection named and not on the command that names it.
        const std::string denied = std::string("permission denied: access denied: '") + coll + "' is a system collection";
        std::string insert = std::string(R"({"cmd":"insert","collection":")") + coll + R"(","doc":{"x":1}})";
        EXPECT_EQ(error_of(run(Role::ReadWrite, insert)), denied);
        std::string del = std::string(R"({"cmd":"delete","collection":")") + coll + R"(","query":{}})";
        EXPECT_EQ(error_of(run(Role::ReadWrite, del)), denied);
        std::string find = std::string(R"({"cmd":"find","collection":")") + coll + R"("})";
        EXPECT_EQ(error_of(run(Role::Read, find)), denied);
        // Here the system collection appears only as the $out target, while the pipeline reads the
        // ordinary name "src". Checking just the "collection" field would let a writer through.
        std::string out = std::string(R"({"cmd":"aggregate","collection":"src","pipeline":[{"$out":")") + coll +
                          R"("}]})";
        EXPECT_EQ(error_of(run(Role::ReadWrite, out)), denied);
        // The refused requests come before this insert in each round. The administrator's insert
        // uses the same request text the writer was refused, so the role alone makes the
        // difference.
        EXPECT_TRUE(ok(run(Role::Admin, insert))) << coll;
        EXPECT_TRUE(ok(run(std::nullopt, find))) << coll;
    }
    // Writing elsewhere is unaffected.
    EXPECT_TRUE(ok(run(Role::ReadWrite, R"({"cmd":"insert","collection":"procedures","doc":{"x":1}})")));
}

// explain plans the read commands it names and refuses every other command, known or not.
TEST_F(HandlerGuard, ExplainPlansOnlyReads) {
    ASSERT_TRUE(ok(run(std::nullopt, R"({"cmd":"insert","collection":"src","doc":{"a":1}})")));
    for (const char* inner : {R"({"cmd":"find","collection":"src","query":{"a":1}})",
                              R"({"cmd":"find_one","collection":"src"})",
                              R"({"cmd":"count","collection":"src","query":{}})",
                              R"({"cmd":"aggregate","collection":"src","pipeline":[{"$match":{}}]})"}) {
        // The inner command is spliced in as a JSON object, not as a quoted string, giving for
        // example {"cmd":"explain","inner":{"cmd":"count",...}}.
        auto reply = run(std::nullopt, std::string(R"({"cmd":"explain","inner":)") + inner + "}");
        EXPECT_TRUE(ok(reply)) << inner << ": " << error_of(reply);
    }
    // Being a supported command is not enough: an inner aggregate without its pipeline gets an
    // error of its own instead of a plan.
    EXPECT_EQ(error_of(run(std::nullopt, R"({"cmd":"explain","inner":{"cmd":"aggregate","collection":"src"}})")),
              "explain aggregate requires 'pipeline'");
    // Covers a write, a read outside the supported set, explain nested in itself, an unknown name
    // and an empty one. For the empty name the expected text simply ends after "got: ".
    for (const char* other : {"insert", "snapshot_find", "explain", "nope", ""}) {
        auto reply = run(std::nullopt, std::string(R"({"cmd":"explain","inner":{"cmd":")") + other +
                                           R"(","collection":"src"}})");
        EXPECT_EQ(error_of(reply), std::string("explain supports find/count/aggregate, got: ") + other) << other;
    }
}

// Absent options, and members absent from the options, take the documented defaults. An
// in-memory engine keeps no options, so this one runs on a directory.
TEST_F(HandlerGuard, CollectionOptionsDefaults) {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string;
    // afterwards it holds the real directory name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavri_handler_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    {
        auto disk = Engine::open(tmpl);
        ASSERT_TRUE(disk.has_value());
        // TearDown only reaches the engine that in.db holds at that time, so the in-memory engine
        // is shut down here, before it is replaced.
        in.db->shutdown();
        in.db = *disk;
        ASSERT_TRUE(ok(run(std::nullopt, R"({"cmd":"create_collection_with_options","collection":"plain"})")));
        ASSERT_TRUE(ok(run(std::nullopt, R"({"cmd":"create_collection_with_options","collection":"raw",)"
                                         R"("options":{"compress":false}})")));
        // The expected value is compared as a whole options object, so a change to any other
        // default also shows up, not just one to compress.
        StorageOptions defaults;
        defaults.compress = true;
        auto plain = in.db->collection("plain");
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ((*plain)->options(), defaults);
        auto raw = in.db->collection("raw");
        ASSERT_TRUE(raw.has_value());
        StorageOptions uncompressed = defaults;
        uncompressed.compress = false;
        EXPECT_EQ((*raw)->options(), uncompressed);
        // A member of the wrong type and two values that are not objects are all refused. Only the
        // start of the message is compared, since the rest depends on the value.
        for (const char* bad : {R"({"compress":"no"})", R"("text")", "7"}) {
            auto reply = run(std::nullopt, std::string(R"({"cmd":"create_collection_with_options",)") +
                                               R"("collection":"bad","options":)" + bad + "}");
            EXPECT_TRUE(error_of(reply).starts_with("invalid 'options': ")) << bad << ": " << error_of(reply);
        }
    }
    // The inner block has ended, so its engine and collection handles are gone before the
    // shutdown. Resetting in.db then makes TearDown skip its own shutdown, and the directory can
    // be deleted.
    in.db->shutdown();
    in.db.reset();
    std::filesystem::remove_all(tmpl);
}

// Backup and restore over a database on disk: every path a request names stays inside
// "{data root}/_backups".
class HandlerBackup : public HandlerGuard {
protected:
    // The base SetUp runs first because it also fills the database name and the transaction slots;
    // only the engine is then exchanged. The database lives in root/tavri while data_root is root
    // itself, which makes "_backups" a sibling of the database directory.
    void SetUp() override {
        HandlerGuard::SetUp();
        std::string tmpl = (std::filesystem::temp_directory_path() / "tavri_backup_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        auto disk = Engine::open(root / "tavri");
        ASSERT_TRUE(disk.has_value());
        in.db->shutdown();
        in.db = *disk;
        in.data_root = root.string();
    }
    // The order matters: the base shuts the engine down through in.db, then the reference is
    // dropped, and only then are the files removed.
    void TearDown() override {
        HandlerGuard::TearDown();
        in.db.reset();
        std::filesystem::remove_all(root);
    }
    // Builds the request with the JSON writer instead of joining strings, so a path with
    // characters that need escaping stays valid. For example, "backup" with the field path set to
    // "x" becomes {"cmd":"backup","path":"x"}.
    std::string request(std::string_view cmd, std::initializer_list<std::pair<const char*, std::string>> fields) {
        base::Object o;
        o.push_back_unchecked("cmd", base::Document(std::string(cmd)));
        for (const auto& [k, v] : fields) o.push_back_unchecked(k, base::Document(v));
        std::string out;
        base::write_json(base::Document(std::move(o)), out);
        return out;
    }
    std::filesystem::path root;
};

// archive_status reads the manifest of the database's own "_archive" directory.
TEST_F(HandlerBackup, ArchiveStatusReadsTheDatabaseArchive) {
    ::unsetenv("TAVRI_ARCHIVE_DIR");
    // The "_archive" directory has not been created yet; its absence must read as zero segments,
    // not as an error.
    auto zero = run(std::nullopt, R"({"cmd":"archive_status"})");
    ASSERT_TRUE(ok(zero)) << error_of(zero);
    EXPECT_EQ(zero.get("data")->get("segment_count")->as_u64(), 0u);

    archive::Manifest m;
    archive::ManifestEntry e;
    // The numbers are chosen to tell the fields apart: GSNs 5 to 9 span five values but
    // record_count is 4, so total_records must come from the count and not from the range.
    e.segment = "c.wal.1.seg";
    e.original = "c.wal.1";
    e.start_gsn = 5;
    e.end_gsn = 9;
    e.record_count = 4;
    m.segments.push_back(e);
    std::filesystem::path dir = in.db->data_dir() / "_archive";
    std::filesystem::create_directories(dir);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // manifest before the next request reads it.
    std::ofstream(dir / "manifest.json") << archive::manifest_json(m);
    auto one = run(std::nullopt, R"({"cmd":"archive_status"})");
    ASSERT_TRUE(ok(one)) << error_of(one);
    const base::Document* r = one.get("data");
    EXPECT_EQ(r->get("segment_count")->as_u64(), 1u);
    EXPECT_EQ(r->get("total_records")->as_u64(), 4u);
    EXPECT_EQ(r->get("min_gsn")->as_u64(), 5u);
    EXPECT_EQ(r->get("max_gsn")->as_u64(), 9u);
}

// Every request lacks exactly one usable field, and a path of the wrong type, such as 7, counts as
// missing. The files named in the other fields do not exist, so the field error has to win over a
// failed lookup.
TEST_F(HandlerBackup, MissingFieldsInOrder) {
    struct Case {
        const char* request;
        const char* error;
    } cases[] = {
        {R"({"cmd":"backup"})", "missing 'path'"},
        {R"({"cmd":"backup","path":7})", "missing 'path'"},
        {R"({"cmd":"restore","target":"t"})", "missing 'archive'"},
        {R"({"cmd":"restore","archive":"a"})", "missing 'target'"},
        {R"({"cmd":"restore_to_point","archive":"a","target":"t"})", "missing 'base_backup'"},
        {R"({"cmd":"restore_to_point","base_backup":"b","target":"t"})", "missing 'archive'"},
        {R"({"cmd":"restore_to_point","base_backup":"b","archive":"a"})", "missing 'target'"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(run(std::nullopt, c.request)), c.error) << c.request;
}

TEST_F(HandlerBackup, PathsOutsideTheBackupDirectoryAreRefused) {
    std::filesystem::path outside = root / "outside";
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(root / "_backups");
    // The path "link/x.tar.gz" looks as if it stays inside "_backups" but leads to the outside
    // directory. It is caught only if symbolic links are resolved; comparing path text would not
    // do.
    std::filesystem::create_symlink(outside, root / "_backups" / "link");
    const std::string abs_out = (outside / "x.tar.gz").string();
    // In "a/../../x.tar.gz" the first ".." cancels "a" and the second leaves "_backups", so it
    // ends at root/x.tar.gz. The last entry lies inside the data root but in the database's own
    // directory, which is refused as well.
    const std::string bad_paths[] = {"../x.tar.gz", "a/../../x.tar.gz", abs_out, "/tmp/x.tar.gz", "link/x.tar.gz",
                                     (root / "tavri" / "x.tar.gz").string()};
    for (const auto& bad : bad_paths) {
        // Each bad path is tried in every path field while the other fields hold harmless names,
        // so no field can go unchecked. Since archive "a" does not exist, a bad target must be
        // refused before a missing archive is reported.
        std::string reqs[] = {
            request("backup", {{"path", bad}}),
            request("restore", {{"archive", bad}, {"target", "t"}}),
            request("restore", {{"archive", "a"}, {"target", bad}}),
            request("restore_to_point", {{"base_backup", bad}, {"archive", "arch"}, {"target", "t"}}),
            request("restore_to_point", {{"base_backup", "b"}, {"archive", bad}, {"target", "t"}}),
            request("restore_to_point", {{"base_backup", "b"}, {"archive", "arch"}, {"target", bad}}),
        };
        for (const auto& r : reqs) {
            auto reply = run(Role::Admin, r);
            EXPECT_FALSE(ok(reply)) << r;
            EXPECT_NE(error_of(reply).find("path escapes the backup directory"), std::string::npos) << r << ": " << error_of(reply);
        }
    }
    // An error reply alone does not prove that nothing was written, so the places where the
    // escaping paths would have landed are checked too.
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_FALSE(std::filesystem::exists(root / "x.tar.gz"));
}

TEST_F(HandlerBackup, BackupThenRestoreInsideTheBackupDirectory) {
    ASSERT_TRUE(ok(run(std::nullopt, R"({"cmd":"insert","collection":"orders","doc":{"n":1}})")));
    auto made = run(Role::Admin, R"({"cmd":"backup","path":"b1.tar.gz"})");
    ASSERT_TRUE(ok(made)) << error_of(made);
    const base::Document* data = made.get("data");
    ASSERT_NE(data, nullptr);
    // The reply carries the resolved absolute path, so the expected one is resolved as well; the
    // temporary directory may itself be reached through a symbolic link.
    const std::string file = (std::filesystem::weakly_canonical(root) / "_backups" / "b1.tar.gz").string();
    EXPECT_EQ(data->get("path")->as_string(), file);
    EXPECT_GT(data->get("size_bytes")->as_u64().value_or(0), 0u);
    EXPECT_EQ(data->get("collections")->as_u64(), 1u);
    // The test never creates "_backups" itself, so this checks the mode of a directory made on
    // demand: full rights for the owner and none for group or others.
    EXPECT_EQ((std::filesystem::status(root / "_backups").permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_all);

    // The same output again is refused rather than overwritten.
    EXPECT_EQ(error_of(run(Role::Admin, R"({"cmd":"backup","path":"b1.tar.gz"})")),
              "backup error: output path already exists: " + file);

    // An absolute path inside the backup directory is accepted too.
    auto restored = run(Role::Admin, request("restore", {{"archive", file}, {"target", "r1"}}));
    ASSERT_TRUE(ok(restored)) << error_of(restored);
    EXPECT_EQ(restored.get("data")->get("collections")->as_u64(), 1u);
    EXPECT_EQ(restored.get("data")->get("message")->as_string(),
              "restore complete; restart server with this data directory to use");
    // The relative target "r1" was placed below "_backups", by the same rule as a relative archive
    // path.
    EXPECT_TRUE(std::filesystem::exists(root / "_backups" / "r1"));
}

}  // namespace
}  // namespace tavri::server
