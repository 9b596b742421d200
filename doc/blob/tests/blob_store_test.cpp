/*
 * Runs the blob store against temporary directories and checks both its answers and the files it
 * leaves under _blobs. Many tests work in rounds: open a store, write through it, destroy it,
 * alter or remove files by hand, then open again and see what was recovered, refused or deleted.
 * They count on the id order: the first object in an empty store is 0.data with its sidecar
 * 0.meta, the next one is 1. The switches for compression and sync are environment variables read
 * at open, so a guard has to be set before the store is opened. The later tests cover spools,
 * directory flushes, full-text jobs and the gate that stops writes at shutdown.
 */
#include "doc/blob/blob_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/file.h"
#include "doc/tests/support/fixtures.h"

namespace fs = std::filesystem;

namespace tavri {
namespace {

// Sets an environment variable for one scope (the store reads its switches at open).
struct EnvGuard {
    // Kept as a copy, since the destructor needs the name again after the constructor's argument
    // is gone.
    std::string name;
    // A null value unsets the variable, so one loop can cover both the on and off state of a
    // switch.
    EnvGuard(std::string n, const char* value) : name(std::move(n)) {
        if (value) ::setenv(name.c_str(), value, 1);
        else ::unsetenv(name.c_str());
    }
    // Leaves the variable unset whatever it held before, so tests that follow start with the
    // switch off.
    ~EnvGuard() { ::unsetenv(name.c_str()); }
};

// The same fill character gives the same 32 key bytes, so a test can reopen a store with the
// matching key or, with another character, with a wrong one.
SharedKey make_key(char fill) { return *crypto::key_from_bytes(std::string(32, fill)); }

// Reports a failed open as a test failure and returns null instead of ending the test, so callers
// that go on to use the store should assert on the pointer first. The message after EXPECT_TRUE is
// evaluated only on failure, when there is an error to read.
std::shared_ptr<BlobStore> open_ok(const std::string& dir, SharedKey key = nullptr) {
    auto s = BlobStore::open(dir, std::move(key));
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
}

// ASSERT_TRUE needs a function returning void. When it fails it leaves this helper only; the
// calling test carries on with the failure recorded.
void write(const fs::path& p, std::string_view bytes) { ASSERT_TRUE(base::write_file(p.string(), bytes)); }

// Builds a plain-text sidecar by hand, so that tests can plant files no store wrote. The key goes
// in unescaped and must hold no quotes or backslashes. Members passed in extra follow metadata and
// need their own leading comma, as in ,"stored_size":1. Without extra, the text has neither
// stored_size nor format_version.
std::string sidecar(const std::string& key, uint64_t size, const std::string& extra = "") {
    return R"({"key":")" + key + R"(","bucket":"b","size":)" + std::to_string(size) +
           R"(,"content_type":"text/plain","etag":"e","created_at":"2026-01-01T00:00:00Z","metadata":{})" + extra + "}";
}

// Polls for effects that a background thread brings about, such as the removal of a retired data
// file. It returns as soon as the condition holds, so the long limit costs time only in a failing
// test.
template <typename Pred>
bool wait_for(Pred p) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline, for a condition that came true during the final sleep.
    return p();
}

// Plants one case of each kind of file an open may meet: a complete pair, a data file with no
// sidecar, a sidecar whose name has a plus sign, temporary files, a name that is no id, and a
// plain file where buckets are expected.
TEST(BlobStoreOpen, RebuildsIndexAndCleansLeftovers) {
    test::TempDir t;
    const fs::path b = fs::path(t.path) / "_blobs" / "b";
    fs::create_directories(b);
    write(b / "3.meta", sidecar("three", 3));
    write(b / "3.data", "abc");
    write(b / "9.data", "orphan");
    // The name +7 is read as id 7 and pairs with 7.data, so this object must be readable after the
    // open.
    write(b / "+7.meta", sidecar("seven", 1, R"(,"stored_size":1)"));
    write(b / "7.data", "x");
    write(b / "12345.data.tmp", "t");
    write(b / "678.meta.tmp", "t");
    write(b / "x.meta", "not a sidecar name");
    write(fs::path(t.path) / "_blobs" / "loose-file", "not a bucket");
    auto s = open_ok(t.path);
    ASSERT_TRUE(s);
    // The plain file loose-file lies beside the bucket directories and must not be listed as one.
    EXPECT_EQ(s->list_buckets(), std::vector<std::string>{"b"});
    auto three = s->get_object("b", "three");
    ASSERT_TRUE(three) << three.error().message();
    EXPECT_EQ(three->first, "abc");
    EXPECT_EQ(three->second.stored_size, 3u);  // filled from the data file's length
    EXPECT_TRUE(s->get_object("b", "seven"));
    EXPECT_FALSE(fs::exists(b / "9.data"));
    EXPECT_FALSE(fs::exists(b / "12345.data.tmp"));
    EXPECT_FALSE(fs::exists(b / "678.meta.tmp"));
    // A .meta file whose name is not a number is left alone, unlike the orphan and the temporary
    // files.
    EXPECT_TRUE(fs::exists(b / "x.meta"));
    // New ids start above every id seen.
    ASSERT_TRUE(s->put_object("b", "new", "n", "text/plain", {}));
    // The sidecars carry ids 3 and 7, so the next id is 8. The orphan 9.data does not raise it,
    // and it was removed during the open.
    EXPECT_TRUE(fs::exists(b / "8.data"));
}

// A record with a higher format version than the store knows has to stop the open before any
// cleanup. Otherwise an older program could delete files it merely fails to understand.
TEST(BlobStoreOpen, NewerFormatRefusesTheOpenAndDeletesNothing) {
    test::TempDir t;
    const fs::path b = fs::path(t.path) / "_blobs" / "b";
    fs::create_directories(b);
    write(b / "1.meta", sidecar("k", 1, R"(,"format_version":2)"));
    write(b / "1.data", "x");
    auto s = BlobStore::open(t.path, nullptr);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("blob meta for id 1 has format_version=2 which is newer"), std::string::npos);
    EXPECT_TRUE(fs::exists(b / "1.meta"));
    EXPECT_TRUE(fs::exists(b / "1.data"));
}

// One sidecar that cannot be read must not cost the rest of the bucket. The object good still
// deciphers, which shows that the key is right and the damage is local, so only bad is set aside.
TEST(BlobStoreOpen, DamagedSidecarIsSetAsideAndItsDataKept) {
    test::TempDir t;
    const fs::path b = fs::path(t.path) / "_blobs" / "b";
    {
        auto s = open_ok(t.path, make_key('k'));
        ASSERT_TRUE(s->put_object("b", "good", "g", "text/plain", {}));
        ASSERT_TRUE(s->put_object("b", "bad", "torn", "text/plain", {}));
    }
    // The second object's sidecar is torn: it no longer deciphers.
    auto bytes = *base::read_file((b / "1.meta").string());
    // Half an envelope fails to decipher. The sidecar is 1.meta because bad was the second put;
    // 1.data stays untouched.
    write(b / "1.meta", bytes.substr(0, bytes.size() / 2));
    // The second round matters because 1.meta.corrupt is already there from the first. At that
    // point 1.data could pass for an orphan like 9.data in the first test, and the open must still
    // keep it.
    for (int round = 0; round < 2; ++round) {
        auto s = open_ok(t.path, make_key('k'));
        ASSERT_TRUE(s);
        EXPECT_TRUE(s->get_object("b", "good"));
        EXPECT_FALSE(s->get_object("b", "bad"));
        EXPECT_TRUE(fs::exists(b / "1.meta.corrupt"));
        EXPECT_TRUE(fs::exists(b / "1.data")) << "round " << round;  // kept for recovery, also on the next open
    }
}

// When no sidecar of a bucket deciphers, the key is the likelier culprit than three damaged files.
// The open then fails as a whole, and setting the sidecars aside would be the wrong response.
TEST(BlobStoreOpen, WrongKeyRefusesTheBucketInsteadOfQuarantiningIt) {
    test::TempDir t;
    const fs::path b = fs::path(t.path) / "_blobs" / "b";
    {
        auto s = open_ok(t.path, make_key('a'));
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->put_object("b", "k" + std::to_string(i), "v", "text/plain", {}));
    }
    // Covers a different key and no key at all; both must give the same refusal.
    for (SharedKey other : {make_key('b'), SharedKey()}) {
        auto s = BlobStore::open(t.path, other);
        ASSERT_FALSE(s);
        EXPECT_NE(s.error().message().find("deciphers with the at-rest key"), std::string::npos);
        EXPECT_TRUE(fs::exists(b / "0.meta"));
    }
    auto right = open_ok(t.path, make_key('a'));
    ASSERT_TRUE(right);
    // All three records are still listed, so the two refused opens changed nothing on disk.
    EXPECT_EQ(right->list_objects("b", std::nullopt, std::nullopt, std::nullopt)->size(), 3u);
}

// An envelope's random nonce begins with '{' one time in 256; without the key such a sidecar must
// still count as enciphered, not as torn JSON that lets the open go on and quarantine the rest.
TEST(BlobStoreOpen, EnvelopeStartingWithABraceStillRefusesAnOpenWithoutKey) {
    test::TempDir t;
    const fs::path b = fs::path(t.path) / "_blobs" / "b";
    {
        auto s = open_ok(t.path, make_key('a'));
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(s->put_object("b", "k" + std::to_string(i), "v", "text/plain", {}));
    }
    for (const char* name : {"0.meta", "1.meta"}) {
        auto bytes = *base::read_file((b / name).string());
        // Forces the one-in-256 case on both sidecars, so the test does not depend on which nonce
        // was drawn.
        bytes[0] = '{';
        write(b / name, bytes);
    }
    auto s = BlobStore::open(t.path, SharedKey());
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("deciphers with the at-rest key"), std::string::npos);
    EXPECT_TRUE(fs::exists(b / "0.meta"));
    EXPECT_TRUE(fs::exists(b / "1.meta"));
}

// Two sidecars name the same key, as when an overwrite stored its new version but the old files
// were not yet removed. The higher id, 6, is the newer version.
TEST(BlobStoreOpen, LaterIdOfOneKeyWinsAndTheOlderVersionGoes) {
    test::TempDir t;
    const fs::path b = fs::path(t.path) / "_blobs" / "b";
    fs::create_directories(b);
    write(b / "4.meta", sidecar("k", 3));
    write(b / "4.data", "old");
    write(b / "6.meta", sidecar("k", 3));
    write(b / "6.data", "new");
    auto s = open_ok(t.path);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->get_object("b", "k")->first, "new");
    EXPECT_FALSE(fs::exists(b / "4.meta"));
    EXPECT_FALSE(fs::exists(b / "4.data"));
    // If the open had left id 4 on disk, this delete would remove only id 6, and the next open
    // would index id 4 again. The reopen below checks for that.
    ASSERT_TRUE(s->delete_object("b", "k"));
    s.reset();
    auto again = open_ok(t.path);
    EXPECT_FALSE(again->get_object("b", "k")) << "a deleted key came back from an older version";
}

// What a power loss during an overwrite with sync on may leave: both files flushed under
// temporary names, and either rename, both or neither durable, since one directory flush follows
// both. Until both names are in place the key reads the version it had; open removes the rest.
TEST(BlobStoreOpen, InterruptedOverwriteKeepsTheOldVersionUntilBothNamesAreInPlace) {
    struct Case {
        const char* name;
        bool data_renamed, meta_renamed;
        // The body the key must read after the open; it also tells which id survives.
        const char* reads;
    };
    const Case cases[] = {
        {"neither rename durable", false, false, "old"},
        {"only the data file's rename durable", true, false, "old"},
        {"only the sidecar's rename durable", false, true, "old"},
        {"both renames durable", true, true, "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir t;
        EnvGuard env("TAVRI_BLOB_SYNC", "1");
        const fs::path b = fs::path(t.path) / "_blobs" / "b";
        {
            // This put takes id 0, so an interrupted overwrite would have used id 1. The files
            // planted below play that second version.
            auto s = open_ok(t.path);
            ASSERT_TRUE(s->put_object("b", "k", "old", "text/plain", {}));
        }
        // A rename that did not last leaves the temporary name. In the second case the directory
        // holds 0.data, 0.meta, 1.data and 78.meta.tmp, so id 1 has no sidecar and the key stays
        // with id 0.
        write(b / (c.data_renamed ? "1.data" : "77.data.tmp"), "new");
        // The size of 3 fits new. In the third case this sidecar arrives as 1.meta while its data
        // is still 77.data.tmp, so the open has to pass over it and fall back to id 0.
        write(b / (c.meta_renamed ? "1.meta" : "78.meta.tmp"), sidecar("k", 3));
        auto s = open_ok(t.path);
        ASSERT_TRUE(s);
        auto got = s->get_object("b", "k");
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->first, c.reads);
        EXPECT_EQ(s->list_objects("b", std::nullopt, std::nullopt, std::nullopt)->size(), 1u);
        const std::string id = std::string(c.reads) == "old" ? "0" : "1";
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(b)) left.insert(e.path().filename().string());
        // Comparing the whole directory, not just single names, also catches a leftover temporary
        // file or half of the losing version.
        EXPECT_EQ(left, (std::set<std::string>{id + ".data", id + ".meta"}));
        // The store goes on from there: a later overwrite is what the key reads after a reopen.
        ASSERT_TRUE(s->put_object("b", "k", "newer", "text/plain", {}));
        s.reset();
        EXPECT_EQ(open_ok(t.path)->get_object("b", "k")->first, "newer");
    }
}

// Stores five bodies under the four combinations of compression and key, then reads them back from
// the same store and from one opened with the compression switch reversed.
TEST(BlobStoreWrite, RoundTripsUnderEveryStorageForm) {
    // The fixed seed gives the same random body on each run.
    std::mt19937 rng(7);
    std::string random(4096, '\0');
    for (auto& c : random) c = static_cast<char>(rng());
    const std::string text255(255, 'a'), text256(256, 'a');
    struct Case {
        std::string name, data, type;
        // Whether the body is expected to be stored compressed when the switch is on. Of these
        // five only the 256-byte text is: 255 bytes is below the limit, random bytes gain nothing,
        // and an image type is passed over even in capitals.
        bool compressed;
    } cases[] = {
        {"empty", "", "text/plain", false},
        {"255", text255, "text/plain", false},
        {"256", text256, "text/plain", true},
        {"random", random, "text/plain", false},
        {"image", text256, "IMAGE/PNG", false},
    };
    for (bool compress : {false, true}) {
        for (bool keyed : {false, true}) {
            test::TempDir t;
            EnvGuard env("TAVRI_BLOB_COMPRESS", compress ? "on" : nullptr);
            auto s = open_ok(t.path, keyed ? make_key('k') : nullptr);
            ASSERT_TRUE(s);
            for (const auto& c : cases) {
                SCOPED_TRACE(c.name + (compress ? " compress" : "") + (keyed ? " keyed" : ""));
                auto rec = s->put_object("b", c.name, c.data, c.type, {{"m", "v"}});
                ASSERT_TRUE(rec) << rec.error().message();
                EXPECT_EQ(rec->etag, blob::md5_etag(c.data));
                EXPECT_EQ(rec->size, c.data.size());
                EXPECT_EQ(rec->content_type, c.type);
                const bool z = compress && c.compressed;
                EXPECT_EQ(rec->storage_compression.has_value(), z);
                if (!z) {
                    // A key adds 28 bytes to the stored form, for an empty body too: 0 becomes 28
                    // and 255 becomes 283. With no key the stored size equals the data size. A
                    // compressed body's size depends on the codec, so it is not checked.
                    EXPECT_EQ(rec->stored_size, c.data.size() + (keyed ? 28 : 0));
                }
                auto got = s->get_object("b", c.name);
                ASSERT_TRUE(got) << got.error().message();
                EXPECT_EQ(got->first, c.data);
                auto head = s->head_object("b", c.name);
                ASSERT_TRUE(head);
                // Comparing the sidecar texts compares the whole record at once, including the
                // optional members.
                EXPECT_EQ(head->to_text(), rec->to_text());
            }
            // The stored forms read back after a reopen with the other compression switch.
            s.reset();
            // Must be set before the reopen to take effect. Reading has to follow the form noted
            // in each object's record and not the current switch. This guard ends before the outer
            // one; both leave the variable unset.
            EnvGuard flip("TAVRI_BLOB_COMPRESS", compress ? nullptr : "1");
            auto again = open_ok(t.path, keyed ? make_key('k') : nullptr);
            for (const auto& c : cases) EXPECT_EQ(again->get_object("b", c.name)->first, c.data) << c.name;
            if (keyed) {
                // 0.meta belongs to the first case, the empty body. A sidecar in plain JSON would
                // contain the quoted member name key.
                auto raw = *base::read_file((fs::path(t.path) / "_blobs/b/0.meta").string());
                EXPECT_EQ(raw.find("\"key\""), std::string::npos) << "sidecar stored in the clear";
            }
        }
    }
}

// Versions are not rewritten in place: one gets id 0, two gets id 1, and the key then points to id
// 1.
TEST(BlobStoreWrite, OverwriteTakesAFreshIdAndRetiresTheOldFiles) {
    test::TempDir t;
    auto s = open_ok(t.path);
    const fs::path b = fs::path(t.path) / "_blobs" / "b";
    ASSERT_TRUE(s->put_object("b", "k", "one", "text/plain", {}));
    ASSERT_TRUE(s->put_object("b", "k", "two", "text/plain", {}));
    EXPECT_EQ(s->get_object("b", "k")->first, "two");
    EXPECT_TRUE(fs::exists(b / "1.data"));
    EXPECT_FALSE(fs::exists(b / "0.meta"));
    // The old sidecar is gone when the put returns, but its data file is removed in the
    // background, so this check has to wait.
    EXPECT_TRUE(wait_for([&] { return !fs::exists(b / "0.data"); }));
    EXPECT_EQ(s->list_objects("b", std::nullopt, std::nullopt, std::nullopt)->size(), 1u);
}

// Two writers replace one key while two readers fetch it. A body paired with the record of another
// version would show up as a tag that does not match the body's MD5.
TEST(BlobStoreWrite, ReadersSeeWholeVersionsWhileWritersOverwrite) {
    test::TempDir t;
    auto s = open_ok(t.path);
    // Gives the key a first version, so readers have something to find before a writer gets its
    // turn.
    ASSERT_TRUE(s->put_object("b", "k", "seed", "text/plain", {}));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, reads{0};
    std::vector<std::thread> threads;
    // The writer number is captured by value because the loop changes it while the threads run. It
    // picks the fill letter, so bodies of equal length from the two writers still differ.
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < 200; ++i)
                (void)s->put_object("b", "k", std::string(1000 + i, static_cast<char>('a' + w)), "text/plain", {});
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            while (!stop) {
                auto got = s->get_object("b", "k");
                if (!got) continue;  // the id read was retired meanwhile: try again
                ++reads;
                if (blob::md5_etag(got->first) != got->second.etag) ++torn;
            }
        });
    threads[0].join();
    threads[1].join();
    // Set after both writers are joined, so the readers run for as long as overwrites go on.
    stop = true;
    threads[2].join();
    threads[3].join();
    EXPECT_EQ(torn.load(), 0);
    // Without this the test would also pass if no read had ever succeeded.
    EXPECT_GT(reads.load(), 0);
}

// Checks the exact error texts. Damage to a data file or an unknown codec does not stop the open;
// it shows when that object is read.
TEST(BlobStoreRead, ErrorsOfDamagedObjects) {
    test::TempDir t;
    EnvGuard env("TAVRI_BLOB_COMPRESS", "1");
    const fs::path b = fs::path(t.path) / "_blobs" / "b";
    {
        auto s = open_ok(t.path);
        ASSERT_TRUE(s->put_object("b", "z", std::string(10000, 'q'), "text/plain", {}));
        ASSERT_TRUE(s->put_object("b", "gone", "x", "text/plain", {}));
        auto missing_bucket = s->get_object("nob", "z");
        EXPECT_EQ(missing_bucket.error().message(), "bucket not found: nob");
        EXPECT_EQ(s->get_object("b", "nok").error().message(), "blob not found: b/nok");
        EXPECT_EQ(s->head_object("b", "nok").error().message(), "blob not found: b/nok");
        // The store is still open and its index still lists the object, so the missing file is met
        // only on the read.
        fs::remove(b / "1.data");
        EXPECT_NE(s->get_object("b", "gone").error().message().find("io error: "), std::string::npos);
    }
    auto zbytes = *base::read_file((b / "0.data").string());
    // Cutting three bytes leaves the zstd frame without its end, which the decoder reports as
    // incomplete.
    write(b / "0.data", zbytes.substr(0, zbytes.size() - 3));
    // Puts back the file removed above, so that id 1 has both its files again at the next open.
    write(b / "1.data", "x");
    {
        auto s = open_ok(t.path);
        EXPECT_EQ(s->get_object("b", "z").error().message(), "io error: zstd decode: incomplete frame");
    }
    // The codec name is compared exactly, so the capitals make it unknown.
    write(b / "1.meta", sidecar("gone", 1, R"(,"storage_compression":"ZSTD")"));
    auto s = open_ok(t.path);
    EXPECT_EQ(s->get_object("b", "gone").error().message(), "io error: unknown storage_compression codec: ZSTD");
}

TEST(BlobStoreBuckets, CreateListDelete) {
    test::TempDir t;
    auto s = open_ok(t.path);
    for (const char* n : {"b", "A", "a", "a-1"}) ASSERT_TRUE(s->create_bucket(n));
    // Names come back in byte order: capitals before small letters, and a before a-1.
    EXPECT_EQ(s->list_buckets(), (std::vector<std::string>{"A", "a", "a-1", "b"}));
    ASSERT_TRUE(s->put_object("b", "k", "v", "text/plain", {}));
    ASSERT_TRUE(s->create_bucket("b"));
    EXPECT_TRUE(s->get_object("b", "k")) << "creating an existing bucket emptied it";
    EXPECT_EQ(s->create_bucket("a b").error().message(),
              "io error: bucket name must be alphanumeric, hyphens, dots, or underscores");
    // The name is refused before a directory is made for it.
    EXPECT_FALSE(fs::exists(fs::path(t.path) / "_blobs" / "a b"));
    EXPECT_EQ(s->delete_bucket("nope").error().message(), "bucket not found: nope");
    ASSERT_TRUE(s->delete_bucket("b"));
    EXPECT_FALSE(fs::exists(fs::path(t.path) / "_blobs" / "b"));
    // Removes the directory behind the store's back; deleting the bucket must still succeed and
    // drop it from the list.
    fs::remove_all(fs::path(t.path) / "_blobs" / "a");
    EXPECT_TRUE(s->delete_bucket("a"));
    EXPECT_EQ(s->list_buckets(), (std::vector<std::string>{"A", "a-1"}));
}

// Retired data files are removed later, by which time the bucket may have been deleted and made
// again under the same name.
TEST(BlobStoreBuckets, QueuedRemovalNeverHitsARecreatedBucket) {
    test::TempDir t;
    auto s = open_ok(t.path);
    const fs::path b = fs::path(t.path) / "_blobs" / "b";
    ASSERT_TRUE(s->put_object("b", "old", "v", "text/plain", {}));
    ASSERT_TRUE(s->delete_object("b", "old"));  // 0.data queued for removal
    ASSERT_TRUE(s->delete_bucket("b"));
    // The put creates the bucket anew. Ids continue across the deletion, so this object gets
    // 1.data and a late removal of 0.data cannot touch it.
    ASSERT_TRUE(s->put_object("b", "new", "fresh", "text/plain", {}));
    EXPECT_FALSE(fs::exists(b / "0.data"));
    EXPECT_TRUE(fs::exists(b / "1.data"));
    s.reset();  // drains the removal queue
    EXPECT_EQ(open_ok(t.path)->get_object("b", "new")->first, "fresh");
}

TEST(BlobStoreObjects, ListAndDelete) {
    test::TempDir t;
    auto s = open_ok(t.path);
    for (const char* k : {"a/a", "a/b", "a/c", "b"}) ASSERT_TRUE(s->put_object("x", k, k, "text/plain", {}));
    // The arguments after the bucket are prefix, start-after key and limit. The start key itself
    // is left out: of a/a, a/b and a/c only a/c remains.
    auto l = s->list_objects("x", "a/", "a/b", std::nullopt);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->size(), 1u);
    EXPECT_EQ((*l)[0].key, "a/c");
    EXPECT_EQ(s->list_objects("x", "", std::nullopt, std::nullopt)->size(), 4u);
    EXPECT_EQ(s->list_objects("x", std::nullopt, std::nullopt, 0)->size(), 0u);
    // A limit of 0 gives an empty list for an existing bucket, but a missing bucket is still an
    // error.
    EXPECT_EQ(s->list_objects("y", std::nullopt, std::nullopt, 0).error().message(), "bucket not found: y");
    // Counting from 10000 gives keys of equal length, so byte order is number order. Without a
    // limit a listing stops at 1000 objects, here k10999; an explicit 5000 returns all 1500.
    for (int i = 0; i < 1500; ++i) ASSERT_TRUE(s->write_object("many", "k" + std::to_string(10000 + i), "", "t", {}));
    auto first = s->list_objects("many", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_EQ(first->size(), 1000u);
    EXPECT_EQ(first->front().key, "k10000");
    EXPECT_EQ(first->back().key, "k10999");
    EXPECT_EQ(s->list_objects("many", std::nullopt, std::nullopt, 5000)->size(), 1500u);

    ASSERT_TRUE(s->delete_object("x", "b"));
    EXPECT_EQ(s->delete_object("x", "b").error().message(), "blob not found: x/b");
    const fs::path x = fs::path(t.path) / "_blobs" / "x";
    // The object b was the fourth put, so its id is 3.
    EXPECT_TRUE(wait_for([&] { return !fs::exists(x / "3.data"); }));
    EXPECT_FALSE(fs::exists(x / "3.meta"));
}

// Temporary files left in a bucket's directory.
std::vector<std::string> tmp_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().string().ends_with(".tmp")) out.push_back(e.path().filename().string());
    return out;
}

TEST(BlobStoreSpool, SpooledBytesBecomeTheObjectAndDroppedSpoolsLeaveNothing) {
    // The cast gives both list elements the type const char*; a bare nullptr would keep the loop
    // from deducing one type.
    for (const char* sync : {"1", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(sync ? "sync" : "no sync");
        test::TempDir t;
        EnvGuard env("TAVRI_BLOB_SYNC", sync);
        auto s = open_ok(t.path);
        ASSERT_TRUE(s->create_bucket("b"));
        const fs::path dir = fs::path(t.path) / "_blobs" / "b";
        ASSERT_TRUE(s->put_object("b", "k", "old", "text/plain", {}));

        // 9 MiB in uneven pieces, past the step at which written ranges go to the device early.
        std::string big(9 << 20, '\0');
        // Each 4096-byte block is shifted by one against the block before it, so swapped
        // neighbouring blocks would change the content.
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 4096);
        auto spool = s->open_spool("b");
        // Two checks in one: the call succeeded, and the pointer it gave is not null. A null
        // pointer is a valid answer, tested at the end.
        ASSERT_TRUE(spool && *spool) << (spool ? "" : spool.error().message());
        // The piece size does not line up with any block. The 9437184 bytes take 135 pieces, the
        // last of 57050 bytes.
        for (size_t off = 0; off < big.size(); off += 70001)
            ASSERT_TRUE((*spool)->append(std::string_view(big).substr(off, 70001)));
        EXPECT_EQ(tmp_files(dir).size(), 1u);
        // The store takes over the spool. The tag is the caller's and is recorded as given, not
        // computed from the body.
        auto rec = s->write_spooled(std::move(*spool), "k", "application/x", {{"m", "v"}}, "tag");
        ASSERT_TRUE(rec) << rec.error().message();
        EXPECT_EQ(rec->size, big.size());
        EXPECT_EQ(rec->etag, "tag");
        // Compared inside EXPECT_TRUE so that a failure does not print 9 MiB.
        EXPECT_TRUE(s->get_object("b", "k")->first == big);
        EXPECT_TRUE(tmp_files(dir).empty());

        // A spool joined from two others; the sources are dropped unstored and take their files.
        auto a = std::move(*s->open_spool("b")), b = std::move(*s->open_spool("b"));
        ASSERT_TRUE(a->append("first+") && b->append("second"));
        // Takes 4 bytes from offset 2 of second, which is cond.
        ASSERT_TRUE(a->append_from(*b, 2, 4));
        EXPECT_EQ(*a->read(0, a->size()), "first+cond");
        // The source goes before the joined spool is stored, so that spool must hold its own copy
        // of the bytes.
        b.reset();
        ASSERT_TRUE(s->write_spooled(std::move(a), "joined", "t", {}, "j"));
        auto opened = s->open_object("b", "joined");
        ASSERT_TRUE(opened && *opened);
        char buf[32];
        // The descriptor belongs to the caller, who closes it below. A failed read gives -1, hence
        // the test on n before it becomes a length.
        ssize_t n = ::pread((*opened)->first, buf, sizeof buf, 0);
        ::close((*opened)->first);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "first+cond");
        EXPECT_EQ((*opened)->second.etag, "j");

        // Dropped unstored, small or large enough that a background flush may still be running.
        ASSERT_TRUE((*s->open_spool("b"))->append("dropped"));
        {
            auto large = std::move(*s->open_spool("b"));
            for (size_t off = 0; off < big.size(); off += 1 << 20)
                ASSERT_TRUE(large->append(std::string_view(big).substr(off, 1 << 20)));
        }
        // Checked without waiting: a spool's temporary file must be gone once its destructor has
        // returned.
        EXPECT_TRUE(tmp_files(dir).empty());
        EXPECT_EQ(s->get_object("b", "k")->first.size(), big.size());
        // The objects read back after a reopen as any others.
        s.reset();
        auto again = open_ok(t.path);
        EXPECT_EQ(again->get_object("b", "joined")->first, "first+cond");
        EXPECT_TRUE(again->get_object("b", "k")->first == big);
    }
    // No spool where the bucket is missing; none from a store that transforms what it keeps.
    test::TempDir t;
    auto s = open_ok(t.path);
    EXPECT_TRUE(s->open_spool("nope").error().is(EngineError::Kind::BucketNotFound));
    test::TempDir other;
    EnvGuard env("TAVRI_BLOB_COMPRESS", "1");
    auto keyed = open_ok(other.path, make_key('k'));
    ASSERT_TRUE(keyed->create_bucket("b"));
    auto none = keyed->open_spool("b");
    ASSERT_TRUE(none);
    // Success with a null pointer tells the caller to use an ordinary put instead. It is kept
    // apart from the missing bucket above, which is an error.
    EXPECT_EQ(none->get(), nullptr);
    // No object k was put here, yet the result is an empty optional and not a not-found error:
    // this store gives out no descriptors at all.
    EXPECT_EQ(*keyed->open_object("b", "k"), std::nullopt);
}

// complete() starts the last flush in the background and the install waits for it: whether a
// step's flush is still running when the body ends (9 MiB), none ever ran (1 MiB) or the body is
// empty, the object holds every byte; a spool dropped while that flush runs leaves nothing.
TEST(BlobStoreSpool, CompletedSpoolsStoreEveryByteAndDroppedOnesLeaveNothing) {
    test::TempDir t;
    EnvGuard env("TAVRI_BLOB_SYNC", "1");
    auto s = open_ok(t.path);
    ASSERT_TRUE(s->create_bucket("b"));
    const fs::path dir = fs::path(t.path) / "_blobs" / "b";
    std::string body(9 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + i / 8191);
    for (size_t size : {size_t{9} << 20, size_t{1} << 20, size_t{0}}) {
        SCOPED_TRACE(size);
        const std::string_view bytes = std::string_view(body).substr(0, size);
        auto spool = std::move(*s->open_spool("b"));
        // For size 0 the loop does not run, so that spool is completed without a single append.
        for (size_t off = 0; off < bytes.size(); off += 65536) ASSERT_TRUE(spool->append(bytes.substr(off, 65536)));
        spool->complete();
        auto rec = s->write_spooled(std::move(spool), "k" + std::to_string(size), "t", {}, "e");
        ASSERT_TRUE(rec) << rec.error().message();
        EXPECT_EQ(rec->size, size);
        EXPECT_TRUE(s->get_object("b", "k" + std::to_string(size))->first == bytes);

        auto dropped = std::move(*s->open_spool("b"));
        // The whole body goes in as one append, and for size 0 an empty append must succeed too.
        ASSERT_TRUE(dropped->append(bytes));
        dropped->complete();
        dropped.reset();
        EXPECT_TRUE(tmp_files(dir).empty());
    }
    s.reset();
    auto again = open_ok(t.path);
    // 9437184 is 9 MiB, the first size in the loop, so its key is k9437184.
    EXPECT_TRUE(again->get_object("b", "k9437184")->first == body);
}

TEST(BlobStoreSync, DirectoryFlushesAreSharedAndReportFailures) {
    test::TempDir t;
    EnvGuard env("TAVRI_BLOB_SYNC", "1");
    auto s = open_ok(t.path);
    // A sync must also succeed while the store has no bucket yet.
    ASSERT_TRUE(s->sync());
    ASSERT_TRUE(s->put_object("b", "k", "v", "text/plain", {}));
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    // Twenty threads flush one directory at about the same time. However the flushes are shared,
    // each caller must get its own success.
    for (int i = 0; i < 20; ++i)
        threads.emplace_back([&] { ok += s->sync_dir(s->root() / "b").has_value() ? 1 : 0; });
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 20);
    // A failure has to reach the caller with the system's message, not vanish in the shared flush.
    auto missing = s->sync_dir(s->root() / "nope");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("io error: No such file"), std::string::npos) << missing.error().message();
    ASSERT_TRUE(s->delete_object("b", "k"));
}

// Puts and deletes hand their full-text jobs to the attached indexer. A store with none attached
// has nothing to queue and says nothing; only a job an indexer refused is reported as lost.
TEST(BlobStoreObjects, FullTextJobsGoToTheIndexerOnlyWhenOneIsAttached) {
    struct Case {
        const char* name;
        bool attach, accept;
        bool expect_logged;
    };
    for (const Case& c : {Case{"no indexer", false, false, false}, Case{"indexer takes the job", true, true, false},
                          Case{"indexer closed", true, false, true}}) {
        test::TempDir t;
        auto s = open_ok(t.path);
        ASSERT_TRUE(s->create_bucket("b"));
        std::vector<FtsJob> seen;
        if (c.attach)
            s->set_fts_sink([&](FtsJob job) {
                seen.push_back(std::move(job));
                return c.accept;
            });
        // The capture ends before the first ASSERT below, so a failed check cannot leave stderr
        // redirected.
        testing::internal::CaptureStderr();
        auto put = s->put_object("b", "k", "words", "text/plain", {});
        auto del = s->delete_object("b", "k");
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(put) << c.name;
        ASSERT_TRUE(del) << c.name;
        EXPECT_EQ(err.find("[fts] failed to queue") != std::string::npos, c.expect_logged) << c.name << ": " << err;
        if (!c.attach) continue;
        // A refused job is counted too, because the sink records it before it answers.
        ASSERT_EQ(seen.size(), 2u) << c.name;
        EXPECT_EQ(seen[0].kind, FtsJob::Kind::Index);
        EXPECT_EQ(seen[0].content_type, "text/plain");
        EXPECT_EQ(seen[0].key, "k");
        EXPECT_EQ(seen[1].kind, FtsJob::Kind::Remove);
    }
}

// The engine closes the write gate before its index workers stop: a put under way finishes with
// its job queued, and a later one is refused instead of being stored with its job dropped.
TEST(BlobStoreObjects, ClosingWritesWaitsForWritesUnderWayAndRefusesLaterOnes) {
    test::TempDir t;
    auto s = open_ok(t.path);
    ASSERT_TRUE(s->create_bucket("b"));
    // Stands for a write under way: while this hold lives, close_writes must not return.
    auto hold = s->hold_writes();
    ASSERT_TRUE(hold);
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        s->close_writes();
        closed = true;
    });
    // Closing has begun once a new hold is refused; it still waits for the one held above.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A hold granted here is a temporary released at once, so the polling itself does not keep the
    // gate open.
    while (s->hold_writes()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "close_writes never closed the gate";
        std::this_thread::yield();
    }
    EXPECT_FALSE(closed.load());
    { auto released = std::move(*hold); }
    // The hold was moved into a block of its own and released at its end; only after that can
    // close_writes return and this join finish.
    closer.join();
    EXPECT_TRUE(closed.load());

    auto put = s->put_object("b", "late", "words", "text/plain", {});
    ASSERT_FALSE(put);
    EXPECT_NE(put.error().message().find("server is shutting down"), std::string::npos) << put.error().message();
    // The refused put must leave no record behind, and reads still work once writes are closed.
    EXPECT_FALSE(s->head_object("b", "late"));
    EXPECT_FALSE(s->delete_object("b", "late"));
}

}  // namespace
}  // namespace tavri
