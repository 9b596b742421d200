// What an operation of the layer that a REST route runs gives back when it did not run: the
// layer's refusal of the request (or a 400 for an argument the engine cannot take, such as
// malformed storage options), or the engine's own error. The front end turns either into its
// reply; the layer says nothing about HTTP beyond a refusal's status.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/src/access/decide.h"
#include "doc/common/engine_error.h"

namespace tavri::server::access {

struct RestStop {
    // Refused when the layer said no; otherwise the engine failed and `engine` says how.
    Decision decision;
    std::optional<EngineError> engine;

    bool refused() const { return !engine; }
};

template <typename T>
using RestOutcome = std::expected<T, RestStop>;

inline std::unexpected<RestStop> rest_stop(Decision d) { return std::unexpected(RestStop{std::move(d), std::nullopt}); }
inline std::unexpected<RestStop> rest_stop(EngineError e) { return std::unexpected(RestStop{Decision{}, std::move(e)}); }

// The layer's decision for a REST administration call on `name`; the refusal, or nothing when the
// call may go on (what it then does with documents is for the caller of this helper to judge).
inline std::optional<RestStop> rest_refusal(const Caller& caller, Engine& engine, Object object, std::string_view name,
                                            Operation op) {
    Decision d = decide(caller, &engine, object, name, op);
    if (d.refused()) return RestStop{std::move(d), std::nullopt};
    return std::nullopt;
}

}  // namespace tavri::server::access
