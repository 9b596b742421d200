// The command table, the dispatcher with its on-access expiry, and the executor's bookkeeping.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.h"
#include "server/src/common/core_settings.h"
#include "server/src/tavmem/command.h"
#include "server/src/tavmem/inline_list.h"
#include "server/src/tavmem/mirror.h"
#include "server/src/tavmem/notify.h"

namespace tavri::tavmem {

// ---- argument readers --------------------------------------------------------------------------

std::optional<std::string_view> bytes(const RespValue& v) {
    if (v.kind == RespValue::Kind::Simple || v.kind == RespValue::Kind::Bulk) return std::string_view(v.str);
    return std::nullopt;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<int64_t> parse_i64(std::string_view s) {
    // As Redis reads an integer: an optional minus, then digits without a leading zero ("0"
    // alone is zero); "+1", "007" and "-0" are not integers.
    if (s == "0") return 0;
    bool neg = !s.empty() && s[0] == '-';
    if (neg) s.remove_prefix(1);
    if (s.empty() || s[0] < '1' || s[0] > '9') return std::nullopt;
    auto u = parse_u64(s);
    if (!u) return std::nullopt;
    if (neg) {
        if (*u > (1ULL << 63)) return std::nullopt;
        return static_cast<int64_t>(0 - *u);
    }
    if (*u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(*u);
}

std::optional<double> parse_float(std::string_view s) {
    // As Redis reads a float argument: the whole text by strtod, not empty, no leading space,
    // neither NaN nor a finite text too large (1e400) or too small (1e-400) for a double.
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
    // Plain decimal text is read by from_chars without a copy; it rounds as strtod does.
    double v = 0;
    if (s[0] != '+') {
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec == std::errc() && end == s.data() + s.size() && v != 0) return std::isnan(v) ? std::nullopt : std::optional(v);
    }
    std::string buf(s);
    char* end = nullptr;
    errno = 0;
    v = std::strtod(buf.c_str(), &end);
    if (end != buf.c_str() + buf.size() || std::isnan(v)) return std::nullopt;
    if (errno == ERANGE && (std::isinf(v) || v == 0)) return std::nullopt;
    return v;
}

std::optional<int64_t> arg_i64(const RespValue& v) {
    auto t = text(v);
    return t ? parse_i64(*t) : std::nullopt;
}
std::optional<uint64_t> arg_u64(const RespValue& v) {
    auto t = text(v);
    return t ? parse_u64(*t) : std::nullopt;
}
std::optional<double> arg_float(const RespValue& v) {
    auto t = text(v);
    return t ? parse_float(*t) : std::nullopt;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

uint64_t parse_numkeys(std::span<const RespValue> argv, size_t pos) {
    if (pos >= argv.size()) return 0;
    auto t = text(argv[pos]);
    if (!t) return 0;
    return parse_u64(*t).value_or(0);
}

uint64_t random_below(uint64_t n) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen);
}

std::optional<RespValue> random_count_error(int64_t k, bool pairs) {
    // Redis's bounds: the negative of its lowest value has no 64-bit form, and WITHVALUES's
    // doubled count must fit too.
    if (k == INT64_MIN)
        return RespValue::err("value is out of range, value must between -9223372036854775807 and 9223372036854775807");
    if (pairs && (k < -(INT64_MAX / 2) || k > INT64_MAX / 2)) return RespValue::err("value is out of range");
    if (k < -kMaxRepeatedPicks)
        return RespValue::err("value is out of range, must be between " + std::to_string(-kMaxRepeatedPicks) +
                              " and 9223372036854775807");
    return std::nullopt;
}

IndexWindow index_window(int64_t start, int64_t stop, int64_t n) {
    if (start < 0) start = start < -n ? 0 : n + start;
    if (stop < 0) stop = n + stop;  // may stay below 0: the window is then empty
    if (start >= n) return {};
    return {start, std::min(stop, n - 1)};
}

std::optional<std::pair<int64_t, int64_t>> index_args(const RespValue& start, const RespValue& stop) {
    auto b = arg_i64(start), e = arg_i64(stop);
    if (!b || !e) return std::nullopt;
    return std::pair{*b, *e};
}

RespValue wrong_args(std::string_view lower_name) {
    return RespValue::err("wrong number of arguments for '" + std::string(lower_name) + "' command");
}
RespValue syntax_error() { return RespValue::err("syntax error"); }
RespValue not_positive() { return RespValue::err("value is out of range, must be positive"); }

bool value_fits(const Keyspace& ks, std::string_view key, uint64_t bytes) {
    return !ks.mirror || key.size() + bytes <= kMaxMirroredBytes;
}

RespValue too_large_to_mirror() {
    return RespValue::err("value exceeds maximum size durable mode can store (" + std::to_string(kMaxMirroredBytes) +
                          " bytes, key name included)");
}
RespValue invalid_key() { return RespValue::err("invalid key"); }

std::string shortest_plain(double v) {
    char buf[64];
    // Shortest digits that read back the same, then laid out without an exponent.
    for (int prec = 1; prec <= 17; ++prec) {
        std::snprintf(buf, sizeof buf, "%.*e", prec - 1, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    std::string sci(buf);
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    size_t e = sci.find('e');
    int exp = std::atoi(sci.c_str() + e + 1);
    std::string digits;
    for (size_t i = 0; i < e; ++i)
        if (sci[i] != '.') digits.push_back(sci[i]);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out;
    if (exp >= 0) {
        if (static_cast<int>(digits.size()) <= exp + 1) {
            out = digits + std::string(static_cast<size_t>(exp + 1) - digits.size(), '0');
        } else {
            out = digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
        }
    } else {
        out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    }
    if (out == "0") return neg ? "-0" : "0";
    return neg ? "-" + out : out;
}

std::string format_float_plain(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return shortest_plain(v);
}

std::string format_score(double v) {
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9223372036854775808.0) {
        if (v == 0) return "0";
        return std::to_string(static_cast<int64_t>(v));
    }
    return format_float_plain(v);
}

std::string_view server_version() {
    // The version tavri-server --version prints, without the program name.
    std::string_view v = server::kVersionLine;
    return v.substr(v.rfind(' ') + 1);
}

// ---- command table -----------------------------------------------------------------------------

enum class Pos : uint8_t { None, P1, P2, P12, All, AllButLast, Odd, From2, Nk2, Nk1, OnePlusNk2, Whole };

struct CommandInfo {
    std::string_view name;
    Handler handler;  // nullptr: known name without a handler
    int extra;
    CommandClass cls;
    Pos expiry;
    Pos written;
    int min_args;  // checked when queued inside MULTI
    // Most arguments after the name the command takes; more is Redis's "wrong number of
    // arguments" error rather than words passed over in silence. -1: the handler checks them.
    int max_args = -1;
};

namespace {

using C = CommandClass;
const CommandInfo kTable[] = {
    {"PING", cmd_ping, 0, C::Other, Pos::None, Pos::None, 0, 1},
    {"ECHO", cmd_echo, 0, C::Other, Pos::None, Pos::None, 0, 1},
    {"QUIT", cmd_ok, 0, C::Other, Pos::None, Pos::None, 0},
    {"AUTH", cmd_ok, 1, C::Other, Pos::None, Pos::None, 0},
    {"SELECT", cmd_select, 0, C::Other, Pos::None, Pos::None, 1, 1},
    {"CLIENT", cmd_client, 0, C::Other, Pos::None, Pos::None, 1},
    {"COMMAND", cmd_command, 0, C::Other, Pos::None, Pos::None, 0},
    {"PUNSUBSCRIBE", cmd_ok, 0, C::Other, Pos::None, Pos::None, 0},
    {"HELLO", cmd_hello, 0, C::Other, Pos::None, Pos::None, 0},
    {"INFO", cmd_info, 0, C::Other, Pos::None, Pos::None, 0},
    {"CONFIG", cmd_config, 0, C::Other, Pos::None, Pos::None, 0},
    {"DBSIZE", cmd_dbsize, 0, C::Read, Pos::None, Pos::None, 0, 0},
    {"FLUSHDB", cmd_flush, 0, C::Write, Pos::None, Pos::Whole, 0},
    {"FLUSHALL", cmd_flush, 0, C::Write, Pos::None, Pos::Whole, 0},
    {"RANDOMKEY", cmd_randomkey, 0, C::Read, Pos::None, Pos::None, 0, 0},
    // A write for the roles: a read account may not send to other clients.
    {"PUBLISH", cmd_publish, 0, C::Write, Pos::None, Pos::None, 2, 2},
    {"KEYS", cmd_keys, 0, C::Read, Pos::None, Pos::None, 0, 1},
    {"SCAN", cmd_scan, 0, C::Read, Pos::None, Pos::None, 0},
    {"TYPE", cmd_type, 0, C::Read, Pos::P1, Pos::None, 1, 1},
    {"EXISTS", cmd_exists, 0, C::Read, Pos::All, Pos::None, 1},
    {"DEL", cmd_del, 0, C::Write, Pos::All, Pos::All, 1},
    {"RENAME", cmd_rename, 0, C::Write, Pos::P12, Pos::P12, 2, 2},
    {"COPY", cmd_copy, 0, C::Write, Pos::P12, Pos::P2, 2},
    {"EXPIRE", cmd_expire, 0, C::Write, Pos::P1, Pos::P1, 2},
    {"PEXPIRE", cmd_expire, 1, C::Write, Pos::P1, Pos::P1, 2},
    {"EXPIREAT", cmd_expire, 2, C::Write, Pos::P1, Pos::P1, 2},
    {"PEXPIREAT", cmd_expire, 3, C::Write, Pos::P1, Pos::P1, 2},
    {"PERSIST", cmd_persist, 0, C::Write, Pos::P1, Pos::P1, 1, 1},
    {"TTL", cmd_ttl, 0, C::Read, Pos::P1, Pos::None, 1, 1},
    {"PTTL", cmd_ttl, 1, C::Read, Pos::P1, Pos::None, 1, 1},
    {"HSCAN", cmd_kscan, 'h', C::Other, Pos::P1, Pos::None, 2},
    {"SSCAN", cmd_kscan, 's', C::Other, Pos::P1, Pos::None, 2},
    {"ZSCAN", cmd_kscan, 'z', C::Other, Pos::P1, Pos::None, 2},
    {"GET", cmd_get, 0, C::Read, Pos::P1, Pos::None, 1, 1},
    {"SET", cmd_set, 0, C::Write, Pos::P1, Pos::P1, 2},
    {"SETNX", cmd_setnx, 0, C::Write, Pos::P1, Pos::P1, 2, 2},
    {"SETEX", cmd_setex, 0, C::Write, Pos::P1, Pos::P1, 3, 3},
    {"PSETEX", cmd_psetex, 0, C::Write, Pos::P1, Pos::P1, 3, 3},
    {"GETSET", cmd_getset, 0, C::Write, Pos::P1, Pos::P1, 2, 2},
    {"GETDEL", cmd_getdel, 0, C::Write, Pos::P1, Pos::P1, 1, 1},
    {"GETEX", cmd_getex, 0, C::Other, Pos::P1, Pos::P1, 1},
    {"MGET", cmd_mget, 0, C::Read, Pos::All, Pos::None, 2},
    {"MSET", cmd_mset, 0, C::Write, Pos::Odd, Pos::Odd, 2},
    {"APPEND", cmd_append, 0, C::Write, Pos::P1, Pos::P1, 2, 2},
    {"STRLEN", cmd_strlen, 0, C::Read, Pos::P1, Pos::None, 1, 1},
    {"GETRANGE", cmd_getrange, 0, C::Read, Pos::P1, Pos::None, 0, 3},
    {"SETRANGE", cmd_setrange, 0, C::Write, Pos::P1, Pos::P1, 3, 3},
    {"INCR", cmd_incr, 1, C::Write, Pos::P1, Pos::P1, 1, 1},
    {"DECR", cmd_incr, -1, C::Write, Pos::P1, Pos::P1, 1, 1},
    {"INCRBY", cmd_incrby, 0, C::Write, Pos::P1, Pos::P1, 2, 2},
    {"DECRBY", cmd_decrby, 0, C::Write, Pos::P1, Pos::P1, 2, 2},
    {"INCRBYFLOAT", cmd_incrbyfloat, 0, C::Write, Pos::P1, Pos::P1, 2, 2},
    {"DECRBYFLOATGE", cmd_decrbyfloat, 0, C::Other, Pos::P1, Pos::P1, 0},
    {"SETBIT", cmd_setbit, 0, C::Other, Pos::P1, Pos::P1, 3, 3},
    {"GETBIT", cmd_getbit, 0, C::Other, Pos::P1, Pos::None, 2, 2},
    {"BITCOUNT", cmd_bitcount, 0, C::Other, Pos::P1, Pos::None, 1},
    {"HSET", cmd_hset, 0, C::Write, Pos::P1, Pos::P1, 3},
    {"HMSET", cmd_hset, 1, C::Write, Pos::P1, Pos::P1, 3},
    {"HSETNX", cmd_hsetnx, 0, C::Write, Pos::P1, Pos::P1, 3, 3},
    {"HGET", cmd_hget, 0, C::Read, Pos::P1, Pos::None, 2, 2},
    {"HMGET", cmd_hmget, 0, C::Read, Pos::P1, Pos::None, 3},
    {"HGETALL", cmd_hgetall, 0, C::Read, Pos::P1, Pos::None, 1, 1},
    {"HEXISTS", cmd_hexists, 0, C::Read, Pos::P1, Pos::None, 2, 2},
    {"HKEYS", cmd_hkeys, 0, C::Read, Pos::P1, Pos::None, 1, 1},
    {"HVALS", cmd_hvals, 0, C::Read, Pos::P1, Pos::None, 1, 1},
    {"HLEN", cmd_hlen, 0, C::Read, Pos::P1, Pos::None, 1, 1},
    {"HINCRBY", cmd_hincrby, 0, C::Write, Pos::P1, Pos::P1, 3, 3},
    {"HDEL", cmd_hdel, 0, C::Write, Pos::P1, Pos::P1, 2},
    {"HRANDFIELD", cmd_hrandfield, 0, C::Read, Pos::P1, Pos::None, 1, 3},
    {"SADD", cmd_sadd, 0, C::Write, Pos::P1, Pos::P1, 2},
    {"SREM", cmd_srem, 0, C::Write, Pos::P1, Pos::P1, 2},
    {"SMEMBERS", cmd_smembers, 0, C::Read, Pos::P1, Pos::None, 1, 1},
    {"SISMEMBER", cmd_sismember, 0, C::Read, Pos::P1, Pos::None, 2, 2},
    {"SMISMEMBER", cmd_smismember, 0, C::Other, Pos::P1, Pos::None, 0},
    {"SCARD", cmd_scard, 0, C::Read, Pos::P1, Pos::None, 1, 1},
    {"SPOP", cmd_spop, 0, C::Other, Pos::P1, Pos::P1, 1, 2},
    {"SRANDMEMBER", cmd_srandmember, 0, C::Other, Pos::P1, Pos::None, 1, 2},
    {"SINTER", cmd_setop, 0, C::Read, Pos::All, Pos::None, 1},
    {"SUNION", cmd_setop, 1, C::Read, Pos::All, Pos::None, 1},
    {"SDIFF", cmd_setop, 2, C::Read, Pos::All, Pos::None, 1},
    {"SINTERSTORE", cmd_setop, 4, C::Write, Pos::All, Pos::P1, 2},
    {"SUNIONSTORE", cmd_setop, 5, C::Write, Pos::All, Pos::P1, 2},
    {"SDIFFSTORE", cmd_setop, 6, C::Write, Pos::All, Pos::P1, 2},
    {"LPUSH", cmd_lpush, 0, C::Write, Pos::P1, Pos::P1, 2},
    {"RPUSH", cmd_rpush, 0, C::Write, Pos::P1, Pos::P1, 2},
    {"LPOP", cmd_lpop, 0, C::Write, Pos::P1, Pos::P1, 1, 2},
    {"RPOP", cmd_rpop, 0, C::Write, Pos::P1, Pos::P1, 1, 2},
    {"LLEN", cmd_llen, 0, C::Read, Pos::P1, Pos::None, 1, 1},
    {"LRANGE", cmd_lrange, 0, C::Read, Pos::P1, Pos::None, 3, 3},
    {"LINDEX", cmd_lindex, 0, C::Read, Pos::P1, Pos::None, 2, 2},
    {"LSET", cmd_lset, 0, C::Other, Pos::P1, Pos::P1, 3, 3},
    {"LREM", cmd_lrem, 0, C::Other, Pos::P1, Pos::P1, 3, 3},
    {"LTRIM", cmd_ltrim, 0, C::Other, Pos::P1, Pos::P1, 3, 3},
    {"LMOVE", cmd_lmove, 0, C::Other, Pos::P12, Pos::P12, 4, 4},
    {"RPOPLPUSH", cmd_lmove, 1, C::Other, Pos::P12, Pos::P12, 2, 2},
    {"LMPOP", cmd_mpop, 0, C::Other, Pos::Nk1, Pos::Nk1, 0},
    {"ZMPOP", cmd_mpop, 1, C::Other, Pos::Nk1, Pos::Nk1, 0},
    {"BLPOP", cmd_bpop, 0, C::Write, Pos::AllButLast, Pos::AllButLast, 2},
    {"BRPOP", cmd_bpop, 1, C::Write, Pos::AllButLast, Pos::AllButLast, 2},
    {"BZPOPMIN", cmd_bpop, 2, C::Write, Pos::AllButLast, Pos::AllButLast, 2},
    {"BLMOVE", cmd_blmove, 0, C::Other, Pos::P12, Pos::P12, 0, 5},
    {"BRPOPLPUSH", cmd_blmove, 1, C::Other, Pos::P12, Pos::P12, 0, 3},
    {"ZADD", cmd_zadd, 0, C::Write, Pos::P1, Pos::P1, 3},
    {"ZREM", cmd_zrem, 0, C::Write, Pos::P1, Pos::P1, 2},
    {"ZSCORE", cmd_zscore, 0, C::Read, Pos::P1, Pos::None, 2, 2},
    {"ZCARD", cmd_zcard, 0, C::Read, Pos::P1, Pos::None, 1, 1},
    {"ZCOUNT", cmd_zcount, 0, C::Read, Pos::P1, Pos::None, 3, 3},
    {"ZINCRBY", cmd_zincrby, 0, C::Write, Pos::P1, Pos::P1, 3, 3},
    {"ZRANK", cmd_zrank, 0, C::Read, Pos::P1, Pos::None, 2, 2},
    {"ZREVRANK", cmd_zrank, 1, C::Read, Pos::P1, Pos::None, 2, 2},
    {"ZRANGE", cmd_zrange, 0, C::Read, Pos::P1, Pos::None, 3},
    {"ZREVRANGE", cmd_zrange, 1, C::Read, Pos::P1, Pos::None, 3},
    {"ZRANGEBYSCORE", cmd_zrangebyscore, 0, C::Read, Pos::P1, Pos::None, 3},
    {"ZREVRANGEBYSCORE", cmd_zrangebyscore, 1, C::Read, Pos::P1, Pos::None, 3},
    {"ZRANGEBYLEX", cmd_zrangebylex, 0, C::Read, Pos::P1, Pos::None, 3},
    {"ZPOPMIN", cmd_zpop, 0, C::Write, Pos::P1, Pos::P1, 0, 2},
    {"ZPOPMAX", cmd_zpop, 1, C::Write, Pos::P1, Pos::P1, 0, 2},
    {"ZUNIONSTORE", cmd_zstore, 0, C::Other, Pos::OnePlusNk2, Pos::P1, 3},
    {"ZINTERSTORE", cmd_zstore, 1, C::Other, Pos::OnePlusNk2, Pos::P1, 3},
    {"ZREMRANGEBYRANK", cmd_zremrangebyrank, 0, C::Other, Pos::P1, Pos::P1, 3, 3},
    {"ZREMRANGEBYSCORE", cmd_zremrangebyscore, 0, C::Other, Pos::P1, Pos::P1, 3, 3},
    {"GEOADD", cmd_geoadd, 0, C::Write, Pos::P1, Pos::P1, 0},
    {"GEOPOS", cmd_geopos, 0, C::Read, Pos::P1, Pos::None, 0},
    {"GEODIST", cmd_geodist, 0, C::Read, Pos::P1, Pos::None, 0, 4},
    {"GEOHASH", cmd_geohash, 0, C::Read, Pos::P1, Pos::None, 0},
    {"GEOSEARCH", cmd_geosearch, 0, C::Read, Pos::P1, Pos::None, 0},
    {"PFADD", cmd_pfadd, 0, C::Other, Pos::P1, Pos::P1, 1},
    {"PFCOUNT", cmd_pfcount, 0, C::Other, Pos::All, Pos::None, 1},
    {"PFMERGE", cmd_pfmerge, 0, C::Other, Pos::All, Pos::P1, 1},
    {"EVAL", cmd_eval, 0, C::Other, Pos::Nk2, Pos::None, 0},
    {"EVALSHA", cmd_eval, 1, C::Other, Pos::Nk2, Pos::None, 0},
    {"SCRIPT", cmd_script, 0, C::Other, Pos::None, Pos::None, 0},
    {"MULTI", nullptr, 0, C::Tx, Pos::None, Pos::None, 0},
    {"EXEC", nullptr, 0, C::Tx, Pos::None, Pos::None, 0},
    {"DISCARD", nullptr, 0, C::Tx, Pos::None, Pos::None, 0},
    {"WATCH", nullptr, 0, C::Tx, Pos::All, Pos::None, 0},
    {"UNWATCH", nullptr, 0, C::Tx, Pos::None, Pos::None, 0},
    {"SUBSCRIBE", nullptr, 0, C::Other, Pos::None, Pos::None, 0},
    {"UNSUBSCRIBE", nullptr, 0, C::Other, Pos::None, Pos::None, 0},
    {"PSUBSCRIBE", nullptr, 0, C::Other, Pos::None, Pos::None, 0},
    {"UNLINK", nullptr, 0, C::Other, Pos::All, Pos::None, 0},
    {"TOUCH", nullptr, 0, C::Other, Pos::All, Pos::None, 0},
    {"RENAMENX", nullptr, 0, C::Other, Pos::P12, Pos::None, 0},
    {"MSETNX", nullptr, 0, C::Other, Pos::Odd, Pos::None, 0},
    {"SMOVE", nullptr, 0, C::Other, Pos::P12, Pos::None, 0},
    {"BZPOPMAX", nullptr, 0, C::Other, Pos::AllButLast, Pos::None, 0},
};

// Command-class counts, one row per thread shard so that counting writes no shared line.
struct alignas(64) ClassCounts {
    std::atomic<uint64_t> n[4];
};
ClassCounts g_class_counts[kThreadShards];
thread_local server::Role t_role = server::Role::Admin;

// The names of a command's keys, inline up to a count few commands pass: naming them costs a
// command no allocation.
using KeyNames = InlineList<std::string_view, 16>;

// Calls f(i) for the index of each argument at positions `p`, in argument order.
template <typename F>
void for_each_position(Pos p, std::span<const RespValue> argv, F&& f) {
    size_t argc = argv.size();
    auto range = [&](size_t from, size_t to) {  // [from, to)
        for (size_t i = from; i < to && i < argc; ++i) f(i);
    };
    switch (p) {
        case Pos::None:
        case Pos::Whole:
            break;
        case Pos::P1:
            range(1, 2);
            break;
        case Pos::P2:
            range(2, 3);
            break;
        case Pos::P12:
            range(1, 3);
            break;
        case Pos::All:
            range(1, argc);
            break;
        case Pos::AllButLast:
            if (argc >= 2) range(1, argc - 1);
            break;
        case Pos::Odd:
            for (size_t i = 1; i < argc; i += 2) f(i);
            break;
        case Pos::From2:
            range(2, argc);
            break;
        case Pos::Nk2: {
            uint64_t n = parse_numkeys(argv, 2);
            range(3, static_cast<size_t>(std::min<uint64_t>(3 + n, argc)));
            break;
        }
        case Pos::Nk1: {
            uint64_t n = parse_numkeys(argv, 1);
            range(2, static_cast<size_t>(std::min<uint64_t>(2 + n, argc)));
            break;
        }
        case Pos::OnePlusNk2: {
            range(1, 2);
            uint64_t n = parse_numkeys(argv, 2);
            range(3, static_cast<size_t>(std::min<uint64_t>(3 + n, argc)));
            break;
        }
    }
}

std::vector<size_t> positions(Pos p, std::span<const RespValue> argv) {
    std::vector<size_t> out;
    out.reserve(argv.size());
    for_each_position(p, argv, [&](size_t i) { out.push_back(i); });
    return out;
}

}  // namespace

const CommandInfo* find_command(std::string_view name) {
    // Every command looks its name up several times: a hash index over the table, built once.
    static const std::unordered_map<std::string_view, const CommandInfo*> index = [] {
        std::unordered_map<std::string_view, const CommandInfo*> m;
        for (const auto& c : kTable) m.emplace(c.name, &c);
        return m;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

size_t command_count() {
    return static_cast<size_t>(std::count_if(std::begin(kTable), std::end(kTable),
                                             [](const CommandInfo& c) { return c.handler != nullptr; }));
}

bool has_handler(std::string_view name) {
    auto* c = find_command(name);
    return c && c->handler;
}

int min_queue_args(std::string_view name) {
    auto* c = find_command(name);
    return c ? c->min_args : 0;
}

bool is_tx_command(const CommandInfo* c) { return c && c->cls == CommandClass::Tx; }

CommandClass command_class_of(std::string_view name) {
    auto* c = find_command(name);
    return c ? c->cls : CommandClass::Other;
}

void count_command_class(std::string_view name) { count_command_class(find_command(name)); }

void count_command_class(const CommandInfo* c) {
    const CommandClass cls = c ? c->cls : CommandClass::Other;
    g_class_counts[thread_shard()].n[static_cast<size_t>(cls)].fetch_add(1, std::memory_order_relaxed);
}

uint64_t command_class_count(CommandClass c) {
    uint64_t total = 0;
    for (const auto& row : g_class_counts) total += row.n[static_cast<size_t>(c)].load(std::memory_order_relaxed);
    return total;
}

KeyPositions written_keys(std::string_view name, std::span<const RespValue> argv) {
    auto* c = find_command(name);
    if (!c) return std::vector<size_t>{};
    if (c->written == Pos::Whole) return KeyspaceMarker{};
    return positions(c->written, argv);
}

std::vector<size_t> expiry_check_keys(std::string_view name, std::span<const RespValue> argv) {
    auto* c = find_command(name);
    if (!c) return positions(Pos::P1, argv);
    return positions(c->expiry, argv);
}

server::Role current_role() { return t_role; }

namespace {
thread_local ClientInfo t_own_client;
thread_local ClientInfo* t_bound_client = nullptr;
}  // namespace

ClientInfo& current_client() { return t_bound_client ? *t_bound_client : t_own_client; }
void bind_client(ClientInfo* info) { t_bound_client = info; }

bool is_blocking_command(std::string_view upper_name) {
    return upper_name == "BLPOP" || upper_name == "BRPOP" || upper_name == "BZPOPMIN" || upper_name == "BLMOVE" ||
           upper_name == "BRPOPLPUSH";
}

std::atomic<int64_t>& connected_clients() {
    static std::atomic<int64_t> n{0};
    return n;
}

void start_client() {
    static std::atomic<uint64_t> next{1};
    current_client() = ClientInfo{next.fetch_add(1), {}};
}
void set_current_role(server::Role r) { t_role = r; }

bool role_permits(server::Role role, std::string_view name, std::span<const RespValue> argv) {
    if (role == server::Role::Admin) return true;
    auto sub = [&] { return argv.size() > 1 ? upper(text_or_empty(argv[1])) : std::string(); };
    bool admin_only = name == "FLUSHDB" || name == "FLUSHALL" || (name == "CONFIG" && sub() == "SET") ||
                      (name == "SCRIPT" && (sub() == "FLUSH" || sub() == "KILL"));
    if (admin_only) return false;
    if (role == server::Role::ReadWrite) return true;
    // The authenticated role reads as the read role does, like on the native port.
    if (role == server::Role::Read || role == server::Role::Authenticated) {
        auto* c = find_command(name);
        if (!c || !c->handler) return true;  // answered as unknown by the dispatcher
        if (name == "EVAL" || name == "EVALSHA") return true;  // its redis.call is checked per command
        if (c->cls == CommandClass::Write) return false;
        if (c->written != Pos::None) return false;
        return true;
    }
    return false;
}

void publish_event(Keyspace& ks, uint32_t cls, std::string_view event, std::string_view key) {
    uint32_t flags = ks.notify_flags.load(std::memory_order_relaxed);
    if (!(flags & cls)) return;
    // In mirroring mode a change is told of once it is durable, and never when it failed.
    auto send = [&](std::string channel, std::string_view message) {
        if (ks.mirror) mirror_defer_event(ks, std::move(channel), std::string(message));
        else ks.hub.publish(channel, message);
    };
    if (flags & notify::kKeyspace) {
        std::string space = "__keyspace@0__:";
        space += key;
        send(std::move(space), event);
    }
    if (flags & notify::kKeyevent) {
        std::string ev = "__keyevent@0__:";
        ev += event;
        send(std::move(ev), key);
    }
}

bool expire_if_due(Keyspace& ks, std::string_view key) {
    auto d = ks.expiry_of(key);
    if (!d || deadline_now() < *d) return false;
    ks.delete_key(key);
    ks.bump_version(key);
    if (ks.notify.load()) publish_event(ks, notify::kExpired, "expired", key);
    if (ks.mirror) mirror_expired_key(ks, key);
    return true;
}

namespace {

// The upper-case form of a command name, kept in place for names that fit (all known ones do).
class UpperName {
public:
    explicit UpperName(std::string_view s) {
        if (s.size() <= sizeof local_) {
            for (size_t i = 0; i < s.size(); ++i) {
                char c = s[i];
                local_[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
            }
            view_ = std::string_view(local_, s.size());
        } else {
            heap_ = upper(s);
            view_ = heap_;
        }
    }
    std::string_view view() const { return view_; }

private:
    char local_[32];
    std::string heap_;
    std::string_view view_;
};

// Commands whose success may hand a value to a blocked pop.
bool wakes_pops(std::string_view name) {
    static constexpr std::string_view kPush[] = {"ZADD", "LSET", "ZINCRBY", "LPUSH", "RPUSH", "LMOVE", "RPOPLPUSH",
                                                 "GEOADD", "ZUNIONSTORE", "ZINTERSTORE", "BLMOVE", "BRPOPLPUSH"};
    return std::find(std::begin(kPush), std::end(kPush), name) != std::end(kPush);
}

RespValue dispatch_named(Keyspace& ks, std::span<const RespValue> argv, std::string_view name, const CommandInfo* c) {
    if (ks.any_deadline())
        for_each_position(c ? c->expiry : Pos::P1, argv, [&](size_t p) {
            if (auto k = text(argv[p])) expire_if_due(ks, *k);
        });
    if (!c || !c->handler) return RespValue::err("unknown command '" + std::string(name) + "'");
    if (c->max_args >= 0 && argv.size() - 1 > static_cast<size_t>(c->max_args)) {
        std::string lower(name);
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return wrong_args(lower);
    }
    if (current_role() != server::Role::Admin && !role_permits(current_role(), name, argv))
        return RespValue::error("NOPERM this user has no permissions to run the '" + std::string(name) + "' command");
    return c->handler(ks, argv.subspan(1), c->extra);
}

// ---- the stored-size rule of mirroring mode ----------------------------------------------------
// A write may not grow a key past kMaxMirroredBytes: its stored document could never be made
// durable. Every write's keys are checked here, before the command runs, under its mirror hold
// (no other writer of its keys runs until it ends). The common case costs a look-up per named
// key: what the keys hold now (their running stored sizes), plus what the arguments could add
// as members, plus room for a number's text or a HyperLogLog turning dense, is within the bound,
// and nothing can grow past it. Only a write that may cross it is first run on a private copy of
// the keys it names, whose result says whether it fits. (SETRANGE, SETBIT and APPEND, whose
// growth their arguments do not bound, check value_fits themselves.)

// What one argument could add to a key as members: its bytes in base64 and the entry words and
// names of the largest member form (a sorted-set member and its score take two arguments).
size_t argument_growth(size_t bytes) { return bytes + bytes / 3 + 64; }
// Growth no argument's size tells: a number's text (HINCRBY, INCRBYFLOAT) or a HyperLogLog
// turned dense.
constexpr size_t kGrowthRoom = 16u << 10;

// What a write command may grow, by its handler: only keys' values of one kind (each kind is a
// document of its own, so only that one must fit), or nothing this rule checks: removals, pops
// and deadlines (a deadline's few members fit in the room the bound leaves in a document), and
// the string edits that check their own growth through value_fits, whose offsets may ask for far
// more than the bound before they are refused. A handler not named here may grow a value of any
// kind.
enum class Grows : uint8_t { Nothing, OneKind, AnyKind };
struct Growth {
    Grows grows = Grows::AnyKind;
    ValueKind kind = ValueKind::String;
    // Whether its sources' members may change kind on the way (ZUNIONSTORE takes sets).
    bool converts = false;
    // Whether the value it writes replaces a key's value of that kind whole (SET, MSET): what
    // the key held then counts for nothing, and its size is not looked up.
    bool replaces = false;
};
Growth growth_of(Handler h) {
    using K = ValueKind;
    static const std::pair<Handler, K> kOneKind[] = {
        {cmd_incr, K::String}, {cmd_incrby, K::String},
        {cmd_decrby, K::String}, {cmd_incrbyfloat, K::String}, {cmd_decrbyfloat, K::String},
        {cmd_pfadd, K::String}, {cmd_pfmerge, K::String},
        {cmd_hset, K::Hash}, {cmd_hsetnx, K::Hash}, {cmd_hincrby, K::Hash},
        {cmd_lpush, K::List}, {cmd_rpush, K::List}, {cmd_lset, K::List}, {cmd_lmove, K::List},
        {cmd_sadd, K::Set}, {cmd_setop, K::Set},
        {cmd_zadd, K::SortedSet}, {cmd_zincrby, K::SortedSet}, {cmd_geoadd, K::SortedSet},
    };
    static const Handler kNothing[] = {cmd_del, cmd_getdel, cmd_getex, cmd_expire, cmd_persist, cmd_hdel,
                                       cmd_srem, cmd_spop, cmd_lpop, cmd_rpop, cmd_lrem, cmd_ltrim, cmd_mpop,
                                       cmd_zrem, cmd_zpop, cmd_zremrangebyrank, cmd_zremrangebyscore,
                                       cmd_append, cmd_setrange, cmd_setbit};
    static const Handler kReplacing[] = {cmd_set, cmd_setnx, cmd_setex, cmd_psetex, cmd_getset, cmd_mset};
    if (h == cmd_zstore) return {Grows::OneKind, K::SortedSet, true};
    if (std::find(std::begin(kReplacing), std::end(kReplacing), h) != std::end(kReplacing))
        return {Grows::OneKind, K::String, false, true};
    for (const auto& [handler, kind] : kOneKind)
        if (handler == h) return {Grows::OneKind, kind};
    if (std::find(std::begin(kNothing), std::end(kNothing), h) != std::end(kNothing)) return {Grows::Nothing};
    return {};
}

// Copies the value and deadline `key` has in `from` into the private keyspace `to`.
void copy_key(const Keyspace& from, Keyspace& to, std::string_view key) {
    auto copy = [&](const auto& src, auto& dst) {
        const auto& g = src.of(key);
        std::shared_lock lock(g.mutex);
        if (auto it = g.map.find(key); it != g.map.end()) dst.of(key).map.insert_or_assign(std::string(key), it->second);
    };
    copy(from.strings, to.strings);
    copy(from.hashes, to.hashes);
    copy(from.lists, to.lists);
    copy(from.sets, to.sets);
    copy(from.zsets, to.zsets);
    if (auto d = from.expiry_of(key)) to.set_expiry(key, *d);
}

// The refusal of a write that would grow one of its keys past kMaxMirroredBytes, or nothing.
// `read` are the keys the command names for its expiry look-ups, `written` those it writes; the
// caller holds their mirror locks.
std::optional<RespValue> refuse_unstorable(Keyspace& ks, std::span<const RespValue> argv, std::string_view name,
                                           const CommandInfo* c, std::span<const std::string_view> read,
                                           std::span<const std::string_view> written) {
    // A written key may take in the arguments and every key the command reads without writing it
    // (the sources of a STORE, COPY, PFMERGE), counted in the kind the command writes. A command
    // that writes its first two keys (RENAME, LMOVE, RPOPLPUSH) moves a value from one into the
    // other; the keys of others that write several (MSET) take nothing from one another. A key
    // named twice may count twice: the bound is only looser.
    const Growth growth = growth_of(c->handler);
    if (growth.grows == Grows::Nothing) return std::nullopt;
    auto stored = [&](std::string_view k) {
        return growth.grows == Grows::OneKind ? ks.stored_bytes(k, growth.kind) : ks.stored_bytes(k);
    };
    size_t bound = kGrowthRoom;
    for (size_t i = 1; i < argv.size(); ++i) bound += argument_growth(argv[i].str.size());
    if (c->expiry != c->written)
        for (std::string_view k : read)
            if (std::find(written.begin(), written.end(), k) == written.end())
                bound += growth.converts ? ks.stored_as_source(k) : stored(k);
    size_t largest = 0;
    if (c->written == Pos::P12) {
        for (std::string_view k : written) largest += stored(k);
    } else if (!growth.replaces) {
        for (std::string_view k : written) largest = std::max(largest, stored(k));
    }
    if (bound + largest <= kMaxMirroredBytes) return std::nullopt;
    std::vector<std::string_view> keys;
    for (auto names : {read, written})
        for (std::string_view k : names)
            if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    // A due key is removed first, as the command itself would: the copy then holds what the
    // command will find.
    if (ks.any_deadline())
        for (std::string_view k : keys) expire_if_due(ks, k);
    auto copy = std::make_unique<Keyspace>();
    for (std::string_view k : keys) copy_key(ks, *copy, k);
    RespValue reply = dispatch_named(*copy, argv, name, c);
    if (reply.is_error()) return std::nullopt;  // the command answers the same error itself
    // A key already past the bound (stored before the bound was kept) may still shrink.
    for (size_t p : positions(c->written, argv)) {
        std::string_view k = text_or_empty(argv[p]);
        size_t after = copy->stored_bytes(k);
        if (after > kMaxMirroredBytes && after > ks.stored_bytes(k)) return too_large_to_mirror();
    }
    return std::nullopt;
}

// Room for a write command's mirror hold, made once its keys are known. (An empty
// std::optional of the hold would have its whole room, most of a kilobyte, cleared first: on
// every command.)
class HoldRoom {
public:
    HoldRoom() {}
    ~HoldRoom() {
        if (made_) hold_.~MirrorWriteHold();
    }
    HoldRoom(const HoldRoom&) = delete;
    HoldRoom& operator=(const HoldRoom&) = delete;
    template <typename... A>
    void emplace(A&&... a) {
        ::new (static_cast<void*>(&hold_)) MirrorWriteHold(std::forward<A>(a)...);
        made_ = true;
    }
    MirrorWriteHold* operator->() { return &hold_; }

private:
    union {
        MirrorWriteHold hold_;
    };
    bool made_ = false;
};

// Reads of the whole keyspace: in mirroring mode they settle once they have read (INFO only
// when it gave the keyspace section).
bool reads_keyspace(std::string_view name, const RespValue& reply) {
    if (name == "INFO") return reply.kind == RespValue::Kind::Bulk && reply.str.find("# Keyspace") != std::string::npos;
    return name == "KEYS" || name == "SCAN" || name == "DBSIZE" || name == "RANDOMKEY";
}

// The bookkeeping after a successful write of the key at argv[p], the command's `nth` written
// key; with `name` (notifications on), its events are sent.
void after_write(Keyspace& ks, std::span<const RespValue> argv, size_t p, size_t nth, std::string_view name,
                 const RespValue* reply) {
    auto key = text(argv[p]);
    if (!key) return;
    ks.bump_version(*key);
    if (ks.any_deadline() && ks.expiry_of(*key) && !ks.held(*key)) ks.clear_expiry(*key);
    if (reply)
        for (const auto& e : notify::events_of(name, argv, nth, !ks.held(*key), *reply))
            publish_event(ks, e.cls, e.name, *key);
    if (ks.mirror && !mirror_logged_by_command(*key)) mirror_key(ks, *key);
}

}  // namespace

RespValue dispatch(Keyspace& ks, std::span<const RespValue> argv) {
    if (argv.empty()) return RespValue::err("empty command");
    auto name_text = text(argv[0]);
    if (!name_text) return RespValue::err("invalid command");
    UpperName name(*name_text);
    return dispatch_named(ks, argv, name.view(), find_command(name.view()));
}

RespValue execute_command(Keyspace& ks, std::span<const RespValue> argv) {
    if (argv.empty()) return RespValue::err("empty command");
    auto name_text = text(argv[0]);
    if (!name_text) return RespValue::err("invalid command");
    UpperName upper_name(*name_text);
    return execute_found(ks, argv, upper_name.view(), find_command(upper_name.view()));
}

RespValue execute_found(Keyspace& ks, std::span<const RespValue> argv, std::string_view name, const CommandInfo* c) {
    // In mirroring mode no command reads a change before it is durable (see mirror.h): a write
    // holds the locks of the keys it names while it runs, a read waits once it has read. A
    // script's own commands do this each.
    HoldRoom hold;
    KeyNames read_keys;
    if (ks.mirror && c && c->handler && c->handler != cmd_eval) {
        KeyNames names;
        for_each_position(c->expiry, argv, [&](size_t p) { names.push_back(text_or_empty(argv[p])); });
        if (c->written != Pos::None) {
            // Whatever a write stores, it stores whole with a key it writes: an argument that
            // would not fit with the longest of them can never be made durable, and is refused
            // before anything changes. (Growth past the bound by a command's own arithmetic,
            // APPEND, SETRANGE, SETBIT, is refused by the command, through value_fits.)
            // A command that writes the keys it reads (SET, INCR, MSET...) names each once.
            const bool reads_what_it_writes = c->expiry == c->written;
            const size_t read_count = names.size();
            if (!reads_what_it_writes)
                for_each_position(c->written, argv, [&](size_t p) { names.push_back(text_or_empty(argv[p])); });
            const std::span<const std::string_view> all = names.view();
            const auto read = reads_what_it_writes ? all : all.first(read_count);
            const auto written = reads_what_it_writes ? all : all.subspan(read_count);
            std::string_view longest_key;
            for (std::string_view k : written)
                if (k.size() > longest_key.size()) longest_key = k;
            size_t longest_arg = 0;
            for (size_t i = 1; i < argv.size(); ++i) longest_arg = std::max(longest_arg, argv[i].str.size());
            if (!value_fits(ks, longest_key, longest_arg)) return too_large_to_mirror();
            hold.emplace(ks, all, is_blocking_command(name), c->written == Pos::Whole);
            if (hold->refusal()) return RespValue::err(*hold->refusal());
            // A blocking move checks the element it would move when it is served (move_once);
            // pops and flushes only shrink keys.
            if (c->written != Pos::Whole && !is_blocking_command(name))
                if (auto r = refuse_unstorable(ks, argv, name, c, read, written)) return std::move(*r);
        } else {
            read_keys = std::move(names);
        }
    }
    // DEL tells only of the keys it removed (a key named twice goes once): which were there is
    // asked first.
    std::vector<bool> existed;
    bool notify_off = false;
    if (ks.notify.load() && (name == "DEL" || name == "UNLINK")) {
        std::unordered_set<std::string_view> named;
        for (size_t i = 1; i < argv.size(); ++i) {
            std::string_view k = text_or_empty(argv[i]);
            existed.push_back(named.insert(k).second && ks.exists_live(k));
        }
    }
    // A store whose result is empty tells of nothing when its destination was not there either.
    bool store_into_absent = ks.notify.load() && name.ends_with("STORE") && argv.size() > 1 &&
                             !ks.exists_live(text_or_empty(argv[1]));
    RespValue reply = dispatch_named(ks, argv, name, c);
    if (!read_keys.empty())
        if (auto e = mirror_settle_read(ks, read_keys.view())) return RespValue::err(*e);
    if (ks.mirror && c && c->written == Pos::None && !reply.is_error() && reads_keyspace(name, reply))
        if (auto e = mirror_settle_keyspace(ks)) return RespValue::err(*e);
    if (reply.is_error() || !c) return reply;
    if (store_into_absent && reply.kind == RespValue::Kind::Integer && reply.integer == 0) notify_off = true;
    if (c->written == Pos::Whole) {
        ks.epoch.fetch_add(1);
        return reply;
    }
    if (c->written == Pos::None) return reply;
    const RespValue* notify = ks.notify.load() && !notify_off ? &reply : nullptr;
    if (c->written == Pos::P1) {
        // The common case, without a position list.
        if (argv.size() > 1) after_write(ks, argv, 1, 0, name, notify);
    } else {
        // A move tells of its push before its pop, as Redis does.
        bool push_first = name == "LMOVE" || name == "BLMOVE" || name == "RPOPLPUSH" || name == "BRPOPLPUSH";
        auto after = [&](size_t p, size_t nth) {
            bool absent = p - 1 < existed.size() && !existed[p - 1];
            after_write(ks, argv, p, nth, name, absent ? nullptr : notify);
        };
        if (push_first) {
            auto ps = positions(c->written, argv);
            for (size_t i = ps.size(); i-- > 0;) after(ps[i], i);
        } else {
            size_t nth = 0;
            for_each_position(c->written, argv, [&](size_t p) { after(p, nth++); });
        }
    }
    if (wakes_pops(name) && ks.push_signal.waiters.load() != 0) {
        // Each written key wakes its first waiting pop of the kind the command pushes.
        const char kind = name[0] == 'Z' || name == "GEOADD" ? 'z' : 'l';
        if (c->written == Pos::P1) {
            if (argv.size() > 1) ks.push_signal.raise(kind, text_or_empty(argv[1]));
        } else {
            for_each_position(c->written, argv, [&](size_t p) { ks.push_signal.raise(kind, text_or_empty(argv[p])); });
        }
    }
    return reply;
}

}  // namespace tavri::tavmem
