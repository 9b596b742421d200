// The key columns of the SELECT runner's parallel grouped aggregation and the hash of one key
// value. They answer exactly as grouping by partition_rows does: keys are equal when Value::cmp
// answers Equal (INT 1, DOUBLE 1.0 and DECIMAL 1.00 are one key, NaN equals NaN), and numbers
// hash by their numeric value (hash_value), so every road forms the same groups and DOUBLE or
// DECIMAL keys spread over the table instead of sharing one hash.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "sql/src/types.h"

namespace sql::executor {

// Mixes one key value into `state` (see hash_value) and answers the new state.
uint64_t hash_group_key(const Value& v, uint64_t& state);

// One key column of the fast grouped aggregation, addressed by row index.
class GroupKeyColumn {
  public:
    virtual ~GroupKeyColumn() = default;
    // Whether the row's key cell equals a stored group key (Value::cmp order equality).
    virtual bool key_eq(size_t row, const Value& key) const = 0;
    virtual void key_hash(size_t row, uint64_t& state) const = 0;
    // An owned copy, taken when the row opens a group.
    virtual Value key_to_owned(size_t row) const = 0;
};

class OwnedKeyColumn final : public GroupKeyColumn {
  public:
    explicit OwnedKeyColumn(std::span<const Value> cells) : cells_(cells) {}
    bool key_eq(size_t row, const Value& key) const override;
    void key_hash(size_t row, uint64_t& state) const override;
    Value key_to_owned(size_t row) const override;

  private:
    std::span<const Value> cells_;
};

// A key cell whose bytes stay in the row data the runner holds.
struct BorrowedKey {
    enum class Tag : uint8_t { Null, Int, Double, Bool, Timestamp, Text, Blob, Decimal };
    Tag tag = Tag::Null;
    int64_t i = 0;   // Int, Timestamp
    double d = 0;    // Double
    bool b = false;  // Bool
    // Text, Blob; Decimal: at least 20 bytes, the mantissa (16, little-endian) then the scale (4).
    std::string_view bytes;
};

// Borrowed cells hash and compare as their owned copies would; nothing is copied until a row
// opens a group.
class BorrowedKeyColumn final : public GroupKeyColumn {
  public:
    explicit BorrowedKeyColumn(std::span<const BorrowedKey> cells) : cells_(cells) {}
    bool key_eq(size_t row, const Value& key) const override;
    void key_hash(size_t row, uint64_t& state) const override;
    Value key_to_owned(size_t row) const override;

  private:
    std::span<const BorrowedKey> cells_;
};

}  // namespace sql::executor
