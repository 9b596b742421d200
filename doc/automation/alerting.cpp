/*
 * Evaluates the alert rules stored in _alerts and carries out their actions. A pass loads the
 * enabled rules, skips those still cooling down, reduces each condition to one integer by a count
 * or an aggregation over a recent _ts window, and compares it with the threshold. A firing runs
 * the rule's actions, writes a record to _alert_history and stamps the rule with the time that the
 * next pass reads for its cooldown. Webhooks go out on detached threads, bounded by a process-wide
 * counter. The evaluator loop repeats such passes until shutdown is signalled.
 */
#include "doc/automation/alerting.h"
#include "doc/automation/records.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/json.h"
#include "doc/automation/scheduler.h"
#include "doc/collection/btree_collection.h"
#include "doc/engine/engine.h"

namespace tavri::alerting {

namespace {

using base::Document;

// Takes the pointer straight from get(), so a missing field, a non-number and a number not written
// as an integer all come back empty, and callers choose the default or skip the rule.
std::optional<int64_t> integer(const Document* v) {
    if (!v || !v->is_number() || !v->is_integer_literal()) return std::nullopt;
    return v->as_i64();
}

// A missing, non-text or unparsable window falls back to 300 seconds; it does not disable the
// rule.
uint64_t window_secs(const Document& condition) {
    const Document* w = condition.get("window");
    if (!w || !w->is_string()) return 300;
    auto secs = scheduler::parse_every(w->as_string());
    return secs ? *secs : 300;
}

// now − window as UTC text, saturating at the bottom of the range.
std::string since_text(int64_t now, uint64_t window) {
    // The unsigned difference is the distance from now down to INT64_MIN, which can exceed
    // INT64_MAX. A larger window is pinned to the minimum. Otherwise the unsigned subtraction
    // wraps and converts back to the right value, where a signed one could overflow: now = 10 and
    // window = 300 give -290.
    int64_t since = window > static_cast<uint64_t>(now) - static_cast<uint64_t>(INT64_MIN)
                        ? INT64_MIN
                        : static_cast<int64_t>(static_cast<uint64_t>(now) - window);
    return scheduler::format_epoch_utc(since);
}

// A clock set before 1970 reads as 0, so times taken from it are not negative.
int64_t wall_now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : s;
}

// Webhook slots taken and not yet returned, shared by all evaluations in the process. Each
// increment is paired with one decrement: on refusal, when the thread cannot start, or when the
// delivery ends.
std::atomic<int> g_in_flight{0};

// Owns one descriptor and closes it on every return path of the sender. Copying is deleted because
// a second owner would close the number again, perhaps after another thread had been given it.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Addresses a user's URL may not reach: no destination (unspecified), everyone (broadcast,
// multicast) or the link (link-local, where cloud metadata services answer).
bool refused_v4(uint32_t a) {
    // Expects host byte order. The top four bits 0xE select multicast, and the top sixteen bits
    // 0xA9FE select link-local: 0xA9FE0101 >> 16 is 0xA9FE and is refused.
    return a == 0 || a == 0xFFFFFFFFu || (a >> 28) == 0xE || (a >> 16) == 0xA9FE;
}

bool refused_v6(const in6_addr& a) {
    static const in6_addr any = IN6ADDR_ANY_INIT;
    if (std::memcmp(&a, &any, sizeof a) == 0) return true;
    if (a.s6_addr[0] == 0xFF) return true;                                  // multicast
    if (a.s6_addr[0] == 0xFE && (a.s6_addr[1] & 0xC0) == 0x80) return true;  // fe80::/10
    // An IPv4 address can be written in IPv6 form behind this prefix. Its last four bytes are put
    // through the IPv4 rules, so both spellings get the same answer.
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a.s6_addr, mapped, 12) == 0) {
        uint32_t v4 = (uint32_t(a.s6_addr[12]) << 24) | (uint32_t(a.s6_addr[13]) << 16) |
                      (uint32_t(a.s6_addr[14]) << 8) | a.s6_addr[15];
        return refused_v4(v4);
    }
    return false;
}

// send may accept only part of the data, so the loop drops what was taken and goes on.
// MSG_NOSIGNAL turns a closed peer into an EPIPE error where SIGPIPE would otherwise end the
// process. A result of 0 sets no errno, so it is reported as EPIPE.
std::expected<void, std::string> send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(std::string("write failed: ") + std::strerror(n < 0 ? errno : EPIPE));
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

// "gte" is not tested by name: it and every unknown operator fall through to >=, which matches the
// default that the evaluation uses.
bool compare_threshold(int64_t v, int64_t t, std::string_view op) {
    if (op == "gt") return v > t;
    if (op == "lt") return v < t;
    if (op == "eq") return v == t;
    if (op == "ne") return v != t;
    if (op == "lte") return v <= t;
    return v >= t;
}

// Works on a copy, so the rule's stored query is left alone. Without a query the filter counts
// everything in the window; a query that is not an object gives no filter, and the caller skips
// the rule.
std::optional<Document> build_count_filter(const Document& condition, int64_t now) {
    const Document* q = condition.get("query");
    Document filter = q ? *q : Document::object();
    if (!filter.is_object()) return std::nullopt;
    Document since = Document::object();
    since.set("$gte", Document::string(since_text(now, window_secs(condition))));
    filter.set("_ts", std::move(since));
    return filter;
}

// The address must really have the layout its family states, as it is cast accordingly. Null and
// families other than IPv4 and IPv6 are refused.
bool outbound_address_allowed(const sockaddr* addr) {
    if (addr == nullptr) return false;
    if (addr->sa_family == AF_INET)
        return !refused_v4(ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr));
    if (addr->sa_family == AF_INET6) return !refused_v6(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
    return false;
}

// Accepts a numeric host only, so no name lookup takes place and the address that is checked is
// the one connected to. Success means the whole request was handed to the socket; no response is
// read, so the receiver's HTTP status stays unknown.
std::expected<void, std::string> post_webhook(std::string_view url, const Document& payload) {
    if (!url.starts_with("http://")) return std::unexpected(std::string("only http:// URLs supported"));
    std::string_view rest = url.substr(7);
    size_t slash = rest.find('/');
    // Without a slash, substr takes the whole rest as authority and the path becomes "/".
    // "h:8080/a" splits into "h:8080" and "/a".
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    // A line break in the path would end the request line early and turn the remainder into header
    // lines.
    if (path.find_first_of("\r\n") != std::string_view::npos) return std::unexpected(std::string("invalid path"));
    std::string_view host = authority;
    uint32_t port = 80;
    if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        std::string_view p = authority.substr(colon + 1);
        if (!p.empty() && p[0] == '+') p.remove_prefix(1);
        // At most five digits keeps the sum below at 99999 or less, far inside uint32_t; the range
        // check after the loop then rejects values such as 70000.
        if (p.empty() || p.size() > 5) return std::unexpected(std::string("invalid port"));
        port = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return std::unexpected(std::string("invalid port"));
            port = port * 10 + static_cast<uint32_t>(c - '0');
        }
        if (port > 65535) return std::unexpected(std::string("invalid port"));
    }
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    // inet_pton needs a terminated string, which a string_view does not promise. This copy also
    // keeps any brackets, and the Host header reuses it.
    std::string host_text(host);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::string inner(host.substr(1, host.size() - 2));
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        if (inet_pton(AF_INET6, inner.c_str(), &a6->sin6_addr) != 1)
            return std::unexpected(std::string("not a numeric address"));
        if (refused_v6(a6->sin6_addr)) return std::unexpected(std::string("address not allowed"));
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        addr_len = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        if (inet_pton(AF_INET, host_text.c_str(), &a4->sin_addr) != 1)
            return std::unexpected(std::string("not a numeric address"));
        if (refused_v4(ntohl(a4->sin_addr.s_addr))) return std::unexpected(std::string("address not allowed"));
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        addr_len = sizeof(sockaddr_in);
    }
    std::string body = base::to_json(payload);

    // Non-blocking for the connect alone, so that the wait for it can be limited with poll.
    Fd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return std::unexpected(std::string("socket failed: ") + std::strerror(errno));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(std::string("connect failed: ") + std::strerror(errno));
        // The socket turns writable when the attempt ends, whether it succeeded or failed, so
        // SO_ERROR has to be read to tell which. An interrupted poll starts over with the full
        // five seconds.
        pollfd p{fd.get(), POLLOUT, 0};
        int r;
        do r = ::poll(&p, 1, 5000);
        while (r < 0 && errno == EINTR);
        if (r == 0) return std::unexpected(std::string("connect timed out"));
        int so = 0;
        socklen_t len = sizeof so;
        if (r < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so, &len) != 0 || so != 0)
            return std::unexpected(std::string("connect failed: ") + std::strerror(so ? so : errno));
    }
    // Back to blocking mode, since send_all treats EAGAIN as a failure and a full send buffer
    // would otherwise abort the request at once. The send timeout set next limits each send call,
    // not the delivery as a whole.
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string host_header = host_text;
    // The port is named only when it differs from HTTP's default of 80.
    if (port != 80) host_header += ":" + std::to_string(port);
    std::string head = "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + host_header +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n";
    if (auto w = send_all(fd.get(), head); !w) return w;
    return send_all(fd.get(), body);
}

void evaluate_all(Engine& engine) { evaluate_all(engine, wall_now()); }

// One value of now serves the whole pass, so cooldowns, windows and the recorded firing times
// agree with each other.
void evaluate_all(Engine& engine, int64_t now) {
    Document enabled = Document::object();
    enabled.set("enabled", Document(true));
    if (!automation::collection_exists(engine, "_alerts")) return;
    auto rules = engine.find_json("_alerts", enabled, btree_collection::FindOptions{});
    if (!rules) return;
    for (const Document& rule : *rules) {
        if (!rule.is_object()) continue;
        // A rule that has not fired counts from epoch 0, and the cooldown defaults to 300 seconds.
        // With last = 1000 the rule is skipped at 1299 and evaluated at 1300.
        int64_t last = integer(rule.get("last_fired_epoch")).value_or(0);
        int64_t cooldown = integer(rule.get("cooldown_seconds")).value_or(300);
        int64_t until;
        // A sum overflows only when both terms have the same sign, so the sign of cooldown tells
        // which end of the range to pin to.
        if (__builtin_add_overflow(last, cooldown, &until)) until = cooldown > 0 ? INT64_MAX : INT64_MIN;
        if (now < until) continue;
        const Document* coll = rule.get("collection");
        const Document* cond = rule.get("condition");
        if (!coll || !coll->is_string() || !cond || !cond->is_object()) continue;
        const Document* type = cond->get("type");
        if (!type || !type->is_string()) continue;
        // Read once for both condition types. Each branch gives up when it is absent, which the
        // dereference in the comparison further down depends on.
        auto threshold = integer(cond->get("threshold"));
        int64_t value = 0;
        if (type->as_string() == "count_threshold") {
            auto filter = build_count_filter(*cond, now);
            if (!filter || !threshold) continue;
            auto n = engine.count(coll->as_string(), *filter);
            if (!n) continue;
            // The count is unsigned, so it is capped before it enters the signed comparison.
            value = *n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(*n);
        } else if (type->as_string() == "aggregation_threshold") {
            const Document* stages = cond->get("pipeline");
            if (!stages || !stages->is_array() || !threshold) continue;
            Document gte = Document::object();
            gte.set("$gte", Document::string(since_text(now, window_secs(*cond))));
            Document ts = Document::object();
            ts.set("_ts", std::move(gte));
            Document match = Document::object();
            match.set("$match", std::move(ts));
            // The time window goes in as the first stage, so the rule's own stages see only recent
            // documents.
            Document pipeline = Document::array();
            pipeline.push_back(std::move(match));
            for (const auto& s : stages->as_array()) pipeline.push_back(s);
            auto out = engine.aggregate(coll->as_string(), pipeline);
            // Only the first result row is examined, through result_field or "count" by default.
            // An empty result or a non-integer value skips the rule, even where comparing 0 would
            // have fired.
            if (!out || out->empty()) continue;
            const Document* rf = cond->get("result_field");
            std::string field = rf && rf->is_string() ? rf->as_string() : "count";
            auto v = integer(out->front().get(field));
            if (!v) continue;
            value = *v;
        } else {
            continue;
        }
        const Document* op_v = cond->get("operator");
        std::string op = op_v && op_v->is_string() ? op_v->as_string() : "gte";
        if (!compare_threshold(value, *threshold, op)) continue;

        const Document* name = rule.get("name");
        std::string name_text = name && name->is_string() ? name->as_string() : "unknown";
        if (const Document* actions = rule.get("actions"); actions && actions->is_array()) {
            std::string fired_at = scheduler::format_epoch_utc(now);
            // This record is both the webhook payload and the history entry. The webhook thread
            // copies it before actions_executed and _ts are added, so the payload lacks those two
            // fields.
            Document record = Document::object();
            record.set("alert_name", Document::string(name_text));
            record.set("collection", *coll);
            record.set("fired_at", Document::string(fired_at));
            record.set("fired_at_epoch", Document::integer(now));
            record.set("condition_result", Document::integer(value));
            record.set("threshold", Document::integer(*threshold));
            record.set("operator", Document::string(op));
            Document executed = Document::array();
            for (const auto& a : actions->as_array()) {
                const Document* at = a.get("type");
                if (!at || !at->is_string()) continue;
                const std::string& kind = at->as_string();
                if (kind == "log") {
                    executed.push_back(Document::string("log"));
                } else if (kind == "stderr") {
                    std::fprintf(stderr, "[ALERT] %s: %s \xE2\x80\x94 %lld %s %lld\n", name_text.c_str(),
                                 coll->as_string().c_str(), static_cast<long long>(value), op.c_str(),
                                 static_cast<long long>(*threshold));
                    executed.push_back(Document::string("stderr"));
                } else if (kind == "webhook") {
                    const Document* url = a.get("url");
                    if (!url || !url->is_string()) continue;
                    // Beyond the in-flight bound, or without a thread, the webhook is skipped as
                    // not executed; the firing is still recorded and stamped.
                    if (g_in_flight.fetch_add(1) >= kMaxDeliveries) {
                        g_in_flight.fetch_sub(1);
                        continue;
                    }
                    try {
                        // The thread outlives this pass, so it gets its own copies of the URL and
                        // the record; references into the rule would dangle.
                        std::thread([u = url->as_string(), p = record]() {
                            (void)post_webhook(u, p);
                            g_in_flight.fetch_sub(1);
                        }).detach();
                    } catch (const std::system_error&) {
                        g_in_flight.fetch_sub(1);
                        continue;
                    }
                    // Reached once the thread has started, so the entry means a delivery was
                    // begun, not that it arrived.
                    executed.push_back(Document::string("webhook"));
                }
            }
            record.set("actions_executed", std::move(executed));
            record.set("_ts", Document::string(fired_at));
            (void)engine.insert_one("_alert_history", std::move(record));
        }
        // The rule is found again by its name, so one without a text name gets no stamp. Stamping
        // stands outside the actions block: a rule with no actions still starts its cooldown and
        // counts the firing.
        if (name && name->is_string()) {
            Document set = Document::object();
            set.set("last_fired", Document::string(scheduler::format_epoch_utc(now)));
            set.set("last_fired_epoch", Document::integer(now));
            Document inc = Document::object();
            inc.set("fire_count", Document::integer(1));
            Document update = Document::object();
            update.set("$set", std::move(set));
            update.set("$inc", std::move(inc));
            Document by_name = Document::object();
            by_name.set("name", *name);
            (void)engine.update("_alerts", by_name, update, true, false, std::nullopt);
        }
    }
}

// Waits before evaluating, so the first pass comes one interval after the start. The shared
// pointer keeps the engine alive for as long as the loop runs.
void evaluator_loop(std::shared_ptr<Engine> engine, std::chrono::seconds interval, StopReceiver shutdown) {
    // Long intervals wait in pieces: a clock deadline of centuries ahead would overflow.
    constexpr std::chrono::seconds kPiece(1'000'000'000);
    while (true) {
        // An interval of 2.5 billion seconds is waited as 1, 1 and 0.5 billion. A shutdown during
        // any piece ends the loop without another pass.
        for (auto left = interval; left > std::chrono::seconds(0); left -= std::min(left, kPiece))
            if (shutdown.wait_for(std::min(left, kPiece))) return;
        // With a zero or negative interval the loop above does not run, so shutdown is polled here
        // without waiting; otherwise such a loop could not be stopped.
        if (interval <= std::chrono::seconds(0) && shutdown.wait_for(std::chrono::seconds(0))) return;
        evaluate_all(*engine);
    }
}

void install_alert_evaluator() {
    // Captures nothing; the stop receiver and the engine reference are moved on, so the running
    // loop owns both.
    engine_services().run_alert_loop = [](StopReceiver stop, std::chrono::seconds interval, std::shared_ptr<Engine> e) {
        evaluator_loop(std::move(e), interval, std::move(stop));
    };
}

}  // namespace tavri::alerting
