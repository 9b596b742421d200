// What a front end needs to know of SQL text without running it, and the PostgreSQL command tag
// of what a statement did. The cluster-mode client server asks whether a text is a lone BEGIN
// or COMMIT and whether it would leave a transaction open; the PostgreSQL front end names each
// finished statement with command_tag. Pure: no database, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sql/src/value/error.h"

namespace sql {

// The kind of a statement's command tag; Tag carries its text (DDL statement words).
struct CommandTag {
    enum class Kind : uint8_t { Select, Insert, Update, Delete, Begin, Commit, Rollback, Savepoint, Release, Call, Show, Tag };
    Kind kind = Kind::Select;
    std::string text;  // Tag only

    // "SELECT n", "INSERT 0 n", "UPDATE n", "DELETE n", the bare words of the transaction kinds
    // and CALL, "SELECT n" for SHOW, or the carried text; `count` is ignored where no n shows.
    std::string command_tag(uint64_t count) const;
};

// Exactly one statement and it is BEGIN (COMMIT); a text that does not parse answers false.
bool is_lone_begin(std::string_view sql);
bool is_lone_commit(std::string_view sql);
// Whether the last BEGIN, COMMIT or ROLLBACK of the text is a BEGIN; the parse error otherwise.
SqlResult<bool> leaves_transaction_open(std::string_view sql);

}  // namespace sql
