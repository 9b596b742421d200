// Drives the PostgreSQL port with the `postgres` package: its connect-time type fetch, statements
// it prepares on the server by default, parameters of every column type the engine has, a
// transaction with sql.begin and a savepoint rolled back inside it, errors with their SQLSTATE,
// and a runaway query stopped by statement_timeout and, when the fourth argument is "cancel", by
// a cancel. Arguments: the folder of node_modules (the package is an ES module, which NODE_PATH
// does not reach), the name it is installed under, the connection settings as JSON. Prints "ok"
// on success; any failure exits non-zero with the reason.
import { createRequire } from "node:module";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const require = createRequire(join(process.argv[2], "resolve-from-here.js"));
const postgres = (await import(pathToFileURL(require.resolve(process.argv[3])).href)).default;

// A recursive term run a million times: far longer than any wait here on every build.
const RUNAWAY = "WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 1000000) SELECT count(*) AS n FROM t";

function check(cond, what) {
    if (!cond) throw new Error(what);
}

async function sqlstate(promise) {
    try {
        await promise;
    } catch (e) {
        return e.code;
    }
    return "no error";
}

async function main() {
    const config = JSON.parse(process.argv[4]);
    const sql = postgres({ ...config, max: 2, idle_timeout: 0, cancel_timeout: 30, onnotice: () => {} });

    // The first query: the connection fetches the catalog's types, then prepares this one.
    // (An integer expression is the engine's 64-bit integer, int8, which the driver reads as a string.)
    const [one] = await sql`SELECT 1 AS one`;
    check(one.one === "1", "first query: " + JSON.stringify(one));

    await sql`DROP TABLE IF EXISTS nodepostgres`;
    await sql`CREATE TABLE nodepostgres (id INT PRIMARY KEY, big BIGINT, name TEXT, f DOUBLE, ok BOOLEAN,
                                         at TIMESTAMP, raw BLOB)`;
    const at = new Date("2024-03-01T12:00:05.250Z");
    for (let i = 1; i <= 3; i++) {
        const big = BigInt(i) * 1000000000000n;
        await sql`INSERT INTO nodepostgres VALUES (${i}, ${big}, ${"n" + i}, ${i / 2}, ${i % 2 === 0}, ${at},
                                                  ${Buffer.from([i, 0, 255])})`;
    }
    // Prepared once, run with each id: the second run reuses the server's statement.
    for (const id of [2, 3, 2]) {
        const rows = await sql`SELECT id, big, name, f, ok, at, raw FROM nodepostgres WHERE id = ${id}`;
        check(rows.length === 1, "one row for " + id + ": " + JSON.stringify(rows));
        const r = rows[0];
        check(r.id === id && r.big === String(id * 1e12) && r.name === "n" + id && r.f === id / 2 &&
              r.ok === (id % 2 === 0), "typed row " + id + ": " + JSON.stringify(r));
        check(r.at instanceof Date && r.at.getTime() === at.getTime(), "timestamp of " + id + ": " + r.at);
        check(Buffer.isBuffer(r.raw) && r.raw.equals(Buffer.from([id, 0, 255])), "bytes of " + id + ": " +
              JSON.stringify(r.raw));
    }
    const described = await sql`SELECT id, name FROM nodepostgres WHERE id >= ${1} ORDER BY id`.describe();
    check(described.columns.map((c) => c.name).join(",") === "id,name", "described columns");
    check(described.types.length === 1, "one parameter described: " + JSON.stringify(described.types));

    // sql.begin commits; a savepoint rolled back inside it keeps the work around it.
    const kept = await sql.begin(async (tx) => {
        await tx`UPDATE nodepostgres SET name = ${"outer"} WHERE id = ${1}`;
        const code = await sqlstate(tx.savepoint(async (sp) => {
            await sp`UPDATE nodepostgres SET name = ${"inner"} WHERE id = ${2}`;
            await sp`INSERT INTO nodepostgres (id) VALUES (${3})`;
        }));
        check(code === "23505", "unique violation in the savepoint: " + code);
        await tx`UPDATE nodepostgres SET name = ${"after"} WHERE id = ${3}`;
        return "committed";
    });
    check(kept === "committed", "sql.begin's value");
    let names = (await sql`SELECT name FROM nodepostgres ORDER BY id`).map((r) => r.name).join(",");
    check(names === "outer,n2,after", "names after the savepoint: " + names);
    // A callback that throws rolls the whole transaction back.
    const code = await sqlstate(sql.begin(async (tx) => {
        await tx`DELETE FROM nodepostgres WHERE id = ${1}`;
        await tx`SELECT 1 / ${0}::INT AS q`;
    }));
    check(code === "22012", "division by zero: " + code);
    const [{ n }] = await sql`SELECT COUNT(*) AS n FROM nodepostgres`;
    check(String(n) === "3", "rows after the rolled-back transaction: " + n);
    check(await sqlstate(sql`INSERT INTO nodepostgres (id) VALUES (${1})`) === "23505", "unique violation");

    // A runaway query on a reserved connection: statement_timeout stops it, then a cancel does;
    // the connection answers the next query at once, so the server has stopped the statement.
    const reserved = await sql.reserve();
    await reserved`SET statement_timeout = 300`;
    check(await sqlstate(reserved.unsafe(RUNAWAY)) === "57014", "statement_timeout");
    await reserved`SET statement_timeout = 0`;
    check((await reserved`SELECT 2 AS two`)[0].two === "2", "the reserved connection after the time-out");
    if (process.argv[5] === "cancel") {
        const runaway = reserved.unsafe(RUNAWAY).execute();
        const stopped = sqlstate(runaway);
        let settled = false;
        stopped.then(() => { settled = true; });
        // Canceled once it is on the wire; a cancel that reaches the server before the statement
        // runs stops nothing, so it is repeated until the statement ends.
        for (let i = 0; i < 1500 && !settled && !runaway.active; i++)
            await new Promise((res) => setTimeout(res, 20));
        for (let i = 0; i < 150 && !settled; i++) {
            await runaway.cancel();
            await new Promise((res) => setTimeout(res, 200));
        }
        check(await stopped === "57014", "canceled query: " + await stopped);
        check((await reserved`SELECT 3 AS three`)[0].three === "3", "the reserved connection after the cancel");
    }
    reserved.release();
    await sql.end({ timeout: 5 });
}

main().then(() => console.log("ok"), (e) => {
    console.error(e && e.stack ? e.stack : String(e));
    process.exit(1);
});
