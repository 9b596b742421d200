/*
 * Turns REST writes and reads on a measurement into calls of tsdb_bridge and shapes what comes
 * back. A write goes through points_request, which checks the whole body before the store is
 * looked up, so one refused item leaves nothing written. A read goes through read_request, where
 * scan fills a ReadParams key by key and query_object turns it into the engine's query. Limit and
 * order stay out of that query and are applied to the answer by answer_rows. Refusal texts become
 * 400 replies in the two handlers, and no state is kept between calls.
 */
#include "server/src/rest/postgrest_tsdb.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <vector>

#include "base/json.h"
#include "server/src/rest/postgrest.h"
#include "server/src/rest/reply.h"
#include "server/src/engines/tsdb_stores.h"

namespace tavri::server::postgrest_tsdb {

namespace {

http::Response bad(std::string_view message) { return error_reply(400, message); }

// An optional sign and decimal digits within 64 signed bits.
std::optional<int64_t> signed_integer(std::string_view t) {
    bool neg = false;
    // The sign comes off first so that the digits can be gathered unsigned; a lone "-" or "+"
    // leaves nothing and is refused below.
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        neg = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests v * 10 + d against the 64-bit range before computing it: unsigned arithmetic wraps
        // silently, and an overlong number would pass as a small one.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    // The negative range reaches one further than the positive, so 9223372036854775808 is accepted
    // with a minus sign and refused without. That one value is returned as INT64_MIN directly,
    // because it does not fit int64_t before the negation.
    uint64_t bound = static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0);
    if (v > bound) return std::nullopt;
    if (neg) return v == bound ? INT64_MIN : -static_cast<int64_t>(v);
    return static_cast<int64_t>(v);
}

// A clock set before 1970 gives 0, not a negative time.
int64_t now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

// "ts" wins over "time" by presence alone: for {"ts": "x", "time": 5} the text in "ts" is unusable
// and the point gets `now`, not 5. A number that is no plain integer, such as 1.5, falls back to
// `now` as well.
int64_t point_time(const base::Document& item, int64_t now) {
    const base::Document* t = item.get("ts");
    if (!t) t = item.get("time");
    if (t && t->is_number())
        if (auto v = signed_integer(t->number_text())) return *v;
    return now;
}

// A strict decimal floating-point text, as the percentile takes it.
std::optional<double> decimal_double(std::string_view t) {
    if (t.empty()) return std::nullopt;
    // strtod needs a terminated string, which a string_view does not promise.
    std::string copy(t);
    char* end = nullptr;
    double v = std::strtod(copy.c_str(), &end);
    // strtod stops at the first character it cannot use, so an end short of the copy's end means
    // trailing text, as in "95%".
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    // strtod also reads hexadecimal forms; a percentile is written in decimal.
    if (copy.find_first_of("xX") != std::string::npos) return std::nullopt;
    // strtod skips leading white space, so " 95" would otherwise pass. front() is defined here
    // because empty text was refused above.
    if (std::isspace(static_cast<unsigned char>(copy.front()))) return std::nullopt;
    return v;
}

// What scan has gathered from the query string. Optional members left unset are omitted from the
// engine's query, except `field`, without which read_request refuses the read.
struct ReadParams {
    std::optional<std::string> field;
    std::string agg = "mean";
    std::optional<int64_t> start, end, interval;
    std::optional<double> p;
    std::vector<std::string> group_by;
    std::vector<std::pair<std::string, std::string>> tags;  // ordered by name, last value wins
    std::optional<uint64_t> limit;
    std::optional<bool> descending;
};

// lower_bound finds the tag or the place where it belongs, which keeps the list sorted and each
// name in it once. query_object relies on that when it appends the tags without a check.
void set_tag(ReadParams& r, std::string name, std::string value) {
    auto it = std::lower_bound(r.tags.begin(), r.tags.end(), name, [](const auto& e, const std::string& n) { return e.first < n; });
    if (it != r.tags.end() && it->first == name) it->second = std::move(value);
    else r.tags.insert(it, {std::move(name), std::move(value)});
}

// Adding 1 to INT64_MAX would be signed overflow, which is undefined, so the largest value stays
// as it is.
int64_t saturating_next(int64_t v) { return v == INT64_MAX ? v : v + 1; }

// Applies one key and value to `r` and returns a refusal text, or nothing when the pair was
// accepted. Since each time operator sets one bound, a range takes two parameters:
// ts=gt.100&ts=lte.200 gives start 101 and end 201. A repeated key overwrites what it set before.
std::optional<std::string> scan(ReadParams& r, const std::string& key, const std::string& value) {
    if (key == "select") r.field = value;
    else if (key == "agg") r.agg = value;
    else if (key == "p") r.p = decimal_double(value);
    else if (key == "ts" || key == "time") {
        size_t dot = value.find('.');
        if (dot == std::string::npos) return "time filter must be 'op.value', got '" + value + "'";
        std::string op = value.substr(0, dot), number = value.substr(dot + 1);
        auto v = signed_integer(number);
        if (!v) return "time value must be epoch ms, got '" + number + "'";
        // The engine's range is start-inclusive and end-exclusive: a strict lower bound and an
        // inclusive upper bound move by one millisecond.
        if (op == "gt") r.start = saturating_next(*v);
        else if (op == "gte") r.start = *v;
        else if (op == "lt") r.end = *v;
        else if (op == "lte") r.end = saturating_next(*v);
        else return "time supports gt/gte/lt/lte, got '" + op + "'";
    } else if (key == "limit") {
        auto v = postgrest::parse_unsigned(value);
        if (!v) return std::string("invalid 'limit'");
        r.limit = *v;
    } else if (key == "order") {
        size_t dot = value.find('.');
        // Without a dot `dot` is npos, and substr then takes the whole value, so a bare "ts" is
        // accepted and means ascending.
        std::string field = value.substr(0, dot);
        if (field != "ts" && field != "time") return "a tsdb read can only order by 'ts', got '" + field + "'";
        bool desc = false;
        if (dot != std::string::npos) {
            size_t next = value.find('.', dot + 1);
            // The direction ends at the next dot and what follows is ignored: "ts.desc.nullslast"
            // reads as "desc".
            std::string dir = value.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1);
            if (dir == "desc") desc = true;
            else if (dir != "asc") return "bad order direction '" + dir + "'";
        }
        // Set for ascending order too, because answer_rows sorts only when this has a value; unset
        // means the engine's own order is kept.
        r.descending = desc;
    } else if (key == "interval") {
        auto v = signed_integer(value);
        if (!v) return std::string("invalid 'interval' (ms)");
        r.interval = *v;
    } else if (key == "group_by") {
        // A later group_by replaces an earlier one instead of adding to it.
        r.group_by.clear();
        size_t start = 0;
        // `<=` lets a value ending in a comma take one last, empty piece, which is dropped like
        // the other empty ones: "host,,zone," gives host and zone.
        while (start <= value.size()) {
            size_t comma = value.find(',', start);
            std::string piece = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (!piece.empty()) r.group_by.push_back(std::move(piece));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    } else if (key != "db") {
        // A key not handled above is taken as a tag name, so "offset=10" ends up here and is
        // refused for having no operator. Only the first dot splits, which keeps later dots in the
        // value: "eq.a.b" filters on "a.b".
        size_t dot = value.find('.');
        if (dot == std::string::npos) return "tag filter must be 'eq.value', got '" + value + "'";
        std::string op = value.substr(0, dot);
        if (op != "eq") return "tags support only 'eq', got '" + op + "'";
        set_tag(r, key, value.substr(dot + 1));
    }
    return std::nullopt;
}

// `r.field` must be set, as it is dereferenced without a test; read_request checks it before
// calling.
base::Document query_object(std::string_view measurement, const ReadParams& r) {
    base::Object q;
    q.push_back_unchecked("measurement", base::Document::string(std::string(measurement)));
    q.push_back_unchecked("field", base::Document::string(*r.field));
    base::Object tags;
    for (const auto& [k, v] : r.tags) tags.push_back_unchecked(k, base::Document::string(v));
    q.push_back_unchecked("tags", base::Document(std::move(tags)));
    q.push_back_unchecked("agg", base::Document::string(r.agg));
    if (r.start) q.push_back_unchecked("start", base::Document::integer(*r.start));
    if (r.end) q.push_back_unchecked("end", base::Document::integer(*r.end));
    if (r.interval) q.push_back_unchecked("interval", base::Document::integer(*r.interval));
    if (r.p) q.push_back_unchecked("p", base::Document::floating(*r.p));
    if (!r.group_by.empty()) {
        base::Array g;
        for (const auto& k : r.group_by) g.push_back(base::Document::string(k));
        q.push_back_unchecked("group_by", base::Document(std::move(g)));
    }
    return base::Document(std::move(q));
}

// Makes one row per point, repeating the series tags in each. An answer that is not an array gives
// no rows, and a series without a "points" array is skipped.
std::vector<base::Document> flatten(const base::Document& answer) {
    std::vector<base::Document> rows;
    if (!answer.is_array()) return rows;
    for (const auto& series : answer.as_array()) {
        if (!series.is_object()) continue;
        const base::Document* tags = series.get("tags");
        const base::Document* points = series.get("points");
        if (!points || !points->is_array()) continue;
        for (const auto& pt : points->as_array()) {
            base::Object row;
            if (tags && tags->is_object())
                for (const auto& [k, v] : tags->as_object()) row.insert_or_assign(k, v);
            // Written after the tags so that the point wins: a tag named "ts" or "value" is
            // overwritten by the point's own member.
            if (pt.is_object()) {
                if (const base::Document* ts = pt.get("ts")) row.insert_or_assign("ts", *ts);
                if (const base::Document* v = pt.get("value")) row.insert_or_assign("value", *v);
            }
            rows.push_back(base::Document(std::move(row)));
        }
    }
    return rows;
}

// A row without a usable time counts as 0, so the comparison in answer_rows has a number for every
// row and stays a consistent order.
int64_t sort_time(const base::Document& row) {
    const base::Document* ts = row.get("ts");
    if (!ts || !ts->is_number()) return 0;
    return ts->as_i64().value_or(0);
}

}  // namespace

http::Response error_reply(uint16_t status, std::string_view message) { return postgrest::error_reply(status, message); }

std::expected<base::Document, std::string> points_request(std::string_view measurement, std::string_view body,
                                                          int64_t now_ms) {
    auto parsed = base::parse_json(body);
    if (!parsed) return std::unexpected("invalid JSON body");
    // The pointers refer into `parsed`, which therefore has to outlive the loop below. A single
    // object becomes a list of one, so both body forms share the same checks.
    std::vector<const base::Document*> items;
    if (parsed->is_array()) {
        if (parsed->as_array().empty()) return std::unexpected("empty write");
        for (const auto& el : parsed->as_array()) items.push_back(&el);
    } else if (parsed->is_object()) {
        items.push_back(&*parsed);
    } else {
        return std::unexpected("body must be an object or array of objects");
    }
    base::Array points;
    points.reserve(items.size());
    for (const base::Document* item : items) {
        if (!item->is_object()) return std::unexpected("each point must be a JSON object");
        // The caller passes one `now_ms` for the whole body, so the points of a batch that carry
        // no time share the same stamp.
        int64_t ts = point_time(*item, now_ms);
        base::Document tags = base::Document::object(), fields = base::Document::object();
        const base::Document* t = item->get("tags");
        const base::Document* f = item->get("fields");
        // Either member selects the explicit form, in which the item's other members besides the
        // time are ignored: {"tags": {"host": "a"}, "cpu": 1} has no fields and is refused below.
        if (t || f) {
            if (t) tags = *t;
            if (f) fields = *f;
        } else {
            // In the flat form the value's type decides: {"ts": 5, "host": "a", "cpu": 0.5,
            // "note": null} gives the tag host and the field cpu. Nulls, arrays and objects are
            // dropped.
            for (const auto& [k, v] : item->as_object()) {
                if (k == "ts" || k == "time") continue;
                if (v.is_bool() || v.is_number()) fields.as_object().insert_or_assign(k, v);
                else if (v.is_string()) tags.as_object().insert_or_assign(k, v);
            }
        }
        // is_object comes first because an explicit "fields" may be of any JSON type, and
        // as_object is meant for objects only.
        if (!fields.is_object() || fields.as_object().empty())
            return std::unexpected("a point needs at least one numeric/boolean field");
        base::Object p;
        p.push_back_unchecked("measurement", base::Document::string(std::string(measurement)));
        p.push_back_unchecked("ts", base::Document::integer(ts));
        p.push_back_unchecked("tags", std::move(tags));
        p.push_back_unchecked("fields", std::move(fields));
        points.push_back(base::Document(std::move(p)));
    }
    base::Document request = base::Document::object();
    request.set("points", base::Document(std::move(points)));
    return request;
}

std::expected<ReadRequest, std::string> read_request(std::string_view measurement, std::optional<std::string_view> query) {
    ReadParams r;
    for (const auto& [key, value] : postgrest::parse_query_string(query))
        if (auto refused = scan(r, key, value)) return std::unexpected(std::move(*refused));
    // Tested after the loop, so "select" may stand anywhere in the query string.
    if (!r.field) return std::unexpected("a tsdb read requires ?select=<field> (the field to aggregate)");
    return ReadRequest{query_object(measurement, r), r.limit, r.descending};
}

// The order of the steps matters: count, sort, then cut. With 300 rows, limit 10 and descending
// order, `matched` is 300 and the 10 newest rows remain; cutting before the sort would keep
// whichever came first.
std::vector<base::Document> answer_rows(const base::Document& answer, const ReadRequest& read, uint64_t* matched) {
    std::vector<base::Document> rows = flatten(answer);
    if (matched) *matched = rows.size();
    if (read.descending)
        std::stable_sort(rows.begin(), rows.end(), [desc = *read.descending](const base::Document& a, const base::Document& b) {
            // The comparisons are strict, as stable_sort requires: rows of equal time must compare
            // false both ways, and they then keep the engine's order.
            return desc ? sort_time(a) > sort_time(b) : sort_time(a) < sort_time(b);
        });
    // A request's limit can lower the row cap but not raise it. A limit of 0 leaves no rows.
    uint64_t bound = read.limit ? std::min(*read.limit, postgrest::max_rows()) : postgrest::max_rows();
    if (rows.size() > bound) rows.resize(static_cast<size_t>(bound));
    return rows;
}

http::Response write_points(const std::string& database, std::string_view measurement, std::string_view body,
                            const postgrest::Preferences& prefs) {
    // Tested before the body is parsed and the store opened, so a preference that cannot be
    // honoured has no effect on the data.
    if (prefs.ret == postgrest::ReturnPref::Representation || prefs.ret == postgrest::ReturnPref::HeadersOnly) {
        auto refused = postgrest::unsupported_preference(
            prefs.represent() ? "return=representation" : "return=headers-only",
            "on a time-series write (points are not read back)");
        return bad(refused.message);
    }
    auto request = points_request(measurement, body, now_ms());
    if (!request) return bad(request.error());
    const base::Document* points = request->get("points");
    // Counted from the request, since the bridge's result is used here only for its error. The
    // count reaches the reply only after the write succeeded.
    const uint64_t written = points && points->is_array() ? points->size() : 0;
    auto store = tsdb_bridge::store_for_database(database);
    if (!store) return bad(store.error());
    if (auto w = tsdb_bridge::write_points(**store, *request); !w) return bad(w.error());
    auto r = postgrest::bodiless_write_reply(prefs, true, rest::json_response(201, "Created", base::Document::array()));
    postgrest::add_write_count(r, prefs, true, written);
    return r;
}

http::Response read_points(const std::string& database, std::string_view measurement, std::optional<std::string_view> query,
                           const postgrest::Preferences& prefs) {
    // The query is checked in full before the store is looked up, so a malformed request is
    // refused without touching the engine.
    auto read = read_request(measurement, query);
    if (!read) return bad(read.error());
    auto store = tsdb_bridge::store_for_database(database);
    if (!store) return bad(store.error());
    auto answer = tsdb_bridge::handle_query(**store, read->query);
    if (!answer) return bad(answer.error());
    uint64_t matched = 0;
    auto rows = answer_rows(*answer, *read, &matched);
    // The total is passed on only when the client asked for a count; otherwise the reply is told
    // of none.
    return postgrest::rows_reply(std::move(rows), 0, prefs.count ? std::optional<uint64_t>(matched) : std::nullopt);
}

}  // namespace tavri::server::postgrest_tsdb
