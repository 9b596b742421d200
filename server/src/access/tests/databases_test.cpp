// The database directory's road: who may create and drop databases (the server's own
// administrator, not one database's), what opening refuses, and that a refusal leaves the
// directory as it was.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "server/src/access/databases.h"
#include "doc/engine/database_manager.h"

namespace tavri::server::access {
namespace {

// Checks who may change the database directory, which names open, and how failures are reported,
// using a real directory on disk. The fixture opens a manager under a fresh temporary directory
// for each of its tests and removes the tree afterwards; the decision table is a plain test and
// needs neither. Create and drop receive the caller together with the database its role belongs
// to, so one admin account can stand for different administrators.
struct DatabasesTest : ::testing::Test {
    std::filesystem::path dir;
    std::unique_ptr<DatabaseManager> directory;

    void SetUp() override {
        // mkdtemp overwrites the six X's in place, so the template must be a writable array rather
        // than a pointer to a literal.
        char tmpl[] = "/tmp/tavri_databases_XXXXXX";
        dir = ::mkdtemp(tmpl);
        auto opened = DatabaseManager::open(dir / "data");
        // A fatal failure returns before the result is dereferenced. TearDown still runs then, and
        // resetting the empty pointer does nothing.
        ASSERT_TRUE(opened) << opened.error().message();
        directory = std::move(*opened);
    }
    void TearDown() override {
        // The manager is destroyed while its directory still exists; only then is the tree
        // removed.
        directory.reset();
        std::filesystem::remove_all(dir);
    }
};

Caller account(Role r) { return Caller::with_role(Door::Rest, "u", r, std::string(role::stored_name(r))); }

TEST(DatabaseChange, OnlyTheServersOwnAdministrator) {
    struct Case {
        const char* what;
        Caller caller;
        // Passed beside the caller because the role alone does not decide: Admin with "tavri"
        // expects 0, the same Admin with "p_1" expects 403.
        std::string_view role_database;
        uint16_t status;  // 0: allowed
    } cases[] = {
        {"authentication off", Caller::open(Door::Rest), "p_1", 0},
        {"admin of the server's database", account(Role::Admin), "tavri", 0},
        {"admin through the default's other name", account(Role::Admin), "postgres", 0},
        {"admin of another database", account(Role::Admin), "p_1", 403},
        {"readwrite of the server's database", account(Role::ReadWrite), "tavri", 403},
        {"no credentials", Caller::anonymous(Door::Rest), "tavri", 401},
    };
    for (const auto& c : cases) {
        auto d = decide_database_change(c.caller, c.role_database, "refused text");
        if (c.status == 0) {
            EXPECT_FALSE(d.refused()) << c.what;
        } else {
            EXPECT_TRUE(d.refused()) << c.what;
            EXPECT_EQ(d.status, c.status) << c.what;
            EXPECT_EQ(d.text, "refused text") << c.what;
        }
    }
}

TEST_F(DatabasesTest, ARefusedChangeLeavesTheDirectoryAsItWas) {
    Caller admin = account(Role::Admin);
    ASSERT_TRUE(create_database({admin, "tavri", "no"}, *directory, "p_1"));
    ASSERT_TRUE(create_database({admin, "tavri", "no"}, *directory, "p_2"));
    // The administrator of p_1 neither drops p_2 nor creates a database.
    auto drop = drop_database({admin, "p_1", "no"}, *directory, "p_2");
    ASSERT_FALSE(drop);
    // An unset error marks a refusal by the access decision; a set one, as in the duplicate create
    // below, comes from the directory. The refusal's status is meaningful only in the first case.
    EXPECT_FALSE(drop.error().error);
    EXPECT_EQ(drop.error().refusal.status, 403);
    EXPECT_FALSE(create_database({admin, "p_1", "no"}, *directory, "p_3"));
    EXPECT_TRUE(database_exists(*directory, "p_2"));
    EXPECT_FALSE(database_exists(*directory, "p_3"));
    // The directory's own errors keep their kind, for IF [NOT] EXISTS.
    auto again = create_database({admin, "tavri", "no"}, *directory, "p_1");
    ASSERT_FALSE(again);
    ASSERT_TRUE(again.error().error);
    EXPECT_EQ(again.error().error->kind(), EngineError::Kind::DatabaseAlreadyExists);
    auto missing = drop_database({admin, "tavri", "no"}, *directory, "p_9");
    ASSERT_FALSE(missing);
    ASSERT_TRUE(missing.error().error);
    EXPECT_EQ(missing.error().error->kind(), EngineError::Kind::DatabaseNotFound);
    // The drop refused to p_1's administrator succeeds here, so the role's database made the
    // difference, not p_2 itself.
    ASSERT_TRUE(drop_database({admin, "tavri", "no"}, *directory, "p_2"));
    EXPECT_FALSE(database_exists(*directory, "p_2"));
}

TEST_F(DatabasesTest, OpeningRefusesTheAnonymousAndNamesOutsideTheRules) {
    // Puts a real _auth directory on disk, so its 404 below cannot be explained by absence.
    std::filesystem::create_directories(dir / "data" / "_auth");
    Caller admin = account(Role::Admin);
    ASSERT_TRUE(create_database({admin, "tavri", "no"}, *directory, "shop"));
    EXPECT_TRUE(open_database(admin, *directory, "shop"));
    // Nothing here creates "postgres"; it opens because directory_name maps it to "tavri".
    EXPECT_TRUE(open_database(Caller::open(Door::Native), *directory, "postgres"));
    auto anonymous = open_database(Caller::anonymous(Door::WebSocket), *directory, "shop");
    ASSERT_FALSE(anonymous);
    EXPECT_EQ(anonymous.error().status, 401);
    // The credentials' road opens before a caller is known, under the same name rules.
    EXPECT_TRUE(open_for_credentials(*directory, "shop"));
    for (const char* name : {"_auth", "sql", "..", "a/b", "nowhere", ""}) {
        for (auto opened : {open_database(admin, *directory, name), open_for_credentials(*directory, name)}) {
            ASSERT_FALSE(opened) << name;
            EXPECT_EQ(opened.error().status, 404) << name;
            EXPECT_EQ(opened.error().text, "database not found: " + std::string(name)) << name;
        }
        // The empty name is the exception: both opening functions refuse it with 404, yet it
        // counts as existing, in line with directory_name turning it into "tavri".
        EXPECT_EQ(database_exists(*directory, name), std::string_view(name).empty()) << name;
    }
    EXPECT_EQ(directory_name("postgres"), "tavri");
    EXPECT_EQ(directory_name(""), "tavri");
    ASSERT_TRUE(directory_root(*directory));
    EXPECT_EQ(*directory_root(*directory), dir / "data");
}

}  // namespace
}  // namespace tavri::server::access
