/*
 * Pins down how an ingest setting is split into routes, with the exact error texts, and which JSON
 * document a payload becomes.
 */
#include "server/src/mqtt/mqtt_ingest.h"

#include <gtest/gtest.h>

namespace tavri::mqtt_ingest {
namespace {

TEST(MqttIngest, ParsesRoutesAndRefusesBadEntries) {
    // Of the four comma-separated entries the blank one is skipped, which leaves three. Spaces
    // around an entry are trimmed, and the first colon ends the filter, so "a:b:c" gives "a" and
    // "b:c".
    auto r = parse_routes(" sensors/+/temp:temps , ,logs/#:raw_logs,a:b:c");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].filter, "sensors/+/temp");
    EXPECT_EQ((*r)[0].collection, "temps");
    EXPECT_EQ((*r)[2].filter, "a");
    EXPECT_EQ((*r)[2].collection, "b:c");

    struct Bad {
        std::string value, message;
    } bad[] = {{"x", "TAVRI_MQTT_INGEST entry `x` is not `topic-filter:collection`"},
               {" :c", "TAVRI_MQTT_INGEST entry `:c` has an empty topic filter or collection"},
               {"a/#/b:c", "TAVRI_MQTT_INGEST filter `a/#/b`: `#` is only valid as the last level"},
               {" , ,", "TAVRI_MQTT_INGEST is set but contains no routes"}};
    for (const auto& b : bad) EXPECT_EQ(parse_routes(b.value).error(), b.message) << b.value;
}

TEST(MqttIngest, DocumentShapes) {
    struct Case {
        std::string payload, json;
    } cases[] = {
        {R"({"v":21.5})", R"({"v":21.5,"_topic":"t/1","_received_at":7})"},
        {"42", R"({"payload":42,"_topic":"t/1","_received_at":7})"},
        {"hello", R"({"payload":"hello","_topic":"t/1","_received_at":7})"},
        {"[1,2]", R"({"payload":[1,2],"_topic":"t/1","_received_at":7})"},
        // The payload's own _topic is replaced in place.
        {R"({"_topic":"fake","a":1})", R"({"_topic":"t/1","a":1,"_received_at":7})"},
    };
    // A JSON object gets the two extra fields itself; other JSON goes under "payload" with its
    // type kept, so 42 stays a number. Text that is not JSON, such as hello, becomes a string
    // there.
    for (const auto& c : cases) EXPECT_EQ(build_document("t/1", c.payload, 7).to_json(), c.json) << c.payload;
}

}  // namespace
}  // namespace tavri::mqtt_ingest
