// The state a SCRAM-SHA-256 exchange keeps between its two steps (see scram.h).
#pragma once

#include <cstdint>
#include <string>

namespace tavri::server {

struct ScramServerState {
    std::string username;
    std::string client_nonce;
    std::string server_nonce;
    std::string combined_nonce;
    std::string salt;
    std::string auth_message;
    std::string stored_key;
    std::string server_key;
    bool unknown_user = false;  // the exchange runs with a fake verifier and fails at the end
    // The identity of the account whose verifier the exchange checks: the login is to that one.
    uint64_t account_id = 0;
};

}  // namespace tavri::server
