/*
 * Turns engine results into the words the PostgreSQL protocol expects: a completion tag for a
 * finished statement and a SQLSTATE for a failed one. Tags come from a table indexed by the
 * statement's kind. Codes come from the error's kind, and where one kind covers several PostgreSQL
 * conditions, from the wording of its text too, so rewording an engine message can change the code
 * a client sees.
 */
#include "server/src/pg/backend.h"

#include <iterator>

#include "sql/src/db/statements.h"

namespace tavri::pg {

std::string command_tag(const StatementDescriptor& d, uint64_t n) {
    using K = StatementDescriptor::Kind;
    using T = sql::CommandTag::Kind;
    // The kind is the index, so the entries must stand in the order of StatementDescriptor::Kind:
    // Insert is 1 and picks T::Insert, Ddl is 10 and picks T::Tag, which goes with ddl_tag.
    static constexpr T kTags[] = {T::Select, T::Insert,    T::Update,  T::Delete, T::Begin, T::Commit,
                                  T::Rollback, T::Savepoint, T::Release, T::Call,   T::Tag};
    // Compares lengths, not order, and relies on Ddl staying the last enumerator.
    static_assert(std::size(kTags) == static_cast<size_t>(K::Ddl) + 1);
    return sql::CommandTag{kTags[static_cast<size_t>(d.kind)], d.ddl_tag}.command_tag(n);
}

namespace {

// The SQLSTATE of an evaluation error by its words, where PostgreSQL has a class for it.
const char* evaluation_code(std::string_view text) {
    struct Entry {
        std::string_view words;
        const char* code;
    };
    // The first entry found anywhere in the text wins, so a broad word must follow the narrow
    // ones: a text with both "maximum procedure call depth" and "exceeded" gets 54001, not 54000.
    static constexpr Entry kCodes[] = {
        {"division by zero", "22012"},
        {"scalar subquery returned more than one row", "21000"},
        {"cannot affect row a second time", "21000"},
        {"no unique or exclusion constraint matching", "42P10"},
        {"ambiguous column", "42702"},
        {"out of range", "22003"},
        {"invalid input syntax", "22P02"},
        {"numeric field overflow", "22003"},
        {"missing bind parameter", "08P01"},
        {"cannot compare", "42883"},
        {"non-numeric operand", "42883"},
        {"bad regex", "2201B"},
        {"text result longer than", "54000"},
        {"maximum procedure call depth", "54001"},
        {"exceeded", "54000"},
        {"is exhausted", "2200H"},
    };
    for (const auto& e : kCodes)
        if (text.find(e.words) != std::string_view::npos) return e.code;
    return "XX000";
}

}  // namespace

std::pair<std::string, std::string> sqlstate_for(const sql::SqlError& e) {
    using K = sql::SqlErrorKind;
    // PostgreSQL's own words for a statement refused in a failed block.
    if (e.kind == K::Unsupported && e.text.starts_with("current transaction is aborted")) return {e.text, "25P02"};
    const char* code = "XX000";
    switch (e.kind) {
        case K::Io: code = "58030"; break;
        case K::Serialization: code = "40001"; break;
        case K::LockTimeout: code = "55P03"; break;
        case K::TransactionExpired: code = "25P03"; break;
        case K::CorruptStorage: code = "XX001"; break;
        case K::NoSuchTable: code = "42P01"; break;
        case K::TableExists: code = "42P07"; break;
        case K::TableLimit: code = "53400"; break;
        case K::IndexExists: code = "42710"; break;
        case K::NoSuchIndex: code = "42704"; break;
        // One kind covers three conditions. The layout change is tested first, so it gets the
        // retryable 40001 even if its text mentions NOT NULL.
        case K::SchemaMismatch:
            // A write refused because its table's layout changed under it is safe to run again.
            code = e.is_layout_changed()                          ? "40001"
                   : e.text.find("NOT NULL") != std::string::npos ? "23502"
                                                                  : "42804";
            break;
        case K::ValueTooLong: code = "22001"; break;
        case K::OutOfRange: code = "22003"; break;
        case K::Parse: code = "42601"; break;
        case K::Unsupported:
            code = e.text.starts_with("no such savepoint")                    ? "3B001"
                   : e.text.ends_with(" in a read-only transaction")         ? "25006"
                                                                              : "0A000";
            break;
        case K::NoSuchColumn: code = "42703"; break;
        case K::Evaluation: code = evaluation_code(e.text); break;
        case K::DuplicateKey: code = "23505"; break;
        case K::ForeignKey: code = "23503"; break;
        case K::NoSuchView: code = "42704"; break;
        case K::NoSuchProcedure: code = "42704"; break;
        case K::Canceled: code = "57014"; break;
    }
    return {e.message(), code};
}

}  // namespace tavri::pg
