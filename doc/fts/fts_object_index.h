// The database-wide full-text index of stored objects' extracted text ("_fts"): the mapped
// "TATB" file plus pending additions and removals, the rewrite that folds them into a new file,
// the flush thread, and the extraction workers that read objects, extract and tokenize their
// text and record them.
//
// The engine holds one FtsIndex per database behind a reader-writer lock (searches shared,
// extraction, flush and load exclusive); the blob store queues FtsJobs through
// ObjectIndexWorkers::queue. Lock order: the index lock, then a worker slot mutex, then the
// history mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"
#include "doc/fts/mmap_text_index.h"

namespace tavri {

struct DocInfo {
    std::string bucket, key;
    uint32_t total_terms = 0;
    uint64_t text_bytes = 0;
    std::vector<std::string> terms;
};

struct Posting {
    std::string doc_id;  // bucket + '\t' + key
    uint32_t frequency = 0;
};

class FtsIndex {
public:
    // An empty index whose files live in `fts_dir` ("index.mtidx", "index.json").
    explicit FtsIndex(std::string fts_dir);
    // Loads the index of a database directory: "_fts/index.mtidx" when it opens (the legacy
    // "index.json" is then deleted), else the legacy JSON form, migrated into the mapped file;
    // a corrupt JSON form is moved aside ("index.json.corrupt", never replacing an older copy) and
    // an empty index results.
    static std::expected<FtsIndex, EngineError> load(const std::string& db_dir);
    // Reads the legacy JSON form (object or [postings, docs, total_term_count]).
    std::expected<void, std::string> read_index_json(const base::Document& v);

    uint64_t live_document_count() const;
    uint64_t live_term_total() const;
    uint64_t document_frequency(const std::string& term) const;

    // Replaces the document's previous version (pending or in the file) by `text`'s tokens; a
    // text without tokens leaves the object absent. Sets dirty.
    void index_object(const std::string& bucket, const std::string& key, const std::string& text);
    // Removes the document wherever it lives. Sets dirty.
    void remove_object(const std::string& bucket, const std::string& key);
    void remove_pending_postings(const std::string& doc_id);
    void remove_file_document(const std::string& bucket, const std::string& key);

    // Folds everything pending into a new file, maps it and empties the pending part. Writes
    // nothing when nothing changed and the file still exists.
    std::expected<void, EngineError> persist();

    bool dirty() const { return dirty_; }
    void set_dirty(bool d) { dirty_ = d; }
    bool deferred() const { return deferred_; }
    void set_deferred(bool d) { deferred_ = d; }

    const std::optional<FtsIndexFile>& file() const { return file_; }
    const std::unordered_map<std::string, std::vector<Posting>>& pending_postings() const { return pending_postings_; }
    const std::unordered_map<std::string, DocInfo>& pending_docs() const { return pending_docs_; }
    const std::unordered_set<uint32_t>& removed() const { return removed_; }
    uint64_t pending_total_terms() const { return pending_total_terms_; }
    uint64_t removed_total_terms() const { return removed_total_terms_; }
    const std::string& mtidx_path() const { return mtidx_path_; }

    static std::string doc_id(const std::string& bucket, const std::string& key) { return bucket + '\t' + key; }

    struct Hit {
        std::string bucket, key;
        double score = 0;
    };
    // BM25 over the file and resident documents, optionally within one bucket; best first (equal
    // scores by bucket, then key), at most `limit`. The caller holds the index's read lock.
    std::vector<Hit> search(const std::optional<std::string>& bucket, std::string_view query, uint64_t limit) const;

private:
    std::optional<FtsIndexFile> file_;
    std::string json_path_, mtidx_path_;
    std::unordered_map<std::string, std::vector<Posting>> pending_postings_;
    std::unordered_map<std::string, DocInfo> pending_docs_;
    uint64_t pending_total_terms_ = 0;
    std::unordered_set<uint32_t> removed_;
    uint64_t removed_total_terms_ = 0;
    bool deferred_ = false;
    bool dirty_ = false;
};

// The index of a database with its lock, shared by the engine and the index threads.
struct SharedFtsIndex {
    explicit SharedFtsIndex(FtsIndex idx) : index(std::move(idx)) {}
    std::shared_mutex lock;
    FtsIndex index;
};

struct FtsJob {
    enum class Kind : uint8_t { Index, Remove };
    Kind kind = Kind::Index;
    std::string content_type, bucket, key;
};

// Reads an object's whole content (decrypted and decompressed); any error counts as "gone".
// Filled by the blob store.
class ObjectReader {
public:
    virtual ~ObjectReader() = default;
    virtual std::expected<std::string, EngineError> read_object(const std::string& bucket, const std::string& key) = 0;
};

// What the extraction workers of one database are doing, for the blob store's status report.
class ExtractionStatus {
public:
    enum class Phase : uint8_t { Extracting, Indexing };
    struct Outcome {
        enum class Kind : uint8_t { Indexed, Skipped, Failed };
        Kind kind = Kind::Indexed;
        std::string text;  // reason or error
    };
    struct Record {
        std::string bucket, key;
        Outcome outcome;
        uint64_t total_ms = 0;
        std::chrono::steady_clock::time_point finished;
    };
    static constexpr size_t kHistory = 50;

    explicit ExtractionStatus(size_t slots);
    void begin_job(size_t slot, const std::string& bucket, const std::string& key);
    void set_indexing(size_t slot);
    void finish_job(size_t slot, Outcome outcome);

    std::atomic<uint64_t> queued{0};
    // The status document: "queue_depth", "workers" (id, current), "recent".
    std::vector<Record> history() const;
    struct SlotView {
        std::optional<std::pair<std::string, std::string>> current;
        Phase phase = Phase::Extracting;
        uint64_t ms_elapsed = 0;
    };
    std::vector<SlotView> slots() const;

private:
    struct Slot {
        mutable std::mutex mutex;
        std::optional<std::pair<std::string, std::string>> current;
        std::chrono::steady_clock::time_point started;
        Phase phase = Phase::Extracting;
    };
    std::vector<std::unique_ptr<Slot>> slots_;
    mutable std::mutex history_mutex_;
    std::deque<Record> history_;
};

// The extraction workers and the flush thread of one database's object index.
class ObjectIndexWorkers {
public:
    // Starts TAVRI_FTS_WORKERS workers (at least one) and, with a flush interval above 0, the
    // flush thread; sets the index deferred only when a flush thread will write it.
    static std::shared_ptr<ObjectIndexWorkers> start(std::shared_ptr<SharedFtsIndex> index,
                                                     std::shared_ptr<ObjectReader> reader);
    static std::shared_ptr<ObjectIndexWorkers> start_with(std::shared_ptr<SharedFtsIndex> index,
                                                          std::shared_ptr<ObjectReader> reader, size_t workers,
                                                          std::chrono::milliseconds flush_interval);
    ~ObjectIndexWorkers();

    // Queues a job. All jobs of one object go to the same worker (chosen by bucket and key), so
    // a removal is never overtaken by an earlier index job of the same object. Waits while that
    // worker's queue (256 jobs) is full; false once stopped.
    bool queue(FtsJob job);
    // Stops accepting jobs, lets the workers finish what is queued, stops the flush thread and
    // writes what is pending, so that no change is lost at shutdown.
    std::expected<void, EngineError> shutdown();

    ExtractionStatus& status() { return *status_; }

private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<FtsJob> jobs;
        bool closed = false;
    };
    ObjectIndexWorkers() = default;
    void run_worker(size_t slot);
    void run_flush(std::chrono::milliseconds interval);
    void run_job(size_t slot, const FtsJob& job);

    std::shared_ptr<SharedFtsIndex> index_;
    std::shared_ptr<ObjectReader> reader_;
    std::unique_ptr<ExtractionStatus> status_;
    std::vector<std::unique_ptr<Queue>> queues_;
    std::vector<std::thread> threads_;
    std::thread flush_thread_;
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::once_flag shutdown_once_;
};

}  // namespace tavri
