// Grouping of joined rows by key values, and the key columns and key hash of the parallel
// grouped aggregation.
//
// group_tuples partitions the tuples of a joined row set into groups of equal keys (GROUP BY,
// and PARTITION BY of window calls): groups in order of first appearance, members ascending.
// Keys are equal when Value::cmp answers Equal at every position (NULL equals NULL, numbers by
// value across INT, DOUBLE, TIMESTAMP and DECIMAL, NaN equals NaN). The key columns of the
// SELECT runner's fast grouping answer the same question, so every road forms the same groups:
// hash_group_key hashes numbers by their numeric value and key_eq compares by that order.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "sql/src/exec/join/join.h"

namespace sql::executor {

// One mixing step of the key hash: state = (rotl(state, 5) ^ w) * 0x517cc1b727220a95.
inline uint64_t mix_key_word(uint64_t state, uint64_t w) {
    return ((state << 5 | state >> 59) ^ w) * 0x517cc1b727220a95ull;
}
// Mixes one key value into `state` and answers the new state: a kind word (NULL 0, BOOL 1,
// every number 2, TEXT 3, BLOB 4), then the payload (the boolean byte; a number as the bits of
// its double value, 0 for either zero, one word for every NaN; the bytes of a text or blob).
// Values that Value::cmp calls equal hash alike.
uint64_t hash_group_key(const Value& v, uint64_t& state);
// The finishing steps of a whole key's hash.
uint64_t finish_key_hash(uint64_t state);

// Groups of tuple indexes (counting tuples, not positions).
using GroupList = std::vector<std::vector<uint32_t>>;
// The value of a key expression that is not a bound column, over tuple `tuple`.
using TupleKeyEval = std::function<SqlResult<Value>(const PlanExpr& key, size_t tuple)>;

// The tuples of `set` grouped by `keys`. A bound column key is read in place (a NULL-extended
// side reads NULL; a position beyond the set's columns is Evaluation "bound column {i} out of
// range"); other keys go through `eval_key`, whose first error is returned. No keys: one group
// of every tuple, even when there are none.
SqlResult<GroupList> group_tuples(const JoinedRowSet& set, std::span<const PlanExpr> keys, const TupleKeyEval& eval_key);
// An evaluator of bound key expressions over the tuples of `set` (no correlated subqueries).
TupleKeyEval tuple_key_evaluator(const JoinedRowSet& set, const InputColumns& cols, std::span<const Value> params);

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
