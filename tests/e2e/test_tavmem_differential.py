"""Differential tests against redis-server 7.0: PFCOUNT estimates, geo codes, positions and hashes,
INCRBYFLOAT texts, every option word of the commands, which must answer as Redis does or be
refused with an error (never ignored), with Redis's error texts, and random command streams over
every command family with edge arguments, compared reply by reply and key by key, in fast mode
and in durable mode with restarts. Left out by design: decimal INCRBYFLOAT steps (Tavri adds in
double, Redis in long double), LPUSH order, one key holding two kinds, and more than one database.

TAVMEM_DIFF_SEEDS (a count, or a comma-separated list) and TAVMEM_DIFF_STEPS make the streams
longer; the defaults keep the run to seconds."""

import os
import random
import signal
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import redis

from harness import Server, ready_port, skip_without_binary


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def reply(client, args):
    try:
        return ("ok", client.execute_command(*args))
    except redis.ResponseError as e:
        return ("error", str(e))


NOW = int(time.time())
Z3 = [("ZADD", "z", 1, "a", 2, "b", 3, "c")]
ZS = [("ZRANGE", "z", 0, -1, "WITHSCORES")]
L3 = [("RPUSH", "q", "a", "b", "c")]
KEYS = [("MSET", "news.a1", 1, "news.b2", 1, "news.c1", 1, "news.ab", 1, "star*", 1, "starx", 1, "[x", 1)]
# (setup, command, checks, refused): the command's reply and then each check's must be Redis's;
# a refused command must answer an error where Redis does something this server does not.
OPTION_CASES = [
    ([], ("SET", "k", "v", "NX"), [("GET", "k")], False),
    ([("SET", "k", "old")], ("SET", "k", "v", "NX"), [("GET", "k")], False),
    ([], ("SET", "k", "v", "XX"), [("EXISTS", "k")], False),
    ([("SET", "k", "old")], ("SET", "k", "v", "XX", "GET"), [("GET", "k")], False),
    ([], ("SET", "k", "v", "GET"), [("GET", "k")], False),
    ([("SET", "k", "old")], ("SET", "k", "v", "NX", "GET"), [("GET", "k")], False),
    ([], ("SET", "k", "v", "EX", 100), [("TTL", "k")], False),
    ([], ("SET", "k", "v", "PX", 100000), [("TTL", "k")], False),
    ([], ("SET", "k", "v", "EXAT", NOW + 1000), [("TTL", "k")], False),
    ([], ("SET", "k", "v", "PXAT", (NOW + 1000) * 1000), [("TTL", "k")], False),
    ([("SET", "k", "v", "EX", 100)], ("SET", "k", "w", "KEEPTTL"), [("TTL", "k"), ("GET", "k")], False),
    ([("SET", "k", "v", "EX", 100)], ("SET", "k", "w"), [("TTL", "k")], False),
    ([], ("SET", "k", "v", "NX", "XX"), [("EXISTS", "k")], False),
    ([], ("SET", "k", "v", "EX", 10, "PX", 100), [("EXISTS", "k")], False),
    ([], ("SET", "k", "v", "EX", 0), [("EXISTS", "k")], False),
    ([], ("SET", "k", "v", "EX", "ten"), [("EXISTS", "k")], False),
    ([], ("SET", "k", "v", "KEEPTTL", "EX", 10), [("EXISTS", "k")], False),
    ([], ("SET", "k", "v", "FOO"), [("EXISTS", "k")], False),
    ([], ("SET", "k", "v", "EX"), [("EXISTS", "k")], False),
    ([("SET", "k", "v")], ("GETEX", "k", "EX", 100), [("TTL", "k")], False),
    ([("SET", "k", "v")], ("GETEX", "k", "PX", 100000), [("TTL", "k")], False),
    ([("SET", "k", "v")], ("GETEX", "k", "EXAT", NOW + 500), [("TTL", "k")], False),
    ([("SET", "k", "v")], ("GETEX", "k", "PXAT", (NOW + 500) * 1000), [("TTL", "k")], False),
    ([("SET", "k", "v", "EX", 100)], ("GETEX", "k", "PERSIST"), [("TTL", "k")], False),
    ([("SET", "k", "v")], ("GETEX", "k", "FOO"), [("TTL", "k")], False),
    ([("SET", "k", "v")], ("GETEX", "k", "EX", 10, "PERSIST"), [("TTL", "k")], False),
    ([("SET", "k", "v")], ("GETSET", "k", "w", "EX", 10), [("GET", "k"), ("TTL", "k")], False),
    ([("SET", "k", "v")], ("GET", "k", "extra"), [], False),
    ([("SET", "k", "v")], ("EXPIRE", "k", 100, "NX"), [("TTL", "k")], False),
    ([("SET", "k", "v", "EX", 50)], ("EXPIRE", "k", 100, "NX"), [("TTL", "k")], False),
    ([("SET", "k", "v")], ("EXPIRE", "k", 100, "XX"), [("TTL", "k")], False),
    ([("SET", "k", "v", "EX", 50)], ("EXPIRE", "k", 100, "XX"), [("TTL", "k")], False),
    ([("SET", "k", "v", "EX", 50)], ("EXPIRE", "k", 100, "GT"), [("TTL", "k")], False),
    ([("SET", "k", "v", "EX", 500)], ("EXPIRE", "k", 100, "GT"), [("TTL", "k")], False),
    ([("SET", "k", "v")], ("EXPIRE", "k", 100, "GT"), [("TTL", "k")], False),
    ([("SET", "k", "v", "EX", 500)], ("EXPIRE", "k", 100, "LT"), [("TTL", "k")], False),
    ([("SET", "k", "v")], ("EXPIRE", "k", 100, "LT"), [("TTL", "k")], False),
    ([("SET", "k", "v", "EX", 50)], ("PEXPIRE", "k", 100000, "LT"), [("TTL", "k")], False),
    ([("SET", "k", "v")], ("EXPIREAT", "k", NOW + 300, "NX"), [("TTL", "k")], False),
    ([("SET", "k", "v")], ("EXPIRE", "k", 100, "NX", "XX"), [("TTL", "k")], False),
    ([("SET", "k", "v")], ("EXPIRE", "k", 100, "GT", "LT"), [("TTL", "k")], False),
    ([("SET", "k", "v")], ("EXPIRE", "k", 100, "FOO"), [("TTL", "k")], False),
    ([("SET", "k", "v")], ("EXPIRE", "k", -1), [("EXISTS", "k")], False),
    (L3, ("LPOP", "q", 2), [("LRANGE", "q", 0, -1)], False),
    (L3, ("RPOP", "q", 2), [("LRANGE", "q", 0, -1)], False),
    (L3, ("LPOP", "q", 5), [("EXISTS", "q")], False),
    (L3, ("LPOP", "q", 0), [("LRANGE", "q", 0, -1)], False),
    ([], ("LPOP", "q", 2), [], False),
    (L3, ("LPOP", "q", -1), [("LRANGE", "q", 0, -1)], False),
    (L3, ("LPOP", "q", 1, 2), [("LRANGE", "q", 0, -1)], False),
    (L3, ("LMPOP", 2, "none", "q", "LEFT", "COUNT", 2), [("LRANGE", "q", 0, -1)], False),
    (L3, ("LMPOP", 1, "q", "RIGHT"), [("LRANGE", "q", 0, -1)], False),
    (L3, ("LMPOP", 1, "q", "MIDDLE"), [("LRANGE", "q", 0, -1)], False),
    (L3, ("LMOVE", "q", "d", "LEFT", "RIGHT"), [("LRANGE", "d", 0, -1)], False),
    (L3, ("LMOVE", "q", "d", "LEFT", "MIDDLE"), [("LRANGE", "q", 0, -1)], False),
    (Z3, ("ZMPOP", 1, "z", "MAX", "COUNT", 2), ZS, False),
    (Z3, ("ZMPOP", 1, "z", "MIN"), ZS, False),
    (Z3, ("ZADD", "z", "NX", 5, "a", 4, "d"), ZS, False),
    (Z3, ("ZADD", "z", "XX", 5, "a", 4, "d"), ZS, False),
    (Z3, ("ZADD", "z", "GT", 5, "a", 0, "b", 4, "d"), ZS, False),
    (Z3, ("ZADD", "z", "LT", 5, "a", 0, "b", 4, "d"), ZS, False),
    (Z3, ("ZADD", "z", "CH", 5, "a", 2, "b", 4, "d"), ZS, False),
    (Z3, ("ZADD", "z", "GT", "CH", 5, "a", 0, "b"), ZS, False),
    (Z3, ("ZADD", "z", "INCR", 5, "a"), ZS, False),
    (Z3, ("ZADD", "z", "NX", "INCR", 5, "a"), ZS, False),
    (Z3, ("ZADD", "z", "XX", "INCR", 5, "new"), ZS, False),
    (Z3, ("ZADD", "z", "INCR", 5, "a", 6, "b"), ZS, False),
    (Z3, ("ZADD", "z", "NX", "XX", 5, "a"), ZS, False),
    (Z3, ("ZADD", "z", "GT", "LT", 5, "a"), ZS, False),
    (Z3, ("ZADD", "z", "NX", "GT", 5, "a"), ZS, False),
    (Z3, ("ZADD", "z", "FOO", 5, "a"), ZS, False),
    (Z3, ("ZADD", "z", 5, "a", 6), ZS, False),
    (Z3, ("ZRANGE", "z", 0, -1, "WITHSCORES"), [], False),
    (Z3, ("ZRANGE", "z", 0, 1, "REV"), [], False),
    (Z3, ("ZRANGE", "z", 1, 3, "BYSCORE"), [], False),
    (Z3, ("ZRANGE", "z", 3, 1, "BYSCORE", "REV", "WITHSCORES"), [], False),
    (Z3, ("ZRANGE", "z", "-inf", "+inf", "BYSCORE", "LIMIT", 1, 1), [], False),
    (Z3, ("ZRANGE", "z", "[a", "[b", "BYLEX"), [], False),
    (Z3, ("ZRANGE", "z", "[c", "[a", "BYLEX", "REV"), [], True),
    (Z3, ("ZRANGE", "z", 0, -1, "LIMIT", 0, 1), [], False),
    (Z3, ("ZRANGE", "z", 0, -1, "FOO"), [], False),
    (Z3, ("ZREVRANGE", "z", 0, -1, "WITHSCORES"), [], False),
    (Z3, ("ZREVRANGE", "z", 0, -1, "BYSCORE"), [], False),
    (Z3, ("ZRANGEBYSCORE", "z", "-inf", "+inf", "WITHSCORES"), [], False),
    (Z3, ("ZRANGEBYSCORE", "z", "-inf", "+inf", "LIMIT", 0, 2), [], False),
    (Z3, ("ZRANGEBYSCORE", "z", "-inf", "+inf", "LIMIT", 1, -1, "WITHSCORES"), [], False),
    (Z3, ("ZRANGEBYSCORE", "z", "-inf", "+inf", "LIMIT", -1, 2), [], False),
    (Z3, ("ZRANGEBYSCORE", "z", "-inf", "+inf", "LIMIT", 0), [], False),
    (Z3, ("ZRANGEBYSCORE", "z", "-inf", "+inf", "LIMIT", "x", 1), [], False),
    (Z3, ("ZRANGEBYSCORE", "z", "-inf", "+inf", "FOO"), [], False),
    (Z3, ("ZREVRANGEBYSCORE", "z", "+inf", "-inf", "LIMIT", 0, 2, "WITHSCORES"), [], False),
    (Z3, ("ZRANGEBYLEX", "z", "-", "+", "LIMIT", 1, 1), [], False),
    (Z3, ("ZRANGEBYLEX", "z", "-", "+", "WITHSCORES"), [], False),
    (Z3 + [("ZADD", "y", 10, "a", 20, "d")], ("ZUNIONSTORE", "u", 2, "z", "y", "WEIGHTS", 2, 3),
     [("ZRANGE", "u", 0, -1, "WITHSCORES")], False),
    (Z3 + [("ZADD", "y", 10, "a", 20, "d")], ("ZUNIONSTORE", "u", 2, "z", "y", "AGGREGATE", "MIN"),
     [("ZRANGE", "u", 0, -1, "WITHSCORES")], False),
    (Z3 + [("ZADD", "y", 10, "a", 20, "d")], ("ZUNIONSTORE", "u", 2, "z", "y", "WEIGHTS", 1, -1, "AGGREGATE", "MAX"),
     [("ZRANGE", "u", 0, -1, "WITHSCORES")], False),
    (Z3 + [("ZADD", "y", 10, "a", 20, "d")], ("ZINTERSTORE", "u", 2, "z", "y", "WEIGHTS", 0.5, 2, "AGGREGATE", "SUM"),
     [("ZRANGE", "u", 0, -1, "WITHSCORES")], False),
    (Z3, ("ZUNIONSTORE", "u", 1, "z", "AGGREGATE", "AVG"), [("EXISTS", "u")], False),
    (Z3, ("ZUNIONSTORE", "u", 1, "z", "WEIGHTS"), [("EXISTS", "u")], False),
    (Z3, ("ZUNIONSTORE", "u", 1, "z", "FOO"), [("EXISTS", "u")], False),
    (Z3, ("ZPOPMIN", "z", 2), ZS, False),
    (Z3, ("ZPOPMAX", "z", -1), ZS, False),
    ([("SADD", "s", "a", "b")], ("SPOP", "s", -1), [("SCARD", "s")], False),
    ([("SADD", "s", "a", "b")], ("SPOP", "s", 5), [("SCARD", "s")], False),
    ([("SADD", "s", "a", "b")], ("SRANDMEMBER", "s", "x"), [], False),
    ([("HSET", "h", "f", "v")], ("HRANDFIELD", "h", 1, "WITHVALUES"), [], False),
    ([("HSET", "h", "f", "v")], ("HRANDFIELD", "h", 1, "FOO"), [], False),
    ([], ("HSET", "h", b"\xff\xfe", "v"), [("HLEN", "h")], True),
    ([("SET", "k", "v")], ("COPY", "k", "k2", "DB", 0), [("GET", "k2")], False),
    ([("SET", "k", "v")], ("COPY", "k", "k2", "DB", 1), [("GET", "k2")], True),
    ([("SET", "k", "v"), ("SET", "k2", "w")], ("COPY", "k", "k2", "REPLACE"), [("GET", "k2")], False),
    ([("SET", "k", "v")], ("COPY", "k", "k2", "FOO"), [("GET", "k2")], False),
    ([("SET", "k", "abc")], ("BITCOUNT", "k", 0, -1, "BYTE"), [], False),
    ([("SET", "k", "abc")], ("BITCOUNT", "k", 0, 5, "BIT"), [], True),
    ([("SET", "k", "abc")], ("BITCOUNT", "k", 0), [], False),
    ([("SET", "k", "v")], ("FLUSHDB", "ASYNC"), [("EXISTS", "k")], False),
    ([("SET", "k", "v")], ("FLUSHALL", "FOO"), [("EXISTS", "k")], False),
    ([], ("SELECT", 0), [], False),
    ([], ("SELECT", 1), [], True),
    ([], ("SELECT", "x"), [], False),
    ([], ("SCAN", 0, "FOO", "bar"), [], False),
    ([], ("SCAN", 0, "COUNT", 0), [], False),
    ([], ("SCAN", "x"), [], False),
    ([("HSET", "h", "f", "v")], ("HSCAN", "h", 0, "TYPE", "hash"), [], False),
    ([("GEOADD", "g", 13.361389, 38.115556, "Palermo")], ("GEOADD", "g", "NX", "XX", 15, 37, "Catania"),
     [("ZCARD", "g")], False),
    ([("GEOADD", "g", 13.361389, 38.115556, "Palermo")], ("GEOSEARCH", "g", "FROMLONLAT", 15, 37, "BYRADIUS",
                                                          200, "km", "FOO"), [], False),
    ([], ("PING", "a", "b"), [], False),
    ([], ("CONFIG", "SET", "busy-reply-threshold", "5000"), [], True),
    ([], ("CONFIG", "GET", "notify-keyspace-events"), [], False),
    ([("SET", "k", "v")], ("TTL", "k", "extra"), [], False),
    # A stop before the start is an empty range: no negative stop is raised to the first item.
    ([("ZADD", "lb", 10, "m1", 20, "m2", 30, "m3")], ("ZREMRANGEBYRANK", "lb", 0, -11), [("ZRANGE", "lb", 0, -1)], False),
    ([("RPUSH", "l", "a", "b", "c", "d")], ("LTRIM", "l", 0, -5), [("EXISTS", "l")], False),
    ([("RPUSH", "l", "a", "b", "c", "d")], ("LTRIM", "l", -100, -4), [("LRANGE", "l", 0, -1)], False),
    ([("RPUSH", "l", "a", "b", "c", "d")], ("LRANGE", "l", 0, -5), [], False),
    (L3, ("LRANGE", "q", -100, 100), [], False),
    (L3, ("LRANGE", "q", "x", 1), [], False),
    (L3, ("LTRIM", "q", 0, "y"), [("LRANGE", "q", 0, -1)], False),
    (Z3, ("ZRANGE", "z", 0, -5), [], False),
    (Z3, ("ZREVRANGE", "z", 0, -5), [], False),
    (Z3, ("ZRANGE", "z", -100, -3, "WITHSCORES"), [], False),
    (Z3, ("ZREVRANGE", "z", 1, 100), [], False),
    (Z3, ("ZRANGE", "z", "x", 1), [], False),
    (Z3, ("ZREMRANGEBYRANK", "z", 1, "y"), ZS, False),
    (Z3, ("ZREMRANGEBYRANK", "z", -2, -1), ZS, False),
    ([("SET", "k", "abc")], ("GETRANGE", "k", 0, -100), [], False),
    ([("SET", "k", "abc")], ("GETRANGE", "k", -1, -2), [], False),
    ([("SET", "k", "abc")], ("BITCOUNT", "k", 0, -100), [], False),
    ([("SET", "k", "abc")], ("BITCOUNT", "k", -1, -2), [], False),
    ([("SET", "k", "abc")], ("GETRANGE", "k", "x", 1), [], False),
    # COPY takes the source's deadline and replaces the destination whole.
    ([("SET", "k", "v", "EX", 100)], ("COPY", "k", "k2"), [("TTL", "k2"), ("GET", "k2")], False),
    ([("SET", "k", "v"), ("SET", "k2", "w", "EX", 100)], ("COPY", "k", "k2", "REPLACE"), [("TTL", "k2")], False),
    ([("RPUSH", "k", "a"), ("SET", "k2", "w")], ("COPY", "k", "k2", "REPLACE"),
     [("TYPE", "k2"), ("LRANGE", "k2", 0, -1)], False),
    ([("SET", "k", "v")], ("COPY", "k", "k"), [], False),
    ([], ("COPY", "none", "k2"), [("EXISTS", "k2")], False),
    # Floats: no stored infinity or NaN, no score out of a double's range, bounds must be numbers.
    ([("SET", "f", "inf")], ("INCRBYFLOAT", "f", 1), [("GET", "f")], False),
    ([("SET", "f", "1")], ("INCRBYFLOAT", "f", "-inf"), [("GET", "f")], False),
    ([], ("INCRBYFLOAT", "f", "inf"), [("EXISTS", "f")], False),
    ([], ("INCRBYFLOAT", "f", "nan"), [("EXISTS", "f")], False),
    ([("SET", "f", "abc")], ("INCRBYFLOAT", "f", 1), [("GET", "f")], False),
    ([("ZADD", "z", "inf", "a")], ("ZINCRBY", "z", "-inf", "a"), [("ZSCORE", "z", "a")], False),
    ([], ("ZINCRBY", "z", "nan", "a"), [("EXISTS", "z")], False),
    ([], ("ZINCRBY", "z", "1e400", "a"), [("EXISTS", "z")], False),
    ([], ("ZADD", "z", "1e400", "d"), [("EXISTS", "z")], False),
    ([], ("ZADD", "z", "1e-400", "d"), [("EXISTS", "z")], False),
    ([], ("ZADD", "z", "inf", "d", "-inf", "e"), [("ZRANGE", "z", 0, -1, "WITHSCORES")], False),
    ([], ("ZADD", "z", "0x10", "d"), [("ZSCORE", "z", "d")], False),
    (Z3, ("ZRANGEBYSCORE", "z", "abc", 2), [], False),
    (Z3, ("ZRANGEBYSCORE", "z", "(1", "1e400"), [], False),
    (Z3, ("ZREVRANGEBYSCORE", "z", "x", "-inf"), [], False),
    (Z3, ("ZCOUNT", "z", "-inf", "x"), [], False),
    (Z3, ("ZREMRANGEBYSCORE", "z", "(", 2), ZS, False),
    (Z3, ("ZRANGE", "z", "(1", "x", "BYSCORE"), [], False),
    # SETEX and PSETEX refuse a time to live of 0 or less.
    ([], ("SETEX", "s", 0, "v"), [("EXISTS", "s")], False),
    ([], ("SETEX", "s", -5, "v"), [("EXISTS", "s")], False),
    ([], ("PSETEX", "s", 0, "v"), [("EXISTS", "s")], False),
    ([], ("SETEX", "s", "x", "v"), [("EXISTS", "s")], False),
    # Integers are read as Redis reads them: no sign but minus, no leading zero.
    ([("SET", "lead", "007")], ("INCR", "lead"), [("GET", "lead")], False),
    ([("SET", "lead", "+5")], ("INCR", "lead"), [("GET", "lead")], False),
    ([("SET", "lead", "-0")], ("INCR", "lead"), [("GET", "lead")], False),
    ([("SET", "lead", " 5")], ("INCR", "lead"), [("GET", "lead")], False),
    ([("SET", "n", "9223372036854775807")], ("INCR", "n"), [("GET", "n")], False),
    ([("SET", "n", "-9223372036854775808")], ("DECR", "n"), [("GET", "n")], False),
    ([], ("INCRBY", "n", "+5"), [("EXISTS", "n")], False),
    ([], ("DECRBY", "n", "-9223372036854775808"), [("EXISTS", "n")], False),
    ([("HSET", "h", "f", "x")], ("HINCRBY", "h", "f", 1), [("HGET", "h", "f")], False),
    ([("HSET", "h", "f", "9223372036854775807")], ("HINCRBY", "h", "f", 1), [("HGET", "h", "f")], False),
    ([], ("HINCRBY", "h", "f", "x"), [("EXISTS", "h")], False),
    ([("SET", "k", "v")], ("EXPIRE", "k", "010"), [("TTL", "k")], False),
    # Plain sets take part in ZUNIONSTORE and ZINTERSTORE with every member scored 1.
    ([("SADD", "s", "a", "x"), ("ZADD", "y", 10, "a", 20, "d")], ("ZUNIONSTORE", "u", 2, "s", "y"),
     [("ZRANGE", "u", 0, -1, "WITHSCORES")], False),
    ([("SADD", "s", "a", "x"), ("ZADD", "y", 10, "a", 20, "d")], ("ZINTERSTORE", "u", 2, "s", "y", "WEIGHTS", 3, 1),
     [("ZRANGE", "u", 0, -1, "WITHSCORES")], False),
    # A negative count gives that many, with repeats.
    ([("SADD", "s", "a")], ("SRANDMEMBER", "s", -3), [], False),
    ([("HSET", "h", "f", "v")], ("HRANDFIELD", "h", -3), [], False),
    ([("HSET", "h", "f", "v")], ("HRANDFIELD", "h", -3, "WITHVALUES"), [], False),
    ([("SADD", "s", "a", "b", "c")], ("SRANDMEMBER", "s", 5), [], False),
    ([], ("HMSET", "h", "f", "v", "g", "w"), [("HGETALL", "h")], False),
    ([], ("HMSET", "h", "f"), [], False),
    # Counts whose reply Redis refuses to size: the lowest 64-bit number has no negative, and
    # WITHVALUES doubles the count.
    ([("SADD", "s", "a")], ("SRANDMEMBER", "s", -2 ** 63), [], False),
    ([("HSET", "h", "f", "v")], ("HRANDFIELD", "h", -2 ** 63), [], False),
    ([("HSET", "h", "f", "v")], ("HRANDFIELD", "h", -2 ** 63, "WITHVALUES"), [], False),
    ([("HSET", "h", "f", "v")], ("HRANDFIELD", "h", -2 ** 62, "WITHVALUES"), [], False),
    ([("HSET", "h", "f", "v")], ("HRANDFIELD", "h", 2 ** 62, "WITHVALUES"), [], False),
    ([], ("SRANDMEMBER", "none", -2 ** 63), [], False),
    # Past a million picks with repeats this server refuses what Redis builds whole.
    ([("SADD", "s", "a")], ("SRANDMEMBER", "s", -2 ** 20 - 1), [], True),
    # A store replaces its destination whole: the old deadline goes with the old value.
    ([("SADD", "a", "x", "y"), ("SADD", "b", "y"), ("SADD", "d", "q"), ("EXPIRE", "d", 100)],
     ("SUNIONSTORE", "d", "a", "b"), [("TTL", "d")], False),
    ([("SADD", "a", "x", "y"), ("SADD", "b", "y"), ("SADD", "d", "q"), ("EXPIRE", "d", 100)],
     ("SINTERSTORE", "d", "a", "b"), [("TTL", "d")], False),
    ([("SADD", "a", "x", "y"), ("SADD", "b", "y"), ("SADD", "d", "q"), ("EXPIRE", "d", 100)],
     ("SDIFFSTORE", "d", "a", "b"), [("TTL", "d")], False),
    ([("ZADD", "a", 1, "x"), ("ZADD", "b", 2, "x"), ("ZADD", "d", 1, "q"), ("EXPIRE", "d", 100)],
     ("ZUNIONSTORE", "d", 2, "a", "b"), [("TTL", "d")], False),
    ([("ZADD", "a", 1, "x"), ("ZADD", "b", 2, "x"), ("ZADD", "d", 1, "q"), ("EXPIRE", "d", 100)],
     ("ZINTERSTORE", "d", 2, "a", "b"), [("TTL", "d"), ("ZRANGE", "d", 0, -1, "WITHSCORES")], False),
    # Deadlines centuries ahead are kept, not wrapped into the past.
    ([("SET", "k", "v")], ("EXPIRE", "k", 10 ** 10), [("TTL", "k"), ("EXISTS", "k")], False),
    ([("RPUSH", "l", "a")], ("PEXPIRE", "l", 10 ** 15), [("TTL", "l")], False),
    ([], ("SET", "k", "v", "EX", 10 ** 12), [("TTL", "k")], False),
    # The same Unix time again is an equal deadline: neither later nor earlier.
    ([("SET", "k", "v"), ("EXPIREAT", "k", NOW + 1000)], ("EXPIREAT", "k", NOW + 1000, "GT"), [("TTL", "k")], False),
    ([("SET", "k", "v"), ("EXPIREAT", "k", NOW + 1000)], ("EXPIREAT", "k", NOW + 1000, "LT"), [("TTL", "k")], False),
    ([("SET", "k", "v"), ("PEXPIREAT", "k", (NOW + 1000) * 1000)], ("PEXPIREAT", "k", (NOW + 1000) * 1000 + 1, "GT"),
     [("TTL", "k")], False),
    # -0 is 0: the member decides the order.
    ([("ZADD", "z", -0.0, "b", 0, "a")], ("ZRANGE", "z", 0, -1, "WITHSCORES"), [("ZRANGEBYSCORE", "z", 0, 0)], False),
    # A bit offset out of range is refused, not written as another bit.
    ([], ("SETBIT", "k", -1, 1), [("EXISTS", "k")], False),
    ([], ("SETBIT", "k", "x", 1), [("EXISTS", "k")], False),
    ([], ("SETBIT", "k", 2 ** 32, 1), [("EXISTS", "k")], False),
    ([], ("SETBIT", "k", 2 ** 32 - 1, 1), [("STRLEN", "k")], False),
    # Glob patterns as Redis matches them.
    (KEYS, ("KEYS", "news.[ab]*"), [], False),
    (KEYS, ("KEYS", "news.[^a]*"), [], False),
    (KEYS, ("KEYS", "news.[a-b]?"), [], False),
    (KEYS, ("KEYS", "star\\*"), [], False),
    (KEYS, ("KEYS", "*[*"), [], False),
    (KEYS, ("SCAN", 0, "MATCH", "news.[!a-b]*", "COUNT", 1000), [], False),
    (KEYS, ("SCAN", 0, "MATCH", "news.[b-a]1", "COUNT", 1000), [], False),
]


@skip_without_binary
@unittest.skipUnless(shutil.which("redis-server"), "redis-server not installed")
class Differential(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.redis_dir = tempfile.mkdtemp(prefix="tavmem_redis_")
        cls.redis_port = free_port()
        cls.redis_proc = subprocess.Popen(
            ["redis-server", "--port", str(cls.redis_port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--dir", cls.redis_dir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.ref = redis.Redis(port=cls.redis_port, socket_timeout=30)
        deadline = time.monotonic() + 30
        while True:
            try:
                cls.ref.ping()
                break
            except redis.ConnectionError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        cls.server = Server(env={"TAVRI_TAVMEM_PORT": "auto"})
        cls.tav = redis.Redis(port=ready_port(cls.server, "tavmem"), socket_timeout=30)
        # Raw replies on both sides: the comparison sees exactly what the servers sent.
        cls.raw_ref = redis.Redis(port=cls.redis_port, socket_timeout=30)
        cls.raw_tav = redis.Redis(port=ready_port(cls.server, "tavmem"), socket_timeout=30)
        cls.raw_ref.response_callbacks.clear()
        cls.raw_tav.response_callbacks.clear()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        cls.redis_proc.kill()
        cls.redis_proc.wait()
        shutil.rmtree(cls.redis_dir, ignore_errors=True)

    def both(self, *args):
        return self.ref.execute_command(*args), self.tav.execute_command(*args)

    def test_pfcount_agrees(self):
        rng = random.Random(11)
        for round_ in range(12):
            key = "hll%d" % round_
            n = rng.choice([1, 10, 100, 700, 800, 5000, 50000])
            elems = ["e%d_%d" % (round_, rng.randrange(10 ** 9)) for _ in range(n)]
            for i in range(0, len(elems), 500):
                self.both("PFADD", key, *elems[i:i + 500])
            ref, tav = self.both("PFCOUNT", key)
            self.assertEqual(tav, ref, "PFCOUNT of %d elements" % n)
        self.both("PFMERGE", "merged", "hll3", "hll4", "hll5")
        ref, tav = self.both("PFCOUNT", "merged")
        self.assertEqual(tav, ref)
        ref, tav = self.both("PFCOUNT", "hll1", "hll2", "hll6")
        self.assertEqual(tav, ref)

    def test_geo_codes_positions_and_hashes_agree(self):
        rng = random.Random(5)
        args = []
        for i in range(300):
            lon = round(rng.uniform(-180, 180), 6)
            lat = round(rng.uniform(-85.05112878, 85.05112878), 6)
            args += [lon, lat, "m%d" % i]
        self.both("GEOADD", "geo", *args)
        members = ["m%d" % i for i in range(300)]
        for m in members:
            ref, tav = self.both("ZSCORE", "geo", m)
            self.assertEqual(float(tav), float(ref), m)
        ref, tav = self.both("GEOHASH", "geo", *members)
        self.assertEqual(tav, ref)
        for a, b in zip(members[:60], members[1:61]):
            for unit in ("m", "km", "mi", "ft"):
                ref, tav = self.both("GEODIST", "geo", a, b, unit)
                self.assertEqual(tav, ref, (a, b, unit))
        ref, tav = self.both("GEOPOS", "geo", *members)
        for (rl, ra), (tl, ta) in zip(ref, tav):
            self.assertAlmostEqual(float(tl), float(rl), places=12)
            self.assertAlmostEqual(float(ta), float(ra), places=12)

    def test_incrbyfloat_agrees_on_binary_fractions(self):
        rng = random.Random(3)
        for i in range(200):
            step = rng.randint(-4000, 4000) / 8.0
            ref, tav = self.both("INCRBYFLOAT", "f", step)
            self.assertEqual(tav, ref, "step %r" % step)
        ref, tav = self.both("INCRBYFLOAT", "big", "1e15")
        self.assertEqual(tav, ref)


    def test_every_option_word_answers_as_redis_or_is_refused(self):
        for setup, command, checks, refused in OPTION_CASES:
            with self.subTest(command=command):
                self.raw_ref.execute_command("SELECT", 0)  # a case may have moved Redis's connection
                self.raw_ref.execute_command("FLUSHALL")
                self.raw_tav.execute_command("FLUSHALL")
                for c in setup:
                    self.assertEqual(reply(self.raw_tav, c), reply(self.raw_ref, c), c)
                ref, tav = reply(self.raw_ref, command), reply(self.raw_tav, command)
                if refused:
                    self.assertEqual(ref[0], "ok", "Redis runs %r" % (command,))
                    self.assertEqual(tav[0], "error", "answered %r instead of refusing" % (tav[1],))
                    continue
                if ref[0] == "error":
                    self.assertEqual(tav, ref, "answered %r where Redis says %r" % (tav[1], ref[1]))
                    continue
                if command[0] in ("SPOP", "SRANDMEMBER", "HRANDFIELD", "KEYS"):  # which members or order is chance
                    ref, tav = [(r[0], sorted(r[1]) if isinstance(r[1], list) else r[1]) for r in (ref, tav)]
                if command[0] == "SCAN":
                    ref, tav = [(r[0], sorted(r[1][1])) for r in (ref, tav)]
                self.assertEqual(tav, ref)
                for c in checks:
                    want, got = reply(self.raw_ref, c), reply(self.raw_tav, c)
                    if c[0] == "TTL" and want[0] == got[0] == "ok":
                        # Redis rounds the seconds left to the nearest, this server up.
                        self.assertLessEqual(abs(got[1] - want[1]), 1, c)
                    else:
                        self.assertEqual(got, want, c)

    def test_keyspace_notifications_agree(self):
        # The events each write sends, by class, with Redis's names, and "del" when a write
        # empties its key.
        script = [("SET", "s", "1"), ("INCR", "s"), ("INCRBY", "s", 5), ("SET", "t", "v", "EX", 100),
                  ("SETEX", "u", 100, "v"), ("GETDEL", "u"), ("HSET", "h", "f", "v"), ("HMSET", "h", "g", "w"),
                  ("HDEL", "h", "f", "g"), ("RPUSH", "l", "a"), ("RPOP", "l"), ("SADD", "st", "m"),
                  ("SREM", "st", "m"), ("ZADD", "z", 1, "m"), ("ZINCRBY", "z", 1, "m"), ("ZREM", "z", "m"),
                  ("RENAME", "s", "s2"), ("EXPIRE", "s2", 100), ("PERSIST", "s2"), ("DEL", "missing", "s2", "s2"),
                  ("LPUSH", "q", "a", "b"), ("LMOVE", "q", "q2", "LEFT", "RIGHT"),
                  # An empty store tells of a deleted destination only when there was one.
                  ("SINTERSTORE", "nodest", "missing1", "missing2"), ("SADD", "sd", "m"),
                  ("SINTERSTORE", "sd", "missing1"), ("SET", "last", "x")]
        for flags in ("KEA", "Kl", "E$", "Kgh", "Ez"):
            with self.subTest(flags=flags):
                got = []
                for client in (self.ref, self.tav):
                    client.flushall()
                    client.config_set("notify-keyspace-events", flags)
                    p = client.pubsub()
                    p.psubscribe("__key*__:*")
                    p.get_message(timeout=10)
                    for c in script:
                        client.execute_command(*c)
                    # The sentinel tells the end (where its class is sent); else a short wait.
                    events = []
                    deadline = time.monotonic() + (10 if "$" in flags or "A" in flags else 0.5)
                    while time.monotonic() < deadline:
                        m = p.get_message(timeout=0.1)
                        if m and m["type"] == "pmessage":
                            events.append((m["channel"], m["data"]))
                            if b"last" in m["channel"] + m["data"]:
                                break
                    p.close()
                    client.config_set("notify-keyspace-events", "")
                    got.append(events)
                self.assertEqual(got[1], got[0])
        self.assertEqual(self.tav.config_get("notify-keyspace-events"), {"notify-keyspace-events": ""})
        self.tav.config_set("notify-keyspace-events", "Kl")
        self.assertEqual(self.tav.config_get("notify-keyspace-events"), {"notify-keyspace-events": "lK"})
        self.tav.config_set("notify-keyspace-events", "")

    def test_watch_and_a_flush_of_every_key(self):
        # FLUSHALL touches the keys it removes: a watched key that was missing stays untouched.
        def outcome(port, exists):
            a, b = redis.Redis(port=port), redis.Redis(port=port)
            a.flushall()
            if exists:
                a.set("w", "1")
            with a.pipeline() as p:
                p.watch("w")
                b.flushall()
                p.multi()
                p.set("x", "1")
                try:
                    return p.execute()
                except redis.WatchError:
                    return "aborted"
        tav_port = self.tav.connection_pool.connection_kwargs["port"]
        for exists in (False, True):
            self.assertEqual(outcome(tav_port, exists), outcome(self.redis_port, exists), exists)

    def test_geosearch_distances_are_in_the_asked_unit(self):
        for c in self.tav, self.ref:
            c.delete("g")
            c.geoadd("g", (13.361389, 38.115556, "Palermo", 15.087269, 37.502669, "Catania"))
        for unit, scale in (("m", 1000.0), ("km", 1.0), ("mi", 0.621371), ("ft", 3280.84)):
            args = ("GEOSEARCH", "g", "FROMLONLAT", 15, 37, "BYRADIUS", 200 * scale, unit, "WITHDIST", "ASC")
            ref, tav = self.raw_ref.execute_command(*args), self.raw_tav.execute_command(*args)
            self.assertEqual(len(ref), 2)
            self.assertEqual([m for m, _ in tav], [m for m, _ in ref], unit)
            self.assertEqual(tav, ref, unit)
        args = ("GEOSEARCH", "g", "FROMLONLAT", 15, 37, "BYBOX", 400, 200, "km", "WITHDIST", "ASC")
        self.assertEqual(self.raw_tav.execute_command(*args), self.raw_ref.execute_command(*args))

    def test_scan_type_filter_and_cursors_below_2_53(self):
        for c in self.tav, self.ref:
            c.flushall()
            for i in range(40):
                c.set("s%d" % i, "v")
                c.rpush("l%d" % i, "v")
        def full(client, *opts):
            cursor, seen = 0, []
            while True:
                cursor, keys = client.execute_command("SCAN", cursor, "COUNT", 7, *opts)
                cursor = int(cursor)
                self.assertLess(cursor, 2 ** 53)
                seen += keys
                if cursor == 0:
                    return seen
        for opts in ((), ("TYPE", "list"), ("TYPE", "string", "MATCH", "s1*")):
            tav = full(self.tav, *opts)
            self.assertEqual(len(tav), len(set(tav)), "a key came twice")
            self.assertEqual(sorted(tav), sorted(full(self.ref, *opts)), opts)

    def test_string_edits_across_value_sizes(self):
        # A string value is held in place up to 7 bytes and in a block beyond, whose room is its
        # length rounded up: edits that cross those sizes, grow by one byte at a time, shrink back
        # or read a piece must give Redis's bytes.
        rng = random.Random(17)
        sizes = [0, 1, 6, 7, 8, 9, 15, 16, 23, 24, 100, 103, 104, 105, 120, 300]
        def value(n):
            return bytes(rng.randrange(256) for _ in range(n))
        steps = []
        for n in sizes:
            steps.append(("SET", "sz", value(n)))
            steps += [("APPEND", "sz", value(1)) for _ in range(3)]
            steps += [("SETRANGE", "sz", n + 2, value(2)), ("GETRANGE", "sz", 1, -2), ("STRLEN", "sz")]
            steps += [("SETBIT", "sz", (n + 5) * 8 + 3, 1), ("BITCOUNT", "sz"), ("GETBIT", "sz", 3)]
            steps += [("SET", "sz", value(max(0, n - 5))), ("APPEND", "sz", "")]
        for start in (9999998, 99999998, -999998, 2 ** 62):  # counters across 7 and 8 digits
            steps += [("SET", "n", start)] + [("INCR", "n")] * 3 + [("DECRBY", "n", 3), ("APPEND", "n", "7")]
            if start < 2 ** 53:  # above, long double and double round apart (see the head)
                steps.append(("INCRBYFLOAT", "n", "0.5"))
            steps.append(("GETDEL", "n"))
        steps += [("SET", "sz", value(200)), ("APPEND", "sz", value(5000)), ("SET", "sz", "short"),
                  ("SETRANGE", "sz", 0, value(40)), ("GETSET", "sz", value(8)), ("MSET", "sz", value(7), "n", "1")]
        for c in (self.raw_ref, self.raw_tav):
            c.delete("sz", "n")
        for i, step in enumerate(steps):
            ref, tav = reply(self.raw_ref, step), reply(self.raw_tav, step)
            self.assertEqual(tav, ref, "step %d: %r" % (i, step[:3]))
            for k in ("sz", "n"):
                self.assertEqual(self.raw_tav.get(k), self.raw_ref.get(k), "%s after step %d: %r" % (k, i, step[:3]))


# ---- random command streams ------------------------------------------------------------------

# Keys by kind, so that no key holds two kinds (where this server keeps both and Redis answers
# WRONGTYPE); the empty key is a string key.
KINDS = {
    "string": ["s0", "s1", "s2", ""],
    "hash": ["h0", "h1", "h2"],
    "list": ["l0", "l1", "l2"],
    "set": ["S0", "S1", "S2"],
    "zset": ["z0", "z1", "z2"],
}
INTS = [0, 1, -1, 2, 3, 7, -7, 100, 2 ** 31, 2 ** 32, 2 ** 63 - 1, -2 ** 63, 2 ** 63, -2 ** 63 - 1, 2 ** 64,
        "abc", "", "1.5", "+1", " 1", "007", "-0"]
SMALL = [0, 1, -1, 2, 3, -2, -3, 5, -5, 10, -10, 100, -100]
FLOATS = [0, 1, -1, 0.5, -0.25, 1.5, 1024, "inf", "-inf", "+inf", "nan", "1e308", "-1e308", "1e400", "-0", "abc",
          "", "0x10", "(1", 2 ** 53, -2 ** 53]
BOUNDS = ["-inf", "+inf", "(1", "(-1", "0", "1", "2.5", "(2.5", "x", "(", "-0", "1e400", "nan"]
MEMBERS = ["a", "b", "c", "d", "", "é", "1", "10"]
VALUES = ["v", "", "0", "10", "-5", "9223372036854775807", "-9223372036854775808", "1.5", "abc", "x" * 40,
          "\u00e9t\u00e9", "3.0", "1e3", "1234567", "12345678", "y" * 104, "y" * 105]
# Times to live: long ones (equal on both sides for the whole run) and ones already over; a
# deadline that falls due during the run would race the two servers' clocks.
TTLS = [100, 1000, 10 ** 6, 10 ** 10, 0, -1, -2 ** 63, 2 ** 63 - 1, "x"]
PTTLS = [100000, 10 ** 7, 10 ** 15, 0, -1, -2 ** 63, 2 ** 63 - 1, "x"]


class StreamGen:
    def __init__(self, rng):
        self.r = rng

    def pick(self, seq):
        return self.r.choice(seq)

    def key(self, kind):
        return self.pick(KINDS[kind])

    def some(self, seq, lo=1, hi=3):
        return [self.pick(seq) for _ in range(self.r.randint(lo, hi))]

    def strings(self):
        k, v = self.key("string"), self.pick(VALUES)
        c = self.r.randrange(22)
        if c == 0:
            opts = self.r.choice([[], ["NX"], ["XX"], ["GET"], ["EX", self.pick(TTLS)], ["PX", self.pick(PTTLS)],
                                  ["KEEPTTL"], ["XX", "GET"], ["EX", 100, "KEEPTTL"], ["NX", "XX"]])
            return ["SET", k, v] + opts
        if c == 1:
            return ["GET", k]
        if c == 2:
            return [self.pick(["GETSET", "SETNX"]), k, v]
        if c == 3:
            return self.r.choice([["SETEX", k, self.pick(TTLS), v], ["PSETEX", k, self.pick(PTTLS), v]])
        if c == 4:
            return ["GETDEL", k]
        if c == 5:
            return ["GETEX", k] + self.r.choice([[], ["PERSIST"], ["EX", self.pick(TTLS)], ["PX", 100000]])
        if c == 6:
            return ["MGET"] + self.some(KINDS["string"])
        if c == 7:
            args = []
            for _ in range(self.r.randint(1, 3)):
                args += [self.key("string"), self.pick(VALUES)]
            return ["MSET"] + args
        if c == 8:
            return ["APPEND", k, v]
        if c == 9:
            return ["STRLEN", k]
        if c == 10:
            return ["GETRANGE", k, self.pick(INTS + SMALL), self.pick(INTS + SMALL)]
        if c == 11:
            # No negative offset: this server answers it as a number out of range (its own words).
            return ["SETRANGE", k, self.pick([0, 1, 2, 3, 5, 10, 100, "x", 2 ** 63, 536870912]), v]
        if c in (12, 13):
            return [self.pick(["INCR", "DECR"]), k]
        if c == 14:
            return [self.pick(["INCRBY", "DECRBY"]), k, self.pick(INTS)]
        if c == 15:
            # Binary fractions only: Redis adds in long double (see the head of this file).
            step = self.r.choice([self.r.randint(-64, 64) / 8.0, "inf", "nan", "abc", ""])
            # A key of its own: on a value near 2^63 long double and double round apart.
            return ["INCRBYFLOAT", "f0", step]
        if c == 16:
            # Bits 0 and 1 only: this server reads another bit value as its own rule says.
            return ["SETBIT", k, self.pick([0, 1, 7, 8, 63, 100, -1, 2 ** 32, 2 ** 32 - 1 if self.r.random() < 0.02 else 9,
                                          "x"]), self.pick([0, 1])]
        if c == 17:
            return ["GETBIT", k, self.pick([0, 1, 7, 100, 2 ** 32 - 1])]
        if c == 18:
            return ["BITCOUNT", k] + self.r.choice([[], [self.pick(INTS + SMALL), self.pick(INTS + SMALL)],
                                                     [0, -1, "BYTE"], [0]])
        if c == 19:
            return ["PFADD", self.pick(["p0", "p1"])] + self.some(MEMBERS, 0, 4)
        if c == 20:
            return ["PFCOUNT"] + self.some(["p0", "p1", "pmissing"])
        return ["PFMERGE", self.pick(["p0", "p1"]), self.pick(["p0", "p1", "pmissing"])]

    def keys(self):
        kind = self.pick(list(KINDS))
        k = self.key(kind)
        c = self.r.randrange(10)
        if c == 0:
            return [self.pick(["DEL", "EXISTS"])] + self.some(KINDS[kind] + ["missing"])
        if c in (1, 2):
            name = self.pick(["EXPIRE", "PEXPIRE"])
            return [name, k, self.pick(TTLS if name == "EXPIRE" else PTTLS)] + self.r.choice([[], ["NX"], ["XX"], ["GT"], ["LT"], ["NX", "GT"]])
        if c == 3:
            at = self.r.choice([NOW + 1000, NOW + 10 ** 6, NOW - 10, 0, -1, 2 ** 63 - 1])
            return ["EXPIREAT", k, at] + self.r.choice([[], ["GT"], ["LT"], ["NX"], ["XX"]])
        if c == 4:
            return ["PERSIST", k]
        if c == 5:
            return [self.pick(["TTL", "PTTL"]), k]
        if c == 6:
            return ["TYPE", k]
        if c == 7:
            return [self.pick(["RENAME", "RENAMENX"]) if False else "RENAME", k, self.key(kind)]
        if c == 8:
            return ["COPY", k, self.key(kind)] + self.r.choice([[], ["REPLACE"]])
        return self.r.choice([["EXISTS", k, k], ["DBSIZE"], ["RANDOMKEY"]])

    def hashes(self):
        k = self.key("hash")
        f = self.pick(MEMBERS)
        c = self.r.randrange(13)
        if c in (0, 1):
            args = []
            for _ in range(self.r.randint(1, 3)):
                args += [self.pick(MEMBERS), self.pick(VALUES)]
            return [self.pick(["HSET", "HMSET"]), k] + args
        if c == 2:
            return ["HSETNX", k, f, self.pick(VALUES)]
        if c == 3:
            return ["HGET", k, f]
        if c == 4:
            return ["HMGET", k] + self.some(MEMBERS)
        if c == 5:
            return [self.pick(["HGETALL", "HKEYS", "HVALS", "HLEN"]), k]
        if c == 6:
            return ["HEXISTS", k, f]
        if c == 7:
            return ["HINCRBY", k, f, self.pick(INTS)]
        if c == 8:
            return ["HDEL", k] + self.some(MEMBERS)
        if c == 9:
            return ["HRANDFIELD", k, self.pick([-2 ** 63, -2 ** 62, 2 ** 62, "x"]), "WITHVALUES"]
        if c == 10:
            return ["HRANDFIELD", k, self.pick([100, 0, 2 ** 63 - 1])]
        return ["HLEN", k]

    def sets(self):
        k = self.key("set")
        c = self.r.randrange(12)
        if c in (0, 1):
            return ["SADD", k] + self.some(MEMBERS)
        if c == 2:
            return ["SREM", k] + self.some(MEMBERS)
        if c == 3:
            return [self.pick(["SMEMBERS", "SCARD"]), k]
        if c == 4:
            return ["SISMEMBER", k, self.pick(MEMBERS)]
        if c == 5:
            return ["SMISMEMBER", k] + self.some(MEMBERS)
        if c == 6:
            return [self.pick(["SINTER", "SUNION", "SDIFF"])] + self.some(KINDS["set"] + ["Smissing"])
        if c == 7:
            return [self.pick(["SINTERSTORE", "SUNIONSTORE", "SDIFFSTORE"]), k] + self.some(KINDS["set"] + ["Smissing"])
        if c == 8:
            # Only counts whose outcome is not chance: all of it, none of it, or a refusal.
            return ["SPOP", k, self.pick([100, 2 ** 63 - 1, 0, -1, -2 ** 63, "x"])]
        if c == 9:
            return ["SRANDMEMBER", k, self.pick([100, 0, 2 ** 63 - 1, -2 ** 63, "x"])]
        return ["SCARD", k]

    def lists(self):
        k = self.key("list")
        c = self.r.randrange(14)
        if c == 0:
            return ["RPUSH", k] + self.some(VALUES)
        if c == 1:
            return ["LPUSH", k, self.pick(VALUES)]  # one value: this server keeps several in order
        if c == 2:
            return [self.pick(["LPOP", "RPOP"]), k] + self.r.choice([[], [self.pick(INTS + SMALL)]])
        if c == 3:
            return ["LLEN", k]
        if c in (4, 5):
            return ["LRANGE", k, self.pick(SMALL + INTS), self.pick(SMALL + INTS)]
        if c == 6:
            return ["LINDEX", k, self.pick(SMALL + INTS)]
        if c == 7:
            return ["LSET", k, self.pick(SMALL + INTS), self.pick(VALUES)]
        if c == 8:
            return ["LREM", k, self.pick(SMALL + INTS), self.pick(VALUES)]
        if c == 9:
            return ["LTRIM", k, self.pick(SMALL + INTS), self.pick(SMALL + INTS)]
        if c == 10:
            return ["LMOVE", k, self.key("list"), self.pick(["LEFT", "RIGHT"]), self.pick(["LEFT", "RIGHT"])]
        if c == 11:
            return ["RPOPLPUSH", k, self.key("list")]
        if c == 12:
            return ["LMPOP", self.pick([1, 2, 0, -1, 2 ** 63]), k, self.key("list"), self.pick(["LEFT", "RIGHT"])] + \
                self.r.choice([[], ["COUNT", self.pick(INTS + SMALL)]])
        return ["LRANGE", k, 0, -1]

    def zsets(self):
        k = self.key("zset")
        c = self.r.randrange(16)
        if c in (0, 1):
            opts = self.r.choice([[], ["NX"], ["XX"], ["GT"], ["LT"], ["CH"], ["GT", "CH"], ["NX", "XX"]])
            args = []
            for _ in range(self.r.randint(1, 3)):
                args += [self.pick(FLOATS), self.pick(MEMBERS)]
            return ["ZADD", k] + opts + args
        if c == 2:
            return ["ZADD", k, "INCR", self.pick(FLOATS), self.pick(MEMBERS)]
        if c == 3:
            return ["ZINCRBY", k, self.pick(FLOATS), self.pick(MEMBERS)]
        if c == 4:
            return ["ZREM", k] + self.some(MEMBERS)
        if c == 5:
            return [self.pick(["ZSCORE", "ZRANK", "ZREVRANK"]), k, self.pick(MEMBERS)]
        if c == 6:
            return ["ZCARD", k]
        if c == 7:
            return ["ZCOUNT", k, self.pick(BOUNDS), self.pick(BOUNDS)]
        if c == 8:
            return [self.pick(["ZRANGE", "ZREVRANGE"]), k, self.pick(SMALL + INTS), self.pick(SMALL + INTS)] + \
                self.r.choice([[], ["WITHSCORES"]])
        if c == 9:
            return [self.pick(["ZRANGEBYSCORE", "ZREVRANGEBYSCORE"]), k, self.pick(BOUNDS), self.pick(BOUNDS)] + \
                self.r.choice([[], ["WITHSCORES"], ["LIMIT", self.pick(SMALL + INTS), self.pick(SMALL + INTS)]])
        if c == 10:
            return [self.pick(["ZPOPMIN", "ZPOPMAX"]), k] + self.r.choice([[], [self.pick(SMALL + INTS)]])
        if c == 11:
            srcs = self.some(KINDS["zset"] + ["zmissing"], 1, 3)
            extra = self.r.choice([[], ["WEIGHTS"] + [self.pick([1, 2, -1, 0.5, "inf", "x"]) for _ in srcs],
                                   ["AGGREGATE", self.pick(["SUM", "MIN", "MAX", "AVG"])]])
            return [self.pick(["ZUNIONSTORE", "ZINTERSTORE"]), k, len(srcs)] + srcs + extra
        if c == 12:
            return ["ZREMRANGEBYRANK", k, self.pick(SMALL + INTS), self.pick(SMALL + INTS)]
        if c == 13:
            return ["ZREMRANGEBYSCORE", k, self.pick(BOUNDS), self.pick(BOUNDS)]
        if c == 14:
            return ["ZMPOP", 1, k, self.pick(["MIN", "MAX"])] + self.r.choice([[], ["COUNT", self.pick(INTS + SMALL)]])
        return ["ZRANGE", k, 0, -1, "WITHSCORES"]

    def geo(self):
        k = self.pick(["g0", "g1"])
        c = self.r.randrange(4)
        if c == 0:
            # Inside the ranges: this server caps the top cell where Redis's code overflows it,
            # and writes a refused pair in its own digits.
            return ["GEOADD", k, self.pick([13.361389, -180, 179.5, 0, "x"]),
                    self.pick([38.115556, 85.05, -85.05112878, 0]), self.pick(MEMBERS)]
        if c == 1:
            return ["GEOPOS", k] + self.some(MEMBERS)
        if c == 2:
            return ["GEODIST", k, self.pick(MEMBERS), self.pick(MEMBERS)] + self.r.choice([[], ["km"], ["ft"], ["MI"]])
        return ["GEOHASH", k] + self.some(MEMBERS)

    def command(self):
        family = self.r.choices([self.strings, self.keys, self.hashes, self.sets, self.lists, self.zsets, self.geo],
                                weights=[5, 3, 3, 3, 4, 4, 1])[0]
        return family()


def stream_settings():
    seeds = os.environ.get("TAVMEM_DIFF_SEEDS", "3")
    seeds = [int(s) for s in seeds.split(",")] if "," in seeds else list(range(1, int(seeds) + 1))
    return seeds, int(os.environ.get("TAVMEM_DIFF_STEPS", "400"))


def as_number(v):
    """Scores by value: this server writes them without an exponent (1e+308 in full)."""
    if isinstance(v, list):
        return [as_number(x) for x in v]
    if isinstance(v, bytes):
        try:
            return float(v)
        except ValueError:
            return v
    return v


# Durable mode stores a key as one document: a string growing past this (its key's name counted)
# is refused there, where Redis takes up to 512 MiB.
MIRROR_LIMIT = 12 * 1024 * 1024 - 64 * 1024
MAX_STRING = 512 * 1024 * 1024


def grows_past_mirror_limit(command):
    """True when `command` is a SETBIT or SETRANGE that Redis takes and that makes its string longer
    than durable mode stores."""
    name, key = command[0], str(command[1]) if len(command) > 1 else ""
    if name not in ("SETBIT", "SETRANGE") or len(command) < 4 or not isinstance(command[2], int):
        return False
    off = command[2]
    if name == "SETBIT":
        need = off // 8 + 1
        return 0 <= off < MAX_STRING * 8 and need + len(key) > MIRROR_LIMIT
    value = command[3] if isinstance(command[3], bytes) else str(command[3]).encode()
    need = off + len(value)
    return off >= 0 and len(value) > 0 and need <= MAX_STRING and need + len(key.encode()) > MIRROR_LIMIT


def normalize(command, result):
    """The part of a reply that is not chance: random picks by count, set members in order."""
    name = command[0].upper()
    if result[0] != "ok":
        return result
    v = result[1]
    if name.startswith("Z"):
        v = as_number(v)
        result = ("ok", v)
    if name == "GEOPOS":  # the last of 17 decimals may differ (Redis decodes in long double)
        return ("ok", [p and [round(float(x), 12) for x in p] for p in v])
    if name == "RANDOMKEY":
        return ("ok", v is None)
    if name in ("SRANDMEMBER", "HRANDFIELD"):
        return ("ok", len(v) if isinstance(v, list) else v)
    if name in ("SMEMBERS", "SINTER", "SUNION", "SDIFF", "SPOP", "HKEYS", "HVALS") and isinstance(v, list):
        return ("ok", sorted(v))
    if name == "HGETALL" and isinstance(v, list):
        return ("ok", sorted(zip(v[::2], v[1::2])))
    if name in ("KEYS",):
        return ("ok", sorted(v))
    return result


def key_ttls(client, keys_by_kind):
    """Every key's time to live, read in one pipeline."""
    p = client.pipeline(transaction=False)
    order = [(kind, k) for kind, keys in keys_by_kind.items() for k in keys]
    for _, k in order:
        p.execute_command("TTL", k)
    return dict(zip(order, p.execute(raise_on_error=False)))


def key_values(client, keys_by_kind):
    """Every key's value, read in one pipeline."""
    p = client.pipeline(transaction=False)
    order = []
    for kind, keys in keys_by_kind.items():
        for k in keys:
            if kind == "string":
                p.execute_command("GET", k)
            elif kind == "hash":
                p.execute_command("HGETALL", k)
            elif kind == "list":
                p.execute_command("LRANGE", k, 0, -1)
            elif kind == "set":
                p.execute_command("SMEMBERS", k)
            elif kind == "zset":
                p.execute_command("ZRANGE", k, 0, -1, "WITHSCORES")
            elif kind == "hll":  # its bytes are this server's own encoding: the estimate must agree
                p.execute_command("PFCOUNT", k)
            order.append((kind, k))
    state = {}
    for (kind, k), value in zip(order, p.execute(raise_on_error=False)):
        if kind == "hash":
            value = sorted(zip(value[::2], value[1::2]))
        elif kind == "set":
            value = sorted(value)
        elif kind == "zset":
            value = as_number(value)
        state[(kind, k)] = value
    return state


STATE_KEYS = dict(KINDS, string=KINDS["string"] + ["f0"], zset=KINDS["zset"] + ["g0", "g1"], hll=["p0", "p1"])


@skip_without_binary
@unittest.skipUnless(shutil.which("redis-server"), "redis-server not installed")
class DifferentialStreams(unittest.TestCase):
    """Generated streams over every command family, each reply and then every key compared with
    a redis-server; in durable mode both servers are stopped or killed now and then and must come
    back with the same keys and deadlines."""

    def start_redis(self, durable):
        args = ["redis-server", "--port", str(self.redis_port), "--bind", "127.0.0.1", "--save", "",
                "--dir", self.redis_dir]
        args += ["--appendonly", "yes", "--appendfsync", "always"] if durable else ["--appendonly", "no"]
        self.redis_proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ref = redis.Redis(port=self.redis_port, socket_timeout=30)
        ref.response_callbacks.clear()
        deadline = time.monotonic() + 30
        while True:
            try:
                ref.ping()
                return ref
            except (redis.ConnectionError, redis.BusyLoadingError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def start_tavri(self, durable, data_dir=None):
        env = {"TAVRI_TAVMEM_PORT": "auto"}
        if durable:
            env["TAVRI_TAVMEM_SQL"] = "1"
        self.server = Server(data_dir=data_dir, env=env)
        tav = redis.Redis(port=ready_port(self.server, "tavmem"), socket_timeout=30)
        tav.response_callbacks.clear()
        return tav

    def run_streams(self, durable):
        seeds, steps = stream_settings()
        self.redis_dir = tempfile.mkdtemp(prefix="tavmem_redis_")
        self.redis_port = free_port()
        ref = self.start_redis(durable)
        tav = self.start_tavri(durable)
        try:
            for seed in seeds:
                ref.execute_command("FLUSHALL")
                tav.execute_command("FLUSHALL")
                rng = random.Random(seed)
                gen = StreamGen(rng)
                history = []
                for step in range(steps):
                    command = gen.command()
                    history.append(command)
                    where = "seed %d step %d: %r (last: %r)" % (seed, step, command, history[-6:-1])
                    if durable and grows_past_mirror_limit(command):
                        # Refused before it changes anything, the connection kept: Redis is not
                        # asked, and the keys must still agree.
                        got = reply(tav, command)
                        self.assertEqual(got[0], "error", where)
                        self.assertIn("exceeds maximum size durable mode can store", got[1], where)
                        self.assert_same_keys(ref, tav, where)
                        continue
                    want = normalize(command, reply(ref, command))
                    try:
                        got = normalize(command, reply(tav, command))
                    except redis.ConnectionError as e:
                        self.fail("%s: %s (server %s) %s" % (where, e, "alive" if self.server.alive() else
                                                             "exited %r" % self.server.proc.returncode,
                                                             self.server.log()[-2000:]))
                    slack = {"TTL": 1, "PTTL": 1000}.get(command[0], 0)
                    if slack and want[0] == got[0] == "ok" and want[1] >= 0 and got[1] >= 0:
                        self.assertLessEqual(abs(got[1] - want[1]), slack, where)
                    else:
                        self.assertEqual(got, want, where)
                    if durable and rng.random() < 0.02:
                        sig = rng.choice([signal.SIGTERM, signal.SIGKILL])
                        self.redis_proc.send_signal(sig)
                        self.redis_proc.wait()
                        self.server.stop(sig)
                        ref = self.start_redis(durable)
                        tav = self.start_tavri(durable, self.server.data_dir)
                        where += " after a restart by %s" % sig.name
                    if step % 5 == 4 or durable:
                        self.assert_same_keys(ref, tav, where)
                self.assert_same_keys(ref, tav, "seed %d at the end" % seed)
        finally:
            self.server.cleanup()
            self.redis_proc.kill()
            self.redis_proc.wait()
            shutil.rmtree(self.redis_dir, ignore_errors=True)

    def assert_same_keys(self, ref, tav, where):
        # The times to live first, one server's right after the other's: a stream may leave values of
        # hundreds of MB (SETRANGE or SETBIT far out), whose reading would put seconds between the two.
        want_ttl, got_ttl = key_ttls(ref, STATE_KEYS), key_ttls(tav, STATE_KEYS)
        want, got = key_values(ref, STATE_KEYS), key_values(tav, STATE_KEYS)
        for k in want:
            wv, wt, gv, gt = want[k], want_ttl[k], got[k], got_ttl[k]
            self.assertEqual(gv, wv, "%s: value of %r" % (where, k))
            # Redis rounds the seconds left to the nearest, this server up.
            if isinstance(wt, int) and isinstance(gt, int) and wt >= 0 and gt >= 0:
                self.assertLessEqual(abs(gt - wt), 1, "%s: TTL of %r" % (where, k))
            else:
                self.assertEqual(gt, wt, "%s: TTL of %r" % (where, k))

    def test_streams_in_fast_mode(self):
        self.run_streams(durable=False)

    def test_streams_in_durable_mode_with_restarts(self):
        self.run_streams(durable=True)


if __name__ == "__main__":
    unittest.main()
