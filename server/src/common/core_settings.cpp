/*
 * Turns the command line and the environment into the values start-up runs on. Variables are read
 * through env_text(), so one that is not valid UTF-8 counts as unset. Problems leave in one of two
 * ways: number parsing and the core settings reader return them to the caller, while an invalid
 * argument or a half-set credential pair ends the process through fatal(). The usage text and the
 * document engine switch are computed on first use and then kept.
 */
#include "server/src/common/core_settings.h"

#include <cstdio>
#include <cstdlib>

namespace tavri::server {

namespace {

// Decodes each sequence and checks the code point, since the byte pattern alone would let overlong
// forms and surrogates through. The bytes E2 82 AC give 2, then 130, then 8364 (U+20AC), which is
// at least 0x800 and passes.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Counts the bytes after the lead byte, not the whole sequence.
        size_t n;
        uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
        else return false;
        // The last continuation byte sits at i + n, so a sequence cut off by the end of the text
        // fails before it is read.
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// Text already as wide as the column comes back unchanged, without a space, so whatever follows
// would touch it.
std::string pad(std::string_view s, size_t width) {
    std::string out(s);
    // Width counts characters; every padded label here is ASCII.
    if (out.size() < width) out.append(width - out.size(), ' ');
    return out;
}

// Needs at least one part, as the first is read unconditionally. Further parts are indented by 27,
// the 4 leading spaces plus the 23 of the name column, and so line up under the first.
void entry(std::string& out, std::string_view name, std::vector<std::string_view> parts) {
    out += "    " + pad(name, 23) + std::string(parts[0]) + "\n";
    for (size_t i = 1; i < parts.size(); ++i) out += std::string(27, ' ') + std::string(parts[i]) + "\n";
}

// The default begins after 52 characters: 4 of indent, 23 for the name and 25 for the label.
void entry_default(std::string& out, std::string_view name, std::string_view label, std::string_view dflt) {
    out += "    " + pad(name, 23) + pad(label, 25) + "(default " + std::string(dflt) + ")\n";
}

// Names and defaults are plain text here, not taken from CoreSettings, so a changed default has to
// be edited in both places.
std::string build_usage() {
    std::string u;
    u += "tavri-server " TAVRI_VERSION " — document, SQL and time-series engines in one binary\n";
    u += "\n";
    u += "USAGE:\n";
    u += "    tavri-server [--verbose]\n";
    u += "\n";
    u += "    The server takes no positional arguments; it is configured by environment\n";
    u += "    variable. It runs in the foreground and serves until terminated.\n";
    u += "\n";
    u += "FLAGS:\n";
    u += "    -V, --version    Print version and exit\n";
    u += "    -h, --help       Print this help and exit\n";
    u += "        --verbose    Verbose startup logging\n";
    u += "\n";
    u += "CORE:\n";
    entry_default(u, "TAVRI_ADDR", "listen address", "127.0.0.1:4444");
    entry_default(u, "TAVRI_DATA", "data directory", "./tavri_data");
    entry(u, "TAVRI_DISK_FIRST",
          {"document bodies in an mmap'd file, only a ~24 B/doc", "offset index resident — RSS does not scale with the",
           "dataset (default ON; set 0 for always-resident,", "fastest-read mode; existing collections keep their",
           "format either way)"});
    entry(u, "TAVRI_DOC_CACHE_MB",
          {"memory the document caches may hold together, in", "MiB: decoded documents and their encodings, half", "each (default 128)"});
    entry_default(u, "TAVRI_POOL_SIZE", "worker threads", "4");
    entry_default(u, "TAVRI_IDLE_TIMEOUT", "idle disconnect secs", "0 = never");
    u += "\n";
    u += "ENGINES (off unless set):\n";
    entry(u, "TAVRI_DOC=0",
          {"disable the document engine (it is ON by default —", "this is the only engine switch that works that way).",
           "No document data dir is created, no TTL/alert threads", "run, and document commands are refused by name.",
           "Requires TAVRI_SQL=1 and/or TAVRI_TSDB=1, and is", "incompatible with the document-backed listeners",
           "(REST, WS, S3, MQTT, AMQP, GELF, MsgPack, TavMem)", "and with cluster mode. TAVRI_ADDR and TAVRI_PG_PORT",
           "both work without it"});
    entry(u, "TAVRI_SQL=1", {"enable the SQL engine"});
    entry_default(u, "TAVRI_SQL_DATA", "SQL data dir", "$TAVRI_DATA/sql");
    // At 29 characters this name overflows its 23-character column, so it gets a line of its own
    // and an entry with an empty name puts the description below it.
    u += "    TAVRI_SQL_STATEMENT_MEMORY_MB\n";
    entry(u, "", {"working memory one SQL statement may hold, in MiB;", "past it the statement fails (default 256)"});
    u += "    TAVRI_PIPELINE_MEMORY_MB\n";
    entry(u, "", {"working memory one aggregation pipeline may hold,", "in MiB; past it the request fails (default 256)"});
    entry(u, "TAVRI_TSDB=1", {"enable the time-series engine"});
    entry_default(u, "TAVRI_TSDB_DATA", "TSDB data dir", "$TAVRI_DATA/tsdb");
    u += "\n";
    u += "PROTOCOLS (off unless set):\n";
    entry(u, "TAVRI_TAVMEM_PORT", {"Redis-compatible (RESP) listener"});
    entry(u, "TAVRI_MQTT_PORT", {"MQTT 3.1.1 broker listener"});
    entry(u, "TAVRI_MQTT_PERSIST",
          {"persist MQTT sessions, queued QoS-1 messages and", "retained topics via the document engine (they",
           "survive a crash); default off"});
    entry(u, "TAVRI_MQTT_INGEST",
          {"MQTT → collection bridge: comma-separated", "`topic-filter:collection` routes (wildcards ok,",
           "e.g. fleet/+/pos:pings); a mapped publish is", "inserted as a queryable document"});
    entry(u, "TAVRI_AMQP_PORT",
          {"AMQP 0-9-1 (RabbitMQ protocol) listener; durable", "queues + delivery_mode=2 messages persist via the",
           "document engine and survive a crash. When the MQTT", "listener is also on, the amq.topic exchange bridges",
           "the two protocols ('/' <-> '.')"});
    entry(u, "TAVRI_AMQP_USER", {"require PLAIN auth with this user (with _PASSWORD)"});
    entry(u, "TAVRI_AMQP_PASSWORD", {"the password for TAVRI_AMQP_USER"});
    entry(u, "TAVRI_PG_PORT",
          {"PostgreSQL wire protocol listener (psql, psycopg);", "serves the SQL engine, so it needs TAVRI_SQL=1.",
           "Uses the same accounts and SCRAM-SHA-256 verifiers", "as the native port, and TLS when TAVRI_TLS_CERT is set.",
           "'auto' binds a kernel-assigned port, reported via", "TAVRI_READY_FILE"});
    entry(u, "TAVRI_READY_FILE",
          {"write this file (atomically) once every listener is", "bound; lines are 'name=addr-or-port' with the ACTUAL",
           "bound addresses, so ':0'/'auto' ports can be", "discovered without probing. Standalone mode only"});
    entry(u, "TAVRI_S3_PORT", {"S3-compatible HTTP listener"});
    entry(u, "TAVRI_HTTP_PORT", {"REST listener (also serves GET /metrics)"});
    entry(u, "TAVRI_WS_PORT", {"WebSocket listener"});
    entry(u, "TAVRI_HTTP_CORS_ORIGIN",
          {"origins whose pages may use the REST and WebSocket", "listeners (comma-separated scheme://host[:port],",
           "or * for any); default none: no CORS answer, and a", "request from another origin is refused"});
    u += "\n";
    u += "OPERATIONS:\n";
    entry(u, "TAVRI_AUDIT=1", {"audit log"});
    entry(u, "TAVRI_SLOW_QUERY_MS", {"record slower commands into _profile"});
    entry(u, "TAVRI_PITR=1", {"point-in-time recovery (WAL archiving)"});
    entry(u, "TAVRI_NODE_ID", {"run in Raft cluster mode"});
    u += "\n";
    u += "Docs: https://tavri.dev/docs\n";
    return u;
}

// Independent of the locale, and bytes above 0x7F pass unchanged, so UTF-8 text stays intact.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = ascii_lower(c);
    return out;
}

}  // namespace

const std::string& usage_text() {
    static const std::string text = build_usage();
    return text;
}

ParsedArgs parse_args(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    // Help and version are looked for before any argument is validated, so they win even over an
    // invalid argument placed earlier. With both given, the first on the line decides; verbose
    // stays false on this path.
    for (const auto& a : args) {
        if (a == "-V" || a == "--version") { parsed.action = ArgAction::Version; return parsed; }
        if (a == "-h" || a == "--help") { parsed.action = ArgAction::Help; return parsed; }
    }
    for (const auto& a : args) {
        if (!valid_utf8(a)) startup::fatal("invalid command-line argument", "argument is not valid UTF-8");
        if (a == "--verbose") parsed.verbose = true;
    }
    return parsed;
}

namespace startup {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer. A
    // variable set to nothing gives an empty string rather than nullopt, so callers see it as set.
    std::string s(v);
    if (!valid_utf8(s)) return std::nullopt;
    return s;
}

bool strict_flag(std::string_view v) { return v == "1" || v == "true"; }

// The most lenient of the three switch rules: "On" passes here, while exact_four_words() wants
// "on" and strict_flag() takes neither.
bool env_flag(std::string_view v) {
    std::string l = lower(v);
    return l == "1" || l == "on" || l == "yes" || l == "true";
}

bool exact_four_words(std::string_view v) { return v == "1" || v == "on" || v == "yes" || v == "true"; }

bool strict_env(const char* name) {
    auto v = env_text(name);
    return v && strict_flag(*v);
}

bool flag_env(const char* name) {
    auto v = env_text(name);
    return v && env_flag(*v);
}

std::expected<uint64_t, std::string> parse_unsigned(std::string_view text, uint64_t max) {
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    // Tests the whole text, not the digits: a lone "+" also leaves no digits but gets the other
    // reason.
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
    uint64_t value = 0;
    // Remembered rather than returned at once, so that a bad character further on still decides
    // the reason: a long run of nines followed by "x" reports an invalid digit.
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
        unsigned d = static_cast<unsigned>(c - '0');
        // Asks whether value * 10 + d would exceed max without computing it, as that could wrap.
        // With max 65535 and value 6553, digit 5 gives the bound 6553 and passes, while digit 6
        // gives 6552 and overflows.
        if (value > (max - d) / 10) overflow = true;
        else value = value * 10 + d;
    }
    if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
    return value;
}

std::optional<Credentials> credential_pair(const char* user_var, const char* password_var) {
    auto user = env_text(user_var);
    auto password = env_text(password_var);
    const std::string pair = std::string(user_var) + " and " + password_var;
    // True when exactly one of the two is set; the detail then names the missing one.
    if (user.has_value() != password.has_value())
        fatal(pair + " must be set together", std::string(user ? password_var : user_var) + " is not set");
    // Both are set or both are unset from here on, so testing the user covers the password too.
    if (!user) return std::nullopt;
    if (user->empty()) fatal(pair + " must not be empty", std::string(user_var) + " is empty");
    if (password->empty()) fatal(pair + " must not be empty", std::string(password_var) + " is empty");
    return Credentials{std::move(*user), std::move(*password)};
}

namespace {

// The source file relative to the source tree ("server/src/app/startup.cpp"), whatever
// directory the binary was built in: this file's own path says where the tree's root is.
std::string_view source_relative(std::string_view file) {
    constexpr std::string_view self = __FILE__;
    constexpr std::string_view own = "server/src/common/core_settings.cpp";
    // With absolute compile paths such as /b/server/src/common/core_settings.cpp the root is
    // "/b/", and /b/server/src/app/startup.cpp is cut to server/src/app/startup.cpp. An empty root
    // leaves nothing to strip, and the folder search below takes over.
    if (self.ends_with(own)) {
        std::string_view root = self.substr(0, self.size() - own.size());
        if (!root.empty() && file.starts_with(root)) return file.substr(root.size());
    }
    // A build whose paths differ (a relative compile directory): keep from the first layer folder.
    for (std::string_view top : {"server/", "doc/", "sql/", "http/", "base/", "tsdb/", "rec/", "zefra/"}) {
        size_t at = file.find(top);
        // The folder name must begin a path component, so "myserver/" does not count as "server/".
        // The order of the list decides between several matches, not their position in the path.
        if (at != std::string_view::npos && (at == 0 || file[at - 1] == '/')) return file.substr(at);
    }
    return file;
}

}  // namespace

// The default file and line are taken at the call, so the message points at the caller. Callers
// may rely on this not returning and go on without a check of their own.
void fatal(std::string_view message, std::string_view detail, const char* file, int line) {
    std::string_view where = source_relative(file);
    // The views need not end in a NUL byte, so each is printed with an explicit length.
    if (detail.empty())
        std::fprintf(stderr, "tavri-server: fatal at %.*s:%d: %.*s\n", static_cast<int>(where.size()),
                     where.data(), line, static_cast<int>(message.size()), message.data());
    else
        std::fprintf(stderr, "tavri-server: fatal at %.*s:%d: %.*s: %.*s\n", static_cast<int>(where.size()),
                     where.data(), line, static_cast<int>(message.size()), message.data(),
                     static_cast<int>(detail.size()), detail.data());
    // _Exit() runs no destructors or exit handlers and need not flush open streams, so stderr is
    // flushed by hand first.
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace startup

// Stops at the first malformed number, so a bad idle timeout goes unreported while the pool size
// is bad too.
std::expected<CoreSettings, std::pair<std::string, std::string>> read_core_settings(bool verbose_arg) {
    CoreSettings s;
    if (auto v = startup::env_text("TAVRI_ADDR")) s.listen_addr = *v;
    if (auto v = startup::env_text("TAVRI_DATA")) s.data_dir = *v;
    {
        auto v = startup::env_text("TAVRI_POOL_SIZE");
        // An unset variable goes through the parser as "4", so this literal, not the member's
        // initial value, is the default in effect. A variable set to empty text is an error.
        auto n = startup::parse_unsigned(v ? *v : "4", SIZE_MAX);
        if (!n) return std::unexpected(std::pair{std::string("TAVRI_POOL_SIZE must be a valid usize"), n.error()});
        s.pool_size = *n;
    }
    {
        auto v = startup::env_text("TAVRI_IDLE_TIMEOUT");
        auto n = startup::parse_unsigned(v ? *v : "0");
        if (!n)
            return std::unexpected(
                std::pair{std::string("TAVRI_IDLE_TIMEOUT must be a valid u64 (seconds)"), n.error()});
        s.idle_timeout_secs = *n;
    }
    // Either source is enough; the variable cannot switch off a --verbose given on the command
    // line.
    s.verbose = verbose_arg || startup::strict_env("TAVRI_VERBOSE");
    return s;
}

// Unknown words are not an error: "MQTT" in capitals gives Normal, just as an unset variable does.
StartupMode read_startup_mode() {
    auto v = startup::env_text("TAVRI_MODE");
    if (!v) return StartupMode::Normal;
    if (*v == "mqtt") return StartupMode::MqttOnly;
    if (*v == "memory" || *v == "in-memory") return StartupMode::InMemory;
    return StartupMode::Normal;
}

bool doc_engine_enabled() {
    // Later changes to the variable have no effect. The language runs this initialiser once even
    // if several threads arrive together.
    static const bool enabled = [] {
        auto v = startup::env_text("TAVRI_DOC");
        if (!v) return true;
        std::string l = lower(*v);
        // Only these four words, in any letter case, switch the engine off. Empty or unknown text
        // leaves it on, the reverse of flag_env(), where unknown text means off.
        return !(l == "0" || l == "no" || l == "off" || l == "false");
    }();
    return enabled;
}

std::vector<std::string> doc_incompatible_listeners() {
    static const std::pair<const char*, const char*> kTable[] = {
        {"TAVRI_HTTP_PORT", "the REST API serves document collections"},
        {"TAVRI_WS_PORT", "WebSocket subscriptions stream document changes"},
        {"TAVRI_S3_PORT", "S3 buckets are stored as document-engine blobs"},
        {"TAVRI_MQTT_PORT", "MQTT sessions and retained topics persist as documents"},
        {"TAVRI_AMQP_PORT", "durable AMQP queues and messages persist as documents"},
        {"TAVRI_UDP_PORT", "GELF log ingestion writes documents"},
        {"TAVRI_MSGPACK_PORT", "MessagePack log ingestion writes documents"},
        {"TAVRI_TAVMEM_PORT", "TavMem persistence is document-backed"},
    };
    std::vector<std::string> lines;
    for (auto [var, reason] : kTable) {
        auto v = startup::env_text(var);
        if (!v) continue;
        // Blanks at both ends are cut before parsing, so " 8080 " counts as a port. The view
        // points into v and holds for this turn of the loop only.
        std::string_view t = *v;
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r'))
            t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r'))
            t.remove_suffix(1);
        auto port = startup::parse_unsigned(t, 65535);
        // Text that is no number, a number above 65535 and port 0 add no line.
        if (port && *port >= 1) lines.push_back(std::string("  ") + var + " — " + reason);
    }
    return lines;
}

}  // namespace tavri::server
