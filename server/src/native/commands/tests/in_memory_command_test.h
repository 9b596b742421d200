// The fixture of tests that run native commands without a connection: a command input on a fresh
// in-memory engine of the default database, with its own transaction slots; the engine is shut
// down after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "server/src/native/commands/dispatch.h"
#include "doc/engine/engine.h"

namespace tavri::server {

class InMemoryCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto e = Engine::open_in_memory();
        ASSERT_TRUE(e.has_value());
        in.db = *e;
        in.db_name = "tavri";
        in.doc_tx = &tx;
        in.sql_tx = &sql_tx;
    }
    void TearDown() override {
        if (in.db) in.db->shutdown();
    }

    handler::CommandInput in;
    DocTxSlot tx;
    std::optional<uint64_t> sql_tx;
};

}  // namespace tavri::server
