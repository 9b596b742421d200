/*
 * Runs randomized operations against both an OverlayMap and a std::map model, then requires the
 * two to agree. Each change goes to both containers with the same id and value, and expect_same
 * compares them after each phase: the appends, the mixed changes, the bulk erase, one more append,
 * the move and the clear. An entry is either a row or an empty optional, called a marker here; a
 * marker counts as present, so it must stay distinct from an id that was erased.
 */
#include "sql/src/storage/overlay_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace sql {
namespace {

using Model = std::map<uint64_t, std::optional<Row>>;

// The row carries the id in both cells, so an entry stored under the wrong id shows up as a value
// mismatch.
std::optional<Row> entry(uint64_t id, bool marker) {
    if (marker) return std::nullopt;
    return Row{Value::integer(static_cast<int64_t>(id)), Value::text("r" + std::to_string(id))};
}

// Two markers are equal, and a marker never equals a row; rows are compared cell by cell with
// same_as once their sizes match.
bool same_entry(const std::optional<Row>& a, const std::optional<Row>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->size() != b->size()) return false;
    for (size_t i = 0; i < a->size(); ++i)
        if (!(*a)[i].same_as((*b)[i])) return false;
    return true;
}

// The map and the model hold the same entries, in the same order, and answer every probe alike.
void expect_same(const OverlayMap& m, const Model& model, uint64_t max_id) {
    ASSERT_EQ(m.size(), model.size());
    ASSERT_EQ(m.empty(), model.empty());
    auto it = m.begin();
    for (const auto& [id, e] : model) {
        ASSERT_NE(it, m.end());
        ASSERT_EQ(it->first, id);
        ASSERT_TRUE(same_entry(it->second, e)) << id;
        ++it;
    }
    ASSERT_EQ(it, m.end());
    ASSERT_EQ(m.last_id(), model.empty() ? std::nullopt : std::optional<uint64_t>(model.rbegin()->first));
    // Probes run one past max_id and include ids that are not held, so lower_bound has to skip
    // gaps and reach end() as well as hit exact ids.
    for (uint64_t id = 0; id <= max_id + 1; ++id) {
        auto lb = m.lower_bound(id);
        auto want = model.lower_bound(id);
        if (want == model.end()) {
            ASSERT_EQ(lb, m.end()) << id;
        } else {
            ASSERT_NE(lb, m.end()) << id;
            ASSERT_EQ(lb->first, want->first) << id;
        }
        ASSERT_EQ(m.contains(id), model.contains(id)) << id;
    }
}

// Appends past the last id (the INSERT pattern) across chunk boundaries, then changes in place,
// scattered writes below and inside the appended range, erases at the back and in the middle,
// and a bulk change through the tree: each step against an ordered-map model.
TEST(OverlayMapTest, AgreesWithAnOrderedMapUnderMixedChanges) {
    // The fixed seed makes a failure repeatable, while the generator carries on across rounds so
    // each round sees a different sequence.
    std::mt19937_64 rng(7);
    for (int round = 0; round < 4; ++round) {
        OverlayMap m;
        Model model;
        uint64_t next = 1 + rng() % 50;
        const uint64_t appends = 2500 + rng() % 1000;  // more than two chunks
        for (uint64_t k = 0; k < appends; ++k) {
            const bool marker = rng() % 17 == 0;
            m.assign(next, entry(next, marker));
            model[next] = entry(next, marker);
            next += 1 + rng() % 3;
        }
        expect_same(m, model, next);
        for (int k = 0; k < 600; ++k) {
            // Ids reach up to next + 19, so some writes land ahead of the append position; a later
            // assign at next may then fall below the last id or overwrite an entry.
            const uint64_t id = rng() % (next + 20);
            switch (rng() % 6) {
                case 0:
                case 1: {
                    const bool marker = rng() % 5 == 0;
                    // The payload is built from id * 3, so replacing an appended row changes its
                    // contents (except for id 0) and a lost overwrite is noticed.
                    m.assign(id, entry(id * 3, marker));
                    model[id] = entry(id * 3, marker);
                    break;
                }
                case 2:
                    m.erase(id);
                    model.erase(id);
                    break;
                case 3:
                    if (!model.empty()) {
                        m.erase(model.rbegin()->first);
                        model.erase(std::prev(model.end()));
                    }
                    break;
                case 4:
                    // find_entry gives write access to the stored optional. Resetting it turns a
                    // row into a marker without removing the id, so size() must not change.
                    if (std::optional<Row>* e = m.find_entry(id)) {
                        ASSERT_TRUE(model.contains(id));
                        e->reset();
                        model[id].reset();
                    } else {
                        ASSERT_FALSE(model.contains(id));
                    }
                    break;
                default:
                    m.assign(next, entry(next, false));
                    model[next] = entry(next, false);
                    ++next;
            }
        }
        expect_same(m, model, next);
        // Markers are erased through the tree that as_tree() exposes, and the map itself must
        // reflect the removal in its size, order and lookups afterwards.
        std::erase_if(m.as_tree(), [](const auto& e) { return !e.second.has_value(); });
        std::erase_if(model, [](const auto& e) { return !e.second.has_value(); });
        expect_same(m, model, next);
        m.assign(next + 5, entry(next + 5, false));
        model[next + 5] = entry(next + 5, false);
        expect_same(m, model, next + 5);
        OverlayMap moved = std::move(m);
        expect_same(moved, model, next + 5);
        // clear() is tried on the map that received the entries by move, which must then behave
        // like a new one, with no last id and begin() equal to end().
        moved.clear();
        expect_same(moved, {}, 0);
    }
}

}  // namespace
}  // namespace sql
