/*
 * Replays 30000 random list commands on a Keyspace and on two deques, and stops at the first reply
 * that differs. Each round picks a key, works out the expected reply from that key's deque,
 * applies the command's effect to the deque, and sends the same words through execute_command. The
 * deques carry over from round to round, so an effect modelled wrongly also shows in later rounds.
 * Sizes and existence are compared after each round, whole contents every 500 rounds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "server/src/tavmem/command.h"
#include "server/src/tavmem/tests/list_model.h"

namespace tavri::tavmem {
namespace {

using resp::RespValue;
using Model = std::deque<std::string>;

RespValue run(Keyspace& ks, const std::vector<std::string>& words) {
    std::vector<RespValue> argv;
    for (const auto& w : words) argv.push_back(RespValue::bulk(w));
    return execute_command(ks, argv);
}

// Takes the half-open range [first, last), so first == last gives an empty array; last must not
// exceed m.size().
RespValue bulks(const Model& m, size_t first, size_t last) {
    std::vector<RespValue> out;
    for (size_t i = first; i < last; ++i) out.push_back(RespValue::bulk(m[i]));
    return RespValue::array_of(std::move(out));
}

// The reply LRANGE gives for [start, stop] over a list of n, as Redis computes it: negative
// indexes count from the tail; then a start below 0 is raised to 0 but a stop is not, so a stop
// below -n names nothing.
RespValue model_range(const Model& m, int64_t start, int64_t stop) {
    auto n = static_cast<int64_t>(m.size());
    if (start < 0) start = n + start;
    if (stop < 0) stop = n + stop;
    if (start < 0) start = 0;
    // With n = 3, the range -5..-4 becomes start 0 and stop -1, so the reply is empty. For an
    // empty list start >= n holds for every start, so the stop = n - 1 below is never reached with
    // n = 0.
    if (start > stop || start >= n) return RespValue::array_of({});
    if (stop >= n) stop = n - 1;
    return bulks(m, static_cast<size_t>(start), static_cast<size_t>(stop + 1));
}

// Resolves its indexes exactly as model_range does and keeps the elements that range would name; a
// range that names nothing empties the list.
void model_trim(Model& m, int64_t start, int64_t stop) {
    auto n = static_cast<int64_t>(m.size());
    if (start < 0) start = n + start;
    if (stop < 0) stop = n + stop;
    if (start < 0) start = 0;
    if (start > stop || start >= n) {
        m.clear();
        return;
    }
    if (stop >= n) stop = n - 1;
    // The tail goes first because start and stop both index the untrimmed deque. Trimming 5
    // elements to 1..3 erases index 4, then index 0.
    m.erase(m.begin() + stop + 1, m.end());
    m.erase(m.begin(), m.begin() + start);
}

// Every list command at random on two keys against a deque per key, with indexes past both
// ends and values whose lengths cross the stored form's limits, while the lists grow over many
// chunks and shrink to nothing (the key then goes: EXISTS and LLEN agree with the model).
TEST(ListCommands, AgreeWithDequeModel) {
    std::mt19937_64 rng(5);
    Keyspace ks;
    std::map<std::string, Model> model{{"l1", {}}, {"l2", {}}};
    // Seven values in eight are 0 to 3 copies of one of three letters, only ten different texts,
    // so lists are full of duplicates for LREM to match and also hold empty strings.
    auto value = [&] {
        static constexpr size_t kLong[] = {127, 128, 300, 5000};
        size_t len = rng() % 8 == 0 ? kLong[rng() % 4] : rng() % 4;
        return std::string(len, static_cast<char>('a' + rng() % 3));
    };
    // Yields -n-3 to n+3, three or more past each end. For n = 2 that is -5..5, where only -2..1
    // name an element; for n = 0 it is -3..3.
    auto index = [&](const Model& m) {
        auto n = static_cast<int64_t>(m.size());
        return static_cast<int64_t>(rng() % static_cast<uint64_t>(2 * n + 7)) - n - 3;
    };
    // The two words differ in case on purpose of coverage: LMOVE must accept either. The model
    // compares with "LEFT" alone and takes anything else as the right end.
    auto side = [&] { return rng() % 2 ? std::string("LEFT") : std::string("right"); };
    for (int round = 0; round < 30000; ++round) {
        std::string key = rng() % 2 ? "l1" : "l2";
        std::string other = key == "l1" ? "l2" : "l1";
        Model& m = model[key];
        // The length before the command runs; LINDEX and LSET resolve negative indexes against it.
        auto n = static_cast<int64_t>(m.size());
        SCOPED_TRACE("round " + std::to_string(round));
        switch (rng() % 14) {
            case 0:
            case 1:
            case 2: {
                std::vector<std::string> cmd{"LPUSH", key};
                size_t count = 1 + rng() % (rng() % 20 == 0 ? 40 : 3);
                for (size_t i = 0; i < count; ++i) cmd.push_back(value());
                // Walking the arguments backwards leaves the first one at the head: LPUSH of a b
                // onto [c] gives a b c, the order this server keeps.
                for (size_t i = cmd.size(); i-- > 2;) m.push_front(cmd[i]);
                ASSERT_EQ(run(ks, cmd), RespValue::integer_value(static_cast<int64_t>(m.size())));
                break;
            }
            case 3:
            case 4: {
                std::vector<std::string> cmd{"RPUSH", key};
                size_t count = 1 + rng() % (rng() % 20 == 0 ? 40 : 3);
                for (size_t i = 0; i < count; ++i) cmd.push_back(value());
                for (size_t i = 2; i < cmd.size(); ++i) m.push_back(cmd[i]);
                ASSERT_EQ(run(ks, cmd), RespValue::integer_value(static_cast<int64_t>(m.size())));
                break;
            }
            case 5: {
                bool tail = rng() % 2;
                // The expected element is copied out before the pop below destroys it.
                RespValue want = m.empty() ? RespValue::nil() : RespValue::bulk(tail ? m.back() : m.front());
                if (!m.empty()) tail ? m.pop_back() : m.pop_front();
                ASSERT_EQ(run(ks, {tail ? "RPOP" : "LPOP", key}), want);
                break;
            }
            case 6: {
                int64_t start = index(m), stop = index(m);
                ASSERT_EQ(run(ks, {"LRANGE", key, std::to_string(start), std::to_string(stop)}), model_range(m, start, stop));
                break;
            }
            case 7: {
                int64_t i = index(m), at = i < 0 ? i + n : i;
                RespValue want = at >= 0 && at < n ? RespValue::bulk(m[static_cast<size_t>(at)]) : RespValue::nil();
                ASSERT_EQ(run(ks, {"LINDEX", key, std::to_string(i)}), want);
                break;
            }
            case 8: {
                int64_t i = index(m), at = i < 0 ? i + n : i;
                std::string v = value();
                RespValue want = RespValue::ok();
                // The empty case must be tested first: with n = 0 every index is also out of
                // range, but a missing key has its own error.
                if (m.empty()) want = RespValue::err("no such key");
                else if (at < 0 || at >= n) want = RespValue::err("index out of range");
                else m[static_cast<size_t>(at)] = v;
                ASSERT_EQ(run(ks, {"LSET", key, std::to_string(i), v}), want);
                break;
            }
            case 9: {
                int64_t count = static_cast<int64_t>(rng() % 7) - 3;
                std::string v = value();
                // model_remove both edits the deque and returns the expected count; counts run
                // from -3 to 3, so removal from the tail, of every match and from the head all
                // occur.
                ASSERT_EQ(run(ks, {"LREM", key, std::to_string(count), v}), RespValue::integer_value(testing_support::model_remove(m, v, count)));
                break;
            }
            case 10:
                // Trims run in about one round in 112, since a random range often cuts away much
                // of a list and frequent trims would keep the lists short.
                if (rng() % 8 == 0) {
                    int64_t start = index(m), stop = index(m);
                    model_trim(m, start, stop);
                    ASSERT_EQ(run(ks, {"LTRIM", key, std::to_string(start), std::to_string(stop)}), RespValue::ok());
                }
                break;
            case 11:
            case 12: {
                std::string from = side(), to = side();
                // One move in four has the same source and destination, which rotates the list.
                std::string dst = rng() % 4 == 0 ? key : other;
                RespValue want = RespValue::nil();
                if (!m.empty()) {
                    bool left = from == "LEFT";
                    // Copied, then popped, then pushed: when dst is key, d and m are the same
                    // deque, and a one-element list passes through empty and must still exist
                    // afterwards.
                    std::string v = left ? m.front() : m.back();
                    left ? m.pop_front() : m.pop_back();
                    Model& d = model[dst];
                    to == "LEFT" ? d.push_front(v) : d.push_back(v);
                    want = RespValue::bulk(v);
                }
                ASSERT_EQ(run(ks, {"LMOVE", key, dst, from, to}), want);
                break;
            }
            default: {
                RespValue want = RespValue::nil();
                if (!m.empty()) {
                    std::string v = m.back();
                    m.pop_back();
                    model[other].push_front(v);
                    want = RespValue::bulk(v);
                }
                ASSERT_EQ(run(ks, {"RPOPLPUSH", key, other}), want);
            }
        }
        // Both keys are checked because the moves also change the other one.
        for (const auto& [k, mm] : model) {
            ASSERT_EQ(run(ks, {"LLEN", k}), RespValue::integer_value(static_cast<int64_t>(mm.size()))) << k;
            ASSERT_EQ(run(ks, {"EXISTS", k}), RespValue::integer_value(mm.empty() ? 0 : 1)) << k;
        }
        if (round % 500 == 0)
            for (const auto& [k, mm] : model) ASSERT_EQ(run(ks, {"LRANGE", k, "0", "-1"}), bulks(mm, 0, mm.size())) << k;
    }
}

}  // namespace
}  // namespace tavri::tavmem
