// List values, the multi-key pops and the blocking pops.
#include <cmath>
#include <mutex>

#include "server/src/tavmem/command.h"
#include "server/src/tavmem/stored_size.h"
#include "server/src/tavmem/mirror.h"

namespace tavri::tavmem {

namespace {

thread_local std::function<bool()> t_client_gone;

std::optional<std::string_view> list_key(const RespValue& v) { return text(v); }

bool valid_values(Args a, size_t from) {
    for (size_t i = from; i < a.size(); ++i)
        if (!bytes(a[i])) return false;
    return true;
}

}  // namespace

// Pops one element from the head or tail; the key goes when the list empties. Lists lock held.
std::optional<std::string> pop_locked(Keyspace& ks, std::string_view key, bool tail) {
    auto it = ks.lists.of(key).map.find(key);
    if (it == ks.lists.of(key).map.end()) return std::nullopt;
    if (it->second.empty()) {
        ks.lists.of(key).map.erase(it);
        return std::nullopt;
    }
    std::string v = tail ? it->second.pop_back() : it->second.pop_front();
    if (it->second.empty()) ks.lists.of(key).map.erase(it);
    return v;
}

namespace {

// In mirroring mode: logs the push of a[1..] (held locks: the key's mirror lock and stripe).
void log_push(Keyspace& ks, std::string_view key, bool head, Args a, const List& now) {
    std::vector<std::string_view> values;
    values.reserve(a.size() - 1);
    for (size_t i = 1; i < a.size(); ++i) values.push_back(*bytes(a[i]));
    mirror_list_push(ks, key, head, values, now);
}

// In mirroring mode: logs the pop of `count` elements of the key (same locks as log_push).
void log_pop(Keyspace& ks, std::string_view key, bool tail, size_t count) {
    const auto& map = ks.lists.of(key).map;
    auto it = map.find(key);
    static const List kEmpty;
    mirror_list_pop(ks, key, tail, count, it == map.end() ? kEmpty : it->second);
}

}  // namespace

void set_client_gone_check(std::function<bool()> check) { t_client_gone = std::move(check); }

TAVMEM_HANDLER(cmd_lpush) {
    (void)extra;
    if (a.size() < 2) return wrong_args("lpush");
    auto key = list_key(a[0]);
    if (!key) return invalid_key();
    if (!valid_values(a, 1)) return RespValue::err("invalid value");
    MirrorKeyLock logged;
    if (ks.mirror) logged = mirror_key_lock(*key);
    auto& g_ = ks.lists.of(*key);
    std::unique_lock lock(g_.mutex);
    List& l = g_.map[*key];
    // Last argument first, so the list begins with the values in argument order.
    for (size_t i = a.size(); i-- > 1;) l.push_front(*bytes(a[i]));
    if (ks.mirror) log_push(ks, *key, true, a, l);
    return RespValue::integer_value(static_cast<int64_t>(l.size()));
}

TAVMEM_HANDLER(cmd_rpush) {
    (void)extra;
    if (a.size() < 2) return wrong_args("rpush");
    auto key = list_key(a[0]);
    if (!key) return invalid_key();
    if (!valid_values(a, 1)) return RespValue::err("invalid value");
    MirrorKeyLock logged;
    if (ks.mirror) logged = mirror_key_lock(*key);
    auto& g_ = ks.lists.of(*key);
    std::unique_lock lock(g_.mutex);
    List& l = g_.map[*key];
    for (size_t i = 1; i < a.size(); ++i) l.push_back(*bytes(a[i]));
    if (ks.mirror) log_push(ks, *key, false, a, l);
    return RespValue::integer_value(static_cast<int64_t>(l.size()));
}

// LPOP/RPOP key [count]: without a count one value or nil; with one an array of up to count
// values, or a nil array when the key holds no list.
static RespValue pop_cmd(Keyspace& ks, Args a, bool tail) {
    if (a.empty()) return wrong_args(tail ? "rpop" : "lpop");
    std::optional<int64_t> count;
    if (a.size() > 1) {
        count = arg_i64(a[1]);
        if (!count || *count < 0) return not_positive();
    }
    auto key = list_key(a[0]);
    if (!key) return count ? RespValue::nil_array() : RespValue::nil();
    MirrorKeyLock logged;
    if (ks.mirror) logged = mirror_key_lock(*key);
    auto& g_ = ks.lists.of(*key);
    std::unique_lock lock(g_.mutex);
    if (!count) {
        auto v = pop_locked(ks, *key, tail);
        if (v && ks.mirror) log_pop(ks, *key, tail, 1);
        return v ? RespValue::bulk(*v) : RespValue::nil();
    }
    if (!g_.map.contains(*key)) return RespValue::nil_array();
    std::vector<RespValue> out;
    for (int64_t i = 0; i < *count; ++i) {
        auto v = pop_locked(ks, *key, tail);
        if (!v) break;
        out.push_back(RespValue::bulk(*v));
    }
    if (ks.mirror) log_pop(ks, *key, tail, out.size());
    return RespValue::array_of(std::move(out));
}

TAVMEM_HANDLER(cmd_lpop) {
    (void)extra;
    return pop_cmd(ks, a, false);
}
TAVMEM_HANDLER(cmd_rpop) {
    (void)extra;
    return pop_cmd(ks, a, true);
}

TAVMEM_HANDLER(cmd_llen) {
    (void)extra;
    if (a.empty()) return wrong_args("llen");
    auto key = list_key(a[0]);
    auto& g_ = ks.lists.of(key.value_or(std::string_view()));
    std::shared_lock lock(g_.mutex);
    auto it = key ? g_.map.find(*key) : g_.map.end();
    return RespValue::integer_value(it == g_.map.end() ? 0 : static_cast<int64_t>(it->second.size()));
}

TAVMEM_HANDLER(cmd_lrange) {
    (void)extra;
    if (a.size() < 3) return wrong_args("lrange");
    auto key = list_key(a[0]);
    auto indices = index_args(a[1], a[2]);
    if (!indices) return RespValue::err(kNotInteger);
    std::vector<RespValue> out;
    auto& g_ = ks.lists.of(key.value_or(std::string_view()));
    std::shared_lock lock(g_.mutex);
    auto it = key ? g_.map.find(*key) : g_.map.end();
    if (it == g_.map.end()) return RespValue::array_of({});
    auto w = index_window(indices->first, indices->second, static_cast<int64_t>(it->second.size()));
    if (w.empty()) return RespValue::array_of({});
    out.reserve(static_cast<size_t>(w.last - w.first + 1));
    auto item = it->second.iterator_at(static_cast<size_t>(w.first));
    for (int64_t i = w.first; i <= w.last; ++i, ++item) out.push_back(RespValue::bulk(*item));
    return RespValue::array_of(std::move(out));
}

TAVMEM_HANDLER(cmd_lindex) {
    (void)extra;
    if (a.size() < 2) return wrong_args("lindex");
    auto key = list_key(a[0]);
    auto& g_ = ks.lists.of(key.value_or(std::string_view()));
    std::shared_lock lock(g_.mutex);
    auto it = key ? g_.map.find(*key) : g_.map.end();
    // As in Redis, an absent list answers nil before its index is read.
    if (it == g_.map.end()) return RespValue::nil();
    auto index = arg_i64(a[1]);
    if (!index) return RespValue::err(kNotInteger);
    int64_t idx = *index;
    int64_t n = static_cast<int64_t>(it->second.size());
    if (idx < 0) idx += n;
    if (idx < 0 || idx >= n) return RespValue::nil();
    return RespValue::bulk(it->second.at(static_cast<size_t>(idx)));
}

TAVMEM_HANDLER(cmd_lset) {
    (void)extra;
    if (a.size() < 3) return RespValue::err("wrong number of arguments");
    auto key = list_key(a[0]);
    if (!key) return invalid_key();
    auto value = bytes(a[2]);
    if (!value) return RespValue::err("invalid value");
    auto& g_ = ks.lists.of(*key);
    std::unique_lock lock(g_.mutex);
    auto it = g_.map.find(*key);
    // As in Redis, a missing list is named before a bad index.
    if (it == g_.map.end()) return RespValue::err("no such key");
    auto index = arg_i64(a[1]);
    if (!index) return RespValue::err(kNotInteger);
    int64_t idx = *index;
    int64_t n = static_cast<int64_t>(it->second.size());
    if (idx < 0) idx += n;
    if (idx < 0 || idx >= n) return RespValue::err("index out of range");
    it->second.set(static_cast<size_t>(idx), *value);
    return RespValue::ok();
}

TAVMEM_HANDLER(cmd_lrem) {
    (void)extra;
    if (a.size() < 3) return RespValue::err("wrong number of arguments");
    auto key = list_key(a[0]);
    if (!key) return RespValue::integer_value(0);
    auto how_many = arg_i64(a[1]);
    if (!how_many) return RespValue::err(kNotInteger);
    int64_t count = *how_many;
    std::string elem(bytes(a[2]).value_or(""));
    auto& g_ = ks.lists.of(*key);
    std::unique_lock lock(g_.mutex);
    auto it = g_.map.find(*key);
    if (it == g_.map.end()) return RespValue::integer_value(0);
    List& l = it->second;
    auto removed = static_cast<int64_t>(l.remove(elem, count));
    if (l.empty()) g_.map.erase(it);
    return RespValue::integer_value(removed);
}

TAVMEM_HANDLER(cmd_ltrim) {
    (void)extra;
    if (a.size() < 3) return RespValue::err("wrong number of arguments");
    auto indices = index_args(a[1], a[2]);
    if (!indices) return RespValue::err(kNotInteger);
    auto key = list_key(a[0]);
    if (!key) return RespValue::ok();
    auto& g_ = ks.lists.of(*key);
    std::unique_lock lock(g_.mutex);
    auto it = g_.map.find(*key);
    if (it == g_.map.end()) return RespValue::ok();
    List& l = it->second;
    auto w = index_window(indices->first, indices->second, static_cast<int64_t>(l.size()));
    if (w.empty()) {
        g_.map.erase(it);
        return RespValue::ok();
    }
    l.erase(static_cast<size_t>(w.last + 1), l.size());
    l.erase(0, static_cast<size_t>(w.first));
    if (l.empty()) g_.map.erase(it);
    return RespValue::ok();
}

static bool is_left(const RespValue& v) { return iequals(text_or_empty(v), "LEFT"); }
// LMOVE's and BLMOVE's two direction words must each be LEFT or RIGHT, as Redis checks.
static bool directions_ok(Args a) {
    auto ok = [](const RespValue& v) { return iequals(text_or_empty(v), "LEFT") || iequals(text_or_empty(v), "RIGHT"); };
    return ok(a[2]) && ok(a[3]);
}

// One move attempt; nil when the source holds nothing.
static RespValue move_once(Keyspace& ks, std::string_view src, std::string_view dst, bool from_tail, bool to_tail) {
    auto locks = lock_stripes(ks.lists, std::array{src, dst});
    if (ks.mirror && src != dst) {
        // The element must fit in the destination's stored document before it leaves the
        // source: a blocking move learns what it moves only when it is served.
        auto& map = ks.lists.of(src).map;
        if (auto it = map.find(src); it != map.end() && !it->second.empty()) {
            const List& from = it->second;
            const auto& to = ks.lists.of(dst).map;
            auto d = to.find(dst);
            size_t grown = dst.size() + (d == to.end() ? 0 : d->second.stored_bytes()) +
                           stored_item_bytes(from.at(from_tail ? from.size() - 1 : 0));
            if (grown > kMaxMirroredBytes) return too_large_to_mirror();
        }
    }
    auto v = pop_locked(ks, src, from_tail);
    if (!v) return RespValue::nil();
    List& d = ks.lists.of(dst).map[std::string(dst)];
    if (to_tail)
        d.push_back(*v);
    else
        d.push_front(*v);
    return RespValue::bulk(*v);
}

// extra 1: RPOPLPUSH form (source, destination).
TAVMEM_HANDLER(cmd_lmove) {
    if (a.size() < (extra ? 2u : 4u)) return RespValue::err("wrong number of arguments");
    auto src = list_key(a[0]);
    auto dst = list_key(a[1]);
    if (!src || !dst) return invalid_key();
    if (!extra && !directions_ok(a)) return syntax_error();
    bool from_tail = extra ? true : !is_left(a[2]);
    bool to_tail = extra ? false : !is_left(a[3]);
    return move_once(ks, *src, *dst, from_tail, to_tail);
}

namespace {

// Pops from a sorted set's low (or high) end; the key goes when it empties. Zsets lock held.
std::optional<std::pair<std::string, double>> zpop_locked(Keyspace& ks, std::string_view key, bool max) {
    auto it = ks.zsets.of(key).map.find(key);
    if (it == ks.zsets.of(key).map.end() || it->second.empty()) return std::nullopt;
    auto& z = it->second;
    auto e = max ? std::prev(z.order.end()) : z.order.begin();
    std::pair<std::string, double> out{e->second, e->first};
    z.erase(out.first);
    if (z.empty()) ks.zsets.of(key).map.erase(it);
    return out;
}

// Waits for a push or the deadline, checking in between that the client is still there.
// False when the wait should end without a pop (time-out, or the client is gone).
bool wait_for_push(Keyspace& ks, PopWaiter& waiting, std::optional<Clock::time_point> deadline) {
    GateWaitRelease release(ks);  // a waiting pop must not hold off EXEC
    Clock::time_point slice = Clock::now() + std::chrono::milliseconds(100);
    if (deadline && *deadline < slice) slice = *deadline;
    waiting.wait_until(slice);
    if (t_client_gone && t_client_gone()) return false;
    return !deadline || Clock::now() < *deadline;
}

// The timeout argument: seconds as a float. Negative (EXEC and scripts pass -1) means one attempt;
// 0, or a value that does not parse, means no limit.
std::optional<Clock::time_point> parse_timeout(const RespValue& v, bool& once) {
    auto t = arg_float(v);
    if (!t || std::isnan(*t) || *t == 0 || *t > 1e10) return std::nullopt;
    if (*t < 0) {
        once = true;
        return Clock::now();
    }
    return Clock::now() + std::chrono::nanoseconds(static_cast<int64_t>(*t * 1e9));
}

}  // namespace

// extra: 0 BLPOP, 1 BRPOP, 2 BZPOPMIN. A key that holds a value serves the pop at once; else the
// pop joins its keys' queues and takes only from a key whose queue it leads (see PopSignal).
TAVMEM_HANDLER(cmd_bpop) {
    if (a.size() < 2) return RespValue::err("wrong number of arguments");
    bool once = false;
    auto deadline = parse_timeout(a.back(), once);
    const char kind = extra == 2 ? 'z' : 'l';
    std::vector<std::string_view> keys;
    for (size_t i = 0; i + 1 < a.size(); ++i)
        if (auto key = text(a[i])) keys.push_back(*key);
    auto pop_from = [&](std::string_view key) -> std::optional<RespValue> {
        MirrorServe serve(ks);
        if (serve.refusal()) return RespValue::err(*serve.refusal());
        if (extra == 2) {
            auto& g_ = ks.zsets.of(key);
            std::unique_lock lock(g_.mutex);
            if (auto p = zpop_locked(ks, key, false)) {
                serve.keep();
                return RespValue::array_of({RespValue::bulk(key), RespValue::bulk(p->first),
                                            RespValue::bulk(format_score(p->second))});
            }
        } else {
            auto& g_ = ks.lists.of(key);
            std::unique_lock lock(g_.mutex);
            if (auto v = pop_locked(ks, key, extra == 1)) {
                serve.keep();
                return RespValue::array_of({RespValue::bulk(key), RespValue::bulk(*v)});
            }
        }
        return std::nullopt;
    };
    for (auto k : keys)
        if (auto r = pop_from(k)) return std::move(*r);
    if (once) return RespValue::nil_array();
    PopWaiter waiting(ks.push_signal, kind, keys);
    for (;;) {
        // The look after joining the queues: a push made before it is found here.
        for (auto k : keys)
            if (waiting.first_for(kind, k))
                if (auto r = pop_from(k)) return std::move(*r);
        if (!wait_for_push(ks, waiting, deadline)) return RespValue::nil_array();
    }
}

// extra 1: BRPOPLPUSH source destination timeout; else BLMOVE source destination from to timeout.
TAVMEM_HANDLER(cmd_blmove) {
    size_t need = extra ? 3 : 5;
    if (a.size() < need) return RespValue::err("wrong number of arguments");
    auto src = list_key(a[0]);
    auto dst = list_key(a[1]);
    if (!src || !dst) return invalid_key();
    if (!extra && !directions_ok(a)) return syntax_error();
    bool from_tail = extra ? true : !is_left(a[2]);
    bool to_tail = extra ? false : !is_left(a[3]);
    bool once = false;
    auto deadline = parse_timeout(a[need - 1], once);
    // Each attempt holds both keys' mirror locks from before the move until its change is
    // queued, as LMOVE does.
    auto attempt = [&] {
        MirrorServe serve(ks);
        if (serve.refusal()) return RespValue::err(*serve.refusal());
        RespValue moved = move_once(ks, *src, *dst, from_tail, to_tail);
        if (moved.kind != RespValue::Kind::Nil) serve.keep();
        return moved;
    };
    RespValue r = attempt();
    if (r.kind != RespValue::Kind::Nil || once) return r;
    PopWaiter waiting(ks.push_signal, 'l', {*src});
    for (;;) {
        if (waiting.first_for('l', *src)) {
            r = attempt();
            if (r.kind != RespValue::Kind::Nil) return r;
        }
        if (!wait_for_push(ks, waiting, deadline)) return RespValue::nil();
    }
}

// LMPOP numkeys key... LEFT|RIGHT [COUNT n] and ZMPOP numkeys key... MIN|MAX [COUNT n]; extra 1
// for sorted sets. From the first key that holds a value, up to n (default 1) are popped and
// answered as Redis does: [key, [element...]] or [key, [[member, score]...]]; nil when none.
TAVMEM_HANDLER(cmd_mpop) {
    const char* name = extra ? "zmpop" : "lmpop";
    if (a.size() < 3) return wrong_args(name);
    auto nk = arg_i64(a[0]);
    if (!nk || *nk <= 0) return RespValue::err("numkeys should be greater than 0");
    if (a.size() < static_cast<uint64_t>(*nk) + 2) return syntax_error();
    size_t where = 1 + static_cast<size_t>(*nk);
    std::string w = upper(text_or_empty(a[where]));
    bool high;
    if (extra ? w == "MIN" : w == "LEFT") high = false;
    else if (extra ? w == "MAX" : w == "RIGHT") high = true;
    else return syntax_error();
    uint64_t count = 1;
    if (where + 1 < a.size()) {
        if (where + 3 != a.size() || !iequals(text_or_empty(a[where + 1]), "COUNT")) return syntax_error();
        auto c = arg_i64(a[where + 2]);
        if (!c || *c <= 0) return RespValue::err("count should be greater than 0");
        count = static_cast<uint64_t>(*c);
    }
    for (size_t i = 1; i < where; ++i) {
        auto key = text(a[i]);
        if (!key) continue;
        std::vector<RespValue> got;
        if (extra) {
            auto& g_ = ks.zsets.of(*key);
            std::unique_lock lock(g_.mutex);
            for (uint64_t n = 0; n < count; ++n) {
                auto p = zpop_locked(ks, *key, high);
                if (!p) break;
                got.push_back(RespValue::array_of({RespValue::bulk(p->first), RespValue::bulk(format_score(p->second))}));
            }
        } else {
            auto& g_ = ks.lists.of(*key);
            std::unique_lock lock(g_.mutex);
            for (uint64_t n = 0; n < count; ++n) {
                auto v = pop_locked(ks, *key, high);
                if (!v) break;
                got.push_back(RespValue::bulk(*v));
            }
        }
        if (!got.empty()) return RespValue::array_of({RespValue::bulk(*key), RespValue::array_of(std::move(got))});
    }
    return RespValue::nil_array();
}

}  // namespace tavri::tavmem
