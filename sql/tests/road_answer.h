// What the tests that run a statement with a fast road on and forced off compare: the last
// result's columns, types and rows (each row as one text) or the error's message, and the first
// SELECT body of a statement text, for asking a road directly whether it takes it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/src/db/database.h"
#include "sql/src/plan/statement.h"

namespace sql::testing_support {

struct Answer {
    std::vector<std::string> columns;
    std::vector<uint8_t> types;
    std::vector<std::string> rows;
    std::string error;
};

inline std::string render(const Row& row) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row[i].debug();
    return line;
}

inline Answer answer_of(const SqlResult<std::vector<QueryOutcome>>& r) {
    Answer a;
    if (!r) {
        a.error = r.error().message();
        return a;
    }
    const QueryOutcome& q = r->back();
    a.columns = q.columns;
    a.types = q.types;
    for (const Row& row : q.rows) a.rows.push_back(render(row));
    return a;
}

// The statement's parse (kept by the caller, the body points into it) and its top SELECT body;
// null, with a test failure, when the text is not a plain SELECT.
inline const parser::SelectStmt* first_select(const std::string& text, std::vector<parser::Statement>& parsed) {
    auto st = parser::parse_sql(text);
    EXPECT_TRUE(st) << text;
    if (!st) return nullptr;
    parsed = std::move(*st);
    const auto& q = std::get<parser::Query>(parsed[0]).query;
    const auto* body = std::get_if<parser::Box<parser::SelectStmt>>(&q.body.node);
    EXPECT_TRUE(body) << text;
    return body ? &**body : nullptr;
}

}  // namespace sql::testing_support
