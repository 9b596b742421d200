/*
 * Checks the ingestion helpers below the sockets: GELF parsing, chunk joining and inflating,
 * plain-line datagrams, time stamps, worker counts, batch storing and the choice of collection.
 * Message tests compare whole JSON texts, so member order counts. The chunk test passes its times
 * in instead of waiting, and the storage tests run against an in-memory engine.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "server/src/ingest/gelf_ingest.h"
#include "server/src/ingest/ingest_common.h"
#include "server/src/ingest/udp_ingest.h"
#include "server/src/common/server_metrics.h"
#include "doc/engine/engine.h"

namespace tavri {
namespace {

std::vector<std::string> keys(const base::Document& d) {
    std::vector<std::string> out;
    for (const auto& [k, v] : d.as_object()) out.push_back(k);
    return out;
}

// The expected texts set these rules: "version" is dropped and a leading underscore is removed
// from a name, but a bare "_" stays. On a clash `_host` replaces "host", while a plain "y" wins
// over `_y`. A null short_message is accepted, since only its presence is required, and 1.50 comes
// back as 1.5.
TEST(GelfMessages, MemberOrderAndRenaming) {
    struct Case {
        std::string json;
        std::string doc;
    } cases[] = {
        {R"({"version":"1.1","host":"h","short_message":"s","_a":1,"_b":2,"c":3,"d":4})",
         R"({"host":"h","short_message":"s","b":2,"a":1,"c":3,"d":4})"},
        {R"({"short_message":"s","_host":"x","host":"y"})", R"({"host":"x","short_message":"s"})"},
        {R"({"short_message":"s","_y":1,"y":2})", R"({"short_message":"s","y":2})"},
        {R"({"short_message":null,"level":"3","_":1,"_id":7,"t":1.50})",
         R"({"short_message":null,"level":"3","id":7,"t":1.5,"_":1})"},
    };
    for (const auto& c : cases) {
        auto d = gelf_ingest::parse_message(c.json);
        ASSERT_TRUE(d) << c.json;
        EXPECT_EQ(d->to_json(), c.doc) << c.json;
    }
    for (std::string_view bad : {R"({"host":"h"})", "[1]", "not json", "\x1f\x8b\x08\x00"})
        EXPECT_FALSE(gelf_ingest::parse_message(bad)) << bad;
}

// Builds a GELF chunk: 2 magic bytes, 8 of id, then sequence and count, 12 bytes before the
// payload. Nothing is checked here, so a test can build a chunk beyond its count. The id keeps the
// machine's byte order, which is enough to tell sets apart.
std::string chunk(uint64_t id, uint8_t seq, uint8_t count, std::string_view payload) {
    std::string s("\x1e\x0f", 2);
    s.append(reinterpret_cast<const char*>(&id), 8);
    s.push_back(static_cast<char>(seq));
    s.push_back(static_cast<char>(count));
    return s + std::string(payload);
}

TEST(GelfChunks, OutOfOrderRepeatsOverflowAndSweep) {
    gelf_ingest::ChunkTable t;
    auto now = std::chrono::steady_clock::now();
    EXPECT_FALSE(t.add(chunk(1, 2, 3, "c"), now));
    EXPECT_FALSE(t.add(chunk(1, 0, 3, "a"), now));
    EXPECT_FALSE(t.add(chunk(1, 0, 3, "X"), now));  // a repeat changes nothing
    EXPECT_FALSE(t.add(chunk(1, 3, 3, "Z"), now));  // beyond the count
    // Only three distinct parts complete the set. The joined text follows the sequence numbers,
    // not the arrival order c, a, b, and the first "a" outlives the repeat "X".
    EXPECT_EQ(t.add(chunk(1, 1, 3, "b"), now), "abc");
    EXPECT_TRUE(t.empty());
    // A finished set has to give its bytes back, or delivered messages would go on filling the
    // cap.
    EXPECT_EQ(t.bytes(), 0u);
    // 11 bytes starting with the magic are a whole message; 12 with an empty payload a chunk.
    std::string eleven = chunk(2, 0, 1, "").substr(0, 11);
    EXPECT_EQ(t.add(eleven, now), eleven);
    EXPECT_EQ(t.add(chunk(2, 0, 1, ""), now), "");
    // Incomplete sets go after five seconds; a set of exactly five stays.
    EXPECT_FALSE(t.add(chunk(3, 0, 2, "x"), now));
    t.sweep(now + std::chrono::seconds(5));
    EXPECT_FALSE(t.empty());
    t.sweep(now + std::chrono::seconds(6));
    EXPECT_TRUE(t.empty());
    // A flood of fresh incomplete sets stops at the byte cap.
    std::string big(60000, 'p');
    size_t kept = 0;
    // 1,000 sets of 60,000 bytes would need 60,000,000, while the cap is 33,554,432: 559 such
    // payloads fit and the 560th would pass it, so the loop does reach the limit.
    for (uint64_t id = 100; id < 100 + 1000; ++id)
        if (!t.add(chunk(id, 0, 2, big), now) && t.bytes() <= gelf_ingest::ChunkTable::kMaxChunkBytes) ++kept;
    EXPECT_LE(t.bytes(), gelf_ingest::ChunkTable::kMaxChunkBytes);
}

TEST(GelfMessages, CompressedPayloadsAreInflatedOrRefused) {
    const std::string json = R"({"short_message":"z"})";
    // zlib at every level gives a header the detector knows; plain JSON is passed through.
    for (int level : {1, 6, 9}) {
        std::string packed(compressBound(json.size()), '\0');
        uLongf n = packed.size();
        ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &n,
                            reinterpret_cast<const Bytef*>(json.data()), json.size(), level), Z_OK);
        packed.resize(n);
        EXPECT_TRUE(gelf_ingest::looks_compressed(packed)) << level;
        EXPECT_EQ(gelf_ingest::inflate_message(packed), json) << level;
        // A zlib stream ends with a 4-byte checksum, so dropping 5 bytes also cuts into the
        // compressed data.
        EXPECT_FALSE(gelf_ingest::inflate_message(packed.substr(0, packed.size() - 5))) << "truncated";
    }
    EXPECT_FALSE(gelf_ingest::looks_compressed(json));
    EXPECT_EQ(gelf_ingest::inflate_message(json), json);
    // gzip magic with a damaged body: refused, not passed on as text.
    EXPECT_FALSE(gelf_ingest::inflate_message(std::string("\x1f\x8b\x08\x00garbage", 11)));
    // A bomb: far more than the cap once inflated.
    std::string zeros(gelf_ingest::kMaxInflated + 1024, '\0');
    // Zeros shrink about a thousandfold, so the packed input is far below the cap and it is the
    // inflated size, 1,024 bytes over, that gets it refused.
    std::string packed(compressBound(zeros.size()), '\0');
    uLongf n = packed.size();
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &n, reinterpret_cast<const Bytef*>(zeros.data()),
                        zeros.size(), 9), Z_OK);
    packed.resize(n);
    EXPECT_FALSE(gelf_ingest::inflate_message(packed));
}

TEST(Ingest, TimeStampsWorkerCountsAndNames) {
    using namespace std::chrono;
    system_clock::time_point t{seconds(1700000000)};
    EXPECT_EQ(ingest::rfc3339(t), "2023-11-14T22:13:20+00:00");
    EXPECT_EQ(ingest::rfc3339(t + milliseconds(120)), "2023-11-14T22:13:20.120+00:00");
    EXPECT_EQ(ingest::rfc3339(t + microseconds(5)), "2023-11-14T22:13:20.000005+00:00");
    EXPECT_EQ(ingest::rfc3339(t + nanoseconds(7)), "2023-11-14T22:13:20.000000007+00:00");
    struct W {
        long p;
        unsigned r, w;
    } counts[] = {{16, 8, 4}, {8, 8, 4}, {7, 7, 3}, {6, 6, 3}, {5, 5, 2}, {1, 1, 2}, {0, 4, 2}, {-1, 4, 2}};
    for (const auto& c : counts) {
        auto got = ingest::worker_counts(c.p);
        EXPECT_EQ(got.receivers, c.r) << c.p;
        EXPECT_EQ(got.writers, c.w) << c.p;
    }
    EXPECT_TRUE(gelf_ingest::indexable_name("app.name-1_x"));
    EXPECT_FALSE(gelf_ingest::indexable_name(std::string(65, 'a')));
    EXPECT_FALSE(gelf_ingest::indexable_name("a b"));
    // The explicit length keeps the NUL inside the name; without it the string would end after
    // "a".
    EXPECT_FALSE(gelf_ingest::indexable_name(std::string("a\0b", 3)));
}

// JSON must fill the datagram: two objects in a row become message text. A bare 42 is valid JSON
// and passes through without a stamp, and a record's own `_ts` is kept. Text loses white space at
// its end only, the no-break space C2 A0 included, and the invalid byte FF becomes U+FFFD.
TEST(UdpLines, DatagramDocuments) {
    const std::string ts = "T";
    struct Case {
        std::string bytes, doc;
    } cases[] = {
        {R"({"a":1})", R"({"a":1,"_ts":"T"})"},
        {R"({"_ts":"mine"})", R"({"_ts":"mine"})"},
        {"42", "42"},
        {R"({"a":1}{"b":2})", R"({"message":"{\"a\":1}{\"b\":2}","_ts":"T"})"},
        {"disk full\n", R"({"message":"disk full","_ts":"T"})"},
        {"   ", R"({"message":"","_ts":"T"})"},
        {"  two\nlines\xC2\xA0", R"({"message":"  two\nlines","_ts":"T"})"},
        {"bad \xFF", "{\"message\":\"bad \xEF\xBF\xBD\",\"_ts\":\"T\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(udp_ingest::datagram_document(c.bytes, ts).to_json(), c.doc) << c.bytes;
    std::string deep(200, '[');
    // The brackets balance, so it is the depth of 200 that keeps this from being taken as JSON.
    deep += std::string(200, ']');
    EXPECT_TRUE(udp_ingest::datagram_document(deep, ts).get("message"));
}

// One record the engine will not take costs only itself: a non-object is set aside before the
// bulk insert, and a batch the insert refuses whole (here a unique index) is written one by one.
TEST(IngestBatches, EachRecordStandsOrFallsAlone) {
    auto engine = Engine::open_in_memory();
    ASSERT_TRUE(engine);
    ASSERT_TRUE((*engine)->create_unique_index("logs", "u"));
    std::vector<base::Document> batch;
    for (int i = 0; i < 10; ++i) batch.push_back(*base::parse_json("{\"n\":" + std::to_string(i) + "}"));
    batch.insert(batch.begin() + 3, *base::parse_json("42"));
    batch.insert(batch.begin() + 5, *base::parse_json("[1]"));
    batch.push_back(*base::parse_json("{\"u\":1}"));
    batch.push_back(*base::parse_json("{\"u\":1}"));  // the second breaks the unique index
    ingest::Refusals refusals("test", server::ServerMetrics::kIngestRefusedUdp);
    // The metrics are global to the process, so the test compares a difference; the total of its
    // own Refusals starts at 0.
    auto before = server::ServerMetrics::global().get(server::ServerMetrics::kIngestRefusedUdp);
    auto target = ingest::route_target(*engine, "logs", "_udp_logs", "TAVRI_UDP_COLLECTION");
    // Of 14 records the two non-objects are set aside, the bulk insert refuses the remaining 12,
    // and 11 of those go in one by one, which leaves 2 + 1 refused.
    EXPECT_EQ(ingest::store_records(target, std::move(batch), refusals), 11u);
    EXPECT_EQ(refusals.total(), 3u);
    EXPECT_EQ(server::ServerMetrics::global().get(server::ServerMetrics::kIngestRefusedUdp) - before, 3u);
    // Also shows that the refused bulk insert left nothing behind, which would have raised this
    // count.
    auto count = (*engine)->count("logs", *base::parse_json("{}"));
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 11u);
}

// A listener's collection is the operator's route: any collection of the database, or the
// listener's own log collection, but never another of the server's system collections.
TEST(IngestRoutes, SystemCollectionsOtherThanTheListenersOwnAreRefused) {
    auto engine = Engine::open_in_memory();
    ASSERT_TRUE(engine);
    // Built as route_target builds it. The test opens the target directly because route_target
    // would stop start-up on a refusal, while open returns the error.
    server::access::Caller route = server::access::Caller::open(server::access::Door::Ingest);
    route.operator_setting = true;
    struct Case {
        const char* collection;
        bool allowed;
    } cases[] = {{"logs", true}, {"_udp_logs", true}, {"_gelf_logs", false}, {"_auth_users", false},
                 {"_security_rules", false}, {"_mqtt", false}};
    for (const auto& c : cases) {
        auto t = server::access::IngestTarget::open(route, *engine, c.collection, "_udp_logs");
        EXPECT_EQ(t.has_value(), c.allowed) << c.collection;
        if (!t) EXPECT_NE(t.error().text.find("system collection"), std::string::npos) << t.error().text;
    }
}

}  // namespace
}  // namespace tavri
