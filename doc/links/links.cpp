/*
 * Keeps a table of links in memory, mirrors it to one JSON file, and parses and masks link URLs.
 * Loading reads the whole file through parse and record_from; every change edits the map and then
 * rewrites the whole file from a sorted snapshot. create_link and drop_link hold change_mu_ over
 * both the edit and its save, and take mu_ only around map accesses, so lookups do not wait for
 * the disk. The map and the file hold real URLs, while create_link and list_links hand out masked
 * copies. The engine holds the table as a void pointer that the installed loader fills and
 * store_of casts back.
 */
#include "doc/links/links.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "base/file.h"
#include "base/json.h"
#include "doc/engine/engine.h"

namespace tavri::links {

namespace {

namespace fs = std::filesystem;

EngineError io_text(std::string text) { return EngineError::io(base::IoError::other(std::move(text))); }

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00": the fewest of 3, 6 or 9 fraction digits
// that show the nanoseconds exactly, none when they are zero.
std::string rfc3339_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    time_t secs = ts.tv_sec;
    gmtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    long ns = ts.tv_nsec;
    // 500000000 ns gives ".500", 120000 ns gives ".000120" and 1500 ns gives ".000001500"; the
    // zero padding keeps each digit at its place value.
    if (ns != 0) {
        char frac[32];
        if (ns % 1000000 == 0) std::snprintf(frac, sizeof frac, ".%03ld", ns / 1000000);
        else if (ns % 1000 == 0) std::snprintf(frac, sizeof frac, ".%06ld", ns / 1000);
        else std::snprintf(frac, sizeof frac, ".%09ld", ns);
        out += frac;
    }
    return out + "+00:00";
}

std::optional<uint16_t> parse_port(std::string_view text) {
    // std::from_chars takes no leading '+', so one is dropped here: "+80" reads as 80, while "+"
    // alone becomes empty and "++80" fails the digit check.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char ch : text)
        if (ch < '0' || ch > '9') return std::nullopt;
    uint16_t port = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // A value above 65535 ends here with an out-of-range error instead of wrapping; 0 and leading
    // zeros are accepted.
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return port;
}

// Takes a record as an object, where unknown keys are ignored, or as an array of exactly three
// strings in the order of kKeys. The error texts end up in the message of a failed load.
std::expected<LinkConfig, std::string> record_from(const base::Document& d) {
    static const char* kKeys[] = {"name", "url", "created_at"};
    std::string fields[3];
    if (d.is_array()) {
        const auto& a = d.as_array();
        if (a.size() != 3) return std::unexpected("a link array must hold exactly three strings");
        for (size_t i = 0; i < 3; ++i) {
            if (!a[i].is_string()) return std::unexpected("a link array must hold exactly three strings");
            fields[i] = a[i].as_string();
        }
    } else if (d.is_object()) {
        for (size_t i = 0; i < 3; ++i) {
            const auto* v = d.get(kKeys[i]);
            if (v == nullptr) return std::unexpected(std::string("missing field `") + kKeys[i] + "`");
            if (!v->is_string()) return std::unexpected(std::string("field `") + kKeys[i] + "` must be a string");
            fields[i] = v->as_string();
        }
    } else {
        return std::unexpected("a link must be an object or an array of three strings");
    }
    return LinkConfig{std::move(fields[0]), std::move(fields[1]), std::move(fields[2])};
}

}  // namespace

std::string quoted_form(std::string_view text) {
    std::string out = "\"";
    for (unsigned char ch : text) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (ch < 0x20 || ch == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", ch);
                    out += buf;
                } else {
                    out += static_cast<char>(ch);
                }
        }
    }
    return out + "\"";
}

std::string display_url(std::string_view url) {
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    size_t start = scheme + 3;
    size_t at = url.find('@', start);
    if (at == std::string_view::npos) return std::string(url);
    // The user information ends at the first '@', as the tavri:// parser reads it, even when a
    // '/' comes before it: a password holding '/' is masked too.
    std::string_view info = url.substr(start, at - start);
    size_t colon = info.find(':');
    if (colon == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, start + colon + 1));
    out += "***";
    out += url.substr(at);
    return out;
}

base::Document to_document(const LinkConfig& link) {
    base::Object o;
    o.push_back_unchecked("name", base::Document(link.name));
    o.push_back_unchecked("url", base::Document(link.url));
    o.push_back_unchecked("created_at", base::Document(link.created_at));
    return base::Document(std::move(o));
}

std::string serialize(const std::vector<LinkConfig>& links) {
    base::Array a;
    a.reserve(links.size());
    for (const auto& l : links) a.push_back(to_document(l));
    return base::to_json_pretty(base::Document(std::move(a)));
}

// One bad record refuses the whole text. Records come back in file order with duplicate names
// still present; load is what reduces them to one per name.
std::expected<std::vector<LinkConfig>, std::string> parse(std::string_view text) {
    auto doc = base::parse_json(text);
    if (!doc) return std::unexpected(doc.error().text());
    if (!doc->is_array()) return std::unexpected("expected a JSON array of links");
    std::vector<LinkConfig> out;
    out.reserve(doc->as_array().size());
    for (const auto& el : doc->as_array()) {
        auto rec = record_from(el);
        if (!rec) return std::unexpected(rec.error());
        out.push_back(std::move(*rec));
    }
    return out;
}

std::expected<std::shared_ptr<LinkStore>, EngineError> LinkStore::load(const fs::path& dir) {
    auto store = std::make_shared<LinkStore>();
    // path_ stays unset here, which makes save_links succeed without writing anything.
    if (dir.empty()) return store;
    std::string path = (dir / "_links.json").string();
    // Set before the read, so a store whose file does not exist yet still knows where its first
    // save goes.
    store->path_ = path;
    auto bytes = base::read_file(path);
    if (!bytes) {
        // Only a missing file counts as an empty table. Any other read error must fail the load,
        // or the next save would replace links that could not be read.
        if (bytes.error().code == ENOENT) return store;
        return std::unexpected(EngineError::io(bytes.error()));
    }
    auto records = parse(*bytes);
    if (!records) return std::unexpected(io_text("parse " + path + ": " + records.error()));
    store->map_.reserve(records->size());
    for (auto& r : *records) {
        // The key is copied because r is moved in the next statement. insert_or_assign lets a
        // later record of the same name win. No lock is taken, since nobody else holds the store
        // yet.
        std::string key = r.name;
        store->map_.insert_or_assign(std::move(key), std::move(r));
    }
    return store;
}

std::optional<LinkConfig> LinkStore::find(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(std::string(name));
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

std::vector<LinkConfig> LinkStore::snapshot() const {
    std::vector<LinkConfig> out;
    {
        std::shared_lock lock(mu_);
        out.reserve(map_.size());
        for (const auto& [_, l] : map_) out.push_back(l);
    }
    // Sorting works on the copies after the lock is released. The order makes the saved bytes
    // independent of the hash map's iteration order.
    std::sort(out.begin(), out.end(), [](const LinkConfig& a, const LinkConfig& b) { return a.name < b.name; });
    return out;
}

std::expected<void, EngineError> save_links(LinkStore& store) {
    if (!store.path_) return {};
    // snapshot takes mu_ shared, so a caller that still holds mu_ would deadlock here.
    std::string bytes = serialize(store.snapshot());
    // Mode 0600 limits the file to its owner, because the URLs in it carry their passwords
    // unmasked.
    auto w = base::atomic_write_file(*store.path_, bytes, 0600);
    if (!w) return std::unexpected(EngineError::io(w.error()));
    return {};
}

std::expected<RemoteTarget, EngineError> parse_remote_url(std::string_view url) {
    auto fail = [](std::string msg) { return std::unexpected(EngineError::invalid_query(std::move(msg))); };
    if (!url.starts_with("tavri://"))
        return fail("link URL must start with tavri:// \xE2\x80\x94 got " + quoted_form(display_url(url)));
    std::string_view rest = url.substr(8);
    RemoteTarget t;
    // User information is cut off before the search for '/', so "u:pa/ss@h:1/c" keeps the password
    // "pa/ss" whole. Without a ':' only the user is set; with ":@" both are set but empty, which
    // differs from absent.
    if (size_t at = rest.find('@'); at != std::string_view::npos) {
        std::string_view info = rest.substr(0, at);
        rest = rest.substr(at + 1);
        if (size_t colon = info.find(':'); colon != std::string_view::npos) {
            t.user = std::string(info.substr(0, colon));
            t.password = std::string(info.substr(colon + 1));
        } else {
            t.user = std::string(info);
        }
    }
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
        return fail("link URL must include /<remote_collection> after host:port \xE2\x80\x94 got " +
                    quoted_form(display_url(url)));
    std::string_view host_port = rest.substr(0, slash);
    std::string_view coll = rest.substr(slash + 1);
    if (coll.empty() || coll.find('/') != std::string_view::npos)
        return fail("link URL collection path must be a single segment \xE2\x80\x94 got " + quoted_form(coll));
    // The last ':' separates the port, so "a:b:c:9" gives host "a:b:c" and port 9.
    size_t colon = host_port.rfind(':');
    if (colon == std::string_view::npos)
        return fail("link URL must include :port \xE2\x80\x94 got " + quoted_form(host_port));
    std::string_view port_text = host_port.substr(colon + 1);
    auto port = parse_port(port_text);
    // The port is judged before the host, so ":x" is reported as a bad port and only ":80" as an
    // empty host.
    if (!port) return fail("link URL port must be a number \xE2\x80\x94 got " + quoted_form(port_text));
    std::string_view host = host_port.substr(0, colon);
    if (host.empty()) return fail("link URL host is empty");
    t.host = std::string(host);
    t.collection = std::string(coll);
    t.port = *port;
    return t;
}

std::expected<LinkConfig, EngineError> create_link(LinkStore& store, std::string_view name, std::string_view url) {
    // The time is taken anew on each call, so replacing a link also renews its created_at.
    LinkConfig rec{std::string(name), std::string(url), rfc3339_now()};
    // A file name stops at a NUL: "csv://ok.csv\0.txt" would read ok.csv.
    if (url.find('\0') != std::string_view::npos)
        return std::unexpected(EngineError::invalid_query("link URL contains a NUL character"));
    if (url.find("://") == std::string_view::npos)
        return std::unexpected(EngineError::invalid_query(
            "link URL must include a scheme (e.g. tavri://, csv://, file://) \xE2\x80\x94 got " +
            quoted_form(display_url(url))));
    if (url.size() >= 8 && url.starts_with("tavri://")) {
        auto t = parse_remote_url(url);
        if (!t) return std::unexpected(t.error());
    }
    // Held until return, so no other create or drop can come between the edit, the save and the
    // undo. The URL checks run before it, and a refused URL leaves the table untouched.
    std::lock_guard change(store.change_mu_);
    std::optional<LinkConfig> previous;
    {
        // mu_ is released at the end of this block because save_links locks it again through
        // snapshot.
        std::unique_lock lock(store.mu_);
        auto it = store.map_.find(rec.name);
        if (it != store.map_.end()) {
            previous = std::move(it->second);
            it->second = rec;
        } else {
            store.map_.emplace(rec.name, rec);
        }
    }
    if (auto s = save_links(store); !s) {
        std::unique_lock lock(store.mu_);
        // The undo depends on what the edit did: a replaced link gets its former record back, a
        // new one is erased.
        if (previous) store.map_[rec.name] = std::move(*previous);
        else store.map_.erase(rec.name);
        return std::unexpected(s.error());
    }
    // rec is a separate copy by now; the map keeps the real URL.
    rec.url = display_url(rec.url);
    return rec;
}

std::vector<LinkConfig> list_links(const LinkStore& store) {
    auto all = store.snapshot();
    for (auto& l : all) l.url = display_url(l.url);
    return all;
}

std::expected<bool, EngineError> drop_link(LinkStore& store, std::string_view name) {
    std::lock_guard change(store.change_mu_);
    std::optional<LinkConfig> removed;
    {
        std::unique_lock lock(store.mu_);
        auto it = store.map_.find(std::string(name));
        // An unknown name is a plain false and returns before any save, so the file is not
        // rewritten.
        if (it == store.map_.end()) return false;
        removed = std::move(it->second);
        store.map_.erase(it);
    }
    if (auto s = save_links(store); !s) {
        std::unique_lock lock(store.mu_);
        // The key is copied out first because the record itself is moved in the same emplace call.
        // The name is still free, as change_mu_ has kept other changes out.
        std::string key = removed->name;
        store.map_.emplace(std::move(key), std::move(*removed));
        return std::unexpected(s.error());
    }
    return true;
}

std::shared_ptr<LinkStore> store_of(const Engine& engine) {
    // The cast is unchecked: it holds only while the engine's pointer comes from the loader
    // installed below. A null pointer stays null.
    return std::static_pointer_cast<LinkStore>(engine.links());
}

void install_link_loader() {
    engine_services().load_links =
        [](const fs::path& dir) -> std::expected<std::shared_ptr<void>, EngineError> {
        auto s = LinkStore::load(dir);
        if (!s) return std::unexpected(s.error());
        // The void pointer shares ownership with the typed one and still destroys a LinkStore when
        // the last owner goes.
        return std::shared_ptr<void>(*s);
    };
}

}  // namespace tavri::links
