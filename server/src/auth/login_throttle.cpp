#include "server/src/auth/login_throttle.h"

#include <algorithm>
#include <thread>

#include "server/src/common/peer_address.h"

namespace tavri::server::auth {

namespace {

// Enough hosts and accounts for any real deployment; past it every count is forgotten at once
// rather than let a spray of source addresses or names grow the maps without bound.
constexpr size_t kMaxEntries = 65536;
constexpr std::chrono::milliseconds kMaxTurnWait{4000};

std::string pair_key(std::string_view host, std::string_view account) {
    std::string key(host);
    key.push_back('\0');
    key.append(account);
    return key;
}

}  // namespace

LoginThrottle& LoginThrottle::shared() {
    static LoginThrottle t;
    return t;
}

std::chrono::milliseconds LoginThrottle::hold_after(uint32_t failures) {
    if (failures < 2) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(200u << std::min<uint32_t>(failures - 2, 4));
}

LoginThrottle::Host& LoginThrottle::host_at(const std::string& host, Clock::time_point now) {
    if (hosts_.size() >= kMaxEntries && !hosts_.contains(host)) hosts_.clear();
    auto [it, fresh] = hosts_.try_emplace(host);
    Host& h = it->second;
    if (fresh) h.updated = now;
    // The attempts given back by the time passed since the last look.
    auto passed = std::chrono::duration<double, std::milli>(now - h.updated).count();
    h.tokens = std::min<double>(kHostBurst, h.tokens + passed / static_cast<double>(kHostInterval.count()));
    h.updated = now;
    return h;
}

LoginThrottle::Turn LoginThrottle::take_turn(std::string_view peer, std::string_view account,
                                             std::chrono::milliseconds max_wait) {
    auto now = Clock::now();
    std::string host(peer_host(peer));
    std::lock_guard lock(mutex_);
    Host& h = host_at(host, now);
    auto turn = now;
    // The host's ceiling: with no attempt left, the turn comes when the next is given back.
    if (h.tokens < 1.0)
        turn += std::chrono::ceil<std::chrono::milliseconds>(
            std::chrono::duration<double, std::milli>((1.0 - h.tokens) * static_cast<double>(kHostInterval.count())));
    auto it = pairs_.find(pair_key(host, account));
    if (it != pairs_.end()) turn = std::max(turn, it->second.next_turn);
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(turn - now);
    if (wait > max_wait) return Turn{false, wait};
    h.tokens -= 1.0;
    if (it != pairs_.end()) it->second.next_turn = turn + hold_after(it->second.failures);
    return Turn{true, wait};
}

std::chrono::milliseconds LoginThrottle::failed(std::string_view peer, std::string_view account) {
    auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (pairs_.size() >= kMaxEntries) pairs_.clear();
    Pair& p = pairs_[pair_key(peer_host(peer), account)];
    if (p.failures < UINT32_MAX) ++p.failures;
    auto hold = hold_after(p.failures);
    p.next_turn = std::max(p.next_turn, now + hold);
    return hold;
}

void LoginThrottle::succeeded(std::string_view peer, std::string_view account) {
    auto now = Clock::now();
    std::string host(peer_host(peer));
    std::lock_guard lock(mutex_);
    pairs_.erase(pair_key(host, account));
    // A login that succeeds was no guess: its attempt is given back to the host.
    Host& h = host_at(host, now);
    h.tokens = std::min<double>(kHostBurst, h.tokens + 1.0);
}

bool wait_for_login_turn(std::string_view peer, std::string_view account) {
    auto turn = LoginThrottle::shared().take_turn(peer, account, kMaxTurnWait);
    if (!turn.admitted) return false;
    if (turn.wait.count() > 0) std::this_thread::sleep_for(turn.wait);
    return true;
}

void pause_after_failed_login_from(std::string_view peer, std::string_view account, uint32_t* connection_failures) {
    auto hold = LoginThrottle::shared().failed(peer, account);
    if (connection_failures) {
        if (*connection_failures < UINT32_MAX) ++*connection_failures;
        hold = std::max(hold, LoginThrottle::hold_after(*connection_failures));
    }
    if (hold.count() > 0) std::this_thread::sleep_for(hold);
}

void clear_failed_logins_from(std::string_view peer, std::string_view account) {
    LoginThrottle::shared().succeeded(peer, account);
}

}  // namespace tavri::server::auth
