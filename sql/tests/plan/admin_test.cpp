/*
 * Checks the two recognisers for statements about databases and about users and their rights. Each
 * takes the whole text and returns the matching statement, or nullopt when the text is not one it
 * accepts. Both tests are tables of texts and expected results, so a new form needs only a new
 * row.
 */
#include "sql/src/plan/admin.h"

#include <gtest/gtest.h>

namespace sql::parser {
namespace {

TEST(AdminStatement, Recognised) {
    struct Case {
        std::string text;
        std::optional<AdminStatement> want;
    };
    // Keywords match in any case, while a name keeps its case even without quotes. A qualified
    // name keeps its last part, so a.b gives b. One closing semicolon is accepted, but a second
    // statement or a second name gives nullopt, as does a tab instead of a space after USE.
    std::vector<Case> cases = {
        {"  Create Database Sales", CreateDatabase{"Sales", false}},
        {"CREATE DATABASE IF NOT EXISTS Sales", CreateDatabase{"Sales", true}},
        {"CREATE DATABASE a.b", CreateDatabase{"b", false}},
        {"DROP DATABASE IF EXISTS x", DropDatabase{"x", true}},
        {"drop database x;", DropDatabase{"x", false}},
        {"DROP DATABASE x, y", std::nullopt},
        {"SHOW DATABASES", ShowDatabases{}},
        {"USE shop", Use{"shop"}},
        {"use \"Shop\"", Use{"Shop"}},
        {"use", std::nullopt},
        {"USE\tshop", std::nullopt},
        {"CREATE DATABASE a; CREATE DATABASE b", std::nullopt},
        {"SELECT 1", std::nullopt},
        {"CREATE TABLE t (a INT)", std::nullopt},
        {"DROP TABLE t", std::nullopt},
        {"CREATE DATABASE", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_admin_statement(c.text), c.want) << c.text;
}

TEST(UserStatement, Recognised) {
    struct Case {
        std::string text;
        std::optional<UserStatement> want;
    };
    // A doubled quote inside a password stands for one quote, so 's3cr''et' gives s3cr'et. ALTER
    // USER needs a PASSWORD or a ROLE, takes them in either order, and lets the last ROLE win. A
    // password must be a quoted string, whereas a user name must not be in single quotes. REVOKE
    // gives the same result with or without a role name.
    std::vector<Case> cases = {
        {"CREATE USER u1 WITH PASSWORD 's3cr''et' ROLE admin", CreateUser{"u1", "s3cr'et", "admin"}},
        {"create user \"U1\" with password 'pw'", CreateUser{"U1", "pw", std::nullopt}},
        {"CREATE USER 'u1' WITH PASSWORD 'pw'", std::nullopt},
        {"CREATE USER u1 PASSWORD 'pw'", std::nullopt},
        {"CREATE USER u1 WITH PASSWORD pw", std::nullopt},
        {"CREATE USER u1 WITH PASSWORD 'pw' ROLE", std::nullopt},
        {"CREATE USER u1 WITH PASSWORD 'pw'; DROP USER u2", CreateUser{"u1", "pw", std::nullopt}},
        {"ALTER USER u1 ROLE read PASSWORD 'p' ROLE admin", AlterUser{"u1", "p", "admin"}},
        {"ALTER USER u1 WITH PASSWORD 'p'", AlterUser{"u1", "p", std::nullopt}},
        {"ALTER USER u1", std::nullopt},
        {"ALTER USER u1 ROLE admin extra", std::nullopt},
        {"DROP USER IF u1", std::nullopt},
        {"DROP USER IF EXISTS u1", DropUser{"u1", true}},
        {"DROP USER u1", DropUser{"u1", false}},
        {"SHOW USERS", ShowUsers{}},
        {"SHOW USERS x", std::nullopt},
        {"GRANT readwrite ON DATABASE sales TO u1", Grant{"readwrite", "sales", "u1"}},
        {"GRANT readwrite, read ON DATABASE sales TO u1", std::nullopt},
        {"REVOKE ON DATABASE sales FROM u1", Revoke{"sales", "u1"}},
        {"REVOKE read ON DATABASE sales FROM u1", Revoke{"sales", "u1"}},
        {"grant", std::nullopt},
        {"GRANT\nr ON DATABASE d TO u", std::nullopt},
        {"CREATE USER u1 WITH PASSWORD 'unterminated", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_user_statement(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace sql::parser
