// Key commands over every kind: KEYS, SCAN and the per-value scans, TYPE, EXISTS, DEL, RENAME,
// COPY and the expiry commands.
#include <re2/re2.h>

#include <algorithm>
#include <mutex>

#include "server/src/tavmem/command.h"

namespace tavri::tavmem {

namespace {

std::unique_ptr<RE2> compile_glob(std::string_view pattern) {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_dot_nl(true);
    auto re = std::make_unique<RE2>(glob_to_regex(pattern), o);
    if (!re->ok()) return nullptr;
    return re;
}

// Position of a key in the scan order: a hash of its text, never 0 (0 is the start cursor).
uint64_t scan_hash(std::string_view key) { return siphash13(0x7461766d656d, 0x7363616e, key) | 1; }

// One scan page over `items` in (hash, item) order, starting at cursor; a cursor names a hash, so
// deleting items never moves the position of the others. Returns the next cursor (0 at the end).
template <typename Emit>
uint64_t scan_page(std::vector<std::pair<uint64_t, std::string>>& items, uint64_t cursor, uint64_t count, Emit&& emit) {
    std::sort(items.begin(), items.end());
    auto it = std::lower_bound(items.begin(), items.end(), std::make_pair(cursor, std::string()));
    uint64_t taken = 0;
    while (it != items.end()) {
        if (taken >= count) {
            // Never split items of one hash between pages: the cursor could not tell them apart.
            if (it != items.begin() && std::prev(it)->first == it->first) {
                emit(it->second);
                ++it;
                continue;
            }
            return it->first;
        }
        emit(it->second);
        ++taken;
        ++it;
    }
    return 0;
}

struct ScanOptions {
    uint64_t count = 10;
    std::unique_ptr<RE2> match;
    bool bad_pattern = false;
};

// COUNT and MATCH pairs from `from`; an unusable value keeps the previous one, other names are
// passed over.
ScanOptions scan_options(Args a, size_t from) {
    ScanOptions o;
    std::string pattern = "*";
    for (size_t i = from; i + 1 < a.size(); i += 2) {
        std::string w = upper(text_or_empty(a[i]));
        if (w == "COUNT") {
            if (auto n = arg_u64(a[i + 1])) o.count = *n;
        } else if (w == "MATCH") {
            if (auto t = text(a[i + 1])) pattern = std::string(*t);
        }
    }
    if (o.count == 0) o.count = 1;
    o.match = compile_glob(pattern);
    o.bad_pattern = !o.match;
    return o;
}

std::optional<std::string_view> type_name(Keyspace& ks, std::string_view key) {
    auto in = [&](auto& s) {
        auto& g = s.of(key);
        std::shared_lock l(g.mutex);
        return g.map.contains(key);
    };
    if (in(ks.strings)) return "string";
    if (in(ks.hashes)) return "hash";
    if (in(ks.lists)) return "list";
    if (in(ks.sets)) return "set";
    if (in(ks.zsets)) return "zset";
    return std::nullopt;
}

}  // namespace

TAVMEM_HANDLER(cmd_keys) {
    (void)extra;
    std::string_view pattern = a.empty() ? std::string_view("*") : text(a[0]).value_or("*");
    auto re = compile_glob(pattern);
    if (!re) return RespValue::array_of({});
    std::vector<RespValue> out;
    for (auto& k : ks.live_keys())
        if (RE2::FullMatch(k, *re)) out.push_back(RespValue::bulk(k));
    return RespValue::array_of(std::move(out));
}

TAVMEM_HANDLER(cmd_scan) {
    (void)extra;
    uint64_t cursor = a.empty() ? 0 : arg_u64(a[0]).value_or(0);
    ScanOptions o = scan_options(a, 1);
    if (o.bad_pattern) return RespValue::array_of({RespValue::bulk("0"), RespValue::array_of({})});
    std::vector<std::pair<uint64_t, std::string>> items;
    for (auto& k : ks.live_keys()) items.emplace_back(scan_hash(k), std::move(k));
    std::vector<RespValue> keys;
    uint64_t next = scan_page(items, cursor, o.count, [&](const std::string& k) {
        if (RE2::FullMatch(k, *o.match)) keys.push_back(RespValue::bulk(k));
    });
    return RespValue::array_of({RespValue::bulk(std::to_string(next)), RespValue::array_of(std::move(keys))});
}

TAVMEM_HANDLER(cmd_kscan) {
    auto key = a.empty() ? std::optional<std::string_view>("") : text(a[0]);
    if (!key) key = "";
    uint64_t cursor = a.size() < 2 ? 0 : arg_u64(a[1]).value_or(0);
    ScanOptions o = scan_options(a, 2);
    if (o.bad_pattern) return RespValue::array_of({RespValue::bulk("0"), RespValue::array_of({})});
    std::vector<std::pair<uint64_t, std::string>> items;
    Hash values;  // field or member -> the text that follows it in the reply
    if (extra == 'h') {
        auto& g_ = ks.hashes.of(*key);
        std::shared_lock l(g_.mutex);
        if (auto it = g_.map.find(*key); it != g_.map.end()) values = it->second;
    } else if (extra == 's') {
        auto& g_ = ks.sets.of(*key);
        std::shared_lock l(g_.mutex);
        if (auto it = g_.map.find(*key); it != g_.map.end())
            for (const auto& m : it->second) values.emplace(m, std::string());
    } else {
        auto& g_ = ks.zsets.of(*key);
        std::shared_lock l(g_.mutex);
        if (auto it = g_.map.find(*key); it != g_.map.end())
            for (const auto& [m, s] : it->second.scores) values.emplace(m, format_score(s));
    }
    for (const auto& [f, v] : values) items.emplace_back(scan_hash(f), f);
    std::vector<RespValue> out;
    uint64_t next = scan_page(items, cursor, o.count, [&](const std::string& f) {
        if (!RE2::FullMatch(f, *o.match)) return;
        out.push_back(RespValue::bulk(f));
        if (extra != 's') out.push_back(RespValue::bulk(values[f]));
    });
    return RespValue::array_of({RespValue::bulk(std::to_string(next)), RespValue::array_of(std::move(out))});
}

TAVMEM_HANDLER(cmd_type) {
    (void)extra;
    if (a.empty()) return wrong_args("type");
    std::string_view key = text_or_empty(a[0]);
    if (!ks.exists_live(key)) return RespValue::simple("none");
    auto t = type_name(ks, key);
    return RespValue::simple(std::string(t.value_or("none")));
}

TAVMEM_HANDLER(cmd_exists) {
    (void)extra;
    int64_t n = 0;
    for (const auto& arg : a)
        if (auto k = text(arg); k && ks.exists_live(*k)) ++n;
    return RespValue::integer_value(n);
}

TAVMEM_HANDLER(cmd_del) {
    (void)extra;
    int64_t n = 0;
    {
        // The keys' stripes of every kind, kinds in order and stripes ascending within a kind:
        // the keys go together, as one step.
        std::vector<std::string_view> keys;
        for (const auto& arg : a)
            if (auto k = text(arg)) keys.push_back(*k);
        auto l1 = lock_stripes(ks.strings, keys);
        auto l2 = lock_stripes(ks.hashes, keys);
        auto l3 = lock_stripes(ks.lists, keys);
        auto l4 = lock_stripes(ks.sets, keys);
        auto l5 = lock_stripes(ks.zsets, keys);
        for (std::string_view k : keys) {
            bool removed = ks.strings.of(k).map.erase(std::string(k)) > 0;
            removed |= ks.hashes.of(k).map.erase(std::string(k)) > 0;
            removed |= ks.lists.of(k).map.erase(std::string(k)) > 0;
            removed |= ks.sets.of(k).map.erase(std::string(k)) > 0;
            removed |= ks.zsets.of(k).map.erase(std::string(k)) > 0;
            if (removed) ++n;
        }
    }
    for (const auto& arg : a)
        if (auto k = text(arg)) ks.clear_expiry(*k);
    return RespValue::integer_value(n);
}

namespace {

// Moves (or copies) the value of the first kind, in kind order, that holds `from` onto `to`,
// replacing `to`'s value of that kind; false when no kind holds `from`.
bool transfer_first(Keyspace& ks, std::string_view from, std::string_view to, bool move) {
    auto one = [&](auto& s) {
        auto locks = lock_stripes(s, std::array{from, to});
        auto& src = s.of(from).map;
        auto it = src.find(from);
        if (it == src.end()) return false;
        auto value = move ? std::move(it->second) : it->second;
        if (move) src.erase(it);
        s.of(to).map.insert_or_assign(std::string(to), std::move(value));
        return true;
    };
    return one(ks.strings) || one(ks.hashes) || one(ks.lists) || one(ks.sets) || one(ks.zsets);
}

}  // namespace

TAVMEM_HANDLER(cmd_rename) {
    (void)extra;
    if (a.size() < 2) return wrong_args("rename");
    auto from = text(a[0]);
    auto to = text(a[1]);
    if (!from || !to) return invalid_key();
    if (!ks.exists_live(*from)) return RespValue::err("no such key");
    if (*from == *to) return RespValue::ok();
    ks.delete_key(*to);
    transfer_first(ks, *from, *to, true);
    if (auto deadline = ks.expiry_of(*from)) {
        ks.clear_expiry(*from);
        ks.set_expiry(*to, *deadline);
    }
    return RespValue::ok();
}

TAVMEM_HANDLER(cmd_copy) {
    (void)extra;
    if (a.size() < 2) return wrong_args("copy");
    std::string from(text_or_empty(a[0]));
    std::string to(text_or_empty(a[1]));
    bool replace = a.size() > 2 && iequals(text_or_empty(a[2]), "REPLACE");
    if (!replace && ks.exists_live(to)) return RespValue::integer_value(0);
    // A source whose deadline has passed counts as absent.
    if (auto d = ks.expiry_of(from); d && reached(*d, Clock::now())) return RespValue::integer_value(0);
    if (from == to) return RespValue::integer_value(ks.held(from) ? 1 : 0);
    // Only the destination's value of the source's kind is replaced; its deadline stays.
    return RespValue::integer_value(transfer_first(ks, from, to, false) ? 1 : 0);
}

TAVMEM_HANDLER(cmd_expire) {
    static constexpr const char* kNames[] = {"expire", "pexpire", "expireat", "pexpireat"};
    if (a.size() < 2) return wrong_args(kNames[extra]);
    auto key = text(a[0]);
    if (!key) return RespValue::integer_value(0);
    auto amount = arg_u64(a[1]);
    if (!amount) return RespValue::err(kNotInteger);
    if (!ks.exists_live(*key)) return RespValue::integer_value(0);
    bool millis = extra == 1 || extra == 3;
    uint64_t left = *amount;
    if (extra >= 2) {
        auto d = std::chrono::system_clock::now().time_since_epoch();
        int64_t now = millis ? std::chrono::duration_cast<std::chrono::milliseconds>(d).count()
                             : std::chrono::duration_cast<std::chrono::seconds>(d).count();
        uint64_t nowu = now < 0 ? 0 : static_cast<uint64_t>(now);
        if (*amount <= nowu) {
            ks.delete_key(*key);
            return RespValue::integer_value(1);
        }
        left = *amount - nowu;
    }
    if ((millis ? left / 1000 : left) > (1ULL << 40)) return RespValue::err("invalid expire time in '" + std::string(kNames[extra]) + "' command");
    Instant dl = millis ? Clock::now() + std::chrono::milliseconds(left) : Clock::now() + std::chrono::seconds(left);
    ks.set_expiry(*key, dl);
    return RespValue::integer_value(1);
}

TAVMEM_HANDLER(cmd_persist) {
    (void)extra;
    if (a.empty()) return wrong_args("persist");
    auto key = text(a[0]);
    if (!key || !ks.exists_live(*key)) return RespValue::integer_value(0);
    return RespValue::integer_value(ks.clear_expiry(*key) ? 1 : 0);
}

TAVMEM_HANDLER(cmd_ttl) {
    if (a.empty()) return wrong_args(extra ? "pttl" : "ttl");
    auto key = text(a[0]);
    if (!key || !ks.exists_live(*key)) return RespValue::integer_value(-2);
    auto d = ks.expiry_of(*key);
    if (!d) return RespValue::integer_value(-1);
    Instant now = Clock::now();
    if (reached(*d, now)) return RespValue::integer_value(-2);
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d - now).count();
    if (extra) return RespValue::integer_value(ms);
    return RespValue::integer_value(ms / 1000 + (ms % 1000 ? 1 : 0));
}

}  // namespace tavri::tavmem
