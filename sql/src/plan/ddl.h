// Schema statements to engine statements: column definitions, CREATE TABLE (where the key rules
// are settled: one primary key, single-column UNIQUE and foreign keys, AUTO_INCREMENT only on an
// integer key), CREATE INDEX, CREATE VIEW and ALTER TABLE. Called by translate_statement.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sql/src/catalog/catalog.h"
#include "sql/src/plan/statement.h"
#include "sql/src/syntax/ast.h"

namespace sql::parser {

// One column definition as a catalog column; a REFERENCES option is left to CREATE TABLE.
SqlResult<Column> translate_column_def(const syntax::ColumnDef& c);

SqlResult<Statement> translate_create_table(const syntax::CreateTableStmt& s);
SqlResult<Statement> translate_create_index(const syntax::CreateIndexStmt& s);
SqlResult<Statement> translate_create_view(const syntax::CreateViewStmt& s);
SqlResult<Statement> translate_alter_table(const syntax::AlterTableStmt& s);

// The column names of a table-level PRIMARY KEY or UNIQUE (`keyword`); an item that is not a
// plain column name is refused.
SqlResult<std::vector<std::string>> constraint_column_names(const std::vector<syntax::OrderByExpr>& items,
                                                            std::string_view keyword);
// The same for the items of CREATE INDEX.
SqlResult<std::vector<std::string>> index_column_names(const std::vector<syntax::OrderByExpr>& items);

// A query as the syntax layer renders it.
std::string query_to_sql(const syntax::Query& q);

}  // namespace sql::parser
