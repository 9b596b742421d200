/*
 * Writes an SQL engine out as a stream of log records and rebuilds an engine from such a stream.
 * The dump holds the engine's lock in shared mode while it sends the database name, the batched
 * catalog and row records and then the sequences to the sink. Restore takes them back one at a
 * time and keeps the engine opened by the name record until the next name or finish. Order carries
 * meaning: the name record selects and empties the engine, so SQL records and sequences are
 * refused before it.
 */
#include "server/src/raft/sql_snapshot.h"

#include <mutex>
#include <shared_mutex>

#include "base/json.h"
#include "server/src/engines/sql_engines.h"
#include "sql/src/db/database.h"
#include "sql/src/db/log_records.h"

namespace raft::sql_snapshot {

namespace {

using base::Document;
using sql::WalRecord;

template <typename T>
using Res = std::expected<T, std::string>;

constexpr const char* kDatabaseKey = "sql_database";
constexpr const char* kRecordsKey = "sql";
constexpr const char* kSequencesKey = "sql_sequences";

// Collects records into lines of kRecordsPerLine.
class LineWriter {
  public:
    LineWriter(RecordSink& out, const std::string& name) : out_(out), name_(name) {}

    // Flushes by itself only when a line is full: of 1,000 records, 512 go out at once and 488
    // wait, so the caller must end with flush.
    Res<void> add_record(const WalRecord& r) {
        auto v = r.to_json_value();
        if (!v) return std::unexpected("SQL database " + name_ + ": " + v.error());
        pending_.push_back(std::move(*v));
        if (pending_.size() >= kRecordsPerLine) return flush();
        return {};
    }

    Res<void> flush() {
        if (pending_.empty()) return {};
        base::Array lines = std::move(pending_);
        // A moved-from array is not relied on to be empty, so the next line starts from a fresh
        // one.
        pending_ = base::Array();
        return raft::add_record(out_, kRecordsKey, Document(std::move(lines)));
    }

  private:
    RecordSink& out_;
    // Held by reference, like the sink: both must outlive the writer.
    const std::string& name_;
    base::Array pending_;
};

// Lets the scan callback stop with an SqlError; dump_engine then returns the original text, so the
// kind chosen here is not seen.
sql::SqlError failed(std::string text) { return sql::SqlError::make(sql::SqlErrorKind::Unsupported, std::move(text)); }

}  // namespace

Res<void> dump_engine(sql::SqlDatabase& db, const std::string& name, RecordSink& out) {
    if (auto r = add_record(out, kDatabaseKey, Document(name)); !r) return r;
    LineWriter lines(out, name);
    // One consistent picture: the apply thread, which runs this, is the only writer of replicated
    // rows, and the mutex keeps the node's local schema commands out meanwhile.
    std::shared_lock lock(db.mu);
    const sql::DbState& st = db.state;
    for (const auto& [table, def] : st.catalog.tables) {
        // The definition goes ahead of the rows, so that a replay finds the table when the first
        // insert arrives.
        if (auto r = lines.add_record(WalRecord::create_table(def)); !r) return r;
        auto s = st.stores.find(table);
        // A table without a store still keeps its definition in the snapshot, just without rows.
        if (s == st.stores.end()) continue;
        Res<void> added;
        auto scanned = s->second.scan_with_callback([&](uint64_t id, const sql::Row& row) -> sql::SqlResult<sql::ScanStep> {
            added = lines.add_record(WalRecord::insert(table, id, row));
            if (!added) return std::unexpected(failed(added.error()));
            return sql::ScanStep::Continue;
        });
        // Checked before scanned: a failed add also fails the scan, and its own message is the one
        // to report.
        if (!added) return added;
        if (!scanned) return std::unexpected("SQL table " + table + ": " + scanned.error().message());
    }
    for (const auto& [index, def] : st.catalog.indexes)
        if (auto r = lines.add_record(WalRecord::create_index(def)); !r) return r;
    for (const auto& [view, text] : st.catalog.views)
        if (auto r = lines.add_record(WalRecord::create_view(view, text)); !r) return r;
    for (const auto& [proc, def] : st.catalog.procedures)
        if (auto r = lines.add_record(WalRecord::create_procedure(proc, def)); !r) return r;
    // Up to 511 records may still wait here; they must reach the sink before the sequences record,
    // which ends the database.
    if (auto r = lines.flush(); !r) return r;
    // Each sequence becomes a pair, so one with next 41 and increment 5 is stored as [41, 5]. The
    // record is written even without sequences, so that a restore clears those the engine had.
    base::Object seqs;
    for (const auto& [seq, def] : st.catalog.sequences) {
        base::Array pair;
        pair.push_back(Document::integer(def.next));
        pair.push_back(Document::integer(def.increment));
        seqs.push_back_unchecked(seq, Document(std::move(pair)));
    }
    return add_record(out, kSequencesKey, Document(std::move(seqs)));
}

Res<void> dump(const std::string& db, RecordSink& out) {
    // The default database serves as the probe. Once it opens, a failure to open db is an error,
    // so that database is not silently left out.
    if (!tavri::server::sql_bridge::engine_for("tavri")) return {};  // the SQL engine is off
    auto engine = tavri::server::sql_bridge::engine_for(db);
    if (!engine) return std::unexpected(engine.error());
    return dump_engine(**engine, db, out);
}

bool Restore::owns(std::string_view key) { return key == kDatabaseKey || key == kRecordsKey || key == kSequencesKey; }

Res<void> Restore::record(std::string_view key, Document value) {
    if (key == kDatabaseKey) {
        // Databases follow one another in the stream, so the previous engine gets its checkpoint
        // before db_ is replaced.
        if (auto r = finish(); !r) return r;
        if (!value.is_string()) return std::unexpected(std::string("malformed SQL database record"));
        auto engine = engine_for ? engine_for(value.as_string()) : tavri::server::sql_bridge::engine_for(value.as_string());
        if (!engine) return std::unexpected(engine.error());
        db_ = *engine;
        // Everything the engine holds goes first, in one batch.
        auto cleared = db_->commit_checked([](sql::DbState& st) -> sql::SqlResult<std::optional<WalRecord>> {
            // Views, procedures and indexes are dropped ahead of the tables they may refer to.
            // Sequences are not dropped here: the sequences record replaces them as a whole.
            std::vector<WalRecord> drops;
            for (const auto& [name, sql] : st.catalog.views) drops.push_back(WalRecord::drop_view(name));
            for (const auto& [name, def] : st.catalog.procedures) drops.push_back(WalRecord::drop_procedure(name));
            for (const auto& [name, def] : st.catalog.indexes) drops.push_back(WalRecord::drop_index(name));
            for (const auto& [name, def] : st.catalog.tables) drops.push_back(WalRecord::drop_table(name));
            // An engine that is already empty yields no record instead of an empty batch.
            if (drops.empty()) return std::optional<WalRecord>();
            return std::optional<WalRecord>(WalRecord::batch(std::move(drops)));
        });
        if (!cleared) return std::unexpected("empty SQL database " + value.as_string() + ": " + cleared.error().message());
        return {};
    }
    if (!db_) return std::unexpected(std::string("an SQL record outside an SQL database"));
    // Any key other than this one and the database key is handled as sequences below, so callers
    // filter with owns first.
    if (key == kRecordsKey) {
        auto records = sql::sql_wal::wal_records_from_json(std::move(value));
        if (!records) return std::unexpected("SQL snapshot records: " + records.error());
        if (records->empty()) return {};
        // Each line is appended as one batch, so a failure part-way through a snapshot leaves the
        // earlier lines in the engine; a new run starts by emptying it.
        auto appended = db_->append_durable(WalRecord::batch(std::move(*records)));
        if (!appended) return std::unexpected("SQL snapshot records: " + appended.error().message());
        return {};
    }
    // The sequences.
    if (!value.is_object()) return std::unexpected(std::string("malformed SQL sequences record"));
    // Built completely before the engine is touched, so one malformed pair leaves all its
    // sequences as they were.
    std::map<std::string, sql::SequenceDef> seqs;
    for (const auto& [name, pair] : value.as_object().members()) {
        if (!pair.is_array() || pair.as_array().size() != 2) return std::unexpected("malformed sequence " + name);
        auto next = pair.as_array()[0].as_i64();
        auto step = pair.as_array()[1].as_i64();
        if (!next || !step) return std::unexpected("malformed sequence " + name);
        seqs.emplace(name, sql::SequenceDef{*next, *step});
    }
    // Exclusive, unlike the dump's shared lock. The save comes before the swap in memory, so when
    // it fails the catalog keeps its old sequences.
    std::lock_guard lock(db_->mu);
    if (auto saved = sql::Catalog::save_sequences(db_->state.root, seqs); !saved)
        return std::unexpected("SQL sequences: " + saved.error().message());
    db_->state.catalog.sequences = std::move(seqs);
    return {};
}

// Can be called repeatedly: without an open database it does nothing. Afterwards, records are
// refused until the next database record.
Res<void> Restore::finish() {
    if (db_) db_->auto_checkpoint();
    db_.reset();
    return {};
}

}  // namespace raft::sql_snapshot
