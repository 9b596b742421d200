// PostgreSQL spellings the engine takes as its own forms (SERIAL, CHARACTER VARYING, a quoted
// DEFAULT of another type, SELECT ALL, a parenthesised join, the ?column? name), clauses that are
// honoured (BEGIN READ ONLY, CREATE VIEW IF NOT EXISTS, INSERT ... ON CONFLICT) and clauses
// refused by name instead of being run as something else (TEMP tables, stronger isolation
// levels), with refusals in plain words rather than the parser's tree.
#include <gtest/gtest.h>

#include "sql/tests/database_fixture.h"

namespace sql {
namespace {

class Dialect : public testing_support::DatabaseTest {
  protected:
    // The last result's column names and rows ("a,b: 1,x; 2,y"), or the error's text.
    std::string run(const std::string& sql) {
        auto r = db_->execute(sql, {}, slot_);
        if (!r) return r.error().message();
        const StatementResult& out = r->back();
        if (out.kind != StatementResult::Kind::Rows) return "ok";
        std::string text;
        for (size_t i = 0; i < out.columns.size(); ++i) text += (i ? "," : "") + out.columns[i];
        text += ":";
        for (size_t r = 0; r < out.rows.size(); ++r) {
            text += r ? "; " : " ";
            for (size_t c = 0; c < out.rows[r].size(); ++c) {
                const Value& v = out.rows[r][c];
                text += (c ? "," : "") +
                        (v.kind() == Value::Kind::Int ? std::to_string(v.as_int())
                         : v.kind() == Value::Kind::Text ? v.as_text()
                                                         : v.debug());
            }
        }
        return text;
    }
};

TEST_F(Dialect, PostgresSpellingsAreTheEnginesForms) {
    struct Case {
        std::string sql, want;
    };
    const Case cases[] = {
        {"CREATE TABLE s (id SERIAL NOT NULL, k INTEGER DEFAULT '0', c character varying(3), "
         "d character(2), PRIMARY KEY (id))",
         "ok"},
        {"INSERT INTO s (c, d) VALUES ('abc', 'x')", "ok"},
        {"INSERT INTO s (k, c) VALUES (5, 'q')", "ok"},
        {"SELECT id, k, c, d FROM s ORDER BY id", "id,k,c,d: 1,0,abc,x; 2,5,q,Null"},
        {"INSERT INTO s (c) VALUES ('abcd')",
         "value too long for column \"c\": 4 characters exceeds the 3-character limit"},
        {"SELECT ALL id FROM s ORDER BY id", "id: 1; 2"},
        {"SELECT ALL (id) FROM s ORDER BY id", "id: 1; 2"},
        {"SELECT 1, id + 1 FROM s ORDER BY id", "?column?,?column?: 1,2; 1,3"},
        {"SELECT s.id, t.id FROM (s CROSS JOIN s AS t) WHERE s.id < t.id", "id,id: 1,2"},
        {"SELECT count(*) FROM ((s CROSS JOIN s AS t) JOIN s AS u ON u.id = t.id)", "count: 4"},
        {"CREATE TABLE bad (k INTEGER DEFAULT 'x')", "evaluation error: invalid input syntax for type integer: \"x\""},
        {"CREATE TABLE bad (k SERIAL, v TEXT)",
         "unsupported sql: AUTO_INCREMENT on \"k\" \xE2\x80\x94 only an INT PRIMARY KEY column can auto-increment"},
        {"SELECT CAST(1 AS SERIAL)", "unsupported sql: CAST to a SERIAL type (cast to the integer type instead)"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.sql), c.want) << c.sql;
}

TEST_F(Dialect, ClausesAreHonouredOrRefusedByName) {
    ASSERT_EQ(run("CREATE TABLE t (id INT PRIMARY KEY, v INT)"), "ok");
    ASSERT_EQ(run("INSERT INTO t VALUES (1, 10)"), "ok");
    struct Case {
        std::string sql, want;
    };
    const Case cases[] = {
        {"CREATE TEMP TABLE tt (a INT)",
         "unsupported sql: CREATE TEMPORARY TABLE (tables are permanent and shared by every session)"},
        {"CREATE TABLE e (a INT) ENGINE=InnoDB", "unsupported sql: table option ENGINE"},
        {"BEGIN ISOLATION LEVEL SERIALIZABLE",
         "unsupported sql: ISOLATION LEVEL SERIALIZABLE (transactions run at READ COMMITTED)"},
        // A refused statement ends the transaction on this road (the PostgreSQL port keeps it
        // open, failed): each refusal is tried in a read-only transaction of its own.
        {"BEGIN READ ONLY; SELECT v FROM t", "v: 10"},
        {"INSERT INTO t VALUES (2, 20)", "unsupported sql: cannot execute INSERT in a read-only transaction"},
        {"BEGIN READ ONLY; UPDATE t SET v = 0", "unsupported sql: cannot execute UPDATE in a read-only transaction"},
        {"BEGIN READ ONLY; CREATE TABLE u (a INT)",
         "unsupported sql: cannot execute CREATE TABLE in a read-only transaction"},
        {"SELECT v FROM t", "v: 10"},
        {"BEGIN ISOLATION LEVEL READ COMMITTED, READ WRITE", "ok"},
        {"INSERT INTO t VALUES (2, 20)", "ok"},
        {"COMMIT", "ok"},
        {"CREATE VIEW w AS SELECT v FROM t", "ok"},
        {"CREATE VIEW IF NOT EXISTS w AS SELECT id FROM t", "ok"},
        {"SELECT * FROM w ORDER BY v", "v: 10; 20"},
        // Refusals name the form in plain words, never the syntax tree.
        {"SELECT ARRAY[1]", "unsupported sql: expression ARRAY[1]"},
        {"SELECT 'a' ILIKE 'A'", "unsupported sql: ILIKE (LIKE itself ignores ASCII case here)"},
        {"SELECT * FROM generate_series(1, 3)", "unsupported sql: FROM item generate_series(1, 3)"},
        {"ALTER TABLE t ADD CONSTRAINT t_pkey PRIMARY KEY (id)",
         "unsupported sql: ALTER TABLE operation ADD CONSTRAINT t_pkey PRIMARY KEY (id)"},
        {"ALTER TABLE t ADD COLUMN p INT REFERENCES t (id)",
         "unsupported sql: ADD COLUMN ... REFERENCES (foreign keys are declared in CREATE TABLE)"},
        {"SELECT * FROM t JOIN t AS b USING (id)", "unsupported sql: JOIN ... USING (only JOIN ... ON <expr> is supported)"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.sql), c.want) << c.sql;
}

// The native road runs ON CONFLICT as the PostgreSQL port does (which is checked against
// PostgreSQL itself end to end): the outcome of each statement in turn.
TEST_F(Dialect, InsertOnConflict) {
    ASSERT_EQ(run("CREATE TABLE u (id INT PRIMARY KEY, v INT, w TEXT UNIQUE)"), "ok");
    ASSERT_EQ(run("INSERT INTO u VALUES (1, 10, 'a'), (2, 20, 'b')"), "ok");
    struct Case {
        std::string sql, want;
    };
    const Case cases[] = {
        {"INSERT INTO u VALUES (1, 0, 'x'), (3, 30, 'c'), (3, 31, 'd') ON CONFLICT DO NOTHING RETURNING id", "id: 3"},
        {"INSERT INTO u VALUES (1, 5, 'z') ON CONFLICT (id) DO UPDATE SET v = u.v + EXCLUDED.v RETURNING id, v, w",
         "id,v,w: 1,15,a"},
        {"INSERT INTO u VALUES (2, 5, 'z') ON CONFLICT (id) DO UPDATE SET v = 0 WHERE u.v > 100 RETURNING v", "v:"},
        {"INSERT INTO u VALUES (4, 1, 'q'), (4, 2, 'r') ON CONFLICT (id) DO UPDATE SET v = EXCLUDED.v",
         "evaluation error: ON CONFLICT DO UPDATE command cannot affect row a second time"},
        {"INSERT INTO u VALUES (5, 1, 'q') ON CONFLICT (v) DO NOTHING",
         "evaluation error: there is no unique or exclusion constraint matching the ON CONFLICT specification"},
        {"INSERT INTO u VALUES (5, 1, 'q') ON CONFLICT (nope) DO NOTHING", "no such column: nope"},
        // Only the named key's conflicts are taken; another key's still refuse the row.
        {"INSERT INTO u VALUES (5, 1, 'a') ON CONFLICT (id) DO NOTHING",
         "duplicate key: UNIQUE value Text(\"a\") already exists in u"},
        {"INSERT INTO u VALUES (1, 1, 'b') ON CONFLICT (id) DO UPDATE SET w = EXCLUDED.w",
         "duplicate key: UNIQUE value Text(\"b\") already exists in u"},
        {"INSERT INTO u VALUES (1, 1, 'q') ON CONFLICT (id) DO UPDATE SET v = v + 1",
         "evaluation error: ambiguous column v"},
        {"SELECT * FROM u ORDER BY id", "id,v,w: 1,15,a; 2,20,b; 3,30,c"},
        // In a transaction the statement sees the block's own rows, deleted ones included.
        {"BEGIN", "ok"},
        {"INSERT INTO u VALUES (6, 1, 'f')", "ok"},
        {"INSERT INTO u VALUES (6, 2, 'g') ON CONFLICT (id) DO UPDATE SET v = u.v + EXCLUDED.v RETURNING v", "v: 3"},
        {"DELETE FROM u WHERE id = 1", "ok"},
        {"INSERT INTO u VALUES (1, 100, 'a') ON CONFLICT (id) DO UPDATE SET v = -1 RETURNING v", "v: 100"},
        {"COMMIT", "ok"},
        {"SELECT * FROM u ORDER BY id", "id,v,w: 1,100,a; 2,20,b; 3,30,c; 6,3,f"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.sql), c.want) << c.sql;
}

}  // namespace
}  // namespace sql
