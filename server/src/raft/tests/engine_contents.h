// What the replica tests of the cluster node compare: every collection's documents as text, the
// applied-entry markers' included, so two replicas match only if they match in all.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "src/engine/engine.h"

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

}  // namespace raft_test
