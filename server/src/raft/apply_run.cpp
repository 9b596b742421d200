#include "server/src/raft/apply_run.h"

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "doc/engine/database_manager.h"
#include "doc/engine/engine.h"
#include "doc/index/index_persist.h"

namespace raft {

namespace {

using base::Document;

// A command that can join an insert group: the engine it writes to and its Insert or InsertMany
// request (the inner one of a Scoped request).
struct PlainInsert {
    std::shared_ptr<tavri::Engine> engine;
    const TavriRequest* insert = nullptr;
};

// Whether inserts into `collection` of `engine` can share a transaction with others: its commit
// cannot then fail for one entry alone. A unique index could refuse one document at commit and
// take the whole transaction with it, so such collections are written entry by entry.
bool shareable(tavri::Engine& engine, const std::string& collection) {
    if (collection.empty() || collection.front() == '_') return false;
    auto indexes = engine.list_indexes(collection);
    if (!indexes) return false;
    for (const auto& info : *indexes)
        if (info.unique || info.index_type == "unique") return false;
    return true;
}

class PlainInsertFinder {
  public:
    PlainInsertFinder(tavri::Engine& default_engine, tavri::DatabaseManager* manager)
        : default_(&default_engine, [](tavri::Engine*) {}), manager_(manager) {}

    std::optional<PlainInsert> find(const TavriRequest& r) {
        std::shared_ptr<tavri::Engine> engine = default_;
        const TavriRequest* insert = &r;
        if (r.kind == RequestKind::Scoped) {
            if (!manager_ || !r.inner.has_value()) return std::nullopt;
            insert = &*r.inner;
            auto target = manager_->get_or_open(r.db);
            if (!target) return std::nullopt;
            engine = *target;
        }
        if (insert->kind == RequestKind::Insert) {
            if (!insert->document.is_object()) return std::nullopt;
        } else if (insert->kind == RequestKind::InsertMany) {
            for (const auto& d : insert->documents)
                if (!d.is_object()) return std::nullopt;
        } else {
            return std::nullopt;
        }
        auto key = std::make_pair(engine.get(), insert->collection);
        auto it = shareable_.find(key);
        if (it == shareable_.end()) it = shareable_.emplace(key, shareable(*engine, insert->collection)).first;
        if (!it->second) return std::nullopt;
        return PlainInsert{std::move(engine), insert};
    }

    // After any other command the indexes may have changed.
    void forget() { shareable_.clear(); }

  private:
    std::shared_ptr<tavri::Engine> default_;
    tavri::DatabaseManager* manager_;
    std::map<std::pair<tavri::Engine*, std::string>, bool> shareable_;
};

// Consecutive plain inserts into one engine, committed as one transaction with one marker.
class InsertGroup {
  public:
    explicit InsertGroup(std::shared_ptr<tavri::Engine> engine) : engine_(std::move(engine)) {}

    tavri::Engine* engine() const { return engine_.get(); }

    void add(size_t slot, uint64_t index, const TavriRequest* insert) { members_.push_back({slot, index, insert}); }

    // Commits the group and fills in each member's answer in `out`. When the engine could not
    // take the group on this node's own account (its storage), nothing of it is committed and
    // the slot of its first member not yet held is returned: that one and those after it must
    // run again.
    std::optional<size_t> commit(std::vector<ApplyResponse>& out) {
        tavri::Engine& e = *engine_;
        // Entries at or below the marker reached the engine before a crash: they are not run again.
        auto marks = read_applied_marks(e);
        auto marker = marks.index;
        std::set<std::string> inserted;
        for (const auto& m : members_)
            if (!marker || *marker < m.index) inserted.insert(m.insert->collection);
        auto held_back = [&](const std::string& why) -> std::optional<size_t> {
            std::optional<size_t> first;
            for (const auto& m : members_) {
                if (marker && *marker >= m.index) {
                    out[m.slot] = ApplyResponse::success(Document());
                } else {
                    out[m.slot] = ApplyResponse::local_failure(why);
                    if (!first) first = m.slot;
                }
            }
            return first;
        };
        // The group's collections exist, so settling their counters fails only on the storage.
        if (auto s = settle_next_ids(e, marks, inserted); !s) return held_back(s.error());
        uint64_t tx = e.begin_transaction();
        InsertExpiries expiries;
        uint64_t added = 0;  // documents buffered so far, counted against the document limit
        std::vector<std::pair<uint64_t, std::string>> marked;  // the members that leave a marker
        std::vector<std::pair<size_t, Document>> answers;
        std::optional<tavri::EngineError> broken;
        for (const auto& m : members_) {
            if (marker && *marker >= m.index) {
                out[m.slot] = ApplyResponse::success(Document());
                continue;
            }
            const TavriRequest& r = *m.insert;
            bool single = r.kind == RequestKind::Insert;
            if (!single && r.documents.empty()) {
                marked.emplace_back(m.index, r.collection);
                answers.emplace_back(m.slot, Document(base::Array()));
                continue;
            }
            uint64_t n = single ? 1 : r.documents.size();
            // Alone, the entry would be checked against what the entries before it left.
            if (auto l = e.check_document_limit(r.collection, added + n); !l) {
                out[m.slot] = ApplyResponse::failure(l.error().message());
                continue;
            }
            base::Array ids;
            auto insert = [&](const Document& d) {
                auto id = e.tx_insert(tx, r.collection, d);
                if (!id) {
                    broken = id.error();
                } else {
                    ids.push_back(Document::unsigned_integer(*id));
                    expiries.inserted(r, r.collection, *id, d);
                }
                return id.has_value();
            };
            if (single) {
                insert(r.document);
            } else {
                for (const auto& d : r.documents)
                    if (!insert(d)) break;
            }
            // The collections of a group exist and the transaction is open, so buffering does not
            // fail; should it, no part of the group is committed and every member says why.
            if (broken) break;
            marked.emplace_back(m.index, r.collection);
            added += n;
            if (single) {
                base::Object o;
                o.push_back_unchecked("id", ids.front());
                answers.emplace_back(m.slot, Document(std::move(o)));
            } else {
                answers.emplace_back(m.slot, Document(std::move(ids)));
            }
        }
        std::optional<std::string> unmarked;
        if (!broken && !marked.empty())
            if (auto b = buffer_run_marks(e, tx, marks, marked); !b) unmarked = b.error();
        if (!broken && !unmarked && marked.empty()) {
            (void)e.take_transaction(tx);
            return std::nullopt;
        }
        if (broken || unmarked) {
            (void)e.take_transaction(tx);
        } else if (auto c = e.commit_transaction(tx, tavri::Engine::CommitDurability::Deferred); !c) {
            broken = c.error();
        }
        if (unmarked) return held_back(*unmarked);
        if (broken) {
            if (broken->kind() == tavri::EngineError::Kind::Io) return held_back(broken->message());
            for (const auto& m : members_)
                if (!marker || *marker < m.index) out[m.slot] = ApplyResponse::failure(broken->message());
            return std::nullopt;
        }
        expiries.schedule(e);
        for (auto& [slot, value] : answers) out[slot] = ApplyResponse::success(std::move(value));
        return std::nullopt;
    }

    size_t last_slot() const { return members_.back().slot; }

  private:
    struct Member {
        size_t slot;
        uint64_t index;
        const TavriRequest* insert;
    };
    std::shared_ptr<tavri::Engine> engine_;
    std::vector<Member> members_;
};

RaftLogId log_id_at(LogStore& store, uint64_t index) {
    return store.log_id_at(index).value_or(RaftLogId{{0, 0}, index});
}

StoreResult record_applied(LogStore& store, uint64_t index) { return store.set_applied(log_id_at(store, index), std::nullopt); }

}  // namespace

RunResult apply_run(LogStore& store, tavri::Engine& engine, tavri::DatabaseManager* manager,
                    const std::vector<CommittedCommand>& run, tavri::server::LockedUserStore* users, bool write_tail) {
    RunResult result;
    std::vector<ApplyResponse>& out = result.responses;
    out.resize(run.size());
    std::vector<std::optional<TavriRequest>> requests(run.size());  // the groups point into it
    auto applied = store.applied_status().last_applied_log;
    PlainInsertFinder finder(engine, manager);
    std::optional<InsertGroup> group;
    // The last entry run whose index is not yet written as applied; always before the group.
    std::optional<size_t> unrecorded;
    // Stops the run at `from`: this node could not apply that entry on its own account, so
    // neither it nor any entry after it may count as applied here.
    auto hold = [&](size_t from, const std::string& why) {
        result.held_from = from;
        for (size_t k = from + 1; k < run.size(); ++k)
            out[k] = ApplyResponse::local_failure("not applied on this node yet: an earlier entry could not be: " + why);
        if (!out[from].local) out[from] = ApplyResponse::local_failure(why);
    };
    auto flush = [&] {
        if (!group) return true;
        auto held = group->commit(out);
        size_t last = group->last_slot();
        group.reset();
        if (held) {
            hold(*held, out[*held].error);
            return false;
        }
        unrecorded = last;
        return true;
    };
    // Makes the run's deferred writes durable. On failure the entries from `from` on are held:
    // the engines can no longer keep what they apply.
    auto durable = [&](size_t from) {
        auto d = make_engines_durable(engine, manager);
        if (d) return true;
        hold(from, d.error());
        return false;
    };
    for (size_t i = 0; i < run.size() && !result.held_from; ++i) {
        const CommittedCommand& c = run[i];
        // Entries at or below the saved applied index are not run again.
        if (applied && applied->index >= c.index) {
            out[i] = ApplyResponse::success(Document());
            continue;
        }
        auto parsed = TavriRequest::from_json_text(c.text);
        if (!parsed) {
            if (!flush()) break;
            out[i] = ApplyResponse::failure(parsed.error());
            unrecorded = i;  // no effects: run again it fails again
            continue;
        }
        requests[i] = std::move(*parsed);
        const TavriRequest& r = *requests[i];
        if (auto plain = finder.find(r)) {
            if (group && group->engine() != plain->engine.get() && !flush()) break;
            if (!group) group.emplace(std::move(plain->engine));
            group->add(i, c.index, plain->insert);
            continue;
        }
        if (!flush()) break;
        finder.forget();
        bool guarded = marker_guarded(r);
        // Not guarded by a marker, the entry's index is written right after it; the deferred
        // writes before it must be durable first, or the file would name entries a crash can
        // still take from the engines.
        if (!guarded && !durable(i)) break;
        out[i] = apply_entry(engine, manager, c.index, r, users);
        if (out[i].local) {
            hold(i, out[i].error);
            break;
        }
        unrecorded = i;
        if (guarded) continue;
        // Run again after a crash it would repeat, so its index is written now and a replay
        // repeats at most this one entry.
        unrecorded.reset();
        if (auto s = record_applied(store, c.index); !s) out[i] = ApplyResponse::failure(s.error());
    }
    if (!result.held_from) flush();
    if (!unrecorded) return result;
    store.note_applied(log_id_at(store, run[*unrecorded].index));
    if (!write_tail) return result;
    if (auto d = make_engines_durable(engine, manager); !d) {
        std::fprintf(stderr, "raft: %s\n", d.error().c_str());
    } else if (auto s = store.persist_applied(); !s) {
        std::fprintf(stderr, "raft: %s\n", s.error().c_str());
    }
    return result;
}

}  // namespace raft
