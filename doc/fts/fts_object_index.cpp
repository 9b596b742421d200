/*
 * Keeps a full-text index of objects as an on-disk file plus changes in memory, and feeds it from
 * background threads. The live view is file_ without the documents in removed_, plus the pending_
 * maps; persist merges these into a new file and then empties the in-memory part. A job enters
 * ObjectIndexWorkers::queue, waits for its object's worker, has its text extracted without the
 * index lock, and changes the index under that lock. With a flush interval a separate thread
 * persists; otherwise the worker does so after its change. shutdown drains the queues before the
 * last persist.
 */
#include "doc/fts/fts_object_index.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include <pthread.h>

#include "base/file.h"
#include "base/json.h"
#include "doc/fts/fts_extract.h"
#include "doc/fts/fts_settings.h"
#include "doc/fts/fts_tokenizer.h"

namespace tavri {

namespace {

// Carries the OS error code and message over into the engine's error type.
EngineError io_error(const FtsIoError& e) {
    base::IoError io;
    io.code = e.os_error;
    io.message = e.message;
    return EngineError::io(std::move(io));
}

// Compares as unsigned bytes, so 0x80 and above sort after ASCII even where char is signed.
// persist relies on this order when it merges with the file.
bool bytes_less(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

// (bucket, key) byte order.
bool doc_less(std::string_view b1, std::string_view k1, std::string_view b2, std::string_view k2) {
    if (b1 != b2) return bytes_less(b1, b2);
    return bytes_less(k1, k2);
}

// Linux takes at most 15 characters plus the terminator and refuses longer names, so the name is
// cut rather than lost.
void name_thread(std::thread& t, const std::string& name) {
    pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
}

}  // namespace

FtsIndex::FtsIndex(std::string fts_dir)
    : json_path_(fts_dir + "/index.json"), mtidx_path_(fts_dir + "/index.mtidx") {}

namespace {

// Accepts a non-negative integer literal up to max. A null v, which stands for an absent field, is
// an error too, and a leading '-' is refused before conversion, so "-0" fails as well.
std::expected<uint64_t, std::string> read_uint(const base::Document* v, uint64_t max, const char* what) {
    if (!v || !v->is_number() || !v->is_integer_literal() || v->number_text().starts_with("-"))
        return std::unexpected(std::string("invalid value for ") + what);
    auto n = v->as_u64();
    if (!n || *n > max) return std::unexpected(std::string("invalid value for ") + what);
    return *n;
}

// Reads either form of a posting: an object with named fields, or an array of exactly two elements
// in the order doc_id, frequency. Further fields of an object are ignored.
std::expected<Posting, std::string> read_posting(const base::Document& v) {
    const base::Document *id = nullptr, *freq = nullptr;
    if (v.is_object()) {
        id = v.get("doc_id");
        freq = v.get("frequency");
        if (!id) return std::unexpected("missing field `doc_id`");
        if (!freq) return std::unexpected("missing field `frequency`");
    } else if (v.is_array()) {
        const auto& a = v.as_array();
        if (a.size() < 2) return std::unexpected("invalid length, expected struct Posting with 2 elements");
        if (a.size() > 2) return std::unexpected("trailing elements in struct Posting");
        id = &a[0];
        freq = &a[1];
    } else {
        return std::unexpected("invalid type, expected struct Posting");
    }
    if (!id->is_string()) return std::unexpected("invalid type for doc_id");
    auto f = read_uint(freq, UINT32_MAX, "frequency");
    if (!f) return std::unexpected(f.error());
    return Posting{id->as_string(), static_cast<uint32_t>(*f)};
}

// Takes an object or an array of 3 to 5 elements in the order bucket, key, total_terms,
// text_bytes, terms. The last two are optional in both forms; without terms, a later removal of
// the document has to scan all pending postings.
std::expected<DocInfo, std::string> read_doc_info(const base::Document& v) {
    const base::Document *b = nullptr, *k = nullptr, *t = nullptr, *tb = nullptr, *terms = nullptr;
    if (v.is_object()) {
        b = v.get("bucket");
        k = v.get("key");
        t = v.get("total_terms");
        tb = v.get("text_bytes");
        terms = v.get("terms");
        if (!b) return std::unexpected("missing field `bucket`");
        if (!k) return std::unexpected("missing field `key`");
        if (!t) return std::unexpected("missing field `total_terms`");
    } else if (v.is_array()) {
        const auto& a = v.as_array();
        if (a.size() < 3) return std::unexpected("invalid length, expected struct DocInfo with 5 elements");
        if (a.size() > 5) return std::unexpected("trailing elements in struct DocInfo");
        b = &a[0];
        k = &a[1];
        t = &a[2];
        if (a.size() > 3) tb = &a[3];
        if (a.size() > 4) terms = &a[4];
    } else {
        return std::unexpected("invalid type, expected struct DocInfo");
    }
    if (!b->is_string() || !k->is_string()) return std::unexpected("invalid type for bucket or key");
    DocInfo d;
    d.bucket = b->as_string();
    d.key = k->as_string();
    auto tt = read_uint(t, UINT32_MAX, "total_terms");
    if (!tt) return std::unexpected(tt.error());
    d.total_terms = static_cast<uint32_t>(*tt);
    if (tb) {
        auto n = read_uint(tb, UINT64_MAX, "text_bytes");
        if (!n) return std::unexpected(n.error());
        d.text_bytes = *n;
    }
    if (terms) {
        if (!terms->is_array()) return std::unexpected("invalid type for terms");
        for (const auto& x : terms->as_array()) {
            if (!x.is_string()) return std::unexpected("invalid type for terms");
            d.terms.push_back(x.as_string());
        }
    }
    return d;
}

}  // namespace

// Parses into local maps and assigns the members only at the end, so an error halfway leaves the
// index as it was.
std::expected<void, std::string> FtsIndex::read_index_json(const base::Document& v) {
    const base::Document *postings = nullptr, *docs = nullptr, *total = nullptr;
    if (v.is_object()) {
        postings = v.get("postings");
        docs = v.get("docs");
        total = v.get("total_term_count");
        if (!postings) return std::unexpected("missing field `postings`");
        if (!docs) return std::unexpected("missing field `docs`");
    } else if (v.is_array()) {
        const auto& a = v.as_array();
        if (a.size() < 2) return std::unexpected("invalid length, expected struct IndexData with 3 elements");
        if (a.size() > 3) return std::unexpected("trailing elements in struct IndexData");
        postings = &a[0];
        docs = &a[1];
        if (a.size() > 2) total = &a[2];
    } else {
        return std::unexpected("invalid type, expected struct IndexData");
    }
    if (!postings->is_object() || !docs->is_object()) return std::unexpected("invalid type for postings or docs");
    decltype(pending_postings_) pp;
    for (const auto& [term, list] : postings->as_object()) {
        if (!list.is_array()) return std::unexpected("invalid type for postings of " + term);
        std::vector<Posting> out;
        for (const auto& p : list.as_array()) {
            auto r = read_posting(p);
            if (!r) return std::unexpected(r.error());
            out.push_back(std::move(*r));
        }
        pp[term] = std::move(out);
    }
    decltype(pending_docs_) pd;
    uint64_t sum = 0;
    for (const auto& [id, info] : docs->as_object()) {
        auto r = read_doc_info(info);
        if (!r) return std::unexpected(r.error());
        // Summed as a fallback for an index that carries no total of its own.
        sum += r->total_terms;
        pd[id] = std::move(*r);
    }
    uint64_t t = 0;
    if (total) {
        auto n = read_uint(total, UINT64_MAX, "total_term_count");
        if (!n) return std::unexpected(n.error());
        t = *n;
    }
    // A total of 0 with documents present means absent or unset: two documents of 3 and 5 terms
    // then give 8.
    if (t == 0 && !pd.empty()) t = sum;
    pending_postings_ = std::move(pp);
    pending_docs_ = std::move(pd);
    pending_total_terms_ = t;
    return {};
}

// Opens the index below db_dir, preferring the binary file. Without a readable one it reads
// index.json into the pending maps and migrates it by calling persist; with neither, the index
// starts empty.
std::expected<FtsIndex, EngineError> FtsIndex::load(const std::string& db_dir) {
    std::string dir = db_dir + "/_fts";
    std::error_code ec;
    if (auto r = base::make_dirs(dir, 0700); !r) {
        base::IoError io = r.error();
        io.message = "create " + dir + ": " + io.message;
        return std::unexpected(EngineError::io(std::move(io)));
    }
    FtsIndex idx(dir);
    if (auto f = FtsIndexFile::open(idx.mtidx_path_)) {
        idx.file_ = std::move(*f);
        // Once the binary file opens, the JSON file is a leftover, for example of a migration that
        // ended before its removal. Failure to delete it is ignored.
        std::filesystem::remove(idx.json_path_, ec);
        return idx;
    }
    if (!std::filesystem::exists(idx.json_path_, ec)) return idx;
    std::string text;
    {
        FILE* fp = std::fopen(idx.json_path_.c_str(), "rb");
        if (!fp) {
            base::IoError io;
            io.code = errno;
            io.message = "read " + idx.json_path_;
            return std::unexpected(EngineError::io(std::move(io)));
        }
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
        std::fclose(fp);
    }
    auto parsed = base::parse_json(text);
    std::expected<void, std::string> read = parsed ? idx.read_index_json(*parsed)
                                                   : std::expected<void, std::string>(std::unexpected(parsed.error().text()));
    if (!read) {
        // Corrupt JSON does not fail the load: it is moved aside and the index starts empty.
        std::fprintf(stderr, "[fts] %s is corrupt (%s); starting with an empty FTS index\n", idx.json_path_.c_str(),
                     read.error().c_str());
        (void)base::move_aside_corrupt(idx.json_path_);
        return FtsIndex(dir);
    }
    // The JSON file is removed only after persist has succeeded. If that fails, the data stays in
    // the pending maps and the JSON remains for the next load.
    if (!idx.pending_docs_.empty()) {
        auto r = idx.persist();
        if (r) std::filesystem::remove(idx.json_path_, ec);
        else std::fprintf(stderr, "[fts] mtidx migration failed (%s); staying resident\n", r.error().message().c_str());
    }
    return idx;
}

// A re-indexed file document counts once: it is in removed_ and also in pending_docs_, so 10 file
// documents with one re-indexed give 10 + 1 - 1 = 10. The subtraction stops at 0 instead of
// wrapping.
uint64_t FtsIndex::live_document_count() const {
    uint64_t n = (file_ ? file_->doc_count() : 0) + pending_docs_.size();
    return n - std::min<uint64_t>(n, removed_.size());
}

// Same sum as live_document_count, counted in terms rather than documents.
uint64_t FtsIndex::live_term_total() const {
    uint64_t n = (file_ ? file_->term_total() : 0) + pending_total_terms_;
    return n - std::min(n, removed_total_terms_);
}

// Postings of removed file documents still count here until persist rewrites the file, because
// removal only marks the document. The result can therefore exceed the number of live documents
// with the term.
uint64_t FtsIndex::document_frequency(const std::string& term) const {
    uint64_t df = 0;
    if (auto it = pending_postings_.find(term); it != pending_postings_.end()) df += it->second.size();
    if (file_)
        if (auto i = file_->find_term(term))
            if (auto e = file_->term_entry(*i)) df += e->posting_count;
    return df;
}

// Takes the document out of the pending posting lists but leaves its pending_docs_ entry, whose
// term list it needs. The caller erases that entry afterwards.
void FtsIndex::remove_pending_postings(const std::string& id) {
    auto it = pending_docs_.find(id);
    if (it == pending_docs_.end()) return;
    auto strip = [&](std::vector<Posting>& list) {
        list.erase(std::remove_if(list.begin(), list.end(), [&](const Posting& p) { return p.doc_id == id; }), list.end());
    };
    // The stored terms lead straight to the lists concerned. A list left empty is erased, so
    // pending_postings_ holds no term without postings through this path.
    if (!it->second.terms.empty()) {
        for (const auto& t : it->second.terms) {
            if (pending_postings_.empty()) break;
            auto p = pending_postings_.find(t);
            if (p == pending_postings_.end()) continue;
            strip(p->second);
            if (p->second.empty()) pending_postings_.erase(p);
        }
    } else if (it->second.total_terms != 0) {
        // A document with terms counted but not listed, as an index.json may hold, forces a scan
        // of all lists.
        for (auto p = pending_postings_.begin(); p != pending_postings_.end();) {
            strip(p->second);
            p = p->second.empty() ? pending_postings_.erase(p) : std::next(p);
        }
    }
}

// The file itself is not changed; its document index goes into removed_ and persist leaves it out
// later.
void FtsIndex::remove_file_document(const std::string& bucket, const std::string& key) {
    if (!file_) return;
    auto i = file_->find_doc(bucket, key);
    // A document already marked must not be counted again, or its terms would be taken from the
    // live total twice.
    if (!i || removed_.contains(*i)) return;
    removed_.insert(*i);
    removed_total_terms_ += file_->doc_entry(*i).total_terms;
}

// Removes the object from both the pending part and the file part. An unknown object is no error,
// though the index is still marked dirty.
void FtsIndex::remove_object(const std::string& bucket, const std::string& key) {
    std::string id = doc_id(bucket, key);
    // Must come before the pending_docs_ entry is erased below, because it finds the postings
    // through that entry.
    remove_pending_postings(id);
    remove_file_document(bucket, key);
    if (auto it = pending_docs_.find(id); it != pending_docs_.end()) {
        uint64_t t = it->second.total_terms;
        // Stops at 0, since a total read from index.json need not match the sum of its documents.
        pending_total_terms_ = pending_total_terms_ >= t ? pending_total_terms_ - t : 0;
        pending_docs_.erase(it);
    }
    dirty_ = true;
}

void FtsIndex::index_object(const std::string& bucket, const std::string& key, const std::string& text) {
    // Removing first makes indexing a replacement, so an object has at most one live entry. It
    // also sets dirty_.
    remove_object(bucket, key);
    auto tokens = fts::tokenize(text);
    // Text without tokens leaves the object out of the index, with its earlier entry gone.
    if (tokens.empty()) return;
    std::string id = doc_id(bucket, key);
    std::unordered_map<std::string, uint32_t> freq;
    // Counts repeats per term: tokens a, b, a give a 2 and b 1, while total_terms is 3.
    for (auto& t : tokens) ++freq[t];
    pending_total_terms_ += tokens.size();
    DocInfo info{bucket, key, static_cast<uint32_t>(std::min<size_t>(tokens.size(), UINT32_MAX)), text.size(), {}};
    info.terms.reserve(freq.size());
    for (auto& [term, f] : freq) {
        pending_postings_[term].push_back(Posting{id, f});
        // Kept so that remove_pending_postings can find the lists without a scan.
        info.terms.push_back(term);
    }
    pending_docs_[id] = std::move(info);
}

// Rewrites the whole index file by merging two sorted sources, documents first and then terms,
// since postings refer to the new document numbers. The old file_ stays the source until the new
// file has opened. An error on the way returns with the pending and removed state untouched, so a
// later call can try again. The caller holds the index lock when the index is shared, and clears
// the dirty flag itself.
std::expected<void, EngineError> FtsIndex::persist() {
    std::error_code ec;
    // Nothing to write, unless the file has vanished from disk; then it is written again from
    // file_.
    if (file_ && pending_docs_.empty() && removed_.empty() && std::filesystem::exists(mtidx_path_, ec)) return {};
    (void)base::make_dirs(std::filesystem::path(mtidx_path_).parent_path().string(), 0700);
    uint64_t docs = live_document_count();
    if (docs > UINT32_MAX) return std::unexpected(io_error(FtsIoError{EOVERFLOW, "too many documents for the object index"}));
    // The writer takes both totals up front, so they must describe the same live documents that
    // are pushed below.
    auto w = FtsIndexWriter::create(mtidx_path_, live_term_total(), static_cast<uint32_t>(docs));
    if (!w) return std::unexpected(io_error(w.error()));

    std::vector<const DocInfo*> pending;
    pending.reserve(pending_docs_.size());
    for (const auto& [id, info] : pending_docs_) pending.push_back(&info);
    std::sort(pending.begin(), pending.end(),
              [](const DocInfo* a, const DocInfo* b) { return doc_less(a->bucket, a->key, b->bucket, b->key); });
    std::unordered_map<std::string, uint32_t> new_index;
    // Maps an old document number to its new one; UINT32_MAX marks a removed document. With file
    // documents a and c, c removed and b pending, a gets 0 and b gets 1: remap is {0, UINT32_MAX}
    // and new_index holds b as 1.
    std::vector<uint32_t> remap(file_ ? file_->doc_count() : 0, UINT32_MAX);
    size_t pi = 0;
    auto push_pending = [&](const DocInfo& d) -> std::expected<void, FtsIoError> {
        auto idx = w->push_doc(d.bucket, d.key, d.total_terms, d.text_bytes);
        if (!idx) return std::unexpected(idx.error());
        new_index[doc_id(d.bucket, d.key)] = *idx;
        return {};
    };
    if (file_) {
        for (uint32_t i = 0; i < file_->doc_count(); ++i) {
            if (removed_.contains(i)) continue;
            auto e = file_->doc_entry(i);
            // Pending documents that sort before this file document go first, which keeps the
            // output in (bucket, key) order. This relies on the file being in that order already.
            for (; pi < pending.size() && doc_less(pending[pi]->bucket, pending[pi]->key, e.bucket, e.key); ++pi)
                if (auto r = push_pending(*pending[pi]); !r) return std::unexpected(io_error(r.error()));
            auto idx = w->push_doc(e.bucket, e.key, e.total_terms, e.text_bytes);
            if (!idx) return std::unexpected(io_error(idx.error()));
            remap[i] = *idx;
        }
    }
    // Pending documents that sort after the last file document, or all of them when there is no
    // file.
    for (; pi < pending.size(); ++pi)
        if (auto r = push_pending(*pending[pi]); !r) return std::unexpected(io_error(r.error()));

    std::vector<const std::string*> terms;
    terms.reserve(pending_postings_.size());
    for (const auto& [t, list] : pending_postings_) terms.push_back(&t);
    // Same byte order as the terms of the file, as the merge below compares the two sequences step
    // by step.
    std::sort(terms.begin(), terms.end(), [](const std::string* a, const std::string* b) { return bytes_less(*a, *b); });
    auto write_term = [&](std::string_view text, const FtsIndexFile::TermEntry* fe,
                          const std::vector<Posting>* pend) -> std::expected<void, FtsIoError> {
        std::vector<std::pair<uint32_t, uint32_t>> list;
        if (fe)
            file_->for_each_posting(*fe, [&](uint32_t di, uint32_t f) {
                // Translates to the new number and drops postings of removed documents.
                if (di < remap.size() && remap[di] != UINT32_MAX) list.emplace_back(remap[di], f);
            });
        // A pending posting whose document is not in pending_docs_, possible in an index read from
        // JSON, has no new number and is dropped.
        if (pend)
            for (const auto& p : *pend)
                if (auto it = new_index.find(p.doc_id); it != new_index.end()) list.emplace_back(it->second, p.frequency);
        // A term whose documents are all gone disappears from the new file.
        if (list.empty()) return {};
        // File and pending postings were appended one after the other, so their new numbers are
        // mixed until sorted.
        std::sort(list.begin(), list.end());
        return w->push_term(text, list);
    };
    size_t ti = 0;
    if (file_) {
        for (uint32_t i = 0; i < file_->term_count(); ++i) {
            auto fe = file_->term_entry(i);
            if (!fe) continue;
            // Terms known only in memory that sort before this file term are written on their own.
            for (; ti < terms.size() && bytes_less(*terms[ti], fe->text); ++ti)
                if (auto r = write_term(*terms[ti], nullptr, &pending_postings_.at(*terms[ti])); !r)
                    return std::unexpected(io_error(r.error()));
            const std::vector<Posting>* merged = nullptr;
            // A term in both sources is written once with both lists; advancing ti keeps it from
            // being written again.
            if (ti < terms.size() && *terms[ti] == fe->text) merged = &pending_postings_.at(*terms[ti++]);
            if (auto r = write_term(fe->text, &*fe, merged); !r) return std::unexpected(io_error(r.error()));
        }
    }
    for (; ti < terms.size(); ++ti)
        if (auto r = write_term(*terms[ti], nullptr, &pending_postings_.at(*terms[ti])); !r)
            return std::unexpected(io_error(r.error()));
    if (auto r = w->finish(); !r) return std::unexpected(io_error(r.error()));
    auto fresh = FtsIndexFile::open(mtidx_path_);
    if (!fresh) return std::unexpected(io_error(fresh.error()));
    // From here the new file holds everything. removed_ carries document numbers of the old file,
    // so it has to be emptied together with this switch.
    file_ = std::move(*fresh);
    pending_postings_ = {};
    pending_docs_ = {};
    pending_total_terms_ = 0;
    removed_ = {};
    removed_total_terms_ = 0;
    return {};
}

// ---- status -------------------------------------------------------------------------------

ExtractionStatus::ExtractionStatus(size_t slots) {
    for (size_t i = 0; i < slots; ++i) slots_.push_back(std::make_unique<Slot>());
}

// Called by the worker that owns the slot, once it has taken the job off its queue.
void ExtractionStatus::begin_job(size_t slot, const std::string& bucket, const std::string& key) {
    uint64_t q = queued.load();
    // Lowers the counter without going below 0. A failed exchange reloads q, so the test runs on
    // the current value.
    while (q > 0 && !queued.compare_exchange_weak(q, q - 1)) {
    }
    std::lock_guard lock(slots_[slot]->mutex);
    slots_[slot]->current = std::pair{bucket, key};
    slots_[slot]->started = std::chrono::steady_clock::now();
    slots_[slot]->phase = Phase::Extracting;
}

void ExtractionStatus::set_indexing(size_t slot) {
    std::lock_guard lock(slots_[slot]->mutex);
    // Without a current job the phase is left alone.
    if (slots_[slot]->current) slots_[slot]->phase = Phase::Indexing;
}

void ExtractionStatus::finish_job(size_t slot, Outcome outcome) {
    std::lock_guard lock(slots_[slot]->mutex);
    auto cur = std::move(slots_[slot]->current);
    // A moved-from optional still holds a value, so it has to be reset for the slot to read as
    // idle.
    slots_[slot]->current.reset();
    if (!cur) return;
    auto now = std::chrono::steady_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - slots_[slot]->started).count();
    Record rec{cur->first, cur->second, std::move(outcome), ms > 0 ? static_cast<uint64_t>(ms) : 0, now};
    // Taken while the slot mutex is held. Keep this order, slot before history; history() and
    // slots() take just one kind each.
    std::lock_guard h(history_mutex_);
    // Drops the oldest record, so the history stays at kHistory entries at most.
    if (history_.size() >= kHistory) history_.pop_front();
    history_.push_back(std::move(rec));
}

std::vector<ExtractionStatus::Record> ExtractionStatus::history() const {
    std::lock_guard h(history_mutex_);
    return {history_.begin(), history_.end()};
}

// Slots are locked one after another, so the views need not stem from the same instant.
std::vector<ExtractionStatus::SlotView> ExtractionStatus::slots() const {
    std::vector<SlotView> out;
    auto now = std::chrono::steady_clock::now();
    for (const auto& s : slots_) {
        std::lock_guard lock(s->mutex);
        SlotView v;
        v.current = s->current;
        v.phase = s->phase;
        // now was read before the slot was locked, so a job may have started later; the negative
        // difference is then shown as 0.
        if (s->current) v.ms_elapsed = static_cast<uint64_t>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(now - s->started).count()));
        out.push_back(std::move(v));
    }
    return out;
}

// ---- workers ------------------------------------------------------------------------------

std::shared_ptr<ObjectIndexWorkers> ObjectIndexWorkers::start(std::shared_ptr<SharedFtsIndex> index,
                                                              std::shared_ptr<ObjectReader> reader) {
    return start_with(std::move(index), std::move(reader), static_cast<size_t>(std::min<uint64_t>(fts::workers(), 64)),
                      std::chrono::milliseconds(fts::flush_interval_ms()));
}

std::shared_ptr<ObjectIndexWorkers> ObjectIndexWorkers::start_with(std::shared_ptr<SharedFtsIndex> index,
                                                                   std::shared_ptr<ObjectReader> reader, size_t workers,
                                                                   std::chrono::milliseconds flush_interval) {
    // At least one worker is needed, because queue() takes a hash modulo the number of queues.
    if (workers == 0) workers = 1;
    std::shared_ptr<ObjectIndexWorkers> w(new ObjectIndexWorkers());
    w->index_ = std::move(index);
    w->reader_ = std::move(reader);
    w->status_ = std::make_unique<ExtractionStatus>(workers);
    {
        // Without a flush thread the workers write each change themselves, so nothing waits in
        // memory for a writer that never comes.
        std::unique_lock lock(w->index_->lock);
        w->index_->index.set_deferred(flush_interval.count() > 0);
    }
    // All queues exist before the first thread starts, so no worker reads queues_ while it grows.
    for (size_t i = 0; i < workers; ++i) w->queues_.push_back(std::make_unique<Queue>());
    for (size_t i = 0; i < workers; ++i) {
        // The threads hold a plain pointer and do not keep the object alive; the destructor joins
        // them through shutdown before the members go.
        w->threads_.emplace_back([raw = w.get(), i] { raw->run_worker(i); });
        name_thread(w->threads_.back(), "fts-extract-" + std::to_string(i));
    }
    if (flush_interval.count() > 0) {
        w->flush_thread_ = std::thread([raw = w.get(), flush_interval] { raw->run_flush(flush_interval); });
        name_thread(w->flush_thread_, "fts-flush");
    }
    return w;
}

// The result is dropped here; an owner that wants to know of a failed last persist calls shutdown
// itself.
ObjectIndexWorkers::~ObjectIndexWorkers() { (void)shutdown(); }

bool ObjectIndexWorkers::queue(FtsJob job) {
    // One worker per object keeps the jobs of an object in order.
    size_t slot = std::hash<std::string>{}(FtsIndex::doc_id(job.bucket, job.key)) % queues_.size();
    auto& q = *queues_[slot];
    std::unique_lock lock(q.mutex);
    // Blocks the caller while this worker has 256 jobs waiting, and returns false once the queue
    // is closed, even to callers already waiting.
    q.cv.wait(lock, [&] { return q.closed || q.jobs.size() < 256; });
    if (q.closed) return false;
    // Counted under the queue lock and before the push, so the worker cannot lower the counter for
    // this job first.
    status_->queued.fetch_add(1);
    q.jobs.push_back(std::move(job));
    // One condition variable serves both callers waiting for room and the worker waiting for jobs,
    // so all are woken.
    q.cv.notify_all();
    return true;
}

void ObjectIndexWorkers::run_worker(size_t slot) {
    auto& q = *queues_[slot];
    while (true) {
        FtsJob job;
        {
            std::unique_lock lock(q.mutex);
            q.cv.wait(lock, [&] { return q.closed || !q.jobs.empty(); });
            // Reached with an empty queue only when it is closed; jobs still waiting at that point
            // are finished first.
            if (q.jobs.empty()) return;
            job = std::move(q.jobs.front());
            q.jobs.pop_front();
            q.cv.notify_all();
        }
        run_job(slot, job);
    }
}

// Carries out one job and records its outcome. Reading and extraction run before the index lock is
// taken, so slow documents hold up only their own worker's queue. A removal skips extraction and
// leaves text unset.
void ObjectIndexWorkers::run_job(size_t slot, const FtsJob& job) {
    using Outcome = ExtractionStatus::Outcome;
    status_->begin_job(slot, job.bucket, job.key);
    std::optional<std::string> text;
    if (job.kind == FtsJob::Kind::Index) {
        // An object no extractor reads (a large binary upload, say) is not read into memory at all.
        if (!fts::has_extractor(job.content_type)) {
            status_->finish_job(slot, Outcome{Outcome::Kind::Skipped, "no extractor for content type"});
            return;
        }
        auto content = reader_ ? reader_->read_object(job.bucket, job.key)
                               : std::expected<std::string, EngineError>(std::unexpected(EngineError::blob_not_found(job.bucket, job.key)));
        if (!content) {
            status_->finish_job(slot, Outcome{Outcome::Kind::Skipped, "object gone before indexing"});
            return;
        }
        // An exception leaving a thread function would end the process, so it becomes a Failed
        // outcome and the worker goes on.
        try {
            text = fts::extract_text(*content, job.content_type);
        } catch (...) {
            std::fprintf(stderr, "[fts] text extractor panicked on %s/%s \xE2\x80\x94 skipping\n", job.bucket.c_str(),
                         job.key.c_str());
            status_->finish_job(slot, Outcome{Outcome::Kind::Failed, "text extractor panicked on malformed input"});
            return;
        }
        if (!text) {
            status_->finish_job(slot, Outcome{Outcome::Kind::Skipped, "no extractor for content type"});
            return;
        }
    }
    status_->set_indexing(slot);
    std::unique_lock lock(index_->lock);
    auto& idx = index_->index;
    if (job.kind == FtsJob::Kind::Index) idx.index_object(job.bucket, job.key, *text);
    else idx.remove_object(job.bucket, job.key);
    idx.set_dirty(true);
    Outcome outcome{Outcome::Kind::Indexed, {}};
    // Without a flush thread the change is written now, under the lock. After a failure the change
    // stays in memory and the index stays dirty, so the next job or shutdown writes it too.
    if (!idx.deferred()) {
        auto r = idx.persist();
        if (r) idx.set_dirty(false);
        else outcome = Outcome{Outcome::Kind::Failed, r.error().message()};
    }
    status_->finish_job(slot, std::move(outcome));
}

void ObjectIndexWorkers::run_flush(std::chrono::milliseconds interval) {
    while (true) {
        {
            std::unique_lock lock(stop_mutex_);
            // Sleeps for the interval but wakes at once on stopping_. It leaves without writing,
            // as shutdown does the last persist.
            if (stop_cv_.wait_for(lock, interval, [&] { return stopping_; })) return;
        }
        std::unique_lock lock(index_->lock);
        // A failed persist leaves the dirty flag set, so the next round tries again. The lock is
        // held for the whole rewrite.
        if (index_->index.dirty() && index_->index.persist()) index_->index.set_dirty(false);
    }
}

// Runs once; a concurrent caller waits for it to finish. Later calls do nothing and return
// success, so only the call that did the work reports a persist error.
std::expected<void, EngineError> ObjectIndexWorkers::shutdown() {
    std::expected<void, EngineError> result;
    std::call_once(shutdown_once_, [&] {
        for (auto& q : queues_) {
            std::lock_guard lock(q->mutex);
            q->closed = true;
            q->cv.notify_all();
        }
        // Workers are joined before the flush thread and the last persist, because they still work
        // off their queues and change the index.
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        {
            // Set under the mutex so the flush thread cannot test the flag and then miss the
            // notification.
            std::lock_guard lock(stop_mutex_);
            stopping_ = true;
        }
        stop_cv_.notify_all();
        if (flush_thread_.joinable()) flush_thread_.join();
        std::unique_lock lock(index_->lock);
        // Covers changes made since the last flush, and earlier ones whose persist failed.
        if (index_->index.dirty()) {
            result = index_->index.persist();
            if (result) index_->index.set_dirty(false);
        }
    });
    return result;
}

}  // namespace tavri
