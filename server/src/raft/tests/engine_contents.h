// What the replica tests of the cluster node compare: every collection's documents as text, the
// applied-entry markers' included, so two replicas match only if they match in all; and a table
// of entries with the answers applying them must give.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "doc/engine/engine.h"

namespace raft_test {

inline std::string contents(tavri::Engine& e) {
    std::string out;
    for (const auto& name : e.list_collection_names()) {
        auto docs = e.find_json(name, base::Document::object(), {});
        out += name + ":";
        for (const auto& d : docs ? *docs : std::vector<base::Document>{}) out += d.to_json();
        out += "\n";
    }
    return out;
}

// An entry and its answer; "locked" stands for any refusal naming the write-once lock.
struct EntryCase {
    std::string request;
    std::string answer;
};

// Applies each case's entry in order through `entry` and checks its answer.
template <typename Apply>
void expect_answers(Apply&& entry, std::span<const EntryCase> cases) {
    for (const auto& c : cases) {
        std::string got = entry(c.request);
        if (c.answer == "locked")
            EXPECT_NE(got.find("WORM"), std::string::npos) << c.request << " -> " << got;
        else
            EXPECT_EQ(got, c.answer) << c.request;
    }
}

}  // namespace raft_test
