// Fuzzes what a Raft port peer sends: the envelope and the four message bodies. Any input is
// refused or read; a body that reads writes back to a value that reads to the same body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "server/src/raft/wire.h"

namespace {

template <typename Read>
void round_trip(const base::Document& payload, Read read) {
    auto first = read(payload);
    if (!first) return;
    base::Document written = raft::to_value(*first);
    auto again = read(written);
    if (!again || base::to_json(raft::to_value(*again)) != base::to_json(written)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto env = raft::envelope_from_json(text);
    if (env) {
        std::string out = raft::envelope_to_json(*env);
        auto again = raft::envelope_from_json(out);
        if (!again || again->kind != env->kind || raft::envelope_to_json(*again) != out) std::abort();
    }
    // Every body reader gets every payload: a peer may send any kind with any body.
    base::Document payload;
    if (env) payload = env->payload;
    else if (auto doc = base::parse_json(text)) payload = std::move(*doc);
    else return 0;
    round_trip(payload, raft::vote_request_from_value);
    round_trip(payload, raft::vote_response_from_value);
    round_trip(payload, raft::append_request_from_value);
    round_trip(payload, raft::append_response_from_value);
    return 0;
}
