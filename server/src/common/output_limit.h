// How much output a connection may hold that its peer has not taken: a subscriber that stops
// reading is ended once its pending bytes pass the hard bound, or stay past the soft bound for the
// soft time, rather than fed without end (Redis's pub/sub client limits: 32 MiB at once, or 8 MiB
// for 60 s). The one rule for every broker road (WebSocket, RESP, MQTT). Pure bookkeeping over the
// pending byte count; the caller measures it and keeps the object under its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace tavri::server {

class OutputLimit {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kHardBytes = size_t{32} << 20;
    static constexpr size_t kSoftBytes = size_t{8} << 20;
    static constexpr Clock::duration kSoftFor = std::chrono::seconds(60);

    OutputLimit(size_t hard = kHardBytes, size_t soft = kSoftBytes, Clock::duration soft_for = kSoftFor)
        : hard_(hard), soft_(soft), soft_for_(soft_for) {}

    // Takes the pending byte count as it stands at `now`: false once the connection is past the
    // limit (more than the hard bound, or more than the soft bound since soft_for ago without
    // falling back to it in between).
    bool within(size_t pending, Clock::time_point now);
    // The time the soft bound runs out while the pending bytes stay above it; nothing when they
    // are not above it.
    std::optional<Clock::time_point> soft_deadline() const;

  private:
    size_t hard_, soft_;
    Clock::duration soft_for_;
    std::optional<Clock::time_point> over_soft_since_;
};

}  // namespace tavri::server
