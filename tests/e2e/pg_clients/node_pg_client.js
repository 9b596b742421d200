// Drives the PostgreSQL port with node-postgres (the `pg` package): queries with parameters
// (extended protocol), a named prepared statement run twice, typed results, a transaction that
// commits and one that rolls back, an error with its SQLSTATE, and a pool of connections. Prints
// "ok" on success; any failure exits non-zero with the reason.
const { Client, Pool } = require("pg");

function check(cond, what) {
    if (!cond) throw new Error(what);
}

async function main() {
    const config = JSON.parse(process.argv[2]);
    const c = new Client(config);
    await c.connect();
    await c.query("DROP TABLE IF EXISTS nodepg");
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
