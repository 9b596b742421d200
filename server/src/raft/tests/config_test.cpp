/*
 * Checks how a node's settings are read, first the id's text alone and then the environment. An id
 * must be a whole unsigned decimal that fits 64 bits, while the address is taken as it stands.
 */
#include "server/src/raft/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

TEST(RaftNodeConfig, NodeIdReadsOnlyPlainUnsignedDecimals) {
    struct Case {
        const char* text;
        std::optional<uint64_t> id;
    };
    // One plus sign and leading zeros are accepted, and the limit is on the value, not the digit
    // count: 18446744073709551615 still fits behind a run of zeros, one more does not.
    const Case cases[] = {
        {"0", 0},
        {"+7", 7},
        {"00042", 42},
        {"18446744073709551615", UINT64_MAX},
        {"000000000000000000000000018446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-7", std::nullopt},
        {" 7", std::nullopt},
        {"7 ", std::nullopt},
        {"7a", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"++7", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(raft::parse_node_id(c.text), c.id) << '"' << c.text << '"';
}

TEST(RaftNodeConfig, FromEnvReadsTheIdThenTheAddressVerbatim) {
    ::unsetenv("TAVRI_NODE_ID");
    ::unsetenv("TAVRI_RAFT_ADDR");
    // Without an id there is no configuration at all; an address alone is not enough.
    EXPECT_FALSE(raft::RaftNodeConfig::from_env());
    ::setenv("TAVRI_NODE_ID", "3", 1);
    // The default address applies only while the variable is unset; set but empty, it stays empty.
    EXPECT_EQ(raft::RaftNodeConfig::from_env()->raft_addr, "127.0.0.1:4445");
    ::setenv("TAVRI_RAFT_ADDR", "", 1);
    EXPECT_EQ(raft::RaftNodeConfig::from_env()->raft_addr, "");
    ::setenv("TAVRI_RAFT_ADDR", " 127.0.0.1:5000 ", 1);
    auto c = raft::RaftNodeConfig::from_env();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->node_id, 3u);
    EXPECT_EQ(c->raft_addr, " 127.0.0.1:5000 ");
    ::setenv("TAVRI_NODE_ID", "\xff", 1);
    EXPECT_FALSE(raft::RaftNodeConfig::from_env()) << "text that is not UTF-8 counts as unset";
    ::unsetenv("TAVRI_NODE_ID");
    ::unsetenv("TAVRI_RAFT_ADDR");
}

}  // namespace
