// Writers of the catalog records and the catalog files; the readers are record_readers.h.
#include "sql/src/storage/catalog_files.h"

#include <cmath>

#include "base/file.h"
#include "sql/src/storage/file_ops.h"
#include "base/json.h"
#include "sql/src/catalog/record_readers.h"

namespace sql {

// The kind's numeric value is the index into records::kValueTags, so that table has to stay in the
// order of Value::Kind. The result is an object with the tag under "t" and the payload under "v";
// NULL carries only the tag. The one failure is a DOUBLE that is not finite, and it travels up
// through column_json, table_json and catalog_json to Catalog::to_json.
std::expected<base::Document, std::string> value_record_json(const Value& v) {
    base::Object o;
    o.push_back_unchecked("t", base::Document(std::string(records::kValueTags[static_cast<size_t>(v.kind())])));
    switch (v.kind()) {
        case Value::Kind::Null: break;
        case Value::Kind::Bytes: {
            base::Array a;
            a.reserve(v.as_bytes().size());
            // The loop variable is unsigned, so a byte of 0xFF is written as 255 and not as -1
            // where plain char is signed.
            for (unsigned char b : v.as_bytes()) a.push_back(base::Document::integer(b));
            o.push_back_unchecked("v", base::Document(std::move(a)));
            break;
        }
        case Value::Kind::Int:
        // Both kinds share the integer payload, so the tag alone tells a timestamp from an integer
        // when the record is read back.
        case Value::Kind::Timestamp: o.push_back_unchecked("v", base::Document::integer(v.as_int())); break;
        case Value::Kind::Double:
            if (!std::isfinite(v.as_double())) return std::unexpected(std::string(kNonFiniteDouble));
            o.push_back_unchecked("v", base::Document::floating(v.as_double()));
            break;
        case Value::Kind::Text: o.push_back_unchecked("v", base::Document(v.as_text())); break;
        case Value::Kind::Bool: o.push_back_unchecked("v", base::Document(v.as_bool())); break;
        // The decimal goes out as a string, which keeps its digits from passing through a binary
        // floating-point number.
        case Value::Kind::Decimal: o.push_back_unchecked("v", base::Document(v.as_decimal().to_string())); break;
    }
    return base::Document(std::move(o));
}

// Only the default value can make this fail. Name, type and the four flags are written for every
// column, while the optional attributes appear only when they are set.
std::expected<base::Document, std::string> column_json(const Column& c) {
    base::Object o;
    o.push_back_unchecked("name", base::Document(c.name));
    o.push_back_unchecked("type", base::Document(std::string(sql_type_json_name(c.type))));
    o.push_back_unchecked("nullable", base::Document(c.nullable));
    o.push_back_unchecked("primary_key", base::Document(c.primary_key));
    o.push_back_unchecked("auto_increment", base::Document(c.auto_increment));
    // No default and a default of NULL are different states: the first writes no key, the second
    // writes an object that holds only the NULL tag.
    if (c.default_value) {
        auto v = value_record_json(*c.default_value);
        if (!v) return std::unexpected(v.error());
        o.push_back_unchecked("default_value", std::move(*v));
    }
    o.push_back_unchecked("unique", base::Document(c.unique));
    // These four tests ask whether the attribute is present, not whether it is non-zero, so a
    // scale of 0 is still written.
    if (c.max_len) o.push_back_unchecked("max_len", base::Document::unsigned_integer(*c.max_len));
    if (c.int_width) o.push_back_unchecked("int_width", base::Document::unsigned_integer(*c.int_width));
    if (c.precision) o.push_back_unchecked("precision", base::Document::unsigned_integer(*c.precision));
    if (c.scale) o.push_back_unchecked("scale", base::Document::unsigned_integer(*c.scale));
    // A dropped column keeps its place in the table's column array and is only marked, so the
    // columns after it keep their positions. The key is absent for live columns.
    if (c.dropped) o.push_back_unchecked("dropped", base::Document(true));
    return base::Document(std::move(o));
}

base::Document foreign_key_json(const ForeignKey& fk) {
    base::Object o;
    o.push_back_unchecked("column", base::Document(fk.column));
    o.push_back_unchecked("parent_table", base::Document(fk.parent_table));
    o.push_back_unchecked("parent_column", base::Document(fk.parent_column));
    // Both actions are looked up in the same name table by enum value, so reordering the enum or
    // the table would change the meaning of stored records.
    o.push_back_unchecked("on_delete",
                          base::Document(std::string(records::kActionNames[static_cast<size_t>(fk.on_delete)])));
    o.push_back_unchecked("on_update",
                          base::Document(std::string(records::kActionNames[static_cast<size_t>(fk.on_update)])));
    return base::Document(std::move(o));
}

// Columns are written in table order, and the first one that cannot be written ends the whole
// table with its message.
std::expected<base::Document, std::string> table_json(const Table& t) {
    base::Object o;
    o.push_back_unchecked("name", base::Document(t.name));
    base::Array cols;
    cols.reserve(t.columns.size());
    for (const Column& c : t.columns) {
        auto d = column_json(c);
        if (!d) return std::unexpected(d.error());
        cols.push_back(std::move(*d));
    }
    o.push_back_unchecked("columns", base::Document(std::move(cols)));
    // A table without foreign keys gets no such key at all, whereas "columns" is written even when
    // it is empty.
    if (!t.foreign_keys.empty()) {
        base::Array fks;
        for (const ForeignKey& fk : t.foreign_keys) fks.push_back(foreign_key_json(fk));
        o.push_back_unchecked("foreign_keys", base::Document(std::move(fks)));
    }
    return base::Document(std::move(o));
}

base::Document index_def_json(const IndexDef& d) {
    base::Object o;
    o.push_back_unchecked("name", base::Document(d.name));
    o.push_back_unchecked("table", base::Document(d.table));
    base::Array cols;
    for (const auto& c : d.columns) cols.emplace_back(c);
    o.push_back_unchecked("columns", base::Document(std::move(cols)));
    o.push_back_unchecked("unique", base::Document(d.unique));
    return base::Document(std::move(o));
}

// Parameters become an array of [name, type] pairs instead of an object keyed by name, so their
// order is part of the record.
base::Document procedure_json(const ProcedureDef& p) {
    base::Object o;
    base::Array params;
    for (const auto& [name, type] : p.params) {
        base::Array pair;
        pair.emplace_back(name);
        pair.emplace_back(std::string(sql_type_json_name(type)));
        params.emplace_back(std::move(pair));
    }
    o.push_back_unchecked("params", base::Document(std::move(params)));
    o.push_back_unchecked("body", base::Document(p.body));
    o.push_back_unchecked("language",
                          base::Document(std::string(records::kLanguageNames[static_cast<size_t>(p.language)])));
    // Bytecode is arbitrary bytes, which a JSON string cannot carry directly, hence base64: 3
    // bytes become 4 characters. Empty bytecode and empty source are left out.
    if (!p.bytecode.empty()) o.push_back_unchecked("bytecode", base::Document(base64_encode(p.bytecode)));
    if (!p.source.empty()) o.push_back_unchecked("source", base::Document(p.source));
    return base::Document(std::move(o));
}

// This one form serves as the "sequences" member of catalog.json and as the entire content of
// sequences.json, so changing it changes both files. The map iterates in name order, which makes
// equal contents give equal text.
base::Document sequences_json(const std::map<std::string, SequenceDef>& seqs) {
    base::Object o;
    for (const auto& [name, s] : seqs) {
        base::Object e;
        e.push_back_unchecked("next", base::Document::integer(s.next));
        e.push_back_unchecked("increment", base::Document::integer(s.increment));
        o.push_back_unchecked(name, base::Document(std::move(e)));
    }
    return base::Document(std::move(o));
}

// Tables are the only section that can fail, through a column default. All five sections are
// written even when empty.
std::expected<base::Document, std::string> catalog_json(const Catalog& c) {
    base::Object tables;
    for (const auto& [name, t] : c.tables) {
        auto d = table_json(t);
        if (!d) return std::unexpected(d.error());
        tables.push_back_unchecked(name, std::move(*d));
    }
    base::Object indexes;
    for (const auto& [name, d] : c.indexes) indexes.push_back_unchecked(name, index_def_json(d));
    base::Object views;
    for (const auto& [name, sql] : c.views) views.push_back_unchecked(name, base::Document(sql));
    base::Object procs;
    for (const auto& [name, p] : c.procedures) procs.push_back_unchecked(name, procedure_json(p));
    base::Object o;
    o.push_back_unchecked("tables", base::Document(std::move(tables)));
    o.push_back_unchecked("indexes", base::Document(std::move(indexes)));
    o.push_back_unchecked("views", base::Document(std::move(views)));
    o.push_back_unchecked("procedures", base::Document(std::move(procs)));
    o.push_back_unchecked("sequences", sequences_json(c.sequences));
    return base::Document(std::move(o));
}

// The overloads differ only in where the record comes from. None of them calls finish() here, so a
// caller reading from text decides for itself what may follow the record.
JResult<Value> read_value_json(JsonTextReader& r) { return records::r_value(r); }
JResult<Value> read_value_json(JsonValueReader& r) { return records::r_value(r); }
JResult<Column> read_column_json(JsonTextReader& r) { return records::r_column(r); }
JResult<Column> read_column_json(JsonValueReader& r) { return records::r_column(r); }
JResult<Table> read_table_json(JsonTextReader& r) { return records::r_table(r); }
JResult<Table> read_table_json(JsonValueReader& r) { return records::r_table(r); }

// The writers report plain strings; this is where such a message becomes a serialization SqlError.
SqlResult<std::string> Catalog::to_json(const Catalog& c) {
    auto d = catalog_json(c);
    if (!d) return std::unexpected(SqlError::serialization(d.error()));
    return base::to_json_pretty(*d);
}

SqlResult<Catalog> Catalog::from_json(std::string_view text) {
    JsonTextReader r(text);
    auto c = records::r_catalog(r);
    if (!c) return std::unexpected(SqlError::serialization(c.error().text()));
    // The catalog is handed out only if finish() succeeds as well, so a readable record at the
    // start of the text is not enough.
    auto f = r.finish();
    if (!f) return std::unexpected(SqlError::serialization(f.error().text()));
    return std::move(*c);
}

SqlResult<std::map<std::string, SequenceDef>> Catalog::decode_sequences(std::string_view text) {
    JsonTextReader r(text);
    auto m = records::r_sequences(r);
    if (!m) return std::unexpected(SqlError::serialization(m.error().text()));
    auto f = r.finish();
    if (!f) return std::unexpected(SqlError::serialization(f.error().text()));
    return std::move(*m);
}

// A file that does not exist counts as empty, so a directory with neither file loads as an empty
// catalog. Any other read error, or text that does not parse, fails the load. The two files are
// looked up in separate directories.
SqlResult<Catalog> Catalog::load(const std::string& root, const std::string& catalog_dir) {
    Catalog c;
    auto text = base::read_file(catalog_dir + "/catalog.json");
    if (text) {
        auto parsed = Catalog::from_json(*text);
        if (!parsed) return std::unexpected(parsed.error());
        c = std::move(*parsed);
    } else if (text.error().code != ENOENT) {
        return std::unexpected(SqlError::io(text.error()));
    }
    // This has to come after catalog.json, because the map replaces whatever sequences were parsed
    // from there; the two are not merged. If catalog.json says next is 10 and sequences.json says
    // 25, the result is 25.
    auto seq = base::read_file(root + "/sequences.json");
    if (seq) {
        auto m = Catalog::decode_sequences(*seq);
        if (!m) return std::unexpected(m.error());
        c.sequences = std::move(*m);
    } else if (seq.error().code != ENOENT) {
        return std::unexpected(SqlError::io(seq.error()));
    }
    return c;
}

// The text is built completely before the directory is touched, so a catalog that cannot be
// serialized leaves the existing catalog.json as it was.
SqlResult<void> Catalog::save(const std::string& dir, const Catalog& c) {
    auto text = Catalog::to_json(c);
    if (!text) return std::unexpected(text.error());
    return fileio::atomic_replace(dir, "catalog.json", *text);
}

// Sequence records hold only names and integers, so unlike save there is no serialization failure
// to handle. Counters can be stored this way without rewriting catalog.json, and load prefers this
// file.
SqlResult<void> Catalog::save_sequences(const std::string& root, const std::map<std::string, SequenceDef>& seqs) {
    return fileio::atomic_replace(root, "sequences.json", base::to_json_pretty(sequences_json(seqs)));
}

}  // namespace sql
