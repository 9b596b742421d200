// Drives the PostgreSQL port with Go's lib/pq: queries with parameters (Parse, Describe of the
// statement, then Bind and Execute), typed scans, a transaction and a statement error. Prints
// "ok" on success; any failure exits non-zero with the reason.
package main

import (
	"database/sql"
	"fmt"
	"os"
	"time"

	"github.com/lib/pq"
)

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(1)
}

func main() {
	db, err := sql.Open("postgres", os.Args[1])
	if err != nil {
		fail("open: %v", err)
	}
	defer db.Close()
	mustExec := func(q string, args ...interface{}) {
		if _, err := db.Exec(q, args...); err != nil {
			fail("%s: %v", q, err)
		}
	}
	mustExec("DROP TABLE IF EXISTS golib")
	mustExec("CREATE TABLE golib (id INT PRIMARY KEY, name TEXT, ts TIMESTAMP, f DOUBLE)")
	at := time.Date(2024, 3, 1, 12, 0, 5, 250000000, time.FixedZone("plus1", 3600))
	for i := 1; i <= 3; i++ {
		mustExec("INSERT INTO golib VALUES ($1, $2, $3, $4)", i, fmt.Sprintf("n%d", i), at, float64(i)/2)
	}
	rows, err := db.Query("SELECT id, name, ts, f FROM golib WHERE id >= $1 ORDER BY id", 2)
	if err != nil {
		fail("query: %v", err)
	}
	var got []int
	for rows.Next() {
		var id int
		var name string
		var ts time.Time
		var f float64
		if err := rows.Scan(&id, &name, &ts, &f); err != nil {
			fail("scan: %v", err)
		}
		if name != fmt.Sprintf("n%d", id) || !ts.Equal(at) || f != float64(id)/2 {
			fail("row %d: %q %v %v", id, name, ts, f)
		}
		got = append(got, id)
	}
	if err := rows.Err(); err != nil {
		fail("rows: %v", err)
	}
	if len(got) != 2 || got[0] != 2 || got[1] != 3 {
		fail("ids %v", got)
	}
	var n int
	if err := db.QueryRow("SELECT COUNT(*) FROM golib WHERE name <> $1", "n1").Scan(&n); err != nil || n != 2 {
		fail("count: %v %d", err, n)
	}
	tx, err := db.Begin()
	if err != nil {
		fail("begin: %v", err)
	}
	if _, err := tx.Exec("UPDATE golib SET name = $1 WHERE id = $2", "changed", 1); err != nil {
		fail("update: %v", err)
	}
	if err := tx.Commit(); err != nil {
		fail("commit: %v", err)
	}
	_, err = db.Exec("SELECT 1 / 0")
	if pe, ok := err.(*pq.Error); !ok || pe.Code != "22012" {
		fail("division by zero: %v", err)
	}
	var name string
	if err := db.QueryRow("SELECT name FROM golib WHERE id = $1", 1).Scan(&name); err != nil || name != "changed" {
		fail("after commit: %v %q", err, name)
	}
	fmt.Println("ok")
}
