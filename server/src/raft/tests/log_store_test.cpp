/*
 * Checks the store that keeps a node's Raft log in raft_log.jsonl and its vote, commit, purge and
 * applied points in raft_meta.json. The tests change a store, or put a prepared file in its place,
 * then open a second store on the same directory, which can know only what reached the disk.
 * Between them they cover loading damaged or torn files, the ranges of truncate and purge, appends
 * that follow or overlap a rewrite, and snapshots. The last test needs no directory and checks the
 * JSON form of the entries themselves.
 */
#include "server/src/raft/log_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.h"

namespace {

using namespace raft;

// Gives each test a directory of its own, so a store opened there finds only the files which that
// test wrote.
class LogStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/raft_store_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const char* name) const { return dir_ + "/" + name; }
    // Replaces the whole file. The stream is a temporary that closes at the end of the statement,
    // so the bytes are in the file before a test opens a store on it.
    void put(const char* name, const std::string& bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    // A file's text: raft_log.jsonl's ends at its first zero byte, before those written ahead.
    std::string get(const char* name) const {
        auto b = base::read_file(path(name));
        // A missing file gives a text of its own, so it can't pass for an empty log.
        return b ? b->substr(0, log_text_length(*b)) : std::string("<missing>");
    }

    // Equal arguments build equal entries, since the document is simply the index. The leader's
    // node id is fixed at 1, which is why most log ids in the tests read {{term, 1}, index}.
    static RaftEntry insert_entry(uint64_t term, uint64_t index, const std::string& coll = "c") {
        RaftEntry e;
        e.log_id = RaftLogId{{term, 1}, index};
        e.payload.kind = RaftEntryPayload::Kind::Normal;
        e.payload.request.kind = RequestKind::Insert;
        e.payload.request.collection = coll;
        e.payload.request.document = base::Document::integer(static_cast<int64_t>(index));
        return e;
    }
    // The line the log should hold for insert_entry with the same arguments. It uses the store's
    // own encoder, so comparisons with it check which lines are there and in what order; the
    // encoding is checked by RaftEntryJson.
    static std::string line(uint64_t term, uint64_t index, const std::string& coll = "c") {
        return LogStore::entry_to_json(insert_entry(term, index, coll)) + "\n";
    }
    // The indexes held in memory, in the order read_entries gives them; gaps show up as missing
    // numbers.
    static std::vector<uint64_t> indexes(const LogStore& s) {
        std::vector<uint64_t> out;
        for (const auto& e : s.read_entries(0, UINT64_MAX)) out.push_back(e.log_id.index);
        return out;
    }

    std::string dir_;
};

TEST_F(LogStoreTest, FreshStoreWritesNothingUntilTheFirstChangeAndReopensWithIt) {
    // Neither level of this path exists yet, so the store has to create the directories itself.
    std::string sub = dir_ + "/a/b";
    auto s = LogStore::open(sub);
    EXPECT_FALSE(s.load_vote());
    EXPECT_FALSE(s.load_committed());
    auto [purged, last] = s.log_state();
    EXPECT_FALSE(purged);
    EXPECT_FALSE(last);
    EXPECT_FALSE(base::file_exists(sub + "/raft_meta.json"));
    EXPECT_FALSE(base::file_exists(sub + "/raft_log.jsonl"));

    ASSERT_TRUE(s.append({insert_entry(1, 1), insert_entry(1, 2)}));
    ASSERT_TRUE(s.store_vote(RaftVote{{1, 3}, true}));
    ASSERT_TRUE(s.store_committed(RaftLogId{{1, 1}, 2}));
    ASSERT_TRUE(s.set_applied(RaftLogId{{1, 1}, 2}, std::nullopt));
    struct stat st{};
    ASSERT_EQ(::stat((sub + "/raft_log.jsonl").c_str(), &st), 0);
    // The mask drops the file type from st_mode and leaves the permissions: read and write for the
    // owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The first store is still open here, so nothing may depend on its destructor to reach the
    // disk.
    auto again = LogStore::open(sub);
    EXPECT_EQ(indexes(again), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(again.read_entries(2, 3).front(), insert_entry(1, 2));
    EXPECT_EQ(again.load_vote(), (RaftVote{{1, 3}, true}));
    EXPECT_EQ(again.load_committed(), (RaftLogId{{1, 1}, 2}));
    EXPECT_EQ(again.applied_status().last_applied_log, (RaftLogId{{1, 1}, 2}));
    // Compared as exact text, this fixes the order of the members and that an absent purge point
    // or membership id is written as null.
    EXPECT_EQ(get("a/b/raft_meta.json"),
              R"({"last_purged_log_id":null,"vote":{"leader_id":{"term":1,"node_id":3},"committed":true},)"
              R"("committed":{"leader_id":{"term":1,"node_id":1},"index":2},"sm_data":{"last_applied_log":)"
              R"({"leader_id":{"term":1,"node_id":1},"index":2},"last_membership":{"log_id":null,)"
              R"("membership":{"configs":[],"nodes":{}}}}})");
}

// raft_meta.json may lag the applied entries but never names one the engines may not hold: a
// snapshot thread records its point, which lies behind what the applier noted meanwhile, and must
// not undo a later point the applier recorded itself.
TEST_F(LogStoreTest, TheRecordedAppliedEntryOnlyMovesToWhatIsDurable) {
    // Reads through a fresh store each time, because s would answer from memory, which runs ahead
    // of the file once note_applied is called.
    auto recorded = [&] { return LogStore::open(dir_).applied_status().last_applied_log; };
    auto s = LogStore::open(dir_);
    ASSERT_TRUE(s.set_applied(RaftLogId{{1, 1}, 2}, std::nullopt));
    // Moves the applied entry in memory only. From here the recorded index goes 2, then 5 from the
    // snapshot's point, 9 from persist_applied, and stays 9 when 7 is offered.
    s.note_applied(RaftLogId{{1, 1}, 9});
    ASSERT_TRUE(s.persist_applied_through(RaftLogId{{1, 1}, 5}));
    EXPECT_EQ(recorded(), (RaftLogId{{1, 1}, 5})) << "the snapshot's point, not the noted entry";
    ASSERT_TRUE(s.persist_applied());
    EXPECT_EQ(recorded(), (RaftLogId{{1, 1}, 9}));
    ASSERT_TRUE(s.persist_applied_through(RaftLogId{{1, 1}, 7}));
    EXPECT_EQ(recorded(), (RaftLogId{{1, 1}, 9})) << "an earlier point does not move it back";
}

TEST_F(LogStoreTest, DamagedMetadataStartsFreshButTheLogStillLoads) {
    // In turn: no text, an object without its members, not an object, a membership without nodes,
    // and a complete object followed by stray text. None of them may cost the node its log, which
    // is read on its own.
    const char* cases[] = {"", "{}", "[1]", R"({"sm_data":{"last_membership":{"membership":{"configs":[]}}}})",
                           R"({"sm_data":{"last_applied_log":null,"last_membership":{"log_id":null,"membership":{"configs":[],"nodes":{}}}}} x)"};
    for (const char* meta : cases) {
        put("raft_meta.json", meta);
        put("raft_log.jsonl", line(1, 1));
        auto s = LogStore::open(dir_);
        EXPECT_FALSE(s.load_vote()) << meta;
        EXPECT_EQ(indexes(s), (std::vector<uint64_t>{1})) << meta;
        EXPECT_EQ(get("raft_meta.json"), meta) << "the damaged file stays until the next write";
    }
    // Absent optionals may be null or missing.
    put("raft_meta.json",
        R"({"vote":null,"sm_data":{"last_membership":{"membership":{"configs":[[3,1]],"nodes":{"1":{"addr":"a:1"}}}}}})");
    auto s = LogStore::open(dir_);
    EXPECT_FALSE(s.load_vote());
    // The file lists the config as [3,1], but it is held as a set, so order carries no meaning.
    // Node ids are object keys in JSON and therefore text, read back as numbers.
    EXPECT_EQ(s.applied_status().last_membership.membership.configs.front(), (std::set<uint64_t>{1, 3}));
    EXPECT_EQ(s.applied_status().last_membership.membership.nodes.at(1).addr, "a:1");
}

TEST_F(LogStoreTest, LogLinesLoadThroughCrlfBlanksSpacesAndSkipDamagedOnes) {
    // l2 and l3 share index 2 but differ in term and collection, so the result shows which of the
    // two won.
    std::string l1 = line(1, 1), l2 = line(1, 2), l3 = line(2, 2, "later");
    l1.insert(l1.size() - 1, "\r");
    // The file holds blank lines, indented entries, a line ending in CRLF, JSON that is no entry,
    // two entries run together on one line, and plain garbage. The joined line is dropped whole
    // rather than read up to its first entry. What remains is 1, 2 and then the later 2.
    put("raft_log.jsonl", "\n   " + l1 + "\n" + "  " + l2 + "{\"log_id\":1}\n" + l2.substr(0, l2.size() - 1) +
                              l2 + "garbage\n" + l3);
    auto s = LogStore::open(dir_);
    EXPECT_EQ(indexes(s), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(s.read_entries(2, 3).front().payload.request.collection, "later") << "a later line replaces";

    // One byte of invalid UTF-8 anywhere: the whole log loads empty.
    put("raft_log.jsonl", line(1, 1) + "\xff\n" + line(1, 2));
    // Unlike a damaged line, which costs only itself, bad encoding costs the entries before it as
    // well.
    EXPECT_TRUE(indexes(LogStore::open(dir_)).empty());
}

// Appends write into zero bytes ahead of the log; a restart reads the log to its first zero byte.
// Lines found beyond a zero (an append of several lines that reached the device only in part)
// were never acknowledged: they are dropped, and appends made after the restart never bring them
// back.
TEST_F(LogStoreTest, TheLogEndsAtItsFirstZeroByteAndWhatLiesBeyondNeverReturns) {
    {
        auto s = LogStore::open(dir_);
        ASSERT_TRUE(s.append({insert_entry(1, 1), insert_entry(1, 2)}));
        ASSERT_TRUE(s.append({insert_entry(1, 3)}));
    }
    // Read raw, because get() would hide the zero bytes this step looks for.
    auto raw = base::read_file(path("raft_log.jsonl"));
    ASSERT_TRUE(raw);
    EXPECT_GT(raw->size(), get("raft_log.jsonl").size()) << "zero bytes are written ahead";
    EXPECT_EQ(indexes(LogStore::open(dir_)), (std::vector<uint64_t>{1, 2, 3}));

    std::string stale = line(1, 4) + line(1, 5) + line(1, 6);
    // The three stale lines are equally long, so the gap of zeros is exactly one such line. The
    // append below is at least that long: had the stale lines stayed in place, it would have
    // filled the gap and joined them to the log again.
    std::string b = line(1, 1) + std::string(stale.size() / 3, '\0') + stale;
    b.resize(b.size() + 4096, '\0');
    put("raft_log.jsonl", b);
    {
        auto s = LogStore::open(dir_);
        EXPECT_EQ(indexes(s), (std::vector<uint64_t>{1}));
        ASSERT_TRUE(s.append({insert_entry(2, 2, "new")}));
    }
    auto s = LogStore::open(dir_);
    EXPECT_EQ(indexes(s), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(s.read_entries(2, 3).front().payload.request.collection, "new");
    // Only the text up to the first zero is compared; the second open already showed that 4, 5 and
    // 6 are gone.
    EXPECT_EQ(get("raft_log.jsonl"), line(1, 1) + line(2, 2, "new"));
}

TEST_F(LogStoreTest, TornLastLineIsCutSoTheNextAppendStartsItsOwnLine) {
    std::string whole = line(1, 1);
    // Twenty bytes end inside the JSON, so this can't be read as an entry. If it stayed, the next
    // append would be glued to it and both would be lost as one bad line.
    std::string torn = line(1, 2).substr(0, 20);
    put("raft_log.jsonl", whole + torn);
    {
        ::testing::internal::CaptureStderr();
        auto s = LogStore::open(dir_);
        // The operator hears that an entry was cut, as for any line that does not read.
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("raft: skip corrupt log line: "), std::string::npos);
        EXPECT_EQ(indexes(s), (std::vector<uint64_t>{1}));
        // The cut is made in the file during open, before any append.
        EXPECT_EQ(get("raft_log.jsonl"), whole);
        ASSERT_TRUE(s.append({insert_entry(1, 2)}));
    }
    EXPECT_EQ(indexes(LogStore::open(dir_)), (std::vector<uint64_t>{1, 2}));

    // A last line that is whole but lacks its line feed is kept and ended.
    put("raft_log.jsonl", whole + line(1, 2).substr(0, line(1, 2).size() - 1));
    auto s = LogStore::open(dir_);
    EXPECT_EQ(get("raft_log.jsonl"), whole + line(1, 2));
    ASSERT_TRUE(s.append({insert_entry(1, 3)}));
    EXPECT_EQ(indexes(LogStore::open(dir_)), (std::vector<uint64_t>{1, 2, 3}));
}

// What a log file may hold after a crash, or as an earlier build left it (no zero bytes ahead):
// each loads to the lines acknowledged before, and an append after the restart follows them.
TEST_F(LogStoreTest, EveryCrashImageOfTheLogLoadsItsWholeLinesAndTakesAppendsAfterThem) {
    const std::string one = line(1, 1), two = line(1, 2);
    const std::string zeros(4096, '\0');
    struct Case {
        const char* what;
        std::string bytes;
        // The indexes that must load. They run from 1 without a gap, so the size plus one is the
        // next index to append.
        std::vector<uint64_t> kept;
    };
    const std::vector<Case> cases = {
        {"an earlier build's log, exactly as long as its lines", one + two, {1, 2}},
        {"an earlier build's log with a torn last line", one + two.substr(0, 25), {1}},
        {"an append torn inside the zero bytes ahead", one + two.substr(0, 25) + zeros, {1}},
        {"an append whose last line lacks only its line feed", one + two.substr(0, two.size() - 1) + zeros, {1, 2}},
        {"an append whose later page landed and earlier one did not",
         one + std::string(two.size(), '\0') + line(1, 3) + zeros, {1}},
        {"a first append whose length landed and bytes did not", zeros, {}},
        {"an empty file", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put("raft_log.jsonl", c.bytes);
        uint64_t next = c.kept.size() + 1;
        {
            ::testing::internal::CaptureStderr();
            auto s = LogStore::open(dir_);
            (void)::testing::internal::GetCapturedStderr();
            EXPECT_EQ(indexes(s), c.kept);
            // Term 2 and its own collection name set this entry apart from any leftover of the
            // torn append, which had term 1.
            ASSERT_TRUE(s.append({insert_entry(2, next, "after")}));
        }
        std::vector<uint64_t> want = c.kept;
        want.push_back(next);
        auto s = LogStore::open(dir_);
        EXPECT_EQ(indexes(s), want);
        EXPECT_EQ(s.read_entries(next, next + 1).front().payload.request.collection, "after");
        // The file must be the kept lines followed directly by the new one, with no rest of the
        // torn bytes between them.
        std::string text;
        for (uint64_t i = 1; i < next; ++i) text += line(1, i);
        EXPECT_EQ(get("raft_log.jsonl"), text + line(2, next, "after"));
    }
}

TEST_F(LogStoreTest, TruncatePurgeAndReadRanges) {
    auto s = LogStore::open(dir_);
    // Index 4 is left out on purpose, so the range checks below also meet a gap.
    ASSERT_TRUE(s.append({insert_entry(1, 1), insert_entry(1, 2), insert_entry(1, 3), insert_entry(1, 5)}));
    // A stored index appended again: replaced in memory, two lines until the next rewrite.
    ASSERT_TRUE(s.append({insert_entry(2, 3, "again")}));
    EXPECT_EQ(s.read_entries(3, 4).front().payload.request.collection, "again");

    // Ranges include their start and exclude their end: 2 to 2 is empty, 4 to 5 finds only the
    // gap, and 2 to 6 gives 2, 3 and 5.
    EXPECT_TRUE(s.read_entries(2, 2).empty());
    EXPECT_TRUE(s.read_entries(4, 5).empty());
    EXPECT_EQ(s.read_entries(2, 6).size(), 3u);

    std::string meta_before = get("raft_meta.json");
    // Index 9 lies past the last entry, so nothing is removed, yet the file is rewritten from
    // memory. That drops the older of the two lines for index 3.
    ASSERT_TRUE(s.truncate(RaftLogId{{9, 9}, 9}));
    EXPECT_EQ(get("raft_log.jsonl"), line(1, 1) + line(1, 2) + line(2, 3, "again") + line(1, 5));
    EXPECT_EQ(get("raft_meta.json"), meta_before);
    // Truncate removes the given index and all after it, and the index need not exist: from 4 on,
    // only 5 goes.
    ASSERT_TRUE(s.truncate(RaftLogId{{1, 1}, 4}));
    EXPECT_EQ(indexes(s), (std::vector<uint64_t>{1, 2, 3}));

    // Purge works from the other end and includes its index: 1 and 2 go, 3 stays.
    ASSERT_TRUE(s.purge(RaftLogId{{1, 1}, 2}));
    EXPECT_EQ(indexes(s), (std::vector<uint64_t>{3}));
    // A purge may reach past the last entry. The log is then empty, and log_state gives the purge
    // point as the last id, so the next index still follows from 10 and not from 0.
    ASSERT_TRUE(s.purge(RaftLogId{{2, 1}, 10}));
    auto [purged, last] = s.log_state();
    EXPECT_EQ(purged, (RaftLogId{{2, 1}, 10}));
    EXPECT_EQ(last, purged);
    EXPECT_EQ(get("raft_log.jsonl"), "");

    auto again = LogStore::open(dir_);
    EXPECT_EQ(again.log_state().first, (RaftLogId{{2, 1}, 10}));
    EXPECT_TRUE(indexes(again).empty());
}

// Appends keep the log file open between them: every operation that replaces the file must make
// the next append land in the new one, or the entry would go to a file no longer in the directory.
TEST_F(LogStoreTest, AppendsAfterTheLogFileWasReplacedLandInTheNewFile) {
    auto s = LogStore::open(dir_);
    ASSERT_TRUE(s.append({insert_entry(1, 1), insert_entry(1, 2), insert_entry(1, 3)}));
    // Removes index 3, which the next append writes again with a newer term.
    ASSERT_TRUE(s.truncate(RaftLogId{{1, 1}, 3}));
    ASSERT_TRUE(s.append({insert_entry(2, 3, "after-truncate")}));
    EXPECT_EQ(get("raft_log.jsonl"), line(1, 1) + line(1, 2) + line(2, 3, "after-truncate"));
    ASSERT_TRUE(s.purge(RaftLogId{{1, 1}, 1}));
    ASSERT_TRUE(s.append({insert_entry(2, 4, "after-purge")}));
    EXPECT_EQ(get("raft_log.jsonl"), line(1, 2) + line(2, 3, "after-truncate") + line(2, 4, "after-purge"));
    // Drops the entries 2 to 4 and sets the log to continue after index 9, so the next append is
    // 10.
    ASSERT_TRUE(s.reset_log(RaftLogId{{2, 1}, 9}));
    ASSERT_TRUE(s.append({insert_entry(3, 10, "after-reset")}));
    EXPECT_EQ(get("raft_log.jsonl"), line(3, 10, "after-reset"));
    auto again = LogStore::open(dir_);
    EXPECT_EQ(indexes(again), (std::vector<uint64_t>{10}));
}

// A purge rewrites the log while the appends go on: the file it renames in must still hold every
// entry appended meanwhile, once, in order, or an acknowledged entry would vanish at the next start.
TEST_F(LogStoreTest, APurgeRewritingTheLogKeepsEveryEntryAppendedMeanwhile) {
    auto s = LogStore::open(dir_);
    constexpr uint64_t kEntries = 2000;
    std::atomic<uint64_t> appended{0};
    std::thread writer([&] {
        for (uint64_t i = 1; i <= kEntries; ++i) {
            ASSERT_TRUE(s.append({insert_entry(1, i)}));
            // Stored only after append has returned, so the purging loop never names an entry the
            // store does not hold yet.
            appended = i;
        }
    });
    uint64_t purged = 0;
    while (appended.load() < kEntries) {
        uint64_t upto = appended.load();
        // Keeps the ten newest entries out of each purge and skips rounds that would not move the
        // point. With 40 purged, a count of 50 is passed over and 51 purges through 41.
        if (upto <= purged + 10) continue;
        purged = upto - 10;
        ASSERT_TRUE(s.purge(RaftLogId{{1, 1}, purged}));
    }
    writer.join();
    // If the writer had finished before the first purge, no rewrite would have run and the
    // comparison below would show nothing.
    ASSERT_GT(purged, 0u);
    // Exactly the log: no entry lost or written twice by a rewrite that overlapped appends.
    std::string expected;
    for (uint64_t i = purged + 1; i <= kEntries; ++i) expected += line(1, i);
    // The whole file is compared, since a reopened store would hide an entry written twice: a
    // repeated index just replaces the earlier one.
    EXPECT_EQ(get("raft_log.jsonl"), expected);
    auto again = LogStore::open(dir_);
    auto got = indexes(again);
    ASSERT_EQ(got.size(), kEntries - purged);
    EXPECT_EQ(got.front(), purged + 1);
    EXPECT_EQ(got.back(), kEntries);
}

TEST_F(LogStoreTest, FailedWritesAreReportedAndMemoryKeepsTheChange) {
    auto s = LogStore::open(dir_);
    // The store opens the log file with the first append, so with the directory gone that append
    // has nowhere to create it.
    std::filesystem::remove_all(dir_);
    auto r = s.append({insert_entry(1, 1), insert_entry(1, 2)});
    ASSERT_FALSE(r);
    // rfind with position 0 matches only at the start of the text. The rest of the message comes
    // from the system and is left open.
    EXPECT_EQ(r.error().rfind("raft append_log: write: ", 0), 0u) << r.error();
    EXPECT_EQ(indexes(s), (std::vector<uint64_t>{1, 2}));
    auto v = s.store_vote(RaftVote{{1, 1}, false});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().rfind("raft persist_meta: ", 0), 0u) << v.error();
    // The vote is already changed in memory when the write fails, so the returned error is the
    // caller's only sign that it is not on disk.
    EXPECT_TRUE(s.load_vote());
    EXPECT_FALSE(s.truncate(RaftLogId{{1, 1}, 2}));
}

TEST_F(LogStoreTest, LegacyStateFileSplitsIntoBothFilesInNumericOrder) {
    std::string e2 = line(1, 2), e3 = line(1, 3), e10 = line(1, 10);
    // Strips the line feed, so the entry can stand as a member's value in the JSON object.
    auto body = [](const std::string& l) { return l.substr(0, l.size() - 1); };
    // The keys are out of order, with "+3" read as 3 and "x" passed over. Sorted as text, "10"
    // would come before "2"; the log has to come out as 2, 3, 10. The committed value is a bare
    // number where a log id belongs, so it reads as unset while the vote beside it is kept.
    put("raft_state.json", R"({"vote":{"leader_id":{"term":4,"node_id":2},"committed":false},"committed":7,)"
                           R"("log":{"10":)" + body(e10) + R"(,"2":)" + body(e2) + R"(,"+3":)" + body(e3) +
                               R"(,"x":{}}})");
    auto s = LogStore::open(dir_);
    EXPECT_EQ(get("raft_log.jsonl"), e2 + e3 + e10);
    EXPECT_EQ(s.load_vote(), (RaftVote{{4, 2}, false}));
    EXPECT_FALSE(s.load_committed()) << "a field that does not decode keeps its default";
    EXPECT_FALSE(base::file_exists(path("raft_state.json")));

    // With raft_meta.json present the legacy file is left alone.
    put("raft_state.json", "[]");
    LogStore::open(dir_);
    EXPECT_TRUE(base::file_exists(path("raft_state.json")));
    // Not an object: default metadata written, the log untouched.
    std::filesystem::remove(path("raft_meta.json"));
    LogStore::open(dir_);
    EXPECT_EQ(get("raft_log.jsonl"), e2 + e3 + e10);
    EXPECT_EQ(get("raft_meta.json"), PersistedMeta{}.to_json());
}

TEST_F(LogStoreTest, SnapshotCarriesTheBookkeepingAndItsId) {
    auto s = LogStore::open(dir_);
    auto empty = s.build_snapshot();
    // The id starts with the applied index and a dash; with nothing applied, the part before the
    // dash is empty.
    EXPECT_EQ(empty.meta.snapshot_id.rfind("-", 0), 0u);
    RaftMembership m;
    m.configs = {{1, 2, 3}};
    m.nodes = {{1, {"127.0.0.1:1"}}, {2, {"127.0.0.1:2"}}, {3, {"127.0.0.1:3"}}};
    ASSERT_TRUE(s.set_applied(RaftLogId{{2, 1}, 42}, m));
    auto snap = s.build_snapshot();
    EXPECT_EQ(snap.meta.snapshot_id.rfind("42-", 0), 0u);
    auto data = sm_data_from_text(snap.data);
    ASSERT_TRUE(data.has_value()) << data.error();
    EXPECT_EQ(data->last_membership.membership, m);
    // build_snapshot also keeps its result as the current snapshot.
    EXPECT_EQ(s.read_current_snapshot()->meta.snapshot_id, snap.meta.snapshot_id);
}

// A purge writes raft_meta.json, then rewrites raft_log.jsonl. A crash between the two leaves the
// new purge point beside the old log; the next open drops the purged entries and finishes it.
TEST_F(LogStoreTest, APurgeCutShortBetweenItsTwoWritesIsFinishedAtOpen) {
    {
        auto s = LogStore::open(dir_);
        std::vector<RaftEntry> entries;
        // Indexes start at 0 here, so a purge through 3 takes four entries and leaves 4 and 5.
        for (uint64_t i = 0; i < 6; ++i) entries.push_back(insert_entry(1, i));
        ASSERT_TRUE(s.append(entries));
        int renames = 0;
        base::set_atomic_write_fault_hook([&](base::AtomicWriteStep step) {
            // Only renames are counted, because the right side runs for no other step. The first,
            // for raft_meta.json, goes through; the second, for the log, is refused, which leaves
            // the disk as a crash between the two would.
            return step != base::AtomicWriteStep::Rename || ++renames == 1;  // the log's rename fails
        });
        auto r = s.purge(RaftLogId{{1, 1}, 3});
        // The hook applies to later atomic writes as well and refers to the local counter, so it
        // is cleared before the block ends.
        base::set_atomic_write_fault_hook(nullptr);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().rfind("raft rewrite_log: ", 0), 0u) << r.error();
    }
    EXPECT_NE(get("raft_log.jsonl").find(line(1, 0)), std::string::npos) << "the old log is still on disk";
    {
        auto s = LogStore::open(dir_);
        EXPECT_EQ(s.log_state().first, (RaftLogId{{1, 1}, 3}));
        EXPECT_EQ(indexes(s), (std::vector<uint64_t>{4, 5}));
        // Open has rewritten the file too, not just left out the purged entries in memory.
        EXPECT_EQ(get("raft_log.jsonl"), line(1, 4) + line(1, 5));
        ASSERT_TRUE(s.append({insert_entry(2, 6)}));
    }
    // And a restart after the finished purge sees the same log.
    auto s = LogStore::open(dir_);
    EXPECT_EQ(indexes(s), (std::vector<uint64_t>{4, 5, 6}));
    EXPECT_EQ(s.log_state(), std::make_pair(std::optional<RaftLogId>(RaftLogId{{1, 1}, 3}),
                                            std::optional<RaftLogId>(RaftLogId{{2, 1}, 6})));
}

TEST_F(LogStoreTest, AReceivedSnapshotReplacesTheWholeLogAndTheAppliedPoint) {
    auto s = LogStore::open(dir_);
    ASSERT_TRUE(s.append({insert_entry(1, 0), insert_entry(1, 1), insert_entry(2, 9)}));
    RaftSnapshotMeta meta;
    // The snapshot ends at index 5, between the stored entries 1 and 9, so the reset has entries
    // on both sides of it to remove.
    meta.last_log_id = RaftLogId{{3, 2}, 5};
    meta.last_membership.log_id = RaftLogId{{1, 1}, 0};
    meta.last_membership.membership.configs = {{1, 2}};
    meta.last_membership.membership.nodes = {{1, {"a:1"}}, {2, {"a:2"}}};
    meta.snapshot_id = "5-99";
    // Entries after the snapshot's point go too: they may conflict with the leader's log.
    ASSERT_TRUE(s.reset_log(*meta.last_log_id));
    EXPECT_TRUE(indexes(s).empty());
    // With no entries left, the last id is the snapshot's own point, and the log goes on from
    // index 6.
    EXPECT_EQ(s.log_state().second, meta.last_log_id);
    ASSERT_TRUE(s.install_snapshot(meta, "manifest"));
    EXPECT_EQ(s.applied_status().last_applied_log, meta.last_log_id);
    EXPECT_EQ(s.applied_status().last_membership, meta.last_membership);
    EXPECT_EQ(s.read_current_snapshot()->data, "manifest");

    auto again = LogStore::open(dir_);
    EXPECT_EQ(again.applied_status().last_applied_log, meta.last_log_id);
    // The purge point comes back from raft_meta.json, so the empty log still knows where it
    // continues.
    EXPECT_EQ(again.log_state().first, meta.last_log_id);
    EXPECT_TRUE(indexes(again).empty());
    EXPECT_FALSE(again.read_current_snapshot()) << "the current snapshot is not kept across a restart";
}

TEST(RaftEntryJson, PayloadsRoundTripAndUnknownTagsAreRefused) {
    RaftEntry blank;
    blank.log_id = RaftLogId{{3, 0}, 7};
    // A blank payload is a bare string, while the others are an object with the tag as its only
    // key.
    EXPECT_EQ(LogStore::entry_to_json(blank), R"({"log_id":{"leader_id":{"term":3,"node_id":0},"index":7},"payload":"Blank"})");
    RaftEntry member = blank;
    member.payload.kind = RaftEntryPayload::Kind::Membership;
    member.payload.membership.configs = {{2, 10}};
    // Node 10 is given first, but the text lists 2 before 10: nodes are written in numeric order,
    // so equal memberships give equal text.
    member.payload.membership.nodes = {{10, {"h:10"}}, {2, {"h:2"}}};
    EXPECT_EQ(LogStore::entry_to_json(member),
              R"({"log_id":{"leader_id":{"term":3,"node_id":0},"index":7},"payload":{"Membership":)"
              R"({"configs":[[2,10]],"nodes":{"2":{"addr":"h:2"},"10":{"addr":"h:10"}}}}})");
    for (const auto& e : {blank, member}) {
        auto back = entry_from_text(LogStore::entry_to_json(e));
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, e);
    }
    // Refused in turn: a tag that is not known, a negative index, and a leader id without its
    // node. None of them is filled in with a default.
    EXPECT_FALSE(entry_from_text(R"({"log_id":{"leader_id":{"term":3,"node_id":0},"index":7},"payload":"Other"})"));
    EXPECT_FALSE(entry_from_text(R"({"log_id":{"leader_id":{"term":3,"node_id":0},"index":-7},"payload":"Blank"})"));
    EXPECT_FALSE(entry_from_text(R"({"log_id":{"leader_id":{"term":3},"index":7},"payload":"Blank"})"));
}

}  // namespace
