/*
 * Sends one structured record per request to a GELF sink, a msgpack sink, or both, as chosen by
 * environment variables. init_access_log sets up the two shared senders once; until it has run, or
 * if neither sender could be made, log_access returns at once. Otherwise log_access has
 * access_record build the record from the request, status and duration, and passes the same record
 * to each sender that exists.
 */
#include "server/src/rest/access_log.h"


#include <cmath>
#include <memory>
#include <mutex>

#include "base/json.h"
#include "base/settings.h"
#include "server/src/common/gelf.h"
#include "server/src/auth/jwt.h"
#include "server/src/rest/projects.h"

namespace tavri::server::rest {

namespace {

// Null means the sink is off. Both pointers are written only inside the call_once and read without
// a lock, so init_access_log must finish before other threads start to log.
std::shared_ptr<GelfLogger> g_gelf;
std::shared_ptr<MsgpackSender> g_msgpack;
std::once_flag g_once;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A db= query parameter wins over the path. Failing that, /acme/api/users has the segments acme
// and api, so acme is looked up as a project, and its own name is used if the lookup gives
// nothing. Other paths, such as /health, give an empty string.
std::string target_db(const http::Request& req, const RestState& state) {
    std::string_view q = req.query;
    size_t start = 0;
    while (!q.empty() && start <= q.size()) {
        size_t amp = q.find('&', start);
        std::string_view piece = q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        // For a=1&db=main the second piece starts at 4 and yields "main". The value is returned as
        // written, with no percent-decoding, and an empty db= also ends the search.
        if (piece.starts_with("db=")) return std::string(piece.substr(3));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    std::vector<std::string_view> segs;
    std::string_view p = req.path;
    // Stops after two segments, as no more are needed; empty ones are skipped, so doubled slashes
    // do not shift the positions.
    for (size_t i = 0; i < p.size() && segs.size() < 2;) {
        size_t slash = p.find('/', i);
        auto seg = p.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
        if (!seg.empty()) segs.push_back(seg);
        if (slash == std::string_view::npos) break;
        i = slash + 1;
    }
    if (segs.size() == 2 && (segs[1] == "api" || segs[1] == "rest")) {
        if (state.manager && !segs[0].empty())
            if (auto r = resolve_project(*state.manager, segs[0])) return *r;
        return std::string(segs[0]);
    }
    return {};
}

// The first header with a usable value decides, so the order of the checks is the order of
// preference.
std::string client_ip(const http::Request& req) {
    if (const std::string* cf = req.header("cf-connecting-ip"); cf && !cf->empty()) return *cf;
    if (const std::string* xff = req.header("x-forwarded-for")) {
        // Takes the first entry of the list: "a, b" gives "a". Without a comma, find returns npos
        // and substr keeps the whole value.
        auto first = trim(std::string_view(*xff).substr(0, xff->find(',')));
        if (!first.empty()) return std::string(first);
    }
    if (const std::string* real = req.header("x-real-ip")) return *real;
    return {};
}

}  // namespace

void init_access_log() {
    // Variables are read once per process, so later changes have no effect. A sender that cannot
    // be created leaves its pointer null and reports nothing.
    std::call_once(g_once, [] {
        if (auto addr = base::env("TAVRI_GELF_ADDR"); addr && !addr->empty())
            if (auto g = GelfLogger::create(*addr)) g_gelf = *g;
        if (auto addr = base::env("TAVRI_MSGPACK_ADDR"); addr && !addr->empty())
            if (auto m = MsgpackSender::create(*addr)) g_msgpack = *m;
    });
}

bool access_log_enabled() { return g_gelf || g_msgpack; }

AccessRecord access_record(const http::Request& req, uint16_t status, std::chrono::nanoseconds took, const RestState& state) {
    AccessRecord r;
    // Graver results get lower levels: 204 gives 6, 404 gives 4 and 503 gives 3.
    r.level = status < 400 ? 6 : status < 500 ? 4 : 3;
    r.short_message = req.method + " " + req.path;
    // These pairs are present in every record, even when db is empty; the ones that go through add
    // below are dropped when empty. The duration is cut to whole milliseconds, so 1.9 ms is logged
    // as 1.
    r.pairs = {{"app", "tavri-server"},
               {"method", req.method},
               {"path", req.path},
               {"status", std::to_string(status)},
               {"ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())},
               {"db", target_db(req, state)}};
    auto add = [&](std::string key, std::string value) {
        if (!value.empty()) r.pairs.emplace_back(std::move(key), std::move(value));
    };
    add("ip", client_ip(req));
    // Left is the name in the log, right is the request header it is read from.
    static constexpr std::pair<const char*, const char*> kGeo[] = {
        {"country", "cf-ipcountry"}, {"city", "cf-ipcity"},     {"region", "cf-region"},
        {"continent", "cf-ipcontinent"}, {"timezone", "cf-timezone"}, {"lat", "cf-iplatitude"},
        {"lon", "cf-iplongitude"},    {"cf_ray", "cf-ray"},       {"user_agent", "user-agent"}};
    for (auto [key, header] : kGeo)
        if (const std::string* v = req.header(header)) add(key, *v);
    const std::string* auth = req.header("authorization");
    // Names a user only for answers below 400. The prefix is seven characters with its space,
    // which is what substr(7) removes.
    if (status < 400 && auth && auth->size() >= 7 && (auth->starts_with("Bearer ") || auth->starts_with("bearer "))) {
        std::string_view token = std::string_view(*auth).substr(7);
        size_t dot = token.find('.');
        if (dot != std::string_view::npos) {
            std::string_view payload = token.substr(dot + 1);
            // Keeps the middle part of the token: "h.p.s" leaves "p.s" after the first dot and "p"
            // here.
            payload = payload.substr(0, payload.find('.'));
            if (auto bytes = jwt::base64url_decode(payload))
                if (auto doc = base::parse_json(*bytes); doc && doc->is_object())
                    if (const base::Document* sub = doc->get("sub"); sub && sub->is_string()) {
                        // A role is logged only next to a string sub. Input that does not decode
                        // or parse just leaves both pairs out; the record is still sent.
                        r.pairs.emplace_back("user", sub->as_string());
                        if (const base::Document* role = doc->get("role"); role && role->is_string())
                            add("role", role->as_string());
                    }
        }
    }
    return r;
}

void log_access(const http::Request& req, uint16_t status, std::chrono::nanoseconds took, const RestState& state) {
    // Checked first so that a server without sinks skips building the record, including the
    // project lookup in target_db.
    if (!access_log_enabled()) return;
    AccessRecord r = access_record(req, status, took, state);
    if (g_gelf) g_gelf->send(r.level, r.short_message, r.pairs);
    if (g_msgpack) g_msgpack->send(r.level, r.short_message, r.pairs);
}

}  // namespace tavri::server::rest
