// The row cell codec: the stored form of rows and index keys, one tag byte and a body per value,
// little-endian. No cell count is stored; decoders are told how many cells to expect. Failures are
// SqlError::CorruptStorage with fixed texts. The tags are the format: readers that walk stored
// cells themselves (the record aggregates) take them from here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/src/value/types.h"

namespace sql::types {

// The tag byte that opens each stored cell.
namespace cell_tag {
enum : uint8_t { kNull = 0, kInt = 1, kDouble = 2, kText = 3, kBool = 4, kTimestamp = 5, kBytes = 6, kDecimal = 7 };
}  // namespace cell_tag

// Appends the cells of the values (never clears `out`).
void encode_cells(std::span<const Value> values, std::string& out);
std::string encoded_cells(std::span<const Value> values);
// Largest payload of one Text or Bytes cell (its u32 length field).
inline constexpr uint64_t kMaxCellBytes = UINT32_MAX;
// Refuses a row holding a Text or Bytes value too long for its length field.
SqlResult<void> check_encodable(std::span<const Value> values);

SqlResult<Value> decode_cell(std::string_view bytes, size_t& pos);
SqlResult<void> skip_cell(std::string_view bytes, size_t& pos);
// Exactly `count` cells from position 0 into `out` (cleared first), consuming the whole slice.
SqlResult<void> decode_cells(std::string_view bytes, size_t count, Row& out);
SqlResult<Row> decode_values(std::string_view bytes, size_t count);
// As decode_cells, building values only where mask[i] is true; other columns give NULL.
SqlResult<void> decode_cells_projected(std::string_view bytes, size_t count, const std::vector<bool>& mask,
                                       Row& out);
// The scan loops' form of decode_cells_projected: appends the first `limit` of the `count` cells
// to `out` (cells past `limit` are checked, not kept). False when the slice does not hold exactly
// `count` well-formed cells; `out` then holds part of the row and decode_cells_projected over the
// same bytes names the fault.
bool append_cells_projected(std::string_view bytes, size_t count, const std::vector<bool>& mask, size_t limit,
                            std::vector<Value>& out);


}  // namespace sql::types
