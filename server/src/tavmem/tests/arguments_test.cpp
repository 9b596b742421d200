// How each command family reads its arguments: argument counts and their messages, option
// words, integer and float texts, and the replies for values that do not parse. One table per
// family; every case runs on a fresh keyspace after its setup commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/src/tavmem/command.h"

namespace tavri::tavmem {
namespace {

using resp::RespValue;
using Words = std::vector<std::string>;

// One row of a table, filled by position: setup, command, wanted reply, then optionally a second
// command and its reply. For example {{{"SET", "k", "+5"}}, {"INCR", "k"}, E(kInt), {"GET", "k"},
// B("+5")} stores "+5", expects INCR to refuse it, and reads k back to show that the refusal left
// it unchanged.
struct Case {
    // Run in order before the command. An empty list means the command meets an empty keyspace,
    // which is how the rows for missing keys are written.
    std::vector<Words> setup;
    // The command name and its arguments exactly as sent. Upper and lower case are kept, so words
    // such as "rEpLaCe" or "withScores" test that options match in either case.
    Words command;
    RespValue want;
    // Being empty is what marks a row as having no second command.
    Words check = {};  // a command run afterwards ...
    // A row that gives `check` but omits this field expects nil from it, because the default is
    // then compared like any other value.
    RespValue then = RespValue::nil();  // ... and its reply (only when `check` is given)
};

// Builds the argument list a client's request would carry and calls the executor directly, with no
// socket or listener between. The keyspace is shared by reference, so a later call on the same one
// sees what earlier calls wrote.
RespValue run(Keyspace& ks, const Words& words) {
    std::vector<RespValue> argv;
    // Numbers travel as text too, so turning "+5" or "1e400" into a number, or refusing it, is
    // left to the command, which is what the tables test.
    for (const auto& w : words) argv.push_back(RespValue::bulk(w));
    // A refused command comes back as an error reply in the return value, which lets a row name an
    // error as its wanted result.
    return execute_command(ks, argv);
}

// Joins the words with single spaces for failure messages. Nothing is quoted, so an empty argument
// shows only as a trailing or doubled space: {"INCRBYFLOAT", "k", ""} prints as "INCRBYFLOAT k ".
std::string shown(const Words& w) {
    std::string out;
    // The separator depends on whether any text has been written yet, so the first word gets none:
    // "GET", then "GET k".
    for (const auto& s : w) out += (out.empty() ? "" : " ") + s;
    return out;
}

// Must return void, because ASSERT_FALSE leaves the function with a plain return. A failed setup
// command therefore ends the whole table, while a wrong reply is recorded and the next row still
// runs.
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // A new keyspace for each row is what lets nearly every row reuse names like k, h and s,
        // and lets rows be added or reordered freely. The pointer frees it at the end of the row,
        // and also when a failed setup returns early.
        auto ks = std::make_unique<Keyspace>();
        // Only an error reply stops the run here; a setup command that answers 0 or nil without
        // doing what the row needs passes unnoticed and shows up later as a wrong reply.
        for (const auto& s : c.setup) ASSERT_FALSE(run(*ks, s).is_error()) << shown(s);
        // Every row fails at this same source line, so the printed command is what identifies it.
        // The setup is not printed: the Counters rows that run INCR k on different stored values
        // all show as "INCR k".
        EXPECT_EQ(run(*ks, c.command), c.want) << shown(c.command);
        // Reached even when the reply above was wrong, so one bad row can report two failures.
        if (!c.check.empty()) {
            // Runs on the keyspace the command just used, which is how rows show that a refused
            // command wrote nothing. The TTL rows compare whole seconds although a little time has
            // passed since the expiry was set, so they hold only while TTL does not cut off the
            // fraction: 99.999 seconds left must still read as 100.
            EXPECT_EQ(run(*ks, c.check), c.then) << shown(c.command) << " then " << shown(c.check);
        }
    }
}

// The texts given here carry no error code. Rows whose error has a code of its own, WRONGTYPE or
// NOSCRIPT, call RespValue::error with the code written out in the text.
RespValue E(std::string_view m) { return RespValue::err(m); }
// For counts, flags and integer counters. Float results and scores come back as text instead, so
// INCR expects I(1) but INCRBYFLOAT expects B("10.5").
RespValue I(int64_t v) { return RespValue::integer_value(v); }
// A plain literal ends at its first zero byte when it becomes a string_view. The SETRANGE row that
// expects three zero bytes before "abc" therefore passes a std::string built with an explicit
// length of 6.
RespValue B(std::string_view s) { return RespValue::bulk(s); }
// Elements are listed in reply order and may be arrays themselves, as in LMPOP's key followed by
// its popped elements. A({}) is an empty array, which the tables keep apart from
// RespValue::nil_array().
RespValue A(std::vector<RespValue> v) { return RespValue::array_of(std::move(v)); }
// The nil of a command that replies with a single value. Where an array was due but there is none,
// as for BLPOP or for LPOP with a count, rows spell out RespValue::nil_array().
const RespValue N = RespValue::nil();
// What a plain SET answers once it has written. With the GET option the old value is expected
// instead, and a SET held back by XX expects nil.
const RespValue OK = RespValue::ok();
// Covers text that is no integer and integers that do not fit 64 bits signed: 9223372036854775808,
// one past the largest, gets this message too. It applies to arguments and to a string key's
// stored value, while a hash field's stored value has its own wording.
const std::string kInt = "value is not an integer or out of range";
// Also the reply for "nan" and for 1e400, which is too large for a double. "inf" does parse, so
// INCRBYFLOAT refuses it with a different message, about the result.
const std::string kFloat = "value is not a valid float";
// Both numbers are valid but the result leaves the 64-bit range, as in 9223372036854775807 + 1.
// DECRBY by -9223372036854775808 has its own text, because that amount cannot be negated. It is
// refused even when k holds -1, where the result, 9223372036854775807, would fit.
const std::string kOverflow = "increment or decrement would overflow";

// The name is in lower case whatever the client typed. It is not always the command sent: the rows
// expect "incr" for DECR and "zrangebyscore" for ZREVRANGEBYSCORE. Commands whose rows use the
// bare "wrong number of arguments" do not go through this helper.
RespValue arity(std::string_view name) { return E("wrong number of arguments for '" + std::string(name) + "' command"); }

// Besides the replies, these rows fix the order of checks in SET: "EX 10 PX x" is a syntax error
// for the clashing options, not an integer error for x. GETEX with EXAT 1 names a moment long
// past, so it returns the value and the key is gone afterwards.
TEST(TavMemArguments, Strings) {
    // The first braces of a row hold the list of setup commands, so even a single command needs a
    // pair of its own inside them; {} means no setup.
    run_cases({
        {{}, {"GET"}, arity("get")},
        {{}, {"SET", "k"}, arity("set")},
        {{}, {"SETNX", "k"}, arity("setnx")},
        {{}, {"SETEX", "k", "1"}, arity("setex")},
        {{}, {"PSETEX", "k", "1"}, arity("psetex")},
        {{}, {"GETSET", "k"}, arity("getset")},
        {{}, {"GETDEL"}, arity("getdel")},
        {{}, {"GETEX"}, E("wrong number of arguments")},
        {{}, {"MSET", "a", "1", "b"}, arity("mset")},
        {{}, {"MSET"}, arity("mset")},
        {{}, {"MGET"}, A({})},
        // SET's options as Redis reads them: an unknown, repeated or clashing word is refused.
        {{}, {"SET", "k", "v", "EX", "10", "PX", "x"}, E("syntax error"), {"TTL", "k"}, I(-2)},
        {{}, {"SET", "k", "v", "EX", "x"}, E(kInt), {"EXISTS", "k"}, I(0)},
        {{}, {"SET", "k", "v", "FOO"}, E("syntax error"), {"GET", "k"}, N},
        {{{"SET", "k", "old"}}, {"SET", "k", "v", "GET"}, B("old"), {"GET", "k"}, B("v")},
        {{{"SET", "k", "v", "EX", "100"}}, {"SET", "k", "w", "KEEPTTL"}, OK, {"TTL", "k"}, I(100)},
        {{}, {"SET", "k", "v", "PX", "1500"}, OK, {"TTL", "k"}, I(2)},
        {{}, {"SET", "k", "v", "ex", "100"}, OK, {"TTL", "k"}, I(100)},
        {{{"SET", "k", "old"}}, {"SET", "k", "v", "NX", "XX"}, E("syntax error"), {"GET", "k"}, B("old")},
        {{}, {"SET", "k", "v", "XX"}, N, {"EXISTS", "k"}, I(0)},
        {{}, {"SET", "k", "v", "EX", "0"}, E("invalid expire time in 'set' command"), {"GET", "k"}, N},
        {{}, {"SETEX", "k", "x", "v"}, E(kInt)},
        {{}, {"SETEX", "k", "-1", "v"}, E("invalid expire time in 'setex' command")},
        {{}, {"SETEX", "k", "0", "v"}, E("invalid expire time in 'setex' command"), {"EXISTS", "k"}, I(0)},
        {{}, {"PSETEX", "k", "+1500", "v"}, E(kInt)},
        {{{"SET", "k", "v", "EX", "100"}}, {"SETNX", "k", "w"}, I(0), {"TTL", "k"}, I(100)},
        // GETSET takes no options, as in Redis.
        {{}, {"GETSET", "k", "v", "EX", "5"}, arity("getset"), {"TTL", "k"}, I(-2)},
        {{{"SET", "k", "a"}}, {"GETSET", "k", "b"}, B("a"), {"GET", "k"}, B("b")},
        {{{"SET", "k", "v", "EX", "100"}}, {"GETEX", "k", "EX"}, E("syntax error"), {"TTL", "k"}, I(100)},
        {{{"SET", "k", "v", "EX", "100"}}, {"GETEX", "k", "persist"}, B("v"), {"TTL", "k"}, I(-1)},
        {{{"SET", "k", "v"}}, {"GETEX", "k", "EXAT", "1"}, B("v"), {"GET", "k"}, N},
        {{{"SET", "k", "v"}}, {"GETEX", "k", "FOO", "1"}, E("syntax error"), {"TTL", "k"}, I(-1)},
        {{{"SET", "a", "1"}}, {"MGET", "a", "b"}, A({B("1"), N})},
    });
}

// A stored counter must be written the way an integer prints: "+5", "05", "-0", " 5", "5.0" and ""
// are all refused, and "0" is accepted. DECRBYFLOATGE subtracts only if the result is not below
// zero: 10 - 3 gives 7 and 10 - 10 gives 0, but 10 - 10.5 replies nil and leaves 10. On a missing
// key it replies nil and creates nothing.
TEST(TavMemArguments, Counters) {
    // Float results are printed without an exponent or needless zeros, so 3.0 becomes "3" and 1e21
    // is written out in 22 digits. 1e308 + 1e308 fails on the sum, since each number fits a double
    // but 2e308 does not.
    run_cases({
        {{}, {"INCR"}, arity("incr")},
        {{}, {"DECR"}, arity("incr")},
        {{}, {"INCRBY", "k"}, arity("incrby")},
        {{}, {"DECRBY", "k"}, arity("decrby")},
        {{}, {"INCRBYFLOAT", "k"}, arity("incrbyfloat")},
        {{}, {"DECRBYFLOATGE", "k"}, arity("decrbyfloatge")},
        {{}, {"DECR", "k"}, I(-1)},
        {{{"SET", "k", "+5"}}, {"INCR", "k"}, E(kInt), {"GET", "k"}, B("+5")},
        {{{"SET", "k", "05"}}, {"INCR", "k"}, E(kInt)},
        {{{"SET", "k", "-0"}}, {"INCR", "k"}, E(kInt)},
        {{{"SET", "k", "0"}}, {"INCR", "k"}, I(1)},
        {{{"SET", "k", " 5"}}, {"INCR", "k"}, E(kInt), {"GET", "k"}, B(" 5")},
        {{{"SET", "k", "5.0"}}, {"INCR", "k"}, E(kInt)},
        {{{"SET", "k", ""}}, {"INCR", "k"}, E(kInt)},
        {{{"SET", "k", "9223372036854775807"}}, {"INCR", "k"}, E(kOverflow), {"GET", "k"}, B("9223372036854775807")},
        {{{"SET", "k", "-9223372036854775808"}}, {"DECR", "k"}, E(kOverflow)},
        {{}, {"DECRBY", "k", "-9223372036854775808"}, E("decrement would overflow")},
        {{{"SET", "k", "-1"}}, {"DECRBY", "k", "-9223372036854775808"}, E("decrement would overflow")},
        {{}, {"INCRBY", "k", "abc"}, E(kInt)},
        {{}, {"INCRBY", "k", "+3"}, E(kInt)},
        {{}, {"INCRBYFLOAT", "k", "10.5"}, B("10.5")},
        {{}, {"INCRBYFLOAT", "k", "3.0"}, B("3")},
        {{}, {"INCRBYFLOAT", "k", "1e21"}, B("1000000000000000000000")},
        {{{"SET", "k", "abc"}}, {"INCRBYFLOAT", "k", "1"}, E(kFloat)},
        {{}, {"INCRBYFLOAT", "k", "inf"}, E("increment would produce NaN or Infinity"), {"EXISTS", "k"}, I(0)},
        {{{"SET", "k", "1e308"}}, {"INCRBYFLOAT", "k", "1e308"}, E("increment would produce NaN or Infinity")},
        {{}, {"INCRBYFLOAT", "k", "nan"}, E(kFloat)},
        {{}, {"INCRBYFLOAT", "k", "1e400"}, E(kFloat)},
        {{}, {"INCRBYFLOAT", "k", "1,5"}, E(kFloat)},
        {{}, {"INCRBYFLOAT", "k", ""}, E(kFloat)},
        {{{"SET", "k", "10"}}, {"DECRBYFLOATGE", "k", "3"}, B("7")},
        {{{"SET", "k", "10"}}, {"DECRBYFLOATGE", "k", "10"}, B("0")},
        {{{"SET", "k", "10"}}, {"DECRBYFLOATGE", "k", "10.5"}, N, {"GET", "k"}, B("10")},
        {{}, {"DECRBYFLOATGE", "k", "1"}, N, {"EXISTS", "k"}, I(0)},
        {{{"SET", "k", "abc"}}, {"DECRBYFLOATGE", "k", "1"}, E(kFloat)},
        {{{"SET", "k", "2.5"}}, {"DECRBYFLOATGE", "k", "0.5"}, B("2")},
        {{{"SET", "k", "1"}}, {"DECRBYFLOATGE", "k", "x"}, E(kFloat)},
    });
}

// Bit 0 is the highest bit of the first byte, so setting bit 7 yields the byte 0x01. SETBIT's
// value is read loosely: "2" sets the bit while "x" and "256" clear it, which fits a number cut to
// its low byte (256 & 255 = 0). GETBIT likewise takes the offset "x" as 0. BITCOUNT's ranges are
// in bytes: byte 1 of "foobar" is 'o', 0x6F, with 6 bits set.
TEST(TavMemArguments, RangesAndBits) {
    // Eleven bytes, indexes 0 to 10, both ends of a range included. -3 to -1 becomes 8 to 10,
    // "rld". An end before the start of the string is raised to 0, so 0 to -100 gives "H", whereas
    // the same range on a list gives nothing.
    const Words hello = {"SET", "k", "Hello World"};
    run_cases({
        {{}, {"APPEND", "k"}, arity("append")},
        {{}, {"STRLEN"}, arity("strlen")},
        {{}, {"GETRANGE", "k", "0"}, arity("getrange")},
        {{}, {"SETRANGE", "k", "0"}, arity("setrange")},
        {{}, {"GETBIT", "k"}, E("wrong number of arguments")},
        {{}, {"SETBIT", "k", "1"}, E("wrong number of arguments")},
        {{hello}, {"GETRANGE", "k", "0", "3"}, B("Hell")},
        {{hello}, {"GETRANGE", "k", "-3", "-1"}, B("rld")},
        {{hello}, {"GETRANGE", "k", "10", "100"}, B("d")},
        {{hello}, {"GETRANGE", "k", "5", "3"}, B("")},
        {{hello}, {"GETRANGE", "k", "20", "30"}, B("")},
        {{hello}, {"GETRANGE", "k", "x", "y"}, E(kInt)},
        {{hello}, {"GETRANGE", "k", "0", "-100"}, B("H")},
        {{hello}, {"GETRANGE", "k", "-1", "-2"}, B("")},
        {{}, {"GETRANGE", "k", "0", "1"}, B("")},
        {{}, {"SETRANGE", "k", "3", "abc"}, I(6), {"GET", "k"}, B(std::string("\0\0\0abc", 6))},
        {{}, {"SETRANGE", "k", "-1", "x"}, E(kInt)},
        {{}, {"SETRANGE", "k", "x", "x"}, E(kInt)},
        {{}, {"SETBIT", "k", "7", "1"}, I(0), {"GET", "k"}, B("\x01")},
        {{{"SETBIT", "k", "7", "1"}}, {"SETBIT", "k", "7", "0"}, I(1)},
        {{}, {"SETBIT", "k", "7", "2"}, I(0), {"GETBIT", "k", "7"}, I(1)},
        {{{"SETBIT", "k", "7", "1"}}, {"SETBIT", "k", "7", "x"}, I(1), {"GETBIT", "k", "7"}, I(0)},
        {{{"SETBIT", "k", "7", "1"}}, {"SETBIT", "k", "7", "256"}, I(1), {"GETBIT", "k", "7"}, I(0)},
        {{{"SET", "k", "\x80"}}, {"GETBIT", "k", "x"}, I(1)},
        {{{"SET", "k", "a"}}, {"GETBIT", "k", "100"}, I(0)},
        {{{"SET", "k", "foobar"}}, {"BITCOUNT", "k"}, I(26)},
        {{{"SET", "k", "foobar"}}, {"BITCOUNT", "k", "1", "1"}, I(6)},
        {{{"SET", "k", "foobar"}}, {"BITCOUNT", "k", "-1", "-1"}, I(4)},
        {{{"SET", "k", "foobar"}}, {"BITCOUNT", "k", "10", "20"}, I(0)},
        {{{"SET", "k", "foobar"}}, {"BITCOUNT", "k", "1"}, E("syntax error")},
        {{{"SET", "k", "foobar"}}, {"BITCOUNT", "k", "1", "1", "BYTE"}, I(6)},
        {{{"SET", "k", "foobar"}}, {"BITCOUNT", "k", "1", "1", "BIT"}, E("syntax error")},
        {{}, {"BITCOUNT"}, arity("bitcount")},
    });
}

// TTL answers -2 for a missing key and -1 for a key without expiry, and the rows use this to tell
// a deleted key from an untouched one. EXISTS counts a repeated key each time it is named, giving
// 2, while DEL counts it once.
TEST(TavMemArguments, KeysAndExpiry) {
    // An expiry of zero, a negative one or a past EXPIREAT deletes the key and still replies 1.
    // With 5 seconds left, a new expiry of 10 passes GT but not LT or NX, and XX refuses a key
    // that has no expiry. A bad trailing option is refused before anything is set.
    run_cases({
        {{}, {"TYPE"}, arity("type")},
        {{}, {"RENAME", "a"}, arity("rename")},
        {{}, {"COPY", "a"}, arity("copy")},
        {{}, {"EXPIRE", "k"}, arity("expire")},
        {{}, {"PEXPIREAT", "k"}, arity("pexpireat")},
        {{}, {"PERSIST"}, arity("persist")},
        {{}, {"TTL"}, arity("ttl")},
        {{}, {"PTTL"}, arity("pttl")},
        {{}, {"EXISTS"}, I(0)},
        {{}, {"DEL"}, I(0)},
        {{{"SET", "k", "v"}}, {"EXISTS", "k", "k"}, I(2)},
        {{{"SET", "k", "v"}}, {"DEL", "k", "k"}, I(1)},
        {{{"SET", "k", "v"}}, {"TYPE", "k", "extra"}, arity("type")},
        {{}, {"RENAME", "a", "b"}, E("no such key")},
        {{{"SET", "a", "v"}, {"SET", "b", "w"}}, {"COPY", "a", "b"}, I(0)},
        {{{"SET", "a", "v"}, {"SET", "b", "w"}}, {"COPY", "a", "b", "rEpLaCe"}, I(1), {"GET", "b"}, B("v")},
        {{{"SET", "a", "v"}, {"SET", "b", "w"}}, {"COPY", "a", "b", "x", "REPLACE"}, E("syntax error")},
        {{{"SET", "a", "v"}}, {"COPY", "a", "b", "DB", "1"}, E("DB index is out of range")},
        {{{"SET", "k", "v"}}, {"EXPIRE", "k", "-1"}, I(1), {"EXISTS", "k"}, I(0)},
        {{{"SET", "k", "v"}}, {"EXPIRE", "k", "x"}, E(kInt)},
        {{{"SET", "k", "v"}}, {"EXPIRE", "k", "+5"}, E(kInt), {"TTL", "k"}, I(-1)},
        {{{"SET", "k", "v"}}, {"EXPIRE", "k", "10", "NX", "extra"}, E("Unsupported option extra"), {"TTL", "k"}, I(-1)},
        {{{"SET", "k", "v", "EX", "5"}}, {"EXPIRE", "k", "10", "NX"}, I(0), {"TTL", "k"}, I(5)},
        {{{"SET", "k", "v", "EX", "5"}}, {"EXPIRE", "k", "10", "GT"}, I(1), {"TTL", "k"}, I(10)},
        {{{"SET", "k", "v", "EX", "5"}}, {"EXPIRE", "k", "10", "LT"}, I(0), {"TTL", "k"}, I(5)},
        {{{"SET", "k", "v"}}, {"EXPIRE", "k", "10", "XX"}, I(0), {"TTL", "k"}, I(-1)},
        {{{"SET", "k", "v"}}, {"EXPIRE", "k", "0"}, I(1), {"TTL", "k"}, I(-2)},
        {{}, {"EXPIRE", "k", "10"}, I(0)},
        {{{"SET", "k", "v"}}, {"EXPIREAT", "k", "1"}, I(1), {"EXISTS", "k"}, I(0)},
        {{{"SET", "k", "v"}}, {"PERSIST", "k"}, I(0)},
        {{}, {"TTL", "k"}, I(-2)},
        {{{"SET", "k", "v"}}, {"TTL", "k"}, I(-1)},
    });
}

// HSET counts new fields, not pairs, so f given twice replies 1 and the last value stays. A
// refused HINCRBY must not leave an empty hash behind, hence the EXISTS check.
TEST(TavMemArguments, HashesAndSets) {
    // On a missing key the reply's shape follows the arguments: HRANDFIELD without a count gives
    // nil, with a count an empty array. Rows for random picks use a single member, a missing key
    // or a count of 0, so their replies are predictable. The SUNION row expects a, ab, b although
    // the members were added as b, ab, a.
    run_cases({
        {{}, {"HSET", "h", "f"}, arity("hset")},
        {{}, {"HSET", "h", "f", "1", "g"}, arity("hset")},
        {{}, {"HMSET", "h", "f", "1", "g"}, arity("hmset")},
        {{}, {"HMSET", "h", "f", "1"}, OK, {"HGET", "h", "f"}, B("1")},
        {{}, {"HSETNX", "h", "f"}, arity("hsetnx")},
        {{}, {"HGET", "h"}, arity("hget")},
        {{}, {"HMGET", "h"}, arity("hmget")},
        {{}, {"HDEL", "h"}, arity("hdel")},
        {{}, {"HEXISTS", "h"}, arity("hexists")},
        {{}, {"HGETALL"}, arity("hgetall")},
        {{}, {"HKEYS"}, arity("hkeys")},
        {{}, {"HVALS"}, arity("hvals")},
        {{}, {"HLEN"}, arity("hlen")},
        {{}, {"HINCRBY", "h", "f"}, arity("hincrby")},
        {{}, {"HRANDFIELD"}, arity("hrandfield")},
        {{}, {"HSET", "h", "f", "1", "f", "2"}, I(1), {"HGET", "h", "f"}, B("2")},
        {{{"HSET", "h", "f", "abc"}}, {"HINCRBY", "h", "f", "2"}, E("hash value is not an integer")},
        {{}, {"HINCRBY", "h", "f", "+5"}, E(kInt), {"EXISTS", "h"}, I(0)},
        {{}, {"HINCRBY", "h", "f", "5.0"}, E(kInt)},
        {{}, {"HINCRBY", "h", "f", ""}, E(kInt)},
        {{}, {"HINCRBY", "h", "f", "9223372036854775808"}, E(kInt)},
        {{{"HSET", "h", "f", "9223372036854775807"}}, {"HINCRBY", "h", "f", "1"}, E(kOverflow), {"HGET", "h", "f"},
         B("9223372036854775807")},
        {{{"HSET", "h", "f", "1"}}, {"HRANDFIELD", "h", "0"}, A({})},
        {{}, {"HRANDFIELD", "h", "2"}, A({})},
        {{}, {"HRANDFIELD", "h"}, N},
        {{{"HSET", "h", "f", "1"}}, {"HRANDFIELD", "h", "abc"}, E(kInt)},
        {{{"HSET", "h", "f", "1"}}, {"HRANDFIELD", "h", "1", "WITHVALUES"}, A({B("f"), B("1")})},
        {{{"HSET", "h", "f", "1"}}, {"HSETNX", "h", "f", "2"}, I(0), {"HGET", "h", "f"}, B("1")},
        {{}, {"HSETNX", "h", "f", "x", "g", "y"}, arity("hsetnx"), {"HGET", "h", "g"}, N},
        {{}, {"SADD", "s"}, arity("sadd")},
        {{}, {"SREM", "s"}, arity("srem")},
        {{}, {"SMEMBERS"}, arity("smembers")},
        {{}, {"SISMEMBER", "s"}, arity("sismember")},
        {{}, {"SMISMEMBER", "s"}, E("wrong number of arguments")},
        {{}, {"SCARD"}, arity("scard")},
        {{}, {"SRANDMEMBER"}, E("wrong number of arguments")},
        {{}, {"SPOP"}, E("wrong number of arguments")},
        {{}, {"SADD", "s", "a", "a", "b"}, I(2)},
        {{}, {"SMISMEMBER", "s", "a", "b"}, A({I(0), I(0)})},
        {{}, {"SRANDMEMBER", "s", "2"}, A({})},
        {{{"SADD", "s", "a"}}, {"SRANDMEMBER", "s", "0"}, A({})},
        {{{"SADD", "s", "a"}}, {"SRANDMEMBER", "s", "abc"}, E(kInt)},
        {{{"SADD", "s", "a"}}, {"SPOP", "s", "-1"}, E("value is out of range, must be positive")},
        {{{"SADD", "s", "a"}}, {"SPOP", "s", "0"}, A({}), {"SCARD", "s"}, I(1)},
        {{}, {"SPOP", "s", "2"}, A({})},
        {{}, {"SINTER"}, E("wrong number of arguments")},
        {{}, {"SINTERSTORE", "d"}, E("wrong number of arguments")},
        {{{"SADD", "a", "b", "ab", "a"}}, {"SUNION", "a", "missing"}, A({B("a"), B("ab"), B("b")})},
        {{{"SADD", "a", "x"}, {"SADD", "b", "y"}}, {"SINTERSTORE", "d", "a", "b"}, I(0)},
    });
}

// Negative indexes count from the tail. A list emptied by LTRIM takes its key with it, which the
// EXISTS row checks, and RPOPLPUSH from a list to itself rotates it: a b c becomes c a b.
TEST(TavMemArguments, Lists) {
    // With three elements, -3 is "a" and -4 lies before the head: LRANGE 0 -3 gives one element,
    // LRANGE 0 -4 none, and LINDEX -4 nil.
    const Words abc = {"RPUSH", "k", "a", "b", "c"};
    // LMPOP with numkeys 3 and "a b LEFT" takes LEFT as the third key and then finds no side,
    // hence a syntax error. The blocking commands with a timeout of -1 are expected to answer with
    // their null reply here: an array for BLPOP, a single value for BRPOPLPUSH.
    run_cases({
        {{}, {"LPUSH", "k"}, arity("lpush")},
        {{}, {"RPUSH", "k"}, arity("rpush")},
        {{}, {"LPOP"}, arity("lpop")},
        {{}, {"RPOP"}, arity("rpop")},
        {{}, {"LLEN"}, arity("llen")},
        {{}, {"LRANGE", "k", "0"}, arity("lrange")},
        {{}, {"LINDEX", "k"}, arity("lindex")},
        {{}, {"LSET", "k", "0"}, E("wrong number of arguments")},
        {{}, {"LREM", "k", "0"}, E("wrong number of arguments")},
        {{}, {"LTRIM", "k", "0"}, E("wrong number of arguments")},
        {{}, {"LMOVE", "a", "b", "LEFT"}, E("wrong number of arguments")},
        {{}, {"RPOPLPUSH", "a"}, E("wrong number of arguments")},
        {{abc}, {"LRANGE", "k", "-100", "100"}, A({B("a"), B("b"), B("c")})},
        {{abc}, {"LRANGE", "k", "0", "-100"}, A({})},
        {{abc}, {"LRANGE", "k", "0", "-4"}, A({})},
        {{abc}, {"LRANGE", "k", "0", "-3"}, A({B("a")})},
        {{abc}, {"LRANGE", "k", "x", "y"}, E(kInt)},
        {{abc}, {"LTRIM", "k", "0", "-4"}, OK, {"EXISTS", "k"}, I(0)},
        {{abc}, {"LTRIM", "k", "0", "x"}, E(kInt), {"LLEN", "k"}, I(3)},
        {{abc}, {"LINDEX", "k", "abc"}, E(kInt)},
        {{abc}, {"LINDEX", "k", "-4"}, N},
        {{}, {"LSET", "k", "0", "v"}, E("no such key")},
        {{abc}, {"LSET", "k", "3", "v"}, E("index out of range")},
        {{abc}, {"LSET", "k", "x", "v"}, E(kInt), {"LINDEX", "k", "0"}, B("a")},
        {{abc}, {"LREM", "k", "x", "a"}, E(kInt)},
        {{abc}, {"LTRIM", "k", "5", "10"}, OK, {"LLEN", "k"}, I(0)},
        {{}, {"LTRIM", "k", "0", "1"}, OK},
        {{abc}, {"LMOVE", "k", "d", "left", "middle"}, E("syntax error"), {"LRANGE", "d", "0", "-1"}, A({})},
        {{abc}, {"LMOVE", "k", "d", "left", "right"}, B("a"), {"LRANGE", "d", "0", "-1"}, A({B("a")})},
        {{abc}, {"RPOPLPUSH", "k", "k"}, B("c"), {"LRANGE", "k", "0", "-1"}, A({B("c"), B("a"), B("b")})},
        {{}, {"LMPOP", "1", "k"}, arity("lmpop")},
        {{}, {"LMPOP", "0", "a", "LEFT"}, E("numkeys should be greater than 0")},
        {{}, {"LMPOP", "x", "a", "LEFT"}, E("numkeys should be greater than 0")},
        {{}, {"LMPOP", "3", "a", "b", "LEFT"}, E("syntax error")},
        {{abc}, {"LMPOP", "1", "k", "left", "COUNT", "5"}, A({B("k"), A({B("a"), B("b"), B("c")})})},
        {{abc}, {"LMPOP", "1", "k", "SIDE"}, E("syntax error")},
        {{abc}, {"LPOP", "k", "2"}, A({B("a"), B("b")}), {"LLEN", "k"}, I(1)},
        {{}, {"LPOP", "k", "2"}, RespValue::nil_array()},
        {{abc}, {"RPOP", "k", "-1"}, E("value is out of range, must be positive")},
        {{}, {"BLPOP", "k"}, E("wrong number of arguments")},
        {{}, {"BLMOVE", "a", "b", "LEFT", "RIGHT"}, E("wrong number of arguments")},
        {{}, {"BRPOPLPUSH", "a", "b"}, E("wrong number of arguments")},
        {{}, {"BLPOP", "k", "-1"}, RespValue::nil_array()},
        {{}, {"BRPOPLPUSH", "a", "b", "-1"}, N},
        {{}, {"ZMPOP", "1", "z", "MIN"}, RespValue::nil_array()},
    });
}

// ZADD replies with the number of members added, so LT moving a from 5 to 1 still replies 0; CH
// also counts changed scores, and INCR returns the new score as text. One bad score refuses the
// whole command: after "1 a x b" the set is still empty.
TEST(TavMemArguments, SortedSets) {
    // Scores 1, 2, 3 sit at ranks 0, 1, 2. ZRANGE -10 -3 becomes 0 to 0, just "a", and ZCOUNT (1
    // (3 leaves out both ends and counts only "b". In reverse order c b a, LIMIT 1 -1 skips one
    // and takes all the rest.
    const Words abc = {"ZADD", "k", "1", "a", "2", "b", "3", "c"};
    // ZUNIONSTORE multiplies by the weight before combining: 1 * 5 = 5. Adding -inf to inf has no
    // numeric result, so ZINCRBY is refused and the score stays inf. ZRANGEBYLEX needs a bracket
    // on a bound unless it is - or +, so a bare "y" is an error.
    run_cases({
        {{}, {"ZADD", "k", "1"}, arity("zadd")},
        {{}, {"ZINCRBY", "k", "1"}, arity("zincrby")},
        {{}, {"ZREM", "k"}, arity("zrem")},
        {{}, {"ZSCORE", "k"}, arity("zscore")},
        {{}, {"ZCARD"}, arity("zcard")},
        {{}, {"ZRANK", "k"}, arity("zrank")},
        {{}, {"ZREVRANK", "k"}, arity("zrevrank")},
        {{}, {"ZPOPMIN"}, arity("zpopmin")},
        {{}, {"ZPOPMAX"}, arity("zpopmax")},
        {{}, {"ZRANGE", "k", "0"}, arity("zrange")},
        {{}, {"ZREVRANGE", "k", "0"}, arity("zrevrange")},
        {{}, {"ZRANGEBYSCORE", "k", "0"}, arity("zrangebyscore")},
        {{}, {"ZREVRANGEBYSCORE", "k", "0"}, arity("zrangebyscore")},
        {{}, {"ZCOUNT", "k", "0"}, arity("zcount")},
        {{}, {"ZRANGEBYLEX", "k", "-"}, arity("zrangebylex")},
        {{}, {"ZREMRANGEBYSCORE", "k", "0"}, E("wrong number of arguments")},
        {{}, {"ZREMRANGEBYRANK", "k", "0"}, E("wrong number of arguments")},
        {{}, {"ZUNIONSTORE", "d", "1"}, E("wrong number of arguments")},
        {{}, {"ZUNIONSTORE", "d", "0", "a"}, E("at least 1 input key is needed for 'zunionstore' command")},
        {{}, {"ZUNIONSTORE", "d", "x", "a"}, E(kInt)},
        {{}, {"ZUNIONSTORE", "d", "3", "a", "b"}, E("syntax error")},
        {{{"ZADD", "a", "1", "x"}}, {"ZUNIONSTORE", "d", "1", "a", "WEIGHTS", "5"}, I(1), {"ZSCORE", "d", "x"}, B("5")},
        {{{"ZADD", "a", "1", "x"}, {"ZADD", "b", "4", "x"}}, {"ZUNIONSTORE", "d", "2", "a", "b", "AGGREGATE", "MAX"}, I(1),
         {"ZSCORE", "d", "x"}, B("4")},
        {{{"ZADD", "a", "1", "x"}}, {"ZUNIONSTORE", "d", "1", "a", "AGGREGATE", "AVG"}, E("syntax error")},
        {{}, {"ZADD", "k", "INCR", "1", "a"}, B("1"), {"ZSCORE", "k", "a"}, B("1")},
        {{{"ZADD", "k", "5", "a"}}, {"ZADD", "k", "GT", "1", "a"}, I(0), {"ZSCORE", "k", "a"}, B("5")},
        {{{"ZADD", "k", "5", "a"}}, {"ZADD", "k", "LT", "1", "a"}, I(0), {"ZSCORE", "k", "a"}, B("1")},
        {{}, {"ZADD", "k", "GT", "1", "a"}, I(1)},
        {{}, {"ZADD", "k", "1", "a", "x", "b"}, E(kFloat), {"ZCARD", "k"}, I(0)},
        {{{"ZADD", "k", "1", "a"}}, {"ZADD", "k", "CH", "1", "a"}, I(0)},
        {{{"ZADD", "k", "1", "a"}}, {"ZADD", "k", "CH", "2", "a"}, I(1)},
        {{}, {"ZADD", "k", "XX", "1", "a"}, I(0), {"ZCARD", "k"}, I(0)},
        {{}, {"ZADD", "k", "1e", "a"}, E(kFloat)},
        {{}, {"ZADD", "k", " 1", "a"}, E(kFloat)},
        {{}, {"ZADD", "k", "0x10", "a"}, I(1), {"ZSCORE", "k", "a"}, B("16")},  // strtod reads hex, as in Redis
        {{}, {"ZADD", "k", "1e400", "a"}, E(kFloat), {"EXISTS", "k"}, I(0)},
        {{}, {"ZADD", "k", "7.", "a"}, I(1), {"ZSCORE", "k", "a"}, B("7")},
        {{}, {"ZADD", "k", ".5", "a"}, I(1), {"ZSCORE", "k", "a"}, B("0.5")},
        {{}, {"ZADD", "k", "+Infinity", "a"}, I(1), {"ZSCORE", "k", "a"}, B("inf")},
        {{}, {"ZADD", "k", "nan", "a"}, E(kFloat), {"ZSCORE", "k", "a"}, N},
        {{}, {"ZINCRBY", "k", "1.5", "m"}, B("1.5")},
        {{}, {"ZINCRBY", "k", "x", "m"}, E(kFloat)},
        {{abc}, {"ZPOPMIN", "k", "0"}, A({}), {"ZCARD", "k"}, I(3)},
        {{abc}, {"ZPOPMIN", "k", "-1"}, E("value is out of range, must be positive")},
        {{abc}, {"ZRANGE", "k", "0", "-1", "withScores"}, A({B("a"), B("1"), B("b"), B("2"), B("c"), B("3")})},
        {{abc}, {"ZRANGE", "k", "0", "-1", "LIMIT", "WITHSCORES"},
         E("syntax error, LIMIT is only supported in combination with either BYSCORE or BYLEX")},
        {{abc}, {"ZRANGE", "k", "x", "y"}, E(kInt)},
        {{abc}, {"ZRANGE", "k", "-10", "-5"}, A({})},
        {{abc}, {"ZRANGE", "k", "-10", "-3"}, A({B("a")})},
        {{abc}, {"ZREMRANGEBYRANK", "k", "0", "-11"}, I(0), {"ZCARD", "k"}, I(3)},
        {{abc}, {"ZRANGEBYSCORE", "k", "abc", "2"}, E("min or max is not a float")},
        {{abc}, {"ZRANGEBYSCORE", "k", "(", "2"}, A({B("a"), B("b")})},  // strtod reads "" as 0, as in Redis
        {{abc}, {"ZRANGEBYSCORE", "k", "-inf", "+inf", "LIMIT", "0", "1"}, A({B("a")})},
        {{abc}, {"ZREVRANGEBYSCORE", "k", "+inf", "-inf", "LIMIT", "1", "-1"}, A({B("b"), B("a")})},
        {{abc}, {"ZCOUNT", "k", "2", "abc"}, E("min or max is not a float")},
        {{abc}, {"ZCOUNT", "k", "(1", "(3"}, I(1)},
        {{abc}, {"ZREMRANGEBYSCORE", "k", "abc", "3"}, E("min or max is not a float"), {"ZCARD", "k"}, I(3)},
        {{{"ZADD", "k", "inf", "m"}}, {"ZINCRBY", "k", "-inf", "m"}, E("resulting score is not a number (NaN)"),
         {"ZSCORE", "k", "m"}, B("inf")},
        {{}, {"ZINCRBY", "k", "nan", "m"}, E(kFloat), {"EXISTS", "k"}, I(0)},
        {{abc}, {"ZREMRANGEBYRANK", "k", "5", "9"}, I(0)},
        {{{"ZADD", "k", "0", "x", "0", "y"}}, {"ZRANGEBYLEX", "k", "y", "+"},
         E("min or max not valid string range item")},
        {{{"ZADD", "k", "0", "x", "0", "y"}}, {"ZRANGEBYLEX", "k", "(x", "+"}, A({B("y")})},
    });
}

// PFADD with no elements still creates the key, so it replies 1 the first time and 0 the second.
// EVAL reads its key count differently from other integers: "+1" is accepted, and
// 18446744073709551615 is refused for exceeding the arguments given, not as out of range. With one
// key k, the remaining a and b are ARGV[1] and ARGV[2].
TEST(TavMemArguments, GeoHllScripts) {
    // Longitude comes before latitude. From the search point 15, 37, Catania lies within 100 km
    // and Palermo between 100 and 200 km, so the radius decides how many match, and DESC with
    // COUNT 1 picks Palermo, the farther one.
    const Words sicily = {"GEOADD", "k", "13.361389", "38.115556", "Palermo", "15.087269", "37.502669", "Catania"};
    // Shared by GEODIST and GEOSEARCH, and expected even when the key does not exist, so a bad
    // unit is not hidden by an empty result. Units match in either case, as the "KM" row shows.
    const std::string unit = "unsupported unit provided. please use m, km, ft, mi";
    // The GEOSEARCH rows on an empty keyspace show that its options are checked even when there is
    // nothing to search: a missing centre, a missing shape and a bad radius each get an error,
    // while a complete query gets an empty array.
    run_cases({
        {{}, {"GEOADD", "k", "1", "1"}, arity("geoadd")},
        {{}, {"GEOPOS", "k"}, arity("geopos")},
        {{}, {"GEODIST", "k", "a"}, arity("geodist")},
        {{}, {"GEODIST", "k", "a", "b", "m", "x"}, arity("geodist")},
        {{}, {"GEOHASH", "k"}, arity("geohash")},
        {{}, {"GEOSEARCH", "k"}, arity("geosearch")},
        {{}, {"GEODIST", "k", "a", "b", "yd"}, E(unit)},
        {{sicily}, {"GEODIST", "k", "Palermo", "Catania", "KM"}, B("166.2742")},
        {{}, {"GEOADD", "k", "XX", "1", "1", "a"}, I(0), {"ZCARD", "k"}, I(0)},
        {{}, {"GEOADD", "k", "NX", "XX", "1", "1", "a"}, E("syntax error")},
        {{}, {"GEOPOS", "k", "a", "b"}, A({RespValue::nil_array(), RespValue::nil_array()})},
        {{sicily}, {"GEOSEARCH", "k", "FROMLONLAT", "15", "37", "BYRADIUS", "100", "km"}, A({B("Catania")})},
        {{sicily}, {"GEOSEARCH", "k", "FROMLONLAT", "15", "37", "BYRADIUS", "200", "km", "DESC", "COUNT", "1"},
         A({B("Palermo")})},
        {{sicily}, {"GEOSEARCH", "k", "FROMLONLAT", "15", "37", "BYRADIUS", "200", "km", "COUNT", "0"},
         E("COUNT must be > 0")},
        {{sicily}, {"GEOSEARCH", "k", "FROMLONLAT", "15", "37", "BYRADIUS", "200", "km", "COUNT"},
         E("COUNT must be > 0")},
        {{sicily}, {"GEOSEARCH", "k", "FROMLONLAT", "15", "37", "BYRADIUS", "200", "km", "COUNT", "1", "ANY"},
         A({B("Catania")})},
        {{}, {"GEOSEARCH", "k", "BYRADIUS", "1", "m"}, E("GEOSEARCH needs exactly one of FROMMEMBER or FROMLONLAT")},
        {{}, {"GEOSEARCH", "k", "FROMLONLAT", "0", "0"}, E("GEOSEARCH needs BYRADIUS or BYBOX")},
        {{}, {"GEOSEARCH", "k", "foo"}, E("syntax error")},
        {{}, {"GEOSEARCH", "k", "FROMLONLAT", "0"}, E("syntax error")},
        {{}, {"GEOSEARCH", "k", "FROMLONLAT", "0", "0", "BYRADIUS", "x", "m"}, E("syntax error")},
        {{}, {"GEOSEARCH", "k", "FROMLONLAT", "0", "0", "BYRADIUS", "1", "yd"}, E(unit)},
        {{}, {"GEOSEARCH", "k", "FROMLONLAT", "0", "0", "BYRADIUS", "1", "m"}, A({})},
        {{}, {"PFADD"}, arity("pfadd")},
        {{}, {"PFCOUNT"}, arity("pfcount")},
        {{}, {"PFMERGE"}, arity("pfmerge")},
        {{}, {"PFADD", "k"}, I(1), {"PFADD", "k"}, I(0)},
        {{{"SET", "k", "hello"}}, {"PFADD", "k", "a"}, RespValue::error("WRONGTYPE Key is not a valid HyperLogLog string value.")},
        {{}, {"PFMERGE", "d"}, OK, {"PFCOUNT", "d"}, I(0)},
        {{}, {"EVAL", "return 1", "x"}, E(kInt)},
        {{}, {"EVAL", "return 1", "-1"}, E(kInt)},
        {{}, {"EVAL", "return 1", "2", "a"}, E("Number of keys can't be greater than number of args")},
        {{}, {"EVAL", "return 1", "18446744073709551615"}, E("Number of keys can't be greater than number of args")},
        {{}, {"EVAL", "return ARGV[2]", "+1", "k", "a", "b"}, B("b")},
        {{}, {"EVALSHA", "0000000000000000000000000000000000000000", "0"}, RespValue::error("NOSCRIPT No matching script.")},
        {{}, {"SCRIPT"}, E("unknown SCRIPT subcommand")},
        {{}, {"SCRIPT", "NOPE"}, E("unknown SCRIPT subcommand")},
        {{}, {"SCRIPT", "exists"}, A({})},
        {{}, {"SCRIPT", "kill"}, OK},
    });
}

}  // namespace
}  // namespace tavri::tavmem
