// Drives the PostgreSQL port with node-postgres (the `pg` package): queries with parameters
// (extended protocol), a named prepared statement run twice, typed results, timestamps that come
// back as the same instant in a time zone away from UTC (run it with TZ set), a transaction that
// commits and one that rolls back, errors with their SQLSTATE, a failed COMMIT after which the
// connection (and a pooled one) goes on, and a pool of connections. Prints "ok" on success; any
// failure exits non-zero with the reason.
const { Client, Pool } = require("pg");

function check(cond, what) {
    if (!cond) throw new Error(what);
}

async function main() {
    const config = JSON.parse(process.argv[2]);
    const c = new Client(config);
    await c.connect();
    await c.query("DROP TABLE IF EXISTS nodepg");
    await c.query("DROP TABLE IF EXISTS nodepg_ts");
    await c.query("CREATE TABLE nodepg (id INT PRIMARY KEY, name TEXT, big BIGINT, f DOUBLE, ok BOOL)");
    for (let i = 1; i <= 5; i++)
        await c.query("INSERT INTO nodepg VALUES ($1, $2, $3, $4, $5)", [i, "n" + i, String(i * 1e12), i / 2, i % 2 === 0]);
    let r = await c.query("SELECT id, name, big, f, ok FROM nodepg WHERE id BETWEEN $1 AND $2 ORDER BY id", [2, 4]);
    check(r.rows.length === 3, "three rows, got " + JSON.stringify(r.rows));
    const first = r.rows[0];
    check(first.id === 2 && first.name === "n2" && first.big === "2000000000000" && first.f === 1 && first.ok === true,
          "typed row: " + JSON.stringify(first));
    check(r.fields.map((f) => f.name).join(",") === "id,name,big,f,ok", "field names");
    for (const id of [3, 5]) {
        r = await c.query({ name: "by-id", text: "SELECT name FROM nodepg WHERE id = $1", values: [id] });
        check(r.rows[0].name === "n" + id, "prepared statement: " + JSON.stringify(r.rows));
    }
    await c.query("BEGIN");
    await c.query("UPDATE nodepg SET name = $1 WHERE id = $2", ["kept", 1]);
    await c.query("COMMIT");
    await c.query("BEGIN");
    await c.query("DELETE FROM nodepg WHERE id = $1", [2]);
    await c.query("ROLLBACK");
    r = await c.query("SELECT name FROM nodepg WHERE id IN (1, 2) ORDER BY id");
    check(r.rows.map((x) => x.name).join(",") === "kept,n2", "transactions: " + JSON.stringify(r.rows));
    let code = null;
    try {
        await c.query("INSERT INTO nodepg (id, name) VALUES ($1, $2)", [1, "dup"]);
    } catch (e) {
        code = e.code;
    }
    check(code === "23505", "duplicate key SQLSTATE, got " + code);
    r = await c.query("SELECT COUNT(*) AS n FROM nodepg");
    check(String(r.rows[0].n) === "5", "count after the error: " + JSON.stringify(r.rows));
    code = null;
    try {
        await c.query("SELECT 10 / (id - $1) AS q FROM nodepg WHERE id = 1", [1]);
    } catch (e) {
        code = e.code;
    }
    check(code === "22012", "division by zero SQLSTATE, got " + code);

    // A TIMESTAMP travels as an instant: a Date written in this zone reads back as the same Date.
    check(new Date(2024, 2, 1).getTimezoneOffset() !== 0, "TZ is set to a zone away from UTC");
    const at = new Date(2024, 2, 1, 12, 0, 5, 250);
    await c.query("CREATE TABLE nodepg_ts (id INT PRIMARY KEY, at TIMESTAMP)");
    await c.query("INSERT INTO nodepg_ts VALUES ($1, $2)", [1, at]);
    await c.query("INSERT INTO nodepg_ts VALUES ($1, $2)", [2, "2024-03-01 12:00:05.25+00"]);
    r = await c.query("SELECT at FROM nodepg_ts ORDER BY id");
    check(r.rows[0].at instanceof Date && r.rows[0].at.getTime() === at.getTime(), "a Date's instant: " + r.rows[0].at);
    check(r.rows[1].at.getTime() === Date.UTC(2024, 2, 1, 12, 0, 5, 250), "a text's instant: " + r.rows[1].at);
    r = await c.query("SELECT id FROM nodepg_ts WHERE at = $1", [at]);
    check(r.rows.length === 1 && r.rows[0].id === 1, "a Date compared as an instant: " + JSON.stringify(r.rows));

    // Two blocks write the same new key: the second INSERT waits for the first block, which
    // commits, and then fails with a unique violation; once its block is rolled back the
    // connection, here the one connection of a pool, answers the next query.
    const single = new Pool({ ...config, max: 1 });
    const b = await single.connect();
    await c.query("BEGIN");
    await b.query("BEGIN");
    await c.query("INSERT INTO nodepg (id, name) VALUES ($1, $2)", [100, "first"]);
    const second = b.query("INSERT INTO nodepg (id, name) VALUES ($1, $2)", [100, "second"]).then(
        () => null, (e) => e.code);
    await c.query("COMMIT");
    code = await second;
    check(code === "23505", "the second INSERT fails with a unique violation once the first commits, got " + code);
    await b.query("ROLLBACK");
    b.release();
    r = await single.query("SELECT name FROM nodepg WHERE id = $1", [100]);
    check(r.rows.length === 1 && r.rows[0].name === "first", "the pooled connection after the failed block: " +
          JSON.stringify(r.rows));
    await single.end();
    await c.end();

    const pool = new Pool({ ...config, max: 4 });
    const counts = await Promise.all([1, 2, 3, 4, 5].map((id) => pool.query("SELECT id FROM nodepg WHERE id = $1", [id])));
    check(counts.every((q, i) => q.rows[0].id === i + 1), "pool answers");
    await pool.end();
    console.log("ok");
}

main().catch((e) => {
    console.error(e && e.stack ? e.stack : String(e));
    process.exit(1);
});
