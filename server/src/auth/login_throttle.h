// LoginThrottle: the one count of failed logins that every login road shares (native, PostgreSQL,
// TavMem, MQTT, AMQP, REST), so that guessing through another protocol, or through many
// connections at once, costs as much as guessing on one connection.
//
// Guesses are held off per peer host and account: after the second failure for one account from
// one host, that pair's attempts are examined one hold-off apart (200 ms, doubling to 3.2 s), and
// a success clears the pair. A wrong password for one account never holds up another account's
// login from the same host. Above that, each host has a ceiling on examined attempts over all
// its accounts (a burst of kHostBurst, then one per kHostInterval; a success gives its attempt
// back), so a spray of one guess each over many names is held off too. Attempts taken while held
// off are either made to wait for their turn (roads with a thread of their own per connection)
// or refused unexamined (roads served by a shared worker, which must never wait). Thread-safe;
// never waits holding its lock. Peers are peer texts ("1.2.3.4:5", "[::1]:5"); the port is
// ignored.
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

    // The examined attempts a host may make at once over all its accounts, and the pace after.
    static constexpr uint32_t kHostBurst = 20;
    static constexpr std::chrono::milliseconds kHostInterval{250};

    // The process's throttle.
    static LoginThrottle& shared();

    // The pause after an account's n-th failure in a row from a host: none for the first, then
    // 200 ms doubling up to 3.2 s.
    static std::chrono::milliseconds hold_after(uint32_t failures);

    // Takes the next turn of the host and account for one attempt: `wait` is how long from now
    // until it may be examined. When that is later than `max_wait` the attempt is refused
    // unexamined (`admitted` false) and no turn is taken. The turn after an admitted one moves
    // one hold-off further, so simultaneous attempts are spread out.
    struct Turn {
        bool admitted = true;
        std::chrono::milliseconds wait{0};
    };
    Turn take_turn(std::string_view peer, std::string_view account, std::chrono::milliseconds max_wait);
    // Records a failed attempt; returns the hold-off now in force for the host and account.
    std::chrono::milliseconds failed(std::string_view peer, std::string_view account);
    // A successful login clears the host's count for the account.
    void succeeded(std::string_view peer, std::string_view account);

private:
    struct Pair {
        uint32_t failures = 0;
        Clock::time_point next_turn{};
    };
    struct Host {
        // Attempts left before the host waits; below zero, turns already promised.
        double tokens = kHostBurst;
        Clock::time_point updated{};
    };
    Host& host_at(const std::string& host, Clock::time_point now);

    std::mutex mutex_;
    std::unordered_map<std::string, Pair> pairs_;
    std::unordered_map<std::string, Host> hosts_;
};

// For roads with a thread per connection: waits (on the caller's thread, at most 4 s) for the
// turn of the host and account; false when the attempt is refused unexamined.
bool wait_for_login_turn(std::string_view peer, std::string_view account);

// For roads with a thread per connection, after a failed attempt: records it and waits out the
// hold-off before the caller answers; with `connection_failures`, that count goes up too and the
// longer of the two waits is taken.
void pause_after_failed_login_from(std::string_view peer, std::string_view account,
                                   uint32_t* connection_failures = nullptr);
// A successful login from the host clears its count for the account.
void clear_failed_logins_from(std::string_view peer, std::string_view account);

// The refusal text of an attempt not examined because its host is held off.
inline constexpr std::string_view kLoginThrottled = "too many failed logins from this host; try again later";

}  // namespace tavri::server::auth
