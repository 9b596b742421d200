/*
 * Checks what survives closing and reopening an engine directory. Counted baskets are appended to
 * wal.N.log, and a checkpoint writes snap.N+1.rec, starts an empty log and moves MANIFEST to the
 * new generation. Opening loads the snapshot of the generation in MANIFEST and replays its log on
 * top. The tests build directories through the engine or write the files by hand, then compare
 * counters, error texts and file names.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "base/file.h"
#include "rec/src/store.h"

namespace rec {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kB = 100;

class TestDir {
  public:
    // mkdtemp overwrites the XXXXXX in place, so the template must be a writable array and not a
    // pointer to a literal.
    TestDir() {
        char tmpl[] = "/tmp/rec_test_XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TestDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The fallback text keeps a missing file distinct from an empty one, which several checks expect
// as "".
std::string read(const std::string& path) { return base::read_file(path).value_or("<missing>"); }
void write(const std::string& path, std::string_view bytes) { ASSERT_TRUE(base::write_file(path, bytes)); }

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// A checkpoint_bytes of 0 turns automatic checkpoints off, so the generation moves just where a
// test calls checkpoint. If the open fails, the test gets an in-memory engine and carries on after
// the reported failure.
RecEngine open_at(const std::string& dir, uint64_t checkpoint_bytes = 0, uint64_t bucket = kB) {
    auto e = RecEngine::open(dir, bucket, 50, checkpoint_bytes);
    EXPECT_TRUE(e.has_value()) << e.error();
    return e ? std::move(*e) : RecEngine(bucket);
}

// Models equal in everything persisted (rows, seen ids, totals), names resolved through each
// engine's own interner.
void expect_same_state(const RecEngine& a, const RecEngine& b) {
    // Equal name lists mean equal ids, since an id is an index into names. The maps below are
    // keyed by id and can then be compared directly. baskets_skipped is left out because replay
    // does not restore it.
    ASSERT_EQ(a.interner().names, b.interner().names);
    ASSERT_EQ(a.store().models.size(), b.store().models.size());
    for (const auto& [name, ma] : a.store().models) {
        const Model* mb = b.store().find(name);
        ASSERT_NE(mb, nullptr) << name;
        EXPECT_EQ(ma.baskets, mb->baskets);
        EXPECT_EQ(ma.item_counts, mb->item_counts);
        EXPECT_EQ(ma.pair_counts, mb->pair_counts);
        EXPECT_EQ(ma.seen, mb->seen);
        EXPECT_EQ(ma.seen_epoch, mb->seen_epoch);
        EXPECT_EQ(ma.baskets_total, mb->baskets_total);
    }
}

void track_ok(RecEngine& e, const std::string& model, uint64_t id, std::vector<std::string> items, uint64_t ts) {
    auto r = e.track_and_log(model, id, items, ts);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(*r);
}

TEST(Persist, FirstCheckpointStartsGenerationOne) {
    TestDir d;
    std::string dir = d.file("a/b");  // parents are created
    {
        RecEngine e = open_at(dir);
        // There is no MANIFEST before the first checkpoint; its absence means generation 0.
        EXPECT_EQ(entries(dir), (std::set<std::string>{"wal.0.log"}));
        EXPECT_EQ(read(dir + "/wal.0.log"), "");
        track_ok(e, "m", 7, {"x"}, 5);
        EXPECT_EQ(read(dir + "/wal.0.log"), R"({"model":"m","basket_id":7,"items":["x"],"ts_secs":5})" "\n");
        ASSERT_TRUE(e.checkpoint(5));
        EXPECT_EQ(e.persist()->generation, 1u);
        EXPECT_EQ(e.persist()->wal_bytes, 0u);
    }
    EXPECT_EQ(entries(dir), (std::set<std::string>{"MANIFEST", "snap.1.rec", "wal.1.log"}));
    EXPECT_EQ(read(dir + "/MANIFEST"), R"({"generation":1})");
    EXPECT_EQ(read(dir + "/wal.1.log"), "");
    // ts 5 falls in epoch 0, so the counts and basket id 7 sit in slot 0. The exact text fixes
    // field names and their order, so a change to either shows up here.
    EXPECT_EQ(read(dir + "/snap.1.rec"),
              R"({"bucket_secs":100,"interner":{"ids":{"x":0},"names":["x"]},"store":{"models":{"m":{)"
              R"("baskets":{"counts":[1,0,0,0,0,0,0,0],"epoch":0},"item_counts":{"0":{"counts":[1,0,0,0,0,0,0,0],"epoch":0}},)"
              R"("pair_counts":{},"seen":[[7],[],[],[],[],[],[],[]],"seen_epoch":0,"baskets_total":1,"baskets_skipped":0,)"
              R"("saturated":0}}}})");
}

TEST(Persist, ReplayRestoresCountedBasketsAndCheckpointKeepsTheRest) {
    TestDir d;
    RecEngine live = open_at(d.path());
    track_ok(live, "m", 1, {"a", "b", "c"}, 3 * kB);
    track_ok(live, "m", 2, {"b", "c"}, 4 * kB);
    track_ok(live, "n", 1, {"c", "a"}, 4 * kB);
    EXPECT_FALSE(*live.track_and_log("m", 2, {"b"}, 4 * kB));  // a repeat logs nothing
    {
        RecEngine back = open_at(d.path());
        expect_same_state(live, back);
        EXPECT_EQ(back.persist()->wal_bytes, live.persist()->wal_bytes);
    }
    // Refused baskets are not logged; what they changed survives only through a snapshot.
    EXPECT_FALSE(*live.track_and_log("m", 3, {}, 4 * kB));
    // The refused empty basket left no line, so a reopened engine knows nothing of it. live stays
    // open meanwhile and goes on writing after this second engine is gone.
    EXPECT_EQ(open_at(d.path()).store().find("m")->baskets_skipped, 0u);
    ASSERT_TRUE(live.checkpoint(4 * kB));
    track_ok(live, "m", 4, {"a", "d"}, 5 * kB);
    RecEngine back = open_at(d.path());
    expect_same_state(live, back);
    EXPECT_EQ(back.persist()->generation, 1u);
}

TEST(Persist, DamagedWalLinesAreSkipped) {
    const std::string r1 = R"({"model":"m","basket_id":1,"items":["a","b"],"ts_secs":0})";
    const std::string r2 = R"(["m",2,["a","c"],0])";  // array form
    const std::string r3 = R"({"ts_secs":0,"items":["b","c"],"extra":true,"basket_id":3,"model":"m"})";
    struct Case {
        const char* name;
        std::string wal;
        uint64_t want_total;
    };
    // A line that cannot be parsed or lacks a field is skipped without stopping the replay. The
    // torn tail loses r3 and gives 2; the garbage case still finds all three good lines. Ids must
    // be non-negative integers, so -2 and 2.5 leave just r1. r3 itself has reordered keys and an
    // extra one, both of which are accepted.
    const Case cases[] = {
        {"clean", r1 + "\n" + r2 + "\n" + r3 + "\n", 3},
        {"crlf and no final newline", r1 + "\r\n" + r2 + "\r\n" + r3, 3},
        {"torn tail", r1 + "\n" + r2 + "\n" + r3.substr(0, 20), 2},
        {"empty and garbage lines", r1 + "\n\n#!garbage\n" + r2 + "\n{\"model\":\"m\"}\n" + r3 + "\n", 3},
        {"negative and fractional ids", r1 + "\n" + R"(["m",-2,["a"],0])" "\n" R"(["m",2.5,["a"],0])" "\n", 1},
    };
    for (const auto& c : cases) {
        TestDir d;
        write(d.file("wal.0.log"), c.wal);
        RecEngine e = open_at(d.path());
        const Model* m = e.store().find("m");
        ASSERT_NE(m, nullptr) << c.name;
        EXPECT_EQ(m->baskets_total, c.want_total) << c.name;
        EXPECT_EQ(read(d.file("wal.0.log")), c.wal) << c.name;  // the open rewrites nothing
    }
}

TEST(Persist, AppendAfterATornTailStartsANewLine) {
    TestDir d;
    std::string torn = std::string(R"({"model":"m","basket_id":1,"items":["a","b"],"ts_secs":0})") + "\n" +
                       R"({"model":"m","basket_id":2,"it)";
    write(d.file("wal.0.log"), torn);
    {
        RecEngine e = open_at(d.path());
        // Were this line glued to the torn one, the two would form a single unreadable line and
        // basket 3 would be lost at the next open. The expected total of 2 is baskets 1 and 3.
        track_ok(e, "m", 3, {"a", "c"}, 0);
    }
    RecEngine e = open_at(d.path());
    EXPECT_EQ(e.store().find("m")->baskets_total, 2u);
    EXPECT_TRUE(e.store().find("m")->was_seen(3));
}

TEST(Persist, OpenFailures) {
    struct Case {
        const char* name;
        std::string file;
        std::string bytes;
        std::string want_part;
    };
    const std::string row = R"({"counts":[0,0,0,0,0,0,0,0],"epoch":0})";
    // Wraps a model in an otherwise valid snapshot, so that a case fails for the one thing it
    // breaks inside the model.
    auto snap_with_model = [&](const std::string& model) {
        return R"({"bucket_secs":100,"interner":{"ids":{},"names":[]},"store":{"models":{"m":)" + model + "}}}";
    };
    const std::string seen8 = R"([[],[],[],[],[],[],[],[]])";
    // Unlike a garbage line, invalid UTF-8 in the log fails the whole open. The snap.0.rec cases
    // have no MANIFEST, so a snapshot is also read at generation 0. 4294967296 is 2^32, one more
    // than a 32-bit epoch can hold. The fixed lengths of counts and seen are both eight, tried
    // here with seven and nine.
    const Case cases[] = {
        {"bad utf-8 in the log", "wal.0.log", "{\"model\":\"m\xff\"}\n", "stream did not contain valid UTF-8"},
        {"empty manifest", "MANIFEST", "", "MANIFEST"},
        {"manifest with trailing text", "MANIFEST", R"({"generation":0} x)", "MANIFEST"},
        {"negative generation", "MANIFEST", R"({"generation":-1})", "MANIFEST"},
        {"snapshot missing a field", "snap.0.rec", R"({"bucket_secs":100,"interner":{"ids":{},"names":[]}})",
         "missing field `store`"},
        {"seven counts", "snap.0.rec",
         snap_with_model(R"({"baskets":{"counts":[0,0,0,0,0,0,0],"epoch":0},"item_counts":{},"pair_counts":{},"seen":)" +
                         seen8 + R"(,"seen_epoch":0,"baskets_total":0,"baskets_skipped":0,"saturated":0})"),
         "invalid length 7"},
        {"epoch beyond 32 bits", "snap.0.rec",
         snap_with_model(R"({"baskets":{"counts":[0,0,0,0,0,0,0,0],"epoch":4294967296},"item_counts":{},"pair_counts":{},"seen":)" +
                         seen8 + R"(,"seen_epoch":0,"baskets_total":0,"baskets_skipped":0,"saturated":0})"),
         "4294967296"},
        {"seen of nine sets", "snap.0.rec",
         snap_with_model("{\"baskets\":" + row + R"(,"item_counts":{},"pair_counts":{},"seen":[[],[],[],[],[],[],[],[],[]],)"
                         R"("seen_epoch":0,"baskets_total":0,"baskets_skipped":0,"saturated":0})"),
         "invalid length 9"},
        {"item id key not a number", "snap.0.rec",
         snap_with_model("{\"baskets\":" + row + R"(,"item_counts":{"x":)" + row + R"(},"pair_counts":{},"seen":)" + seen8 +
                         R"(,"seen_epoch":0,"baskets_total":0,"baskets_skipped":0,"saturated":0})"),
         "invalid item id"},
    };
    for (const auto& c : cases) {
        TestDir d;
        write(d.file(c.file), c.bytes);
        auto e = RecEngine::open(d.path(), kB, 50, 0);
        ASSERT_FALSE(e.has_value()) << c.name;
        EXPECT_NE(e.error().find(c.want_part), std::string::npos) << c.name << ": " << e.error();
    }
}

// The line is written before the counters change: a basket whose line could not be written is
// neither counted nor remembered, and the log keeps no part of it.
TEST(Persist, FailedAppendCountsNothing) {
    TestDir d;
    RecEngine e = open_at(d.path());
    track_ok(e, "m", 1, {"a", "b"}, 0);
    uint64_t size = base::file_size(d.file("wal.0.log")).value();

    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write fails with an error that the engine can return.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // Ten more bytes are allowed but the line is longer, so part of it may reach the file before
    // the write fails. The size check below therefore requires the engine to cut that part off
    // again. Just the soft limit is lowered, so it can be raised back.
    small.rlim_cur = size + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = e.track_and_log("m", 2, {"a", "c"}, 0);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    // The limit and handler belong to the whole process. They are restored before this assertion,
    // because a failed ASSERT returns at once and would leave them in place for later tests.
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("WAL append failed: ")) << r.error();
    EXPECT_EQ(base::file_size(d.file("wal.0.log")).value(), size);
    EXPECT_EQ(e.persist()->wal_bytes, size);
    EXPECT_EQ(e.store().find("m")->baskets_total, 1u);
    // Basket 2 is accepted now, so the failed attempt did not enter its id in the seen sets.
    track_ok(e, "m", 2, {"a", "c"}, 0);
    expect_same_state(e, open_at(d.path()));
}

TEST(Persist, BucketWidthMustMatchTheSnapshot) {
    TestDir d;
    {
        RecEngine e = open_at(d.path(), 0, 2592000);
        track_ok(e, "m", 1, {"a", "b"}, 0);
        ASSERT_TRUE(e.checkpoint(0));
    }
    // Stored epochs are timestamps divided by the bucket width. Epoch 1 means day 30 at a width of
    // 2592000 but day 1 at 86400, so old rows cannot be read with another width and the open is
    // refused.
    auto e = RecEngine::open(d.path(), 86400, 50, 0);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), "bucket_secs mismatch: snapshot has 2592000, config wants 86400 —" + std::string(30, ' ') +
                             "periods would be silently re-interpreted");
}

TEST(Persist, ArrayFormSnapshotReadsLikeTheObjectForm) {
    TestDir d;
    // In array form the fields are found by position, in the order the object form writes them.
    // The model's tail 3,2,0,0 is thus seen_epoch, baskets_total, baskets_skipped and saturated.
    write(d.file("MANIFEST"), R"([4])");
    write(d.file("snap.4.rec"),
          R"([100,[{"a":0,"b":1},["a","b"]],[{"m":[[[2,0,0,0,0,0,0,0],3],{"0":[[2,0,0,0,0,0,0,0],3],"1":[[2,0,0,0,0,0,0,0],3]},)"
          R"({"0":{"1":[[2,0,0,0,0,0,0,0],3]},"1":{"0":[[2,0,0,0,0,0,0,0],3]}},[[7,8],[],[],[],[],[],[],[]],3,2,0,0]}]])");
    RecEngine e = open_at(d.path());
    EXPECT_EQ(e.persist()->generation, 4u);
    auto got = e.related("m", "a", 3 * kB, QueryOptions{0, 1, 10, Scoring::Count});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (std::vector<Recommendation>{{"b", 2}}));
    EXPECT_TRUE(e.store().find("m")->was_seen(8));
    EXPECT_EQ(e.store().find("m")->baskets_total, 2u);
}

TEST(Persist, CheckpointStatesAreRecovered) {
    // A snapshot at generation 1 with one basket; then one more basket in wal.1.log.
    TestDir src;
    {
        RecEngine e = open_at(src.path());
        track_ok(e, "m", 1, {"a", "b"}, 0);
        ASSERT_TRUE(e.checkpoint(0));
        track_ok(e, "m", 2, {"a", "c"}, 0);
    }
    const std::string snap1 = read(src.file("snap.1.rec")), wal1 = read(src.file("wal.1.log"));
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        uint64_t want_gen;
        uint64_t want_total;
        std::set<std::string> want_left;
    };
    // MANIFEST alone decides which generation is live. In the first case that is 1, so snapshot
    // and log give 1 + 1 = 2 baskets and the half-made generation 2 is deleted. In the second,
    // snap.2.rec holds one basket and its log is empty; the junk in snap.0.rec does no harm. In
    // the third, generation 3 has no snapshot, so it starts empty and replays one basket instead
    // of falling back to snap.2.rec. Files with other names, MANIFEST.tmp among them, stay.
    const Case cases[] = {
        {"cut short before the manifest rename",
         {{"MANIFEST", R"({"generation":1})"}, {"snap.1.rec", snap1}, {"wal.1.log", wal1},
          {"snap.2.rec.tmp", "{"}, {"snap.2.rec", snap1}, {"wal.2.log", ""}, {"MANIFEST.tmp", "x"}},
         1, 2, {"MANIFEST", "MANIFEST.tmp", "snap.1.rec", "wal.1.log"}},
        {"cut short after the manifest rename",
         {{"MANIFEST", R"({"generation":2})"}, {"snap.0.rec", "junk"}, {"wal.1.log", wal1}, {"snap.2.rec", snap1},
          {"wal.2.log", ""}, {"notes.txt", "kept"}},
         2, 1, {"MANIFEST", "notes.txt", "snap.2.rec", "wal.2.log"}},
        {"snapshot missing", {{"MANIFEST", R"({"generation":3})"}, {"wal.3.log", wal1}, {"snap.2.rec", snap1}}, 3, 1,
         {"MANIFEST", "wal.3.log"}},
    };
    for (const auto& c : cases) {
        TestDir d;
        for (const auto& [name, bytes] : c.files) write(d.file(name), bytes);
        RecEngine e = open_at(d.path());
        EXPECT_EQ(e.persist()->generation, c.want_gen) << c.name;
        EXPECT_EQ(e.store().find("m")->baskets_total, c.want_total) << c.name;
        EXPECT_EQ(entries(d.path()), c.want_left) << c.name;
    }
}

TEST(Persist, AutomaticCheckpoints) {
    TestDir d;
    {
        RecEngine e = open_at(d.path(), 1);
        // One logged line already exceeds the threshold of 1 byte, so each counted basket triggers
        // a checkpoint and two baskets reach generation 2. The repeat logs nothing and so triggers
        // none.
        track_ok(e, "m", 1, {"a"}, 0);
        track_ok(e, "m", 2, {"b"}, 0);
        EXPECT_FALSE(*e.track_and_log("m", 2, {"b"}, 0));
        EXPECT_EQ(e.persist()->generation, 2u);
        EXPECT_EQ(entries(d.path()), (std::set<std::string>{"MANIFEST", "snap.2.rec", "wal.2.log"}));
    }
    TestDir never;
    RecEngine e = open_at(never.path(), 0);
    for (uint64_t i = 0; i < 50; ++i) track_ok(e, "m", i, {"a", "b"}, 0);
    EXPECT_EQ(e.persist()->generation, 0u);
    EXPECT_EQ(e.persist()->wal_bytes, base::file_size(never.file("wal.0.log")).value());
}

TEST(Persist, CheckpointPrunesOldRowsAndAgesSeenSets) {
    TestDir d;
    RecEngine e = open_at(d.path());
    track_ok(e, "m", 1, {"a", "b"}, 2 * kB);
    track_ok(e, "m", 2, {"a", "c"}, 5 * kB);
    ASSERT_TRUE(e.checkpoint(5 * kB));  // same bucket as seen_epoch: nothing moves
    // m is read again after the second checkpoint, so pruning must change the model in place and
    // not replace it.
    const Model* m = e.store().find("m");
    EXPECT_TRUE(m->seen[0].contains(2));
    EXPECT_TRUE(m->seen[3].contains(1));
    ASSERT_TRUE(e.checkpoint(10 * kB));  // epoch 10: rows of epoch 2 go, seen ring moves by 5
    // Epoch 2 is 8 behind epoch 10 and has left the eight-slot window, while epoch 5 is 5 behind
    // and stays. b was last seen at epoch 2, so its item row and both directions of its pair with
    // a go. Basket 2 moves from seen[0] to seen[5]; basket 1 would move from seen[3] to slot 8 and
    // is dropped.
    uint32_t a = *e.interner().find("a"), b = *e.interner().find("b"), c = *e.interner().find("c");
    EXPECT_FALSE(m->item_counts.contains(b));
    EXPECT_TRUE(m->item_counts.contains(a));
    EXPECT_FALSE(m->pair_counts.contains(b));
    EXPECT_EQ(m->pair_counts.at(a).size(), 1u);
    EXPECT_TRUE(m->pair_counts.at(a).contains(c));
    EXPECT_EQ(m->seen_epoch, 10u);
    EXPECT_TRUE(m->seen[5].contains(2));
    EXPECT_FALSE(m->was_seen(1));
    // Pruning keeps b's name. Ids are positions in names, so removing one would shift the ids used
    // by the remaining rows.
    EXPECT_EQ(e.interner().names.size(), 3u);
    expect_same_state(e, open_at(d.path()));
}

}  // namespace
}  // namespace rec
