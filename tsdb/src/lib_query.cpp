// Range queries: series selection by tags, grouping, fixed buckets and the ten aggregations.
#include <cmath>
#include <map>
#include <mutex>

#include "tsdb/src/lib.h"

namespace tsdb {

namespace {

// A request in checked form. The range is half-open: `start` is included and `end` is not. An
// empty `interval` means one bucket for the whole range, and a set one is at least 1.
struct TsdbQuery {
    std::string measurement;
    std::string field;
    TagList filters;
    std::vector<std::string> group_by;
    Aggregation agg;
    int64_t start = kDefaultStart;
    int64_t end = kDefaultEnd;
    std::optional<int64_t> interval;
};

// Fails only for a missing or non-string measurement or field, or for an aggregation that
// parse_query_agg rejects. An optional member of the wrong type is passed over and its default
// stays.
std::expected<TsdbQuery, std::string> parse_query(const base::Document& req) {
    TsdbQuery q;
    // The object check comes before the first `get`; a request that is no object leaves `m` null
    // and returns here, so the later lookups run on an object.
    const base::Document* m = req.is_object() ? req.get("measurement") : nullptr;
    if (m == nullptr || !m->is_string()) return std::unexpected("query requires a 'measurement'");
    q.measurement = m->as_string();
    const base::Document* f = req.get("field");
    if (f == nullptr || !f->is_string()) return std::unexpected("query requires a 'field'");
    q.field = f->as_string();
    if (const auto* t = req.get("tags"); t && t->is_object())
        for (const auto& [k, v] : t->as_object())
            if (v.is_string()) q.filters.emplace_back(k, v.as_string());
    if (const auto* g = req.get("group_by"); g && g->is_array())
        for (const auto& v : g->as_array())
            if (v.is_string()) q.group_by.push_back(v.as_string());
    std::string name = "mean";
    if (const auto* a = req.get("agg"); a && a->is_string()) name = a->as_string();
    std::optional<double> p;
    if (const auto* pv = req.get("p"); pv && pv->is_number()) p = pv->as_f64();
    auto parsed = parse_query_agg(name, p);
    if (!parsed.agg) return std::unexpected(parsed.error);
    q.agg = *parsed.agg;
    if (auto v = integer_member(req, "start")) q.start = *v;
    if (auto v = integer_member(req, "end")) q.end = *v;
    // An interval of 0 or less counts as absent, so bucket_floor is not called with a zero or
    // negative width.
    if (auto v = integer_member(req, "interval"); v && *v >= 1) q.interval = *v;
    return q;
}

using GroupKey = std::vector<std::string>;

// Gives one value per name, in the order of `names`. A tag the series lacks becomes an empty
// string, so with names host and dc a series tagged only dc=eu gets the key ("", "eu"), and it
// shares a group with a series whose host is empty.
GroupKey group_key(const TagList& tags, const std::vector<std::string>& names) {
    GroupKey key;
    key.reserve(names.size());
    for (const auto& n : names) {
        std::string v;
        for (const auto& [k, val] : tags)
            if (k == n) {
                v = val;
                break;
            }
        key.push_back(std::move(v));
    }
    return key;
}

// Pairs names and key by index, so the key must come from group_key with the same names.
// insert_or_assign is used because a request may list a name twice; the object then has it once.
base::Document tags_object(const std::vector<std::string>& names, const GroupKey& key) {
    base::Object o;
    for (size_t i = 0; i < names.size(); ++i) o.insert_or_assign(names[i], base::Document(key[i]));
    return base::Document(std::move(o));
}

const char* kind_name(uint8_t kind) {
    switch (kind) {
        case 1: return "integer";
        case 2: return "boolean";
        default: return "float";
    }
}

base::Document point_object(int64_t ts, base::Document value) {
    base::Object o;
    o.push_back_unchecked("ts", base::Document::integer(ts));
    o.push_back_unchecked("value", std::move(value));
    return base::Document(std::move(o));
}

}  // namespace

// Answers with one object per group, ordered by group key because the groups sit in a std::map.
// The request is parsed before the lock is taken, and the shared lock then stays until the reply
// is built, since series, blocks and buffers are read in place.
std::expected<base::Document, std::string> handle_query(SharedStore& s, const base::Document& request) {
    auto parsed = parse_query(request);
    if (!parsed) return std::unexpected(parsed.error());
    const TsdbQuery& q = *parsed;
    std::shared_lock lock(s.lock);
    const Store& store = s.store;
    // Without an interval every timestamp maps to `start`, so a group has at most one bucket.
    auto bucket_of = [&](int64_t ts) { return q.interval ? bucket_floor(ts, *q.interval) : q.start; };
    auto in_range = [&](int64_t ts) { return ts >= q.start && ts < q.end; };

    // Measurement and field alone decide this, before tag filters are applied. One string series
    // under these names sends the whole query down the string branch, which does not look at
    // numeric series.
    bool string_query = false;
    for (const auto& [key, ser] : store.strings)
        if (key.measurement == q.measurement && key.field == q.field) {
            string_query = true;
            break;
        }

    base::Array reply;
    if (string_query) {
        std::map<GroupKey, std::map<int64_t, StringBucketAccumulator>> groups;
        for (const auto& [key, ser] : store.strings) {
            if (key.measurement != q.measurement || key.field != q.field || !tags_match(key.tags, q.filters)) continue;
            // The group is created before any point is tested, so a matching series with nothing
            // in range still yields a group with an empty point list.
            auto& buckets = groups[group_key(key.tags, q.group_by)];
            for (const auto& [ts, v] : ser.points)
                if (in_range(ts)) buckets[bucket_of(ts)].add(ts, v);
        }
        for (const auto& [gk, buckets] : groups) {
            base::Array pts;
            for (const auto& [b, acc] : buckets) {
                auto v = acc.finish(q.agg);
                // The result is a variant: index 0 is a number, such as a count would be, and
                // anything else is taken as text.
                base::Document value = v.index() == 0 ? base::Document::floating(std::get<double>(v))
                                                      : base::Document(std::get<std::string>(v));
                pts.push_back(point_object(b, std::move(value)));
            }
            base::Object g;
            g.push_back_unchecked("tags", tags_object(q.group_by, gk));
            g.push_back_unchecked("type", base::Document("string"));
            g.push_back_unchecked("points", base::Document(std::move(pts)));
            reply.push_back(base::Document(std::move(g)));
        }
        return base::Document(std::move(reply));
    }

    // Some aggregations need every single value. For those the accumulators are built to keep
    // values, and no block may be answered from its summary.
    bool keep_values = q.agg.needs_values();
    std::map<GroupKey, std::map<int64_t, BucketAccumulator>> groups;
    std::map<GroupKey, uint8_t> kinds;
    for (const auto& [key, ser] : store.numeric) {
        if (key.measurement != q.measurement || key.field != q.field || !tags_match(key.tags, q.filters)) continue;
        GroupKey gk = group_key(key.tags, q.group_by);
        // The first matching series of a group, in store order, sets the type reported for it;
        // try_emplace leaves the kind alone when later series join.
        kinds.try_emplace(gk, ser.kind);
        auto& buckets = groups[gk];
        // Consecutive points mostly fall in the same bucket: the last one found is kept, and a
        // timestamp inside its span needs neither the division nor the map lookup.
        int64_t last_key = 0;
        // The pointer survives later insertions because std::map does not move its nodes. It is
        // declared inside the series loop, as the next series may belong to another group with
        // other buckets.
        BucketAccumulator* last_acc = nullptr;
        auto acc_at = [&](int64_t ts) -> BucketAccumulator& {
            // The subtraction is done unsigned because the distance between two int64 values can
            // exceed the signed range: from -9e18 to 9e18 is 1.8e19, which fits only in uint64.
            // The test `ts >= last_key` must come first, or the difference would wrap.
            if (last_acc != nullptr &&
                (!q.interval || (ts >= last_key && static_cast<uint64_t>(ts) - static_cast<uint64_t>(last_key) <
                                                       static_cast<uint64_t>(*q.interval))))
                return *last_acc;
            last_key = bucket_of(ts);
            last_acc = &buckets.try_emplace(last_key, keep_values).first->second;
            return *last_acc;
        };
        for (const auto& b : ser.blocks) {
            // `max_ts` is inclusive and `end` is exclusive, hence the uneven comparisons. For the
            // range 100 to 200, a block covering 200 to 300 is skipped, while one covering 50 to
            // 100 is read for its last timestamp.
            if (b.max_ts < q.start || b.min_ts >= q.end) continue;
            // A summary whose min or max is NaN (the block starts with a NaN) would fold
            // differently from the block's points; such a block is decoded instead.
            bool whole = !keep_values && !std::isnan(b.summary.min) && !std::isnan(b.summary.max) &&
                         q.start <= b.min_ts && b.max_ts < q.end &&
                         (!q.interval || bucket_of(b.min_ts) == bucket_of(b.max_ts));
            if (whole) {
                acc_at(b.min_ts).merge_summary(b.summary);
                continue;
            }
            auto d = gorilla::decode_block(*b.data);
            // Stops at the shorter column, so that a timestamp without a value, or the reverse, is
            // not read.
            size_t n = std::min(d.ts.size(), d.values.size());
            for (size_t i = 0; i < n; ++i)
                if (in_range(d.ts[i])) acc_at(d.ts[i]).add(d.ts[i], d.values[i]);
        }
        // The buffer holds points beside the blocks and has no summary, so each one is tested and
        // added singly.
        for (const auto& p : ser.buffer)
            if (in_range(p.ts)) acc_at(p.ts).add(p.ts, p.value);
    }
    for (const auto& [gk, buckets] : groups) {
        base::Array pts;
        for (const auto& [b, acc] : buckets) {
            if (acc.count() == 0) continue;
            // Without an interval the bucket key is just `start`, possibly the default one, so the
            // point carries the time of the first value instead.
            int64_t ts = q.interval ? b : acc.first_ts();
            pts.push_back(point_object(ts, base::Document::floating(acc.finish(q.agg))));
        }
        base::Object g;
        g.push_back_unchecked("tags", tags_object(q.group_by, gk));
        // `kinds` was filled together with `groups`, so this lookup finds an entry and does not
        // insert one.
        g.push_back_unchecked("type", base::Document(kind_name(kinds[gk])));
        g.push_back_unchecked("points", base::Document(std::move(pts)));
        reply.push_back(base::Document(std::move(g)));
    }
    return base::Document(std::move(reply));
}

}  // namespace tsdb
