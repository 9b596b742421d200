// The SQL catalog: tables with their columns and foreign keys, secondary indexes, views, stored
// procedures and sequences, with the write checks a row passes against its table.
//
// The database core holds one Catalog per open database; the JSON forms of these records (the
// catalog files, the log records, the replicated requests) live in catalog_json.h. Every map is
// ordered by the byte order of the names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/src/value/types.h"

namespace sql {

// The most digits a DECIMAL(p,s) may declare: what the 128-bit mantissa holds whole.
inline constexpr uint8_t kMaxDecimalPrecision = 38;

struct Column {
    std::string name;
    SqlType type = SqlType::Int;
    bool nullable = false;
    bool primary_key = false;
    bool auto_increment = false;
    std::optional<Value> default_value;
    bool unique = false;
    std::optional<uint32_t> max_len;   // VARCHAR(n)
    std::optional<uint8_t> int_width;  // 1 TINYINT, 2 SMALLINT, 3 BIGINT, 4 INT
    // DECIMAL(precision, scale): a value is rounded to `scale` fraction digits when written and
    // refused when it then has more than precision - scale integer digits. Both or neither.
    std::optional<uint8_t> precision;
    std::optional<uint8_t> scale;
    bool dropped = false;

    // Type name for messages: "VARCHAR(n)" with a max_len, "DECIMAL(p,s)" with a precision, else
    // the type's name, an INT column by its width ("TINYINT", "SMALLINT", "INT", else "BIGINT").
    std::string type_name() const;
    // The column's DEFAULT, converted to the column type as a written value is, passes the
    // column's own checks (kind, integer width, VARCHAR limit); the error an INSERT of it would get.
    SqlResult<void> check_default() const;
    // True when every value valid under `before` stays valid under `after` (no rewrite needed).
    static bool keeps_values_on_type_change(const Column& before, const Column& after);
};

enum class ForeignKeyAction : uint8_t { NoAction = 0, Cascade = 1, SetNull = 2 };

struct ForeignKey {
    std::string column;
    std::string parent_table;
    std::string parent_column;
    ForeignKeyAction on_delete = ForeignKeyAction::NoAction;
    ForeignKeyAction on_update = ForeignKeyAction::NoAction;
    bool operator==(const ForeignKey&) const = default;
};

struct Table {
    std::string name;
    std::vector<Column> columns;  // in cell order; dropped columns keep their slot
    std::vector<ForeignKey> foreign_keys;
    // The live layout the table's rows are built against, in memory only (never stored): drawn
    // afresh when the table is created and when a column is dropped or changes type in a way that
    // rewrites values; kept by a rename, an added column, a widening and the checkpoint that
    // compacts dropped slots. A row built under one stamp is written only under the same stamp.
    uint64_t layout = 0;

    std::vector<size_t> primary_key_positions() const;
    std::vector<size_t> live_column_positions() const;
    bool has_dropped_columns() const;
    // The table as users see it: only the live columns (a copy; the caller keeps `*this` when no
    // column is dropped).
    Table without_dropped_columns() const;
    // Position of the first live column of that exact name.
    std::optional<size_t> live_column(std::string_view name) const;
    // A stamp no table has had yet (process-wide).
    static uint64_t fresh_layout();

    // Checks a row (in this table's column order) before a write: column count, NOT NULL, the
    // value's kind against the column type, integer width ranges and VARCHAR limits.
    SqlResult<void> check_row(std::span<const Value> row) const;
    // Column::check_default of every live column, in column order.
    SqlResult<void> check_defaults() const;
};

// An index definition as read: the older single `column` form or the `columns` list.
struct IndexWire {
    std::string name;
    std::string table;
    std::optional<std::string> column;
    std::vector<std::string> columns;
    bool unique = false;
};

struct IndexDef {
    std::string name;
    std::string table;
    std::vector<std::string> columns;  // never empty
    bool unique = false;
    bool operator==(const IndexDef&) const = default;
    // The definition, or "index definition has no columns".
    static std::expected<IndexDef, std::string> from_wire(IndexWire w);
};

enum class ProcedureLanguage : uint8_t { Sql = 0, Zefra = 1 };

struct ProcedureDef {
    std::vector<std::pair<std::string, SqlType>> params;
    std::string body;
    ProcedureLanguage language = ProcedureLanguage::Sql;
    std::string bytecode;  // raw bytes of the compiled procedure; empty for SQL procedures
    std::string source;
    bool operator==(const ProcedureDef&) const = default;
};

struct SequenceDef {
    int64_t next = 1;
    int64_t increment = 1;
    bool operator==(const SequenceDef&) const = default;
};

struct Catalog {
    std::map<std::string, Table> tables;
    std::map<std::string, IndexDef> indexes;
    std::map<std::string, std::string> views;
    std::map<std::string, ProcedureDef> procedures;
    std::map<std::string, SequenceDef> sequences;

    // Copies of the index definitions on `table`, in index-name order.
    std::vector<IndexDef> indexes_of(std::string_view table) const;

    // A process-wide count of changes to any open database's committed definitions (a table,
    // index, view or procedure made, changed or dropped; a catalog loaded or compacted). Whoever
    // changes a catalog calls note_change while it still holds that database's catalog lock
    // exclusively, so a reader that reads the count before it reads definitions, and later reads
    // the same count again, knows that nothing it read has changed since. Never 0.
    static uint64_t change_count();
    static void note_change();

    // catalog.json: the whole catalog as pretty text (implemented with the JSON forms in
    // catalog_json.cpp).
    static SqlResult<std::string> to_json(const Catalog& c);
    // Reads catalog.json text (127 levels at most, only white space after the object).
    static SqlResult<Catalog> from_json(std::string_view text);
    static SqlResult<std::map<std::string, SequenceDef>> decode_sequences(std::string_view text);
    // The catalog of `catalog_dir` (no catalog.json: empty), its sequences replaced by a
    // sequences.json at the database root when there is one.
    static SqlResult<Catalog> load(const std::string& root, const std::string& catalog_dir);
    // Writes catalog.json into `dir` atomically (temporary file, device flush, rename).
    static SqlResult<void> save(const std::string& dir, const Catalog& c);
    // Writes sequences.json at the root atomically, the rename made durable by a directory flush.
    static SqlResult<void> save_sequences(const std::string& root, const std::map<std::string, SequenceDef>& seqs);
};

// A name usable as a file-name component of a checkpoint: not empty, ".", "..", no '/' or NUL.
bool is_safe_file_name(std::string_view name);
// A table name: safe, and no '.' (which would make `t` + `a.$pk` and `t.a` + `$pk` share a file).
bool is_valid_table_name(std::string_view name);
// An index name: safe and not starting with '$' (reserved for the key and unique files).
bool is_valid_index_name(std::string_view name);

}  // namespace sql
