/*
 * Checks the rules for database names, then runs a manager on temporary directories and compares
 * both its answers and what is left on disk, so a refused call that still created or removed
 * something fails too. Errors are mostly matched by their exact text, so a reworded message breaks
 * these tests. The last test wraps an in-memory engine and needs no directory.
 */
#include "doc/engine/database_manager.h"

#include <gtest/gtest.h>

#include <fstream>

#include "doc/tests/support/engine_fixture.h"

namespace tavri {
namespace {

namespace fs = std::filesystem;
using testing::EngineTempDir;

// EXPECT is used because gtest's ASSERT macros need a function returning void; after a failed open
// the caller gets nullptr.
std::unique_ptr<DatabaseManager> open_manager(const fs::path& root) {
    auto m = DatabaseManager::open(root);
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return m ? std::move(*m) : nullptr;
}

TEST(DatabaseManager, CreationNameRules) {
    // The messages show the order of the rules: "../x" also holds a slash but is reported for its
    // leading dot. Lengths 64 and 65 sit on either side of the limit. The explicit length 3 keeps
    // the zero byte in the name; a plain literal would end before it and give the valid name "x".
    struct Case {
        std::string name;
        const char* reason;  // nullptr: accepted
    } cases[] = {
        {"", "database name cannot be empty"},
        {std::string(65, 'a'), "database name too long (max 64 characters)"},
        {".x", "database name cannot start with dot"},
        {".", "database name cannot start with dot"},
        {"..", "database name cannot start with dot"},
        {"_x", "database name cannot start with underscore"},
        {"sql", "'sql' is reserved (the default database's SQL engine directory)"},
        {"rec", "'rec' is reserved (the default database's recommendation engine directory)"},
        {"tsdb", "'tsdb' is reserved (the default database's time-series engine directory)"},
        {"a.b", "database name can only contain alphanumeric characters, underscores, and hyphens"},
        {"a b", "database name can only contain alphanumeric characters, underscores, and hyphens"},
        {"../x", "database name cannot start with dot"},
        {"x/y", "database name can only contain alphanumeric characters, underscores, and hyphens"},
        {std::string("x\0y", 3), "database name can only contain alphanumeric characters, underscores, and hyphens"},
        {"\xC3\xA9", "database name can only contain alphanumeric characters, underscores, and hyphens"},
        {std::string(64, 'a'), nullptr},
        {"sales-2_x", nullptr},
    };
    for (const auto& c : cases) {
        auto r = DatabaseManager::validate_new_name(c.name);
        if (!c.reason) {
            EXPECT_TRUE(r) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), std::string("invalid database name: ") + c.reason) << c.name;
        }
    }
}

TEST(DatabaseManager, HostileNamesNeverTouchOutsideTheRoot) {
    EngineTempDir outer;
    // The root sits one level down so that an escape lands where the checks below can see it:
    // "../x" would become `x` beside the sentinel.
    fs::path root = outer.path / "data";
    std::ofstream(outer.path / "sentinel") << "keep";
    auto m = open_manager(root);
    // Joining an absolute path such as "/tmp" to a std::filesystem path replaces the root
    // altogether, and "a/../.." climbs out after an ordinary first part.
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "../x", "..", "a/../..", "/tmp",
                                                            std::string("t\0x", 3)}) {
        EXPECT_FALSE(m->get_or_open(name)) << name;
        EXPECT_FALSE(m->create_database(name)) << name;
        EXPECT_FALSE(m->drop_database(name)) << name;
    }
    EXPECT_TRUE(fs::exists(root));
    EXPECT_TRUE(fs::exists(root / "tavri"));
    EXPECT_TRUE(fs::exists(outer.path / "sentinel"));
    EXPECT_FALSE(fs::exists(outer.path / "x"));
}

TEST(DatabaseManager, OpenCreateDropList) {
    EngineTempDir d;
    auto m = open_manager(d.path);
    auto pg = m->get_or_open("postgres");
    auto def = m->get_or_open("tavri");
    ASSERT_TRUE(pg && def);
    // Both names must give the same Engine object, not two engines with equal content.
    EXPECT_EQ(pg->get(), def->get());
    auto missing = m->get_or_open("sales");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "database not found: sales");
    // Looking up an unknown name must not create its folder as a side effect.
    EXPECT_FALSE(fs::exists(d.path / "sales"));
    ASSERT_TRUE(m->create_database("sales"));
    EXPECT_TRUE(m->get_or_open("sales"));
    auto dup = m->create_database("sales");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "database already exists: sales");
    EXPECT_EQ(m->create_database("tavri").error().message(), "database already exists: tavri");
    fs::create_directories(d.path / "_auth");
    fs::create_directories(d.path / ".hidden");
    fs::create_directories(d.path / "sql");
    fs::create_directories(d.path / "rec");  // the default database's recommendation files
    std::ofstream(d.path / "notes") << "x";
    // Comparing vectors fixes the order as well as the contents. Left out are the folders with a
    // leading underscore or dot, the reserved `sql` and `rec`, and `notes`, which is a plain file.
    EXPECT_EQ(m->list_databases(), (std::vector<std::string>{"postgres", "sales", "tavri"}));
    EXPECT_EQ(m->get_or_open("rec").error().message(), "database not found: rec");
    EXPECT_FALSE(fs::exists(d.path / "rec" / "_gsn"));
    EXPECT_EQ(m->drop_database("tavri").error().message(), "cannot drop default database");
    EXPECT_EQ(m->drop_database("postgres").error().message(), "cannot drop default database");
    EXPECT_EQ(m->drop_database("nope").error().message(), "database not found: nope");
    // This database was opened above, so the drop also covers one whose engine has been in use.
    ASSERT_TRUE(m->drop_database("sales"));
    EXPECT_FALSE(fs::exists(d.path / "sales"));
}

// The folders the server keeps beside the databases hold no engine and survive every drop,
// whichever front end asks: the rules sit in the manager, not in its callers.
TEST(DatabaseManager, ReservedFoldersAreNeverOpenedOrDropped) {
    EngineTempDir d;
    auto m = open_manager(d.path);
    for (const std::string name : {"sql", "tsdb", "rec", "_backups", "_auth", ".hidden"}) {
        fs::create_directories(d.path / name);
        std::ofstream(d.path / name / "keep") << "keep";
        auto opened = m->get_or_open(name);
        ASSERT_FALSE(opened) << name;
        EXPECT_EQ(opened.error().message(), "database not found: " + name);
        auto dropped = m->drop_database(name);
        ASSERT_FALSE(dropped) << name;
        // Opening such a name reports it as not found, but dropping it reports an invalid name.
        // Only the prefix is compared, as the reason after it differs between names.
        EXPECT_TRUE(dropped.error().message().starts_with("invalid database name: ")) << dropped.error().message();
        EXPECT_FALSE(DatabaseManager::is_database_name(name)) << name;
        EXPECT_TRUE(fs::exists(d.path / name / "keep")) << name;
        EXPECT_FALSE(fs::exists(d.path / name / "_gsn")) << name;
    }
    EXPECT_TRUE(DatabaseManager::is_database_name("postgres"));
    EXPECT_TRUE(DatabaseManager::is_database_name("sales"));
    EXPECT_EQ(m->list_databases(), (std::vector<std::string>{"postgres", "tavri"}));
}

// Files lying directly in the root move into `tavri` one by one when the manager opens:
// `users.btree` and `_gsn` move, while `orders.btree` stays because the target already has that
// name.
TEST(DatabaseManager, FlatLayoutIsMigrated) {
    EngineTempDir d;
    std::ofstream(d.path / "users.btree") << "x";
    std::ofstream(d.path / "_gsn") << "12345678";
    fs::create_directories(d.path / "tavri");
    std::ofstream(d.path / "tavri" / "orders.btree") << "y";
    std::ofstream(d.path / "orders.btree") << "z";
    auto m = open_manager(d.path);
    EXPECT_TRUE(fs::exists(d.path / "tavri" / "users.btree"));
    EXPECT_TRUE(fs::exists(d.path / "tavri" / "_gsn"));
    EXPECT_FALSE(fs::exists(d.path / "users.btree"));
    EXPECT_TRUE(fs::exists(d.path / "orders.btree"));  // destination existed: left alone
    EXPECT_TRUE(fs::exists(d.path / "postgres"));
}

TEST(DatabaseManager, InMemoryKnowsOnlyTheDefault) {
    auto e = Engine::open_in_memory();
    ASSERT_TRUE(e);
    auto m = DatabaseManager::in_memory(*e);
    EXPECT_TRUE(m->get_or_open("postgres"));
    EXPECT_EQ(m->get_or_open("other").error().message(), "database not found: other");
}

}  // namespace
}  // namespace tavri
