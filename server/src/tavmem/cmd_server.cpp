// Connection and server commands: PING, ECHO, the OK-only names, HELLO, INFO, CONFIG, DBSIZE,
// RANDOMKEY, FLUSHDB/FLUSHALL and PUBLISH.
#include <algorithm>
#include <array>
#include <memory>
#include <chrono>
#include <unistd.h>
#include <cstdio>
#include <mutex>

#include "server/src/tavmem/command.h"
#include "server/src/tavmem/notify.h"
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

// QUIT, PUNSUBSCRIBE (extra 0) and AUTH without authentication (extra 1).
TAVMEM_HANDLER(cmd_ok) {
    (void)ks, (void)a;
    // With no accounts to check, a password cannot be accepted: saying OK would tell a client
    // that misconfigured credentials worked.
    if (extra == 1) return RespValue::err("AUTH <password> called without any password configured for the default user");
    return RespValue::ok();
}

// The keyspace is one database: 0 is it, any other index is out of range as in Redis.
TAVMEM_HANDLER(cmd_select) {
    (void)ks, (void)extra;
    if (a.empty()) return wrong_args("select");
    auto n = arg_i64(a[0]);
    if (!n) return RespValue::err(kNotInteger);
    if (*n != 0) return RespValue::err("DB index is out of range");
    return RespValue::ok();
}

namespace {

RespValue unknown_subcommand(std::string_view sub, std::string_view command) {
    return RespValue::err("unknown subcommand '" + std::string(sub) + "'. Try " + std::string(command) + " HELP.");
}

// Redis refuses names with spaces, newlines and other characters outside '!' to '~'.
bool valid_client_name(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char c) { return c >= '!' && c <= '~'; });
}

}  // namespace

// CLIENT ID, GETNAME and SETNAME of the connection on this thread; other sub-commands are refused.
TAVMEM_HANDLER(cmd_client) {
    (void)ks, (void)extra;
    if (a.empty()) return wrong_args("client");
    std::string sub = upper(text_or_empty(a[0]));
    auto& me = current_client();
    if (sub == "ID" && a.size() == 1) return RespValue::integer_value(static_cast<int64_t>(me.id));
    if (sub == "GETNAME" && a.size() == 1) return me.name.empty() ? RespValue::nil() : RespValue::bulk(me.name);
    if (sub == "SETNAME" && a.size() == 2) {
        auto name = text(a[1]);
        if (!name || !valid_client_name(*name))
            return RespValue::err("Client names cannot contain spaces, newlines or special characters.");
        me.name = std::string(*name);
        return RespValue::ok();
    }
    if (sub == "ID" || sub == "GETNAME" || sub == "SETNAME")
        return RespValue::err("wrong number of arguments for 'client|" + std::string(text_or_empty(a[0])) + "' command");
    return unknown_subcommand(text_or_empty(a[0]), "CLIENT");
}

// COMMAND COUNT; the command documentation sub-commands are not kept here and are refused.
TAVMEM_HANDLER(cmd_command) {
    (void)ks, (void)extra;
    if (a.size() == 1 && iequals(text_or_empty(a[0]), "COUNT"))
        return RespValue::integer_value(static_cast<int64_t>(command_count()));
    if (a.empty()) return RespValue::err("COMMAND without a sub-command is not supported here; COMMAND COUNT is");
    return unknown_subcommand(text_or_empty(a[0]), "COMMAND");
}

// HELLO [2 [SETNAME name]]: RESP2 only; AUTH inside HELLO is refused (the AUTH command logs in).
TAVMEM_HANDLER(cmd_hello) {
    (void)ks, (void)extra;
    if (!a.empty()) {
        auto t = text(a[0]);
        auto v = t ? parse_i64(*t) : std::nullopt;
        if (!v) return RespValue::err("Protocol version is not an integer or out of range");
        if (*v != 2) return RespValue::error("NOPROTO unsupported protocol version");
    }
    std::optional<std::string> name;
    for (size_t i = 1; i < a.size(); ++i) {
        std::string w = upper(text_or_empty(a[i]));
        if (w == "SETNAME" && i + 1 < a.size()) {
            auto n = text(a[++i]);
            if (!n || !valid_client_name(*n))
                return RespValue::err("Client names cannot contain spaces, newlines or special characters.");
            name = std::string(*n);
        } else {
            return RespValue::err("Syntax error in HELLO option '" + std::string(text_or_empty(a[i])) + "'");
        }
    }
    if (name) current_client().name = *name;
    return RespValue::array_of({RespValue::bulk("server"), RespValue::bulk("tavmem"), RespValue::bulk("version"),
                                RespValue::bulk(server_version()), RespValue::bulk("proto"),
                                RespValue::integer_value(2), RespValue::bulk("id"),
                                RespValue::integer_value(static_cast<int64_t>(current_client().id))});
}

namespace {

// The process's resident memory, from /proc (0 when unreadable).
uint64_t resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long pages = 0, resident = 0;
    int got = std::fscanf(f, "%llu %llu", &pages, &resident);
    std::fclose(f);
    return got == 2 ? resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

// INFO [section ...]: the server, clients, memory and keyspace sections with the fields clients
// and monitoring read, as Redis names them; "default", "all" and "everything" give them all, a
// section without fields here gives nothing, as Redis answers for one it does not know.
TAVMEM_HANDLER(cmd_info) {
    (void)extra;
    bool want[4] = {a.empty(), a.empty(), a.empty(), a.empty()};
    static constexpr std::string_view kNames[] = {"server", "clients", "memory", "keyspace"};
    for (const auto& arg : a) {
        std::string_view w = text_or_empty(arg);
        if (iequals(w, "default") || iequals(w, "all") || iequals(w, "everything"))
            for (bool& b : want) b = true;
        for (size_t i = 0; i < 4; ++i)
            if (iequals(w, kNames[i])) want[i] = true;
    }
    std::string s;
    auto section = [&](std::string_view title) {
        if (!s.empty()) s += "\r\n";
        s += "# ";
        s += title;
        s += "\r\n";
    };
    auto field = [&](std::string_view name, const std::string& value) {
        s += name;
        s += ':';
        s += value;
        s += "\r\n";
    };
    if (want[0]) {
        section("Server");
        field("redis_version", "7.0.0");  // the Redis whose commands and replies are served
        field("tavri_version", std::string(server_version()));
        field("redis_mode", "standalone");
        field("tavmem_mode", ks.mirror ? "sql" : "raw");
        field("process_id", std::to_string(::getpid()));
    }
    if (want[1]) {
        section("Clients");
        field("connected_clients", std::to_string(connected_clients().load()));
        field("blocked_clients", std::to_string(blocked_clients().load()));
    }
    if (want[2]) {
        section("Memory");
        uint64_t rss = resident_bytes();
        field("used_memory", std::to_string(rss));
        field("used_memory_rss", std::to_string(rss));
    }
    if (want[3]) {
        section("Keyspace");
        auto c = ks.counts();
        if (c.keys)
            field("db0", "keys=" + std::to_string(c.keys) + ",expires=" + std::to_string(c.expires) +
                             ",avg_ttl=" + std::to_string(c.avg_ttl_ms));
    }
    return RespValue::bulk(s);
}

// CONFIG GET/SET of notify-keyspace-events, the one parameter kept here. GET of any other
// parameter answers no pairs, as Redis does for a name it does not know; SET of one is refused
// rather than answered OK with nothing changed.
TAVMEM_HANDLER(cmd_config) {
    (void)extra;
    if (a.empty()) return wrong_args("config");
    std::string sub = upper(text_or_empty(a[0]));
    std::string_view param = a.size() > 1 ? text_or_empty(a[1]) : std::string_view();
    bool notify_param = iequals(param, "notify-keyspace-events");
    if (sub == "GET") {
        if (a.size() != 2) return RespValue::err("wrong number of arguments for 'config|get' command");
        if (!notify_param) return RespValue::array_of({});
        std::string value = ks.notify.load() ? notify::flags_text(ks.notify_flags.load()) : "";
        return RespValue::array_of({RespValue::bulk("notify-keyspace-events"), RespValue::bulk(value)});
    }
    if (sub == "SET") {
        if (a.size() != 3) return RespValue::err("wrong number of arguments for 'config|set' command");
        if (!notify_param)
            return RespValue::err("Unknown option or number of arguments for CONFIG SET - '" + std::string(param) + "'");
        std::string error;
        auto flags = notify::parse_flags(text_or_empty(a[2]), error);
        if (!flags) return RespValue::err(error);
        ks.notify_flags.store(*flags);
        ks.notify.store(notify::sends(*flags));
        return RespValue::ok();
    }
    return RespValue::err("unknown subcommand '" + std::string(text_or_empty(a[0])) + "'. Try CONFIG HELP.");
}

TAVMEM_HANDLER(cmd_dbsize) {
    (void)a, (void)extra;
    return RespValue::integer_value(static_cast<int64_t>(ks.counts().keys));
}

TAVMEM_HANDLER(cmd_randomkey) {
    (void)a, (void)extra;
    auto key = ks.random_live_key();
    return key ? RespValue::bulk(*key) : RespValue::nil();
}

namespace {

// The maps a flush took out of memory. In mirroring mode they are held until the flush's change
// is done: when it failed, the device may still hold their keys, which are then marked like the
// keys of any failed write (see mirror.h). Freed with the last holder.
struct Flushed {
    template <typename M>
    using Parts = std::array<M, Striped<M>::kCount>;
    Parts<ValueMap<StringValue>> strings;
    Parts<ValueMap<Hash>> hashes;
    Parts<ValueMap<List>> lists;
    Parts<ValueMap<Members>> sets;
    Parts<ValueMap<SortedSet>> zsets;

    void keys(std::vector<std::string>& out) const {
        auto add = [&](const auto& parts) {
            for (const auto& m : parts)
                for (const auto& e : m) out.emplace_back(e.first.view());
        };
        add(strings);
        add(hashes);
        add(lists);
        add(sets);
        add(zsets);
    }
};

template <typename M>
void take_stripes(Striped<M>& s, Flushed::Parts<M>& into) {
    for (size_t i = 0; i < s.parts.size(); ++i) {
        std::unique_lock l(s.parts[i].mutex);
        into[i] = std::move(s.parts[i].map);
    }
}

}  // namespace

TAVMEM_HANDLER(cmd_flush) {
    (void)extra;
    // FLUSHDB/FLUSHALL [ASYNC | SYNC]: the flush is done before the reply either way.
    if (a.size() > 1 || (a.size() == 1 && !iequals(text_or_empty(a[0]), "ASYNC") && !iequals(text_or_empty(a[0]), "SYNC")))
        return syntax_error();
    auto flushed = std::make_shared<Flushed>();
    take_stripes(ks.strings, flushed->strings);
    take_stripes(ks.hashes, flushed->hashes);
    take_stripes(ks.lists, flushed->lists);
    take_stripes(ks.sets, flushed->sets);
    take_stripes(ks.zsets, flushed->zsets);
    {
        std::unique_lock l(ks.deadlines.mutex);
        ks.deadlines.map.clear();
        ks.deadlines_changed();
    }
    mirror_flush(ks, [flushed](std::vector<std::string>& out) { flushed->keys(out); });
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
