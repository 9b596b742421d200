/*
 * Keeps the Raft log, vote, commit position and applied state in memory and mirrors them in two
 * files: a small meta file replaced whole on each change, and a log of one JSON entry per line.
 * Reads are answered from memory under a shared lock. Changes update memory first and then write
 * the file, outside the state lock. Appends extend the log file, while truncating, purging and
 * resetting rewrite it. Locks are taken in the order rewrite_lock, append_lock, lock, or
 * meta_lock, lock; keep to it, or two threads can block each other.
 */
#include "server/src/raft/log_store.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iterator>

#include "base/file.h"
#include "base/json.h"
#include "server/src/raft/log_file.h"

namespace raft {

namespace {

void say(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// An empty `dir` gives a path relative to the working directory, and a trailing slash is not
// doubled: "data" and "data/" both lead to "data/raft_log.jsonl".
std::string join(const std::string& dir, const char* name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the sequence length: 0xE2 >> 4 is 14, so three bytes. A
        // continuation byte or 0xF8 and above matches no case and yields 0, which is refused.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
        for (size_t k = 1; k < n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC starts at 2, becomes 130 and then
            // 8364, which is U+20AC.
            cp = (cp << 6) | (d & 0x3f);
        }
        // Refuses code points written longer than needed (C0 80 would decode to 0), those above
        // U+10FFFF, and the surrogate range, none of which is valid UTF-8.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += n;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// A legacy log key: an optional "+", then decimal digits, no overflow.
std::optional<uint64_t> legacy_index(std::string_view key) {
    // "+7" and "7" both give 7; "", "+", "-1" and a number beyond 64 bits give nothing, and the
    // caller leaves such an entry out.
    if (!key.empty() && key.front() == '+') key.remove_prefix(1);
    if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
    if (ec != std::errc() || p != key.data() + key.size()) return std::nullopt;
    return v;
}

}  // namespace

LogStore LogStore::open(const std::string& dir) {
    LogStore s;
    s.dir_ = dir;
    s.shared_ = std::make_shared<Shared>();
    // A failure is only reported, as this function has no error to return; the later file
    // operations report their own.
    if (auto made = base::make_dirs(dir); !made)
        say("raft: failed to create data dir " + dir + ": " + made.error().text());
    s.meta_path_ = join(dir, "raft_meta.json");
    s.log_path_ = join(dir, "raft_log.jsonl");
    std::string legacy = join(dir, "raft_state.json");
    // The meta file's presence marks a finished migration, so a legacy file left behind beside it
    // is not read again. This must come before load(), which reads only the split files.
    if (base::file_exists(legacy) && !base::file_exists(s.meta_path_)) s.migrate_legacy(legacy);
    s.load();
    const auto& st = s.shared_->state;
    say("raft: loaded state from " + dir + " (" + std::to_string(st.log.size()) + " log entries, vote=" +
        describe(st.vote) + ", committed=" + describe(st.committed) + ")");
    return s;
}

void LogStore::migrate_legacy(const std::string& legacy_path) {
    say("raft: migrating legacy raft_state.json → split files");
    auto bytes = base::read_file(legacy_path);
    if (!bytes) return;
    auto doc = base::parse_json(*bytes);
    if (!doc) return;
    // Each field is taken on its own: one that is absent or does not parse keeps its default and
    // does not stop the others.
    PersistedMeta meta;
    if (doc->is_object()) {
        const auto& o = doc->as_object();
        if (const auto* v = o.find("last_purged_log_id"))
            if (auto id = optional_log_id_from_value(v)) meta.last_purged_log_id = *id;
        if (const auto* v = o.find("vote"); v && !v->is_null())
            if (auto vote = vote_from_value(*v)) meta.vote = *vote;
        if (const auto* v = o.find("committed"))
            if (auto id = optional_log_id_from_value(v)) meta.committed = *id;
        if (const auto* v = o.find("sm_data"))
            if (auto d = sm_data_from_value(*v)) meta.sm_data = std::move(*d);
    }
    // Both split files are written durably before the legacy file goes: a failed write keeps it,
    // and the next start migrates again.
    bool ok = true;
    const base::Document* log = doc->is_object() ? doc->as_object().find("log") : nullptr;
    if (log && log->is_object()) {
        std::vector<std::pair<uint64_t, const base::Document*>> lines;
        for (const auto& [key, value] : log->as_object())
            if (auto idx = legacy_index(key)) lines.emplace_back(*idx, &value);
        // Keys are text, where "10" sorts before "9", so the lines are ordered by number. Two
        // spellings of one index ("7" and "+7") keep their order in the document.
        std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string text;
        for (const auto& [idx, value] : lines) {
            // The entry is copied without being interpreted; load() parses the line afterwards.
            base::write_json(*value, text);
            text += '\n';
        }
        if (auto w = base::atomic_write_file(log_path_, text); !w) {
            say("raft: migrate " + log_path_ + ": " + w.error().text());
            ok = false;
        }
    }
    // The meta file comes last because open() takes its presence as the sign that migration is
    // done. Written before the log, it would hide the legacy entries from the next start if the
    // log write then failed.
    if (ok) {
        if (auto w = base::atomic_write_file(meta_path_, meta.to_json()); !w) {
            say("raft: migrate " + meta_path_ + ": " + w.error().text());
            ok = false;
        }
    }
    if (ok) (void)base::remove_file(legacy_path);
}

// Runs from open() before the store is handed out, so it touches the shared state without taking
// the locks.
void LogStore::load() {
    auto& st = shared_->state;
    if (base::file_exists(meta_path_)) {
        auto bytes = base::read_file(meta_path_);
        if (!bytes) {
            say("raft: read " + meta_path_ + ": " + bytes.error().text());
        } else if (auto meta = meta_from_text(*bytes); !meta) {
            say("raft: corrupt " + meta_path_ + ": " + meta.error() + "; starting fresh");
        } else {
            st.last_purged_log_id = meta->last_purged_log_id;
            st.vote = meta->vote;
            st.committed = meta->committed;
            st.sm_data = std::move(meta->sm_data);
            // persist_meta() writes recorded_applied in place of the applied position in memory.
            // Without this line the first vote stored after a start would erase the position from
            // the file.
            st.recorded_applied = st.sm_data.last_applied_log;
        }
    }
    if (!base::file_exists(log_path_)) {
        shared_->log_end = 0;
        return;
    }
    auto bytes = base::read_file(log_path_);
    if (!bytes) {
        say("raft: read " + log_path_ + ": " + bytes.error().text());
        return;
    }
    // The log ends at the first zero byte: the bytes written ahead of the appends follow it (and,
    // after a crash, whatever of an unfinished append reached the device beyond a zero).
    std::string_view text = std::string_view(*bytes).substr(0, log_text_length(*bytes));
    if (!valid_utf8(text)) {
        say("raft: read " + log_path_ + ": stream did not contain valid UTF-8");
        return;
    }
    // Remembered so that the first append can open the file at this length without reading it
    // again to find the end.
    shared_->log_end = text.size();
    // Every append writes its lines whole and flushes before it is acknowledged, so a last line
    // without its line feed is a write that a crash cut short. Cut it off (or end it, when it still
    // reads) so that the next append starts on a line of its own.
    if (!text.empty() && text.back() != '\n') {
        // For "a\nbc" the last line feed is at 1, so `cut` is 2 and the tail is "bc". Without any
        // line feed the whole text is the tail and `cut` is 0.
        size_t cut = text.rfind('\n');
        cut = cut == std::string_view::npos ? 0 : cut + 1;
        std::string_view tail = trim(text.substr(cut));
        // Three outcomes: no value for a blank tail, which is dropped silently; an error for a
        // broken entry, which is reported and dropped; an entry, which is kept and only lacks its
        // line feed.
        auto torn = tail.empty() ? std::nullopt : std::optional(entry_from_text(tail));
        bool whole = torn && torn->has_value();
        if (torn && !whole) say("raft: skip corrupt log line: " + torn->error());
        // Opening does the cutting, since LogFile::open shortens the file to the given end. For a
        // whole entry that end lies after it, and the append below adds the missing line feed.
        auto file = LogFile::open(log_path_, whole ? text.size() : cut);
        bool mended = false;
        if (file) {
            auto r = whole ? file->append("\n") : base::IoResult<void>{};
            mended = r.has_value();
            if (mended) shared_->log_end = file->end();
        }
        if (!mended) {
            say("raft: cannot end the torn last line of " + log_path_);
            // With the end unknown, the next append makes LogFile::open look for it in the file.
            shared_->log_end.reset();
        }
        // Keeps the loop below from parsing and reporting the dropped tail a second time. A whole
        // tail stays in `text`, and the loop accepts a last line without a line feed.
        if (!whole) text = text.substr(0, cut);
    }
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        line = trim(line);
        if (line.empty()) continue;
        auto entry = entry_from_text(line);
        if (!entry) {
            say("raft: skip corrupt log line: " + entry.error());
            continue;
        }
        uint64_t index = entry->log_id.index;
        // Appends never change earlier lines, so an index written again stands in the file twice;
        // the later line is the newer one and replaces the first.
        st.log.insert_or_assign(index, std::move(*entry));
    }
    if (st.last_purged_log_id && !st.log.empty() && st.log.begin()->first <= st.last_purged_log_id->index) {
        say("raft: finishing the purge of the log up to index " + std::to_string(st.last_purged_log_id->index));
        st.log.erase(st.log.begin(), st.log.upper_bound(st.last_purged_log_id->index));
        (void)rewrite_log();
    }
}

std::optional<RaftVote> LogStore::load_vote() const {
    std::shared_lock lock(shared_->lock);
    return shared_->state.vote;
}

StoreResult LogStore::store_vote(const RaftVote& vote) {
    {
        // The inner scope releases the lock before persist_meta(), which locks the same mutex
        // again and would otherwise block on itself. The other setters here are built the same
        // way.
        std::unique_lock lock(shared_->lock);
        shared_->state.vote = vote;
    }
    return persist_meta();
}

std::optional<RaftLogId> LogStore::load_committed() const {
    std::shared_lock lock(shared_->lock);
    return shared_->state.committed;
}

StoreResult LogStore::store_committed(const std::optional<RaftLogId>& committed) {
    {
        // An empty `committed` is stored as such and clears the earlier position.
        std::unique_lock lock(shared_->lock);
        shared_->state.committed = committed;
    }
    return persist_meta();
}

std::pair<std::optional<RaftLogId>, std::optional<RaftLogId>> LogStore::log_state() const {
    std::shared_lock lock(shared_->lock);
    const auto& st = shared_->state;
    // An empty log still has a last id, that of the last purged entry, so numbering continues
    // after it. Purged up to 5 with entries 6 to 8 gives {5, 8}; with no entries left it gives {5,
    // 5}.
    std::optional<RaftLogId> last = st.log.empty() ? st.last_purged_log_id : st.log.rbegin()->second.log_id;
    return {st.last_purged_log_id, last};
}

StoreResult LogStore::append(const std::vector<RaftEntry>& entries) { return append(std::vector<RaftEntry>(entries)); }

StoreResult LogStore::append(std::vector<RaftEntry>&& entries) {
    // The text is built before any lock is taken, which keeps serialising out of the locked
    // section, and before the loop below moves the entries away.
    std::string text;
    for (const auto& e : entries) {
        write_entry_json(e, text);
        text += '\n';
    }
    // The entries go into memory and into the file under append_lock, so a rewrite that holds it
    // finds every entry in memory also in the file.
    std::lock_guard guard(shared_->append_lock);
    {
        std::unique_lock lock(shared_->lock);
        for (auto& e : entries) {
            uint64_t index = e.log_id.index;
            shared_->state.log.insert_or_assign(index, std::move(e));
        }
    }
    auto& file = shared_->log_file;
    bool created = false;
    base::IoResult<void> r;
    if (!file.is_open()) {
        // A new file starts at end 0, and its directory is flushed after the append as well:
        // flushing a file does not by itself make its name in the directory durable.
        created = !base::file_exists(log_path_);
        // Without a known log_end, LogFile::open reads the file to find where the text stops.
        auto opened = LogFile::open(log_path_, created ? std::optional<uint64_t>(0) : shared_->log_end);
        if (opened) file = std::move(*opened);
        else r = std::unexpected(opened.error());
    }
    if (r) r = file.append(text);  // flushed; a failed one is cut back: no torn line stays
    if (r && created) r = base::sync_dir(dir_.empty() ? "." : dir_);
    // Taken after failures too: a failed append does not move end(). From 120, a 30-byte text
    // leads to 150 on success and stays at 120 otherwise.
    if (file.is_open()) shared_->log_end = file.end();
    if (!r) {
        // Opened again by the next append, which then sees the file as it is.
        file.close();
        std::string msg = "raft append_log: write: " + r.error().text();
        say(msg);
        return std::unexpected(msg);
    }
    return {};
}

StoreResult LogStore::truncate(const RaftLogId& id) {
    {
        std::unique_lock lock(shared_->lock);
        auto& log = shared_->state.log;
        // Removes the entry at `id` as well as those after it: a log of 4 to 9 truncated at 7
        // keeps 4 to 6. Only the index counts; the rest of the id is not compared.
        log.erase(log.lower_bound(id.index), log.end());
    }
    return rewrite_log();
}

StoreResult LogStore::purge(const RaftLogId& id) {
    {
        std::unique_lock lock(shared_->lock);
        auto& st = shared_->state;
        st.last_purged_log_id = id;
        // upper_bound makes the purge inclusive: a log of 4 to 9 purged at 7 keeps 8 and 9.
        st.log.erase(st.log.begin(), st.log.upper_bound(id.index));
    }
    // The position must be on disk before the entries leave the file. load() can finish a purge
    // whose rewrite did not happen, but a shortened log without the position would not say what
    // came before it. If this write fails, the log file is left untouched.
    if (auto r = persist_meta(); !r) return r;
    return rewrite_log();
}

std::vector<RaftEntry> LogStore::read_entries(uint64_t start, uint64_t end) const {
    std::vector<RaftEntry> out;
    if (start >= end) return out;
    std::shared_lock lock(shared_->lock);
    const auto& log = shared_->state.log;
    // The range includes `start` and excludes `end`: 3 and 6 give 3, 4 and 5. Indexes the log does
    // not hold are left out without an error, so the result can be shorter than the range.
    for (auto it = log.lower_bound(start); it != log.end() && it->first < end; ++it) out.push_back(it->second);
    return out;
}

std::optional<RaftLogId> LogStore::log_id_at(uint64_t index) const {
    std::shared_lock lock(shared_->lock);
    const auto& log = shared_->state.log;
    auto it = log.find(index);
    // Purged entries are not found here, not even the last one; its id comes from log_state().
    if (it == log.end()) return std::nullopt;
    return it->second.log_id;
}

StateMachineData LogStore::applied_status() const {
    std::shared_lock lock(shared_->lock);
    // This is the position in memory, which note_applied() may have moved ahead of the one in the
    // meta file.
    return shared_->state.sm_data;
}

StoreResult LogStore::set_applied(const RaftLogId& id, const std::optional<RaftMembership>& membership) {
    {
        std::unique_lock lock(shared_->lock);
        auto& sm = shared_->state.sm_data;
        sm.last_applied_log = id;
        // Both positions move together, so the persist_meta() below records this very id.
        shared_->state.recorded_applied = id;
        // A membership is stored with the id of the entry that brought it; without one the earlier
        // membership stays.
        if (membership) sm.last_membership = StoredRaftMembership{id, *membership};
    }
    return persist_meta();
}

// Moves the position in memory only. recorded_applied stays behind, so a meta write for another
// reason, such as a vote, does not claim this entry as applied; persist_applied() or
// persist_applied_through() records it.
void LogStore::note_applied(const RaftLogId& id) {
    std::unique_lock lock(shared_->lock);
    shared_->state.sm_data.last_applied_log = id;
}

void LogStore::note_membership(const StoredRaftMembership& m) {
    std::unique_lock lock(shared_->lock);
    // Unlike the applied position, the membership has no separate recorded copy: the next meta
    // write, whatever its cause, includes it.
    shared_->state.sm_data.last_membership = m;
}

StoreResult LogStore::persist_applied() {
    {
        std::unique_lock lock(shared_->lock);
        // Lets the recorded position catch up with everything noted so far.
        shared_->state.recorded_applied = shared_->state.sm_data.last_applied_log;
    }
    return persist_meta();
}

StoreResult LogStore::persist_applied_through(const RaftLogId& id) {
    {
        std::unique_lock lock(shared_->lock);
        auto& recorded = shared_->state.recorded_applied;
        // The recorded position only moves forward here: with 10 recorded, an `id` of 8 changes
        // nothing, though the meta file is still written. The position in memory is not touched.
        if (!recorded || recorded->index < id.index) recorded = id;
    }
    return persist_meta();
}

std::optional<RaftSnapshot> LogStore::read_current_snapshot() const {
    std::shared_lock lock(shared_->lock);
    // The snapshot lives in memory only: neither the meta file nor load() carries it, so there is
    // none after a start until one is built, set or installed.
    return shared_->state.current_snapshot;
}

void LogStore::set_current_snapshot(RaftSnapshot snapshot) {
    std::unique_lock lock(shared_->lock);
    shared_->state.current_snapshot = std::move(snapshot);
}

StoreResult LogStore::install_snapshot(const RaftSnapshotMeta& meta, std::string data) {
    {
        std::unique_lock lock(shared_->lock);
        auto& st = shared_->state;
        // Position, membership and snapshot change under one lock, so no reader sees the new
        // position with the old membership. The log is not touched here; reset_log() does that.
        st.sm_data.last_applied_log = meta.last_log_id;
        st.recorded_applied = meta.last_log_id;
        st.sm_data.last_membership = meta.last_membership;
        st.current_snapshot = RaftSnapshot{meta, std::move(data)};
    }
    return persist_meta();
}

StoreResult LogStore::reset_log(const RaftLogId& id) {
    {
        std::unique_lock lock(shared_->lock);
        shared_->state.last_purged_log_id = id;
        // Unlike purge(), this drops the entries after `id` too, and the log continues from `id`
        // with nothing in it.
        shared_->state.log.clear();
    }
    if (auto r = persist_meta(); !r) return r;
    return rewrite_log();
}

RaftSnapshot LogStore::build_snapshot() {
    // Exclusive because the result is also stored as the current snapshot; the position and the
    // membership are thus read at one moment as well.
    std::unique_lock lock(shared_->lock);
    auto& st = shared_->state;
    StateMachineData data{st.sm_data.last_applied_log, st.sm_data.last_membership};
    RaftSnapshot snap;
    // The snapshot's data is just the applied position and membership as JSON.
    snap.data = base::to_json(to_value(data));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Index 42 at 1700000000000 ms gives "42-1700000000000"; with nothing applied yet the id
    // begins with the dash.
    snap.meta.snapshot_id =
        (data.last_applied_log ? std::to_string(data.last_applied_log->index) : std::string()) + "-" +
        std::to_string(ms);
    snap.meta.last_log_id = data.last_applied_log;
    snap.meta.last_membership = data.last_membership;
    st.current_snapshot = snap;
    return snap;
}

StoreResult LogStore::persist_meta() {
    // Held from the copy to the end of the write. Otherwise a thread with an older copy could
    // write last and put back, say, an earlier vote.
    std::lock_guard meta_guard(shared_->meta_lock);
    PersistedMeta meta;
    {
        std::shared_lock lock(shared_->lock);
        const auto& st = shared_->state;
        meta = PersistedMeta{st.last_purged_log_id, st.vote, st.committed, st.sm_data};
        // The file must name the recorded position, not the one in memory, which may include
        // entries that were only noted.
        meta.sm_data.last_applied_log = st.recorded_applied;
    }
    if (auto w = base::atomic_write_file(meta_path_, meta.to_json()); !w) {
        std::string msg = "raft persist_meta: write tmp: " + w.error().text();
        say(msg);
        return std::unexpected(msg);
    }
    return {};
}

StoreResult LogStore::rewrite_log() {
    // Rewrites share the .tmp sibling: one at a time. Appends go on while the bulk of the log is
    // written and flushed; only the entries they added meanwhile are written, and the file
    // renamed, with them held off. A purge after a snapshot then costs the writers a short flush
    // instead of the whole file's.
    std::lock_guard rewriting(shared_->rewrite_lock);
    std::optional<uint64_t> through;  // the last entry of the first pass
    {
        // append() holds this lock while it updates memory and file, so `through` is never taken
        // in the middle of an append.
        std::lock_guard guard(shared_->append_lock);
        std::shared_lock lock(shared_->lock);
        if (!shared_->state.log.empty()) through = shared_->state.log.rbegin()->first;
    }
    // The entries after `after` (from the first without it) up to `to` (the last without it).
    auto write_range = [this](std::optional<uint64_t> after, std::optional<uint64_t> to) {
        std::string text;
        // Held only while the lines are built in memory; the file is written after the lambda
        // returns, so readers and writers of the state do not wait for the device.
        std::shared_lock lock(shared_->lock);
        const auto& log = shared_->state.log;
        auto it = after ? log.upper_bound(*after) : log.begin();
        auto end = to ? log.upper_bound(*to) : log.end();
        text.reserve(64 * static_cast<size_t>(std::distance(it, end)));
        for (; it != end; ++it) {
            write_entry_json(it->second, text);
            text += '\n';
        }
        return text;
    };
    const std::string tmp = log_path_ + ".tmp";
    auto fail = [&](const char* step, const base::IoError& e) -> StoreResult {
        std::string msg = std::string("raft rewrite_log: ") + step + ": " + e.text();
        say(msg);
        return std::unexpected(msg);
    };
    // A rewrite cut short may have left this file behind, and its content must not end up in the
    // new log.
    if (auto removed = base::remove_file(tmp); !removed) return fail("write tmp", removed.error());
    auto file = base::AppendFile::open(tmp);
    if (!file) return fail("write tmp", file.error());
    // Without `through` the log was empty, and all there is to write comes in the second pass.
    auto wrote = through ? file->append(write_range(std::nullopt, through)) : base::IoResult<void>{};
    if (wrote) wrote = file->sync();
    // Held until the function returns. An append let in between the second pass and the rename
    // would go to the old file and vanish with it.
    std::lock_guard guard(shared_->append_lock);
    if (wrote) {
        // If the first pass ended at 100 and appends added 101 to 103 meanwhile, only those three
        // are written here.
        std::string rest = write_range(through, std::nullopt);
        if (!rest.empty()) {
            wrote = file->append(rest);
            if (wrote) wrote = file->sync();
        }
    }
    uint64_t length = file->size();
    file->close();
    if (!wrote) {
        (void)base::remove_file(tmp);
        // The old log file is still in place and its handle still open, so appends continue there.
        return fail("write tmp", wrote.error());
    }
    shared_->log_file.close();  // the file is replaced: later appends go to the new one
    if (auto moved = base::rename_into_place(tmp, log_path_); !moved) {
        // Renamed or not, the next append finds the end of whichever file is there.
        shared_->log_end.reset();
        return fail("rename", moved.error());
    }
    // The new file has no zero bytes ahead, so its length is also the log's end; the next append
    // opens it there and lets it grow.
    shared_->log_end = length;
    return {};
}

std::string LogStore::entry_to_json(const RaftEntry& entry) {
    std::string out;
    // The same text as in the log file, but without the line feed that the log's writers add.
    write_entry_json(entry, out);
    return out;
}

}  // namespace raft
