/*
 * Turns a finished statement's kind and row count into its PostgreSQL command tag, and answers
 * questions about transaction statements by parsing the text and looking at the statement types.
 * Nothing is executed, and each call parses the text anew.
 */
#include "sql/src/plan/classify.h"

#include "sql/src/plan/statement.h"

namespace sql {

std::string CommandTag::command_tag(uint64_t count) const {
    const std::string n = std::to_string(count);
    switch (kind) {
        case Kind::Select:
        case Kind::Show: return "SELECT " + n;
        // The 0 stands where PostgreSQL's protocol has an object id.
        case Kind::Insert: return "INSERT 0 " + n;
        case Kind::Update: return "UPDATE " + n;
        case Kind::Delete: return "DELETE " + n;
        case Kind::Begin: return "BEGIN";
        case Kind::Commit: return "COMMIT";
        case Kind::Rollback: return "ROLLBACK";
        case Kind::Savepoint: return "SAVEPOINT";
        case Kind::Release: return "RELEASE";
        case Kind::Call: return "CALL";
        case Kind::Tag: return text;
    }
    return text;
}

namespace {

template <class T>
bool is_lone(std::string_view sql) {
    auto statements = parser::parse_sql(sql);
    return statements && statements->size() == 1 && std::holds_alternative<T>(statements->front());
}

}  // namespace

bool is_lone_begin(std::string_view sql) { return is_lone<parser::Begin>(sql); }

bool is_lone_commit(std::string_view sql) { return is_lone<parser::Commit>(sql); }

// Only the order of the statements counts, not whether they would succeed: BEGIN; COMMIT; BEGIN
// gives true, BEGIN; COMMIT gives false, and a text without transaction statements gives false.
SqlResult<bool> leaves_transaction_open(std::string_view sql) {
    auto statements = parser::parse_sql(sql);
    if (!statements) return std::unexpected(statements.error());
    bool open = false;
    for (const parser::Statement& s : *statements) {
        if (std::holds_alternative<parser::Begin>(s)) open = true;
        if (std::holds_alternative<parser::Commit>(s) || std::holds_alternative<parser::Rollback>(s)) open = false;
    }
    return open;
}

}  // namespace sql
