// LoginThrottle: the one count of failed logins per peer host that every login road shares
// (native, PostgreSQL, TavMem, MQTT, AMQP, REST), so that guessing through another protocol, or
// through many connections at once, costs as much as guessing on one connection.
//
// After a host's second failure its attempts are examined one hold-off apart (200 ms, doubling to
// 3.2 s); a success clears the host. Attempts taken while the host is held off are either made to
// wait for their turn (roads with a thread of their own per connection) or refused unexamined
// (roads served by a shared worker, which must never wait). Thread-safe; never waits holding its
// lock. Peers are peer texts ("1.2.3.4:5", "[::1]:5"); the port is ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavri::server::auth {

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    // The process's throttle.
    static LoginThrottle& shared();

    // The pause after a host's n-th failure in a row: none for the first, then 200 ms doubling
    // up to 3.2 s.
    static std::chrono::milliseconds hold_after(uint32_t failures);

    // Takes the host's next turn for one attempt: `wait` is how long from now until it may be
    // examined. When that is later than `max_wait` the attempt is refused unexamined (`admitted`
    // false) and no turn is taken. The turn after an admitted one moves one hold-off further, so
    // simultaneous attempts are spread out.
    struct Turn {
        bool admitted = true;
        std::chrono::milliseconds wait{0};
    };
    Turn take_turn(std::string_view peer, std::chrono::milliseconds max_wait);
    // Records a failed attempt; returns the hold-off now in force for the host.
    std::chrono::milliseconds failed(std::string_view peer);
    // A successful login clears the host.
    void succeeded(std::string_view peer);

private:
    struct Host {
        uint32_t failures = 0;
        Clock::time_point next_turn{};
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Host> hosts_;
};

// For roads with a thread per connection: waits (on the caller's thread, at most 4 s) for the
// host's turn; false when the attempt is refused unexamined.
bool wait_for_login_turn(std::string_view peer);

// For roads with a thread per connection, after a failed attempt: records it and waits out the
// host's hold-off before the caller answers; with `connection_failures`, that count goes up too
// and the longer of the two waits is taken.
void pause_after_failed_login_from(std::string_view peer, uint32_t* connection_failures = nullptr);
// A successful login from the host clears its count.
void clear_failed_logins_from(std::string_view peer);

// The refusal text of an attempt not examined because its host is held off.
inline constexpr std::string_view kLoginThrottled = "too many failed logins from this host; try again later";

}  // namespace tavri::server::auth
