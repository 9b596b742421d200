// Sorted-set values: core commands, ranges, pops, removals and the union/intersection stores.
#include <cmath>
#include <cstdlib>
#include <expected>
#include <mutex>

#include "server/src/tavmem/command.h"

namespace tavri::tavmem {

namespace {

// The score an increment answers: as stored scores are shown, but a -0 keeps its sign, as
// Redis answers it.
std::string incr_reply(double v) { return v == 0 && std::signbit(v) ? "-0" : format_score(v); }

const SortedSet* find_z(const Keyspace& ks, std::string_view key) {
    auto it = ks.zsets.of(key).map.find(key);
    return it == ks.zsets.of(key).map.end() ? nullptr : &it->second;
}

struct ScoreBound {
    double v;
    bool exclusive;
};

// A score bound as Redis reads one: "(" for exclusive, then the whole rest read by strtod (so
// "inf" and "1e400" are infinities); nothing when it is not all a number, or is NaN.
std::optional<ScoreBound> parse_bound(std::string_view s) {
    bool ex = false;
    if (!s.empty() && s[0] == '(') {
        ex = true;
        s.remove_prefix(1);
    }
    std::string buf(s);
    char* end = nullptr;
    double v = std::strtod(buf.c_str(), &end);
    if (end != buf.c_str() + buf.size() || std::isnan(v)) return std::nullopt;
    return ScoreBound{v, ex};
}

bool above_min(double s, ScoreBound b) { return b.exclusive ? s > b.v : s >= b.v; }
bool below_max(double s, ScoreBound b) { return b.exclusive ? s < b.v : s <= b.v; }

void emit(std::vector<RespValue>& out, std::string_view m, double s, bool scores) {
    out.push_back(RespValue::bulk(m));
    if (scores) out.push_back(RespValue::bulk(format_score(s)));
}

}  // namespace

std::vector<std::pair<std::string, double>> zset_pairs(Keyspace& ks, std::string_view key) {
    auto& g_ = ks.zsets.of(key);
    std::shared_lock lock(g_.mutex);
    std::vector<std::pair<std::string, double>> out;
    if (auto* z = find_z(ks, key)) out.assign(z->scores.begin(), z->scores.end());
    return out;
}

// ZADD key [NX | XX] [GT | LT] [CH] [INCR] score member [score member ...], as Redis reads it:
// NX adds only, XX updates only, GT and LT update only to a higher or lower score (new members
// are still added), CH counts changed scores as well as new members, and INCR adds to the score
// of its single pair and answers the new score (nil when a flag stops it).
TAVMEM_HANDLER(cmd_zadd) {
    (void)extra;
    if (a.size() < 3) return wrong_args("zadd");
    auto key = text(a[0]);
    if (!key) return invalid_key();
    bool nx = false, xx = false, gt = false, lt = false, ch = false, incr = false;
    size_t i = 1;
    for (; i < a.size(); ++i) {
        std::string w = upper(text_or_empty(a[i]));
        if (w == "NX") nx = true;
        else if (w == "XX") xx = true;
        else if (w == "GT") gt = true;
        else if (w == "LT") lt = true;
        else if (w == "CH") ch = true;
        else if (w == "INCR") incr = true;
        else break;
    }
    size_t rest = a.size() - i;
    if (rest == 0 || rest % 2 != 0) return syntax_error();
    if (nx && xx) return RespValue::err("XX and NX options at the same time are not compatible");
    if ((gt && lt) || (nx && (gt || lt))) return RespValue::err("GT, LT, and/or NX options at the same time are not compatible");
    if (incr && rest != 2) return RespValue::err("INCR option supports a single increment-element pair");
    // Every pair is checked before any is stored: a bad score leaves the set unchanged.
    std::vector<std::pair<double, std::string_view>> pairs;
    for (size_t p = i; p + 1 < a.size(); p += 2) {
        auto s = arg_float(a[p]);
        if (!s || std::isnan(*s)) return RespValue::err(kNotFloat);
        auto m = bytes(a[p + 1]);
        if (!m) return RespValue::err("invalid value");
        pairs.emplace_back(*s, *m);
    }
    auto& g_ = ks.zsets.of(*key);
    std::unique_lock lock(g_.mutex);
    if (xx && g_.map.find(*key) == g_.map.end()) return incr ? RespValue::nil() : RespValue::integer_value(0);
    SortedSet& z = g_.map[*key];
    auto zit = g_.map.find(*key);
    int64_t added = 0, changed = 0;
    std::optional<double> last;
    for (auto [score, member] : pairs) {
        auto cur = z.scores.find(member);
        const bool exists = cur != z.scores.end();
        if ((nx && exists) || (xx && !exists)) continue;
        double next = score;
        if (incr && exists) {
            next = cur->second + score;
            if (std::isnan(next)) {
                if (z.empty()) g_.map.erase(zit);
                return RespValue::err("resulting score is not a number (NaN)");
            }
        }
        if (exists && ((gt && !(next > cur->second)) || (lt && !(next < cur->second)))) continue;
        if (exists && next == cur->second) {
            last = next;
            continue;
        }
        if (z.insert(member, next)) ++added;
        else ++changed;
        last = next;
    }
    if (z.empty()) g_.map.erase(zit);
    if (incr) return last ? RespValue::bulk(incr_reply(*last)) : RespValue::nil();
    return RespValue::integer_value(ch ? added + changed : added);
}

TAVMEM_HANDLER(cmd_zrem) {
    (void)extra;
    if (a.size() < 2) return wrong_args("zrem");
    auto key = text(a[0]);
    if (!key) return RespValue::integer_value(0);
    auto& g_ = ks.zsets.of(*key);
    std::unique_lock lock(g_.mutex);
    auto it = g_.map.find(*key);
    if (it == g_.map.end()) return RespValue::integer_value(0);
    int64_t n = 0;
    for (size_t i = 1; i < a.size(); ++i)
        if (auto m = bytes(a[i]); m && it->second.erase(*m)) ++n;
    if (it->second.empty()) g_.map.erase(it);
    return RespValue::integer_value(n);
}

TAVMEM_HANDLER(cmd_zscore) {
    (void)extra;
    if (a.size() < 2) return wrong_args("zscore");
    auto key = text(a[0]);
    auto m = bytes(a[1]);
    auto& g_ = ks.zsets.of(key.value_or(std::string_view()));
    std::shared_lock lock(g_.mutex);
    auto* z = key ? find_z(ks, *key) : nullptr;
    if (!z || !m) return RespValue::nil();
    auto it = z->scores.find(*m);
    return it == z->scores.end() ? RespValue::nil() : RespValue::bulk(format_score(it->second));
}

TAVMEM_HANDLER(cmd_zcard) {
    (void)extra;
    if (a.empty()) return wrong_args("zcard");
    auto key = text(a[0]);
    auto& g_ = ks.zsets.of(key.value_or(std::string_view()));
    std::shared_lock lock(g_.mutex);
    auto* z = key ? find_z(ks, *key) : nullptr;
    return RespValue::integer_value(z ? static_cast<int64_t>(z->size()) : 0);
}

constexpr std::string_view kBadBound = "min or max is not a float";

TAVMEM_HANDLER(cmd_zcount) {
    (void)extra;
    if (a.size() < 3) return wrong_args("zcount");
    auto key = text(a[0]);
    auto lo = parse_bound(text_or_empty(a[1])), hi = parse_bound(text_or_empty(a[2]));
    if (!lo || !hi) return RespValue::err(kBadBound);
    auto& g_ = ks.zsets.of(key.value_or(std::string_view()));
    std::shared_lock lock(g_.mutex);
    auto* z = key ? find_z(ks, *key) : nullptr;
    int64_t n = 0;
    if (z)
        for (const auto& [s, m] : z->order)
            if (above_min(s, *lo) && below_max(s, *hi)) ++n;
    return RespValue::integer_value(n);
}

TAVMEM_HANDLER(cmd_zincrby) {
    (void)extra;
    if (a.size() < 3) return wrong_args("zincrby");
    auto key = text(a[0]);
    if (!key) return invalid_key();
    auto inc = arg_float(a[1]);
    if (!inc) return RespValue::err(kNotFloat);
    auto m = bytes(a[2]);
    if (!m) return RespValue::err("invalid value");
    auto& g_ = ks.zsets.of(*key);
    std::unique_lock lock(g_.mutex);
    SortedSet& z = g_.map[*key];
    auto it = z.scores.find(*m);
    // A new member takes the increment itself as its score (so -0 stays -0, as in Redis).
    double next = it == z.scores.end() ? *inc : it->second + *inc;
    if (std::isnan(next)) {
        if (z.empty()) g_.map.erase(g_.map.find(*key));
        return RespValue::err("resulting score is not a number (NaN)");
    }
    z.insert(*m, next);
    return RespValue::bulk(incr_reply(next));
}

TAVMEM_HANDLER(cmd_zrank) {
    if (a.size() < 2) return wrong_args(extra ? "zrevrank" : "zrank");
    auto key = text(a[0]);
    auto m = bytes(a[1]);
    auto& g_ = ks.zsets.of(key.value_or(std::string_view()));
    std::shared_lock lock(g_.mutex);
    auto* z = key ? find_z(ks, *key) : nullptr;
    if (!z || !m) return RespValue::nil();
    auto it = z->scores.find(*m);
    if (it == z->scores.end()) return RespValue::nil();
    auto rank = static_cast<int64_t>(z->order.rank(z->order.find({it->second, it->first})));
    return RespValue::integer_value(extra ? static_cast<int64_t>(z->size()) - 1 - rank : rank);
}

// The option words of the range reads from argument `from` on: WITHSCORES (where `scores_ok`)
// and LIMIT offset count (where `limit_ok`), as Redis reads them. A negative count takes every
// entry after the offset, a negative offset none.
struct RangeOptions {
    bool scores = false;
    int64_t offset = 0;
    int64_t count = -1;
};

std::expected<RangeOptions, RespValue> read_range_options(Args a, size_t from, bool scores_ok, bool limit_ok) {
    RangeOptions o;
    for (size_t i = from; i < a.size(); ++i) {
        std::string w = upper(text_or_empty(a[i]));
        if (w == "WITHSCORES" && scores_ok) {
            o.scores = true;
        } else if (w == "WITHSCORES") {
            // The lex range reads, the only ones without scores, answer as Redis's do.
            return std::unexpected(RespValue::err("syntax error, WITHSCORES not supported in combination with BYLEX"));
        } else if (w == "LIMIT" && limit_ok && i + 2 < a.size()) {
            auto off = arg_i64(a[i + 1]), cnt = arg_i64(a[i + 2]);
            if (!off || !cnt) return std::unexpected(RespValue::err(kNotInteger));
            o.offset = *off;
            o.count = *cnt;
            i += 2;
        } else {
            return std::unexpected(syntax_error());
        }
    }
    return o;
}

// Keeps the entries a LIMIT lets through, counted as the range meets them.
class LimitWindow {
public:
    explicit LimitWindow(const RangeOptions& o) : skip_(o.offset), left_(o.count), none_(o.offset < 0) {}
    // Whether the next entry of the range is taken.
    bool take() {
        if (none_ || left_ == 0) return false;
        if (skip_ > 0) {
            --skip_;
            return false;
        }
        if (left_ > 0) --left_;
        return true;
    }
    bool done() const { return none_ || left_ == 0; }

private:
    int64_t skip_;
    int64_t left_;
    bool none_;
};

// ZRANGE key start stop [BYSCORE | BYLEX] [REV] [LIMIT offset count] [WITHSCORES] and
// ZREVRANGE key start stop [WITHSCORES]; extra 1 counts from the highest entry. BYSCORE and
// BYLEX hand over to the score and lex range reads with the same bounds.
TAVMEM_HANDLER(cmd_zrange) {
    if (a.size() < 3) return wrong_args(extra ? "zrevrange" : "zrange");
    auto key = text(a[0]);
    bool by_score = false, by_lex = false, rev = extra != 0;
    std::vector<RespValue> rest(a.begin(), a.begin() + 3);
    bool limit = false;
    if (!extra) {
        for (size_t i = 3; i < a.size(); ++i) {
            std::string w = upper(text_or_empty(a[i]));
            if (w == "BYSCORE") by_score = true;
            else if (w == "BYLEX") by_lex = true;
            else if (w == "REV") rev = true;
            else {
                if (w == "LIMIT") limit = true;
                rest.push_back(a[i]);
            }
        }
        if (by_score && by_lex) return syntax_error();
        if (limit && !by_score && !by_lex)
            return RespValue::err("syntax error, LIMIT is only supported in combination with either BYSCORE or BYLEX");
        if (by_score) return cmd_zrangebyscore(ks, rest, rev ? 1 : 0);
        if (by_lex) {
            if (rev) return syntax_error();  // no reverse lex range here
            return cmd_zrangebylex(ks, rest, 0);
        }
    } else {
        rest.assign(a.begin(), a.end());
    }
    auto opts = read_range_options(rest, 3, true, false);
    if (!opts) return std::move(opts.error());
    auto indices = index_args(a[1], a[2]);
    if (!indices) return RespValue::err(kNotInteger);
    bool scores = opts->scores;
    extra = rev ? 1 : 0;
    auto& g_ = ks.zsets.of(key.value_or(std::string_view()));
    std::shared_lock lock(g_.mutex);
    auto* z = key ? find_z(ks, *key) : nullptr;
    if (!z) return RespValue::array_of({});
    auto [b, e] = index_window(indices->first, indices->second, static_cast<int64_t>(z->size()));
    std::vector<RespValue> out;
    if (b > e) return RespValue::array_of({});
    int64_t idx = 0;
    auto take = [&](const auto& p) {
        if (idx >= b && idx <= e) emit(out, p.second, p.first, scores);
        ++idx;
    };
    if (extra) {
        for (auto it = z->order.rbegin(); it != z->order.rend() && idx <= e; ++it) take(*it);
    } else {
        for (auto it = z->order.begin(); it != z->order.end() && idx <= e; ++it) take(*it);
    }
    return RespValue::array_of(std::move(out));
}

// ZRANGEBYSCORE key min max [WITHSCORES] [LIMIT offset count]; extra 1: ZREVRANGEBYSCORE key max min.
TAVMEM_HANDLER(cmd_zrangebyscore) {
    if (a.size() < 3) return wrong_args("zrangebyscore");
    auto key = text(a[0]);
    // The options are read before the bounds, as Redis reads them.
    auto opts = read_range_options(a, 3, true, true);
    if (!opts) return std::move(opts.error());
    auto lo = parse_bound(text_or_empty(a[extra ? 2 : 1])), hi = parse_bound(text_or_empty(a[extra ? 1 : 2]));
    if (!lo || !hi) return RespValue::err(kBadBound);
    auto& g_ = ks.zsets.of(key.value_or(std::string_view()));
    std::shared_lock lock(g_.mutex);
    auto* z = key ? find_z(ks, *key) : nullptr;
    std::vector<RespValue> out;
    if (!z) return RespValue::array_of({});
    LimitWindow window(*opts);
    auto visit = [&](const auto& p) {
        if (above_min(p.first, *lo) && below_max(p.first, *hi) && window.take())
            emit(out, p.second, p.first, opts->scores);
    };
    if (extra) {
        for (auto it = z->order.rbegin(); it != z->order.rend() && !window.done(); ++it) visit(*it);
    } else {
        for (auto it = z->order.begin(); it != z->order.end() && !window.done(); ++it) visit(*it);
    }
    return RespValue::array_of(std::move(out));
}

TAVMEM_HANDLER(cmd_zrangebylex) {
    (void)extra;
    if (a.size() < 3) return wrong_args("zrangebylex");
    auto key = text(a[0]);
    struct Lex {
        std::string v;
        int kind;  // -1 "-", +1 "+", 0 bounded
        bool ex;
    };
    auto parse = [](std::optional<std::string_view> t) -> std::optional<Lex> {
        if (!t || t->empty()) return std::nullopt;
        std::string_view s = *t;
        bool ex = s[0] == '(';
        if (s[0] == '[' || s[0] == '(') s.remove_prefix(1);
        else if (s != "-" && s != "+") return std::nullopt;
        if (s == "-") return Lex{"", -1, ex};
        if (s == "+") return Lex{"", 1, ex};
        return Lex{std::string(s), 0, ex};
    };
    auto opts = read_range_options(a, 3, false, true);
    if (!opts) return std::move(opts.error());
    auto lo = parse(text(a[1])), hi = parse(text(a[2]));
    if (!lo || !hi) return RespValue::err("min or max not valid string range item");
    auto& g_ = ks.zsets.of(key.value_or(std::string_view()));
    std::shared_lock lock(g_.mutex);
    auto* z = key ? find_z(ks, *key) : nullptr;
    std::vector<RespValue> out;
    if (!z) return RespValue::array_of({});
    LimitWindow window(*opts);
    for (const auto& [s, m] : z->order) {
        if (window.done()) break;
        bool ok_lo = lo->kind == -1 || (lo->kind == 0 && (lo->ex ? m > lo->v : m >= lo->v));
        bool ok_hi = hi->kind == 1 || (hi->kind == 0 && (hi->ex ? m < hi->v : m <= hi->v));
        if (ok_lo && ok_hi && window.take()) out.push_back(RespValue::bulk(m));
    }
    return RespValue::array_of(std::move(out));
}

// ZPOPMIN / ZPOPMAX key [count]; extra 1 pops the highest.
TAVMEM_HANDLER(cmd_zpop) {
    if (a.empty()) return wrong_args(extra ? "zpopmax" : "zpopmin");
    auto key = text(a[0]);
    uint64_t count = 1;
    if (a.size() > 1) {
        auto c = arg_i64(a[1]);
        if (!c || *c < 0) return not_positive();
        count = static_cast<uint64_t>(*c);
    }
    std::vector<RespValue> out;
    if (!key) return RespValue::array_of({});
    auto& g_ = ks.zsets.of(*key);
    std::unique_lock lock(g_.mutex);
    auto it = g_.map.find(*key);
    if (it == g_.map.end()) return RespValue::array_of({});
    SortedSet& z = it->second;
    for (uint64_t n = 0; n < count && !z.empty(); ++n) {
        auto e = extra ? std::prev(z.order.end()) : z.order.begin();
        std::string m(e->second);
        double s = e->first;
        z.erase(m);
        emit(out, m, s, true);
    }
    if (z.empty()) g_.map.erase(it);
    return RespValue::array_of(std::move(out));
}

TAVMEM_HANDLER(cmd_zremrangebyrank) {
    (void)extra;
    if (a.size() < 3) return RespValue::err("wrong number of arguments");
    auto indices = index_args(a[1], a[2]);
    if (!indices) return RespValue::err(kNotInteger);
    auto key = text(a[0]);
    if (!key) return RespValue::integer_value(0);
    auto& g_ = ks.zsets.of(*key);
    std::unique_lock lock(g_.mutex);
    auto it = g_.map.find(*key);
    if (it == g_.map.end()) return RespValue::integer_value(0);
    SortedSet& z = it->second;
    auto [b, e] = index_window(indices->first, indices->second, static_cast<int64_t>(z.size()));
    std::vector<std::string> gone;
    int64_t idx = 0;
    for (const auto& [s, m] : z.order) {
        if (idx > e) break;
        if (idx >= b) gone.emplace_back(m);
        ++idx;
    }
    for (const auto& m : gone) z.erase(m);
    if (z.empty()) g_.map.erase(it);
    return RespValue::integer_value(static_cast<int64_t>(gone.size()));
}

TAVMEM_HANDLER(cmd_zremrangebyscore) {
    (void)extra;
    if (a.size() < 3) return RespValue::err("wrong number of arguments");
    auto key = text(a[0]);
    auto lo = parse_bound(text_or_empty(a[1])), hi = parse_bound(text_or_empty(a[2]));
    if (!lo || !hi) return RespValue::err(kBadBound);
    if (!key) return RespValue::integer_value(0);
    auto& g_ = ks.zsets.of(*key);
    std::unique_lock lock(g_.mutex);
    auto it = g_.map.find(*key);
    if (it == g_.map.end()) return RespValue::integer_value(0);
    std::vector<std::string> gone;
    for (const auto& [m, s] : it->second.scores)
        if (above_min(s, *lo) && below_max(s, *hi)) gone.push_back(m);
    for (const auto& m : gone) it->second.erase(m);
    if (it->second.empty()) g_.map.erase(it);
    return RespValue::integer_value(static_cast<int64_t>(gone.size()));
}

// ZUNIONSTORE / ZINTERSTORE destination numkeys key... [WEIGHTS weight...] [AGGREGATE SUM | MIN | MAX]:
// each input's scores times its weight (1 unless given), combined per member as AGGREGATE says
// (the sum unless given); an undefined product or sum (infinity times 0, +inf plus -inf) is 0 as
// in Redis.
TAVMEM_HANDLER(cmd_zstore) {
    const char* name = extra ? "zinterstore" : "zunionstore";
    if (a.size() < 3) return RespValue::err("wrong number of arguments");
    auto nk = arg_i64(a[1]);
    if (!nk) return RespValue::err(kNotInteger);
    if (*nk <= 0) return RespValue::err(std::string("at least 1 input key is needed for '") + name + "' command");
    if (static_cast<uint64_t>(*nk) > a.size() - 2) return syntax_error();
    std::string dest(text_or_empty(a[0]));
    size_t nkeys = static_cast<size_t>(*nk);
    std::vector<double> weights(nkeys, 1.0);
    enum class Aggregate { Sum, Min, Max } agg = Aggregate::Sum;
    for (size_t i = 2 + nkeys; i < a.size(); ++i) {
        std::string w = upper(text_or_empty(a[i]));
        if (w == "WEIGHTS" && i + nkeys < a.size()) {
            for (size_t k = 0; k < nkeys; ++k) {
                auto v = arg_float(a[i + 1 + k]);
                if (!v || std::isnan(*v)) return RespValue::err("weight value is not a float");
                weights[k] = *v;
            }
            i += nkeys;
        } else if (w == "AGGREGATE" && i + 1 < a.size()) {
            std::string how = upper(text_or_empty(a[++i]));
            if (how == "SUM") agg = Aggregate::Sum;
            else if (how == "MIN") agg = Aggregate::Min;
            else if (how == "MAX") agg = Aggregate::Max;
            else return syntax_error();
        } else {
            return syntax_error();
        }
    }
    // The inputs in ascending size (ties in argument order), the order Redis combines them in:
    // it decides where an undefined sum (+inf plus -inf) is met and so what follows it.
    std::vector<std::vector<std::pair<std::string, double>>> inputs(nkeys);
    for (size_t k = 0; k < nkeys; ++k) {
        // A plain set takes part with every member scored 1, as in Redis.
        std::string_view source = text_or_empty(a[2 + k]);
        inputs[k] = zset_pairs(ks, source);
        if (inputs[k].empty()) {
            auto& sg = ks.sets.of(source);
            std::shared_lock lock(sg.mutex);
            if (auto it = sg.map.find(source); it != sg.map.end())
                for (const auto& m : it->second) inputs[k].emplace_back(m, 1.0);
        }
    }
    std::vector<size_t> order(nkeys);
    for (size_t k = 0; k < nkeys; ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return inputs[x].size() < inputs[y].size(); });
    auto combine = [&](double& into, double v) {
        if (agg == Aggregate::Sum) {
            into += v;
            if (std::isnan(into)) into = 0;  // an undefined sum is 0, as in Redis
        } else if (agg == Aggregate::Min) {
            into = v < into ? v : into;
        } else {
            into = v > into ? v : into;
        }
    };
    KeyMap<std::pair<double, uint64_t>> acc;  // member -> (combined score, occurrences)
    for (size_t rank = 0; rank < nkeys; ++rank) {
        size_t k = order[rank];
        for (const auto& [m, s] : inputs[k]) {
            double v = s * weights[k];
            // An undefined product (infinity times 0) is 0, except, for an intersection, past the
            // first input: there Redis lets it into the sum.
            if (std::isnan(v) && (!extra || rank == 0)) v = 0;
            auto [it, fresh] = acc.try_emplace(m, v, 0);
            auto& e = it->second;
            if (!fresh) combine(e.first, v);
            ++e.second;
        }
    }
    SortedSet out;
    for (const auto& [m, e] : acc)
        if (!extra || e.second == nkeys) out.insert(m, e.first);
    int64_t n = static_cast<int64_t>(out.size());
    auto& g_ = ks.zsets.of(dest);
    std::unique_lock lock(g_.mutex);
    if (out.empty())
        g_.map.erase(dest);
    else
        g_.map.insert_or_assign(dest, std::move(out));
    // The stored result is a new value: the destination's old deadline goes with the old one.
    ks.clear_expiry(dest);
    return RespValue::integer_value(n);
}

}  // namespace tavri::tavmem
