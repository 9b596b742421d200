// Drives the PostgreSQL port with pgx (v4): every statement prepared and described on the
// server, parameters and results in binary for every column type the engine has, a transaction
// with a nested one (a savepoint) that fails and rolls back, errors with their SQLSTATE, and a
// runaway query stopped by statement_timeout on a connection that goes on. Prints "ok" on
// success; any failure exits non-zero with the reason.
package main

import (
	"bytes"
	"context"
	"errors"
	"fmt"
	"os"
	"time"

	"github.com/jackc/pgconn"
	"github.com/jackc/pgx/v4"
)

const runaway = "WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 1000000) SELECT count(*) FROM t"

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(1)
}

func sqlstate(err error) string {
	var pe *pgconn.PgError
	if errors.As(err, &pe) {
		return pe.Code
	}
	return fmt.Sprintf("no SQLSTATE (%v)", err)
}

func main() {
	ctx, cancel := context.WithTimeout(context.Background(), 90*time.Second)
	defer cancel()
	conn, err := pgx.Connect(ctx, os.Args[1])
	if err != nil {
		fail("connect: %v", err)
	}
	defer conn.Close(context.Background())
	exec := func(q string, args ...interface{}) {
		if _, err := conn.Exec(ctx, q, args...); err != nil {
			fail("%s: %v", q, err)
		}
	}
	exec("DROP TABLE IF EXISTS pgxt")
	exec("CREATE TABLE pgxt (id INT PRIMARY KEY, big BIGINT, name TEXT, f DOUBLE, ok BOOLEAN, at TIMESTAMP, raw BLOB)")
	at := time.Date(2024, 3, 1, 13, 0, 5, 250000000, time.FixedZone("plus1", 3600))
	for i := int32(1); i <= 3; i++ {
		exec("INSERT INTO pgxt VALUES ($1, $2, $3, $4, $5, $6, $7)", i, int64(i)*1000000000000, fmt.Sprintf("n%d", i),
			float64(i)/2, i%2 == 0, at, []byte{byte(i), 0, 255})
	}
	rows, err := conn.Query(ctx, "SELECT id, big, name, f, ok, at, raw FROM pgxt WHERE id >= $1 ORDER BY id", int32(2))
	if err != nil {
		fail("query: %v", err)
	}
	var ids []int32
	for rows.Next() {
		var id int32
		var big int64
		var name string
		var f float64
		var ok bool
		var ts time.Time
		var raw []byte
		if err := rows.Scan(&id, &big, &name, &f, &ok, &ts, &raw); err != nil {
			fail("scan: %v", err)
		}
		if big != int64(id)*1000000000000 || name != fmt.Sprintf("n%d", id) || f != float64(id)/2 || ok != (id%2 == 0) ||
			!ts.Equal(at) || !bytes.Equal(raw, []byte{byte(id), 0, 255}) {
			fail("row %d: %d %q %v %v %v %v", id, big, name, f, ok, ts, raw)
		}
		ids = append(ids, id)
	}
	if err := rows.Err(); err != nil {
		fail("rows: %v", err)
	}
	if len(ids) != 2 || ids[0] != 2 || ids[1] != 3 {
		fail("ids %v", ids)
	}
	fields := rows.FieldDescriptions()
	if len(fields) != 7 || fields[0].DataTypeOID != 23 || fields[1].DataTypeOID != 20 || fields[5].DataTypeOID != 1184 {
		fail("field types %v", fields)
	}
	var n int64
	if err := conn.QueryRow(ctx, "SELECT COUNT(*) FROM pgxt WHERE name <> $1", "n1").Scan(&n); err != nil || n != 2 {
		fail("count: %v %d", err, n)
	}

	// A transaction with a nested one: the savepoint's failure is rolled back, the rest commits.
	tx, err := conn.Begin(ctx)
	if err != nil {
		fail("begin: %v", err)
	}
	if _, err := tx.Exec(ctx, "UPDATE pgxt SET name = $1 WHERE id = $2", "outer", int32(1)); err != nil {
		fail("outer update: %v", err)
	}
	inner, err := tx.Begin(ctx)
	if err != nil {
		fail("savepoint: %v", err)
	}
	if _, err := inner.Exec(ctx, "UPDATE pgxt SET name = $1 WHERE id = $2", "inner", int32(2)); err != nil {
		fail("inner update: %v", err)
	}
	if _, err := inner.Exec(ctx, "INSERT INTO pgxt (id) VALUES ($1)", int32(3)); sqlstate(err) != "23505" {
		fail("unique violation in the savepoint: %s", sqlstate(err))
	}
	if err := inner.Rollback(ctx); err != nil {
		fail("rollback to the savepoint: %v", err)
	}
	if _, err := tx.Exec(ctx, "UPDATE pgxt SET name = $1 WHERE id = $2", "after", int32(3)); err != nil {
		fail("update after the savepoint: %v", err)
	}
	if err := tx.Commit(ctx); err != nil {
		fail("commit: %v", err)
	}
	var names []string
	rows, err = conn.Query(ctx, "SELECT name FROM pgxt ORDER BY id")
	if err != nil {
		fail("names: %v", err)
	}
	for rows.Next() {
		var s string
		if err := rows.Scan(&s); err != nil {
			fail("scan name: %v", err)
		}
		names = append(names, s)
	}
	if fmt.Sprint(names) != "[outer n2 after]" {
		fail("names after the savepoint: %v", names)
	}

	var q int64
	if err := conn.QueryRow(ctx, "SELECT 10 / (id - 1) FROM pgxt WHERE id = $1", int32(1)).Scan(&q); sqlstate(err) != "22012" {
		fail("division by zero: %s", sqlstate(err))
	}
	exec("SET statement_timeout = 300")
	if _, err := conn.Exec(ctx, runaway); sqlstate(err) != "57014" {
		fail("statement_timeout: %s", sqlstate(err))
	}
	exec("SET statement_timeout = 0")
	if err := conn.QueryRow(ctx, "SELECT COUNT(*) FROM pgxt").Scan(&n); err != nil || n != 3 {
		fail("after the time-out: %v %d", err, n)
	}
	fmt.Println("ok")
}
