// The TavMem command layer: argument readers, the command table and dispatcher, the executor
// that does every write's bookkeeping (versions, stale deadlines, notifications, pop wake-ups,
// mirroring), and the handler families. Called by the session executor, the connection loop's
// batches, EXEC and the Lua bridge; handlers live in the cmd_*.cpp files beside this one.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/src/tavmem/resp.h"
#include "server/src/auth/roles.h"
#include "server/src/tavmem/keyspace.h"

namespace tavri::tavmem {

using resp::RespValue;
using Args = std::span<const RespValue>;  // the arguments after the command name

// ---- argument readers --------------------------------------------------------------------------
// Text of a simple string or a UTF-8 bulk string.
inline std::optional<std::string_view> text(const RespValue& v) { return v.as_text(); }
inline std::string_view text_or_empty(const RespValue& v) { return v.as_text().value_or(std::string_view()); }
// Bytes of a simple or bulk string (values keep their bytes).
std::optional<std::string_view> bytes(const RespValue& v);
std::optional<int64_t> parse_i64(std::string_view s);
std::optional<uint64_t> parse_u64(std::string_view s);
std::optional<double> parse_float(std::string_view s);
std::optional<int64_t> arg_i64(const RespValue& v);
std::optional<uint64_t> arg_u64(const RespValue& v);
std::optional<double> arg_float(const RespValue& v);
std::string upper(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
// Count read from position `pos` of a full argument vector (name at 0); 0 when unusable.
uint64_t parse_numkeys(std::span<const RespValue> argv, size_t pos);

// The items start..stop of n items as LRANGE, LTRIM, ZRANGE and ZREMRANGEBYRANK read them:
// a negative index counts from the end, a start before the first item is the first, a stop past
// the last item is the last; the window is empty when its stop then lies before its start (a
// stop before the first item is never raised to it).
struct IndexWindow {
    int64_t first = 0;
    int64_t last = -1;
    bool empty() const { return first > last; }
};
IndexWindow index_window(int64_t start, int64_t stop, int64_t n);
// The start and stop arguments as integers; nothing when either is not one (Redis's "value is
// not an integer or out of range").
std::optional<std::pair<int64_t, int64_t>> index_args(const RespValue& start, const RespValue& stop);

// A uniformly random number in [0, n) from this thread's generator (n > 0): SRANDMEMBER,
// HRANDFIELD, SPOP and RANDOMKEY draw from it.
uint64_t random_below(uint64_t n);
// Most items a count below zero (picks with repeats) may ask of SRANDMEMBER and HRANDFIELD: the
// reply is built whole before it is sent, and a count from the client must not size it beyond
// what a client can take. Redis's own bounds come first (see random_count_error).
inline constexpr int64_t kMaxRepeatedPicks = int64_t{1} << 20;
// The error for a random-read count that is out of range, or nothing when it is usable; `pairs`
// for HRANDFIELD ... WITHVALUES, whose reply holds two items per pick.
std::optional<RespValue> random_count_error(int64_t k, bool pairs);
// `k` items drawn from `items` as Redis's random reads draw them: for k >= 0, min(k, size)
// distinct ones; for k < 0, |k| with repeats (k already checked by random_count_error). The
// order is random.
template <typename T>
std::vector<T> random_pick(std::vector<T> items, int64_t k) {
    std::vector<T> out;
    if (items.empty()) return out;
    if (k < 0) {
        auto want = static_cast<size_t>(-std::max(k, -kMaxRepeatedPicks));
        out.reserve(want);
        for (size_t i = 0; i < want; ++i) out.push_back(items[random_below(items.size())]);
        return out;
    }
    size_t n = std::min(items.size(), static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(k), SIZE_MAX)));
    for (size_t i = 0; i < n; ++i) std::swap(items[i], items[i + random_below(items.size() - i)]);
    items.resize(n);
    return items;
}

RespValue wrong_args(std::string_view lower_name);
// Redis's answers to an option word a command does not take, and to a count that must be > 0.
RespValue syntax_error();
RespValue not_positive();
RespValue invalid_key();
inline constexpr std::string_view kNotInteger = "value is not an integer or out of range";
inline constexpr std::string_view kNotFloat = "value is not a valid float";
// Largest string a SETBIT/SETRANGE/APPEND may produce.
inline constexpr size_t kMaxStringBytes = 512u << 20;
// Largest value (with its key's name) a key may hold in mirroring mode, where every write is
// stored as the key's whole document before it is answered: a document is one record of the
// document store, under 16 MiB, and a value whose bytes are not UTF-8 is kept in base64 (4/3 of
// its size); the rest is room for the key's other members. A write that would go past it is
// refused before it changes anything (value_fits), as one that can never be made durable.
inline constexpr size_t kMaxMirroredBytes = (12u << 20) - (64u << 10);
// True when `key` may hold a value of `bytes` in this keyspace's mode: within kMaxMirroredBytes
// (its name counted) when mirroring, always otherwise (the commands check Redis's 512 MiB first).
bool value_fits(const Keyspace& ks, std::string_view key, uint64_t bytes);
// The refusal of a write past kMaxMirroredBytes.
RespValue too_large_to_mirror();

// Score text: whole values below 2^63 as integers, others shortest round-trip without exponent.
std::string format_score(double v);
// INCRBYFLOAT text: shortest round-trip, plain notation, "inf"/"-inf"/"nan" words.
std::string format_float_plain(double v);
// Shortest round-trip text of a double (no exponent); used by both above.
std::string shortest_plain(double v);

// ---- command table and dispatch ----------------------------------------------------------------
enum class CommandClass : uint8_t { Read, Write, Tx, Other };
struct KeyspaceMarker {};
using KeyPositions = std::variant<KeyspaceMarker, std::vector<size_t>>;

struct CommandInfo;
// The table row of an upper-case name, or nullptr.
const CommandInfo* find_command(std::string_view upper_name);
bool has_handler(std::string_view upper_name);
// The number of command names that have a handler (COMMAND COUNT).
size_t command_count();
CommandClass command_class_of(std::string_view upper_name);
// Whether the row (find_command's; nullptr: an unknown name) is one of the transaction commands
// a session runs itself (MULTI, EXEC, DISCARD, WATCH, UNWATCH).
bool is_tx_command(const CommandInfo* c);
void count_command_class(std::string_view upper_name);
// As count_command_class, for the row find_command gave (nullptr: an unknown name).
void count_command_class(const CommandInfo* c);
uint64_t command_class_count(CommandClass c);
// Keys the command writes (argv with the name at 0), or the whole-keyspace marker.
KeyPositions written_keys(std::string_view upper_name, std::span<const RespValue> argv);
std::vector<size_t> expiry_check_keys(std::string_view upper_name, std::span<const RespValue> argv);
// Whether the role may run the command (read role: reads only; FLUSH*, CONFIG SET, SCRIPT
// FLUSH/KILL: admin only).
bool role_permits(server::Role role, std::string_view upper_name, std::span<const RespValue> argv);

// The role commands on this thread run with (the connection's login; admin when auth is off).
server::Role current_role();
void set_current_role(server::Role r);

// The connection served on this thread, for CLIENT ID/GETNAME/SETNAME: a process-wide id given
// once per connection (start_client) and the name the client set, empty when none.
struct ClientInfo {
    uint64_t id = 0;
    std::string name;
};
ClientInfo& current_client();
void start_client();
// A thread serving many connections binds each one's info while it runs that connection's
// commands; nullptr goes back to the thread's own.
void bind_client(ClientInfo* info);

// Connections open now (INFO; those waiting in a blocking pop are counted by PopSignal).
std::atomic<int64_t>& connected_clients();

// The commands that may wait for a push (outside EXEC and scripts, where they make one attempt).
bool is_blocking_command(std::string_view upper_name);

RespValue dispatch(Keyspace& ks, std::span<const RespValue> argv);
RespValue execute_command(Keyspace& ks, std::span<const RespValue> argv);
// As execute_command, for a caller that has the command's upper-case name and its row
// (find_command of that name) already.
RespValue execute_found(Keyspace& ks, std::span<const RespValue> argv, std::string_view upper_name,
                        const CommandInfo* c);
// Removes a due key on access (version, notification, mirror); true when it was due.
bool expire_if_due(Keyspace& ks, std::string_view key);
// Sends a keyspace notification of class `cls` (notify.h) when the configured flags take it.
void publish_event(Keyspace& ks, uint32_t cls, std::string_view event, std::string_view key);

// Blocking pops ask this between waits whether their client has gone (set per connection thread).
void set_client_gone_check(std::function<bool()> check);

// Every command runs inside the keyspace's exec gate: shared for ordinary commands and scripts,
// exclusive for EXEC, so a transaction's watch check and its queued commands see no other
// command in between. A thread that already holds the gate does not take it again.
class CommandGate {
public:
    CommandGate(Keyspace& ks, bool exclusive);
    ~CommandGate();
    CommandGate(const CommandGate&) = delete;
    CommandGate& operator=(const CommandGate&) = delete;

private:
    Keyspace& ks_;
    int taken_ = 0;  // 0 nothing, 1 shared, 2 exclusive
};
// Holds the exec gate exclusively while a script runs, so that no other client's command falls
// between the script's own (Redis runs a script as one step, and clients build locks and
// counters on that). A shared hold of this thread is let go first and taken back after; a
// thread inside EXEC already holds it exclusively and takes nothing.
class ExclusiveGate {
public:
    explicit ExclusiveGate(Keyspace& ks);
    ~ExclusiveGate();
    ExclusiveGate(const ExclusiveGate&) = delete;
    ExclusiveGate& operator=(const ExclusiveGate&) = delete;

private:
    Keyspace& ks_;
    int before_ = 0;  // the thread's hold before: 0 none, 1 shared, 2 exclusive
};
// Lets go of this thread's shared hold while a blocking pop waits, and takes it back after.
class GateWaitRelease {
public:
    explicit GateWaitRelease(Keyspace& ks);
    ~GateWaitRelease();

private:
    Keyspace& ks_;
    bool released_ = false;
};

// Minimum argument count checked when a command is queued inside MULTI.
int min_queue_args(std::string_view upper_name);

// The server version text INFO and HELLO report.
std::string_view server_version();

// ---- handlers: one signature, the extra column of the table as `extra` ----------------------
using Handler = RespValue (*)(Keyspace&, Args, int extra);
#define TAVMEM_HANDLER(name) RespValue name(Keyspace& ks, Args a, int extra)
// strings
TAVMEM_HANDLER(cmd_get); TAVMEM_HANDLER(cmd_set); TAVMEM_HANDLER(cmd_setnx); TAVMEM_HANDLER(cmd_setex);
TAVMEM_HANDLER(cmd_psetex); TAVMEM_HANDLER(cmd_getset); TAVMEM_HANDLER(cmd_getdel); TAVMEM_HANDLER(cmd_getex);
TAVMEM_HANDLER(cmd_mget); TAVMEM_HANDLER(cmd_mset); TAVMEM_HANDLER(cmd_append); TAVMEM_HANDLER(cmd_strlen);
TAVMEM_HANDLER(cmd_getrange); TAVMEM_HANDLER(cmd_setrange); TAVMEM_HANDLER(cmd_incr); TAVMEM_HANDLER(cmd_incrby);
TAVMEM_HANDLER(cmd_decrby); TAVMEM_HANDLER(cmd_incrbyfloat); TAVMEM_HANDLER(cmd_decrbyfloat);
TAVMEM_HANDLER(cmd_setbit); TAVMEM_HANDLER(cmd_getbit); TAVMEM_HANDLER(cmd_bitcount);
// keys
TAVMEM_HANDLER(cmd_keys); TAVMEM_HANDLER(cmd_scan); TAVMEM_HANDLER(cmd_type); TAVMEM_HANDLER(cmd_exists);
TAVMEM_HANDLER(cmd_del); TAVMEM_HANDLER(cmd_rename); TAVMEM_HANDLER(cmd_copy); TAVMEM_HANDLER(cmd_expire);
TAVMEM_HANDLER(cmd_persist); TAVMEM_HANDLER(cmd_ttl); TAVMEM_HANDLER(cmd_kscan);
// hashes
TAVMEM_HANDLER(cmd_hset); TAVMEM_HANDLER(cmd_hsetnx); TAVMEM_HANDLER(cmd_hget); TAVMEM_HANDLER(cmd_hmget);
TAVMEM_HANDLER(cmd_hgetall); TAVMEM_HANDLER(cmd_hexists); TAVMEM_HANDLER(cmd_hkeys); TAVMEM_HANDLER(cmd_hvals);
TAVMEM_HANDLER(cmd_hlen); TAVMEM_HANDLER(cmd_hincrby); TAVMEM_HANDLER(cmd_hdel); TAVMEM_HANDLER(cmd_hrandfield);
// sets
TAVMEM_HANDLER(cmd_sadd); TAVMEM_HANDLER(cmd_srem); TAVMEM_HANDLER(cmd_smembers); TAVMEM_HANDLER(cmd_sismember);
TAVMEM_HANDLER(cmd_smismember); TAVMEM_HANDLER(cmd_scard); TAVMEM_HANDLER(cmd_spop);
TAVMEM_HANDLER(cmd_srandmember); TAVMEM_HANDLER(cmd_setop);
// lists
TAVMEM_HANDLER(cmd_lpush); TAVMEM_HANDLER(cmd_rpush); TAVMEM_HANDLER(cmd_lpop); TAVMEM_HANDLER(cmd_rpop);
TAVMEM_HANDLER(cmd_llen); TAVMEM_HANDLER(cmd_lrange); TAVMEM_HANDLER(cmd_lindex); TAVMEM_HANDLER(cmd_lset);
TAVMEM_HANDLER(cmd_lrem); TAVMEM_HANDLER(cmd_ltrim); TAVMEM_HANDLER(cmd_lmove); TAVMEM_HANDLER(cmd_mpop);
TAVMEM_HANDLER(cmd_bpop); TAVMEM_HANDLER(cmd_blmove);
// sorted sets
TAVMEM_HANDLER(cmd_zadd); TAVMEM_HANDLER(cmd_zrem); TAVMEM_HANDLER(cmd_zscore); TAVMEM_HANDLER(cmd_zcard);
TAVMEM_HANDLER(cmd_zcount); TAVMEM_HANDLER(cmd_zincrby); TAVMEM_HANDLER(cmd_zrank); TAVMEM_HANDLER(cmd_zrange);
TAVMEM_HANDLER(cmd_zrangebyscore); TAVMEM_HANDLER(cmd_zrangebylex); TAVMEM_HANDLER(cmd_zpop);
TAVMEM_HANDLER(cmd_zstore); TAVMEM_HANDLER(cmd_zremrangebyrank); TAVMEM_HANDLER(cmd_zremrangebyscore);
// geo
TAVMEM_HANDLER(cmd_geoadd); TAVMEM_HANDLER(cmd_geopos); TAVMEM_HANDLER(cmd_geodist); TAVMEM_HANDLER(cmd_geohash);
TAVMEM_HANDLER(cmd_geosearch);
// hyperloglog
TAVMEM_HANDLER(cmd_pfadd); TAVMEM_HANDLER(cmd_pfcount); TAVMEM_HANDLER(cmd_pfmerge);
// server
TAVMEM_HANDLER(cmd_select); TAVMEM_HANDLER(cmd_client); TAVMEM_HANDLER(cmd_command);
TAVMEM_HANDLER(cmd_hello); TAVMEM_HANDLER(cmd_info); TAVMEM_HANDLER(cmd_config); TAVMEM_HANDLER(cmd_dbsize);
TAVMEM_HANDLER(cmd_randomkey); TAVMEM_HANDLER(cmd_flush); TAVMEM_HANDLER(cmd_publish); TAVMEM_HANDLER(cmd_ping);
TAVMEM_HANDLER(cmd_echo); TAVMEM_HANDLER(cmd_ok);
// scripting
TAVMEM_HANDLER(cmd_eval); TAVMEM_HANDLER(cmd_script);

// Pops one element from the head or tail of a list (the key goes when it empties); the caller
// holds the key's list stripe exclusively.
std::optional<std::string> pop_locked(Keyspace& ks, std::string_view key, bool tail);

// Copy of a key's sorted set as (member, score) pairs; empty when absent.
std::vector<std::pair<std::string, double>> zset_pairs(Keyspace& ks, std::string_view key);

}  // namespace tavri::tavmem
