// The dispatcher's write guard: $out and the automation collections by role, run against an
// in-memory engine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/json.h"
#include "server/src/handler.h"
#include "src/btree_storage.h"
#include "src/engine.h"

namespace tavri::server {
namespace {

// A parse failure is recorded but does not stop the test: the caller gets an empty document, and
// its own checks then fail on it.
base::Document parse(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? std::move(*d) : base::Document();
}

class HandlerGuard : public ::testing::Test {
protected:
    // `in` points at the fixture's own `tx` and `sql_tx`, so transaction state carries over from
    // one `run` to the next within a test.
    void SetUp() override {
        auto e = Engine::open_in_memory();
        ASSERT_TRUE(e.has_value());
        in.db = *e;
        in.db_name = "tavri";
        in.doc_tx = &tx;
        in.sql_tx = &sql_tx;
    }
    void TearDown() override {
        // The check covers a failed open in SetUp, and a test that has already shut down and reset
        // the engine itself.
        if (in.db) in.db->shutdown();
    }

    // The reply as a document.
    base::Document run(std::optional<Role> role, std::string_view request) {
        // Set on each call, so a role from an earlier command never leaks into the next one.
        in.role = role;
        return parse(handler::handle_command(in, parse(request)));
    }
    // A missing or non-string error gives an empty string, so comparing it with an expected
    // message fails cleanly.
    static std::string error_of(const base::Document& reply) {
        const auto* e = reply.get("error");
        return e && e->is_string() ? e->as_string() : std::string();
    }
    static bool ok(const base::Document& reply) {
        const auto* o = reply.get("ok");
        return o && o->is_bool() && o->as_bool();
    }

    handler::CommandInput in;
    DocTxSlot tx;
    std::optional<uint64_t> sql_tx;
};

constexpr const char* kOutPipeline =
    R"({"cmd":"aggregate","collection":"src","pipeline":[{"$match":{}},{"$out":"dst"}]})";

TEST_F(HandlerGuard, OutNeedsWriteAccess) {
    // Seeds `src` with no role, the case the table below also expects to be allowed.
    ASSERT_TRUE(ok(run(std::nullopt, R"({"cmd":"insert","collection":"src","doc":{"a":1}})")));
    struct Case {
        std::optional<Role> role;
        bool allowed;
    };
    // The refused roles run first; the three allowed cases then write to the same `dst` in turn.
    for (auto [role, allowed] : {Case{Role::Read, false}, Case{Role::Authenticated, false},
                                 Case{Role::ReadWrite, true}, Case{Role::Admin, true}, Case{std::nullopt, true}}) {
        auto reply = run(role, kOutPipeline);
        EXPECT_EQ(ok(reply), allowed) << (role ? role::as_str(*role) : "none") << ": " << error_of(reply);
        if (!allowed) {
            // Dereferencing `role` relies on each refused case in the table having one; a refused
            // nullopt case would need its own message.
            EXPECT_EQ(error_of(reply),
                      "permission denied: role '" + std::string(role::as_str(*role)) + "' cannot write with $out");
        }
    }
    // A pipeline without $out stays open to readers.
    EXPECT_TRUE(ok(run(Role::Read, R"({"cmd":"aggregate","collection":"src","pipeline":[{"$match":{}}]})")));
    EXPECT_TRUE(ok(run(Role::Read, R"({"cmd":"snapshot_begin"})")));
}

TEST_F(HandlerGuard, AutomationCollectionsAreAdminOnly) {
    // The Admin insert at the end repeats the refused request unchanged, which shows that the role
    // caused the refusal and not a malformed command.
    for (const char* coll : {"_procedures", "_schedules", "_alerts"}) {
        std::string insert = std::string(R"({"cmd":"insert","collection":")") + coll + R"(","doc":{"x":1}})";
        auto refused = run(Role::ReadWrite, insert);
        EXPECT_EQ(error_of(refused), std::string("permission denied: role 'readWrite' cannot write into '") + coll + "'");
        std::string del = std::string(R"({"cmd":"delete","collection":")") + coll + R"(","query":{}})";
        EXPECT_FALSE(ok(run(Role::ReadWrite, del)));
        std::string out = std::string(R"({"cmd":"aggregate","collection":"src","pipeline":[{"$out":")") + coll +
                          R"("}]})";
        // ReadWrite may use $out in general, so here the target's name decides, and the message
        // must be the collection one. `src` does not exist in this test's fresh engine, so the
        // refusal must not depend on reading the source.
        EXPECT_EQ(error_of(run(Role::ReadWrite, out)),
                  std::string("permission denied: role 'readWrite' cannot write into '") + coll + "'");
        EXPECT_TRUE(ok(run(Role::Admin, insert))) << coll;
    }
    // Reading them and writing elsewhere are unaffected.
    EXPECT_TRUE(ok(run(Role::ReadWrite, R"({"cmd":"find","collection":"_procedures"})")));
    // Without the underscore this is an ordinary collection: the guard must compare the whole
    // name.
    EXPECT_TRUE(ok(run(Role::ReadWrite, R"({"cmd":"insert","collection":"procedures","doc":{"x":1}})")));
}

// Absent options, and members absent from the options, take the documented defaults. An
// in-memory engine keeps no options, so this one runs on a directory.
TEST_F(HandlerGuard, CollectionOptionsDefaults) {
    // mkdtemp overwrites the XXXXXX in place, so `tmpl` holds the real directory path afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavri_handler_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    {
        // The block limits the lifetime of `disk` and the collection handles, so that they are
        // gone before the directory is removed.
        auto disk = Engine::open(tmpl);
        ASSERT_TRUE(disk.has_value());
        // The in-memory engine from SetUp has to be shut down here, because TearDown sees only
        // what `in.db` holds at the end.
        in.db->shutdown();
        in.db = *disk;
        ASSERT_TRUE(ok(run(std::nullopt, R"({"cmd":"create_collection_with_options","collection":"plain"})")));
        ASSERT_TRUE(ok(run(std::nullopt, R"({"cmd":"create_collection_with_options","collection":"raw",)"
                                         R"("options":{"compress":false}})")));
        StorageOptions defaults;
        defaults.compress = true;
        auto plain = in.db->collection("plain");
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ((*plain)->options(), defaults);
        auto raw = in.db->collection("raw");
        ASSERT_TRUE(raw.has_value());
        // Differs from the defaults in one member, so the equality also proves that the members
        // left out of the request took their defaults.
        StorageOptions uncompressed = defaults;
        uncompressed.compress = false;
        EXPECT_EQ((*raw)->options(), uncompressed);
        // A member of the wrong type, then a string and a number in place of the object; each is
        // spliced in as raw JSON.
        for (const char* bad : {R"({"compress":"no"})", R"("text")", "7"}) {
            auto reply = run(std::nullopt, std::string(R"({"cmd":"create_collection_with_options",)") +
                                               R"("collection":"bad","options":)" + bad + "}");
            EXPECT_TRUE(error_of(reply).starts_with("invalid 'options': ")) << bad << ": " << error_of(reply);
        }
    }
    // The engine must let go of its files before they are deleted; the reset also keeps TearDown
    // from shutting it down twice.
    in.db->shutdown();
    in.db.reset();
    std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace tavri::server
