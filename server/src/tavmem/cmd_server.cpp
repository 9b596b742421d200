// Connection and server commands: PING, ECHO, the OK-only names, HELLO, INFO, CONFIG, DBSIZE,
// RANDOMKEY, FLUSHDB/FLUSHALL and PUBLISH.
#include <mutex>

#include "server/src/tavmem/command.h"
#include "server/src/tavmem/mirror.h"

namespace tavri::tavmem {

TAVMEM_HANDLER(cmd_ping) {
    (void)ks, (void)extra;
    if (!a.empty())
        if (auto b = bytes(a[0])) return RespValue::bulk(*b);
    return RespValue::simple("PONG");
}

TAVMEM_HANDLER(cmd_echo) {
    (void)ks, (void)extra;
    if (a.empty()) return wrong_args("echo");
    if (auto b = bytes(a[0])) return RespValue::bulk(*b);
    return RespValue::nil();
}

// QUIT, SELECT, CLIENT, COMMAND, PUNSUBSCRIBE (extra 0) and AUTH without authentication (extra 1).
TAVMEM_HANDLER(cmd_ok) {
    (void)ks, (void)a;
    // With no accounts to check, a password cannot be accepted: saying OK would tell a client
    // that misconfigured credentials worked.
    if (extra == 1) return RespValue::err("AUTH <password> called without any password configured for the default user");
    return RespValue::ok();
}

TAVMEM_HANDLER(cmd_hello) {
    (void)ks, (void)extra;
    if (!a.empty())
        if (auto t = text(a[0]); t && *t != "2") return RespValue::error("NOPROTO unsupported protocol version");
    return RespValue::array_of({RespValue::bulk("server"), RespValue::bulk("tavmem"), RespValue::bulk("version"),
                                RespValue::bulk(server_version()), RespValue::bulk("proto"),
                                RespValue::integer_value(2)});
}

TAVMEM_HANDLER(cmd_info) {
    (void)a, (void)extra;
    auto keys = ks.live_keys();
    size_t expires = 0;
    {
        std::shared_lock lock(ks.deadlines.mutex);
        if (!ks.deadlines.map.empty())
            for (const auto& k : keys) expires += ks.deadlines.map.contains(k) ? 1 : 0;
    }
    std::string s = "# Server\r\ntavri_version:" + std::string(server_version()) +
                    "\r\ntavmem_mode:" + (ks.mirror ? "sql" : "raw") + "\r\nresp_compat:true\r\n\r\n# Keyspace\r\ndb0:keys=" +
                    std::to_string(keys.size()) + ",expires=" + std::to_string(expires) + "\r\n";
    return RespValue::bulk(s);
}

TAVMEM_HANDLER(cmd_config) {
    (void)extra;
    std::string sub = a.empty() ? std::string() : upper(text_or_empty(a[0]));
    std::string_view param = a.size() > 1 ? text_or_empty(a[1]) : std::string_view();
    bool notify_param = iequals(param, "notify-keyspace-events");
    if (sub == "GET") {
        std::string value = notify_param && ks.notify.load() ? "KEA" : "";
        return RespValue::array_of({RespValue::bulk(param), RespValue::bulk(value)});
    }
    if (sub == "SET" && notify_param) {
        auto v = a.size() > 2 ? text(a[2]) : std::nullopt;
        ks.notify.store(v && !v->empty());
    }
    return RespValue::ok();
}

TAVMEM_HANDLER(cmd_dbsize) {
    (void)a, (void)extra;
    return RespValue::integer_value(static_cast<int64_t>(ks.live_keys().size()));
}

TAVMEM_HANDLER(cmd_randomkey) {
    (void)a, (void)extra;
    auto keys = ks.live_keys();
    if (keys.empty()) return RespValue::nil();
    return RespValue::bulk(keys.front());
}

TAVMEM_HANDLER(cmd_flush) {
    (void)a, (void)extra;
    auto clear = [](auto& g) {
        std::unique_lock l(g.mutex);
        g.map.clear();
    };
    auto clear_stripes = [&](auto& s) {
        for (auto& g : s.parts) clear(g);
    };
    clear_stripes(ks.strings);
    clear_stripes(ks.hashes);
    clear_stripes(ks.lists);
    clear_stripes(ks.sets);
    clear_stripes(ks.zsets);
    {
        std::unique_lock l(ks.deadlines.mutex);
        ks.deadlines.map.clear();
        ks.deadlines_changed();
    }
    mirror_flush(ks);
    return RespValue::ok();
}

TAVMEM_HANDLER(cmd_publish) {
    (void)extra;
    if (a.size() < 2) return wrong_args("publish");
    // A channel that is not text is the empty channel; the payload keeps its bytes.
    auto payload = bytes(a[1]).value_or("");
    return RespValue::integer_value(static_cast<int64_t>(ks.hub.publish(text_or_empty(a[0]), payload)));
}

}  // namespace tavri::tavmem
