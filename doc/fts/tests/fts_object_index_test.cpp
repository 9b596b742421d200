/*
 * Exercises the full-text index over stored objects, from its binary file up to the worker threads
 * that feed it. Changes gather in memory as pending objects plus a set of removed file objects,
 * and persist() merges both with the mapped file into a new one. Counts and searches have to
 * combine these layers without seeing an object twice. The worker tests queue jobs, let the
 * threads read objects through an in-memory reader, then reload the index from disk to see what
 * was written.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "doc/fts/fts_object_index.h"
#include "doc/fts/fts_tokenizer.h"

namespace {

using namespace tavri;

// mkdtemp fills in the X's in place, so the template must be a writable array. The tests declare
// the directory before the index, so it is destroyed after it and the tree is still there while
// the index is alive.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/tavri_ftsobj_XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// Object store in a map, keyed by "bucket/key". The lock is needed because several worker threads
// may read at the same time. An absent key gives blob_not_found, which the workers report as an
// object that is gone.
class MapReader : public ObjectReader {
public:
    std::expected<std::string, EngineError> read_object(const std::string& bucket, const std::string& key) override {
        std::lock_guard lock(mutex);
        auto it = objects.find(bucket + "/" + key);
        if (it == objects.end()) return std::unexpected(EngineError::blob_not_found(bucket, key));
        return it->second;
    }
    void put(const std::string& b, const std::string& k, const std::string& v) {
        std::lock_guard lock(mutex);
        objects[b + "/" + k] = v;
    }
    std::mutex mutex;
    std::map<std::string, std::string> objects;
};

}  // namespace

TEST(FtsIndexFileFormat, EmptyAndDamagedFiles) {
    TempDir d;
    std::string path = d.path + "/index.mtidx";
    auto w = FtsIndexWriter::create(path, 0, 0);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->finish());
    // An index without terms or documents is just the 48-byte header.
    EXPECT_EQ(std::filesystem::file_size(path), 48u);
    ASSERT_TRUE(FtsIndexFile::open(path));
    std::ifstream in(path, std::ios::binary);
    std::string good((std::istreambuf_iterator<char>(in)), {});
    // Overwrites the index file with the given bytes and expects open() to fail with this message.
    // A failed ASSERT leaves just the lambda, so the later cases still run.
    auto check = [&](const std::string& bytes, const char* msg) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        auto r = FtsIndexFile::open(path);
        ASSERT_FALSE(r.has_value()) << msg;
        EXPECT_EQ(r.error().message, msg);
    };
    check("", "not an TATB file");
    check(good.substr(0, 47), "truncated header");
    // The explicit length 4 keeps the zero bytes of the version field. The result is only 8 bytes
    // long, yet the version is what gets reported, so it must be checked before the header length.
    check(good.substr(0, 4) + std::string("\x02\0\0\0", 4), "unsupported TATB version");
    // Even one byte after the end is refused: the length must match exactly.
    check(good + "x", "TATB length mismatch");
    // The third argument announces the number of documents, and finish() fails unless that many
    // were pushed.
    auto w2 = FtsIndexWriter::create(path, 0, 3);
    ASSERT_TRUE(w2.has_value());
    ASSERT_TRUE(w2->push_doc("b", "k1", 1, 1));
    ASSERT_TRUE(w2->push_doc("b", "k2", 1, 1));
    auto r = w2->finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "doc table incomplete: 2 of 3 pushed");
}

TEST(FtsIndexModel, PendingFileAndRewriteStayConsistent) {
    TempDir db;
    struct { std::string path; } d{db.path + "/_fts"};
    std::filesystem::create_directory(d.path);
    FtsIndex idx(d.path);
    // Repeated words count: 3 terms here, 2 and 1 below, 6 in all. Storing "one" again as a single
    // word brings that to 1 + 2 + 1 = 4.
    idx.index_object("b", "one", "alpha beta beta");
    idx.index_object("b", "two", "beta gamma");
    idx.index_object("a", "zero", "delta");
    EXPECT_EQ(idx.live_document_count(), 3u);
    EXPECT_EQ(idx.live_term_total(), 6u);
    // Re-storing a pending object replaces it entirely.
    idx.index_object("b", "one", "alpha");
    EXPECT_EQ(idx.pending_total_terms(), 4u);
    EXPECT_EQ(idx.document_frequency("beta"), 1u);
    ASSERT_TRUE(idx.persist());
    ASSERT_TRUE(idx.file());
    EXPECT_TRUE(idx.pending_docs().empty());
    const auto& f = *idx.file();
    ASSERT_EQ(f.doc_count(), 3u);
    EXPECT_EQ(f.doc_entry(0).bucket, "a");  // sorted by bucket, then key
    EXPECT_EQ(f.doc_entry(1).key, "one");
    EXPECT_EQ(f.doc_entry(2).key, "two");

    // Re-index a file object, remove another twice, then rewrite.
    idx.index_object("b", "two", "epsilon");
    idx.remove_object("a", "zero");
    idx.remove_object("a", "zero");
    // The re-indexed "two" is in the removed set as well, since its file entry is out of date. The
    // second removal of "zero" changes nothing, so the removed terms are 2 + 1 = 3. Live objects
    // are 3 in the file, less 2 removed, plus 1 pending.
    EXPECT_EQ(idx.removed().size(), 2u);
    EXPECT_EQ(idx.removed_total_terms(), 3u);
    EXPECT_EQ(idx.live_document_count(), 2u);
    ASSERT_TRUE(idx.persist());
    // Fetched anew, because persist() has replaced the file that `f` was taken from.
    const auto& g = *idx.file();
    ASSERT_EQ(g.doc_count(), 2u);
    EXPECT_EQ(g.doc_entry(0).key, "one");
    EXPECT_EQ(g.doc_entry(1).key, "two");
    // The file holds stemmed terms, so a lookup has to stem the word first.
    EXPECT_FALSE(g.find_term(tavri::fts::stem("delta")));  // only the removed object held it
    EXPECT_FALSE(g.find_term(tavri::fts::stem("gamma")));  // the old version of two
    auto eps = g.term_entry(*g.find_term(tavri::fts::stem("epsilon")));
    std::vector<std::pair<uint32_t, uint32_t>> posts;
    g.for_each_posting(*eps, [&](uint32_t i, uint32_t fr) { posts.emplace_back(i, fr); });
    // Postings name a document by its position in the sorted table: 1 is "two", with one
    // occurrence.
    EXPECT_EQ(posts, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}}));
    EXPECT_EQ(g.term_total(), 2u);

    // Nothing changed: no rewrite while the file exists; written again once it is gone.
    auto before = std::filesystem::last_write_time(idx.mtidx_path());
    ASSERT_TRUE(idx.persist());
    EXPECT_EQ(std::filesystem::last_write_time(idx.mtidx_path()), before);
    std::filesystem::remove(idx.mtidx_path());
    ASSERT_TRUE(idx.persist());
    EXPECT_TRUE(std::filesystem::exists(idx.mtidx_path()));
    // Reload from the file.
    // Reload through the database directory.
    auto loaded = FtsIndex::load(std::filesystem::path(d.path).parent_path().string());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->live_document_count(), 2u);
}

TEST(FtsIndexWorkers, JobsOfOneObjectStayInOrderAndNothingIsLostAtShutdown) {
    TempDir d;
    // Loading from a directory without an index gives an empty index, not an error.
    auto shared = std::make_shared<SharedFtsIndex>(*FtsIndex::load(d.path));
    auto reader = std::make_shared<MapReader>();
    for (int i = 0; i < 20; ++i) reader->put("b", "k" + std::to_string(i), "word" + std::to_string(i) + " common");
    // A long flush interval: only the shutdown writes.
    auto workers = ObjectIndexWorkers::start_with(shared, reader, 4, std::chrono::milliseconds(3600 * 1000));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(workers->queue(FtsJob{FtsJob::Kind::Index, "text/plain", "b", "k" + std::to_string(i)}));
    // Index then remove the same object: the removal must win.
    for (int i = 0; i < 10; ++i) {
        // With four threads, jobs of one object must still run in the order they were queued;
        // otherwise a late Index could bring k0 back after its last Remove.
        ASSERT_TRUE(workers->queue(FtsJob{FtsJob::Kind::Index, "text/plain", "b", "k0"}));
        ASSERT_TRUE(workers->queue(FtsJob{FtsJob::Kind::Remove, "", "b", "k0"}));
    }
    ASSERT_TRUE(workers->queue(FtsJob{FtsJob::Kind::Index, "image/png", "b", "k1"}));
    ASSERT_TRUE(workers->queue(FtsJob{FtsJob::Kind::Index, "text/plain", "b", "missing"}));
    // Shutdown finishes the queued jobs and writes the index, and from then on queue() refuses new
    // ones.
    ASSERT_TRUE(workers->shutdown());
    EXPECT_FALSE(workers->queue(FtsJob{FtsJob::Kind::Index, "text/plain", "b", "k2"}));

    auto reloaded = FtsIndex::load(d.path);
    ASSERT_TRUE(reloaded.has_value());
    // 20 objects less k0; the missing object never got in.
    EXPECT_EQ(reloaded->live_document_count(), 19u);
    ASSERT_TRUE(reloaded->file());
    EXPECT_FALSE(reloaded->file()->find_doc("b", "k0"));
    EXPECT_TRUE(reloaded->file()->find_doc("b", "k1"));  // the skipped job left the old entry
    auto hist = workers->status().history();
    // Each accepted job leaves one record, skipped ones included: 20 first jobs, 10 pairs for k0
    // and 2 that index nothing, so 42.
    ASSERT_EQ(hist.size(), 42u);
    bool saw_skip_type = false, saw_gone = false;
    for (const auto& r : hist) {
        if (r.outcome.text == "no extractor for content type") saw_skip_type = true;
        if (r.outcome.text == "object gone before indexing") saw_gone = true;
    }
    EXPECT_TRUE(saw_skip_type);
    EXPECT_TRUE(saw_gone);
    EXPECT_EQ(workers->status().queued.load(), 0u);
}

TEST(FtsIndexWorkers, ZeroFlushIntervalWritesEveryChange) {
    TempDir d;
    auto shared = std::make_shared<SharedFtsIndex>(*FtsIndex::load(d.path));
    auto reader = std::make_shared<MapReader>();
    reader->put("b", "x", "hello there");
    auto workers = ObjectIndexWorkers::start_with(shared, reader, 1, std::chrono::milliseconds(0));
    {
        // The worker thread is already running and shares the index, so even a read takes the
        // lock.
        std::shared_lock lock(shared->lock);
        EXPECT_FALSE(shared->index.deferred());
    }
    ASSERT_TRUE(workers->queue(FtsJob{FtsJob::Kind::Index, "text/plain", "b", "x"}));
    // Waits up to 200 x 10 ms for the first record. The file is opened right afterwards, so with a
    // zero interval it must be on disk before the job is recorded.
    for (int i = 0; i < 200 && workers->status().history().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto on_disk = FtsIndexFile::open(d.path + "/_fts/index.mtidx");
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_EQ(on_disk->doc_count(), 1u);
    ASSERT_TRUE(workers->shutdown());
}

TEST(FtsIndexLoad, LegacyJsonIsMigratedOrMovedAside) {
    TempDir d;
    std::filesystem::create_directory(d.path + "/_fts");
    std::string json = d.path + "/_fts/index.json";
    // Postings and documents each come in two shapes, an object with named fields or a bare array,
    // and both must load. The document id is bucket and key joined by a tab.
    std::ofstream(json) << R"({"postings":{"alpha":[{"doc_id":"b\tk","frequency":2}],"beta":[["b\tj",1]]},
                              "docs":{"b\tk":{"bucket":"b","key":"k","total_terms":10,"terms":["alpha"]},
                                      "b\tj":["b","j",5]}})";
    auto idx = FtsIndex::load(d.path);
    ASSERT_TRUE(idx.has_value());
    // The lengths come from the stored totals, 10 + 5, not from adding up the posting frequencies,
    // which would give 3.
    EXPECT_EQ(idx->live_term_total(), 15u);
    EXPECT_EQ(idx->live_document_count(), 2u);
    ASSERT_TRUE(idx->file());  // migrated into the mapped file
    EXPECT_FALSE(std::filesystem::exists(json));
    EXPECT_EQ(idx->document_frequency("alpha"), 1u);

    TempDir e;
    std::filesystem::create_directory(e.path + "/_fts");
    std::string bad = e.path + "/_fts/index.json";
    // The frequency is 2^32, one more than 32 bits can hold. The whole file is then set aside
    // under a new name and loading goes on with an empty index.
    std::ofstream(bad) << R"({"postings":{"t":[{"doc_id":"x","frequency":4294967296}]},"docs":{}})";
    auto empty = FtsIndex::load(e.path);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->live_document_count(), 0u);
    EXPECT_TRUE(std::filesystem::exists(bad + ".corrupt"));
}

namespace {

TEST(FtsIndexSearch, RanksFileAndResidentObjectsWithinABucket) {
    TempDir db;
    const std::string dir = db.path + "/_fts";
    std::filesystem::create_directory(dir);
    FtsIndex idx(dir);
    idx.index_object("b", "k2", "zebra stripes");
    idx.index_object("a", "k9", "zebra stripes");
    idx.index_object("b", "gone", "zebra zebra");
    ASSERT_TRUE(idx.persist());
    // The entry stays in the file until the next persist(), so the search itself has to leave it
    // out.
    idx.remove_object("b", "gone");
    // Resident (not yet flushed) objects are searched beside the file's.
    idx.index_object("b", "k1", "zebra stripes");
    idx.index_object("c", "other", "lion mane");

    auto hits = idx.search(std::nullopt, "zebra", 10);
    ASSERT_EQ(hits.size(), 3u);
    // Equal scores: bucket first, then key; the removed file object is no hit.
    EXPECT_EQ(hits[0].bucket + "/" + hits[0].key, "a/k9");
    EXPECT_EQ(hits[1].bucket + "/" + hits[1].key, "b/k1");
    EXPECT_EQ(hits[2].bucket + "/" + hits[2].key, "b/k2");
    // Objects from the file and from memory are scored with the same totals, so equal texts get
    // equal scores.
    EXPECT_DOUBLE_EQ(hits[0].score, hits[2].score);

    auto in_b = idx.search(std::string("b"), "zebra", 10);
    ASSERT_EQ(in_b.size(), 2u);
    EXPECT_EQ(in_b[0].key, "k1");
    // A word given twice counts twice.
    auto twice = idx.search(std::string("b"), "zebra zebra", 10);
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_DOUBLE_EQ(twice[0].score, 2 * in_b[0].score);
    EXPECT_TRUE(idx.search(std::nullopt, "zebra", 0).empty());
    // A query of stop words alone has no terms left and finds nothing.
    EXPECT_TRUE(idx.search(std::nullopt, "the", 10).empty());
    EXPECT_EQ(idx.search(std::nullopt, "zebra", 1).size(), 1u);
    // The live objects all hold two words, so length plays no part and rarity alone decides.
    EXPECT_EQ(idx.search(std::nullopt, "lion zebra", 10).front().key, "other");  // the rarer word weighs more
}

}  // namespace
