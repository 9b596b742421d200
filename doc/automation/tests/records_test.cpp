// Automation records over an in-memory engine: one record per name after replacement, failed
// replacements keep the old record, validation before any write, schedules and alert tests.
#include "doc/automation/records.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "doc/collection/btree_collection.h"
#include "doc/engine/engine.h"

namespace tavri::automation {
namespace {

// Stores, replaces, reads and deletes procedures, schedules, retention policies and alerts, then
// looks at what is left in the engine after accepted and refused writes. A schedule has to name a
// procedure that exists, so that one is stored first. Refusals are compared by their message,
// mostly from tables of definitions with one defect each. The interval and cron text checks at the
// end need no engine. Test JSON is dereferenced without a check and must therefore be valid.
base::Document json(std::string_view t) { return *base::parse_json(t); }

// Each test gets a new engine, so the record counts below include only what that test wrote.
struct RecordsTest : ::testing::Test {
    std::shared_ptr<Engine> engine = *Engine::open_in_memory();
};

TEST_F(RecordsTest, ProcedureReplacementKeepsOneRecordAndFailuresKeepTheOld) {
    ASSERT_TRUE(create_procedure(*engine, "p1", json(R"({"name":"p1","steps":[{"op":"a"}]})")));
    ASSERT_TRUE(create_procedure(*engine, "p1", json(R"({"name":"p1","steps":[{"op":"b"}],"extra":1})")));
    // The collection is read directly because a lookup by name could return one record and hide a
    // second one with the same name.
    auto all = engine->find_json("_procedures", base::Document::object(), {});
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(base::to_json(*(*all)[0].get("steps")), R"([{"op":"b"}])");
    // A replacement without the member drops it; an invalid one writes nothing.
    ASSERT_TRUE(create_procedure(*engine, "p1", json(R"({"name":"p1","steps":[{"op":"c"}]})")));
    EXPECT_EQ(get_procedure(*engine, "p1")->get("extra"), nullptr);
    // Each definition is offered as a replacement for p1, which exists, so a refusal that still
    // wrote something would show in the check after the loop. The last one fails although the name
    // is passed as an argument: the definition must carry it too.
    struct Bad {
        const char* def;
        const char* message;
    } bad[] = {{R"({"name":"p1","steps":[]})", "procedure error: 'steps' must not be empty"},
               {R"({"name":"p1","params":"x","steps":[1]})", "procedure error: 'params' must be an array"},
               {R"({"name":"p1","params":[1],"steps":[1]})", "procedure error: params must be strings"},
               {R"({"steps":[1]})", "procedure error: missing 'name'"}};
    for (const auto& b : bad) {
        auto r = create_procedure(*engine, "p1", json(b.def));
        ASSERT_FALSE(r) << b.def;
        EXPECT_EQ(r.error().message(), b.message);
    }
    // The steps are still those of the last accepted definition, op c, after four refused
    // replacements.
    EXPECT_EQ(base::to_json(*get_procedure(*engine, "p1")->get("steps")), R"([{"op":"c"}])");
    EXPECT_EQ(get_procedure(*engine, "nope").error().message(), "procedure not found: nope");
    // The procedure exists, but this fixture does not install a runner, so the call ends with this
    // answer instead of running the steps.
    EXPECT_EQ(call_procedure(*engine, "p1", base::Document::object()).error().message(),
              "procedure error: procedure runner is not available in this build");
    // The first delete removes the only record, so the second finds nothing and reports failure
    // instead of passing silently.
    ASSERT_TRUE(delete_procedure(*engine, "p1"));
    EXPECT_FALSE(delete_procedure(*engine, "p1"));
}

TEST_F(RecordsTest, SchedulesValidateBeforeWriting) {
    // A step that is just the number 1 is accepted: storing requires a non-empty array but does
    // not look into its elements.
    ASSERT_TRUE(create_procedure(*engine, "job", json(R"({"name":"job","steps":[1]})")));
    // A cron value that is not a string counts as no cron at all, so 5 gets the same message as a
    // missing field. The last case is well formed and fails only because its procedure does not
    // exist.
    struct Case {
        const char* def;
        const char* message;
    } bad[] = {{R"({"procedure":"job"})", "schedule error: schedule must have 'cron' or 'every' field"},
               {R"({"cron":5,"procedure":"job"})", "schedule error: schedule must have 'cron' or 'every' field"},
               {R"({"cron":"* * * * *","every":"5m","procedure":"job"})", "schedule error: schedule cannot have both 'cron' and 'every'"},
               {R"({"every":"5m"})", "schedule error: missing 'procedure' field"},
               {R"({"every":"5m","procedure":"gone"})", "procedure not found: gone"}};
    for (const auto& c : bad) {
        auto r = create_schedule(*engine, "s", json(c.def));
        ASSERT_FALSE(r) << c.def;
        EXPECT_EQ(r.error().message(), c.message);
    }
    // Here the field is present but its text is bad: minute 61 is past 59, and x is not a unit.
    EXPECT_FALSE(create_schedule(*engine, "s", json(R"({"cron":"61 * * * *","procedure":"job"})")));
    EXPECT_FALSE(create_schedule(*engine, "s", json(R"({"every":"5x","procedure":"job"})")));
    // Seven definitions have been refused by now, and none may have left a record.
    EXPECT_TRUE(list_schedules(*engine)->empty());
    // One expression covers a step, ranges and a list, so each form has to pass validation at
    // creation.
    ASSERT_TRUE(create_schedule(*engine, "s", json(R"({"cron":"*/5 0-6 1,15 * 1-5","procedure":"job"})")));
    ASSERT_TRUE(set_schedule_enabled(*engine, "s", false));
    auto s = get_schedule(*engine, "s");
    // The change made by set_schedule_enabled is read back from the stored record. A schedule that
    // has not run yet starts with a run_count of 0.
    EXPECT_EQ(s->get("enabled")->as_bool(), false);
    EXPECT_EQ(s->get("run_count")->number_text(), "0");
    EXPECT_EQ(delete_schedule(*engine, "t").error().message(), "schedule error: schedule not found: t");
}

TEST_F(RecordsTest, RetentionAndAlerts) {
    EXPECT_EQ(set_retention(*engine, "logs", 0).error().message(), "invalid query: retain_days must be > 0");
    ASSERT_TRUE(set_retention(*engine, "logs", 7));
    // Setting a policy again for the same collection replaces it: the list keeps one record, with
    // 3 days instead of 7.
    ASSERT_TRUE(set_retention(*engine, "logs", 3));
    auto all = list_retentions(*engine);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].get("retain_days")->number_text(), "3");
    ASSERT_TRUE(delete_retention(*engine, "logs"));
    EXPECT_EQ(get_retention(*engine, "logs").error().message(), "invalid query: no retention policy for 'logs'");

    // Leaving out actions is refused, while the empty array in the next definition is accepted.
    EXPECT_EQ(create_alert(*engine, "a", json(R"({"collection":"c","condition":{"type":"count_threshold","threshold":1}})"))
                  .error()
                  .message(),
              "invalid query: missing 'actions'");
    // The condition is plain text here and is still stored. Its type is looked at only when the
    // alert is tested.
    ASSERT_TRUE(create_alert(*engine, "a", json(R"({"collection":"c","condition":"text","actions":[]})")));
    ASSERT_TRUE(create_alert(*engine, "b",
                             json(R"({"collection":"c","condition":{"type":"count_threshold","threshold":2.5},"actions":[]})")));
    // Three documents make the current_value of 3 that the count alert reports. The definition
    // names no operator, and the answer shows gte.
    for (int i = 0; i < 3; ++i) {
        base::Document d = base::Document::object();
        d.set("_ts", base::Document::string(format_epoch_utc(4102444800)));  // far ahead: inside any window
        ASSERT_TRUE(engine->insert_one("c", std::move(d)));
    }
    auto t = test_alert(*engine, "b");
    ASSERT_TRUE(t);
    EXPECT_EQ(base::to_json(*t),
              R"({"alert":"b","type":"count_threshold","current_value":3,"threshold":0,"operator":"gte","would_fire":true})");
    // An unsupported condition is not a failed call: the result holds a document with an error
    // member. The type after the colon is empty because the condition was text and had none.
    EXPECT_EQ(base::to_json(*test_alert(*engine, "a")), R"({"alert":"a","error":"unsupported condition type: "})");
    EXPECT_EQ(delete_alert(*engine, "zz").error().message(), "invalid query: alert not found: zz");
}

TEST(ScheduleText, EveryAndCron) {
    EXPECT_EQ(parse_every("30s"), 30u);
    EXPECT_EQ(parse_every("5m"), 300u);
    EXPECT_EQ(parse_every("2h"), 7200u);
    // These lack a unit or a number, use the unknown unit d, carry a minus sign or have a space
    // inside.
    for (auto bad : {"", "5", "m", "5d", "-5m", "5 m"}) EXPECT_FALSE(parse_every(bad)) << bad;
    EXPECT_TRUE(check_cron("0 0 * * 0"));
    // Each expression breaks one rule: too few fields, minute 60, hour 24, day 0 where days start
    // at 1, month 13, a step of zero, and a range that runs backwards.
    for (auto bad : {"* * * *", "60 * * * *", "* 24 * * *", "* * 0 * *", "* * * 13 *", "*/0 * * * *", "5-1 * * * *"})
        EXPECT_FALSE(check_cron(bad)) << bad;
}

}  // namespace
}  // namespace tavri::automation
