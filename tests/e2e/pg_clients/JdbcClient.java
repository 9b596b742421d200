// Drives the PostgreSQL port with pgjdbc: a PreparedStatement run past the driver's server-side
// prepare threshold, timestamps through setTimestamp, a savepoint in a failed block, a
// read-only connection's refused write, DatabaseMetaData (tables, columns, keys, imported keys,
// indexes), an error's SQLSTATE and a batch that fails as a whole.
// Prints "ok" on success; any failure exits non-zero with the reason.
import java.sql.*;
import java.util.*;

public class JdbcClient {
    static void check(boolean cond, String what) {
        if (!cond) {
            System.err.println("failed: " + what);
            System.exit(1);
        }
    }

    public static void main(String[] args) throws Exception {
        Properties p = new Properties();
        p.setProperty("user", args[1]);
        p.setProperty("password", args[2]);
        p.setProperty("sslmode", "disable");
        try (Connection c = DriverManager.getConnection(args[0], p)) {
            try (Statement s = c.createStatement()) {
                s.execute("DROP TABLE IF EXISTS jdbc_t");
                s.execute("CREATE TABLE jdbc_t (id INT PRIMARY KEY, name TEXT, ts TIMESTAMP)");
                s.execute("DROP TABLE IF EXISTS jdbc_child");
                s.execute("CREATE TABLE jdbc_child (id INT PRIMARY KEY, parent INT REFERENCES jdbc_t(id), k INT)");
                s.execute("CREATE INDEX jdbc_child_k ON jdbc_child (k)");
            }
            Timestamp at = Timestamp.valueOf("2024-03-01 12:00:05.25");
            try (PreparedStatement ins = c.prepareStatement("INSERT INTO jdbc_t VALUES (?, ?, ?)")) {
                for (int i = 1; i <= 8; i++) {
                    ins.setInt(1, i);
                    ins.setString(2, "n" + i);
                    ins.setTimestamp(3, at);
                    check(ins.executeUpdate() == 1, "insert " + i);
                }
            }
            // Ten runs: past the fifth the driver prepares on the server and describes once.
            try (PreparedStatement sel = c.prepareStatement("SELECT id, name, ts FROM jdbc_t WHERE id = ?")) {
                for (int round = 0; round < 10; round++) {
                    int id = round % 8 + 1;
                    sel.setInt(1, id);
                    try (ResultSet rs = sel.executeQuery()) {
                        check(rs.next(), "row " + id + " in round " + round);
                        check(rs.getInt(1) == id, "id in round " + round);
                        check(rs.getString(2).equals("n" + id), "name in round " + round);
                        check(rs.getTimestamp(3).equals(at), "ts in round " + round + ": " + rs.getTimestamp(3));
                        check(!rs.next(), "one row in round " + round);
                    }
                }
            }
            // A savepoint in a failed block: the work before it survives.
            c.setAutoCommit(false);
            try (Statement s = c.createStatement()) {
                s.execute("INSERT INTO jdbc_t (id, name) VALUES (20, 'kept')");
                Savepoint sp = c.setSavepoint("sp");
                try {
                    s.execute("INSERT INTO jdbc_t (id, name) VALUES (1, 'duplicate')");
                    check(false, "duplicate key accepted");
                } catch (SQLException e) {
                    check("23505".equals(e.getSQLState()), "duplicate's state " + e.getSQLState());
                }
                c.rollback(sp);
                s.execute("INSERT INTO jdbc_t (id, name) VALUES (21, 'after')");
                c.commit();
            }
            // A read-only connection begins its blocks READ ONLY: writes are refused.
            c.setReadOnly(true);
            try (Statement s = c.createStatement()) {
                s.execute("INSERT INTO jdbc_t (id, name) VALUES (22, 'read-only')");
                check(false, "write accepted in a read-only transaction");
            } catch (SQLException e) {
                check("25006".equals(e.getSQLState()), "read-only write's state " + e.getSQLState());
            }
            c.rollback();
            c.setReadOnly(false);
            c.setAutoCommit(true);
            try (Statement s = c.createStatement();
                 ResultSet rs = s.executeQuery("SELECT COUNT(*) FROM jdbc_t WHERE id >= 20")) {
                check(rs.next() && rs.getInt(1) == 2, "rows around the savepoint");
            }
            DatabaseMetaData md = c.getMetaData();
            check(md.getDatabaseProductVersion().startsWith("16"), "version " + md.getDatabaseProductVersion());
            boolean found = false;
            try (ResultSet rs = md.getTables(null, null, "jdbc_t", new String[] {"TABLE"})) {
                while (rs.next()) found = found || rs.getString("TABLE_NAME").equals("jdbc_t");
            }
            check(found, "getTables lists jdbc_t");
            List<String> all = new ArrayList<>();
            try (ResultSet rs = md.getTables(null, "public", "jdbc%", null)) {
                while (rs.next()) all.add(rs.getString("TABLE_NAME") + ":" + rs.getString("TABLE_TYPE"));
            }
            check(all.equals(List.of("jdbc_child:TABLE", "jdbc_t:TABLE")), "getTables of every type " + all);
            List<String> cols = new ArrayList<>();
            try (ResultSet rs = md.getColumns(null, null, "jdbc_t", null)) {
                while (rs.next()) cols.add(rs.getString("COLUMN_NAME") + ":" + rs.getString("TYPE_NAME"));
            }
            check(cols.equals(List.of("id:int4", "name:text", "ts:timestamptz")), "getColumns " + cols);
            List<String> keys = new ArrayList<>();
            try (ResultSet rs = md.getPrimaryKeys(null, null, "jdbc_t")) {
                while (rs.next()) keys.add(rs.getString("COLUMN_NAME"));
            }
            check(keys.equals(List.of("id")), "getPrimaryKeys " + keys);
            List<String> imported = new ArrayList<>();
            try (ResultSet rs = md.getImportedKeys(null, null, "jdbc_child")) {
                while (rs.next())
                    imported.add(rs.getString("FKCOLUMN_NAME") + "->" + rs.getString("PKTABLE_NAME") + "." +
                                 rs.getString("PKCOLUMN_NAME"));
            }
            check(imported.equals(List.of("parent->jdbc_t.id")), "getImportedKeys " + imported);
            List<String> indexes = new ArrayList<>();
            try (ResultSet rs = md.getIndexInfo(null, null, "jdbc_child", false, false)) {
                while (rs.next())
                    indexes.add(rs.getString("INDEX_NAME") + ":" + rs.getString("COLUMN_NAME") + ":" +
                                rs.getBoolean("NON_UNIQUE"));
            }
            check(indexes.equals(List.of("jdbc_child_pkey:id:false", "jdbc_child_k:k:true")), "getIndexInfo " + indexes);
            // An error's SQLSTATE from a prepared statement; the connection goes on.
            try (PreparedStatement div = c.prepareStatement("SELECT 10 / (id - ?) FROM jdbc_t WHERE id = 1")) {
                div.setInt(1, 1);
                div.executeQuery();
                check(false, "division by zero accepted");
            } catch (SQLException e) {
                check("22012".equals(e.getSQLState()), "division by zero's state " + e.getSQLState());
            }
            try (Statement s = c.createStatement(); ResultSet rs = s.executeQuery("SELECT COUNT(*) FROM jdbc_t")) {
                check(rs.next() && rs.getInt(1) == 10, "rows after the error");
            }
            // A batch outside a transaction is one implicit transaction: a duplicate in it leaves
            // none of its rows, and a batch without one keeps them all.
            c.setAutoCommit(true);
            try (Statement s = c.createStatement()) {
                s.execute("DROP TABLE IF EXISTS jdbc_batch");
                s.execute("CREATE TABLE jdbc_batch (id INT PRIMARY KEY)");
            }
            try (PreparedStatement ins = c.prepareStatement("INSERT INTO jdbc_batch VALUES (?)")) {
                for (int id : new int[] {1, 2, 2, 3}) {
                    ins.setInt(1, id);
                    ins.addBatch();
                }
                try {
                    ins.executeBatch();
                    check(false, "batch with a duplicate accepted");
                } catch (BatchUpdateException e) {
                    check("23505".equals(e.getSQLState()), "batch error's state " + e.getSQLState());
                }
                try (Statement s = c.createStatement(); ResultSet rs = s.executeQuery("SELECT COUNT(*) FROM jdbc_batch")) {
                    check(rs.next() && rs.getInt(1) == 0, "rows left by the failed batch: " + rs.getInt(1));
                }
                for (int id : new int[] {4, 5}) {
                    ins.setInt(1, id);
                    ins.addBatch();
                }
                int[] counts = ins.executeBatch();
                check(counts.length == 2 && counts[0] == 1 && counts[1] == 1, "batch counts " + Arrays.toString(counts));
            }
            try (Statement s = c.createStatement(); ResultSet rs = s.executeQuery("SELECT COUNT(*) FROM jdbc_batch")) {
                check(rs.next() && rs.getInt(1) == 2, "rows of the good batch");
            }
            // A statement the server holds prepared, after its table changed under it: the first
            // run is refused (0A000) and the driver prepares it again, so no run reads the new
            // columns with the old types.
            try (Statement s = c.createStatement()) {
                s.execute("DROP TABLE IF EXISTS jdbc_alter");
                s.execute("CREATE TABLE jdbc_alter (id INT PRIMARY KEY, a INT, b INT, c TEXT)");
                s.execute("INSERT INTO jdbc_alter VALUES (1, 5, 10, 'abcd')");
            }
            try (PreparedStatement sel = c.prepareStatement("SELECT * FROM jdbc_alter WHERE id = ?")) {
                for (int round = 0; round < 6; round++) {
                    sel.setInt(1, 1);
                    try (ResultSet rs = sel.executeQuery()) {
                        check(rs.next() && rs.getString(4).equals("abcd"), "row before the change, round " + round);
                    }
                }
                try (Statement s = c.createStatement()) {
                    s.execute("ALTER TABLE jdbc_alter DROP COLUMN a");
                    s.execute("ALTER TABLE jdbc_alter ADD COLUMN z TEXT");
                }
                int refused = 0;
                for (int round = 0; round < 3; round++) {
                    sel.setInt(1, 1);
                    try (ResultSet rs = sel.executeQuery()) {
                        check(rs.next(), "row after the change, round " + round);
                        ResultSetMetaData shape = rs.getMetaData();
                        check(shape.getColumnCount() == 4 && shape.getColumnName(3).equals("c"),
                              "columns after the change: " + shape.getColumnCount() + " " + shape.getColumnName(3));
                        check(rs.getInt(2) == 10 && rs.getString(3).equals("abcd") && rs.getString(4) == null,
                              "values after the change: " + rs.getString(2) + " " + rs.getString(3));
                    } catch (SQLException e) {
                        check("0A000".equals(e.getSQLState()), "changed statement's state " + e.getSQLState() + " " + e);
                        refused++;
                    }
                }
                check(refused <= 1, "the changed statement was refused " + refused + " times");
            }
        }
        System.out.println("ok");
    }
}
