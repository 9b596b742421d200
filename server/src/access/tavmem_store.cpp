#include "server/src/access/tavmem_store.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <unordered_map>

#include "base/file.h"
#include "base/thread.h"
#include "doc/collection/btree_collection.h"
#include "doc/engine/engine.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/wal.h"

namespace tavri::server::access {

namespace {

constexpr int64_t kUnknownDocuments = INT64_MAX / 2;

// Layout::Pipelined: applied groups that may wait for the flushing thread while it flushes the one
// before. With one, everything queued while a flush runs goes in the next group, whole; more
// would cut it into smaller groups (an apply apiece) that the next flush covers all the same.
constexpr size_t kGroupsWaitingForTheFlush = 1;

// The documents this thread prepared and has not submitted yet, per collection (of any store: an
// excess only makes may_hold answer true where it might have said false). They count towards
// may_hold on this thread alone, the one that goes on to build the rest of their change; every
// other thread reaches their keys only once the change is submitted, where they are counted.
thread_local std::array<int64_t, std::size(kTavMemCollections)> t_unsubmitted{};

// The server's own acts (expiry, the start-up load) and an administrator pass every check; a
// caller without authentication on its road is taken as one.
bool is_server(const Caller& c) { return c.operator_setting && c.kind == Caller::Kind::Open; }

bool role_writes(const Caller& c) {
    if (c.is_admin()) return true;
    return c.kind == Caller::Kind::Account && c.role && *c.role == Role::ReadWrite;
}

// The place of one of the mirror's collections in kTavMemCollections (0 for another name).
size_t index_of(std::string_view collection) {
    for (size_t i = 0; i < std::size(kTavMemCollections); ++i)
        if (kTavMemCollections[i] == collection) return i;
    return 0;
}

}  // namespace

bool is_tavmem_collection(std::string_view name) {
    return std::find(std::begin(kTavMemCollections), std::end(kTavMemCollections), name) !=
           std::end(kTavMemCollections);
}

Caller tavmem_server_caller() {
    Caller c = Caller::open(Door::TavMem);
    c.operator_setting = true;
    return c;
}

Decision decide_tavmem(const Caller& caller, std::string_view collection, Operation op) {
    if (!is_tavmem_collection(collection))
        return refused(403, "access denied: the key mirror reaches only its own collections, not '" +
                       std::string(collection) + "'");
    switch (op) {
        case Operation::Insert:
        case Operation::Update:
        case Operation::Delete:
            if (is_server(caller) || role_writes(caller)) return Decision{};
            if (caller.kind == Caller::Kind::Anonymous) {
                Decision d = refused(403, "authentication required");
                d.status = 401;
                return d;
            }
            return refused(403, "access denied: this account may not write keys");
        case Operation::Drop:
            if (is_server(caller) || caller.is_admin()) return Decision{};
            return refused(403, "access denied: dropping the key mirror is an administrator's act");
        case Operation::Read:
        case Operation::Index:
            // Only the start-up load reads the collections whole and indexes them; a client's
            // read of a key is answered from memory.
            if (is_server(caller)) return Decision{};
            return refused(403, "access denied: the key mirror is read only by the server itself");
        case Operation::Alter:
        case Operation::Admin:
            break;
    }
    return refused(403, "access denied: " + std::string(operation_name(op)) + " on the key mirror");
}

TavMemStore::Layout TavMemStore::default_layout() {
    // On two CPUs or fewer a second store thread's wake-ups take the cores the loop threads need:
    // one thread that applies a group and then flushes it spends less per request at the same
    // MSET rate, and single-key writes run faster. On more, the flushing thread sleeps on the
    // device while the next group applies, and no group is handed from one thread to another.
    return base::usable_cpus() <= 2 ? Layout::Serial : Layout::Pipelined;
}

TavMemStore::TavMemStore(std::shared_ptr<Engine> engine, Layout layout) : engine_(std::move(engine)), layout_(layout) {
    // Until a collection is loaded, what it holds is unknown.
    for (auto& d : documents_) d.n.store(kUnknownDocuments);
}

std::atomic<int64_t>* TavMemStore::documents_of(std::string_view collection) {
    for (size_t i = 0; i < documents_.size(); ++i)
        if (kTavMemCollections[i] == collection) return &documents_[i].n;
    return nullptr;
}

bool TavMemStore::may_hold(std::string_view collection) const {
    for (size_t i = 0; i < documents_.size(); ++i)
        if (kTavMemCollections[i] == collection) return may_hold_at(i);
    return true;
}

bool TavMemStore::may_hold_at(size_t index) const {
    return t_unsubmitted[index] > 0 || documents_[index].n.load() > 0;
}

std::optional<std::string> TavMemStore::decide(const Caller& caller, Write::Kind kind, std::string_view collection,
                                               bool with_document) {
    if (kind == Write::Kind::Append && !with_document) return std::string("a logged change needs its document");
    // The operations the write needs the caller's rights for (at most two; no allocation, as
    // every key a command writes passes here).
    std::array<Operation, 2> ops{};
    size_t n_ops = 1;
    if (kind == Write::Kind::Drop) {
        ops[0] = Operation::Drop;
    } else if (kind == Write::Kind::Append) {
        ops[0] = Operation::Insert;
    } else if (with_document) {
        ops = {Operation::Insert, Operation::Delete};
        n_ops = 2;
    } else {
        ops[0] = Operation::Delete;
    }
    for (size_t i = 0; i < n_ops; ++i)
        if (auto d = decide_tavmem(caller, collection, ops[i]); d.refused()) return std::move(d.text);
    return std::nullopt;
}

TavMemStore::Result<TavMemStore::Write> TavMemStore::prepare(const Caller& caller, Write::Kind kind,
                                                             std::string_view collection, std::string_view key,
                                                             std::optional<base::Document> doc, size_t key_hash) {
    if (auto refused = decide(caller, kind, collection, doc.has_value())) return std::unexpected(std::move(*refused));
    Write w;
    w.kind = kind;
    w.collection = static_cast<uint8_t>(index_of(collection));
    if (kind != Write::Kind::Drop) {
        w.key.assign(key);
        w.hash = TavMemKeyIds::hash_from(key_hash != 0 ? key_hash : std::hash<std::string_view>{}(key));
    }
    if (doc) {
        ++t_unsubmitted[w.collection];
        w.doc = std::move(doc);
    }
    return w;
}

TavMemStore::Result<TavMemStore::Write> TavMemStore::prepare(const Caller& caller, Write::Kind kind,
                                                             std::string_view collection, std::string_view key,
                                                             doc_codec::Unnumbered form, size_t key_hash) {
    if (kind == Write::Kind::Drop) return std::unexpected(std::string("a drop carries no document"));
    if (auto refused = decide(caller, kind, collection, true)) return std::unexpected(std::move(*refused));
    Write w;
    w.kind = kind;
    w.collection = static_cast<uint8_t>(index_of(collection));
    w.key.assign(key);
    w.hash = TavMemKeyIds::hash_from(key_hash != 0 ? key_hash : std::hash<std::string_view>{}(key));
    ++t_unsubmitted[w.collection];
    w.form = std::move(form);
    return w;
}

TavMemStore::Result<TavMemStore::FormRight> TavMemStore::decide_forms(const Caller& caller,
                                                                      std::string_view collection) {
    if (auto refused = decide(caller, Write::Kind::Replace, collection, true)) return std::unexpected(std::move(*refused));
    return FormRight(static_cast<uint8_t>(index_of(collection)));
}

void TavMemStore::prepare_form(const FormRight& right, std::string_view key, doc_codec::Unnumbered form,
                               size_t key_hash, std::vector<Write>& out) {
    Write& w = out.emplace_back();
    w.kind = Write::Kind::Replace;
    w.collection = right.collection();
    w.key.assign(key);
    w.hash = TavMemKeyIds::hash_from(key_hash != 0 ? key_hash : std::hash<std::string_view>{}(key));
    ++t_unsubmitted[w.collection];
    w.form = std::move(form);
}

uint64_t TavMemStore::submit(std::vector<Write> writes, bool atomic, uint64_t after, KeyLister covered) {
    // The change's documents are counted once for the change, before any apply can count their
    // removal.
    std::array<int64_t, std::size(kTavMemCollections)> docs{};
    for (const Write& w : writes)
        if (w.holds()) ++docs[w.collection];
    for (size_t c = 0; c < docs.size(); ++c) {
        if (docs[c] == 0) continue;
        documents_[c].n.fetch_add(docs[c]);
        t_unsubmitted[c] = std::max<int64_t>(0, t_unsubmitted[c] - docs[c]);
    }
    std::lock_guard lock(mutex_);
    queue_.push_back(Change{std::move(writes), atomic, after, std::move(covered)});
    return ++submitted_;
}

void TavMemStore::raise_every_slot(uint64_t n) {
    for (auto& slot : *changes_) {
        uint64_t cur = slot.load();
        while (cur < n && !slot.compare_exchange_weak(cur, n)) {
        }
    }
}

bool TavMemStore::marked(std::string_view key) {
    if (marked_count_.load() == 0) return false;
    std::lock_guard lock(marked_mutex_);
    return marked_.find(key) != marked_.end();
}

void TavMemStore::unmark(std::string_view key) {
    std::lock_guard lock(marked_mutex_);
    if (auto it = marked_.find(key); it != marked_.end()) marked_.erase(it);
    marked_count_.store(marked_.size());
}

std::vector<std::string> TavMemStore::marked_keys() {
    std::vector<std::string> keys;
    if (marked_count_.load() == 0) return keys;
    std::lock_guard lock(marked_mutex_);
    keys.reserve(marked_.size());
    for (const auto& [k, _] : marked_) keys.push_back(k);
    return keys;
}

uint64_t TavMemStore::last_submitted() {
    std::lock_guard lock(mutex_);
    return submitted_;
}

bool TavMemStore::failed_between(uint64_t first, uint64_t last) {
    if (first == 0 || first >= last || first > failed_to_.load()) return false;
    std::lock_guard lock(mutex_);
    return failed_between_locked(first, last);
}

bool TavMemStore::failed_between_locked(uint64_t first, uint64_t last) const {
    if (first == 0 || first >= last) return false;
    if (first <= forgotten_) return true;
    for (const auto& f : failed_)
        if (f.first < last && f.last >= first) return true;
    return false;
}

void TavMemStore::note_failed_locked(uint64_t from, uint64_t to, std::string what) {
    failed_.push_back(Failed{from, to, std::move(what)});
    failed_to_.store(std::max(failed_to_.load(), to));
    if (failed_.size() > 64) {
        forgotten_ = failed_.front().last;
        failed_.pop_front();
    }
}

bool TavMemStore::may_apply_locked() const {
    return !applying_ && (!flusher_.joinable() || flushing_.size() < kGroupsWaitingForTheFlush);
}

std::optional<std::string> TavMemStore::make_durable(uint64_t first, uint64_t last) {
    // The common case without the mutex: every change up to `last` is done and none from `first`
    // on failed. A failure is noted before its group is done, so the acquire of `done` sees it.
    if (first != 0 && done(last) && failed_to_.load(std::memory_order_acquire) < first) return std::nullopt;
    std::unique_lock lock(mutex_);
    last = std::min(last, submitted_);  // nothing past the queue is waited for
    while (durable_ < last) {
        // Changes up to `last` applied: another thread flushes them. Another group applying, or
        // waiting for the flushing thread: it goes first.
        if (applied_to_ >= last || !may_apply_locked()) {
            applied_.wait(lock);
            continue;
        }
        lead(lock);
    }
    for (const auto& f : failed_)
        if (f.first <= last && f.last >= first) return f.what;
    if (first <= forgotten_) return std::string("a write of the key mirror may have failed");
    return std::nullopt;
}

void TavMemStore::start_locked() {
    if (std::exchange(started_, true)) return;
    try {
        if (layout_ == Layout::Pipelined) {
            flusher_ = base::spawn_named("tavmem-store-fl", [this] { flush_work(); });
            workers_.push_back(base::spawn_named("tavmem-store-0", [this] { work(); }));
        } else {
            const size_t n = layout_ == Layout::Alternating ? 2 : 1;
            for (size_t i = 0; i < n; ++i)
                workers_.push_back(base::spawn_named("tavmem-store-" + std::to_string(i), [this] { work(); }));
        }
    } catch (const std::system_error&) {
        // Those started serve; without an applying thread the callers apply, and without the
        // flushing one they flush their own groups too.
    }
}

void TavMemStore::make_durable_later(uint64_t last) {
    std::unique_lock lock(mutex_);
    last = std::min(last, submitted_);
    if (last <= wanted_ || last <= applied_to_) return;
    wanted_ = last;
    start_locked();
    if (workers_.empty()) {
        lock.unlock();
        (void)make_durable(last, last);
        return;
    }
    // While a group applies (or waits for the flushing thread), its end hands the next one to a
    // thread; a wake-up now would find nothing to do.
    if (may_apply_locked()) work_.notify_one();
}

void TavMemStore::on_durable(std::function<void(uint64_t)> listener) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.push_back(std::move(listener));
}

TavMemStore::~TavMemStore() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (auto& t : workers_) t.join();
    // The flushing thread finishes the groups applied before it stops.
    flush_wanted_.notify_all();
    if (flusher_.joinable()) flusher_.join();
}

void TavMemStore::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stopping_ || (may_apply_locked() && applied_to_ < wanted_); });
        if (stopping_) return;
        lead(lock);
    }
}

void TavMemStore::flush_work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        flush_wanted_.wait(lock, [&] { return !flushing_.empty() || (stopping_ && !applying_); });
        if (flushing_.empty()) return;
        Group group = std::move(flushing_.front());
        flushing_.pop_front();
        // Room for the next group: it applies beside this flush, on the applying thread or a
        // caller's.
        if (may_apply_locked()) {
            if (applied_to_ < wanted_) work_.notify_one();
            applied_.notify_all();
        }
        lock.unlock();
        finish(group);
        lock.lock();
    }
}

TavMemStore::Group TavMemStore::apply_group(std::unique_lock<std::mutex>& lock) {
    // This thread applies everything queued so far, in order, while the others wait or queue the
    // next group.
    applying_ = true;
    Group g;
    g.changes.swap(queue_);
    g.from = applied_to_ + 1;
    g.to = submitted_;
    lock.unlock();
    try {
        g.failure = apply(g.changes, g.from, g.flush);
    } catch (const std::exception& e) {
        g.failure = std::string("the key mirror's write failed: ") + e.what();
    }
    lock.lock();
    applying_ = false;
    applied_to_ = g.to;
    // Told at once, so that the next group fails the changes made over this one's.
    g.told = g.failure.has_value();
    if (g.told) note_failed_locked(g.from, g.to, *g.failure);
    return g;
}

void TavMemStore::lead(std::unique_lock<std::mutex>& lock) {
    Group g = apply_group(lock);
    if (flusher_.joinable()) {
        // The flushing thread waits on the device for it; this one goes on to the next group once
        // the flush before has started.
        flushing_.push_back(std::move(g));
        flush_wanted_.notify_one();
        if (may_apply_locked()) applied_.notify_all();
        return;
    }
    // Another thread may apply the next group while this one flushes.
    if (applied_to_ < wanted_) work_.notify_one();
    applied_.notify_all();
    lock.unlock();
    finish(g);
    lock.lock();
}

void TavMemStore::finish(Group& g) {
    const uint64_t from = g.from, to = g.to;
    auto& failure = g.failure;
    auto& changes = g.changes;
    try {
        if (auto f = sync(g.flush); f && !failure) failure = std::move(f);
    } catch (const std::exception& e) {
        if (!failure) failure = std::string("the key mirror's flush failed: ") + e.what();
    }
    g.flush = Flush{};
    std::unique_lock lock(mutex_);
    // Groups are done in their order: the one before may still be flushing, and a change of
    // this group made over one of its changes stands only if that one reached the device.
    applied_.wait(lock, [&] { return durable_ + 1 == from; });
    if (!failure)
        for (const auto& c : changes)
            if (failed_between_locked(c.after, from)) {
                failure = std::string("an earlier write of the key could not be made durable");
                break;
            }
    lock.unlock();
    // The keys of a failed group: their values in memory may not be on the device.
    std::vector<std::string> keys;
    if (failure) {
        for (auto& c : changes) {
            for (auto& w : c.writes)
                if (!w.key.empty()) keys.push_back(w.key.str());
            if (c.covered) c.covered(keys);
        }
    }
    // What a change holds for its failure (a flush's removed keys) goes once the others
    // have been told, not while they wait for this group.
    std::vector<KeyLister> covered;
    for (auto& c : changes)
        if (c.covered) covered.push_back(std::move(c.covered));
    changes.clear();
    lock.lock();
    if (!keys.empty()) {
        // Marked before any waiter learns of the failure.
        std::lock_guard marks(marked_mutex_);
        for (auto& k : keys) marked_.emplace(std::move(k), true);
        marked_count_.store(marked_.size());
    }
    if (failure && !g.told) note_failed_locked(from, to, std::move(*failure));
    durable_ = to;
    durable_seen_.store(durable_, std::memory_order_release);
    applied_.notify_all();
    lock.unlock();
    covered.clear();
    // The threads that wait without blocking learn of it outside the mutex.
    std::atomic_thread_fence(std::memory_order_seq_cst);  // pairs with the waiter's fence
    {
        std::lock_guard listening(listeners_mutex_);
        for (const auto& l : listeners_) l(to);
    }
}

std::optional<std::string> TavMemStore::apply(std::vector<Change>& changes, uint64_t from, Flush& flush) {
    std::optional<std::string> failure;
    auto note = [&](std::optional<std::string> f) {
        if (f && !failure) failure = std::move(f);
    };
    // The writes of a run stay in their changes (whose keys the finish of a failed group marks):
    // the run points at them.
    std::vector<Write*> run;
    size_t writes = 0;
    for (const auto& change : changes) writes += change.writes.size();
    run.reserve(writes);
    auto write_run = [&] {
        if (run.empty()) return;
        WalSyncDeferral deferral;
        note(apply_run(run, flush.keep));
        for (auto& [w, s] : deferral.take()) flush.waits.emplace_back(w, s);
        run.clear();
    };
    for (auto& change : changes) {
        // A change made over a value that failed to reach the device would write what was
        // never durable, or log a list's pop behind a push that is not there: it fails too.
        // Once this group has failed, the rest of it fails with it.
        if (!failure && failed_between(change.after, from))
            failure = std::string("an earlier write of the key could not be made durable");
        if (failure) {
            for (auto& w : change.writes)
                if (w.holds()) documents_[w.collection].n.fetch_sub(1);
            continue;
        }
        if (change.atomic) {
            // What was queued before goes first, then the transaction, which flushes itself.
            write_run();
            note(apply_atomic(change.writes));
            continue;
        }
        for (auto& w : change.writes) {
            if (w.kind == Write::Kind::Drop) {
                write_run();
                if (failure) break;
                // An absent collection is nothing to drop; a removal the file system refused
                // leaves the documents there.
                if (auto r = engine_->drop_collection(kTavMemCollections[w.collection]); !r) {
                    note(r.error().message());
                    break;
                }
                ids_[w.collection].clear();
                flush.dropped = true;
                continue;
            }
            run.push_back(&w);
        }
    }
    write_run();
    return failure;
}

std::optional<std::string> TavMemStore::sync(Flush& flush) {
    std::optional<std::string> failure;
    for (auto& [wal, seq] : flush.waits)
        if (auto r = wal->sync_to(seq); !r && !failure) failure = r.error().message();
    // A dropped collection's files are gone once the folder that named them is on the device.
    if (flush.dropped && !engine_->in_memory())
        if (auto r = base::sync_dir(engine_->data_dir().string()); !r && !failure) failure = r.error().text();
    return failure;
}

namespace {

// For each write of `writes` in collection `c`: whether a later replacement of its key hides it
// (everything of the key before its last replacement is in that replacement).
std::vector<bool> superseded(const std::vector<TavMemStore::Write>& writes, size_t c) {
    std::unordered_map<std::string_view, size_t> last;
    last.reserve(writes.size());
    for (size_t i = 0; i < writes.size(); ++i)
        if (writes[i].collection == c && writes[i].kind == TavMemStore::Write::Kind::Replace) last[writes[i].key] = i;
    std::vector<bool> out(writes.size(), false);
    for (size_t i = 0; i < writes.size(); ++i)
        if (writes[i].collection == c)
            if (auto it = last.find(writes[i].key); it != last.end() && it->second > i) out[i] = true;
    return out;
}

base::Document ids_filter(const std::vector<uint64_t>& ids) {
    base::Document list = base::Document::array();
    for (uint64_t id : ids) list.push_back(base::Document::unsigned_integer(id));
    base::Document in = base::Document::object();
    in.set("$in", std::move(list));
    base::Document filter = base::Document::object();
    filter.set("_id", std::move(in));
    return filter;
}

}  // namespace

std::optional<std::string> TavMemStore::apply_run(std::vector<Write*>& run, std::vector<std::shared_ptr<void>>& keep) {
    std::optional<std::string> failure;
    std::array<size_t, std::size(kTavMemCollections)> count{};
    for (const Write* w : run) ++count[w->collection];
    // What the apply needs of each write's key, read from the key's entry once: the entries lie
    // on random cache lines, and a second pass over them would find most gone from the cache.
    struct Seen {
        DocIds* entry = nullptr;
        uint64_t first = 0;     // the key's one id before the run, when it has one and no other
        bool hidden = false;    // a later replacement of the key in the run holds this write
        bool was_empty = false;  // the key held no document before the run
        bool timed = false;      // one of its documents carries a "_ttl"
    };
    std::vector<Seen> seen(run.size());
    // Every cache line of a write: its kind and collection, its key, its hash and its document.
    auto fetch_write = [](const Write* w) {
        const char* at = reinterpret_cast<const char*>(w);
        for (size_t off = 0; off < sizeof(Write); off += 64) __builtin_prefetch(at + off);
        __builtin_prefetch(at + sizeof(Write) - 1);
    };
    for (size_t c = 0; c < std::size(kTavMemCollections); ++c) {
        if (count[c] == 0) continue;
        std::string_view coll = kTavMemCollections[c];
        TavMemKeyIds& ids = ids_[c];
        // One look-up per write: a key not in the map gets an empty entry, which goes again below
        // unless a document of the run lands in it. With room made first, no entry moves, so the
        // pointers stay valid until the entries are done with.
        ids.reserve(count[c]);
        const uint32_t stamp = ids.begin_run();
        // Keys that may be left without a document: new to the map, or replaced below.
        std::vector<DocIds*> may_empty;
        // From the run's end, so that a key's first sight tells whether a replacement follows a
        // write of it (everything of the key before its last replacement is in that
        // replacement). The keys' slots are fetched a few writes ahead of their look-ups, so that
        // the cache misses of a run's keys overlap instead of following one another.
        // The writes themselves were made on other threads and are mostly in other cores' caches:
        // each is fetched twice as far ahead, so that reading its hash for its slot's fetch does
        // not wait for it (the wait that otherwise cost the most of this loop).
        constexpr size_t kAhead = 16;
        for (size_t k = 0; k < run.size() && k < 2 * kAhead; ++k) fetch_write(run[run.size() - 1 - k]);
        for (size_t k = 0; k < run.size() && k < kAhead; ++k)
            if (run[run.size() - 1 - k]->collection == c) ids.prefetch(run[run.size() - 1 - k]->hash);
        for (size_t i = run.size(); i-- > 0;) {
            if (i >= 2 * kAhead) fetch_write(run[i - 2 * kAhead]);
            if (i >= kAhead && run[i - kAhead]->collection == c) ids.prefetch(run[i - kAhead]->hash);
            const Write& w = *run[i];
            if (w.collection != c) continue;
            DocIds& e = ids.find_or_add(w.key, w.hash);
            if (e.run != stamp) {
                e.run = stamp;
                e.replaced_later = false;
                if (e.empty()) may_empty.push_back(&e);
            }
            seen[i] = Seen{&e, e.more ? 0 : e.first, e.replaced_later, e.empty(), e.timed};
            if (w.kind == Write::Kind::Replace) e.replaced_later = true;
        }
        // A key held by one document takes its new value in place, under the same id, unless
        // either has a time to live (the engine removes a "_ttl" document by its id when its time
        // comes) or the document is not there (the engine refuses the whole batch then, which
        // would fail the key's every write from then on; its new value is inserted instead); the
        // other replaced keys' earlier ids go.
        auto st = engine_->collection(coll);
        const BtreeStorage* store = st ? st->get() : nullptr;
        auto in_place_candidate = [&](size_t i) {
            const Write& w = *run[i];
            return w.collection == c && !seen[i].hidden && w.kind == Write::Kind::Replace && seen[i].first != 0 &&
                   !seen[i].timed && store != nullptr;
        };
        std::vector<StoredDoc> docs;
        std::vector<DocIds*> doc_entry;  // the key of each of docs
        std::vector<bool> doc_timed;     // whether each of docs carries a "_ttl"
        std::vector<std::pair<uint64_t, StoredDoc>> in_place;
        in_place.reserve(count[c]);
        auto stored = [](Write& w) {
            StoredDoc d;
            if (w.form)
                d.form = std::move(w.form);
            else
                d.doc = std::move(*w.doc);
            return d;
        };
        std::vector<DocIds*> replaced;   // keys whose earlier documents go
        std::vector<uint64_t> old;
        std::vector<size_t> old_from;  // where each replaced key's ids start in `old`
        // The documents' slots in the store, fetched ahead as the keys' were.
        for (size_t i = 0; i < run.size() && i < 2 * kAhead; ++i) fetch_write(run[i]);
        if (store)
            for (size_t i = 0; i < run.size() && i < kAhead; ++i)
                if (in_place_candidate(i)) store->prefetch(seen[i].first);
        for (size_t i = 0; i < run.size(); ++i) {
            if (i + 2 * kAhead < run.size()) fetch_write(run[i + 2 * kAhead]);
            if (store && i + kAhead < run.size() && in_place_candidate(i + kAhead))
                store->prefetch(seen[i + kAhead].first);
            Write& w = *run[i];
            if (w.collection != c || seen[i].hidden) continue;
            const Seen& s = seen[i];
            DocIds& e = *s.entry;
            if (w.kind == Write::Kind::Replace) {
                // The key's earlier writes in the run are hidden: its ids are still those it had
                // before the run. Its writes after this one (a list's pushes) take new ids, above
                // this one, and so load after it.
                if (w.holds() && in_place_candidate(i) && !w.timed() && store->contains(s.first)) {
                    in_place.emplace_back(s.first, stored(w));
                    continue;
                }
                replaced.push_back(&e);
                if (!s.was_empty) may_empty.push_back(&e);
                old_from.push_back(old.size());
                e.append_to(old);
            }
            if (w.holds()) {
                doc_timed.push_back(w.timed());
                docs.push_back(stored(w));
                doc_entry.push_back(&e);
            }
        }
        if (st) keep.push_back(std::move(*st));
        // The replacements in place and the new documents go in one logged step, before the
        // documents the new ones replace go: a crash between the two steps leaves the old and
        // the new value (the loader keeps the newest), never neither.
        bool inserted = true;
        if (!docs.empty() || !in_place.empty()) {
            const auto replaced_in_place = static_cast<int64_t>(in_place.size());
            auto made = engine_->store_many(coll, std::move(in_place), std::move(docs));
            if (!made) {
                if (!failure) failure = made.error().message();
                inserted = false;  // the earlier documents stay rather than leaving none
            } else {
                documents_[c].n.fetch_sub(replaced_in_place);  // each took the place of one
                for (DocIds* e : replaced) e->clear();
                for (size_t i = 0; i < made->size() && i < doc_entry.size(); ++i) {
                    doc_entry[i]->add((*made)[i]);
                    if (doc_timed[i]) doc_entry[i]->timed = true;
                }
            }
        } else {
            for (DocIds* e : replaced) e->clear();
        }
        if (inserted && !old.empty()) {
            if (auto removed = engine_->delete_ids(coll, old)) {
                documents_[c].n.fetch_sub(static_cast<int64_t>(*removed));
            } else {
                if (!failure) failure = removed.error().message();
                // Still to remove: each key's next replacement takes them along.
                for (size_t r = 0; r < replaced.size(); ++r) {
                    size_t end = r + 1 < replaced.size() ? old_from[r + 1] : old.size();
                    for (size_t j = old_from[r]; j < end; ++j) replaced[r]->add(old[j]);
                }
            }
        }
        // A key left without a document (a removal, or a new key whose write failed) leaves the
        // map; a key whose value went in place keeps its id.
        for (DocIds* e : may_empty)
            if (e->empty()) ids.erase(*e);
    }
    return failure;
}

std::optional<std::string> TavMemStore::apply_atomic(std::vector<Write>& writes) {
    uint64_t tx = engine_->begin_transaction();
    auto abandon = [&](const EngineError& e) {
        (void)engine_->take_transaction(tx);
        return std::optional<std::string>(e.message());
    };
    struct Made {
        size_t collection;
        std::string_view key;
        uint64_t id;
        bool timed;
    };
    std::vector<Made> made;
    std::vector<std::pair<size_t, std::string_view>> cleared;
    std::array<int64_t, std::size(kTavMemCollections)> removed{};
    for (size_t c = 0; c < std::size(kTavMemCollections); ++c) {
        std::string_view coll = kTavMemCollections[c];
        std::vector<bool> hidden = superseded(writes, c);
        for (size_t i = 0; i < writes.size(); ++i) {
            Write& w = writes[i];
            if (w.collection != c || hidden[i] || w.kind == Write::Kind::Drop) continue;  // a transaction holds no drop
            if (w.kind == Write::Kind::Replace) {
                std::vector<uint64_t> old;
                if (const DocIds* e = ids_[c].find(w.key)) e->append_to(old);
                if (!old.empty())
                    if (auto r = engine_->tx_delete(tx, coll, ids_filter(old)); !r) return abandon(r.error());
                removed[c] += static_cast<int64_t>(old.size());
                cleared.emplace_back(c, w.key);
            }
            if (w.form) {
                // A transaction takes documents whole: the form read back, its system fields
                // left for the engine to give.
                auto doc = doc_codec::decode(doc_codec::number(std::move(*w.form), 0));
                if (!doc) return abandon(doc.error());
                doc->as_object().erase("_id");
                doc->as_object().erase("_version");
                w.doc = std::move(*doc);
                w.form.reset();
            }
            if (w.doc) {
                const bool timed = w.doc->get("_ttl") != nullptr;
                auto id = engine_->tx_insert(tx, coll, std::move(*w.doc));
                if (!id) return abandon(id.error());
                made.push_back({c, w.key, *id, timed});
            }
        }
    }
    auto done = engine_->commit_transaction(tx);
    if (!done) return abandon(done.error());
    for (const auto& [c, key] : cleared) ids_[c].erase(key);
    for (const auto& m : made) {
        DocIds& e = ids_[m.collection].find_or_add(m.key);
        e.add(m.id);
        if (m.timed) e.timed = true;
    }
    for (size_t c = 0; c < removed.size(); ++c) documents_[c].n.fetch_sub(removed[c]);
    return std::nullopt;
}

TavMemStore::Result<std::vector<base::Document>> TavMemStore::load(const Caller& caller, std::string_view collection) {
    if (auto d = decide_tavmem(caller, collection, Operation::Read); d.refused()) return std::unexpected(d.text);
    // A key's documents are found by their ids (kept below), so an index by key would only cost
    // every write its upkeep: one made by an earlier version goes.
    (void)engine_->drop_index(collection, "_key");
    auto docs = engine_->find_json(collection, base::Document::object(), btree_collection::FindOptions{});
    if (!docs) return std::unexpected(docs.error().message());
    documents_of(collection)->store(static_cast<int64_t>(docs->size()));
    size_t c = index_of(collection);
    ids_[c].clear();
    ids_[c].reserve(docs->size());
    for (const auto& d : *docs) {
        auto* k = d.is_object() ? d.get("_key") : nullptr;
        auto* id = d.is_object() ? d.get("_id") : nullptr;
        if (!k || !k->is_string() || !id || !id->is_number()) continue;
        auto n = id->as_u64();
        if (!n || *n == 0) continue;
        DocIds& e = ids_[c].find_or_add(k->as_string());
        e.add(*n);
        if (d.get("_ttl")) e.timed = true;
    }
    // Insertion order, so that of two documents of one key (a crash between writing the new one
    // and removing the old one) the newer comes last.
    auto id_of = [](const base::Document& d) {
        auto* id = d.is_object() ? d.get("_id") : nullptr;
        return id && id->is_number() ? id->as_u64().value_or(0) : 0;
    };
    std::stable_sort(docs->begin(), docs->end(),
                     [&](const base::Document& a, const base::Document& b) { return id_of(a) < id_of(b); });
    return std::move(*docs);
}

}  // namespace tavri::server::access
