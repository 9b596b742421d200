// Display texts of the SQL engine's errors.
#include "sql/src/value/error.h"

#include <cstring>

#include "base/file.h"
#include "base/json.h"
#include "base/quoted.h"

namespace sql {

// Builds the engine's error values and turns them back into display text. The factories go through
// make(), which sets the kind and the one text; some then fill the number, bounds or key fields
// that their kind uses. Those fields stay raw until message() switches on kind and reads them, so
// a factory and its case there have to change together. Layout errors differ: their sentence is
// composed up front and later recognised by its wording.
std::string quoted_name(std::string_view name) { return base::quoted(name); }

SqlError SqlError::io(const base::IoError& e) { return io(e.text()); }

// The code is wrapped in a base::IoError just to obtain its text, so the result has kind Io; the
// code itself is not kept as a number in the SqlError.
SqlError SqlError::from_errno(int code) { return io(base::IoError::from_errno(code).text()); }

SqlError SqlError::serialization(const base::JsonError& e) { return serialization(e.text()); }

SqlError SqlError::lock_timeout(uint64_t row, std::string table) {
    SqlError e = make(SqlErrorKind::LockTimeout, std::move(table));
    e.number = row;
    return e;
}

// Shares the kind LockTimeout with lock_timeout. message() tells the two apart by whether key is
// empty, and number stays 0 here.
SqlError SqlError::key_lock_timeout(std::string key, std::string table) {
    SqlError e = make(SqlErrorKind::LockTimeout, std::move(table));
    e.key = std::move(key);
    return e;
}

SqlError SqlError::transaction_expired(uint64_t id) {
    SqlError e = make(SqlErrorKind::TransactionExpired, {});
    e.number = id;
    return e;
}

SqlError SqlError::table_limit(uint64_t limit) {
    SqlError e = make(SqlErrorKind::TableLimit, {});
    e.number = limit;
    return e;
}

SqlError SqlError::value_too_long(std::string column, uint64_t chars, uint32_t limit) {
    SqlError e = make(SqlErrorKind::ValueTooLong, std::move(column));
    e.number = chars;
    e.limit = limit;
    return e;
}

// declared is kept as a view, so the characters it points to must outlive the error and its
// copies; a string literal does. The bounds are only recorded for the message: value is not
// checked against them here.
SqlError SqlError::out_of_range(int64_t value, std::string column, std::string_view declared, int64_t lo,
                                int64_t hi) {
    SqlError e = make(SqlErrorKind::OutOfRange, std::move(column));
    e.value = value;
    e.declared = declared;
    e.lo = lo;
    e.hi = hi;
    return e;
}

SqlError SqlError::layout_changed(const std::string& table, std::string_view what) {
    return make(SqlErrorKind::SchemaMismatch, "table " + table + " changed while the " + std::string(what) +
                                                  "; nothing of it was applied, run it again");
}

// Matches the fixed pieces of the sentence that layout_changed builds, with the table name and the
// activity free to vary between them. Rewording that sentence without changing these pieces to
// match makes this return false.
bool SqlError::is_layout_changed() const {
    return kind == SqlErrorKind::SchemaMismatch && text.starts_with("table ") &&
           text.find(" changed while the ") != std::string::npos && text.ends_with("run it again");
}

std::string SqlError::message() const {
    switch (kind) {
        case SqlErrorKind::Io: return "io error: " + text;
        case SqlErrorKind::Serialization: return "serialization error: " + text;
        case SqlErrorKind::LockTimeout:
            // A non-empty key selects the key wording; otherwise number is read as the row, so row
            // 7 of table t gives "lock timeout: row 7 of 't' is locked by another transaction".
            if (!key.empty())
                return "lock timeout: key value " + key + " of '" + text + "' is being inserted by another transaction";
            return "lock timeout: row " + std::to_string(number) + " of '" + text +
                   "' is locked by another transaction";
        case SqlErrorKind::TransactionExpired:
            return "transaction " + std::to_string(number) +
                   " expired: idle past the transaction idle timeout and rolled back";
        case SqlErrorKind::CorruptStorage: return "corrupt storage: " + text;
        case SqlErrorKind::NoSuchTable: return "no such table: " + text;
        case SqlErrorKind::TableExists: return "table already exists: " + text;
        case SqlErrorKind::TableLimit:
            return "table limit reached (" + std::to_string(number) + ") \u2014 cannot create another table";
        case SqlErrorKind::IndexExists: return "index already exists: " + text;
        case SqlErrorKind::NoSuchIndex: return "no such index: " + text;
        case SqlErrorKind::SchemaMismatch: return "schema mismatch: " + text;
        case SqlErrorKind::ValueTooLong:
            return "value too long for column " + quoted_name(text) + ": " + std::to_string(number) +
                   " characters exceeds the " + std::to_string(limit) + "-character limit";
        // A declared name other than the three tested reads as "bigint". Value 300 for column a,
        // declared TINYINT with bounds -128 and 127, gives: tinyint out of range: value 300 for
        // column "a" declared TINYINT (-128..=127).
        case SqlErrorKind::OutOfRange:
            // PostgreSQL's words first ("integer out of range"), then which value and column.
            return std::string(declared == "INT" ? "integer" : declared == "SMALLINT" ? "smallint"
                               : declared == "TINYINT" ? "tinyint" : "bigint") + " out of range: value " +
                   std::to_string(value) + " for column " + quoted_name(text) +
                   " declared " + std::string(declared) + " (" + std::to_string(lo) + "..=" +
                   std::to_string(hi) + ")";
        case SqlErrorKind::Parse: return "sql parse error: " + text;
        case SqlErrorKind::Unsupported: return "unsupported sql: " + text;
        case SqlErrorKind::NoSuchColumn: return "no such column: " + text;
        case SqlErrorKind::Evaluation: return "evaluation error: " + text;
        case SqlErrorKind::DuplicateKey: return "duplicate key: " + text;
        case SqlErrorKind::ForeignKey: return "foreign key violation: " + text;
        case SqlErrorKind::NoSuchView: return "no such view: " + text;
        case SqlErrorKind::NoSuchProcedure: return "no such procedure: " + text;
        case SqlErrorKind::Canceled: return text;
    }
    // Each enumerator returns inside the switch, so only a kind value outside the enum gets here.
    return text;
}

}  // namespace sql
