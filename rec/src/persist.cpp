/*
 * Turns engine state into compact JSON and back, and recovers an engine directory when it is
 * opened. The writers append to one output string, nested from snapshot to model to row, while the
 * readers mirror that nesting and hand the first error text up to the caller. Opening starts with
 * the manifest, because its generation number names the snapshot and the log to read. Leftover
 * generations are removed only once those files have been read, and the log is then opened for
 * appending.
 */
#include "rec/src/persist.h"

#include <cerrno>

#include "base/json.h"
#include "base/utf8.h"

namespace rec::persist {

// The cleanup in open builds these file names again without the directory to decide what to keep.
// A suffix changed only here would make it delete the live snapshot, and the same holds for
// wal_path.
std::string snapshot_path(const std::string& dir, uint64_t generation) {
    return dir + "/snap." + std::to_string(generation) + ".rec";
}
std::string wal_path(const std::string& dir, uint64_t generation) {
    return dir + "/wal." + std::to_string(generation) + ".log";
}
std::string manifest_path(const std::string& dir) { return dir + "/MANIFEST"; }

// ---- writing ----

namespace {

// Values are written as full decimal digits and never pass through a double, so basket ids above
// 2^53 keep their last digits.
void put_u64(uint64_t v, std::string& out) { out += std::to_string(v); }

// Position carries the meaning: slot k is epoch minus k. A row at epoch 20 with 3 baskets there
// and 1 at epoch 18 becomes {"counts":[3,0,1,0,0,0,0,0],"epoch":20}.
void put_row(const Row& r, std::string& out) {
    out += "{\"counts\":[";
    for (uint32_t k = 0; k < kBuckets; ++k) {
        if (k) out.push_back(',');
        put_u64(r.counts[k], out);
    }
    out += "],\"epoch\":";
    put_u64(r.epoch, out);
    out.push_back('}');
}

// JSON object keys must be strings, so the numeric ids are quoted here and id_key turns them back.
// Entries come in hash-map order, so equal maps may give different text.
void put_rows(const RowMap& rows, std::string& out) {
    out.push_back('{');
    bool first = true;
    for (const auto& [id, row] : rows) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        put_u64(id, out);
        out += "\":";
        put_row(row, out);
    }
    out.push_back('}');
}

// The field names must match the list in model_of, which looks them up by name and refuses a model
// that lacks one.
void put_model(const Model& m, std::string& out) {
    out += "{\"baskets\":";
    put_row(m.baskets, out);
    out += ",\"item_counts\":";
    put_rows(m.item_counts, out);
    out += ",\"pair_counts\":{";
    bool first = true;
    for (const auto& [a, inner] : m.pair_counts) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        put_u64(a, out);
        out += "\":";
        put_rows(inner, out);
    }
    out += "},\"seen\":[";
    // Empty sets are written too, because the position of a list tells how many epochs it lies
    // behind seen_epoch, and model_of accepts exactly eight lists.
    for (uint32_t k = 0; k < kBuckets; ++k) {
        if (k) out.push_back(',');
        out.push_back('[');
        bool f = true;
        for (uint64_t id : m.seen[k]) {
            if (!f) out.push_back(',');
            f = false;
            put_u64(id, out);
        }
        out.push_back(']');
    }
    out += "],\"seen_epoch\":";
    put_u64(m.seen_epoch, out);
    out += ",\"baskets_total\":";
    put_u64(m.baskets_total, out);
    out += ",\"baskets_skipped\":";
    put_u64(m.baskets_skipped, out);
    out += ",\"saturated\":";
    put_u64(m.saturated, out);
    out.push_back('}');
}

}  // namespace

// The bucket length travels with the counters because epoch numbers mean nothing without it;
// RecEngine::open compares it with the configured one. The whole text is built in memory before it
// is returned.
std::string encode_snapshot(const Snapshot& s) {
    std::string out = "{\"bucket_secs\":";
    put_u64(s.bucket_secs, out);
    out += ",\"interner\":{\"ids\":{";
    bool first = true;
    for (const auto& [name, id] : s.interner.ids) {
        if (!first) out.push_back(',');
        first = false;
        base::write_json_string(name, out);
        out.push_back(':');
        put_u64(id, out);
    }
    out += "},\"names\":[";
    for (size_t i = 0; i < s.interner.names.size(); ++i) {
        if (i) out.push_back(',');
        base::write_json_string(s.interner.names[i], out);
    }
    out += "]},\"store\":{\"models\":{";
    first = true;
    for (const auto& [name, m] : s.store.models) {
        if (!first) out.push_back(',');
        first = false;
        base::write_json_string(name, out);
        out.push_back(':');
        put_model(m, out);
    }
    out += "}}}";
    return out;
}

// Items are written as the caller gave them, with duplicates and in their order. Replay sends them
// through RecEngine::track, which sorts and deduplicates again.
std::string encode_wal_record(const WalRecord& r) {
    std::string out = "{\"model\":";
    base::write_json_string(r.model, out);
    out += ",\"basket_id\":";
    put_u64(r.basket_id, out);
    out += ",\"items\":[";
    for (size_t i = 0; i < r.items.size(); ++i) {
        if (i) out.push_back(',');
        base::write_json_string(r.items[i], out);
    }
    out += "],\"ts_secs\":";
    put_u64(r.ts_secs, out);
    out.push_back('}');
    return out;
}

std::string encode_manifest(uint64_t generation) { return "{\"generation\":" + std::to_string(generation) + "}"; }

// ---- reading ----

namespace {

using Fail = std::unexpected<std::string>;
// Either a value or an error text. Callers wrap a callee's error in Fail again because the two
// results usually hold different value types.
template <typename T>
using R = std::expected<T, std::string>;

// The values of a record's fields in declaration order, from its object or array form.
R<std::vector<const base::Document*>> fields(const base::Document& d, std::initializer_list<std::string_view> names,
                                             std::string_view what) {
    // The pointers lead into `d`, so the document must outlive the result. Callers index the
    // result by position in `names`, which makes the order of that list part of their code.
    std::vector<const base::Document*> out;
    if (d.is_array()) {
        // The array form has no names to check, so its length must match exactly; a missing or
        // extra value would otherwise shift the meaning of those after it.
        if (d.as_array().size() != names.size())
            return Fail("invalid length " + std::to_string(d.as_array().size()) + ", expected " + std::string(what) +
                        " with " + std::to_string(names.size()) + " elements");
        for (const auto& v : d.as_array()) out.push_back(&v);
        return out;
    }
    if (!d.is_object()) return Fail("invalid type: expected " + std::string(what));
    // Lookup follows `names` and not the order in the text, so the positions agree with the array
    // form. Members that are not asked for are ignored.
    for (auto n : names) {
        const base::Document* v = d.get(n);
        if (v == nullptr) return Fail("missing field `" + std::string(n) + "`");
        out.push_back(v);
    }
    return out;
}

// `max` is inclusive. 4294967296 is accepted through u64_of but refused through u32_of, with the
// number's own text in the message.
R<uint64_t> unsigned_of(const base::Document& d, uint64_t max) {
    if (!d.is_number()) return Fail("invalid type: expected an unsigned integer");
    auto v = d.as_u64();
    if (!v || *v > max) return Fail("invalid value: " + std::string(d.number_text()) + ", expected an unsigned integer");
    return *v;
}

R<uint32_t> u32_of(const base::Document& d) {
    auto v = unsigned_of(d, UINT32_MAX);
    if (!v) return Fail(v.error());
    return static_cast<uint32_t>(*v);
}

R<uint64_t> u64_of(const base::Document& d) { return unsigned_of(d, UINT64_MAX); }

R<std::string> string_of(const base::Document& d) {
    if (!d.is_string()) return Fail("invalid type: expected a string");
    return d.as_string();
}

// An item id written as a quoted decimal map key.
R<uint32_t> id_key(const std::string& key) {
    // The largest 32-bit id, 4294967295, has ten digits. The length limit keeps `v` at or below
    // 9999999999, so the 64-bit sum cannot wrap before the range test below, which then refuses a
    // key such as "4294967296".
    if (key.empty() || key.size() > 10) return Fail("invalid item id: " + key);
    uint64_t v = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return Fail("invalid item id: " + key);
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return Fail("invalid item id: " + key);
    return static_cast<uint32_t>(v);
}

// Null stands for a value of another type, so that the caller can word its own error. The pointer
// is valid as long as the document is.
const base::Array* array_of(const base::Document& d) { return d.is_array() ? &d.as_array() : nullptr; }

// Both the counts and the epoch must fit 32 bits. The row may also come as an array, such as
// [[3,0,1,0,0,0,0,0],20].
R<Row> row_of(const base::Document& d) {
    auto f = fields(d, {"counts", "epoch"}, "struct Row");
    if (!f) return Fail(f.error());
    const base::Array* counts = array_of(*(*f)[0]);
    if (!counts) return Fail("invalid type: expected an array of 8 counts");
    if (counts->size() != kBuckets) return Fail("invalid length " + std::to_string(counts->size()) + ", expected 8");
    Row r;
    for (uint32_t k = 0; k < kBuckets; ++k) {
        auto c = u32_of((*counts)[k]);
        if (!c) return Fail(c.error());
        r.counts[k] = *c;
    }
    auto e = u32_of(*(*f)[1]);
    if (!e) return Fail(e.error());
    r.epoch = *e;
    return r;
}

R<RowMap> rows_of(const base::Document& d) {
    if (!d.is_object()) return Fail("invalid type: expected a map of rows");
    RowMap out;
    for (const auto& [key, v] : d.as_object()) {
        auto id = id_key(key);
        if (!id) return Fail(id.error());
        auto row = row_of(v);
        if (!row) return Fail(row.error());
        // Leading zeros pass id_key, so "7" and "07" are the same id. The row met later replaces
        // the earlier one; the two are not added.
        out.insert_or_assign(*id, *row);
    }
    return out;
}

// Reads the parts by their position in the name list below, so the numbers in (*f)[n] must follow
// that list when a field is added. One bad part refuses the whole model, and nothing half-read
// reaches the caller.
R<Model> model_of(const base::Document& d) {
    auto f = fields(d,
                    {"baskets", "item_counts", "pair_counts", "seen", "seen_epoch", "baskets_total", "baskets_skipped",
                     "saturated"},
                    "struct Model");
    if (!f) return Fail(f.error());
    Model m;
    auto baskets = row_of(*(*f)[0]);
    if (!baskets) return Fail(baskets.error());
    m.baskets = *baskets;
    auto items = rows_of(*(*f)[1]);
    if (!items) return Fail(items.error());
    m.item_counts = std::move(*items);
    const base::Document& pairs = *(*f)[2];
    if (!pairs.is_object()) return Fail("invalid type: expected a map of pair rows");
    // The outer key is one item of the pair and the inner keys are its partners. RecEngine::count
    // stores a pair under both items, and both directions are read as separate rows.
    for (const auto& [key, v] : pairs.as_object()) {
        auto id = id_key(key);
        if (!id) return Fail(id.error());
        auto inner = rows_of(v);
        if (!inner) return Fail(inner.error());
        m.pair_counts.insert_or_assign(*id, std::move(*inner));
    }
    const base::Array* seen = array_of(*(*f)[3]);
    if (!seen) return Fail("invalid type: expected an array of 8 basket id lists");
    if (seen->size() != kBuckets) return Fail("invalid length " + std::to_string(seen->size()) + ", expected 8");
    // List k goes to set k, which keeps its distance from seen_epoch. An id repeated within a list
    // is stored once.
    for (uint32_t k = 0; k < kBuckets; ++k) {
        const base::Array* ids = array_of((*seen)[k]);
        if (!ids) return Fail("invalid type: expected an array of basket ids");
        for (const auto& v : *ids) {
            auto id = u64_of(v);
            if (!id) return Fail(id.error());
            m.seen[k].insert(*id);
        }
    }
    auto se = u32_of(*(*f)[4]);
    if (!se) return Fail(se.error());
    m.seen_epoch = *se;
    // Must stay in the order of the last three field names: 5 + i gives field 5 for baskets_total,
    // 6 for baskets_skipped and 7 for saturated.
    uint64_t* totals[] = {&m.baskets_total, &m.baskets_skipped, &m.saturated};
    for (size_t i = 0; i < 3; ++i) {
        auto v = u64_of(*(*f)[5 + i]);
        if (!v) return Fail(v.error());
        *totals[i] = *v;
    }
    return m;
}

R<base::Document> parse(std::string_view text) {
    auto d = base::parse_json(text);
    if (!d) return Fail(d.error().text());
    return std::move(*d);
}

}  // namespace

// `d` has to live until the end of the function, since the field pointers below lead into it. A
// failure at any depth refuses the whole snapshot.
R<Snapshot> decode_snapshot(std::string_view text) {
    auto d = parse(text);
    if (!d) return Fail(d.error());
    auto f = fields(*d, {"bucket_secs", "interner", "store"}, "struct Snapshot");
    if (!f) return Fail(f.error());
    Snapshot s;
    auto bs = u64_of(*(*f)[0]);
    if (!bs) return Fail(bs.error());
    s.bucket_secs = *bs;

    auto in = fields(*(*f)[1], {"ids", "names"}, "struct Interner");
    if (!in) return Fail(in.error());
    if (!(*in)[0]->is_object()) return Fail("invalid type: expected a map of item ids");
    for (const auto& [name, v] : (*in)[0]->as_object()) {
        auto id = u32_of(v);
        if (!id) return Fail(id.error());
        s.interner.ids.insert_or_assign(name, *id);
    }
    // Names are appended in the order of the array, so each keeps the position it had when the
    // snapshot was written.
    const base::Array* names = array_of(*(*in)[1]);
    if (!names) return Fail("invalid type: expected an array of item names");
    for (const auto& v : *names) {
        auto n = string_of(v);
        if (!n) return Fail(n.error());
        s.interner.names.push_back(std::move(*n));
    }

    auto st = fields(*(*f)[2], {"models"}, "struct Store");
    if (!st) return Fail(st.error());
    if (!(*st)[0]->is_object()) return Fail("invalid type: expected a map of models");
    // A model is moved into the store only after it has been decoded in full.
    for (const auto& [name, v] : (*st)[0]->as_object()) {
        auto m = model_of(v);
        if (!m) return Fail(m.error());
        s.store.models.insert_or_assign(name, std::move(*m));
    }
    return s;
}

// An error here does not stop open, which skips the line. A record cut off in the middle, such as
// {"model":"a","bas, is not valid JSON and ends there.
R<WalRecord> decode_wal_record(std::string_view text) {
    auto d = parse(text);
    if (!d) return Fail(d.error());
    auto f = fields(*d, {"model", "basket_id", "items", "ts_secs"}, "struct WalRecord");
    if (!f) return Fail(f.error());
    WalRecord r;
    auto model = string_of(*(*f)[0]);
    if (!model) return Fail(model.error());
    r.model = std::move(*model);
    auto id = u64_of(*(*f)[1]);
    if (!id) return Fail(id.error());
    r.basket_id = *id;
    const base::Array* items = array_of(*(*f)[2]);
    if (!items) return Fail("invalid type: expected an array of item names");
    for (const auto& v : *items) {
        auto n = string_of(v);
        if (!n) return Fail(n.error());
        r.items.push_back(std::move(*n));
    }
    auto ts = u64_of(*(*f)[3]);
    if (!ts) return Fail(ts.error());
    r.ts_secs = *ts;
    return r;
}

// {"generation":7} and [7] both give 7.
R<uint64_t> decode_manifest(std::string_view text) {
    auto d = parse(text);
    if (!d) return Fail(d.error());
    auto f = fields(*d, {"generation"}, "struct Manifest");
    if (!f) return Fail(f.error());
    return u64_of(*(*f)[0]);
}

// ---- opening ----

namespace {

// The file's bytes, nothing when it does not exist.
R<std::optional<std::string>> read_if_present(const std::string& path) {
    // Only ENOENT counts as absent. If a file that exists but cannot be read were taken for a
    // missing one, open would go on with less state than the directory holds.
    auto r = base::read_file(path);
    if (r) return std::optional<std::string>(std::move(*r));
    if (r.error().code == ENOENT) return std::optional<std::string>();
    return Fail(path + ": " + r.error().text());
}

}  // namespace

R<Opened> open(const std::string& dir) {
    // Creating the directory first lets a new engine take the same path as an old one: the three
    // reads below then find no files.
    if (auto r = base::make_dirs(dir); !r) return Fail(dir + ": " + r.error().text());
    Opened out;

    // Without a manifest the generation stays 0, and the files looked for are snap.0.rec and
    // wal.0.log. The first checkpoint moves on to generation 1.
    uint64_t gen = 0;
    auto manifest = read_if_present(manifest_path(dir));
    if (!manifest) return Fail(manifest.error());
    if (*manifest) {
        auto g = decode_manifest(**manifest);
        if (!g) return Fail("MANIFEST: " + g.error());
        gen = *g;
    }

    // A missing snapshot is no error, as a directory that has had no checkpoint holds just a log.
    // One that exists but does not decode stops the opening, because the log alone lacks the
    // baskets counted before it.
    auto snap = read_if_present(snapshot_path(dir, gen));
    if (!snap) return Fail(snap.error());
    if (*snap) {
        auto s = decode_snapshot(**snap);
        if (!s) return Fail(snapshot_path(dir, gen) + ": " + s.error());
        out.snapshot = std::move(*s);
    }

    std::string wal_name = wal_path(dir, gen);
    auto wal = read_if_present(wal_name);
    if (!wal) return Fail(wal.error());
    bool torn_tail = false;
    if (*wal) {
        std::string_view rest = **wal;
        while (!rest.empty()) {
            size_t nl = rest.find('\n');
            // Without a newline `nl` is npos and substr takes all that is left. For "A\nB" the
            // loop yields A, then B with torn_tail set. B is still decoded, so a complete record
            // that lost just its newline is kept.
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (nl == std::string_view::npos) torn_tail = true;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!base::is_valid_utf8(line)) return Fail(wal_name + ": stream did not contain valid UTF-8");
            // A line that does not parse (empty, torn, garbage) is skipped.
            if (auto r = decode_wal_record(line)) out.records.push_back(std::move(*r));
        }
    }

    // Reached only after the reads above succeeded, so an opening that failed there deletes
    // nothing. With generation 4, both an old snap.3.rec and a snap.5.rec from a checkpoint that
    // stopped before its manifest are removed. Failures are ignored, and the next opening tries
    // again.
    if (auto entries = base::list_dir(dir)) {
        std::string keep_snap = "snap." + std::to_string(gen) + ".rec";
        std::string keep_wal = "wal." + std::to_string(gen) + ".log";
        for (const auto& name : *entries) {
            if (!name.starts_with("snap.") && !name.starts_with("wal.")) continue;
            if (name == keep_snap || name == keep_wal) continue;
            (void)base::remove_file(dir + "/" + name);
        }
    }

    auto file = base::AppendFile::open(wal_name);
    if (!file) return Fail(wal_name + ": " + file.error().text());
    out.handle.dir = dir;
    out.handle.generation = gen;
    // The size is taken before the file is moved into the handle. Starting from it makes the
    // records already in the log count towards the checkpoint threshold.
    out.handle.wal_bytes = file->size();
    out.handle.wal = std::move(*file);
    out.handle.needs_newline = torn_tail;
    return out;
}

}  // namespace rec::persist
