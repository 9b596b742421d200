// Key commands over every kind: KEYS, SCAN and the per-value scans, TYPE, EXISTS, DEL, RENAME,
// COPY and the expiry commands.
#include <re2/re2.h>

#include <algorithm>
#include <expected>
#include <mutex>

#include "server/src/tavmem/command.h"

namespace tavri::tavmem {

namespace {


struct ScanOptions {
    uint64_t count = 10;
    std::shared_ptr<const RE2> match;
    bool bad_pattern = false;
    std::optional<std::string> type;  // SCAN's TYPE filter, lower case
};

// MATCH pattern, COUNT n and (with `type_ok`, SCAN only) TYPE name from `from` on, as Redis
// reads them: any other word, or a word without its value, is "syntax error"; a COUNT that is
// not a number is refused, one below 1 is "syntax error".
std::expected<ScanOptions, RespValue> scan_options(Args a, size_t from, bool type_ok) {
    ScanOptions o;
    std::string pattern = "*";
    for (size_t i = from; i < a.size(); i += 2) {
        std::string w = upper(text_or_empty(a[i]));
        if (i + 1 >= a.size()) return std::unexpected(syntax_error());
        if (w == "COUNT") {
            auto n = arg_i64(a[i + 1]);
            if (!n) return std::unexpected(RespValue::err(kNotInteger));
            if (*n < 1) return std::unexpected(syntax_error());
            o.count = static_cast<uint64_t>(*n);
        } else if (w == "MATCH") {
            auto t = text(a[i + 1]);
            if (!t) return std::unexpected(syntax_error());
            pattern = std::string(*t);
        } else if (w == "TYPE" && type_ok) {
            std::string t(text_or_empty(a[i + 1]));
            for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            o.type = std::move(t);
        } else {
            return std::unexpected(syntax_error());
        }
    }
    o.match = compile_glob(pattern);
    o.bad_pattern = !o.match;
    return o;
}

// The cursor argument: a decimal below 2^64, else Redis's "invalid cursor".
std::optional<uint64_t> scan_cursor(const RespValue& v) { return arg_u64(v); }

// Whether `key` holds a value of the kind named as TYPE names it. Kinds are independent per key,
// so a key may match several.
bool holds_kind(Keyspace& ks, std::string_view key, std::string_view kind) {
    auto in = [&](auto& s) {
        auto& g = s.of(key);
        std::shared_lock l(g.mutex);
        return g.map.contains(key);
    };
    if (kind == "string") return in(ks.strings);
    if (kind == "hash") return in(ks.hashes);
    if (kind == "list") return in(ks.lists);
    if (kind == "set") return in(ks.sets);
    if (kind == "zset") return in(ks.zsets);
    return false;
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

namespace {

// SCAN walks the slots of the value maps: kind by kind (strings, hashes, lists, sets, zsets),
// stripe by stripe, slot by slot. Its cursor (below 2^52, so exact in a client that keeps
// numbers as doubles) names the next slot and carries a tag of the table's layout it was read
// under. A table never moves a key between slots unless it rehashes, and every rehash changes the
// tag; a page that finds another tag than its cursor's walks that stripe again from its first
// slot. So every key present for the whole scan is returned at least once, a page costs what it
// visits, and a key is returned twice only after its stripe was rehashed.
constexpr uint64_t kScanUnits = 5 * 64;
constexpr unsigned kTagBits = 16, kBucketBits = 27;

struct ScanPosition {
    uint64_t unit = 0;    // kind * 64 + stripe
    uint64_t bucket = 0;
    uint64_t tag = 0;     // 0: the stripe has not been started
};

uint64_t layout_tag_of(uint32_t rehashes) { return rehashes % 65521 + 1; }

ScanPosition decode_cursor(uint64_t c) {
    ScanPosition p;
    p.tag = c & ((uint64_t{1} << kTagBits) - 1);
    p.bucket = (c >> kTagBits) & ((uint64_t{1} << kBucketBits) - 1);
    p.unit = c >> (kTagBits + kBucketBits);
    return p;
}

uint64_t encode_cursor(const ScanPosition& p) {
    return (p.unit << (kTagBits + kBucketBits)) | (p.bucket << kTagBits) | p.tag;
}

template <typename K>
std::string_view key_text(const K& k) {
    if constexpr (std::is_same_v<K, std::string>) return k;
    else return k.view();
}

// Walks one stripe's slots from `at`, adding their keys to `out`, until `want` keys or `budget`
// slots; returns true when the stripe is done, else leaves `at` at the next slot.
template <typename M>
bool walk_stripe(const Guarded<M>& g, ScanPosition& at, size_t want, size_t& budget, std::vector<std::string>& out) {
    std::shared_lock lock(g.mutex);
    const auto& map = g.map;
    size_t count = map.capacity();
    uint64_t tag = layout_tag_of(map.rehashes());
    if (at.tag != tag) at.bucket = 0;  // not started, or rehashed since: from the first slot
    at.tag = tag;
    if (map.empty()) return true;
    for (; at.bucket < count; ++at.bucket) {
        if (out.size() >= want || budget == 0) return false;
        --budget;
        map.visit_slot(at.bucket, [&](const auto& entry) { out.emplace_back(key_text(entry.first)); });
    }
    return true;
}

}  // namespace

TAVMEM_HANDLER(cmd_scan) {
    (void)extra;
    if (a.empty()) return wrong_args("scan");
    auto cursor = scan_cursor(a[0]);
    if (!cursor) return RespValue::err("invalid cursor");
    auto o = scan_options(a, 1, true);
    if (!o) return std::move(o.error());
    if (o->bad_pattern) return RespValue::array_of({RespValue::bulk("0"), RespValue::array_of({})});
    static constexpr std::string_view kKinds[] = {"string", "hash", "list", "set", "zset"};
    ScanPosition at = decode_cursor(*cursor);
    std::vector<std::string> found;
    std::vector<RespValue> keys;
    size_t want = static_cast<size_t>(std::min<uint64_t>(o->count, 1u << 20));
    // As Redis: COUNT keys, or ten times as many buckets visited when they are sparse.
    size_t budget = want * 10;
    while (at.unit < kScanUnits && found.size() < want && budget > 0) {
        size_t kind = at.unit / 64, stripe = at.unit % 64;
        bool done = true;
        if (!o->type || *o->type == kKinds[kind]) {
            switch (kind) {
                case 0: done = walk_stripe(ks.strings.parts[stripe], at, want, budget, found); break;
                case 1: done = walk_stripe(ks.hashes.parts[stripe], at, want, budget, found); break;
                case 2: done = walk_stripe(ks.lists.parts[stripe], at, want, budget, found); break;
                case 3: done = walk_stripe(ks.sets.parts[stripe], at, want, budget, found); break;
                default: done = walk_stripe(ks.zsets.parts[stripe], at, want, budget, found); break;
            }
        }
        // A key held in several kinds is given once, by the first kind that holds it.
        for (const auto& k : found) {
            if (kind >= 1 && holds_kind(ks, k, "string")) continue;
            if (kind >= 2 && holds_kind(ks, k, "hash")) continue;
            if (kind >= 3 && holds_kind(ks, k, "list")) continue;
            if (kind >= 4 && holds_kind(ks, k, "set")) continue;
            if (ks.any_deadline() && !ks.exists_live(k)) continue;
            if (!RE2::FullMatch(k, *o->match)) continue;
            keys.push_back(RespValue::bulk(k));
        }
        want -= std::min(want, found.size());
        found.clear();
        if (!done) break;
        at = ScanPosition{at.unit + 1, 0, 0};
    }
    uint64_t next = at.unit >= kScanUnits ? 0 : encode_cursor(at);
    return RespValue::array_of({RespValue::bulk(std::to_string(next)), RespValue::array_of(std::move(keys))});
}

namespace {

// HSCAN, SSCAN and ZSCAN walk the value's own table in place, so a page costs about COUNT
// entries whatever the value's size. The cursor (below 2^52, exact as a double) names the next
// slot or bucket and carries a tag of the table's layout it was read under: entries keep their
// place until the table is rebuilt (it grows, shrinks, or drops its deleted marks), so while the
// tag holds, a page resumes exactly where the last one stopped; a page that finds another layout
// walks the table again from its start. So every entry present for the whole scan is returned at
// least once, and one is returned twice only after its table was rebuilt. A small table (16
// slots at most) is given whole, as one page.
constexpr unsigned kValueTagBits = 16;
constexpr uint64_t kValuePositionLimit = uint64_t{1} << 36;

uint64_t layout_tag(uint64_t layout) { return layout % 65521 + 1; }

uint64_t value_cursor(uint64_t position, uint64_t tag) {
    if (position >= kValuePositionLimit) return 0;
    return (position << kValueTagBits) | tag;
}

// Where a cursor resumes in a table of this layout: its position, or 0 when it was read under
// another layout (or is the start cursor).
uint64_t resume_at(uint64_t cursor, uint64_t tag) {
    if ((cursor & ((uint64_t{1} << kValueTagBits) - 1)) != tag) return 0;
    return cursor >> kValueTagBits;
}

// One page over a member table (set or hash): up to `count` entries from the cursor's slot;
// `emit` gets each. Returns the next cursor, 0 at the end.
template <typename T, typename Emit>
uint64_t table_page(const T& table, uint64_t cursor, uint64_t count, Emit&& emit) {
    bool small = table.capacity() <= 16;
    uint64_t tag = layout_tag(uint64_t{table.rehashes()} * 131 + table.capacity());
    uint64_t taken = 0;
    size_t next = table.walk_from(small ? 0 : resume_at(cursor, tag), [&](const auto& e) {
        emit(e);
        return small || ++taken < count;
    });
    return next >= table.capacity() ? 0 : value_cursor(next, tag);
}

// One page over a sorted set's member map, bucket by bucket; a bucket is never split.
template <typename Emit>
uint64_t scores_page(const KeyMap<double>& map, uint64_t cursor, uint64_t count, Emit&& emit) {
    size_t buckets = map.bucket_count();
    uint64_t tag = layout_tag(buckets);
    uint64_t taken = 0;
    size_t b = resume_at(cursor, tag);
    bool whole = map.size() <= 16;
    if (whole) b = 0;
    for (; b < buckets; ++b) {
        if (!whole && taken >= count) return value_cursor(b, tag);
        for (auto it = map.begin(b); it != map.end(b); ++it) {
            emit(it->first, it->second);
            ++taken;
        }
    }
    return 0;
}

}  // namespace

TAVMEM_HANDLER(cmd_kscan) {
    auto key = a.empty() ? std::optional<std::string_view>("") : text(a[0]);
    if (!key) key = "";
    if (a.size() < 2) return wrong_args(extra == 'h' ? "hscan" : extra == 's' ? "sscan" : "zscan");
    auto cursor = scan_cursor(a[1]);
    if (!cursor) return RespValue::err("invalid cursor");
    auto opts = scan_options(a, 2, false);
    if (!opts) return std::move(opts.error());
    ScanOptions& o = *opts;
    if (o.bad_pattern) return RespValue::array_of({RespValue::bulk("0"), RespValue::array_of({})});
    std::vector<RespValue> out;
    auto matches = [&](std::string_view f) { return RE2::FullMatch(f, *o.match); };
    uint64_t next = 0;
    if (extra == 'h') {
        auto& g = ks.hashes.of(*key);
        std::shared_lock l(g.mutex);
        if (auto it = g.map.find(*key); it != g.map.end())
            next = table_page(it->second, *cursor, o.count, [&](const std::pair<std::string, std::string>& e) {
                if (!matches(e.first)) return;
                out.push_back(RespValue::bulk(e.first));
                out.push_back(RespValue::bulk(e.second));
            });
    } else if (extra == 's') {
        auto& g = ks.sets.of(*key);
        std::shared_lock l(g.mutex);
        if (auto it = g.map.find(*key); it != g.map.end())
            next = table_page(it->second, *cursor, o.count, [&](const std::string& m) {
                if (matches(m)) out.push_back(RespValue::bulk(m));
            });
    } else {
        auto& g = ks.zsets.of(*key);
        std::shared_lock l(g.mutex);
        if (auto it = g.map.find(*key); it != g.map.end())
            next = scores_page(it->second.scores, *cursor, o.count, [&](const std::string& m, double s) {
                if (!matches(m)) return;
                out.push_back(RespValue::bulk(m));
                out.push_back(RespValue::bulk(format_score(s)));
            });
    }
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
    // COPY source destination [DB index] [REPLACE]: the one database is 0.
    bool replace = false;
    for (size_t i = 2; i < a.size(); ++i) {
        std::string w = upper(text_or_empty(a[i]));
        if (w == "REPLACE") {
            replace = true;
        } else if (w == "DB" && i + 1 < a.size()) {
            auto db = arg_i64(a[++i]);
            if (!db) return RespValue::err(kNotInteger);
            if (*db != 0) return RespValue::err("DB index is out of range");
        } else {
            return syntax_error();
        }
    }
    if (from == to) return RespValue::err("source and destination objects are the same");
    // A source whose deadline has passed counts as absent.
    if (!ks.exists_live(from)) return RespValue::integer_value(0);
    if (ks.exists_live(to)) {
        if (!replace) return RespValue::integer_value(0);
    }
    // The destination is replaced whole, and takes the source's deadline (or none), as Redis's does.
    ks.delete_key(to);
    if (!transfer_first(ks, from, to, false)) return RespValue::integer_value(0);
    if (auto deadline = ks.expiry_of(from)) ks.set_expiry(to, *deadline);
    return RespValue::integer_value(1);
}

// EXPIRE, PEXPIRE, EXPIREAT, PEXPIREAT key time [NX | XX | GT | LT], as Redis reads them: a
// time at or before now removes the key; NX sets only a key without a deadline, XX only one
// with, GT only a later deadline than the current one and LT only an earlier one (no deadline
// counts as later than any).
TAVMEM_HANDLER(cmd_expire) {
    static constexpr const char* kNames[] = {"expire", "pexpire", "expireat", "pexpireat"};
    if (a.size() < 2) return wrong_args(kNames[extra]);
    bool nx = false, xx = false, gt = false, lt = false;
    for (size_t i = 2; i < a.size(); ++i) {
        std::string w = upper(text_or_empty(a[i]));
        if (w == "NX") nx = true;
        else if (w == "XX") xx = true;
        else if (w == "GT") gt = true;
        else if (w == "LT") lt = true;
        else return RespValue::err("Unsupported option " + std::string(text_or_empty(a[i])));
    }
    if (nx && (xx || gt || lt)) return RespValue::err("NX and XX, GT or LT options at the same time are not compatible");
    if (gt && lt) return RespValue::err("GT and LT options at the same time are not compatible");
    // The time is read after the options, as Redis reads them.
    auto amount = arg_i64(a[1]);
    if (!amount) return RespValue::err(kNotInteger);
    const bool millis = extra == 1 || extra == 3;
    const RespValue invalid = RespValue::err("invalid expire time in '" + std::string(kNames[extra]) + "' command");
    // Milliseconds from now to the new deadline, negative when it has passed.
    int64_t left_ms = 0;
    if (millis ? false : __builtin_mul_overflow(*amount, int64_t{1000}, &left_ms)) return invalid;
    if (millis) left_ms = *amount;
    if (extra >= 2) {
        auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
        if (__builtin_sub_overflow(left_ms, static_cast<int64_t>(now_ms), &left_ms)) return invalid;
    }
    constexpr int64_t kMaxMs = (int64_t{1} << 40) * 1000;  // ~35,000 years
    if (left_ms > kMaxMs) return invalid;
    auto key = text(a[0]);
    if (!key || !ks.exists_live(*key)) return RespValue::integer_value(0);
    auto current = ks.expiry_of(*key);
    Instant next = deadline_now() + std::chrono::milliseconds(std::max(left_ms, -kMaxMs));
    if (extra >= 2 && left_ms > -kMaxMs) {
        // A Unix time names one millisecond: it maps through the clocks' offset (steady between
        // calls), not through two readings rounded apart, so that EXPIREAT t GT after EXPIREAT t
        // meets an equal deadline, as in Redis.
        auto offset = std::chrono::floor<std::chrono::milliseconds>(
            Clock::now().time_since_epoch() - std::chrono::system_clock::now().time_since_epoch());
        int64_t at_ms = millis ? *amount : *amount * 1000;
        next = Instant(std::chrono::milliseconds(at_ms) + offset);
    }
    if ((nx && current) || (xx && !current) || (gt && (!current || next <= *current)) ||
        (lt && current && next >= *current))
        return RespValue::integer_value(0);
    if (left_ms <= 0) {
        ks.delete_key(*key);
        return RespValue::integer_value(1);
    }
    ks.set_expiry(*key, next);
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
    auto now = deadline_now();
    if (reached(*d, now)) return RespValue::integer_value(-2);
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d - now).count();
    if (extra) return RespValue::integer_value(ms);
    return RespValue::integer_value(ms / 1000 + (ms % 1000 ? 1 : 0));
}

}  // namespace tavri::tavmem
