// The REST access log: one record per answered request to the GELF sender (TAVRI_GELF_ADDR)
// and the MessagePack sender (TAVRI_MSGPACK_ADDR), never to standard error. With neither
// configured nothing is built.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "http/src/request.h"
#include "server/src/rest/state.h"

namespace tavri::server::rest {

// Creates the two senders once (start-up calls it whether or not REST is on).
void init_access_log();
bool access_log_enabled();

// The record's pairs, level and short message (for the senders and for tests).
struct AccessRecord {
    std::vector<std::pair<std::string, std::string>> pairs;
    int level = 6;
    std::string short_message;
};
AccessRecord access_record(const http::Request& req, uint16_t status, std::chrono::nanoseconds took, const RestState& state);

void log_access(const http::Request& req, uint16_t status, std::chrono::nanoseconds took, const RestState& state);

}  // namespace tavri::server::rest
