// The JSON forms of log records: the compact text writer and the readers of text and of values.
#include "sql/src/wal/wal_record.h"

#include "base/json.h"
#include "sql/src/storage/catalog_files.h"
#include "sql/src/catalog/record_readers.h"

namespace sql {

using records::r_struct;

// Turns log records into JSON and back, for the log's payloads and for record lists exchanged as
// JSON values. Small factories pair a kind with the payload type that belongs to it, and
// to_json_value wraps that payload in an object whose single key is the kind's name. Reading goes
// the other way: read_record hands the name tables to read_envelope, which finds the kind, and
// read_content parses what the kind calls for, coming back to read_record for the members of a
// Batch. The same templates serve the text reader and the value reader, branching on S::kText
// where the two differ. The name tables are indexed by enum value in both directions, so their
// order is part of the contract.
WalRecord WalRecord::alter_table(std::string table, AlterOp op) {
    return WalRecord{Kind::AlterTable, Alter{std::move(table), std::move(op)}};
}
WalRecord WalRecord::create_table(Table t) { return WalRecord{Kind::CreateTable, std::move(t)}; }
// The four drop factories all carry a bare string, so the kind alone tells a dropped table from a
// dropped index, view or procedure.
WalRecord WalRecord::drop_table(std::string name) { return WalRecord{Kind::DropTable, std::move(name)}; }
WalRecord WalRecord::create_index(IndexDef d) { return WalRecord{Kind::CreateIndex, std::move(d)}; }
WalRecord WalRecord::drop_index(std::string name) { return WalRecord{Kind::DropIndex, std::move(name)}; }
WalRecord WalRecord::create_view(std::string name, std::string sql) {
    return WalRecord{Kind::CreateView, View{std::move(name), std::move(sql)}};
}
WalRecord WalRecord::drop_view(std::string name) { return WalRecord{Kind::DropView, std::move(name)}; }
WalRecord WalRecord::create_procedure(std::string name, ProcedureDef def) {
    return WalRecord{Kind::CreateProcedure, Procedure{std::move(name), std::move(def)}};
}
WalRecord WalRecord::drop_procedure(std::string name) { return WalRecord{Kind::DropProcedure, std::move(name)}; }
WalRecord WalRecord::insert(std::string table, uint64_t row_id, Row cells) {
    return WalRecord{Kind::Insert, InsertRow{std::move(table), row_id, std::move(cells)}};
}
WalRecord WalRecord::remove(std::string table, uint64_t row_id) {
    return WalRecord{Kind::Delete, DeleteRow{std::move(table), row_id}};
}
// The list may be empty: the log opens a new segment with an empty Batch as its first frame.
// Nothing here stops a Batch from holding another Batch.
WalRecord WalRecord::batch(std::vector<WalRecord> records) { return WalRecord{Kind::Batch, std::move(records)}; }

// Counts direct members only: a Batch of three inserts gives 3, an empty Batch gives 0, and a
// Batch nested in another counts as 1 whatever it holds.
size_t WalRecord::op_count() const { return kind == Kind::Batch ? records().size() : 1; }

namespace {

// Indexed by Kind when writing, and the matched index is cast back to Kind when reading, so the
// entries must stand in the enum's order: "Insert" is entry 9 and has to be the enumerator with
// value 9. A new kind goes into the same position in both. The strings are what stored records are
// matched against, so renaming one makes records written under the old name fail as an unknown
// variant.
constexpr std::string_view kKindNames[] = {"AlterTable", "CreateTable",     "DropTable",     "CreateIndex",
                                           "DropIndex",  "CreateView",      "DropView",      "CreateProcedure",
                                           "DropProcedure", "Insert",       "Delete",        "Batch"};
// Follows the same rule for AlterOp::Kind: the position is the enum value, and the string is the
// stored key.
constexpr std::string_view kOpNames[] = {"AddColumn", "DropColumn", "RenameColumn", "AlterColumnType"};

// Affects only the wording of the error for a bare name, not what is accepted. True for the kinds
// that read_content reads through read_fields; keep the two in step when a kind is added.
bool kind_has_fields(WalRecord::Kind k) {
    return k == WalRecord::Kind::AlterTable || k == WalRecord::Kind::CreateView ||
           k == WalRecord::Kind::CreateProcedure || k == WalRecord::Kind::Insert || k == WalRecord::Kind::Delete;
}

bool op_has_fields(AlterOp::Kind k) { return k == AlterOp::Kind::RenameColumn || k == AlterOp::Kind::AlterColumnType; }

// Builds the one-member envelope that read_envelope expects: one("DropColumn", "a") becomes
// {"DropColumn":"a"}.
base::Document one(std::string_view key, base::Document v) {
    base::Object o;
    o.push_back_unchecked(std::string(key), std::move(v));
    return base::Document(std::move(o));
}

// Which members of `op` count depends on its kind: AddColumn uses `column`, the others use `name`
// for the existing column. Of the four, only AddColumn can fail here, through column_json.
std::expected<base::Document, std::string> op_json(const AlterOp& op) {
    switch (op.kind) {
        case AlterOp::Kind::AddColumn: {
            auto c = column_json(op.column);
            if (!c) return std::unexpected(c.error());
            return one("AddColumn", std::move(*c));
        }
        case AlterOp::Kind::DropColumn: return one("DropColumn", base::Document(op.name));
        case AlterOp::Kind::RenameColumn: {
            base::Object o;
            o.push_back_unchecked("old", base::Document(op.name));
            o.push_back_unchecked("new", base::Document(op.new_name));
            return one("RenameColumn", base::Document(std::move(o)));
        }
        case AlterOp::Kind::AlterColumnType: {
            base::Object o;
            o.push_back_unchecked("column", base::Document(op.name));
            o.push_back_unchecked("ty", base::Document(std::string(sql_type_json_name(op.ty))));
            // Both optional numbers are written even when unset, as null. Reading takes null or a
            // missing key alike as unset, so a value survives the round trip either way.
            o.push_back_unchecked("max_len",
                                  op.max_len ? base::Document::unsigned_integer(*op.max_len) : base::Document());
            o.push_back_unchecked("int_width",
                                  op.int_width ? base::Document::unsigned_integer(*op.int_width) : base::Document());
            return one("AlterColumnType", base::Document(std::move(o)));
        }
    }
    // Reached only if the kind holds a value outside the enumerators handled above; the result is
    // then a null document, not an error.
    return base::Document();
}

}  // namespace

// Either the whole record converts or the error comes back alone: one cell, column or batch member
// that cannot be expressed discards what was built so far.
std::expected<base::Document, std::string> WalRecord::to_json_value() const {
    std::string_view name = kKindNames[static_cast<size_t>(kind)];
    switch (kind) {
        case Kind::AlterTable: {
            auto op = op_json(alter().op);
            if (!op) return std::unexpected(op.error());
            base::Object o;
            o.push_back_unchecked("table", base::Document(alter().table));
            o.push_back_unchecked("op", std::move(*op));
            return one(name, base::Document(std::move(o)));
        }
        case Kind::CreateTable: {
            auto t = table_json(table());
            if (!t) return std::unexpected(t.error());
            return one(name, std::move(*t));
        }
        case Kind::DropTable:
        case Kind::DropIndex:
        case Kind::DropView:
        // The local `name` holds the kind's name and hides the member function, hence
        // `this->name()` for the dropped object's own name. Dropping table t gives
        // {"DropTable":"t"}.
        case Kind::DropProcedure: return one(name, base::Document(this->name()));
        case Kind::CreateIndex: return one(name, index_def_json(index()));
        case Kind::CreateView: {
            base::Object o;
            o.push_back_unchecked("name", base::Document(view().name));
            o.push_back_unchecked("sql", base::Document(view().sql));
            return one(name, base::Document(std::move(o)));
        }
        case Kind::CreateProcedure: {
            base::Object o;
            o.push_back_unchecked("name", base::Document(procedure().name));
            o.push_back_unchecked("def", procedure_json(procedure().def));
            return one(name, base::Document(std::move(o)));
        }
        case Kind::Insert: {
            const InsertRow& ins = insert_row();
            base::Array cells;
            cells.reserve(ins.cells.size());
            // Cells are written by position, without column names, so their order is the only link
            // between a value and its column and must be kept.
            for (const Value& v : ins.cells) {
                auto d = value_record_json(v);
                if (!d) return std::unexpected(d.error());
                cells.push_back(std::move(*d));
            }
            base::Object o;
            o.push_back_unchecked("table", base::Document(ins.table));
            // Row ids use the full unsigned 64-bit range, which is why they are written as
            // unsigned integers and read back with r_u64. Row 7 of table t becomes
            // {"Insert":{"table":"t","row_id":7,"cells":[...]}}.
            o.push_back_unchecked("row_id", base::Document::unsigned_integer(ins.row_id));
            o.push_back_unchecked("cells", base::Document(std::move(cells)));
            return one(name, base::Document(std::move(o)));
        }
        case Kind::Delete: {
            base::Object o;
            o.push_back_unchecked("table", base::Document(delete_row().table));
            o.push_back_unchecked("row_id", base::Document::unsigned_integer(delete_row().row_id));
            return one(name, base::Document(std::move(o)));
        }
        case Kind::Batch: {
            base::Array a;
            a.reserve(records().size());
            for (const WalRecord& r : records()) {
                // Each member gets an envelope of its own, so the array may mix kinds, and a
                // nested Batch recurses once more.
                auto d = r.to_json_value();
                if (!d) return std::unexpected(d.error());
                a.push_back(std::move(*d));
            }
            return one(name, base::Document(std::move(a)));
        }
    }
    return base::Document();
}

// Two records are equal when their JSON texts are. A record that cannot be written is equal to
// nothing, not even to itself. Each comparison serializes both sides in full, so its cost grows
// with the records' size.
bool operator==(const WalRecord& a, const WalRecord& b) {
    std::string x, y;
    if (!a.write_json(x) || !b.write_json(y)) return false;
    return x == y;
}

// ---- readers ---------------------------------------------------------------------------------

namespace {

// Declared ahead because the readers are mutually recursive: read_content needs read_record for a
// Batch's members, and read_record is defined in terms of read_content.
template <class S>
JResult<WalRecord> read_record(S& s);

// An exact, case-sensitive search whose result is the index that callers cast to the enum. An
// unknown name is an error listing the accepted ones, so a record of an unknown kind is refused,
// not skipped.
template <class S>
JResult<size_t> match_name(S& s, const std::string& name, std::span<const std::string_view> names) {
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return std::unexpected(s.error("unknown variant `" + name + "`, expected " + records::expected_names(names)));
}

// The envelope of a record or an op: {"Name": content} (text) or a one-member object or a bare
// name (values). `content(index)` reads the content; `has_fields(index)` words bare names.
template <class S, class Content, class HasFields>
JResult<typename std::invoke_result_t<Content, size_t>::value_type> read_envelope(
    S& s, std::span<const std::string_view> names, Content&& content, HasFields&& has_fields) {
    // Every kind and op carries content, so a bare name is always an error. It is still matched
    // against the table first, so that an unknown name is reported as unknown and a known one as
    // lacking its content.
    auto bare = [&](size_t i) {
        return s.error(has_fields(i) ? "invalid type: unit variant, expected struct variant"
                                     : "invalid type: unit variant, expected newtype variant");
    };
    if constexpr (S::kText) {
        s.skip_ws();
        if (s.at_end()) return std::unexpected(s.error("EOF while parsing a value"));
        char c = s.peek_char();
        if (c == '"') {
            SQL_TRY_ASSIGN(name, s.string());
            SQL_TRY_ASSIGN(i, match_name(s, name, names));
            return std::unexpected(bare(i));
        }
        // Here and below, the reader steps past the offending character before the error is made,
        // so a position taken from the reader already counts that character. Swapping the two
        // calls could change the reported position.
        if (c != '{') {
            s.advance();
            return std::unexpected(s.error("expected value"));
        }
        // enter() can itself refuse the object. The matching leave() runs only on the success
        // path, so a reader that has returned an error from here should not be used to read on.
        SQL_TRY(s.enter());
        s.advance();
        s.skip_ws();
        if (s.at_end()) return std::unexpected(s.error("EOF while parsing a value"));
        c = s.peek_char();
        if (c != '"') {
            if (c == '}') {
                s.advance();
                return std::unexpected(s.error("expected value"));
            }
            // The key is not a string, as in {5:1}. peek() comes first so that text which starts
            // no value at all yields its own error; otherwise the complaint is about the type.
            auto k = s.peek();
            if (!k) return std::unexpected(k.error());
            return std::unexpected(s.invalid_type("variant identifier"));
        }
        SQL_TRY_ASSIGN(name, s.string());
        SQL_TRY_ASSIGN(i, match_name(s, name, names));
        s.skip_ws();
        if (s.at_end()) return std::unexpected(s.error("EOF while parsing an object"));
        if (s.peek_char() != ':') {
            s.advance();
            return std::unexpected(s.error("expected `:`"));
        }
        s.advance();
        // The index found from the key selects the content parser. The key must therefore come
        // first and be resolved before any of the content is read.
        SQL_TRY_ASSIGN(v, content(i));
        s.skip_ws();
        if (s.at_end()) return std::unexpected(s.error("EOF while parsing an object"));
        // Only a closing brace may follow the content. In {"DropTable":"a","DropView":"b"} the
        // comma after "a" is refused, which limits the envelope to one member.
        if (s.peek_char() != '}') {
            s.advance();
            return std::unexpected(s.error("expected value"));
        }
        s.advance();
        s.leave();
        return v;
    } else {
        SQL_TRY_ASSIGN(k, s.peek());
        if (k == JKind::String) {
            SQL_TRY_ASSIGN(name, s.string());
            SQL_TRY_ASSIGN(i, match_name(s, name, names));
            return std::unexpected(bare(i));
        }
        if (k != JKind::Object) return std::unexpected(s.invalid_type("string or map"));
        // Checked before the object is opened, so {} and objects with two or more keys fail here.
        // It is also what makes dereferencing `key` below sound: one member is known to exist.
        if (s.next_size() != 1) return std::unexpected(s.error("invalid value: map, expected map with a single key"));
        SQL_TRY(s.begin_object());
        SQL_TRY_ASSIGN(key, s.next_key());
        SQL_TRY_ASSIGN(i, match_name(s, *key, names));
        SQL_TRY_ASSIGN(v, content(i));
        // With the only member read there is no further key to get; the call lets the reader meet
        // the end of the object before the next value is read, and an error from it is still
        // passed on.
        SQL_TRY_ASSIGN(end, s.next_key());
        (void)end;
        return v;
    }
}

// The fields of a kind with fields: an object (both readers) or, in text, an array of all fields.
template <class S, class F>
JResult<std::vector<bool>> read_fields(S& s, std::string_view what, std::span<const std::string_view> names,
                                       F&& field) {
    // peek() looks at the kind of the next value and leaves it for r_struct to read. The flags
    // returned say which fields were present; judging whether enough were is left to the caller,
    // through r_required.
    SQL_TRY_ASSIGN(k, s.peek());
    if constexpr (S::kText) {
        if (k != JKind::Object && k != JKind::Array) return std::unexpected(s.invalid_type(what));
    } else {
        if (k != JKind::Object) return std::unexpected(s.invalid_type("struct variant"));
    }
    return r_struct(s, what, names, names.size(), field);
}

template <class S>
JResult<AlterOp> read_op(S& s) {
    return read_envelope(
        s, kOpNames,
        [&](size_t i) -> JResult<AlterOp> {
            AlterOp op;
            // The index comes from kOpNames by way of match_name, so it is always in range for the
            // cast.
            op.kind = static_cast<AlterOp::Kind>(i);
            switch (op.kind) {
                case AlterOp::Kind::AddColumn: {
                    SQL_TRY_ASSIGN(c, records::r_column(s));
                    op.column = std::move(c);
                    return op;
                }
                case AlterOp::Kind::DropColumn: {
                    SQL_TRY_ASSIGN(n, s.string());
                    op.name = std::move(n);
                    return op;
                }
                case AlterOp::Kind::RenameColumn: {
                    // The callback's `f` is an index into this array, so reordering the names
                    // without changing the callback would swap the old and new names.
                    static constexpr std::string_view fields[] = {"old", "new"};
                    SQL_TRY_ASSIGN(seen, read_fields(s, "struct variant AlterOp::RenameColumn", fields,
                                                     [&](size_t f) -> JResult<void> {
                                                         SQL_TRY_ASSIGN(v, s.string());
                                                         (f == 0 ? op.name : op.new_name) = std::move(v);
                                                         return {};
                                                     }));
                    SQL_TRY(records::r_required(s, seen, fields, 2));
                    return op;
                }
                case AlterOp::Kind::AlterColumnType: {
                    static constexpr std::string_view fields[] = {"column", "ty", "max_len", "int_width"};
                    SQL_TRY_ASSIGN(seen, read_fields(s, "struct variant AlterOp::AlterColumnType", fields,
                                                     [&](size_t f) -> JResult<void> {
                                                         switch (f) {
                                                             case 0: {
                                                                 SQL_TRY_ASSIGN(v, s.string());
                                                                 op.name = std::move(v);
                                                                 return {};
                                                             }
                                                             case 1: {
                                                                 SQL_TRY_ASSIGN(v, records::r_sql_type(s));
                                                                 op.ty = v;
                                                                 return {};
                                                             }
                                                             case 2: {
                                                                 // The limit passed here has to match the member's
                                                                 // width, since the value is narrowed by a plain
                                                                 // cast: UINT32_MAX for max_len, 255 for int_width.
                                                                 // Null leaves the member unset.
                                                                 SQL_TRY_ASSIGN(v, records::r_opt_uint(s, "u32", UINT32_MAX));
                                                                 if (v) op.max_len = static_cast<uint32_t>(*v);
                                                                 return {};
                                                             }
                                                             default: {
                                                                 SQL_TRY_ASSIGN(v, records::r_opt_uint(s, "u8", 255));
                                                                 if (v) op.int_width = static_cast<uint8_t>(*v);
                                                                 return {};
                                                             }
                                                         }
                                                     }));
                    // Only the first two of the four fields, column and ty, are required. Optional
                    // fields must therefore stay at the end of the list.
                    SQL_TRY(records::r_required(s, seen, fields, 2));
                    return op;
                }
            }
            return op;
        },
        [](size_t i) { return op_has_fields(static_cast<AlterOp::Kind>(i)); });
}

template <class S>
JResult<WalRecord> read_content(S& s, WalRecord::Kind kind) {
    using Kind = WalRecord::Kind;
    // Builds the name used in error messages. The string is a temporary that lives only until the
    // read_fields call it is passed to ends, so the view of it must not be kept.
    auto what = [&](std::string_view k) { return "struct variant WalRecord::" + std::string(k); };
    switch (kind) {
        // All four have a plain string as content, so one branch serves them and `kind` is passed
        // through to keep them apart.
        case Kind::DropTable:
        case Kind::DropIndex:
        case Kind::DropView:
        case Kind::DropProcedure: {
            SQL_TRY_ASSIGN(n, s.string());
            return WalRecord{kind, std::move(n)};
        }
        case Kind::CreateTable: {
            SQL_TRY_ASSIGN(t, records::r_table(s));
            return WalRecord::create_table(std::move(t));
        }
        case Kind::CreateIndex: {
            SQL_TRY_ASSIGN(d, records::r_index_def(s));
            return WalRecord::create_index(std::move(d));
        }
        case Kind::Batch: {
            std::vector<WalRecord> list;
            // Stops at the first member that fails, and the members already read go with it: a
            // Batch is never returned in part.
            SQL_TRY(records::r_list(s, [&]() -> JResult<void> {
                SQL_TRY_ASSIGN(r, read_record(s));
                list.push_back(std::move(r));
                return {};
            }));
            return WalRecord::batch(std::move(list));
        }
        case Kind::AlterTable: {
            static constexpr std::string_view fields[] = {"table", "op"};
            // The callback fills this local field by field, in whatever order an object lists
            // them. It becomes a record only after r_required has passed, so a half-filled one
            // never leaves the function.
            WalRecord::Alter a;
            SQL_TRY_ASSIGN(seen, read_fields(s, what("AlterTable"), fields, [&](size_t f) -> JResult<void> {
                if (f == 0) {
                    SQL_TRY_ASSIGN(v, s.string());
                    a.table = std::move(v);
                    return {};
                }
                SQL_TRY_ASSIGN(op, read_op(s));
                a.op = std::move(op);
                return {};
            }));
            SQL_TRY(records::r_required(s, seen, fields, 2));
            return WalRecord{kind, std::move(a)};
        }
        case Kind::CreateView: {
            static constexpr std::string_view fields[] = {"name", "sql"};
            WalRecord::View v;
            SQL_TRY_ASSIGN(seen, read_fields(s, what("CreateView"), fields, [&](size_t f) -> JResult<void> {
                SQL_TRY_ASSIGN(t, s.string());
                (f == 0 ? v.name : v.sql) = std::move(t);
                return {};
            }));
            SQL_TRY(records::r_required(s, seen, fields, 2));
            return WalRecord{kind, std::move(v)};
        }
        case Kind::CreateProcedure: {
            static constexpr std::string_view fields[] = {"name", "def"};
            WalRecord::Procedure p;
            SQL_TRY_ASSIGN(seen, read_fields(s, what("CreateProcedure"), fields, [&](size_t f) -> JResult<void> {
                if (f == 0) {
                    SQL_TRY_ASSIGN(t, s.string());
                    p.name = std::move(t);
                    return {};
                }
                SQL_TRY_ASSIGN(d, records::r_procedure(s));
                p.def = std::move(d);
                return {};
            }));
            SQL_TRY(records::r_required(s, seen, fields, 2));
            return WalRecord{kind, std::move(p)};
        }
        case Kind::Insert: {
            static constexpr std::string_view fields[] = {"table", "row_id", "cells"};
            WalRecord::InsertRow ins;
            SQL_TRY_ASSIGN(seen, read_fields(s, what("Insert"), fields, [&](size_t f) -> JResult<void> {
                if (f == 0) {
                    SQL_TRY_ASSIGN(t, s.string());
                    ins.table = std::move(t);
                    return {};
                }
                if (f == 1) {
                    SQL_TRY_ASSIGN(id, records::r_u64(s));
                    ins.row_id = id;
                    return {};
                }
                // Any index other than 0 and 1 is taken as the cells. A field added to the list
                // needs a branch of its own before this point.
                SQL_TRY_ASSIGN(cells, records::r_values(s));
                ins.cells = std::move(cells);
                return {};
            }));
            SQL_TRY(records::r_required(s, seen, fields, 3));
            return WalRecord{kind, std::move(ins)};
        }
        case Kind::Delete: {
            static constexpr std::string_view fields[] = {"table", "row_id"};
            WalRecord::DeleteRow del;
            SQL_TRY_ASSIGN(seen, read_fields(s, what("Delete"), fields, [&](size_t f) -> JResult<void> {
                if (f == 0) {
                    SQL_TRY_ASSIGN(t, s.string());
                    del.table = std::move(t);
                    return {};
                }
                SQL_TRY_ASSIGN(id, records::r_u64(s));
                del.row_id = id;
                return {};
            }));
            SQL_TRY(records::r_required(s, seen, fields, 2));
            return WalRecord{kind, std::move(del)};
        }
    }
    return WalRecord{};
}

// Ties the pieces together for one record: the envelope yields an index into kKindNames, and that
// index, cast to Kind, selects the content reader and the wording for bare names.
template <class S>
JResult<WalRecord> read_record(S& s) {
    return read_envelope(
        s, kKindNames, [&](size_t i) { return read_content(s, static_cast<WalRecord::Kind>(i)); },
        [](size_t i) { return kind_has_fields(static_cast<WalRecord::Kind>(i)); });
}

}  // namespace

// Reads one record and leaves the reader just after it, without a look at what follows, so it
// suits a record embedded in longer text.
JResult<WalRecord> WalRecord::read_json(JsonTextReader& r) { return read_record(r); }

// For a payload that is exactly one record. Unlike read_json it also calls finish(), whose error
// replaces the record already parsed, so a payload can still be refused after its record has been
// read.
JResult<WalRecord> WalRecord::read_payload(std::string_view payload) {
    JsonTextReader r(payload, 127);
    auto rec = read_record(r);
    if (!rec) return rec;
    auto f = r.finish();
    if (!f) return std::unexpected(f.error());
    return rec;
}

namespace sql_wal {

// An array with one envelope per record, in order; an empty list gives an empty array.
// wal_records_from_json reads this form back.
std::expected<base::Document, std::string> wal_record_to_json(const std::vector<WalRecord>& records) {
    base::Array a;
    a.reserve(records.size());
    for (const WalRecord& r : records) {
        auto d = r.to_json_value();
        if (!d) return std::unexpected(d.error());
        a.push_back(std::move(*d));
    }
    return base::Document(std::move(a));
}

namespace {
// A replicated record names files of every node's generation directories: refuse names that
// would leave them.
std::optional<std::string> unsafe_name(const WalRecord& r) {
    switch (r.kind) {
        case WalRecord::Kind::CreateTable:
            if (!is_valid_table_name(r.table().name)) return "invalid table name " + quoted_name(r.table().name);
            break;
        case WalRecord::Kind::CreateIndex:
            if (!is_valid_index_name(r.index().name)) return "invalid index name " + quoted_name(r.index().name);
            break;
        case WalRecord::Kind::Batch:
            for (const WalRecord& inner : r.records()) {
                if (auto bad = unsafe_name(inner)) return bad;
            }
            break;
        default: break;
    }
    return std::nullopt;
}
}  // namespace

// All or nothing: the caller gets the complete list or one error text. Names are checked only
// after every record has been read, so with a bad table name in the first record and an unknown
// kind in the second, the unknown kind is what gets reported.
std::expected<std::vector<WalRecord>, std::string> wal_records_from_json(base::Document value) {
    JsonValueReader r(value);
    std::vector<WalRecord> out;
    auto res = records::r_list(r, [&]() -> JResult<void> {
        SQL_TRY_ASSIGN(rec, read_record(r));
        out.push_back(std::move(rec));
        return {};
    });
    if (!res) return std::unexpected(res.error().text());
    for (const WalRecord& r : out) {
        if (auto bad = unsafe_name(r)) return std::unexpected(*bad);
    }
    return out;
}

}  // namespace sql_wal

}  // namespace sql
