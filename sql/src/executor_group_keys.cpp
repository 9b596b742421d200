/*
 * Compares, hashes and copies the key cells of grouped aggregation, either from owned Values or
 * from cells that borrow their bytes. A row's key columns are hashed in turn into one running
 * state, candidates are checked with key_eq, and key_to_owned supplies the copy a new group keeps.
 * Both column kinds must produce the same hash for the same value.
 */
#include "sql/src/executor_group_keys.h"

#include <cstring>

#include "sql/src/executor_group.h"

namespace sql::executor {

namespace {

// Rotates the state left by 5 bits, xors in the word and multiplies modulo 2^64. The rotation
// makes the result depend on the order of the words.
uint64_t mix(uint64_t s, uint64_t w) { return ((s << 5 | s >> 59) ^ w) * 0x517cc1b727220a95ull; }

// The kind goes in first, so equal bytes held as text and as blob start from different words. An
// empty string still mixes its kind.
uint64_t mix_bytes(uint64_t s, uint64_t kind, std::string_view bytes) {
    s = mix(s, kind);
    // Reading as unsigned char keeps bytes above 127 in 128..255 instead of sign-extending them
    // into other words.
    for (unsigned char c : bytes) s = mix(s, c);
    return s;
}

}  // namespace

uint64_t hash_group_key(const Value& v, uint64_t& state) {
    state = hash_value(state, v);
    return state;
}

bool OwnedKeyColumn::key_eq(size_t row, const Value& key) const { return cells_[row].cmp(key) == 0; }

void OwnedKeyColumn::key_hash(size_t row, uint64_t& state) const { hash_group_key(cells_[row], state); }

Value OwnedKeyColumn::key_to_owned(size_t row) const { return cells_[row]; }

// Matching text, blob and integer kinds compare without building a Value. Mixed kinds take the
// last line, where an Int cell 1 still equals a stored DOUBLE 1.0.
bool BorrowedKeyColumn::key_eq(size_t row, const Value& key) const {
    const BorrowedKey& c = cells_[row];
    if (c.tag == BorrowedKey::Tag::Text && key.kind() == Value::Kind::Text) return c.bytes == key.as_text();
    if (c.tag == BorrowedKey::Tag::Blob && key.kind() == Value::Kind::Bytes) return c.bytes == key.as_bytes();
    if (c.tag == BorrowedKey::Tag::Int && key.kind() == Value::Kind::Int) return c.i == key.as_int();
    return key_to_owned(row).cmp(key) == 0;
}

void BorrowedKeyColumn::key_hash(size_t row, uint64_t& state) const {
    const BorrowedKey& c = cells_[row];
    // Text and blob bytes are hashed in place; the words are hash_value's.
    if (c.tag == BorrowedKey::Tag::Text) state = mix_bytes(state, 3, c.bytes);
    else if (c.tag == BorrowedKey::Tag::Blob) state = mix_bytes(state, 4, c.bytes);
    else hash_group_key(key_to_owned(row), state);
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
        // The bytes may lie unaligned in the row data, hence memcpy: 0 to 15 fill the mantissa, 16
        // to 19 the scale. Copying in host order relies on a little-endian machine.
        case BorrowedKey::Tag::Decimal: {
            Decimal d;
            std::memcpy(&d.mantissa, c.bytes.data(), 16);
            std::memcpy(&d.scale, c.bytes.data() + 16, 4);
            return Value::decimal(d);
        }
    }
    return Value();
}

}  // namespace sql::executor
