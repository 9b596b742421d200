/*
 * Groups tuples by hashing their key values and confirming each candidate with Value::cmp, and
 * supplies the key columns that answer the same hash and equality questions by row index. All
 * hashing rests on hash_value or on an equivalent byte-wise path, which is what lets owned and
 * borrowed cells form the same groups. group_tuples reads column keys directly and calls the
 * supplied evaluator for the rest; tuple_key_evaluator builds such an evaluator.
 */
#include "sql/src/exec/agg/grouping.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "sql/src/exec/agg/group.h"

namespace sql::executor {

namespace {

// Mixes one word per byte, unsigned so that bytes above 127 are not sign-extended. This must match
// the byte loop of hash_value, or a borrowed text would miss the group of an equal owned one.
uint64_t mix_bytes(uint64_t s, std::string_view bytes) {
    for (unsigned char c : bytes) s = mix_key_word(s, c);
    return s;
}

}  // namespace

uint64_t hash_group_key(const Value& v, uint64_t& state) {
    state = hash_value(state, v);
    return state;
}

// Folds the high half into the low half around an odd multiplication. Each step is reversible, so
// different states never merge here, and a state of 0 stays 0.
uint64_t finish_key_hash(uint64_t s) {
    s ^= s >> 32;
    s *= 0xd6e8feb86659fd93ull;
    s ^= s >> 32;
    return s;
}

SqlResult<GroupList> group_tuples(const JoinedRowSet& set, std::span<const PlanExpr> keys, const TupleKeyEval& eval_key) {
    // The width is at least 1 so that a set without sources does not divide by zero.
    const size_t w = std::max<size_t>(set.sources.size(), 1);
    const size_t n = set.rows.size() / w;
    GroupList groups;
    if (keys.empty()) {
        // The group is created with n slots and then filled with 0 to n-1; with n at 0 it is one
        // empty group.
        groups.emplace_back(n);
        for (size_t t = 0; t < n; ++t) groups[0][t] = static_cast<uint32_t>(t);
        return groups;
    }
    static const Value kNull;
    std::vector<std::vector<Value>> group_keys;
    std::unordered_map<uint64_t, std::vector<uint32_t>> by_hash;
    // cells points either at source data or into evaluated, which is sized once so the pointers
    // hold. Its slots are overwritten for each tuple, hence the copy when a group opens.
    std::vector<const Value*> cells(keys.size());
    std::vector<Value> evaluated(keys.size());
    for (size_t t = 0; t < n; ++t) {
        for (size_t k = 0; k < keys.size(); ++k) {
            if (const auto* c = keys[k].as<PlanExpr::Col>()) {
                if (c->pos >= set.map.size()) {
                    return std::unexpected(SqlError::make(SqlErrorKind::Evaluation,
                                                          "bound column " + std::to_string(c->pos) + " out of range"));
                }
                const ColumnSource& cs = set.map[c->pos];
                const uint32_t r = set.rows[t * w + cs.source];
                if (r == kAbsentRow) {
                    cells[k] = &kNull;
                } else {
                    const MaterializedSource& src = set.sources[cs.source];
                    cells[k] = &src.values[static_cast<size_t>(r) * src.width + cs.offset];
                }
            } else {
                auto v = eval_key(keys[k], t);
                if (!v) return std::unexpected(v.error());
                evaluated[k] = std::move(*v);
                cells[k] = &evaluated[k];
            }
        }
        // Hashing waits until all cells are in place, and the finishing step is applied once per
        // whole key, not per value.
        uint64_t h = 0;
        for (const Value* v : cells) hash_group_key(*v, h);
        h = finish_key_hash(h);
        std::vector<uint32_t>& candidates = by_hash[h];
        bool placed = false;
        // A shared hash is not proof of equality, so every key position is compared. Keys 2, NULL,
        // 2.0 give the groups {0, 2} and {1}, as INT 2 and DOUBLE 2.0 compare equal.
        for (uint32_t g : candidates) {
            const std::vector<Value>& gk = group_keys[g];
            bool equal = true;
            for (size_t k = 0; k < keys.size() && equal; ++k) equal = gk[k].cmp(*cells[k]) == 0;
            if (equal) {
                groups[g].push_back(static_cast<uint32_t>(t));
                placed = true;
                break;
            }
        }
        if (placed) continue;
        // group_keys and groups grow together, so one index serves both.
        candidates.push_back(static_cast<uint32_t>(groups.size()));
        std::vector<Value> copy;
        copy.reserve(keys.size());
        for (const Value* v : cells) copy.push_back(*v);
        group_keys.push_back(std::move(copy));
        groups.push_back({static_cast<uint32_t>(t)});
    }
    return groups;
}

TupleKeyEval tuple_key_evaluator(const JoinedRowSet& set, const InputColumns& cols, std::span<const Value> params) {
    // set and cols are captured by reference and params as a span, so the evaluator must not
    // outlive any of them. The source views are rebuilt on each call and live as long as ctx needs
    // them.
    return [&set, &cols, params](const PlanExpr& key, size_t tuple) -> SqlResult<Value> {
        const size_t w = set.sources.size();
        std::vector<JoinedSource> views;
        views.reserve(w);
        for (const MaterializedSource& s : set.sources) views.push_back(JoinedSource{s.values, s.width});
        JoinedRowContext ctx(cols, views, set.map, std::span<const uint32_t>(set.rows).subspan(tuple * w, w), params);
        return eval(key, ctx);
    };
}

// ---- key columns of the fast grouping ----

bool OwnedKeyColumn::key_eq(size_t row, const Value& key) const { return cells_[row].cmp(key) == 0; }

void OwnedKeyColumn::key_hash(size_t row, uint64_t& state) const { hash_group_key(cells_[row], state); }

Value OwnedKeyColumn::key_to_owned(size_t row) const { return cells_[row]; }

bool BorrowedKeyColumn::key_eq(size_t row, const Value& key) const {
    const BorrowedKey& c = cells_[row];
    // Matching text, blob and integer kinds are compared directly, without building a Value. Mixed
    // kinds must reach cmp: an INT cell 3 still equals a stored DECIMAL 3.00.
    if (c.tag == BorrowedKey::Tag::Text && key.kind() == Value::Kind::Text) return c.bytes == key.as_text();
    if (c.tag == BorrowedKey::Tag::Blob && key.kind() == Value::Kind::Bytes) return c.bytes == key.as_bytes();
    if (c.tag == BorrowedKey::Tag::Int && key.kind() == Value::Kind::Int) return c.i == key.as_int();
    return key_to_owned(row).cmp(key) == 0;
}

void BorrowedKeyColumn::key_hash(size_t row, uint64_t& state) const {
    const BorrowedKey& c = cells_[row];
    // Text and blob are hashed from the borrowed bytes to avoid a string copy. The words 3 and 4
    // are the kind words of hash_value and have to change together with it.
    switch (c.tag) {
        case BorrowedKey::Tag::Text: state = mix_bytes(mix_key_word(state, 3), c.bytes); return;
        case BorrowedKey::Tag::Blob: state = mix_bytes(mix_key_word(state, 4), c.bytes); return;
        default: hash_group_key(key_to_owned(row), state);
    }
}

Value BorrowedKeyColumn::key_to_owned(size_t row) const {
    const BorrowedKey& c = cells_[row];
    switch (c.tag) {
        case BorrowedKey::Tag::Null: return Value();
        case BorrowedKey::Tag::Int: return Value::integer(c.i);
        case BorrowedKey::Tag::Double: return Value::real(c.d);
        case BorrowedKey::Tag::Bool: return Value::boolean(c.b);
        case BorrowedKey::Tag::Timestamp: return Value::timestamp(c.i);
        case BorrowedKey::Tag::Text: return Value::text(std::string(c.bytes));
        case BorrowedKey::Tag::Blob: return Value::bytes(std::string(c.bytes));
        case BorrowedKey::Tag::Decimal: {
            Decimal d;
            // Copied bytewise because the borrowed bytes need not be aligned for a 16-byte
            // integer. The cell must hold at least 20 bytes, which is not checked here.
            std::memcpy(&d.mantissa, c.bytes.data(), 16);
            std::memcpy(&d.scale, c.bytes.data() + 16, 4);
            return Value::decimal(d);
        }
    }
    return Value();
}

}  // namespace sql::executor
