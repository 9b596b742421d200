// SqlError: the one error type of the SQL engine, a closed set of 22 kinds with fixed display
// texts. Every fallible SQL operation returns std::expected<T, SqlError>; front ends print
// message() unchanged and choose protocol error codes from kind.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace base {
struct IoError;
struct JsonError;
}  // namespace base

namespace sql {

enum class SqlErrorKind : uint8_t {
    Io,
    Serialization,
    LockTimeout,
    TransactionExpired,
    CorruptStorage,
    NoSuchTable,
    TableExists,
    TableLimit,
    IndexExists,
    NoSuchIndex,
    SchemaMismatch,
    ValueTooLong,
    OutOfRange,
    Parse,
    Unsupported,
    NoSuchColumn,
    Evaluation,
    DuplicateKey,
    ForeignKey,
    NoSuchView,
    NoSuchProcedure,
    // A statement stopped by its cancel token (statement_cancel.h); the text is the whole message.
    Canceled,
};

struct SqlError {
    SqlErrorKind kind = SqlErrorKind::Io;
    // The one text payload: the OS or JSON error text, a name, a message; the column of
    // ValueTooLong and OutOfRange; the table of LockTimeout.
    std::string text;
    // Row of LockTimeout, id of TransactionExpired, limit of TableLimit, chars of ValueTooLong.
    uint64_t number = 0;
    // ValueTooLong's character limit.
    uint32_t limit = 0;
    // OutOfRange: the value, its bounds and the declared type name.
    int64_t value = 0;
    int64_t lo = 0;
    int64_t hi = 0;
    std::string_view declared;
    // LockTimeout on a key value rather than a row: the value.
    std::string key;

    // The display text ("io error: ...", "no such table: t", ...), no trailing newline.
    std::string message() const;

    static SqlError io(std::string text) { return make(SqlErrorKind::Io, std::move(text)); }
    static SqlError io(const base::IoError& e);
    // A short exact read.
    static SqlError short_read() { return io("failed to fill whole buffer"); }
    // An OS error number (errno) with its system text.
    static SqlError from_errno(int code);
    // A write whose rows were built for a layout of `table` that a concurrent change (a dropped
    // column, a type change that rewrites values, the table dropped and created again) replaced:
    // nothing of it is applied and running it again is safe. `what` is "transaction was open" or "statement ran".
    static SqlError layout_changed(const std::string& table, std::string_view what);
    bool is_layout_changed() const;
    static SqlError serialization(std::string text) {
        return make(SqlErrorKind::Serialization, std::move(text));
    }
    static SqlError serialization(const base::JsonError& e);
    static SqlError corrupt(std::string text) { return make(SqlErrorKind::CorruptStorage, std::move(text)); }
    static SqlError lock_timeout(uint64_t row, std::string table);
    // A key value another transaction is inserting into `table` stayed claimed past the lock
    // timeout (`key` as render_key shows it).
    static SqlError key_lock_timeout(std::string key, std::string table);
    static SqlError transaction_expired(uint64_t id);
    static SqlError table_limit(uint64_t limit);
    static SqlError value_too_long(std::string column, uint64_t chars, uint32_t limit);
    static SqlError out_of_range(int64_t value, std::string column, std::string_view declared, int64_t lo,
                                 int64_t hi);
    // The kinds that carry one text (names and messages).
    static SqlError make(SqlErrorKind kind, std::string text) {
        SqlError e;
        e.kind = kind;
        e.text = std::move(text);
        return e;
    }
};

template <typename T>
using SqlResult = std::expected<T, SqlError>;

// A name between double quotes with '"' and '\' escaped and control characters as escapes.
std::string quoted_name(std::string_view name);

}  // namespace sql
