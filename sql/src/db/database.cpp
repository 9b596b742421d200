// Opening an SQL database, applying log records and checkpoints.
#include "sql/src/db/database.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/file.h"
#include "base/settings.h"
#include "sql/src/storage/catalog_files.h"
#include "sql/src/storage/checkpoint_merge.h"
#include "sql/src/storage/checkpoint_retire.h"
#include "sql/src/catalog/record_readers.h"
#include "sql/src/storage/snapshot_lengths.h"

namespace sql {

using namespace fileio;

namespace {

std::string gen_dir(const std::string& root, uint64_t g) { return g == 0 ? root : root + "/gen." + std::to_string(g); }

std::string uq_name(size_t column) { return "$uq" + std::to_string(column); }

// "gen." followed by an unsigned decimal (optional '+'), or nothing.
std::optional<uint64_t> generation_of(std::string_view name) {
    if (!name.starts_with("gen.")) return std::nullopt;
    return base::parse_u64(name.substr(4));
}

}  // namespace

// ---- manifest --------------------------------------------------------------------------------

std::string Manifest::to_json() const {
    return "{\"version\":" + std::to_string(version) + ",\"generation\":" + std::to_string(generation) +
           ",\"wal_seq\":" + std::to_string(wal_seq) + "}";
}

SqlResult<Manifest> Manifest::from_json(std::string_view text) {
    static constexpr std::string_view fields[] = {"version", "generation", "wal_seq"};
    JsonTextReader r(text);
    Manifest m;
    auto seen = records::r_struct(r, "struct Manifest", fields, 3, [&](size_t i) -> JResult<void> {
        if (i == 0) {
            auto v = records::r_int<uint16_t>(r, "u16", 0, 65535);
            if (!v) return std::unexpected(v.error());
            m.version = *v;
            return {};
        }
        auto v = records::r_u64(r);
        if (!v) return std::unexpected(v.error());
        (i == 1 ? m.generation : m.wal_seq) = *v;
        return {};
    });
    if (!seen) return std::unexpected(SqlError::serialization(seen.error().text()));
    if (auto req = records::r_required(r, *seen, fields, 3); !req) {
        return std::unexpected(SqlError::serialization(req.error().text()));
    }
    if (auto f = r.finish(); !f) return std::unexpected(SqlError::serialization(f.error().text()));
    return m;
}

namespace {

// The generation MANIFEST names on disk now, or nothing when it does not read. After a failed
// manifest write the rename may have landed before the directory flush failed: that generation
// is then the one a reopen may read, and the next checkpoint must write past it, never into it.
std::optional<uint64_t> manifest_generation_on_disk(const std::string& root) {
    auto text = base::read_file(root + "/MANIFEST");
    if (!text) return std::nullopt;
    auto m = Manifest::from_json(*text);
    if (!m) return std::nullopt;
    return m->generation;
}

}  // namespace

SqlResult<void> SqlDatabase::write_manifest(const std::string& root, uint64_t generation, uint64_t wal_seq) {
    Manifest m;
    m.generation = generation;
    m.wal_seq = wal_seq;
    // The directory flush makes the switch itself durable before anything of the old
    // generation is removed.
    return atomic_replace(root, "MANIFEST", m.to_json());
}

void SqlDatabase::remove_old_generations(const std::string& root, uint64_t p,
                                         const std::map<uint64_t, uint64_t>& pinned) {
    if (p == 0) {
        (void)unlink_path(root + "/catalog.json");
        auto names = base::list_dir(root);
        if (!names) return;
        for (const std::string& n : *names) {
            if (n.ends_with(".rdat")) (void)unlink_path(root + "/" + n);
        }
        return;
    }
    checkpoint::retire_directory(gen_dir(root, p));
    for (uint64_t k = p - 1; k >= 1; --k) {
        if (!base::file_exists(gen_dir(root, k))) break;
        if (pinned.contains(k)) continue;
        checkpoint::retire_directory(gen_dir(root, k));
    }
}

// ---- applying records ------------------------------------------------------------------------

namespace {

void rebuild_store_indexes(const Catalog& catalog, TableStore& store, const std::string& table) {
    std::vector<IndexDef> defs = catalog.indexes_of(table);
    (void)store.rebuild_indexes();
    store.clear_secondary_indexes();
    for (const IndexDef& d : defs) (void)store.build_index(d.name, d.columns);
}

void apply_alter(Catalog& catalog, std::map<std::string, TableStore>& stores, const WalRecord::Alter& a) {
    auto t = catalog.tables.find(a.table);
    if (t == catalog.tables.end()) return;
    Table& def = t->second;
    const AlterOp& op = a.op;
    bool rebuild = false;
    std::optional<std::pair<size_t, SqlType>> convert;
    switch (op.kind) {
        case AlterOp::Kind::AddColumn: def.columns.push_back(op.column); break;
        case AlterOp::Kind::DropColumn: {
            auto p = def.live_column(op.name);
            if (!p) return;
            def.columns[*p].dropped = true;
            def.layout = Table::fresh_layout();
            break;
        }
        case AlterOp::Kind::RenameColumn: {
            if (auto p = def.live_column(op.name)) def.columns[*p].name = op.new_name;
            // Foreign keys follow the rename, the table's own and those naming it as parent, so
            // the key stays enforced.
            for (ForeignKey& fk : def.foreign_keys)
                if (fk.column == op.name) fk.column = op.new_name;
            for (auto& [name, other] : catalog.tables) {
                bool changed = false;
                for (ForeignKey& fk : other.foreign_keys) {
                    if (fk.parent_table == a.table && fk.parent_column == op.name) {
                        fk.parent_column = op.new_name;
                        changed = true;
                    }
                }
                if (!changed || name == a.table) continue;
                if (auto os = stores.find(name); os != stores.end()) os->second.definition.foreign_keys = other.foreign_keys;
            }
            for (auto& [name, idx] : catalog.indexes) {
                if (idx.table != a.table) continue;
                for (std::string& c : idx.columns) {
                    if (c == op.name) c = op.new_name;
                }
            }
            rebuild = true;
            break;
        }
        case AlterOp::Kind::AlterColumnType: {
            auto p = def.live_column(op.name);
            if (!p) return;
            Column& c = def.columns[*p];
            Column after = c;
            after.type = op.ty;
            after.max_len = op.max_len;
            after.int_width = op.int_width;
            bool widening = Column::keeps_values_on_type_change(c, after);
            if (after.default_value) after.default_value = Value::cast_or_keep(*after.default_value, op.ty);
            c = std::move(after);
            if (!widening) {
                convert = std::make_pair(*p, op.ty);
                rebuild = true;
                def.layout = Table::fresh_layout();
            }
            break;
        }
    }
    auto s = stores.find(a.table);
    if (s == stores.end()) return;
    TableStore& store = s->second;
    store.definition = def;
    if (convert) (void)store.convert_column(convert->first, convert->second);
    store.rebuild_column_layout();
    if (rebuild) {
        rebuild_store_indexes(catalog, store, a.table);
    } else if (op.kind == AlterOp::Kind::AddColumn && op.column.unique && !op.column.primary_key) {
        // An added UNIQUE column is enforced from its first write on, as a declared one is.
        if (auto ui = store.build_unique_index(def.columns.size() - 1)) store.uniques.push_back(std::move(*ui));
    }
}

}  // namespace

void SqlDatabase::apply_wal_record(Catalog& catalog, std::map<std::string, TableStore>& stores,
                                   const WalRecord& record, bool disk_first) {
    using Kind = WalRecord::Kind;
    // Row records leave the definitions as they are; every other kind may change one.
    if (record.kind != Kind::Insert && record.kind != Kind::Delete && record.kind != Kind::Batch) Catalog::note_change();
    switch (record.kind) {
        case Kind::AlterTable: apply_alter(catalog, stores, record.alter()); break;
        case Kind::CreateTable: {
            const Table& t = record.table();
            // A name that would leave the generation directory never gets a table.
            if (!is_valid_table_name(t.name)) return;
            Table& def = catalog.tables.insert_or_assign(t.name, t).first->second;
            def.layout = Table::fresh_layout();
            if (!stores.contains(t.name)) stores.emplace(t.name, TableStore::create(def, disk_first));
            stores.at(t.name).definition.layout = def.layout;
            break;
        }
        case Kind::DropTable: {
            const std::string& name = record.name();
            catalog.tables.erase(name);
            stores.erase(name);
            std::erase_if(catalog.indexes, [&](const auto& e) { return e.second.table == name; });
            break;
        }
        case Kind::CreateIndex: {
            const IndexDef& d = record.index();
            if (!is_valid_index_name(d.name)) return;
            catalog.indexes.insert_or_assign(d.name, d);
            auto s = stores.find(d.table);
            if (s == stores.end()) return;
            TableStore& store = s->second;
            (void)store.register_index(d.name, d.columns);
            if (!d.unique || d.columns.empty()) return;
            auto t = catalog.tables.find(d.table);
            if (t == catalog.tables.end()) return;
            auto p = t->second.live_column(d.columns[0]);
            if (!p) return;
            t->second.columns[*p].unique = true;
            if (*p < store.definition.columns.size()) store.definition.columns[*p].unique = true;
            bool have = false;
            for (const UniqueIndex& u : store.uniques) have = have || u.column == *p;
            if (!have) {
                if (auto ui = store.build_unique_index(*p)) store.uniques.push_back(std::move(*ui));
            }
            break;
        }
        case Kind::DropIndex: {
            auto it = catalog.indexes.find(record.name());
            if (it == catalog.indexes.end()) return;
            IndexDef d = std::move(it->second);
            catalog.indexes.erase(it);
            auto s = stores.find(d.table);
            if (s == stores.end()) return;
            TableStore& store = s->second;
            store.secondary.erase(d.name);
            if (!d.unique || d.columns.empty()) return;
            auto t = catalog.tables.find(d.table);
            if (t == catalog.tables.end()) return;
            auto p = t->second.live_column(d.columns[0]);
            if (!p) return;
            t->second.columns[*p].unique = false;
            if (*p < store.definition.columns.size()) store.definition.columns[*p].unique = false;
            store.drop_unique_index(*p);
            break;
        }
        case Kind::CreateView: catalog.views.insert_or_assign(record.view().name, record.view().sql); break;
        case Kind::DropView: catalog.views.erase(record.name()); break;
        case Kind::CreateProcedure:
            catalog.procedures.insert_or_assign(record.procedure().name, record.procedure().def);
            break;
        case Kind::DropProcedure: catalog.procedures.erase(record.name()); break;
        case Kind::Insert: {
            const auto& ins = record.insert_row();
            auto s = stores.find(ins.table);
            if (s != stores.end()) s->second.apply_insert(ins.row_id, ins.cells);
            break;
        }
        case Kind::Delete: {
            const auto& del = record.delete_row();
            auto s = stores.find(del.table);
            if (s != stores.end()) s->second.apply_delete(del.row_id);
            break;
        }
        case Kind::Batch:
            for (const WalRecord& r : record.records()) apply_wal_record(catalog, stores, r, disk_first);
            break;
    }
}

void SqlDatabase::apply_wal_record(Catalog& catalog, std::map<std::string, TableStore>& stores, WalRecord&& record,
                                   bool disk_first) {
    // Row records hand their cells to the store; every other kind applies as a copy would.
    switch (record.kind) {
        case WalRecord::Kind::Insert: {
            auto& ins = std::get<WalRecord::InsertRow>(record.body);
            auto s = stores.find(ins.table);
            if (s != stores.end()) s->second.apply_insert(ins.row_id, std::move(ins.cells));
            break;
        }
        case WalRecord::Kind::Batch:
            for (WalRecord& r : std::get<std::vector<WalRecord>>(record.body))
                apply_wal_record(catalog, stores, std::move(r), disk_first);
            break;
        default: apply_wal_record(catalog, stores, std::as_const(record), disk_first); break;
    }
}

SqlResult<uint64_t> Wal::append(DbState& state, WalSync& sync, const WalRecord& record) {
    auto lsn = state.wal.write_record(sync, record);
    if (!lsn) return lsn;
    SqlDatabase::apply_wal_record(state.catalog, state.stores, record, state.disk_first);
    return lsn;
}

SqlResult<uint64_t> Wal::append(DbState& state, WalSync& sync, WalRecord&& record) {
    auto lsn = state.wal.write_record(sync, record);
    if (!lsn) return lsn;
    SqlDatabase::apply_wal_record(state.catalog, state.stores, std::move(record), state.disk_first);
    return lsn;
}

SqlResult<uint64_t> SqlDatabase::append_durable(const WalRecord& record) {
    SqlResult<uint64_t> lsn;
    {
        std::lock_guard lock(mu);
        lsn = Wal::append(state, *sync, record);
    }
    if (!lsn) return lsn;
    if (auto s = sync->sync_to(*lsn); !s) return std::unexpected(s.error());
    return lsn;
}

// ---- checkpoint ------------------------------------------------------------------------------

namespace {

// The index files of a store in checkpoint order: "$pk", the "$uq" files, the secondary ones.
std::vector<std::string> index_names(const TableStore& store) {
    std::vector<std::string> out;
    if (!store.primary_key_positions.empty()) out.push_back("$pk");
    for (const UniqueIndex& u : store.uniques) out.push_back(uq_name(u.column));
    for (const auto& [name, idx] : store.secondary) out.push_back(name);
    return out;
}

// The length of a snapshot a checkpoint has just written as a new file.
SqlResult<uint64_t> written_length(const std::string& dir, const std::string& table) {
    struct stat st {};
    if (::stat((dir + "/" + table + ".rdat").c_str(), &st) != 0) return std::unexpected(SqlError::from_errno(errno));
    return static_cast<uint64_t>(st.st_size);
}

// A disk-held table unchanged since its snapshot, every index file-backed: its files can be
// linked into the new generation instead of being written again.
bool can_carry(const TableStore& store) {
    if (!store.disk || !store.snapshot || !store.overlay.empty()) return false;
    if (store.snapshot->column_count() != store.definition.columns.size()) return false;
    if (!store.primary_key_positions.empty() && !store.pk_file) return false;
    for (const UniqueIndex& u : store.uniques) {
        if (!u.file) return false;
    }
    for (const auto& [name, idx] : store.secondary) {
        if (!idx.file) return false;
    }
    return true;
}

bool carry_files(const std::string& prev, const std::string& next, const std::string& table,
                 const std::vector<std::string>& indexes) {
    std::vector<std::string> files = {table + ".rdat"};
    for (const std::string& i : indexes) files.push_back(table + "." + i + ".sidx");
    for (const std::string& f : files) {
        if (!base::file_exists(prev + "/" + f)) return false;
    }
    for (const std::string& f : files) {
        (void)unlink_path(next + "/" + f);
        if (!link_path(prev + "/" + f, next + "/" + f)) {
            for (const std::string& g : files) (void)unlink_path(next + "/" + g);
            return false;
        }
    }
    return true;
}

// Writes the snapshot and index files of `source`'s rows in the layout of `shape` (the same store,
// or the compacted form of a table with dropped columns, whose rows keep only `keep`).
SqlResult<void> write_table(const std::string& dir, const std::string& table, const TableStore& source,
                            const TableStore& shape, const std::vector<size_t>* keep) {
    auto writer = SnapshotWriter::create(dir, table);
    if (!writer) return std::unexpected(writer.error());
    std::vector<IndexFileBuilder> builders;
    std::vector<std::vector<size_t>> positions;
    if (!shape.primary_key_positions.empty()) {
        builders.emplace_back(dir, table, "$pk", static_cast<uint16_t>(shape.primary_key_positions.size()));
        positions.push_back(shape.primary_key_positions);
    }
    size_t unique_start = builders.size();
    for (const UniqueIndex& u : shape.uniques) {
        builders.emplace_back(dir, table, uq_name(u.column), 1);
        positions.push_back({u.column});
    }
    size_t unique_end = builders.size();
    for (const auto& [name, idx] : shape.secondary) {
        builders.emplace_back(dir, table, name, static_cast<uint16_t>(idx.positions.size()));
        positions.push_back(idx.positions);
    }
    Row projected;
    auto scanned = source.scan_with_callback([&](uint64_t id, const Row& widened) -> SqlResult<ScanStep> {
        const Row* row = &widened;
        if (keep) {
            projected = rows::project_cells(*keep, widened, source.defaults);
            row = &projected;
        }
        if (auto w = writer->write_row(id, *row); !w) return std::unexpected(w.error());
        for (size_t b = 0; b < builders.size(); ++b) {
            IndexKey key = IndexKey::from_row(positions[b], *row);
            if (b >= unique_start && b < unique_end && key[0].is_null()) continue;
            if (auto a = builders[b].add(std::move(key), id); !a) return std::unexpected(a.error());
        }
        return ScanStep::Continue;
    });
    if (!scanned) return scanned;
    if (auto f = writer->finish(); !f) return f;
    for (IndexFileBuilder& b : builders) {
        if (auto w = b.write(); !w) return w;
    }
    return {};
}

// The compacted form of a table with dropped column slots: a store of the live columns only,
// with the table's index definitions registered by name.
struct Compaction {
    Table table;
    std::vector<size_t> keep;
    TableStore shape;
};

Compaction plan_compaction(const Catalog& catalog, const std::string& name, const TableStore& store) {
    Compaction c;
    c.table = store.definition.without_dropped_columns();
    c.keep = store.live_positions;
    c.shape = TableStore::create(c.table, store.disk);
    for (const IndexDef& d : catalog.indexes_of(name)) (void)c.shape.register_index(d.name, d.columns);
    return c;
}

// After the switch: the store in its compacted layout, over the new files when disk-held.
TableStore compacted_store(Compaction& c, const TableStore& old) {
    TableStore s = std::move(c.shape);
    s.next_row_id = old.next_row_id;
    s.next_auto_increment = old.next_auto_increment;
    if (!s.disk) {
        for (const auto& [id, row] : old.mem_rows) {
            Row widened = rows::padded_copy(row, old.defaults);
            s.mem_rows.emplace(id, rows::project_cells(c.keep, widened, old.defaults));
        }
        (void)s.rebuild_indexes();
        s.next_auto_increment = std::max(s.next_auto_increment, old.next_auto_increment);
        std::vector<std::pair<std::string, std::vector<std::string>>> defs;
        for (const auto& [n, idx] : s.secondary) {
            std::vector<std::string> cols;
            for (size_t p : idx.positions) cols.push_back(s.definition.columns[p].name);
            defs.emplace_back(n, std::move(cols));
        }
        for (const auto& [n, cols] : defs) (void)s.build_index(n, cols);
    }
    return s;
}

// Points a written table at its new files; attaching a file empties the matching in-memory map.
SqlResult<void> install_table(const std::string& dir, const std::string& table, TableStore& store) {
    auto snap = SnapshotFile::open(dir, table, store.definition.columns.size());
    if (!snap) return std::unexpected(snap.error());
    if (!*snap) return std::unexpected(SqlError::corrupt("snapshot of " + table + " missing after checkpoint"));
    std::optional<IndexFile> pk_file;
    std::vector<std::optional<IndexFile>> uq_files, sec_files;
    for (const std::string& name : index_names(store)) {
        auto f = IndexFile::open(dir, table, name);
        if (!f) return std::unexpected(f.error());
        if (name == "$pk") {
            pk_file = std::move(*f);
        } else if (uq_files.size() < store.uniques.size()) {
            uq_files.push_back(std::move(*f));
        } else {
            sec_files.push_back(std::move(*f));
        }
    }
    // The rows and entries the new files now hold are freed after the hold when the caller asks.
    checkpoint::retire(std::exchange(store.overlay, {}));
    store.install_snapshot(std::move(**snap));
    if (pk_file) {
        checkpoint::retire(std::exchange(store.pk, PkMap(store.pk.int_form())));
        store.pk_file = std::move(pk_file);
    }
    for (size_t i = 0; i < store.uniques.size(); ++i) {
        if (uq_files[i]) {
            checkpoint::retire(std::exchange(store.uniques[i].values, {}));
            store.uniques[i].file = std::move(uq_files[i]);
        }
    }
    size_t i = 0;
    for (auto& [name, idx] : store.secondary) {
        if (sec_files[i]) {
            checkpoint::retire(std::exchange(idx.keys, {}));
            idx.file = std::move(sec_files[i]);
        }
        ++i;
    }
    return {};
}

}  // namespace

SqlResult<void> SqlDatabase::checkpoint(DbState& st, WalSync& sync, bool keep_wal, uint64_t covered_lsn) {
    const uint64_t n = st.generation;
    const std::string prev = gen_dir(st.root, n);
    const std::string next = gen_dir(st.root, n + 1);
    for (const auto& [name, store] : st.stores) {
        if (!is_valid_table_name(name)) {
            return std::unexpected(SqlError::corrupt("table name " + quoted_name(name) + " cannot name a file"));
        }
        for (const auto& [iname, idx] : store.secondary) {
            if (!is_valid_index_name(iname)) {
                return std::unexpected(SqlError::corrupt("index name " + quoted_name(iname) + " cannot name a file"));
            }
        }
    }
    // Dropped column slots are squeezed out of the new generation's files. Never during a
    // replay fold: the frames still to replay carry rows with every slot.
    std::map<std::string, Compaction> compactions;
    if (!keep_wal) {
        for (const auto& [name, store] : st.stores) {
            if (store.has_dropped) compactions.emplace(name, plan_compaction(st.catalog, name, store));
        }
    }
    if (auto m = make_dirs(next); !m) return m;
    std::set<std::string> carried;
    for (const auto& [name, store] : st.stores) {
        if (compactions.contains(name)) continue;
        if (can_carry(store) && n > 0 && carry_files(prev, next, name, index_names(store))) carried.insert(name);
    }
    snapshot_lengths::Lengths lengths;
    for (auto& [name, store] : st.stores) {
        if (carried.contains(name)) {
            lengths[name] = store.snapshot->size();
            continue;
        }
        auto c = compactions.find(name);
        // A table changed only in part keeps its untouched records and index entries as they are.
        auto w = c != compactions.end()           ? write_table(next, name, store, c->second.shape, &c->second.keep)
                 : checkpoint::can_merge(store) ? checkpoint::write_merged(next, name, store)
                                                  : write_table(next, name, store, store, nullptr);
        if (!w) return w;
        auto len = written_length(next, name);
        if (!len) return std::unexpected(len.error());
        lengths[name] = *len;
    }
    if (auto l = snapshot_lengths::save(next, lengths); !l) return l;
    if (compactions.empty()) {
        if (auto c = Catalog::save(next, st.catalog); !c) return c;
    } else {
        Catalog written = st.catalog;
        for (const auto& [name, c] : compactions) written.tables[name] = c.table;
        if (auto c = Catalog::save(next, written); !c) return c;
    }
    // Every file of the new generation and the directory itself must be durable before the
    // manifest names it.
    if (auto s = sync_dir(next); !s) return s;
    if (auto s = sync_dir(st.root); !s) return s;
    uint64_t wal_seq = keep_wal ? covered_lsn : (st.wal.next_lsn == 0 ? 0 : st.wal.next_lsn - 1);
    if (auto m = write_manifest(st.root, n + 1, wal_seq); !m) {
        if (manifest_generation_on_disk(st.root) == n + 1) {
            st.generation = n + 1;
            st.wal_seq = wal_seq;
        }
        return m;
    }
    st.generation = n + 1;
    st.wal_seq = wal_seq;
    // The compacted layout takes effect in memory only now that it is the layout on disk.
    for (auto& [name, c] : compactions) {
        st.catalog.tables[name] = c.table;
        Catalog::note_change();
        TableStore& old = st.stores.at(name);
        TableStore fresh = compacted_store(c, old);
        old = std::move(fresh);
    }
    if (st.disk_first) {
        for (auto& [name, store] : st.stores) {
            if (carried.contains(name) || !store.disk) continue;
            // The new generation is current on disk, but memory no longer matches it: refuse
            // writes until the database is reopened from it (the old generation and the log stay).
            if (auto r = install_table(next, name, store); !r) {
                st.wal.failed = true;
                return r;
            }
        }
    }
    if (!st.pinned.contains(n)) remove_old_generations(st.root, n, st.pinned);
    if (!keep_wal && st.pinned.empty()) {
        // A failed reset is not the checkpoint's failure: the generation is in place. The log
        // refuses appends from then on (Wal::failed) until the database is reopened.
        (void)st.wal.reset();
    }
    sync.log_bytes.store(st.wal.size(), std::memory_order_relaxed);
    WalSync::raise(sync.durable_lsn, st.wal.next_lsn == 0 ? 0 : st.wal.next_lsn - 1);
    return {};
}

// ---- checkpoint beside writers ----------------------------------------------------------------
//
// The usual checkpoint of a disk-held database takes the exclusive hold only twice, briefly. At
// the first, each table to write hands its overlay to the checkpoint as a frozen layer (writes
// go on in a fresh one above it), the image of the table (its definition, snapshot and index
// files, that frozen layer) and the catalog are copied, and the log switches to a new segment:
// the image is exactly the state at the last LSN before the switch. The generation's files, the
// catalog, MANIFEST (naming that LSN) and the opening of the new files then happen with no hold
// at all. At the second hold each table still in the shape it had moves onto its new files and
// drops the frozen layer; what it was written since stays in its overlay and its in-memory
// index entries are rebuilt from that. A failure before MANIFEST puts the frozen layers back.

namespace {

struct TableImage {
    std::string name;
    bool carried = false;  // unchanged since its snapshot: its files are linked, not written
    uint64_t incarnation = 0;
    std::string shape;
    TableStore store;
    std::optional<uint64_t> appended;  // its snapshot's file grown to this length, not rewritten
    std::optional<SnapshotFile> new_snapshot;
    std::vector<std::optional<IndexFile>> new_indexes;  // in index_names order
};

// What a table's files depend on: column slots (names, types, dropped) and index positions.
std::string shape_of(const TableStore& store) {
    std::string out = std::to_string(store.definition.columns.size());
    for (const Column& c : store.definition.columns) {
        out += "|" + c.name + ":" + std::to_string(static_cast<int>(c.type)) + (c.dropped ? "d" : "");
    }
    out += "|pk";
    for (size_t p : store.primary_key_positions) out += "," + std::to_string(p);
    out += "|uq";
    for (const UniqueIndex& u : store.uniques) out += "," + std::to_string(u.column);
    for (const auto& [name, idx] : store.secondary) {
        out += "|" + name + ":";
        for (size_t p : idx.positions) out += std::to_string(p) + ",";
    }
    return out;
}

// The image a checkpoint writes a table from: the store's layout and files, its rows as the
// frozen layer. No in-memory index entries: the files are written from the rows.
TableStore image_of(TableStore& store) {
    TableStore img = TableStore::create(store.definition, true);
    img.defaults = store.defaults;
    img.live_positions = store.live_positions;
    img.remap = store.remap;
    img.has_dropped = store.has_dropped;
    img.primary_key_positions = store.primary_key_positions;
    img.snapshot = store.snapshot;
    img.pk_file = store.pk_file;
    img.uniques.clear();
    for (const UniqueIndex& u : store.uniques) img.uniques.push_back(UniqueIndex{u.column, {}, u.file});
    img.secondary.clear();
    for (const auto& [name, idx] : store.secondary) {
        SecondaryIndex s;
        s.positions = idx.positions;
        s.file = idx.file;
        img.secondary.emplace(name, std::move(s));
    }
    img.overlay.adopt_frozen(store.overlay.freeze());
    img.row_count = store.row_count;
    return img;
}

// A written table's new files, opened (and checked) before any hold.
SqlResult<void> open_new_files(const std::string& dir, TableImage& t) {
    if (t.appended) {
        auto grown = t.store.snapshot->extended(dir, t.name, *t.appended);
        if (!grown) return std::unexpected(grown.error());
        t.new_snapshot = std::move(*grown);
    } else {
        auto snap = SnapshotFile::open(dir, t.name, t.store.definition.columns.size());
        if (!snap) return std::unexpected(snap.error());
        if (!*snap) return std::unexpected(SqlError::corrupt("snapshot of " + t.name + " missing after checkpoint"));
        t.new_snapshot = std::move(*snap);
    }
    for (const std::string& name : index_names(t.store)) {
        auto f = IndexFile::open(dir, t.name, name);
        if (!f) return std::unexpected(f.error());
        t.new_indexes.push_back(std::move(*f));
    }
    return {};
}

// The store onto its new files: the frozen layer goes, the fresh one stays, and the in-memory
// index entries are those of the fresh layer's rows (the files answer for the rest).
void install_image(TableImage& t, TableStore& store) {
    checkpoint::retire_object(std::const_pointer_cast<Overlay::Map>(store.overlay.drop_frozen()));
    store.snapshot = std::move(t.new_snapshot);
    size_t f = 0;
    if (!store.primary_key_positions.empty()) {
        store.pk_file = std::move(t.new_indexes[f++]);
        checkpoint::retire(std::exchange(store.pk, PkMap(store.pk.int_form())));
    }
    for (UniqueIndex& u : store.uniques) {
        u.file = std::move(t.new_indexes[f++]);
        checkpoint::retire(std::exchange(u.values, {}));
    }
    for (auto& [name, idx] : store.secondary) {
        idx.file = std::move(t.new_indexes[f++]);
        checkpoint::retire(std::exchange(idx.keys, {}));
    }
    // A table without keys or indexes has no entries to rebuild: its fresh rows are not walked
    // under the hold.
    const bool indexed = !store.primary_key_positions.empty() || !store.uniques.empty() || !store.secondary.empty();
    Row widened;
    for (auto it = store.overlay.fresh().begin(); indexed && it != store.overlay.fresh().end(); ++it) {
        const auto& [id, entry] = *it;
        if (!entry) continue;
        const Row& row = rows::pad_with_defaults(*entry, store.defaults, widened);
        if (auto key = store.primary_key_of(row)) store.pk.insert(*key, id);
        for (UniqueIndex& u : store.uniques) {
            if (u.column < row.size() && !row[u.column].is_null()) u.values.insert_or_assign(row[u.column], id);
        }
        for (auto& [name, idx] : store.secondary) idx.keys[IndexKey::from_row(idx.positions, row)].add(id);
    }
    ++store.change_counter;
}

}  // namespace

SqlResult<void> SqlDatabase::checkpoint_beside_writers(bool only_when_due) {
    // One checkpoint at a time; a due one that finds another running leaves it to that one.
    std::unique_lock ck(checkpoint_mu, std::defer_lock);
    if (only_when_due) {
        if (!ck.try_lock()) return {};
    } else {
        ck.lock();
    }
    auto due = [&] {
        return state.checkpoint_bytes != 0 && state.wal.size() >= state.checkpoint_bytes && state.pinned.empty();
    };
    bool disk_first = false;
    {
        std::shared_lock lock(mu);
        if (only_when_due && !due()) return {};
        disk_first = state.disk_first;
    }
    // The next segment is made ready before any hold: creating and flushing it takes time. (The
    // log's folder and segment number change only under checkpoint_mu, which this holds.)
    SqlResult<Wal::Segment> seg = std::unexpected(SqlError::io("no segment"));
    if (disk_first) seg = state.wal.prepare_segment(sync->log_bytes.load(std::memory_order_relaxed));

    std::vector<TableImage> images;
    Catalog catalog;
    uint64_t n = 0, covered = 0;
    std::vector<Wal::SealedSegment> sealed_now;
    std::string active_now;
    {
        checkpoint::RetireAfterUnlock retired;  // closes after the lock guard below
        std::lock_guard lock(mu);
        if (only_when_due && !due()) {
            if (seg) (void)unlink_path(seg->path);
            return {};
        }
        bool beside = seg.has_value() && state.pinned.empty();
        for (const auto& [name, store] : state.stores) beside = beside && store.disk && !store.has_dropped;
        if (!beside) {
            // Pinned generations, dropped columns to compact, the memory layout: the whole
            // checkpoint under this hold.
            if (seg) (void)unlink_path(seg->path);
            return checkpoint(state, *sync, false, 0);
        }
        for (const auto& [name, store] : state.stores) {
            if (!is_valid_table_name(name)) {
                (void)unlink_path(seg->path);
                return std::unexpected(SqlError::corrupt("table name " + quoted_name(name) + " cannot name a file"));
            }
            for (const auto& [iname, idx] : store.secondary) {
                if (!is_valid_index_name(iname)) {
                    (void)unlink_path(seg->path);
                    return std::unexpected(
                        SqlError::corrupt("index name " + quoted_name(iname) + " cannot name a file"));
                }
            }
        }
        auto switched = state.wal.switch_to(std::move(*seg), *sync);
        if (!switched) {
            (void)unlink_path(seg->path);
            return std::unexpected(switched.error());
        }
        covered = std::max(*switched, state.wal_seq);
        n = state.generation;
        catalog = state.catalog;
        sealed_now = state.wal.sealed;
        active_now = state.wal.path;
        for (auto& [name, store] : state.stores) {
            TableImage t;
            t.name = name;
            t.carried = n > 0 && can_carry(store);
            t.incarnation = store.incarnation;
            t.shape = shape_of(store);
            t.store = image_of(store);
            images.push_back(std::move(t));
        }
    }

    const std::string prev = gen_dir(state.root, n);
    const std::string next = gen_dir(state.root, n + 1);
    auto written = [&]() -> SqlResult<void> {
        if (auto m = make_dirs(next); !m) return m;
        // Only a snapshot whose length the live generation records may be appended to.
        std::optional<snapshot_lengths::Lengths> recorded;
        if (n > 0) {
            auto l = snapshot_lengths::load(prev);
            if (!l) return std::unexpected(l.error());
            recorded = std::move(*l);
        }
        snapshot_lengths::Lengths lengths;
        for (TableImage& t : images) {
            // A table whose files cannot all be linked is written from its (unchanged) rows.
            if (t.carried && carry_files(prev, next, t.name, index_names(t.store))) {
                lengths[t.name] = t.store.snapshot->size();
                continue;
            }
            t.carried = false;
            if (checkpoint::can_append(t.store, snapshot_lengths::of(recorded, t.name))) {
                auto a = checkpoint::write_appended(prev, next, t.name, t.store);
                if (!a) return std::unexpected(a.error());
                if (*a) {
                    t.appended = **a;
                    lengths[t.name] = **a;
                    continue;
                }
            }
            auto w = checkpoint::can_merge(t.store) ? checkpoint::write_merged(next, t.name, t.store)
                                                    : write_table(next, t.name, t.store, t.store, nullptr);
            if (!w) return w;
            auto len = written_length(next, t.name);
            if (!len) return std::unexpected(len.error());
            lengths[t.name] = *len;
        }
        if (auto l = snapshot_lengths::save(next, lengths); !l) return l;
        if (auto c = Catalog::save(next, catalog); !c) return c;
        if (auto s = sync_dir(next); !s) return s;
        if (auto s = sync_dir(state.root); !s) return s;
        for (TableImage& t : images) {
            if (t.carried) continue;
            if (auto o = open_new_files(next, t); !o) return o;
        }
        return write_manifest(state.root, n + 1, covered);
    }();
    if (!written) {
        // The previous generation stays live, the log holds everything: the frozen layers join
        // their tables' fresh ones again.
        std::lock_guard lock(mu);
        if (manifest_generation_on_disk(state.root) == n + 1) {
            state.generation = n + 1;
            state.wal_seq = covered;
        }
        for (auto& [name, store] : state.stores) store.overlay.thaw();
        return written;
    }
    // Everything up to `covered` is in the generation MANIFEST names: the sealed segments go.
    Wal::Cleanup cleanup = state.wal.remove_sealed_files(sealed_now, active_now);
    {
        checkpoint::RetireAfterUnlock retired;  // closes after the lock guard below
        std::lock_guard lock(mu);
        state.generation = n + 1;
        state.wal_seq = covered;
        state.wal.sealed = std::move(cleanup.remaining);
        state.wal.path = std::move(cleanup.active);
        state.wal.drop_marker();
        sync->log_bytes.store(state.wal.size(), std::memory_order_relaxed);
        for (TableImage& t : images) {
            auto it = state.stores.find(t.name);
            if (it == state.stores.end()) continue;
            TableStore& store = it->second;
            if (t.carried || store.incarnation != t.incarnation || shape_of(store) != t.shape) {
                // Carried: its open files are the new generation's (linked), nothing to move.
                // Changed meanwhile (ALTER, an index, dropped and made again): it stays on the
                // files it has, with its frozen rows back in its overlay.
                store.overlay.thaw();
                continue;
            }
            install_image(t, store);
        }
        if (!state.pinned.contains(n)) remove_old_generations(state.root, n, state.pinned);
        WalSync::raise(sync->durable_lsn, covered);
        // Images (and the frozen layers they share) are freed after the hold.
        checkpoint::retire(std::move(images));
    }
    return {};
}

SqlResult<void> SqlDatabase::checkpoint_now() { return checkpoint_beside_writers(false); }

uint64_t SqlDatabase::default_fold_limit() {
    std::shared_lock lock(mu);
    uint64_t rows = 0;
    for (const auto& [name, store] : state.stores) rows += store.live_rows();
    return std::max<uint64_t>(rows / 24, 50000);
}

// ---- open ------------------------------------------------------------------------------------

namespace {

struct LogSegment {
    std::string path;
    WalScan scan;
};
struct LogSegments {
    std::vector<LogSegment> kept;  // in replay order; the last one takes new frames
    uint64_t highest = 0;          // highest LSN of any good frame kept
    uint64_t next_segment = 1;
};

// live.wal, then seg.K.wal by K. A segment (not live.wal) without a good frame never took one
// (made ready for a switch that did not happen) or lost its first; one whose first LSN neither
// MANIFEST nor the segments before it reach follows a lost tail: it and every later segment are
// removed, as their frames were never acknowledged.
SqlResult<LogSegments> scan_log_segments(const std::string& wal_dir, uint64_t wal_seq) {
    LogSegments out;
    std::vector<std::pair<uint64_t, std::string>> files;  // (K, path); live.wal is K 0
    auto names = base::list_dir(wal_dir);
    if (!names) return std::unexpected(SqlError::io(names.error()));
    for (const std::string& n : *names) {
        if (n == "live.wal") {
            files.emplace_back(0, wal_dir + "/" + n);
        } else if (n.starts_with("seg.") && n.ends_with(".wal") && n.size() > 8) {
            auto k = base::parse_u64(std::string_view(n).substr(4, n.size() - 8));
            if (k && *k > 0) files.emplace_back(*k, wal_dir + "/" + n);
        }
    }
    std::sort(files.begin(), files.end());
    uint64_t reached = wal_seq;
    bool cut = false;
    for (const auto& [k, path] : files) {
        out.next_segment = std::max(out.next_segment, k + 1);
        if (!cut) {
            auto scan = Wal::scan(path, wal_seq);
            // A segment whose header never reached the disk took no frame either.
            if (!scan && k > 0 && scan.error().kind == SqlErrorKind::CorruptStorage) scan = WalScan{};
            if (!scan) return std::unexpected(scan.error());
            if (k == 0 || (scan->first_lsn && *scan->first_lsn <= reached)) {
                reached = std::max(reached, scan->highest_lsn);
                out.highest = std::max(out.highest, scan->highest_lsn);
                out.kept.push_back(LogSegment{path, std::move(*scan)});
                continue;
            }
            cut = scan->first_lsn.has_value();
        }
        if (auto u = unlink_path(path); !u) return std::unexpected(u.error());
    }
    return out;
}

SqlResult<TableStore> open_store(const std::string& dir, const Table& t, bool disk_first, bool must_exist,
                                 std::optional<uint64_t> length) {
    TableStore store = TableStore::create(t, disk_first);
    const uint64_t columns = t.columns.size();
    auto raise = [&](uint64_t id, const Row& row) {
        if (id >= store.next_row_id) store.next_row_id = id == UINT64_MAX ? UINT64_MAX : id + 1;
        if (store.auto_increment_column && *store.auto_increment_column < row.size()) {
            const Value& v = row[*store.auto_increment_column];
            if (v.kind() == Value::Kind::Int && v.as_int() >= store.next_auto_increment) {
                store.next_auto_increment = v.as_int() == INT64_MAX ? INT64_MAX : v.as_int() + 1;
            }
        }
    };
    if (disk_first) {
        if (!store.primary_key_positions.empty()) {
            auto f = IndexFile::open(dir, t.name, "$pk");
            if (!f) return std::unexpected(f.error());
            store.pk_file = std::move(*f);
        }
        for (UniqueIndex& u : store.uniques) {
            auto f = IndexFile::open(dir, t.name, uq_name(u.column));
            if (!f) return std::unexpected(f.error());
            u.file = std::move(*f);
        }
        auto snap = SnapshotFile::open(dir, t.name, columns, length);
        if (!snap) return std::unexpected(snap.error());
        if (!*snap) {
            if (must_exist) return std::unexpected(SqlError::corrupt("snapshot of " + t.name + " is missing"));
            return store;
        }
        const SnapshotFile& s = **snap;
        // Only the columns the walk needs are built: the auto-increment column and the key and
        // unique columns whose index has no file. Every cell is still checked.
        std::vector<bool> mask(columns, false);
        if (store.auto_increment_column && *store.auto_increment_column < columns) mask[*store.auto_increment_column] = true;
        if (!store.pk_file) {
            for (size_t p : store.primary_key_positions) mask[p] = true;
        }
        for (const UniqueIndex& u : store.uniques) {
            if (!u.file && u.column < columns) mask[u.column] = true;
        }
        uint64_t off = SnapshotFile::kFirstRecord;
        Row row;
        for (uint64_t k = 0; k < s.record_count(); ++k) {
            uint64_t id = s.row_id_at(off);
            if (auto r = storage::decode_snapshot_row_projected(s, off, mask, row); !r) return std::unexpected(r.error());
            raise(id, row);
            if (!store.pk_file) {
                if (auto key = store.primary_key_of(row)) store.pk.insert(*key, id);
            }
            for (UniqueIndex& u : store.uniques) {
                if (!u.file && u.column < row.size() && !row[u.column].is_null()) {
                    u.values.insert_or_assign(row[u.column], id);
                }
            }
            off = s.next_offset(off);
        }
        store.install_snapshot(std::move(**snap));
        return store;
    }
    if (must_exist && !base::file_exists(dir + "/" + t.name + ".rdat")) {
        return std::unexpected(SqlError::corrupt("snapshot of " + t.name + " is missing"));
    }
    auto loaded = storage::load_snapshot_rows(dir, t.name, columns, length);
    if (!loaded) return std::unexpected(loaded.error());
    for (auto& [id, row] : *loaded) {
        raise(id, row);
        if (auto key = store.primary_key_of(row)) store.pk.insert(*key, id);
        for (UniqueIndex& u : store.uniques) {
            if (u.column < row.size() && !row[u.column].is_null()) u.values.insert_or_assign(row[u.column], id);
        }
        store.put_row(id, std::move(row));
    }
    return store;
}

}  // namespace

namespace {

// The folder's LOCK file held exclusively for the engine's life. Two engines on one folder would
// each replay and checkpoint the same log, and one's checkpoint would remove the log files the
// other still writes to: a second open is refused while the first engine lives.
SqlResult<UniqueFd> lock_folder(const std::string& root) {
    auto fd = open_file(root + "/LOCK", O_RDWR | O_CREAT);
    if (!fd) return std::unexpected(fd.error());
    while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::unexpected(SqlError::io("the database folder " + root + " is in use"));
        return std::unexpected(SqlError::from_errno(errno));
    }
    return fd;
}

}  // namespace

SqlResult<std::shared_ptr<SqlDatabase>> SqlDatabase::open(const std::string& root, const SqlOpenOptions& options) {
    if (auto m = make_dirs(root); !m) return std::unexpected(m.error());
    auto folder_lock = lock_folder(root);
    if (!folder_lock) return std::unexpected(folder_lock.error());
    Manifest manifest;
    bool has_manifest = false;
    if (auto text = base::read_file(root + "/MANIFEST")) {
        auto m = Manifest::from_json(*text);
        if (!m) return std::unexpected(m.error());
        manifest = *m;
        has_manifest = true;
    } else if (text.error().code != ENOENT) {
        return std::unexpected(SqlError::io(text.error()));
    }
    const std::string catalog_dir = gen_dir(root, manifest.generation);
    if (auto names = base::list_dir(root)) {
        for (const std::string& n : *names) {
            if (!n.starts_with("gen.")) continue;
            auto g = generation_of(n);
            if (g && has_manifest && *g == manifest.generation && manifest.generation != 0) continue;
            remove_tree(root + "/" + n);
        }
    }
    // With a manifest every piece of its generation must be there: reading a missing one as
    // empty would silently drop the tables it held.
    if (has_manifest && manifest.generation != 0) {
        if (!base::file_exists(catalog_dir)) {
            return std::unexpected(SqlError::corrupt("generation directory gen." + std::to_string(manifest.generation) +
                                                     " named by MANIFEST is missing"));
        }
        if (!base::file_exists(catalog_dir + "/catalog.json")) {
            return std::unexpected(SqlError::corrupt("catalog.json of gen." + std::to_string(manifest.generation) +
                                                     " is missing"));
        }
    }
    auto catalog = Catalog::load(root, catalog_dir);
    if (!catalog) return std::unexpected(catalog.error());
    auto lengths = snapshot_lengths::load(catalog_dir);
    if (!lengths) return std::unexpected(lengths.error());

    auto db = std::make_shared<SqlDatabase>();
    db->folder_lock = std::move(*folder_lock);
    DbState& st = db->state;
    st.root = root;
    st.generation = manifest.generation;
    st.wal_seq = manifest.wal_seq;
    st.checkpoint_bytes = options.checkpoint_bytes;
    st.disk_first = options.disk_first;
    st.catalog = std::move(*catalog);
    Catalog::note_change();
    for (const auto& [name, table] : st.catalog.tables) {
        if (!is_valid_table_name(name) || name != table.name) {
            return std::unexpected(SqlError::corrupt("catalog table name " + quoted_name(name) + " cannot name a file"));
        }
        auto store = open_store(catalog_dir, table, options.disk_first, has_manifest && manifest.generation != 0,
                                snapshot_lengths::of(*lengths, name));
        if (!store) return std::unexpected(store.error());
        st.stores.emplace(name, std::move(*store));
    }
    for (const auto& [name, def] : st.catalog.indexes) {
        auto s = st.stores.find(def.table);
        if (s == st.stores.end() || s->second.secondary.contains(name)) continue;
        if (!is_valid_index_name(name)) continue;
        if (!s->second.register_index(name, def.columns)) continue;
        if (options.disk_first) {
            auto f = IndexFile::open(catalog_dir, def.table, name);
            if (f && *f) s->second.secondary[name].file = std::move(**f);
        }
    }

    const std::string wal_dir = root + "/wal";
    if (auto m = make_dirs(wal_dir); !m) return std::unexpected(m.error());
    auto segments = scan_log_segments(wal_dir, manifest.wal_seq);
    if (!segments) return std::unexpected(segments.error());
    const std::string wal_path = segments->kept.empty() ? Wal::live_path(wal_dir) : segments->kept.back().path;
    static const WalScan kNoLog;
    auto opened = Wal::open(wal_path, segments->kept.empty() ? kNoLog : segments->kept.back().scan, manifest.wal_seq);
    if (!opened) return std::unexpected(opened.error());
    st.wal = std::move(opened->wal);
    db->sync = std::move(opened->sync);
    st.wal.next_lsn = std::max(st.wal.next_lsn, segments->highest + 1);
    st.wal.last_written = st.wal.next_lsn - 1;
    db->sync->durable_lsn = db->sync->written_lsn = st.wal.next_lsn - 1;
    db->sync->log_bytes = st.wal.size();
    st.wal.next_segment = segments->next_segment;
    for (size_t k = 0; k + 1 < segments->kept.size(); ++k) {
        const LogSegment& seg = segments->kept[k];
        // A killed process leaves its writes in the page cache only: flush them before new
        // frames follow.
        if (auto f = open_file(seg.path, O_RDONLY); !f || !sync_fd(f->get())) {
            return std::unexpected(SqlError::io("cannot flush log segment " + seg.path));
        }
        st.wal.sealed.push_back(Wal::SealedSegment{seg.path, seg.scan.valid_end});
    }
    // A new log file must survive a crash along with its directory entry, and dropped segments
    // must stay gone.
    if (auto s = sync_dir(wal_dir); !s) return std::unexpected(s.error());
    db->idle_limit_ms = base::engine_config::tx_max_idle_secs();
    db->lock_timeout = std::chrono::milliseconds(options.lock_timeout_ms);

    uint64_t fold_limit = options.replay_fold_ops ? *options.replay_fold_ops : db->default_fold_limit();
    bool folding = options.disk_first && options.checkpoint_bytes != 0 && fold_limit != 0;
    const uint64_t tail_at_open = st.wal.size();
    {
        std::lock_guard lock(db->mu);
        uint64_t ops = 0;
        // Segments in order, each frame once: a segment's first frame repeats an LSN of the one
        // before it.
        uint64_t applied = manifest.wal_seq;
        for (LogSegment& seg : segments->kept) {
            for (const WalFrameRef& f : seg.scan.frames) {
                if (f.lsn <= applied) continue;
                auto payload = Wal::read_payload(seg.scan.replay_fd.get(), f);
                if (!payload) return std::unexpected(payload.error());
                auto rec = WalRecord::read_payload(*payload);
                if (!rec) return std::unexpected(SqlError::serialization(rec.error().text()));
                const size_t op_count = rec->op_count();
                apply_wal_record(st.catalog, st.stores, std::move(*rec), st.disk_first);
                applied = f.lsn;
                ops += op_count;
                if (folding && ops >= fold_limit) {
                    // A fold that fails may leave memory apart from the files it switched to:
                    // the open fails, and the next one replays from what is on disk.
                    if (auto c = checkpoint(st, *db->sync, true, f.lsn); !c) return std::unexpected(c.error());
                    ops = 0;
                }
            }
            seg.scan.replay_fd.reset();
        }
    }
    if (folding && tail_at_open > options.checkpoint_bytes / 8) {
        if (auto c = db->checkpoint_now(); !c) return std::unexpected(c.error());
    }
    return db;
}

}  // namespace sql
