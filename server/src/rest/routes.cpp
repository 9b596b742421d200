/*
 * Keeps the table of REST routes and finds the row for a request. Each pattern is cut into
 * segments once, and its row number is filed either by segment count or, when the pattern ends in
 * "**", in a separate list; match_route then walks the two lists side by side and returns the
 * first row that fits. The row's position in the table therefore decides between patterns that
 * overlap, and moving a row can change which object and operation a request is checked for. Rows
 * on the Handler road carry a function that calls the matching operation; the other roads leave
 * the pointer null and are told apart by their road value.
 */
#include "server/src/rest/routes.h"

#include <array>
#include <vector>

#include "server/src/rest/handlers.h"
#include "server/src/rest/reply.h"

namespace tavri::server::rest {

namespace {

using access::Object;
using access::Operation;
using enum Road;

// Takes the result by value and moves it on, so the row handlers can pass the outcome of an
// operation straight in and need no error branch of their own.
http::Response done(ApiResult r) { return outcome_response(std::move(r)); }

// Handlers of the table, one per row; `s` are the decoded path segments.
#define TAVRI_ROUTE(body) [](const Segments& s, const http::Request& req, const RestState& ctx, \
                             const access::Caller& caller) -> http::Response {                  \
    (void)s; (void)req; (void)ctx; (void)caller;                                                \
    body;                                                                                        \
}

// Positions in the request's segments where a row's object name stands: for api/users/count the
// segments are api, users, count and kSeg1 gives users; for rest/v1/users kSeg2 gives users. The
// number must agree with the "*" of the same row's pattern, and with the s[...] its handler reads.
// Handlers index without a bounds check because a row is returned only when the request has at
// least as many segments as its pattern.
constexpr int kSeg1 = 1, kSeg2 = 2;

// method, pattern, object, name, operation, road, handler
const auto kRoutes = std::to_array<RestRoute>({
    {"POST", "api/auth/login", Object::Account, kNoName, Operation::Read, Public},
    {"POST", "api/auth/signup", Object::Account, kNoName, Operation::Read, Public},
    {"GET", "hello", Object::Database, kNoName, Operation::Read, Public},
    {"GET", "api/ping", Object::Database, kNoName, Operation::Read, Public},
    {"GET", "api/auth/verify", Object::Account, kNoName, Operation::Read, Public},
    // Collection names and counts: for callers of the database only.
    {"GET", "metrics", Object::Database, kNoName, Operation::Read, Metrics},
    {"POST", "api/sql", Object::SqlTable, kNoName, Operation::Read, Sql},
    {"POST", "api/backup", Object::Database, kNoName, Operation::Admin, Backup},
    {"GET", "api/storage", Object::Bucket, kNoName, Operation::Read, Storage},
    {"POST", "api/storage/_search", Object::Bucket, kNoName, Operation::Read, Handler,
     TAVRI_ROUTE(return done(search_objects(req.body, ctx, caller)))},
    {"GET", "api/storage/*", Object::Bucket, kSeg2, Operation::Read, Storage},
    {"HEAD", "api/storage/*", Object::Bucket, kSeg2, Operation::Read, Storage},
    {"POST", "api/storage/*", Object::Bucket, kSeg2, Operation::Insert, Storage},
    {"PUT", "api/storage/*", Object::Bucket, kSeg2, Operation::Insert, Storage},
    {"DELETE", "api/storage/*", Object::Bucket, kSeg2, Operation::Drop, Storage},
    {"GET", "api/storage/*/**", Object::Bucket, kSeg2, Operation::Read, Storage},
    {"HEAD", "api/storage/*/**", Object::Bucket, kSeg2, Operation::Read, Storage},
    // A PUT or POST replaces an object of the same key: a write others' objects may be.
    {"PUT", "api/storage/*/**", Object::Bucket, kSeg2, Operation::Update, Storage},
    {"POST", "api/storage/*/**", Object::Bucket, kSeg2, Operation::Update, Storage},
    {"DELETE", "api/storage/*/**", Object::Bucket, kSeg2, Operation::Delete, Storage},
    // Answered 405 by the storage handler.
    {"PATCH", "api/storage/*/**", Object::Bucket, kSeg2, Operation::Update, Storage},
    {"GET", "rest/v1/*", Object::Collection, kSeg2, Operation::Read, PostgRest},
    {"POST", "rest/v1/*", Object::Collection, kSeg2, Operation::Insert, PostgRest},
    {"PATCH", "rest/v1/*", Object::Collection, kSeg2, Operation::Update, PostgRest},
    {"DELETE", "rest/v1/*", Object::Collection, kSeg2, Operation::Delete, PostgRest},

    {"GET", "api/collections", Object::Database, kNoName, Operation::Read, Handler, TAVRI_ROUTE(return done(list_collections(ctx, caller)))},
    {"GET", "api/procedures", Object::Procedure, kNoName, Operation::Read, Handler, TAVRI_ROUTE(return done(list_procedures(ctx, caller)))},
    // Alerts (their webhooks included), their history and the retention policies are records of
    // the server's own collections: an administrator's to read, as on the native port.
    {"GET", "api/alerts", Object::Database, kNoName, Operation::Admin, Handler, TAVRI_ROUTE(return done(list_alerts(ctx, caller)))},
    {"GET", "api/retention", Object::Database, kNoName, Operation::Admin, Handler, TAVRI_ROUTE(return done(list_retentions(ctx, caller)))},
    {"GET", "api/alert-history", Object::Database, kNoName, Operation::Admin, Handler, TAVRI_ROUTE(return done(list_alert_history(ctx, caller)))},
    {"GET", "api/*/count", Object::Collection, kSeg1, Operation::Read, Handler,
     TAVRI_ROUTE(return done(count_documents(s[1], req.query, ctx, caller)))},
    {"GET", "api/*/indexes", Object::Collection, kSeg1, Operation::Read, Handler, TAVRI_ROUTE(return done(list_indexes(s[1], ctx, caller)))},
    {"GET", "api/*/documents", Object::Collection, kSeg1, Operation::Read, Handler,
     TAVRI_ROUTE(return done(find_documents(s[1], req.query, ctx, caller)))},
    {"GET", "api/rules/*", Object::Collection, kSeg2, Operation::Admin, Handler, TAVRI_ROUTE(return done(get_rules(s[2], ctx, caller)))},
    {"GET", "api/alerts/*", Object::Database, kNoName, Operation::Admin, Handler, TAVRI_ROUTE(return done(get_alert(s[2], ctx, caller)))},
    {"GET", "api/retention/*", Object::Database, kNoName, Operation::Admin, Handler, TAVRI_ROUTE(return done(get_retention(s[2], ctx, caller)))},

    {"POST", "api/collections", Object::Collection, kBodyName, Operation::Insert, Handler,
     TAVRI_ROUTE(return done(create_collection(req.body, ctx, caller)))},
    {"POST", "api/procedures", Object::Procedure, kNoName, Operation::Alter, Handler, TAVRI_ROUTE(return done(create_procedure(req.body, ctx, caller)))},
    {"POST", "api/alerts", Object::Database, kNoName, Operation::Admin, Handler, TAVRI_ROUTE(return done(create_alert(req.body, ctx, caller)))},
    // An index deletes (TTL) or refuses writes (unique): the layer asks for both rights.
    {"POST", "api/*/indexes", Object::Collection, kSeg1, Operation::Index, Handler,
     TAVRI_ROUTE(return done(create_index(s[1], req.body, ctx, caller)))},
    {"POST", "api/*/documents", Object::Collection, kSeg1, Operation::Insert, Handler,
     TAVRI_ROUTE(return done(insert_documents(s[1], req.body, ctx, caller)))},
    {"POST", "api/*/aggregate", Object::Collection, kSeg1, Operation::Read, Handler,
     TAVRI_ROUTE(return done(aggregate(s[1], req.body, ctx, caller)))},
    {"POST", "api/*/text_index", Object::Collection, kSeg1, Operation::Index, Handler,
     TAVRI_ROUTE(return done(create_text_index(s[1], req.body, ctx, caller)))},
    {"POST", "api/*/text_search", Object::Collection, kSeg1, Operation::Read, Handler,
     TAVRI_ROUTE(return done(text_search(s[1], req.body, ctx, caller)))},
    {"POST", "api/rules/*", Object::Collection, kSeg2, Operation::Admin, Handler,
     TAVRI_ROUTE(return done(set_rules(s[2], req.body, ctx, caller)))},
    {"POST", "api/retention/*", Object::Database, kNoName, Operation::Admin, Handler,
     TAVRI_ROUTE(return done(set_retention(s[2], req.body, ctx, caller)))},
    {"POST", "api/alerts/*/test", Object::Database, kNoName, Operation::Admin, Handler, TAVRI_ROUTE(return done(test_alert(s[2], ctx, caller)))},
    // A procedure runs with the engine's rights, past every rule: an administrator's act.
    {"POST", "api/procedures/*/call", Object::Procedure, kSeg2, Operation::Admin, Handler,
     TAVRI_ROUTE(return done(call_procedure(s[2], req.body, ctx, caller)))},
    {"PATCH", "api/*/documents", Object::Collection, kSeg1, Operation::Update, Handler,
     TAVRI_ROUTE(return done(update_documents(s[1], req.body, ctx, caller)))},
    {"DELETE", "api/collections/*", Object::Collection, kSeg2, Operation::Drop, Handler, TAVRI_ROUTE(return done(drop_collection(s[2], ctx, caller)))},
    {"DELETE", "api/*/documents", Object::Collection, kSeg1, Operation::Delete, Handler,
     TAVRI_ROUTE(return done(delete_documents(s[1], req, ctx, caller)))},
    {"DELETE", "api/rules/*", Object::Collection, kSeg2, Operation::Admin, Handler, TAVRI_ROUTE(return done(delete_rules(s[2], ctx, caller)))},
    {"DELETE", "api/alerts/*", Object::Database, kNoName, Operation::Admin, Handler, TAVRI_ROUTE(return done(delete_alert(s[2], ctx, caller)))},
    {"DELETE", "api/retention/*", Object::Database, kNoName, Operation::Admin, Handler,
     TAVRI_ROUTE(return done(delete_retention(s[2], ctx, caller)))},
    {"DELETE", "api/procedures/*", Object::Procedure, kSeg2, Operation::Drop, Handler, TAVRI_ROUTE(return done(delete_procedure(s[2], ctx, caller)))},
    {"DELETE", "api/*/indexes/*", Object::Collection, kSeg1, Operation::Index, Handler,
     TAVRI_ROUTE(return done(drop_index(s[1], s[3], ctx, caller)))},
});

#undef TAVRI_ROUTE

// A row's pattern cut into its segments once, so that matching a request compares segments
// without scanning the pattern text again for every row.
struct CutPattern {
    // Views into the pattern text of the table, whose string literals live as long as the program.
    // A "*" is stored like any other segment; a closing "**" is not stored and shows only in
    // any_tail.
    std::vector<std::string_view> segments;
    bool any_tail = false;  // ends in "**": one or more segments
};

CutPattern cut(std::string_view pattern) {
    CutPattern out;
    size_t start = 0;
    // The bound includes size() so that a pattern ending in a slash still yields its last, empty
    // segment: for "a/" start becomes 2, equal to the size, and substr at that position is valid.
    // The loop normally ends through one of the breaks.
    while (start <= pattern.size()) {
        size_t slash = pattern.find('/', start);
        std::string_view want = pattern.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (want == "**") {
            out.any_tail = true;
            // Whatever follows "**" would be dropped here, so it has meaning only as the last
            // segment of a pattern.
            break;
        }
        out.segments.push_back(want);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// The rows by their number of segments (those ending in "**" apart), each list in table order,
// so that a request is matched against the few rows that can match it.
struct RouteIndex {
    // Indexed by row number like the table itself, so it needs an entry for each row, tail rows
    // included.
    std::vector<CutPattern> cut;  // per row
    // Slot n holds the numbers of the rows with exactly n segments, in ascending order.
    std::vector<std::vector<size_t>> by_count;
    // Row numbers of the "**" patterns, ascending as well; match_route relies on both orders when
    // it merges the lists.
    std::vector<size_t> tails;
};

// Built on the first call and only read afterwards. A function-local static is initialised once
// even when several worker threads arrive together, so lookups need no lock.
const RouteIndex& route_index() {
    static const RouteIndex index = [] {
        RouteIndex x;
        x.cut.reserve(kRoutes.size());
        for (size_t i = 0; i < kRoutes.size(); ++i) {
            x.cut.push_back(cut(kRoutes[i].pattern));
            const CutPattern& p = x.cut.back();
            // A tail row fits requests of many lengths, so it cannot be filed under one count;
            // each lookup has to consider it.
            if (p.any_tail) {
                x.tails.push_back(i);
                continue;
            }
            // Grows the outer list just far enough for this count. The first row has three
            // segments, so the list goes from empty to four slots, 0 to 3; a later pattern of one
            // segment finds its slot already there.
            if (x.by_count.size() <= p.segments.size()) x.by_count.resize(p.segments.size() + 1);
            x.by_count[p.segments.size()].push_back(i);
        }
        return x;
    }();
    return index;
}

// Compares the path only; the method is checked by match_route before this is called.
bool matches(const CutPattern& p, const Segments& s) {
    const size_t n = p.segments.size();
    // A tail needs at least one segment beyond the fixed ones. With api, storage, * in front, n is
    // 3: api/storage/photos has 3 segments and fails, while api/storage/photos/a and
    // api/storage/photos/a/b pass. Without a tail the counts must be equal. The check also keeps
    // s[i] below in range.
    if (p.any_tail ? s.size() <= n : s.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        std::string_view want = p.segments[i];
        // A lone "*" accepts any segment, even an empty one; other text must be equal, case
        // included. The size is tested first so that want[0] is not read from an empty segment.
        if (!(want.size() == 1 && want[0] == '*') && want != s[i]) return false;
    }
    return true;
}

}  // namespace

// The span refers to the static table, so it and the rows stay valid for the whole run, and it
// lists them in match order.
std::span<const RestRoute> rest_routes() { return kRoutes; }

// The method is compared exactly, so HEAD does not fall back to a GET row. A known path with a
// method that has no row gives the same null as an unknown path. A returned pointer refers into
// the table and is not to be freed.
const RestRoute* match_route(std::string_view method, const Segments& s) {
    const RouteIndex& x = route_index();
    static const std::vector<size_t> kNone;
    // A path longer than any exact pattern has no slot, so the empty list stands in and only the
    // tail rows are tried. Since kNone is a static of the same type, the reference binds to either
    // list without copying it.
    const auto& exact = s.size() < x.by_count.size() ? x.by_count[s.size()] : kNone;
    // The two lists merged in table order: the first row that matches wins.
    size_t a = 0, b = 0;
    while (a < exact.size() || b < x.tails.size()) {
        size_t i = b == x.tails.size() || (a < exact.size() && exact[a] < x.tails[b]) ? exact[a++] : x.tails[b++];
        // The cheap method comparison comes first, so segments are compared only for rows of the
        // right method.
        if (kRoutes[i].method == method && matches(x.cut[i], s)) return &kRoutes[i];
    }
    return nullptr;
}

}  // namespace tavri::server::rest
