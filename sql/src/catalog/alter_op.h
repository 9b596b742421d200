// sql::AlterOp: the single column operation of an ALTER TABLE, as the planner makes it, the
// catalog applies it and the log records it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sql/src/catalog/catalog.h"

namespace sql {

struct AlterOp {
    enum class Kind : uint8_t { AddColumn, DropColumn, RenameColumn, AlterColumnType };
    Kind kind = Kind::DropColumn;
    Column column;            // AddColumn
    std::string name;         // DropColumn: the column; RenameColumn: old; AlterColumnType: the column
    std::string new_name;     // RenameColumn
    SqlType ty = SqlType::Int;  // AlterColumnType
    std::optional<uint32_t> max_len;
    std::optional<uint8_t> int_width;
};

}  // namespace sql
