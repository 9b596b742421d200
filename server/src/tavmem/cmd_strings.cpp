// String values: GET/SET and friends, counters, ranges and bits.
#include <cmath>
#include <expected>
#include <mutex>

#include "server/src/tavmem/command.h"
#include "server/src/tavmem/mirror.h"

namespace tavri::tavmem {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Deadline now + d, or nothing when it cannot be represented.
std::optional<Instant> deadline_after(uint64_t amount, bool millis) {
    constexpr uint64_t kMaxSecs = 1ULL << 40;  // ~35,000 years: far beyond any real time to live
    if ((millis ? amount / 1000 : amount) > kMaxSecs) return std::nullopt;
    return millis ? deadline_now() + milliseconds(amount) : deadline_now() + seconds(amount);
}

// Under the strings lock: drops a value whose deadline has been reached; true when dropped.
bool drop_if_due(Keyspace& ks, std::string_view key) {
    auto d = ks.expiry_of(key);
    if (!d || deadline_now() < *d) return false;
    ks.strings.of(key).map.erase(std::string(key));
    return true;
}

// SETBIT's bit offset: a whole number that addresses the 512 MiB a string may hold; a negative
// or larger one is refused (with Redis's words), never written as another bit.
constexpr std::string_view kBadBitOffset = "bit offset is not an integer or out of range";
std::optional<uint64_t> bit_offset(const RespValue& v) {
    auto n = arg_u64(v);
    if (!n || *n >= static_cast<uint64_t>(kMaxStringBytes) * 8) return std::nullopt;
    return n;
}

RespValue too_large() { return RespValue::err("string exceeds maximum allowed size (proto-max-bulk-len)"); }

}  // namespace

TAVMEM_HANDLER(cmd_get) {
    (void)extra;
    if (a.size() < 1) return wrong_args("get");
    auto key = text(a[0]);
    if (!key) return RespValue::nil();
    auto& g_ = ks.strings.of(*key);
    if (!ks.any_deadline()) {
        // Nothing can be due: readers of the stripe need not exclude each other.
        std::shared_lock lock(g_.mutex);
        auto it = g_.map.find(*key);
        return it == g_.map.end() ? RespValue::nil() : RespValue::bulk(it->second);
    }
    std::unique_lock lock(g_.mutex);
    auto it = g_.map.find(*key);
    if (it == g_.map.end()) return RespValue::nil();
    if (drop_if_due(ks, *key)) {
        lock.unlock();
        ks.clear_expiry(*key);
        return RespValue::nil();
    }
    return RespValue::bulk(it->second);
}

namespace {

// SET's options, read from the third argument on as Redis reads them: NX or XX, GET, and one of
// EX, PX, EXAT, PXAT and KEEPTTL. Any other word, a repeated or clashing one, or a time without
// its number is "syntax error"; a time that is not a number or not above 0 is refused as well.
struct SetOptions {
    std::optional<Instant> deadline;
    bool keep_ttl = false;
    bool nx = false, xx = false, get = false;
};

// Now plus `ms` milliseconds of wall-clock time left (negative: already passed) on the monotonic clock.
Instant deadline_in_ms(int64_t ms) { return deadline_now() + milliseconds(ms); }

// The deadline of EX, PX (a time to live), EXAT or PXAT (a Unix time) with its number, or
// Redis's error for it: not an integer, not above 0, or too far ahead.
std::expected<Instant, RespValue> read_deadline(std::string_view word, const RespValue& number, std::string_view name) {
    auto n = arg_i64(number);
    if (!n) return std::unexpected(RespValue::err(kNotInteger));
    const RespValue invalid = RespValue::err("invalid expire time in '" + std::string(name) + "' command");
    if (*n <= 0) return std::unexpected(invalid);
    constexpr int64_t kMaxMs = (int64_t{1} << 40) * 1000;  // ~35,000 years
    int64_t ms = *n;
    const bool secs = word == "EX" || word == "EXAT";
    if (secs) {
        if (ms > kMaxMs / 1000) return std::unexpected(invalid);
        ms *= 1000;
    }
    if (word == "EXAT" || word == "PXAT") ms -= static_cast<int64_t>(unix_now_ms());
    if (ms > kMaxMs) return std::unexpected(invalid);
    return deadline_in_ms(ms);
}

bool is_time_word(std::string_view w) { return w == "EX" || w == "PX" || w == "EXAT" || w == "PXAT"; }

std::expected<SetOptions, RespValue> read_set_options(Args a, std::string_view name) {
    SetOptions o;
    bool timed = false;
    for (size_t i = 2; i < a.size(); ++i) {
        std::string u = upper(text_or_empty(a[i]));
        if (u == "NX" && !o.xx) {
            o.nx = true;
        } else if (u == "XX" && !o.nx) {
            o.xx = true;
        } else if (u == "GET") {
            o.get = true;
        } else if (u == "KEEPTTL" && !timed) {
            o.keep_ttl = timed = true;
        } else if (is_time_word(u) && !timed && i + 1 < a.size()) {
            timed = true;
            auto d = read_deadline(u, a[++i], name);
            if (!d) return std::unexpected(std::move(d.error()));
            o.deadline = *d;
        } else {
            return std::unexpected(syntax_error());
        }
    }
    return o;
}

// The write of SET under the key's stripe lock (held by the caller); false when NX or XX refuse.
bool set_locked(Keyspace& ks, ValueMap<StringValue>& map, std::string_view key, std::string_view value,
                const SetOptions& o, std::optional<Instant> deadline) {
    drop_if_due(ks, key);
    // One look-up: a key held is assigned in place, a new one built straight into the map.
    auto it = map.find(key);
    const bool present = it != map.end();
    if ((o.nx && present) || (o.xx && !present)) return false;
    if (deadline)
        ks.set_expiry(key, *deadline);
    else if (!o.keep_ttl || !present)
        ks.clear_expiry(key);
    if (present) it->second.assign(value);
    else map.emplace(key, value);
    return true;
}

}  // namespace

TAVMEM_HANDLER(cmd_set) {
    (void)extra;
    if (a.size() < 2) return wrong_args("set");
    auto o = read_set_options(a, "set");
    if (!o) return std::move(o.error());
    auto key = text(a[0]);
    if (!key) return invalid_key();
    auto value = bytes(a[1]);
    if (!value) return RespValue::err("invalid value");
    auto& g_ = ks.strings.of(*key);
    std::unique_lock lock(g_.mutex);
    // GET answers the value before the write, whether or not NX or XX let it happen.
    RespValue old = RespValue::nil();
    if (o->get && !drop_if_due(ks, *key))
        if (auto it = g_.map.find(*key); it != g_.map.end()) old = RespValue::bulk(it->second);
    bool stored = set_locked(ks, g_.map, *key, *value, *o, o->deadline);
    if (o->get) return old;
    return stored ? RespValue::ok() : RespValue::nil();
}

TAVMEM_HANDLER(cmd_setnx) {
    (void)extra;
    if (a.size() < 2) return wrong_args("setnx");
    auto key = text(a[0]);
    if (!key) return RespValue::integer_value(0);
    std::string_view value = bytes(a[1]).value_or("");
    auto& g_ = ks.strings.of(*key);
    std::unique_lock lock(g_.mutex);
    if (drop_if_due(ks, *key)) ks.clear_expiry(*key);
    if (g_.map.contains(*key)) return RespValue::integer_value(0);
    g_.map.emplace(*key, value);
    return RespValue::integer_value(1);
}

static RespValue setex_common(Keyspace& ks, Args a, bool millis, std::string_view name) {
    if (a.size() < 3) return wrong_args(name);
    auto key = text(a[0]);
    if (!key) return invalid_key();
    auto n = arg_i64(a[1]);
    if (!n) return RespValue::err(kNotInteger);
    // A time to live of 0 or less is refused, as Redis refuses it (nothing is stored).
    auto deadline = *n > 0 ? deadline_after(static_cast<uint64_t>(*n), millis) : std::nullopt;
    if (!deadline) return RespValue::err("invalid expire time in '" + std::string(name) + "' command");
    std::string_view value = bytes(a[2]).value_or("");
    auto& g_ = ks.strings.of(*key);
    std::unique_lock lock(g_.mutex);
    g_.map.insert_or_assign(*key, value);
    // Deadline set under the same lock, so no reader sees the new value without its deadline.
    ks.set_expiry(*key, *deadline);
    return RespValue::ok();
}

TAVMEM_HANDLER(cmd_setex) {
    (void)extra;
    return setex_common(ks, a, false, "setex");
}
TAVMEM_HANDLER(cmd_psetex) {
    (void)extra;
    return setex_common(ks, a, true, "psetex");
}

TAVMEM_HANDLER(cmd_getset) {
    (void)extra;
    if (a.size() < 2) return wrong_args("getset");
    // A key that is not text reads as absent, and nothing is stored for it.
    auto key = text(a[0]);
    if (!key) return RespValue::nil();
    auto value = bytes(a[1]);
    const SetOptions o;
    std::optional<Instant> deadline;
    bool write = value.has_value();
    // Read and write in one critical section: no other write can fall between them.
    auto& g_ = ks.strings.of(*key);
    std::unique_lock lock(g_.mutex);
    RespValue old = RespValue::nil();
    if (!drop_if_due(ks, *key)) {
        if (auto it = g_.map.find(*key); it != g_.map.end()) old = RespValue::bulk(it->second);
    }
    if (write) set_locked(ks, g_.map, *key, *value, o, deadline);
    return old;
}

TAVMEM_HANDLER(cmd_getdel) {
    (void)extra;
    if (a.size() < 1) return wrong_args("getdel");
    auto key = text(a[0]);
    if (!key) return wrong_args("getdel");
    auto& g_ = ks.strings.of(*key);
    std::unique_lock lock(g_.mutex);
    auto d = ks.expiry_of(*key);
    bool due = d && deadline_now() >= *d;
    auto node = g_.map.extract(std::string(*key));
    lock.unlock();
    ks.clear_expiry(*key);
    if (node.empty() || due) return RespValue::nil();
    return RespValue::bulk(node.mapped());
}

// GETEX key [EX s | PX ms | EXAT unix-s | PXAT unix-ms | PERSIST]: one option at most, as in Redis.
TAVMEM_HANDLER(cmd_getex) {
    (void)extra;
    if (a.size() < 1) return RespValue::err("wrong number of arguments");
    auto key = text(a[0]);
    if (!key) return RespValue::err("wrong number of arguments");
    if (auto d = ks.expiry_of(*key); d && deadline_now() >= *d) return RespValue::nil();
    std::string value;
    {
        auto& g_ = ks.strings.of(*key);
        std::shared_lock lock(g_.mutex);
        auto it = g_.map.find(*key);
        // As in Redis, an absent key answers nil before its options are read.
        if (it == g_.map.end()) return RespValue::nil();
        value = it->second;
    }
    std::optional<Instant> dl;
    bool persist = false;
    if (a.size() >= 2) {
        std::string u = upper(text_or_empty(a[1]));
        if (u == "PERSIST" && a.size() == 2) {
            persist = true;
        } else if (is_time_word(u) && a.size() == 3) {
            auto d = read_deadline(u, a[2], "getex");
            if (!d) return std::move(d.error());
            dl = *d;
        } else {
            return syntax_error();
        }
    }
    if (persist) ks.clear_expiry(*key);
    if (dl) ks.set_expiry(*key, *dl);
    return RespValue::bulk(value);
}

TAVMEM_HANDLER(cmd_mget) {
    (void)extra;
    std::vector<RespValue> out;
    out.reserve(a.size());
    auto now = deadline_now();
    std::vector<std::string_view> keys;
    for (const auto& arg : a)
        if (auto k = text(arg)) keys.push_back(*k);
    auto locks = share_stripes(ks.strings, keys);
    for (const auto& arg : a) {
        auto key = text(arg);
        const auto& m = ks.strings.of(key.value_or(std::string_view())).map;
        auto it = key ? m.find(*key) : m.end();
        if (it == m.end()) {
            out.push_back(RespValue::nil());
            continue;
        }
        auto d = ks.expiry_of(*key);
        out.push_back(d && reached(*d, now) ? RespValue::nil() : RespValue::bulk(it->second));
    }
    return RespValue::array_of(std::move(out));
}

TAVMEM_HANDLER(cmd_mset) {
    (void)extra;
    if (a.size() < 2 || a.size() % 2 != 0) return wrong_args("mset");
    using Hold = StripeHold<ValueMap<StringValue>, false>;
    // Each key hashed once, for its stripe and its look-ups: in mirroring mode by the command's
    // mirror hold, which names every key (the handler does not run again on this thread before
    // it returns, so the thread's room for the keys is free).
    struct Key {
        std::string_view name;
        size_t hash;
    };
    static thread_local std::vector<Key> keys;
    keys.clear();
    const MirrorWriteHold* hold = ks.mirror ? mirror_open_hold() : nullptr;
    const auto named = hold ? hold->named_keys() : std::span<const MirrorWriteHold::NamedKey>();
    uint64_t stripes = 0;
    for (size_t i = 0; i + 1 < a.size(); i += 2) {
        // A key the hold names by these very bytes was found to be text when the hold was made.
        const size_t nth = i / 2;
        const std::string_view arg = a[i].str;
        if (nth < named.size() && named[nth].data == arg.data() && named[nth].size == arg.size()) {
            keys.push_back({arg, named[nth].hash});
            stripes |= Hold::bit_of_hashed(named[nth].hash);
        } else if (auto k = text(a[i])) {
            const size_t h = KeyHash{}(*k);
            keys.push_back({*k, h});
            stripes |= Hold::bit_of_hashed(h);
        }
    }
    // Every stripe the keys fall in, held together: no reader sees half of an MSET.
    Hold locks(ks.strings, stripes);
    // The keys' look-ups, asked for ahead (see KeyTable::prefetch_run): random keys of a large
    // keyspace each miss the cache two or three times.
    for (const Key& k : keys) ks.strings.of_hashed(k.hash).map.prefetch_run(k.hash);
    for (const Key& k : keys) ks.strings.of_hashed(k.hash).map.prefetch_entry(k.hash);
    size_t nth = 0;
    for (size_t i = 0; i + 1 < a.size(); i += 2) {
        if (nth == keys.size() || keys[nth].name.data() != a[i].str.data()) continue;  // not text
        const Key& k = keys[nth++];
        auto value = bytes(a[i + 1]);
        if (!value) continue;
        ks.clear_expiry(k.name);
        // Looked up by the request's bytes: a key already held is assigned without a copy of
        // its name, and a new one is built once, straight into the map's own key.
        auto& map = ks.strings.of_hashed(k.hash).map;
        auto it = map.find_hashed(k.name, k.hash);
        if (it != map.end()) it->second.assign(*value);
        else map.emplace(InlineKey(k.name), *value);
        mirror_string_set(k.name, *value);
    }
    return RespValue::ok();
}

TAVMEM_HANDLER(cmd_append) {
    (void)extra;
    if (a.size() < 2) return wrong_args("append");
    auto key = text(a[0]);
    if (!key) return invalid_key();
    auto value = bytes(a[1]);
    if (!value) return RespValue::err("invalid value");
    auto& g_ = ks.strings.of(*key);
    std::unique_lock lock(g_.mutex);
    if (drop_if_due(ks, *key)) ks.clear_expiry(*key);
    auto it = g_.map.find(*key);
    const size_t had = it == g_.map.end() ? 0 : it->second.size();
    if (had + value->size() > kMaxStringBytes) return too_large();
    if (!value_fits(ks, *key, had + value->size())) return too_large_to_mirror();
    StringValue& s = it == g_.map.end() ? g_.map[*key] : it->second;
    s += *value;
    return RespValue::integer_value(static_cast<int64_t>(s.size()));
}

TAVMEM_HANDLER(cmd_strlen) {
    (void)extra;
    if (a.size() < 1) return wrong_args("strlen");
    auto key = text(a[0]);
    if (!key) return RespValue::integer_value(0);
    auto& g_ = ks.strings.of(*key);
    std::shared_lock lock(g_.mutex);
    auto it = g_.map.find(*key);
    if (it == g_.map.end()) return RespValue::integer_value(0);
    auto d = ks.expiry_of(*key);
    if (d && reached(*d, deadline_now())) return RespValue::integer_value(0);
    return RespValue::integer_value(static_cast<int64_t>(it->second.size()));
}

TAVMEM_HANDLER(cmd_getrange) {
    (void)extra;
    if (a.size() < 3) return wrong_args("getrange");
    auto key = text(a[0]);
    auto start = arg_i64(a[1]), end = arg_i64(a[2]);
    if (!start || !end) return RespValue::err(kNotInteger);
    if (!key) return RespValue::bulk("");
    auto& g_ = ks.strings.of(*key);
    std::shared_lock lock(g_.mutex);
    auto it = g_.map.find(*key);
    if (it == g_.map.end()) return RespValue::bulk("");
    std::string_view s = it->second;
    int64_t n = static_cast<int64_t>(s.size());
    // As Redis 7.0 reads them: both negative with the start after the end is empty; otherwise
    // each negative index counts from the end and then stops at the first byte.
    if (*start < 0 && *end < 0 && *start > *end) return RespValue::bulk("");
    int64_t b = std::max<int64_t>(0, *start < 0 ? n + *start : *start);
    int64_t e = std::min(std::max<int64_t>(0, *end < 0 ? n + *end : *end), n - 1);
    if (n == 0 || b > e) return RespValue::bulk("");
    return RespValue::bulk(std::string_view(s).substr(static_cast<size_t>(b), static_cast<size_t>(e - b + 1)));
}

TAVMEM_HANDLER(cmd_setrange) {
    (void)extra;
    if (a.size() < 3) return wrong_args("setrange");
    auto key = text(a[0]);
    if (!key) return invalid_key();
    auto off = arg_i64(a[1]);
    if (!off || *off < 0) return RespValue::err(kNotInteger);
    auto value = bytes(a[2]);
    if (!value) return RespValue::err("invalid value");
    if (static_cast<uint64_t>(*off) + value->size() > kMaxStringBytes) return too_large();
    auto& g_ = ks.strings.of(*key);
    std::unique_lock lock(g_.mutex);
    if (drop_if_due(ks, *key)) ks.clear_expiry(*key);
    auto it = g_.map.find(*key);
    if (value->empty()) return RespValue::integer_value(it == g_.map.end() ? 0 : static_cast<int64_t>(it->second.size()));
    size_t o = static_cast<size_t>(*off);
    const size_t had = it == g_.map.end() ? 0 : it->second.size();
    if (!value_fits(ks, *key, std::max(had, o + value->size()))) return too_large_to_mirror();
    StringValue& s = g_.map[*key];
    if (s.size() < o + value->size()) s.resize(o + value->size(), '\0');
    s.replace(o, value->size(), *value);
    return RespValue::integer_value(static_cast<int64_t>(s.size()));
}

static RespValue incr_by(Keyspace& ks, std::string_view key, int64_t delta, bool subtract) {
    auto& g_ = ks.strings.of(key);
    std::unique_lock lock(g_.mutex);
    if (drop_if_due(ks, key)) ks.clear_expiry(key);
    auto it = g_.map.find(key);
    int64_t cur = 0;
    if (it != g_.map.end()) {
        auto v = parse_i64(it->second);
        if (!v) return RespValue::err(kNotInteger);
        cur = *v;
    }
    int64_t next;
    bool overflow = subtract ? __builtin_sub_overflow(cur, delta, &next) : __builtin_add_overflow(cur, delta, &next);
    if (overflow) return RespValue::err("increment or decrement would overflow");
    std::string t = std::to_string(next);
    if (it != g_.map.end())
        it->second = std::move(t);
    else
        g_.map.emplace(key, std::move(t));
    return RespValue::integer_value(next);
}

TAVMEM_HANDLER(cmd_incr) {
    if (a.size() < 1) return wrong_args("incr");
    auto key = text(a[0]);
    if (!key) return invalid_key();
    return incr_by(ks, *key, extra, false);
}

TAVMEM_HANDLER(cmd_incrby) {
    (void)extra;
    if (a.size() < 2) return wrong_args("incrby");
    auto d = arg_i64(a[1]);
    if (!d) return RespValue::err(kNotInteger);
    auto key = text(a[0]);
    if (!key) return invalid_key();
    return incr_by(ks, *key, *d, false);
}

TAVMEM_HANDLER(cmd_decrby) {
    (void)extra;
    if (a.size() < 2) return wrong_args("decrby");
    auto d = arg_i64(a[1]);
    if (!d) return RespValue::err(kNotInteger);
    if (*d == INT64_MIN) return RespValue::err("decrement would overflow");
    auto key = text(a[0]);
    if (!key) return invalid_key();
    return incr_by(ks, *key, *d, true);
}

TAVMEM_HANDLER(cmd_incrbyfloat) {
    (void)extra;
    if (a.size() < 2) return wrong_args("incrbyfloat");
    auto key = text(a[0]);
    if (!key) return invalid_key();
    auto inc = arg_float(a[1]);
    if (!inc) return RespValue::err(kNotFloat);
    auto& g_ = ks.strings.of(*key);
    std::unique_lock lock(g_.mutex);
    if (drop_if_due(ks, *key)) ks.clear_expiry(*key);
    double cur = 0;
    auto it = g_.map.find(*key);
    if (it != g_.map.end()) {
        auto v = parse_float(it->second);
        if (!v) return RespValue::err(kNotFloat);
        cur = *v;
    }
    double next = cur + *inc;
    if (!std::isfinite(next)) return RespValue::err("increment would produce NaN or Infinity");
    std::string t = format_float_plain(next);
    g_.map.insert_or_assign(*key, t);
    return RespValue::bulk(t);
}

TAVMEM_HANDLER(cmd_decrbyfloat) {
    (void)extra;
    if (a.size() < 2) return wrong_args("decrbyfloatge");
    std::string key(text_or_empty(a[0]));
    auto dec = arg_float(a[1]);
    if (!dec) return RespValue::err(kNotFloat);
    auto& g_ = ks.strings.of(key);
    std::unique_lock lock(g_.mutex);
    auto it = g_.map.find(key);
    if (it == g_.map.end()) return RespValue::nil();
    if (auto d = ks.expiry_of(key); d && reached(*d, deadline_now())) return RespValue::nil();
    auto cur = parse_float(it->second);
    if (!cur) return RespValue::err(kNotFloat);
    if (*cur < *dec) return RespValue::nil();
    it->second = format_score(*cur - *dec);
    return RespValue::bulk(it->second);
}

TAVMEM_HANDLER(cmd_setbit) {
    (void)extra;
    if (a.size() < 3) return RespValue::err("wrong number of arguments");
    auto key = text(a[0]);
    if (!key) return invalid_key();
    auto off = bit_offset(a[1]);
    if (!off) return RespValue::err(kBadBitOffset);
    auto bit_value = arg_u64(a[2]);
    bool set = bit_value && *bit_value <= 255 && *bit_value != 0;
    auto& g_ = ks.strings.of(*key);
    std::unique_lock lock(g_.mutex);
    if (drop_if_due(ks, *key)) ks.clear_expiry(*key);
    size_t byte = static_cast<size_t>(*off / 8);
    auto it = g_.map.find(*key);
    const size_t had = it == g_.map.end() ? 0 : it->second.size();
    if (!value_fits(ks, *key, std::max(had, byte + 1))) return too_large_to_mirror();
    StringValue& s = g_.map[*key];
    int shift = 7 - static_cast<int>(*off % 8);
    if (s.size() <= byte) s.resize(byte + 1, '\0');
    unsigned char c = static_cast<unsigned char>(s[byte]);
    int old = (c >> shift) & 1;
    c = set ? static_cast<unsigned char>(c | (1 << shift)) : static_cast<unsigned char>(c & ~(1 << shift));
    s[byte] = static_cast<char>(c);
    return RespValue::integer_value(old);
}

TAVMEM_HANDLER(cmd_getbit) {
    (void)extra;
    if (a.size() < 2) return RespValue::err("wrong number of arguments");
    auto key = text(a[0]);
    uint64_t off = arg_u64(a[1]).value_or(0);
    auto& g_ = ks.strings.of(key.value_or(""));
    std::shared_lock lock(g_.mutex);
    auto it = g_.map.find(key.value_or(""));
    if (it == g_.map.end() || it->second.size() <= off / 8) return RespValue::integer_value(0);
    if (auto d = ks.expiry_of(it->first); d && reached(*d, deadline_now())) return RespValue::integer_value(0);
    unsigned char c = static_cast<unsigned char>(it->second[static_cast<size_t>(off / 8)]);
    return RespValue::integer_value((c >> (7 - static_cast<int>(off % 8))) & 1);
}

TAVMEM_HANDLER(cmd_bitcount) {
    (void)extra;
    if (a.empty()) return wrong_args("bitcount");
    // BITCOUNT key [start end [BYTE]]: byte ranges only; BIT ranges are refused, not counted as bytes.
    std::optional<int64_t> sb, se;
    std::string key(text_or_empty(a[0]));
    auto& g_ = ks.strings.of(key);
    std::shared_lock lock(g_.mutex);
    auto it = g_.map.find(key);
    // As in Redis, an absent key counts 0 bits whatever its other arguments are.
    if (it == g_.map.end()) return RespValue::integer_value(0);
    if (auto d = ks.expiry_of(key); d && reached(*d, deadline_now())) return RespValue::integer_value(0);
    if (a.size() == 2 || a.size() > 4) return syntax_error();
    if (a.size() >= 3) {
        sb = arg_i64(a[1]);
        se = arg_i64(a[2]);
        if (!sb || !se) return RespValue::err(kNotInteger);
        if (a.size() == 4 && !iequals(text_or_empty(a[3]), "BYTE")) return syntax_error();
    }
    std::string_view s = it->second;
    int64_t n = static_cast<int64_t>(s.size());
    int64_t b = 0, e = n - 1;
    if (sb && se) {
        // Read as GETRANGE reads its indices.
        if (*sb < 0 && *se < 0 && *sb > *se) return RespValue::integer_value(0);
        b = std::max<int64_t>(0, *sb < 0 ? n + *sb : *sb);
        e = std::min(std::max<int64_t>(0, *se < 0 ? n + *se : *se), n - 1);
    }
    int64_t count = 0;
    for (int64_t i = b; i <= e && i < n; ++i) count += __builtin_popcount(static_cast<unsigned char>(s[static_cast<size_t>(i)]));
    return RespValue::integer_value(count);
}

}  // namespace tavri::tavmem
