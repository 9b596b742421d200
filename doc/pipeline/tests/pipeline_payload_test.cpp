#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/json.h"
#include "doc/collection/btree_collection.h"
#include "doc/storage/btree_storage.h"
#include "doc/common/doc_codec.h"
#include "doc/pipeline/pipeline_deps.h"
#include "doc/pipeline/pipeline_ops.h"
#include "doc/pipeline/pipeline_payload.h"
#include "doc/engine/pipeline_run.h"
#include "doc/tests/support/fixtures.h"

namespace {

using namespace tavri;
using namespace tavri::pipeline;
using tavri::test::J;

std::string encoded(const char* json) {
    auto e = doc_codec::encode(J(json));
    EXPECT_TRUE(e);
    return e ? *e : std::string();
}

std::string list_json(std::vector<base::Document> docs) { return base::Document(base::Array(std::move(docs))).to_json(); }

// A random document with the shapes grouping meets: nested objects, arrays, every kind of number,
// date-shaped strings, null and missing fields.
std::string random_doc(std::mt19937& rng) {
    const char* scalars[] = {"null", "0", "-0", "1", "1.0", "2.5", "-3", "255", "256", "-129", "65536", "4294967296",
                             "18446744073709551615", "-9223372036854775808", "1e3", "0.1", "1e400", "true", "false",
                             "\"a\"", "\"\"", "\"2024-01-01\"", "\"2024-01-01T00:00:00Z\"", "\"5\"",
                             "\"a key longer than one word\"", "\"2024-13-99 not a date\""};
    auto scalar = [&] { return std::string(scalars[rng() % std::size(scalars)]); };
    auto value = [&] {
        switch (rng() % 5) {
            case 0: return "[" + scalar() + "," + scalar() + "]";
            case 1: return "{\"y\":" + scalar() + ",\"b\":" + scalar() + "}";
            default: return scalar();
        }
    };
    std::string d = "{";
    for (const char* f : {"k", "v", "a", "o"}) {
        if (rng() % 4 == 0) continue;
        if (d.size() > 1) d += ",";
        d += std::string("\"") + f + "\":" + (std::string(f) == "a" ? "[" + scalar() + "," + value() + "]" : value());
    }
    return d + "}";
}

}  // namespace

TEST(PipelinePayload, PathReadsMatchTheDecodedDocument) {
    std::string p = encoded(R"({"b":{"c":[10,{"d":"x"}],"e":null},"a":-1.5,"n":18446744073709551615})");
    struct Case {
        const char* path;
        const char* json;  // nullptr: nothing there
    } cases[] = {
        {"a", "-1.5"}, {"b.c.0", "10"}, {"b.c.+1.d", "\"x\""}, {"b.e", "null"}, {"b.c", R"([10,{"d":"x"}])"},
        {"n", "18446744073709551615"}, {"b.c.2", nullptr}, {"b.c.x", nullptr}, {"a.b", nullptr}, {"zz", nullptr},
    };
    auto doc = doc_codec::decode(p);
    ASSERT_TRUE(doc);
    for (const auto& c : cases) {
        auto raw = raw_value_at_path(p, c.path);
        const base::Document* want = deps::get_path(*doc, c.path);
        ASSERT_EQ(raw.has_value(), want != nullptr) << c.path;
        ASSERT_EQ(raw.has_value(), c.json != nullptr) << c.path;
        if (raw) {
            EXPECT_EQ(raw_value_or_null(*raw).to_json(), c.json) << c.path;
        }
    }
    EXPECT_EQ(raw_number_at_path(p, "a"), -1.5);
    EXPECT_EQ(raw_number_at_path(p, "n"), 18446744073709551615.0);
    EXPECT_FALSE(raw_number_at_path(p, "b.e"));
    EXPECT_FALSE(raw_number_at_path(p, "b.c.1.d"));
}

TEST(PipelinePayload, ValidityMatchesTheDecoder) {
    std::string p = encoded(R"({"a":[1,"x",{"b":2.5}],"c":"d"})");
    EXPECT_TRUE(binary_payload_valid(p));
    // Every truncation and every single flipped byte: the check agrees with the decoder.
    for (size_t n = 0; n < p.size(); ++n) EXPECT_EQ(binary_payload_valid(p.substr(0, n)), doc_codec::decode(p.substr(0, n)).has_value()) << n;
    for (size_t i = 0; i < p.size(); ++i)
        for (uint8_t flip : {0x01, 0x10, 0x80}) {
            std::string q = p;
            q[i] = static_cast<char>(q[i] ^ flip);
            if (!is_binary_payload(q)) continue;
            EXPECT_EQ(binary_payload_valid(q), doc_codec::decode(q).has_value()) << i << " " << int(flip);
        }
}

// Feeding payloads leaves the table exactly as feeding their decoded documents: same groups in
// the same order with the same values.
TEST(PipelinePayload, PayloadGroupingEqualsDecodedGrouping) {
    std::mt19937 rng(99);
    std::vector<std::string> payloads;
    for (int i = 0; i < 400; ++i) payloads.push_back(encoded(random_doc(rng).c_str()));
    payloads.push_back(R"({"k":"json text","v":2})");  // a JSON-text payload
    payloads.push_back("{not json");                    // joins no group
    payloads.push_back(payloads[0].substr(0, payloads[0].size() - 1));  // damaged: joins no group
    const char* specs[] = {
        R"({"_id":"$k","c":{"$count":{}},"s":{"$sum":"$v"},"av":{"$avg":"$o"},"mn":{"$min":"$v"},"mx":{"$max":"$o"},
            "f":{"$first":"$v"},"l":{"$last":"$o"},"p":{"$push":"$a.1"},"u":{"$addToSet":"$v"},"t":{"$sum":2}})",
        R"({"_id":{"x":"$a.1","y":"$k.b","z":7},"c":{"$count":{}}})",
        R"({"_id":"$a.0","q":{"$percentile":{"input":"$v","p":[0.5]}},"m":{"$sum":{"$multiply":["$o",2]}}})",
        R"({"_id":null,"s":{"$sum":"$k"}})",
    };
    for (const char* spec : specs) {
        auto g = parse_group_spec(J(spec));
        ASSERT_TRUE(g) << spec;
        GroupTable raw(g->first, g->second), decoded(g->first, g->second);
        for (const auto& p : payloads) {
            raw.add_payload(p);
            if (auto d = doc_codec::decode(p)) decoded.add_document(*d);
        }
        EXPECT_EQ(list_json(std::move(raw).finish()), list_json(std::move(decoded).finish())) << spec;
    }
}

// The store scan over a reopened disk-first collection (nothing cached, every record read as a
// payload) gives the plain grouping of the stored documents, with and without a filter.
TEST(PipelinePayload, StoreScanOverUncachedRecords) {
    test::TempDir dir;
    std::mt19937 rng(5);
    {
        auto store = test::open_store(dir.path, true);
        ASSERT_TRUE(store);
        for (int i = 0; i < 300; ++i) ASSERT_TRUE(btree_collection::insert_one(*store, J(random_doc(rng))));
    }
    auto store = test::open_store(dir.path, true);
    ASSERT_TRUE(store);
    auto all = btree_collection::find(*store, J("{}"), btree_collection::FindOptions{});
    ASSERT_TRUE(all);
    DocList docs;
    for (const auto& d : *all) docs.push_back(*d);
    store = test::open_store(dir.path, true);  // drop what the find cached
    ASSERT_FALSE(store->doc_cache().get(1));
    const char* spec = R"({"_id":"$k","c":{"$count":{}},"s":{"$sum":"$v"},"f":{"$first":"$o"},"u":{"$addToSet":"$a.1"}})";
    auto g = parse_group_spec(J(spec));
    ASSERT_TRUE(g);
    for (const char* filter : {"{}", R"({"v":{"$gte":1}})", R"({"$or":[{"k":"a"},{"o":true}]})"}) {
        auto scanned = group_over_store(*store, J(filter), g->first, g->second);
        ASSERT_TRUE(scanned) << filter;
        auto matched = stage_match(docs, J(filter));
        ASSERT_TRUE(matched);
        EXPECT_EQ(list_json(*scanned), list_json(stage_group(*matched, g->first, g->second))) << filter;
    }
    auto bad = group_over_store(*store, J(R"({"v":{"$bogus":1}})"), g->first, g->second);
    EXPECT_FALSE(bad);
}
