// sql::WalRecord: one change of an SQL database's rows or catalog, as written to the log and
// replayed at open (an ALTER TABLE carries its AlterOp). Their compact JSON text is the payload
// of a log frame; the same form as parsed JSON values travels in replicated transaction commits
// (sql_wal::wal_record_to_json / wal_records_from_json).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/document.h"
#include "sql/src/catalog/alter_op.h"
#include "sql/src/catalog/catalog.h"
#include "sql/src/catalog/json_reader.h"

namespace sql {

struct WalRecord {
    enum class Kind : uint8_t {
        AlterTable,
        CreateTable,
        DropTable,
        CreateIndex,
        DropIndex,
        CreateView,
        DropView,
        CreateProcedure,
        DropProcedure,
        Insert,
        Delete,
        Batch
    };
    struct Alter {
        std::string table;
        AlterOp op;
    };
    struct View {
        std::string name;
        std::string sql;
    };
    struct Procedure {
        std::string name;
        ProcedureDef def;
    };
    struct InsertRow {
        std::string table;
        uint64_t row_id = 0;
        Row cells;
    };
    struct DeleteRow {
        std::string table;
        uint64_t row_id = 0;
    };

    Kind kind = Kind::Batch;
    // By kind: Alter; Table; a name (the Drop kinds); IndexDef; View; Procedure; InsertRow;
    // DeleteRow; the records of a Batch.
    std::variant<std::vector<WalRecord>, Alter, Table, std::string, IndexDef, View, Procedure, InsertRow, DeleteRow>
        body;

    static WalRecord alter_table(std::string table, AlterOp op);
    static WalRecord create_table(Table t);
    static WalRecord drop_table(std::string name);
    static WalRecord create_index(IndexDef d);
    static WalRecord drop_index(std::string name);
    static WalRecord create_view(std::string name, std::string sql);
    static WalRecord drop_view(std::string name);
    static WalRecord create_procedure(std::string name, ProcedureDef def);
    static WalRecord drop_procedure(std::string name);
    static WalRecord insert(std::string table, uint64_t row_id, Row cells);
    static WalRecord remove(std::string table, uint64_t row_id);
    static WalRecord batch(std::vector<WalRecord> records);

    const Alter& alter() const { return std::get<Alter>(body); }
    const Table& table() const { return std::get<Table>(body); }
    const std::string& name() const { return std::get<std::string>(body); }
    const IndexDef& index() const { return std::get<IndexDef>(body); }
    const View& view() const { return std::get<View>(body); }
    const Procedure& procedure() const { return std::get<Procedure>(body); }
    const InsertRow& insert_row() const { return std::get<InsertRow>(body); }
    const DeleteRow& delete_row() const { return std::get<DeleteRow>(body); }
    const std::vector<WalRecord>& records() const { return std::get<std::vector<WalRecord>>(body); }

    // Appends the compact JSON text. Fails (nothing appended) only for a record holding a DOUBLE
    // that is not finite, which has no form that reads back.
    std::expected<void, std::string> write_json(std::string& out) const;
    // The text write_json gives for a Batch of one Insert per row of `rows` into `table`, the
    // row ids counting up from `first_id`, without building the records. Fails as write_json
    // does (nothing appended).
    static std::expected<void, std::string> write_insert_batch_json(const std::string& table, uint64_t first_id,
                                                                    std::span<const Row> rows, std::string& out);
    // The record as a JSON value; compact text of it is byte for byte write_json's.
    std::expected<base::Document, std::string> to_json_value() const;
    // One record from the reader's position (white space before it skipped).
    static JResult<WalRecord> read_json(JsonTextReader& r);
    // A whole frame payload: one record, at most 127 nesting levels, only white space after it.
    static JResult<WalRecord> read_payload(std::string_view payload);
    // Number of records applied by this one: a Batch's record count, else 1.
    size_t op_count() const;
};

bool operator==(const WalRecord& a, const WalRecord& b);

namespace sql_wal {
// The records of a committed transaction as one JSON array (replicated requests).
std::expected<base::Document, std::string> wal_record_to_json(const std::vector<WalRecord>& records);
// Reads the array back; messages carry no position. Nothing is returned on any refusal.
std::expected<std::vector<WalRecord>, std::string> wal_records_from_json(base::Document value);
}  // namespace sql_wal

}  // namespace sql
