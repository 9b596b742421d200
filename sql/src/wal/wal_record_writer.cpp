// The compact JSON text of a log record, written straight into the frame buffer.
//
// Row records (Insert, Delete and a Batch of them) are the bulk of every log: they are written
// here field by field, with no intermediate document, in exactly the text that base::write_json
// gives for WalRecord::to_json_value (the readers and replicated requests rely on that one form).
// The rarer schema records go through their document form.
#include <charconv>
#include <cmath>

#include "base/json.h"
#include "base/number_text.h"
#include "sql/src/storage/catalog_files.h"
#include "sql/src/catalog/record_readers.h"
#include "sql/src/wal/wal_record.h"

namespace sql {

namespace {

void put_uint(uint64_t v, std::string& out) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void put_int(int64_t v, std::string& out) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// A JSON string of text that needs no escape (no control byte, quote or backslash): the text
// itself between quotes, which is what base::write_json_string gives for it.
bool put_plain_string(std::string_view s, std::string& out) {
    for (unsigned char c : s)
        if (c < 0x20 || c == '"' || c == '\\') return false;
    out += '"';
    out += s;
    out += '"';
    return true;
}

void put_json_string(std::string_view s, std::string& out) {
    if (!put_plain_string(s, out)) base::write_json_string(s, out);
}

// {"t":"<tag>"[,"v":<payload>]}, as value_record_json builds it; the fixed text before the
// payload is appended in one piece.
bool put_cell(const Value& v, std::string& out) {
    using namespace std::string_view_literals;
    switch (v.kind()) {
        case Value::Kind::Null: out += R"({"t":"null"})"sv; return true;
        case Value::Kind::Bytes: {
            out += R"({"t":"bytes","v":[)"sv;
            bool first = true;
            for (unsigned char b : v.as_bytes()) {
                if (!first) out += ',';
                first = false;
                put_uint(b, out);
            }
            out += "]}"sv;
            return true;
        }
        case Value::Kind::Int: out += R"({"t":"int","v":)"sv; put_int(v.as_int(), out); break;
        case Value::Kind::Timestamp: out += R"({"t":"timestamp","v":)"sv; put_int(v.as_int(), out); break;
        case Value::Kind::Double:
            if (!std::isfinite(v.as_double())) return false;
            out += R"({"t":"double","v":)"sv;
            base::append_float_text(v.as_double(), out);
            break;
        case Value::Kind::Text: out += R"({"t":"text","v":)"sv; put_json_string(v.as_text(), out); break;
        case Value::Kind::Bool: out += v.as_bool() ? R"({"t":"bool","v":true})"sv : R"({"t":"bool","v":false})"sv; return true;
        case Value::Kind::Decimal:
            out += R"({"t":"decimal","v":)"sv;
            base::write_json_string(v.as_decimal().to_string(), out);
            break;
    }
    out += '}';
    return true;
}

// A rough size of an Insert record's text.
size_t estimate_insert(const std::string& table, std::span<const Value> cells) {
    size_t n = 48 + table.size();
    for (const Value& v : cells) {
        n += 20;
        if (v.kind() == Value::Kind::Text) n += v.as_text().size() + 2;
        if (v.kind() == Value::Kind::Bytes) n += v.as_bytes().size() * 4;
    }
    return n;
}

// A rough size of a row record's text, so the buffer grows once per record list.
size_t estimate(const WalRecord& r) {
    switch (r.kind) {
        case WalRecord::Kind::Insert: return estimate_insert(r.insert_row().table, r.insert_row().cells);
        case WalRecord::Kind::Delete: return 40 + r.delete_row().table.size();
        case WalRecord::Kind::Batch: {
            size_t n = 12;
            for (const WalRecord& inner : r.records()) n += estimate(inner) + 1;
            return n;
        }
        default: return 256;
    }
}

// The text before an Insert record's row id, which the rows of one table share: a Batch of
// many rows works it out once.
struct InsertHead {
    const std::string* table = nullptr;
    std::string text;

    const std::string& of(const std::string& t) {
        if (table == nullptr || *table != t) {
            text = "{\"Insert\":{\"table\":";
            put_json_string(t, text);
            text += ",\"row_id\":";
            table = &t;
        }
        return text;
    }
};

std::expected<void, std::string> put_insert(const std::string& head, uint64_t row_id, std::span<const Value> cells,
                                            std::string& out) {
    out += head;
    put_uint(row_id, out);
    out += ",\"cells\":[";
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i) out += ',';
        if (!put_cell(cells[i], out)) return std::unexpected(std::string(kNonFiniteDouble));
    }
    out += "]}}";
    return {};
}

std::expected<void, std::string> put_record(const WalRecord& r, std::string& out, InsertHead& head) {
    switch (r.kind) {
        case WalRecord::Kind::Insert: {
            const WalRecord::InsertRow& ins = r.insert_row();
            return put_insert(head.of(ins.table), ins.row_id, ins.cells, out);
        }
        case WalRecord::Kind::Delete: {
            out += "{\"Delete\":{\"table\":";
            base::write_json_string(r.delete_row().table, out);
            out += ",\"row_id\":";
            put_uint(r.delete_row().row_id, out);
            out += "}}";
            return {};
        }
        case WalRecord::Kind::Batch: {
            out += "{\"Batch\":[";
            bool first = true;
            for (const WalRecord& inner : r.records()) {
                if (!first) out += ',';
                first = false;
                if (auto w = put_record(inner, out, head); !w) return w;
            }
            out += "]}";
            return {};
        }
        default: {
            auto d = r.to_json_value();
            if (!d) return std::unexpected(d.error());
            base::write_json(*d, out);
            return {};
        }
    }
}

}  // namespace

std::expected<void, std::string> WalRecord::write_insert_batch_json(const std::string& table, uint64_t first_id,
                                                                    std::span<const Row> rows, std::string& out) {
    const size_t start = out.size();
    size_t n = 12;
    for (const Row& row : rows) n += estimate_insert(table, row) + 1;
    out.reserve(start + n);
    InsertHead head;
    const std::string& prefix = head.of(table);
    out += "{\"Batch\":[";
    uint64_t id = first_id;
    for (const Row& row : rows) {
        if (id != first_id) out += ',';
        if (auto w = put_insert(prefix, id++, row, out); !w) {
            out.resize(start);
            return w;
        }
    }
    out += "]}";
    return {};
}

std::expected<void, std::string> WalRecord::write_json(std::string& out) const {
    const size_t start = out.size();
    out.reserve(start + estimate(*this));
    InsertHead head;
    auto w = put_record(*this, out, head);
    // Nothing is left behind on failure.
    if (!w) out.resize(start);
    return w;
}

}  // namespace sql
