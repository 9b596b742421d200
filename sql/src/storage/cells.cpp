/*
 * Turns rows into runs of tagged cells and back, with two decoding paths over the same bytes. The
 * fast helpers answer only true or false; when they refuse a slice, the row decoders that return a
 * SqlResult start again at position 0 with the checked functions, which produce the error text.
 * Each cell advances a shared position by its own size, and a row is accepted only if that
 * position ends exactly at the end of the slice. The cell sizes are spelled out separately in the
 * encoder, both decoders and the skipper, so a change to the format has to be made in all of them.
 */
#include "sql/src/storage/cells.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "base/utf8.h"

namespace sql::types {

namespace {

using namespace cell_tag;

}  // namespace

// Sizes with the tag included are 1 byte for NULL, 2 for a bool, 9 for an integer, timestamp or
// double, 21 for a decimal, and 5 plus the payload for text and bytes. The text "ab" becomes 03 02
// 00 00 00 61 62, seven bytes.
void encode_cells(std::span<const Value> values, std::string& out) {
    for (const Value& v : values) {
        switch (v.kind()) {
            case Value::Kind::Null: out.push_back(static_cast<char>(kNull)); break;
            case Value::Kind::Int:
                out.push_back(static_cast<char>(kInt));
                base::append_le64(out, static_cast<uint64_t>(v.as_int()));
                break;
            case Value::Kind::Timestamp:
                out.push_back(static_cast<char>(kTimestamp));
                base::append_le64(out, static_cast<uint64_t>(v.as_int()));
                break;
            case Value::Kind::Double: {
                out.push_back(static_cast<char>(kDouble));
                uint64_t bits;
                double d = v.as_double();
                // Copying the bit pattern keeps negative zero, infinities and NaN payloads, so
                // doubles refused by the JSON records can still be stored in a cell.
                std::memcpy(&bits, &d, 8);
                base::append_le64(out, bits);
                break;
            }
            case Value::Kind::Text:
            case Value::Kind::Bytes:
                out.push_back(static_cast<char>(v.kind() == Value::Kind::Text ? kText : kBytes));
                // The cast keeps only the low 32 bits of the size, and nothing here reports a
                // longer value. Rows must therefore pass check_encodable first, or the stored
                // length would not match the payload.
                base::append_le32(out, static_cast<uint32_t>(v.as_text().size()));
                out += v.as_text();
                break;
            case Value::Kind::Bool:
                out.push_back(static_cast<char>(kBool));
                out.push_back(v.as_bool() ? 1 : 0);
                break;
            case Value::Kind::Decimal: {
                out.push_back(static_cast<char>(kDecimal));
                // Going through the unsigned type gives the two's complement bits, which are
                // stored low half first. A mantissa of -1 becomes two halves with all bits set,
                // and the decoder's cast back to signed restores it.
                u128 m = static_cast<u128>(v.as_decimal().mantissa);
                base::append_le64(out, static_cast<uint64_t>(m));
                base::append_le64(out, static_cast<uint64_t>(m >> 64));
                base::append_le32(out, v.as_decimal().scale);
                break;
            }
        }
    }
}

std::string encoded_cells(std::span<const Value> values) {
    std::string out;
    // Nine bytes per value is exact for integers, timestamps and doubles. It is only a starting
    // size: longer text or decimals make the string grow.
    out.reserve(9 * values.size());
    encode_cells(values, out);
    return out;
}

SqlResult<void> check_encodable(std::span<const Value> values) {
    for (const Value& v : values) {
        // The limit is inclusive, so a payload of exactly 4294967295 bytes passes.
        if ((v.kind() == Value::Kind::Text || v.kind() == Value::Kind::Bytes) && v.as_text().size() > kMaxCellBytes) {
            return std::unexpected(SqlError::make(
                SqlErrorKind::SchemaMismatch,
                "value of " + std::to_string(v.as_text().size()) + " bytes exceeds the 4294967295-byte cell limit"));
        }
    }
    return {};
}

// `pos` moves only when a whole cell has been decoded; every error return leaves it at the cell's
// tag.
SqlResult<Value> decode_cell(std::string_view bytes, size_t& pos) {
    const size_t len = bytes.size();
    const size_t p = pos;
    if (p >= len) return std::unexpected(SqlError::corrupt("truncated cell tag"));
    uint8_t tag = static_cast<uint8_t>(bytes[p]);
    const char* d = bytes.data();
    switch (tag) {
        case kNull: pos = p + 1; return Value();
        case kInt:
        case kDouble:
        case kTimestamp: {
            // The test uses the bytes left, not p + 9, and cannot wrap because p < len was
            // established above. With len 12 and p 4, 8 bytes are left and the cell is refused.
            if (len - p < 9) return std::unexpected(SqlError::corrupt("truncated 8-byte field"));
            uint64_t bits = base::load_native64(d + p + 1);
            pos = p + 9;
            if (tag == kInt) return Value::integer(static_cast<int64_t>(bits));
            if (tag == kTimestamp) return Value::timestamp(static_cast<int64_t>(bits));
            double x;
            std::memcpy(&x, &bits, 8);
            return Value::real(x);
        }
        case kText:
        case kBytes: {
            if (len - p < 5) return std::unexpected(SqlError::corrupt("truncated 4-byte field"));
            uint64_t n = base::load_native32(d + p + 1);
            // The 5 header bytes are known to be present, so this subtraction cannot wrap either.
            // A damaged length is caught here, before a string of that size is built.
            if (len - p - 5 < n) {
                return std::unexpected(SqlError::corrupt(tag == kText ? "truncated text" : "truncated bytes"));
            }
            std::string_view body(d + p + 5, n);
            // Text and bytes share one layout, but only text has to be valid UTF-8; a bytes cell
            // may hold anything.
            if (tag == kText && !base::is_valid_utf8(body)) {
                return std::unexpected(SqlError::corrupt("invalid utf8 in text cell"));
            }
            pos = p + 5 + n;
            return tag == kText ? Value::text(std::string(body)) : Value::bytes(std::string(body));
        }
        case kBool:
            if (p + 1 >= len) return std::unexpected(SqlError::corrupt("truncated bool"));
            pos = p + 2;
            // Any non-zero byte reads as true, although the encoder writes only 1.
            return Value::boolean(bytes[p + 1] != 0);
        case kDecimal: {
            // Two tests, so that the message names the field that was cut: with 18 bytes left the
            // mantissa is complete and the scale is the truncated part.
            if (len - p < 17) return std::unexpected(SqlError::corrupt("truncated 16-byte field"));
            if (len - p < 21) return std::unexpected(SqlError::corrupt("truncated 4-byte field"));
            u128 m = static_cast<u128>(base::load_native64(d + p + 1)) |
                     (static_cast<u128>(base::load_native64(d + p + 9)) << 64);
            uint32_t scale = base::load_native32(d + p + 17);
            pos = p + 21;
            return Value::decimal(Decimal{static_cast<i128>(m), scale});
        }
        default: return std::unexpected(SqlError::corrupt("unknown cell tag " + std::to_string(tag)));
    }
}

namespace {

// The scan loops' form of skip_cell: no error value; false on any fault, `pos` then unchanged.
[[gnu::always_inline]] inline bool skip_cell_fast(const char* d, size_t len, size_t& pos) {
    const size_t p = pos;
    if (p >= len) return false;
    // The end is computed in 64 bits, so adding a 32-bit length from a damaged cell cannot wrap
    // even where size_t is narrower.
    uint64_t end;
    switch (static_cast<uint8_t>(d[p])) {
        case kNull: end = static_cast<uint64_t>(p) + 1; break;
        case kInt:
        case kDouble:
        case kTimestamp: end = static_cast<uint64_t>(p) + 9; break;
        case kBool: end = static_cast<uint64_t>(p) + 2; break;
        case kDecimal: end = static_cast<uint64_t>(p) + 21; break;
        case kText:
        case kBytes:
            if (len - p < 5) return false;
            // Only the length is read here. The UTF-8 of a text cell is checked when the cell is
            // decoded, not when it is skipped.
            end = static_cast<uint64_t>(p) + 5 + base::load_native32(d + p + 1);
            break;
        default: return false;
    }
    // One bound check covers all tags, and `pos` is written only after it, which is what lets
    // skip_cell look at the same cell again after a failure.
    if (end > len) return false;
    pos = static_cast<size_t>(end);
    return true;
}

}  // namespace

SqlResult<void> skip_cell(std::string_view bytes, size_t& pos) {
    if (skip_cell_fast(bytes.data(), bytes.size(), pos)) return {};
    // The fault, for its text.
    const size_t len = bytes.size();
    const size_t p = pos;
    if (p >= len) return std::unexpected(SqlError::corrupt("truncated cell tag"));
    const uint8_t tag = static_cast<uint8_t>(bytes[p]);
    switch (tag) {
        case kNull:
        case kInt:
        case kDouble:
        case kTimestamp:
        case kBool:
        // The tag is known and the fast form still refused the cell, so for these fixed sizes the
        // only cause left is a slice that ends too early.
        case kDecimal: return std::unexpected(SqlError::corrupt("truncated cell"));
        case kText:
        case kBytes:
            if (len - p < 5) return std::unexpected(SqlError::corrupt("truncated 4-byte field"));
            return std::unexpected(SqlError::corrupt("truncated cell"));
        default: return std::unexpected(SqlError::corrupt("unknown cell tag " + std::to_string(tag)));
    }
}

namespace {

// The scan loops' form of decode_cell: no error values, nothing out of line for the fixed-width
// cells. False on any fault, with `pos` and `out` unspecified; the callers then run the checked
// functions over the same bytes for the fault's text.
[[gnu::always_inline]] inline bool decode_cell_fast(const char* d, size_t len, size_t& pos, Value& out) {
    const size_t p = pos;
    if (p >= len) return false;
    const uint8_t tag = static_cast<uint8_t>(d[p]);
    switch (tag) {
        case kNull:
            out = Value();
            pos = p + 1;
            return true;
        case kInt:
        case kDouble:
        case kTimestamp: {
            if (len - p < 9) return false;
            const uint64_t bits = base::load_native64(d + p + 1);
            pos = p + 9;
            if (tag == kInt) {
                out = Value::integer(static_cast<int64_t>(bits));
            } else if (tag == kTimestamp) {
                out = Value::timestamp(static_cast<int64_t>(bits));
            } else {
                double x;
                std::memcpy(&x, &bits, 8);
                out = Value::real(x);
            }
            return true;
        }
        case kBool:
            if (len - p < 2) return false;
            out = Value::boolean(d[p + 1] != 0);
            pos = p + 2;
            return true;
        case kText:
        case kBytes: {
            if (len - p < 5) return false;
            const uint64_t n = base::load_native32(d + p + 1);
            if (len - p - 5 < n) return false;
            const std::string_view body(d + p + 5, n);
            // This has to be as strict as decode_cell. If the fast form accepted bad text, the row
            // would be returned as good and the checked pass would never run.
            if (tag == kText && !base::is_valid_utf8(body)) return false;
            out = tag == kText ? Value::text(std::string(body)) : Value::bytes(std::string(body));
            pos = p + 5 + n;
            return true;
        }
        default: break;
    }
    // Decimals and unknown tags arrive here. The checked function either decodes the cell or
    // refuses it, and its error text is dropped because the callers produce it again.
    size_t q = pos;
    auto v = decode_cell(std::string_view(d, len), q);
    if (!v) return false;
    out = std::move(*v);
    pos = q;
    return true;
}

// Catches a slice holding more than the expected cells: two NULL cells read with a count of 1 give
// "consumed 1 of 2".
SqlResult<void> trailing_check(std::string_view bytes, size_t pos) {
    if (pos != bytes.size()) {
        return std::unexpected(SqlError::corrupt("row had trailing bytes: consumed " + std::to_string(pos) + " of " +
                                                 std::to_string(bytes.size())));
    }
    return {};
}
}  // namespace

SqlResult<void> decode_cells(std::string_view bytes, size_t count, Row& out) {
    out.clear();
    // A damaged count must not reserve more than the slice can hold (one byte per cell at least).
    out.resize(std::min(count, bytes.size()));
    size_t pos = 0;
    // If the resize above was cut short, out has fewer slots than count and the fast loop must not
    // index into it. With a count of 1000 and 20 bytes, out gets 20 slots, the loop is skipped,
    // and the checked pass fails no later than the 21st cell.
    bool good = out.size() == count;
    for (size_t i = 0; i < count && good; ++i) good = decode_cell_fast(bytes.data(), bytes.size(), pos, out[i]);
    if (good && pos == bytes.size()) return {};
    // The checked pass, for the fault's text.
    out.clear();
    pos = 0;
    // Growing cell by cell keeps memory bounded by the slice, whatever the count says. If all
    // cells are good and only the length is wrong, this loop succeeds and trailing_check gives the
    // error.
    for (size_t i = 0; i < count; ++i) {
        auto v = decode_cell(bytes, pos);
        if (!v) return std::unexpected(std::move(v.error()));
        out.push_back(std::move(*v));
    }
    return trailing_check(bytes, pos);
}

// On failure the partly filled row stays behind here and the caller gets only the error.
SqlResult<Row> decode_values(std::string_view bytes, size_t count) {
    Row out;
    auto r = decode_cells(bytes, count, out);
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

bool append_cells_projected(std::string_view bytes, size_t count, const std::vector<bool>& mask, size_t limit,
                            std::vector<Value>& out) {
    const char* d = bytes.data();
    const size_t len = bytes.size();
    size_t pos = 0;
    // The kept cells start as NULL in place; the wanted ones are decoded over them.
    const size_t start = out.size();
    // With 3 values already in out, a count of 5 and a limit of 2, out grows to 5 and the row's
    // first two cells land at positions 3 and 4. This size follows the arguments and not the
    // slice, so callers have to bound count or limit themselves.
    out.resize(start + std::min(count, limit));
    // Taken after the resize, which may move the vector's storage.
    Value* slots = out.data() + start;
    // Scratch slot for wanted cells past the limit. They are still decoded, so bad text among them
    // fails the row like any other fault.
    Value beyond;
    for (size_t i = 0; i < count; ++i) {
        // A mask shorter than count is allowed; columns beyond its end count as not wanted.
        const bool wanted = i < mask.size() && mask[i];
        if (!wanted) {
            if (!skip_cell_fast(d, len, pos)) return false;
        } else if (!decode_cell_fast(d, len, pos, i < limit ? slots[i] : beyond)) {
            return false;
        }
    }
    return pos == len;
}

SqlResult<void> decode_cells_projected(std::string_view bytes, size_t count, const std::vector<bool>& mask,
                                       Row& out) {
    out.clear();
    // A cell takes at least one byte, so a larger count cannot fit the slice. Testing it first
    // also keeps the reserve, and the resize inside the append, from following a damaged count.
    if (count <= bytes.size()) {
        out.reserve(count);
        // Passing count as the limit keeps a slot for every cell, so the row has one value per
        // column.
        if (append_cells_projected(bytes, count, mask, count, out)) return {};
    }
    // The checked pass, for the fault's text.
    out.clear();
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        if (i < mask.size() && mask[i]) {
            auto v = decode_cell(bytes, pos);
            if (!v) return std::unexpected(std::move(v.error()));
            out.push_back(std::move(*v));
        } else {
            auto s = skip_cell(bytes, pos);
            if (!s) return std::unexpected(std::move(s.error()));
            // The placeholder NULL keeps later values at their column's index.
            out.emplace_back();
        }
    }
    return trailing_check(bytes, pos);
}

}  // namespace sql::types
