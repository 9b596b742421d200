#include "server/src/access/rate_limit.h"

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "base/settings.h"
#include "server/src/access/expression.h"

namespace tavri::server::rules {

namespace {

struct Window {
    uint32_t count = 0;
    uint64_t start = 0;
};

struct Table {
    std::mutex mu;
    std::unordered_map<std::string, Window> entries;
};

Table& table() {
    static Table t;
    return t;
}

constexpr size_t kCleanupAbove = 8192;

}  // namespace

std::optional<RateLimit> parse_rate_limit(std::string_view text) {
    size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto count = base::parse_u32(trim(text.substr(0, slash)));
    if (!count || *count == 0) return std::nullopt;
    std::string unit(trim(text.substr(slash + 1)));
    for (char& c : unit)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    uint64_t window;
    if (unit == "s" || unit == "sec" || unit == "second") window = 1;
    else if (unit == "m" || unit == "min" || unit == "minute") window = 60;
    else if (unit == "h" || unit == "hr" || unit == "hour") window = 3600;
    else if (unit == "d" || unit == "day") window = 86400;
    else return std::nullopt;
    return RateLimit{*count, window};
}

std::string format_rate_limit(const RateLimit& limit) {
    std::string_view unit = limit.window_secs == 1 ? "sec" : limit.window_secs == 60 ? "min" : limit.window_secs == 3600 ? "hour" : "day";
    return std::to_string(limit.count) + "/" + std::string(unit);
}

std::string_view unit_word(uint64_t window_secs) {
    return window_secs == 1 ? "second" : window_secs == 60 ? "minute" : window_secs == 3600 ? "hour" : "day";
}

RateOutcome check_rate_limit(std::string_view collection, std::string_view operation, std::string_view identity,
                             const RateLimit& limit, std::optional<uint64_t> now_opt) {
    Table& t = table();
    std::lock_guard lock(t.mu);
    uint64_t now = now_opt ? *now_opt : [] {
        auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        return s < 0 ? uint64_t{0} : static_cast<uint64_t>(s);
    }();
    if (t.entries.size() > kCleanupAbove) {
        std::erase_if(t.entries, [&](const auto& e) { return (now > e.second.start ? now - e.second.start : 0) >= 86400; });
    }
    std::string key;
    key.reserve(collection.size() + operation.size() + identity.size() + 2);
    key.append(collection).push_back('\x01');
    key.append(operation).push_back('\x01');
    key.append(identity);
    auto [it, fresh] = t.entries.try_emplace(std::move(key), Window{0, now});
    Window& w = it->second;
    uint64_t elapsed = now > w.start ? now - w.start : 0;
    if (elapsed >= limit.window_secs) {
        w.count = 0;
        w.start = now;
        elapsed = 0;
    }
    if (w.count < limit.count) {
        ++w.count;
        return {};
    }
    uint64_t retry = limit.window_secs - elapsed;
    return RateOutcome{true, retry < 1 ? 1 : retry};
}

}  // namespace tavri::server::rules
