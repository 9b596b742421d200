// The JSON forms of the catalog records (columns, foreign keys, values, tables, index
// definitions, procedures, sequences) and the two catalog files, catalog.json and
// sequences.json. Records are written strictly and read leniently by the readers of
// record_readers.h; the log records (wal_record.h) embed the same forms.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "base/document.h"
#include "sql/src/catalog/catalog.h"
#include "sql/src/catalog/json_reader.h"

namespace sql {

// The writers build JSON values; a DOUBLE that is not finite has no JSON number form that reads
// back, so a record holding one is refused with this message instead of being written.
inline constexpr std::string_view kNonFiniteDouble = "a DOUBLE that is not finite (NaN or infinity) cannot be stored";

std::expected<base::Document, std::string> value_record_json(const Value& v);
std::expected<base::Document, std::string> column_json(const Column& c);
base::Document foreign_key_json(const ForeignKey& fk);
std::expected<base::Document, std::string> table_json(const Table& t);
base::Document index_def_json(const IndexDef& d);
base::Document procedure_json(const ProcedureDef& p);
base::Document sequences_json(const std::map<std::string, SequenceDef>& seqs);
std::expected<base::Document, std::string> catalog_json(const Catalog& c);

// Readers of one record from text (positioned errors) or from a parsed value.
JResult<Value> read_value_json(JsonTextReader& r);
JResult<Value> read_value_json(JsonValueReader& r);
JResult<Column> read_column_json(JsonTextReader& r);
JResult<Column> read_column_json(JsonValueReader& r);
JResult<Table> read_table_json(JsonTextReader& r);
JResult<Table> read_table_json(JsonValueReader& r);

}  // namespace sql
