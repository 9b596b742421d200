// The uniqueness re-check of a list of row writes about to be logged as one batch (COMMIT and
// the auto-commit UPDATE writer): every PRIMARY KEY and UNIQUE value is tested against the rows
// committed now, which include those committed by others meanwhile, and against the earlier
// writes of the same list. Runs under the database mutex and changes nothing.
#include <unordered_map>
#include <unordered_set>

#include "sql/src/db/database.h"
#include "sql/src/storage/rows.h"

namespace sql {

namespace {

// The claims that one constraint has gathered so far from the list, indexed both ways. by_key
// finds who holds a value, and by_row finds the value a row holds so that it can be given up. Each
// row id listed in by_key has its entry in by_row, and release and claim change the two together.
struct RecheckConstraint {
    bool primary = false;
    size_t unique_index = 0;
    std::vector<size_t> positions;
    // The keys claimed by earlier records of the list. Several rows may claim keys that are
    // order-equal but structurally different (UNIQUE DECIMAL 1.0 and 1.00), so an entry keeps
    // every claimer.
    std::map<IndexKey, std::vector<uint64_t>, IndexKeyLess> by_key;
    std::unordered_map<uint64_t, IndexKey> by_row;

    // PRIMARY KEY compares by order, UNIQUE structurally.
    bool same_key(const IndexKey& a, const IndexKey& b) const {
        // For the DECIMAL pair 1.0 and 1.00 this is a match under PRIMARY KEY but not under
        // UNIQUE. A UNIQUE constraint here covers one column, so keys of any other length never
        // match.
        if (primary) return a.equals(b);
        return a.size() == 1 && b.size() == 1 && structurally_equal(a[0], b[0]);
    }

    // Gives up the key the row claimed earlier in the list, and does nothing if it claimed none.
    // by_row is erased last because its entry supplies the key for the by_key lookup.
    void release(uint64_t row) {
        auto it = by_row.find(row);
        if (it == by_row.end()) return;
        auto k = by_key.find(it->second);
        if (k != by_key.end()) {
            std::erase(k->second, row);
            if (k->second.empty()) by_key.erase(k);
        }
        by_row.erase(it);
    }

    bool claimed_by_other(const IndexKey& key, uint64_t row) const {
        auto k = by_key.find(key);
        if (k == by_key.end()) return false;
        // The map lookup finds order-equal keys, which is too coarse for UNIQUE, so each claimer's
        // own key is compared again. The row itself is passed over, since writing it twice with
        // one key is no conflict.
        for (uint64_t other : k->second) {
            if (other != row && same_key(by_row.at(other), key)) return true;
        }
        return false;
    }

    // The row must hold no claim when this runs: emplace leaves an existing by_row entry as it is,
    // and the two maps would then disagree. by_key takes its copy of the key before the key is
    // moved away.
    void claim(IndexKey key, uint64_t row) {
        by_key[key].push_back(row);
        by_row.emplace(row, std::move(key));
    }
};

// What the check knows of one table: its committed rows, the claims per constraint, and in
// `written` the ids of rows the list has already inserted, updated or deleted. For those ids the
// committed key is out of date. The store is borrowed and must outlive this object.
struct RecheckTable {
    const TableStore* store = nullptr;
    std::vector<RecheckConstraint> constraints;
    std::unordered_set<uint64_t> written;

    static RecheckTable for_store(const TableStore& store) {
        RecheckTable t;
        t.store = &store;
        if (!store.primary_key_positions.empty()) {
            RecheckConstraint c;
            c.primary = true;
            c.positions = store.primary_key_positions;
            t.constraints.push_back(std::move(c));
        }
        // unique_index remembers the place in store.uniques, because the position in `constraints`
        // is shifted by one when there is a primary key.
        for (size_t i = 0; i < store.uniques.size(); ++i) {
            RecheckConstraint c;
            c.unique_index = i;
            c.positions = {store.uniques[i].column};
            t.constraints.push_back(std::move(c));
        }
        return t;
    }
};

SqlError conflict(const RecheckConstraint& c, const Row& cells, const std::string& table) {
    return SqlError::make(SqlErrorKind::DuplicateKey,
                          std::string(c.primary ? "PRIMARY KEY" : "UNIQUE") + " value " + render_key(c.positions, cells) +
                              " already exists in " + table +
                              " (committed by another writer while this transaction was open)");
}

}  // namespace

// Replays the records in order and returns the first conflict found. Each inserted row is tested
// against the committed store and then against the claims of earlier records, and it claims its
// own keys once it has passed every constraint.
SqlResult<void> SqlDatabase::recheck_unique(const std::map<std::string, TableStore>& stores,
                                            std::span<const WalRecord> records) {
    // Names the list has created or dropped. The committed store under such a name does not
    // describe the table the later records write to, so those records are not checked against it.
    std::set<std::string, std::less<>> skipped;
    std::map<std::string, RecheckTable, std::less<>> tables;
    auto table_for = [&](const std::string& name) -> RecheckTable* {
        if (skipped.contains(name)) return nullptr;
        auto it = tables.find(name);
        if (it != tables.end()) return &it->second;
        auto s = stores.find(name);
        if (s == stores.end()) return nullptr;
        return &tables.emplace(name, RecheckTable::for_store(s->second)).first->second;
    };

    for (const WalRecord& rec : records) {
        switch (rec.kind) {
            case WalRecord::Kind::CreateTable: skipped.insert(rec.table().name); break;
            case WalRecord::Kind::DropTable:
                skipped.insert(rec.name());
                // The claims made before the drop go with the table.
                tables.erase(rec.name());
                break;
            case WalRecord::Kind::Delete: {
                const auto& d = rec.delete_row();
                RecheckTable* t = table_for(d.table);
                if (!t) break;
                // Both steps free the key: `written` discounts the committed copy, and release
                // drops a claim made earlier in the list.
                t->written.insert(d.row_id);
                for (RecheckConstraint& c : t->constraints) c.release(d.row_id);
                break;
            }
            case WalRecord::Kind::Insert: {
                const auto& ins = rec.insert_row();
                RecheckTable* t = table_for(ins.table);
                if (!t) break;
                const TableStore& store = *t->store;
                const size_t width = store.definition.columns.size();
                if (ins.cells.size() > width) break;
                // A row written before a concurrent ADD COLUMN is short: it is checked as it will
                // read once applied, widened with the new columns' defaults.
                Row widened;
                const Row& cells = rows::pad_with_defaults(ins.cells, store.defaults, widened);
                if (cells.size() != width) break;
                std::optional<Row> committed;
                if (!t->constraints.empty()) {
                    // An absent row or a failed read leaves `committed` empty, and the key then
                    // goes through the full store lookup.
                    if (auto r = store.get_row(ins.row_id); r && *r) committed = std::move(**r);
                }
                std::vector<IndexKey> keys(t->constraints.size());
                for (size_t ci = 0; ci < t->constraints.size(); ++ci) {
                    const RecheckConstraint& c = t->constraints[ci];
                    // NULL never conflicts under UNIQUE. The slot in `keys` stays unfilled, so the
                    // claiming loop below has to make the same test.
                    if (!c.primary && cells[c.positions[0]].is_null()) continue;
                    keys[ci] = IndexKey::from_row(c.positions, cells);
                    const IndexKey& key = keys[ci];
                    bool keeps_own = false;
                    if (committed) {
                        IndexKey had = IndexKey::from_row(c.positions, *committed);
                        keeps_own = c.same_key(had, key);
                    }
                    if (!keeps_own) {
                        std::optional<uint64_t> holder =
                            c.primary ? store.find_primary_key(key)
                                      : store.find_unique(store.uniques[c.unique_index], key[0]);
                        // A holder already written by the list no longer counts with its committed
                        // key. If the list deletes row 7 with key 5 and then inserts row 9 with
                        // key 5, the store still reports row 7, but `written` contains it and row
                        // 9 passes.
                        if (holder && *holder != ins.row_id && !t->written.contains(*holder)) {
                            return std::unexpected(conflict(c, cells, store.definition.name));
                        }
                    }
                    // Needed even when the row keeps its committed key. If row 4 moves from key 5
                    // to 6, row 9 takes 5, and row 4 then returns to 5, this test finds row 9's
                    // claim.
                    if (c.claimed_by_other(key, ins.row_id)) {
                        return std::unexpected(conflict(c, cells, store.definition.name));
                    }
                }
                t->written.insert(ins.row_id);
                for (size_t ci = 0; ci < t->constraints.size(); ++ci) {
                    RecheckConstraint& c = t->constraints[ci];
                    // Comes before the NULL test so that a row changed to NULL still frees the
                    // value it claimed earlier.
                    c.release(ins.row_id);
                    if (!c.primary && cells[c.positions[0]].is_null()) continue;
                    c.claim(std::move(keys[ci]), ins.row_id);
                }
                break;
            }
            default: break;
        }
    }
    return {};
}

}  // namespace sql
