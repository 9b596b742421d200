// Bucket lifecycle rules: one expiration in days per bucket, kept with the bucket by the access
// layer (in the default database) and applied by a pass every 300 seconds, which acts as the
// server's own caller.
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/utf8.h"
#include "http/src/query.h"
#include "server/src/s3/helpers.h"
#include "server/src/s3/operations.h"

namespace tavri::s3_lifecycle {

namespace {

using s3_helpers::error_response;

// The result is a view into `s`, so the text behind it must stay alive while the view is used.
std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// `pos` must not lie beyond the end of the text, or substr throws; created_seconds ensures that
// with its length test. The fields have at most four characters, so the sum cannot overflow.
std::optional<int64_t> field(std::string_view s, size_t pos, size_t len) {
    std::string_view f = s.substr(pos, len);
    bool neg = false;
    if (!f.empty() && (f[0] == '+' || f[0] == '-')) {
        neg = f[0] == '-';
        f.remove_prefix(1);
    }
    if (f.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : f) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return neg ? -v : v;
}

// Seconds since 1970 of a stored YYYY-MM-DDTHH:MM:SSZ text, or nothing when it does not read.
std::optional<int64_t> created_seconds(std::string_view t) {
    // The last field, the seconds, ends at byte 19. Only the digit positions are read; separators
    // and anything after the seconds are not examined.
    if (t.size() < 19) return std::nullopt;
    auto y = field(t, 0, 4), mo = field(t, 5, 2), d = field(t, 8, 2), h = field(t, 11, 2), mi = field(t, 14, 2),
         se = field(t, 17, 2);
    if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
    // Days from civil (proleptic Gregorian).
    int64_t year = *y - (*mo <= 2 ? 1 : 0);
    // The same March-based day count as days_from_civil in the helpers, with 399 taken off
    // negative years to round the era down.
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t yoe = year - era * 400;
    // Maps March to 0 and February to 11: (3 + 9) % 12 = 0 and (2 + 9) % 12 = 11.
    int64_t mp = (*mo + 9) % 12;
    int64_t doy = (153 * mp + 2) / 5 + *d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = era * 146097 + doe - 719468;
    int64_t secs = days * 86400 + *h * 3600 + *mi * 60 + *se;
    // Times before 1970 count as 0, so the result is never negative and can be compared with a
    // cutoff that is not negative either.
    return secs < 0 ? 0 : secs;
}

// Zero stands for every unusable value: no object, no "days" field, a field that is not a number,
// or a number such as -1 or 1.5 that is not a plain unsigned integer. expire_pass skips rules with
// zero days, so a damaged record deletes nothing.
uint64_t days_of(const base::Document& doc) {
    const base::Document* d = doc.is_object() ? doc.as_object().find("days") : nullptr;
    if (!d || !d->is_number()) return 0;
    return s3_helpers::parse_u64_plus(d->number_text()).value_or(0);
}

}  // namespace

namespace {

// One expiration rule of a configuration: the objects under `prefix` older than `days` days.
struct Rule {
    // Zero means that the rule expires nothing.
    uint64_t days = 0;
    // Empty means the whole bucket.
    std::string prefix;
    // On by default, so a stored record without an "enabled" field is still applied.
    bool enabled = true;
};

// A missing element and an empty one both give an empty string, and callers treat them alike.
std::string first_element(std::string_view body, std::string_view name) {
    auto found = s3_helpers::extract_elements(body, name);
    return found.empty() ? std::string() : s3_helpers::xml_unescape(found.front());
}

// Looks for an opening tag with or without attributes and needs no closing tag, which
// extract_elements would. The character after the name is part of the match, so "Tag" is not found
// in "<Tagging>".
bool has_element(std::string_view body, std::string_view name) {
    return body.find("<" + std::string(name) + ">") != std::string_view::npos ||
           body.find("<" + std::string(name) + " ") != std::string_view::npos;
}

// Fields that are missing or of the wrong type keep the defaults of Rule, so reading a record
// cannot fail.
Rule rule_of(const base::Document& doc) {
    Rule r;
    r.days = days_of(doc);
    if (!doc.is_object()) return r;
    if (const base::Document* p = doc.as_object().find("prefix"); p && p->is_string()) r.prefix = p->as_string();
    if (const base::Document* e = doc.as_object().find("enabled"); e && e->is_bool()) r.enabled = e->as_bool();
    return r;
}

}  // namespace

// All rules are parsed before anything is stored, so a refusal for any of them leaves the bucket's
// stored rules as they were.
http::Response put_lifecycle(const s3::BlobBucket& handle, const http::Request& request) {
    const std::string& bucket = handle.name();
    const std::string body = http::utf8_lossy(request.body);
    auto malformed = [&] { return error_response(400, "MalformedXML", "expected <Days>N</Days>", bucket); };
    auto unsupported = [&](const std::string& what) {
        return error_response(501, "NotImplemented", what + " is not implemented by this server", bucket);
    };
    auto rule_texts = s3_helpers::extract_elements(body, "Rule");
    // A body without a Rule element is read as one rule, so a bare <Days>N</Days> is accepted.
    if (rule_texts.empty()) rule_texts.push_back(body);
    std::vector<Rule> rules;
    // Every rule is read whole, its filter included: a rule kept without its filter would expire
    // objects it was never meant to touch, so what cannot be kept is refused.
    for (const std::string& text : rule_texts) {
        if (has_element(text, "Transition") || has_element(text, "NoncurrentVersionExpiration") ||
            has_element(text, "NoncurrentVersionTransition") || has_element(text, "AbortIncompleteMultipartUpload"))
            return unsupported("A lifecycle rule other than expiration after a number of days");
        if (has_element(text, "Tag") || has_element(text, "ObjectSizeGreaterThan") ||
            has_element(text, "ObjectSizeLessThan"))
            return unsupported("A lifecycle filter on tags or object sizes");
        auto expirations = s3_helpers::extract_elements(text, "Expiration");
        // Without an Expiration element the entire rule text is searched for <Days>. With one,
        // only its contents are, so a <Days> elsewhere in the rule is not taken for the
        // expiration.
        const std::string expiration = expirations.empty() ? text : expirations.front();
        if (has_element(expiration, "Date") || has_element(expiration, "ExpiredObjectDeleteMarker"))
            return unsupported("A lifecycle expiration by date or of delete markers");
        size_t open = expiration.find("<Days>");
        if (open == std::string::npos) return malformed();
        std::string_view rest = std::string_view(expiration).substr(open + 6);
        // When the closing tag is missing, find returns npos and the rest of the text is kept;
        // unless that is only a number with blanks around it, parsing it fails and the request is
        // refused as malformed.
        rest = rest.substr(0, rest.find("</Days>"));
        auto days = s3_helpers::parse_u64_plus(trim(rest));
        if (!days) return malformed();
        Rule r;
        r.days = *days;
        r.prefix = first_element(text, "Prefix");  // Filter/Prefix, And/Prefix or the older rule-level Prefix
        // Everything but "Disabled", a missing Status included, means enabled. The view from trim
        // points into a temporary string, which lives until the end of this statement, so it must
        // not be kept.
        r.enabled = trim(first_element(text, "Status")) != "Disabled";
        rules.push_back(std::move(r));
    }
    // The field names written here are the ones rule_of and expire_pass look up, so a rename has
    // to be made in all of these places.
    std::vector<base::Document> records;
    for (const Rule& r : rules)
        records.emplace_back(base::Object{{"bucket", base::Document(bucket)},
                                          {"days", base::Document::unsigned_integer(r.days)},
                                          {"prefix", base::Document(r.prefix)},
                                          {"enabled", base::Document(r.enabled)}});
    if (auto done = handle.set_lifecycle_rules(std::move(records)); !done)
        return error_response(500, "InternalError", "rule store failed", bucket);
    http::Response r;
    r.status = 204;
    r.reason = "No Content";
    return r;
}

// Rules are read back through rule_of, so a record without a prefix or status is shown with the
// defaults that expire_pass would apply to it.
http::Response get_lifecycle(const s3::BlobBucket& handle) {
    const std::string& bucket = handle.name();
    auto docs = handle.lifecycle_rules();
    if (!docs || docs->empty())
        return error_response(404, "NoSuchLifecycleConfiguration", "no lifecycle rule", bucket);
    std::string body = std::string(s3_helpers::kXmlDecl) + "\n<LifecycleConfiguration>\n";
    for (size_t i = 0; i < docs->size(); ++i) {
        const Rule r = rule_of((*docs)[i]);
        // The ID is derived from the bucket name and the position, not stored: for bucket "photos"
        // the rules are "photos-expiration", "photos-expiration-2" and so on. An ID sent by the
        // client is not kept.
        body += "  <Rule>\n    <ID>" + s3_helpers::xml_escape(bucket) + "-expiration" +
                (i == 0 ? std::string() : "-" + std::to_string(i + 1)) + "</ID>\n    <Filter><Prefix>" +
                s3_helpers::xml_escape(r.prefix) + "</Prefix></Filter>\n    <Status>" +
                (r.enabled ? "Enabled" : "Disabled") + "</Status>\n    <Expiration><Days>" + std::to_string(r.days) +
                "</Days></Expiration>\n  </Rule>\n";
    }
    body += "</LifecycleConfiguration>";
    return http::Response::xml(std::move(body));
}

http::Response delete_lifecycle(const s3::BlobBucket& handle) {
    (void)handle.clear_lifecycle_rules();
    http::Response r;
    r.status = 204;
    r.reason = "No Content";
    return r;
}

// Walks the rules of all buckets, lists the objects under each prefix and removes those created
// before the cutoff. `now` is in seconds since 1970 and must not be negative, as it is cast to
// unsigned below. Returns the number of objects removed; a service or rule list that cannot be had
// gives 0.
uint64_t expire_pass(Engine& engine, int64_t now) {
    auto service = server::access::BlobService::open(server::access::blob_server_caller(), engine,
                                                     server::access::Operation::Delete);
    if (!service) return 0;
    auto rules = service->all_lifecycle_rules();
    if (!rules) return 0;
    uint64_t expired = 0;
    for (const auto& rule : *rules) {
        const base::Document* b = rule.is_object() ? rule.as_object().find("bucket") : nullptr;
        const std::string bucket = b && b->is_string() ? b->as_string() : std::string();
        const Rule r = rule_of(rule);
        const uint64_t days = r.days;
        // Skips records that name no bucket, have no usable number of days or are disabled. A
        // failure to open one bucket likewise passes on to the next rule.
        if (bucket.empty() || days == 0 || !r.enabled) continue;
        auto store = service->bucket(bucket, server::access::Operation::Delete);
        if (!store) continue;
        // Multiplying a huge day count would overflow, so anything above INT64_MAX / 86400 =
        // 106751991167300 days becomes the largest span.
        const uint64_t span = days > static_cast<uint64_t>(INT64_MAX) / 86400 ? UINT64_MAX : days * 86400;
        // A span reaching back beyond 1970 gives cutoff 0, and as creation times are at least 0,
        // nothing is older. Otherwise, with now = 1000000 and one day, the cutoff is 1000000 -
        // 86400 = 913600.
        const int64_t cutoff = span > static_cast<uint64_t>(now) ? 0 : now - static_cast<int64_t>(span);
        // Every object under the rule's prefix, page by page: a rule applies to all of them, not
        // to the first page. A rule stored without a prefix covers the bucket.
        std::optional<std::string> after;
        const std::optional<std::string> prefix = r.prefix.empty() ? std::nullopt : std::optional(r.prefix);
        for (;;) {
            auto page = store->list(prefix, after, 1000);
            // A listing that fails ends the work on this rule only; the objects removed so far
            // stay counted.
            if (!page || page->empty()) break;
            for (const auto& obj : *page) {
                auto created = created_seconds(obj.created_at);
                // The tests run left to right: an unreadable creation time or an object not yet
                // old enough never reaches remove, and only a successful removal is counted.
                if (created && *created < cutoff && store->remove(obj.key)) ++expired;
            }
            // A page shorter than the 1000 asked for is the last one, which saves a further
            // listing.
            if (page->size() < 1000) break;
            // The position is a key, not an offset, so the removals just made do not shift the
            // next page.
            after = page->back().key;
        }
    }
    if (expired > 0) std::fprintf(stderr, "[s3] lifecycle expired %llu objects\n", static_cast<unsigned long long>(expired));
    return expired;
}

// Loops forever, so it needs a thread of its own. The shared pointer keeps the engine alive for as
// long as the thread runs. The wait comes first, so the first pass is 300 seconds after the start,
// and each later wait begins when the pass before it is done.
void run_lifecycle_thread(std::shared_ptr<Engine> engine) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(300));
        // The wall clock is needed here because the creation times it is compared with are
        // calendar times.
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        expire_pass(*engine, now);
    }
}

}  // namespace tavri::s3_lifecycle
