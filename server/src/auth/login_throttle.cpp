#include "server/src/auth/login_throttle.h"

#include <algorithm>
#include <thread>

#include "server/src/common/peer_address.h"

namespace tavri::server::auth {

namespace {

// Enough hosts for any real deployment; past it every count is forgotten at once rather than let
// a spray of source addresses grow the map without bound.
constexpr size_t kMaxHosts = 65536;
constexpr std::chrono::milliseconds kMaxTurnWait{4000};

}  // namespace

LoginThrottle& LoginThrottle::shared() {
    static LoginThrottle t;
    return t;
}

std::chrono::milliseconds LoginThrottle::hold_after(uint32_t failures) {
    if (failures < 2) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(200u << std::min<uint32_t>(failures - 2, 4));
}

LoginThrottle::Turn LoginThrottle::take_turn(std::string_view peer, std::chrono::milliseconds max_wait) {
    auto now = Clock::now();
    std::lock_guard lock(mutex_);
    auto it = hosts_.find(std::string(peer_host(peer)));
    if (it == hosts_.end()) return Turn{};
    Host& h = it->second;
    auto turn = std::max(now, h.next_turn);
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(turn - now);
    if (wait > max_wait) return Turn{false, wait};
    h.next_turn = turn + hold_after(h.failures);
    return Turn{true, wait};
}

std::chrono::milliseconds LoginThrottle::failed(std::string_view peer) {
    auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (hosts_.size() >= kMaxHosts) hosts_.clear();
    Host& h = hosts_[std::string(peer_host(peer))];
    if (h.failures < UINT32_MAX) ++h.failures;
    auto hold = hold_after(h.failures);
    h.next_turn = std::max(h.next_turn, now + hold);
    return hold;
}

void LoginThrottle::succeeded(std::string_view peer) {
    std::lock_guard lock(mutex_);
    hosts_.erase(std::string(peer_host(peer)));
}

bool wait_for_login_turn(std::string_view peer) {
    auto turn = LoginThrottle::shared().take_turn(peer, kMaxTurnWait);
    if (!turn.admitted) return false;
    if (turn.wait.count() > 0) std::this_thread::sleep_for(turn.wait);
    return true;
}

void pause_after_failed_login_from(std::string_view peer, uint32_t* connection_failures) {
    auto hold = LoginThrottle::shared().failed(peer);
    if (connection_failures) {
        if (*connection_failures < UINT32_MAX) ++*connection_failures;
        hold = std::max(hold, LoginThrottle::hold_after(*connection_failures));
    }
    if (hold.count() > 0) std::this_thread::sleep_for(hold);
}

void clear_failed_logins_from(std::string_view peer) { LoginThrottle::shared().succeeded(peer); }

}  // namespace tavri::server::auth
