#include "server/src/tavmem/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <chrono>
#include <cmath>
#include <span>
#include <thread>
#include <vector>

#include <simdjson.h>

#include "base/base64.h"
#include "base/document.h"
#include "base/file.h"
#include "base/json.h"
#include "base/number_text.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "server/src/tavmem/command.h"

namespace tavri::tavmem {

namespace {

using base::Document;

uint64_t snapshot_unix_now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}


std::optional<std::string> unb64(const Document* d) {
    if (!d || !d->is_string()) return std::nullopt;
    auto r = base::base64_decode(d->as_string());
    if (!r) return std::nullopt;
    return *r;
}

std::optional<double> score_from(const Document& d) {
    if (d.is_number()) {
        auto f = d.as_f64();
        if (f && std::isfinite(*f)) return f;
        return std::nullopt;
    }
    if (d.is_string()) {
        if (d.as_string() == "inf") return INFINITY;
        if (d.as_string() == "-inf") return -INFINITY;
    }
    return std::nullopt;
}

std::optional<uint64_t> deadline_from(const Document* d) {
    if (!d || !d->is_number() || !d->is_integer_literal()) return std::nullopt;
    auto t = d->number_text();
    if (t.empty() || t[0] == '-') return std::nullopt;
    return d->as_u64();
}

// Monotonic instant `secs` seconds from now; nothing when it cannot be represented.
std::optional<Instant> after_secs(uint64_t secs) {
    if (secs > (1ULL << 40)) return std::nullopt;
    return deadline_now() + std::chrono::seconds(secs);
}

}  // namespace

std::string snapshot_path(const std::string& data_dir) {
    if (!data_dir.empty() && data_dir.back() == '/') return data_dir + "_tavmem.snap";
    return data_dir + "/_tavmem.snap";
}

namespace {

// Streaming writer of the snapshot text: each map is rendered straight into the output under its
// read lock, without building a document tree of the whole keyspace first. With a `drain`, the
// text is handed on in large pieces between stripes, so a snapshot never sits in memory whole.
struct SnapshotWriter {
    static constexpr size_t kPiece = 4u << 20;
    std::string out;
    bool first = true;
    const std::function<bool(std::string_view)>* drain = nullptr;
    bool failed = false;

    // Called between stripes, with no lock held: a slow write never holds up a stripe's writers.
    void piece_done() {
        if (!drain || out.size() < kPiece) return;
        if (!failed && !(*drain)(out)) failed = true;
        out.clear();
    }

    // Appends the entries another writer rendered, as if they had been written here.
    void append(const SnapshotWriter& piece) {
        if (piece.out.empty()) return;
        if (!first) out += ',';
        first = false;
        out += piece.out;
    }

    void str(std::string_view v) { base::write_json_string(v, out); }
    void b64str(std::string_view v) { base::write_json_string(base::base64_encode(v), out); }
    void sep() {
        if (!first) out += ',';
        first = false;
    }
    void score(double v) {
        if (std::isfinite(v)) base::append_float_text(v, out);
        else if (std::isnan(v)) out += "null";
        else out += v > 0 ? "\"inf\"" : "\"-inf\"";  // infinite scores are kept as their text
    }
};

}  // namespace

namespace {

// UTF-8, with ASCII (nearly every value) found eight bytes at a time.
bool text_bytes(std::string_view s) { return base::is_ascii(s) || base::is_valid_utf8(s); }

// Renders every stripe of one value map into `w` in stripe order, `one(stripe, writer)` taking
// the stripe's read lock. A large map is rendered a window of stripes at a time on that many
// threads: rendering is bound by reading the values from memory, which threads overlap. The
// window's pieces are then appended in order, so the text is the same as one thread's and at
// most a window of stripes' text is held beside the output.
template <typename M, typename One>
void render_stripes(const Striped<M>& map, SnapshotWriter& w, One one) {
    constexpr size_t kWindow = 4;
    constexpr size_t kThreadedFrom = 65536;  // keys; fewer are rendered on this thread alone
    const auto& parts = map.parts;
    size_t window = map.size() >= kThreadedFrom ? kWindow : 1;
    std::array<SnapshotWriter, kWindow> pieces;
    for (size_t base = 0; base < parts.size(); base += window) {
        size_t n = std::min(window, parts.size() - base);
        std::vector<std::thread> helpers;
        for (size_t i = 1; i < n; ++i) {
            try {
                helpers.emplace_back([&, i] {
                    base::set_thread_name("tavmem-snap");
                    one(parts[base + i], pieces[i]);
                });
            } catch (const std::system_error&) {
                one(parts[base + i], pieces[i]);  // no thread to be had: rendered here
            }
        }
        one(parts[base], pieces[0]);
        for (auto& t : helpers) t.join();
        for (size_t i = 0; i < n; ++i) {
            w.append(pieces[i]);
            pieces[i].out.clear();
            pieces[i].first = true;
        }
        w.piece_done();
    }
}

// Renders the whole snapshot into `w`. A key is written unless its deadline had passed when the
// snapshot began; deadlines are written for keys still held.
void render_snapshot(Keyspace& ks, SnapshotWriter& w) {
    auto started = deadline_now();
    // Keys already due (usually none): the only ones left out.
    StringSet dead;
    if (ks.any_deadline()) {
        std::shared_lock lock(ks.deadlines.mutex);
        for (const auto& [k, d] : ks.deadlines.map)
            if (reached(d, started)) dead.insert(k);
    }
    struct {
        const StringSet& dead;
        bool contains(std::string_view k) const { return dead.empty() || !dead.contains(k); }
    } live_set{dead};
    auto utf8 = [](std::string_view v) { return text_bytes(v); };
    w.out += "{\"s\":[";
    render_stripes(ks.strings, w, [&](const auto& g, SnapshotWriter& pw) {
        std::shared_lock lock(g.mutex);
        for (const auto& [k, v] : g.map) {
            if (!live_set.contains(k)) continue;
            pw.sep();
            pw.out += "{\"k\":";
            pw.str(k);
            if (utf8(v)) {
                pw.out += ",\"v\":";
                pw.str(v);
            } else {
                pw.out += ",\"vb\":";
                pw.b64str(v);
            }
            pw.out += '}';
        }
    });
    w.out += "],\"h\":[";
    w.first = true;
    render_stripes(ks.hashes, w, [&](const auto& g, SnapshotWriter& pw) {
        std::shared_lock lock(g.mutex);
        for (const auto& [k, hv] : g.map) {
            if (!live_set.contains(k)) continue;
            pw.sep();
            pw.out += "{\"k\":";
            pw.str(k);
            pw.out += ",\"m\":{";
            bool f1 = true, binary = false;
            for (const auto& [f, v] : hv) {
                if (!utf8(v)) {
                    binary = true;
                    continue;
                }
                if (!f1) pw.out += ',';
                f1 = false;
                pw.str(f);
                pw.out += ':';
                pw.str(v);
            }
            pw.out += '}';
            if (binary) {
                pw.out += ",\"mb\":{";
                f1 = true;
                for (const auto& [f, v] : hv) {
                    if (utf8(v)) continue;
                    if (!f1) pw.out += ',';
                    f1 = false;
                    pw.str(f);
                    pw.out += ':';
                    pw.b64str(v);
                }
                pw.out += '}';
            }
            pw.out += '}';
        }
    });
    w.out += "],\"l\":[";
    w.first = true;
    render_stripes(ks.lists, w, [&](const auto& g, SnapshotWriter& pw) {
        std::shared_lock lock(g.mutex);
        for (const auto& [k, lv] : g.map) {
            if (!live_set.contains(k)) continue;
            bool all_text = std::all_of(lv.begin(), lv.end(), utf8);
            pw.sep();
            pw.out += "{\"k\":";
            pw.str(k);
            pw.out += all_text ? ",\"v\":[" : ",\"vb\":[";
            bool f1 = true;
            for (const auto& item : lv) {
                if (!f1) pw.out += ',';
                f1 = false;
                all_text ? pw.str(item) : pw.b64str(item);
            }
            pw.out += "]}";
        }
    });
    w.out += "],\"t\":[";
    w.first = true;
    render_stripes(ks.sets, w, [&](const auto& g, SnapshotWriter& pw) {
        std::shared_lock lock(g.mutex);
        for (const auto& [k, sv] : g.map) {
            if (!live_set.contains(k)) continue;
            pw.sep();
            pw.out += "{\"k\":";
            pw.str(k);
            pw.out += ",\"m\":[";
            bool f1 = true, binary = false;
            for (const auto& item : sv) {
                if (!utf8(item)) {
                    binary = true;
                    continue;
                }
                if (!f1) pw.out += ',';
                f1 = false;
                pw.str(item);
            }
            pw.out += ']';
            if (binary) {
                pw.out += ",\"mb\":[";
                f1 = true;
                for (const auto& item : sv) {
                    if (utf8(item)) continue;
                    if (!f1) pw.out += ',';
                    f1 = false;
                    pw.b64str(item);
                }
                pw.out += ']';
            }
            pw.out += '}';
        }
    });
    w.out += "],\"z\":[";
    w.first = true;
    render_stripes(ks.zsets, w, [&](const auto& g, SnapshotWriter& pw) {
        std::shared_lock lock(g.mutex);
        for (const auto& [k, zv] : g.map) {
            if (!live_set.contains(k)) continue;
            pw.sep();
            pw.out += "{\"k\":";
            pw.str(k);
            pw.out += ",\"z\":[";
            bool f1 = true, binary = false;
            for (const auto& [m, sc] : zv.scores) {
                if (!utf8(m)) {
                    binary = true;
                    continue;
                }
                if (!f1) pw.out += ',';
                f1 = false;
                pw.out += '[';
                pw.str(m);
                pw.out += ',';
                pw.score(sc);
                pw.out += ']';
            }
            pw.out += ']';
            if (binary) {
                pw.out += ",\"zb\":[";
                f1 = true;
                for (const auto& [m, sc] : zv.scores) {
                    if (utf8(m)) continue;
                    if (!f1) pw.out += ',';
                    f1 = false;
                    pw.out += '[';
                    pw.b64str(m);
                    pw.out += ',';
                    pw.score(sc);
                    pw.out += ']';
                }
                pw.out += ']';
            }
            pw.out += '}';
        }
    });
    w.out += "],\"x\":[";
    w.first = true;
    {
        // The deadlines are written as unix seconds from one reading of both clocks, taken here:
        // with the unix time of the snapshot's start, every deadline came out earlier by the
        // time the values took to render (seconds for a large keyspace), and a key could be
        // dropped at the next load while it still had time left.
        auto now = deadline_now();
        uint64_t now_unix = snapshot_unix_now();
        // Copied first: whether a key is held is asked under the stripes' locks, never under
        // the deadlines' lock.
        std::vector<std::pair<std::string, Instant>> deadlines;
        if (ks.any_deadline()) {
            std::shared_lock lock(ks.deadlines.mutex);
            deadlines.assign(ks.deadlines.map.begin(), ks.deadlines.map.end());
        }
        for (const auto& [k, d] : deadlines) {
            if (reached(d, now) || !ks.held(k)) continue;
            // Time left rounded up: a key is never written as due earlier than it is.
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - now).count();
            uint64_t left = static_cast<uint64_t>(ns / 1000000000) + (ns % 1000000000 ? 1 : 0);
            w.sep();
            w.out += '[';
            w.str(k);
            w.out += ',';
            w.out += std::to_string(now_unix + left);
            w.out += ']';
        }
    }
    w.out += "]}";
}

}  // namespace

std::string serialize_snapshot(Keyspace& ks) {
    SnapshotWriter w;
    render_snapshot(ks, w);
    return std::move(w.out);
}

namespace {

namespace dom = simdjson::dom;

std::optional<std::string> unb64(dom::element e) {
    std::string_view t;
    if (e.get_string().get(t)) return std::nullopt;
    auto r = base::base64_decode(t);
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::optional<double> score_from(dom::element e) {
    switch (e.type()) {
        case dom::element_type::INT64:
        case dom::element_type::UINT64:
        case dom::element_type::DOUBLE: {
            double d = 0;
            if (e.get_double().get(d) || !std::isfinite(d)) return std::nullopt;
            return d;
        }
        case dom::element_type::STRING: {
            std::string_view t = e.get_string().value_unsafe();
            if (t == "inf") return INFINITY;
            if (t == "-inf") return -INFINITY;
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

// A whole-number deadline written without sign, fraction or exponent.
std::optional<uint64_t> deadline_from(simdjson::simdjson_result<dom::element> r) {
    dom::element e;
    if (r.get(e)) return std::nullopt;
    if (e.type() == dom::element_type::UINT64) return e.get_uint64().value_unsafe();
    if (e.type() == dom::element_type::INT64) {
        int64_t v = e.get_int64().value_unsafe();
        if (v >= 0) return static_cast<uint64_t>(v);
    }
    return std::nullopt;
}

template <typename T>
bool field(dom::object o, std::string_view name, T& out) {
    return !o.at_key(name).get(out);
}

// The loader over simdjson's parse of the text, with the same reading of every member as the
// document loader below; nothing when simdjson does not take the text (that loader then
// decides). A snapshot of a million keys parses in a fraction of the document tree's time.
// Stores a loaded value under its key, replacing what the key held of that kind.
template <typename M, typename V>
void store_loaded(Striped<M>& map, std::string_view key, V&& value) {
    auto& g = map.of(key);
    std::unique_lock lock(g.mutex);
    g.map.insert_or_assign(InlineKey(key), std::forward<V>(value));
}

// What one load shares between its steps: the clock it reads deadlines against, and the keys
// already held that it leaves alone (with skip_present).
struct LoadContext {
    uint64_t now_secs = snapshot_unix_now();
    bool skip_present = false;
    StringSet present;

    LoadContext(Keyspace& ks, bool skip) : skip_present(skip) {
        if (skip_present) {
            auto keys = ks.live_keys();
            present.insert(keys.begin(), keys.end());
        }
    }
    bool key_of(dom::element e, dom::object& obj, std::string_view& key) const {
        if (e.get_object().get(obj)) return false;
        if (!field(obj, "k", key)) return false;
        return !(skip_present && present.contains(key));
    }
};

// Runs `work(part)` for part 0 .. parts - 1, each on a thread of its own but the first.
template <typename Work>
void on_threads(size_t parts, Work&& work) {
    std::vector<std::thread> helpers;
    for (size_t p = 1; p < parts; ++p) {
        try {
            helpers.emplace_back([&work, p] {
                base::set_thread_name("tavmem-load");
                work(p);
            });
        } catch (const std::system_error&) {
            work(p);  // no thread to be had: run here
        }
    }
    work(0);
    for (auto& t : helpers) t.join();
}

size_t load_threads() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4); }

// The string entries of the "s" array, given as the arrays of its pieces in order. Loaded by
// several threads, each taking the keys of its share of the stripes and walking every piece in
// order, so a key written twice keeps its later value: the parses are only read, and keys of
// different stripes never share a map.
void load_strings(Keyspace& ks, const LoadContext& cx, std::span<const dom::array> arrays) {
    using Strings = decltype(ks.strings);
    size_t total = 0;
    for (const auto& a : arrays) total += a.size();
    size_t parts = total < 50000 ? 1 : load_threads();
    uint64_t now_secs = cx.now_secs;
    on_threads(parts, [&](size_t part) {
        for (size_t i = part; i < Strings::kCount; i += parts) {
            auto& g = ks.strings.parts[i];
            std::unique_lock lock(g.mutex);
            if (g.map.empty()) g.map.reserve(total / Strings::kCount + total / (Strings::kCount * 8));
        }
        for (const dom::array& arr : arrays)
            for (dom::element e : arr) {
                dom::object o;
                std::string_view k;
                if (!cx.key_of(e, o, k)) continue;
                size_t stripe = Strings::index_of(k);
                if (stripe % parts != part) continue;
                std::optional<std::string> v;
                std::string_view sv;
                if (field(o, "v", sv)) v = std::string(sv);
                else if (dom::element vb; field(o, "vb", vb)) v = unb64(vb);
                if (!v) continue;
                auto exp = deadline_from(o.at_key("exp"));
                if (exp && *exp <= now_secs) continue;
                auto& g = ks.strings.parts[stripe];
                {
                    std::unique_lock lock(g.mutex);
                    auto it = g.map.find(k);
                    if (it != g.map.end()) it->second = std::move(*v);
                    else g.map.emplace(InlineKey(k), std::move(*v));
                }
                if (exp)
                    if (auto d = after_secs(*exp - now_secs)) ks.set_expiry(k, *d);
            }
    });
}

// Every member of the snapshot but "s", from its parsed top object.
void load_other_kinds(Keyspace& ks, const LoadContext& cx, dom::object doc) {
    uint64_t now_secs = cx.now_secs;
    const bool skip_present = cx.skip_present;
    const StringSet& present = cx.present;
    auto member = [&](std::string_view name, dom::array& out) { return field(doc, name, out); };
    auto key_of = [&](dom::element e, dom::object& obj, std::string_view& key) { return cx.key_of(e, obj, key); };
    dom::array arr;
    if (member("h", arr)) {
        for (dom::element e : arr) {
            dom::object o, m;
            std::string_view k;
            if (!key_of(e, o, k) || !field(o, "m", m)) continue;
            Hash hv;
            for (auto [f, v] : m)
                if (std::string_view t; !v.get_string().get(t)) hv.insert_or_assign(std::string(f), std::string(t));
            if (dom::object mb; field(o, "mb", mb))
                for (auto [f, v] : mb)
                    if (auto b = unb64(v)) hv.insert_or_assign(std::string(f), std::move(*b));
            store_loaded(ks.hashes, k, std::move(hv));
        }
    }
    if (member("l", arr)) {
        for (dom::element e : arr) {
            dom::object o;
            std::string_view k;
            if (!key_of(e, o, k)) continue;
            List lv;
            dom::array items;
            if (field(o, "v", items)) {
                for (dom::element item : items)
                    if (std::string_view t; !item.get_string().get(t)) lv.push_back(t);
            } else if (field(o, "vb", items)) {
                for (dom::element item : items)
                    if (auto b = unb64(item)) lv.push_back(std::move(*b));
            } else {
                continue;
            }
            store_loaded(ks.lists, k, std::move(lv));
        }
    }
    if (member("t", arr)) {
        for (dom::element e : arr) {
            dom::object o;
            dom::array m;
            std::string_view k;
            if (!key_of(e, o, k) || !field(o, "m", m)) continue;
            Members sv;
            for (dom::element item : m)
                if (std::string_view t; !item.get_string().get(t)) sv.emplace(t);
            if (dom::array mb; field(o, "mb", mb))
                for (dom::element item : mb)
                    if (auto b = unb64(item)) sv.insert(std::move(*b));
            store_loaded(ks.sets, k, std::move(sv));
        }
    }
    if (member("x", arr)) {
        std::unique_lock lock(ks.deadlines.mutex);
        for (dom::element e : arr) {
            dom::array pair;
            if (e.get_array().get(pair) || pair.size() < 2) continue;
            std::string_view k;
            if (pair.at(0).get_string().get(k)) continue;
            if (skip_present && present.contains(k)) continue;
            auto exp = deadline_from(pair.at(1));
            if (!exp || *exp <= now_secs) continue;
            if (auto d = after_secs(*exp - now_secs)) ks.deadlines.map.insert_or_assign(std::string(k), *d);
        }
        ks.deadlines_changed();
    }
    if (member("z", arr)) {
        for (dom::element e : arr) {
            dom::object o;
            dom::array zz;
            std::string_view k;
            if (!key_of(e, o, k) || !field(o, "z", zz)) continue;
            auto& g = ks.zsets.of(k);
            std::unique_lock lock(g.mutex);
            SortedSet& set = g.map[InlineKey(k)];
            auto add = [&](dom::element p, bool encoded) {
                dom::array pa;
                if (p.get_array().get(pa) || pa.size() < 2) return;
                std::optional<std::string> m;
                dom::element first = pa.at(0).value_unsafe();
                if (encoded) m = unb64(first);
                else if (std::string_view t; !first.get_string().get(t)) m = std::string(t);
                auto sc = score_from(pa.at(1).value_unsafe());
                if (m && sc) set.insert(*m, *sc);
            };
            for (dom::element p : zz) add(p, false);
            if (dom::array zb; field(o, "zb", zb))
                for (dom::element p : zb) add(p, true);
        }
    }
}

std::optional<bool> load_parsed(Keyspace& ks, std::string_view text, bool skip_present, bool padded = false) {
    dom::parser parser;
    dom::element root;
    // Text read into simdjson's padded buffer is parsed where it lies; other text is copied.
    if (parser.parse(text.data(), text.size(), !padded).get(root)) return std::nullopt;
    dom::object doc;
    if (root.get_object().get(doc)) return true;
    LoadContext cx(ks, skip_present);
    if (dom::array arr; field(doc, "s", arr)) load_strings(ks, cx, std::span(&arr, 1));
    load_other_kinds(ks, cx, doc);
    return true;
}

// A large snapshot in the writer's layout, its string entries parsed in pieces on several
// threads: the text between {"s":[ and the first ],"h":[ is cut before entries that begin
// {"k": (outside any JSON string, since a quote there cannot be escaped or close a string),
// each piece is parsed as an array of its own, and the rest of the text as the object of the
// other members. When every piece and the rest parse, the whole text is JSON whose "s" array is
// the pieces' entries in order, so the load is the same as from one parse. Nothing when the
// text is not in that layout or any part fails to parse: one parse of the whole text decides.
std::optional<bool> load_split(Keyspace& ks, std::string_view text, bool skip_present) {
    constexpr std::string_view kHead = "{\"s\":[", kEnd = "],\"h\":[", kCut = "},{\"k\":";
    constexpr size_t kSplitFrom = 8u << 20;  // bytes; a smaller text is parsed whole
    if (text.size() < kSplitFrom || !text.starts_with(kHead)) return std::nullopt;
    size_t end = text.find(kEnd, kHead.size());
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view body = text.substr(kHead.size(), end - kHead.size());
    size_t parts = load_threads();
    std::vector<std::string_view> pieces;
    size_t from = 0;
    for (size_t p = 1; p < parts; ++p) {
        size_t at = body.find(kCut, std::max(from, body.size() * p / parts));
        if (at == std::string_view::npos) break;
        pieces.push_back(body.substr(from, at + 1 - from));
        from = at + 2;
    }
    pieces.push_back(body.substr(from));
    // Parsed from copies framed as arrays (and the rest as an object), each into its own parser.
    auto framed = [](char open, std::string_view inner, char close) {
        simdjson::padded_string t(inner.size() + 2);
        t.data()[0] = open;
        std::memcpy(t.data() + 1, inner.data(), inner.size());
        t.data()[inner.size() + 1] = close;
        return t;
    };
    size_t n = pieces.size();
    std::vector<dom::parser> parsers(n + 1);
    std::vector<dom::array> arrays(n);
    dom::object rest;
    std::vector<char> failed(n + 1, 0);
    on_threads(n + 1, [&](size_t i) {
        dom::element root;
        if (i < n) {
            auto t = framed('[', pieces[i], ']');
            failed[i] = parsers[i].parse(t.data(), t.size(), true).get(root) || root.get_array().get(arrays[i]);
        } else {
            auto t = framed('{', text.substr(end + 2), ' ');  // the text's own } closes it
            failed[i] = parsers[i].parse(t.data(), t.size(), true).get(root) || root.get_object().get(rest);
        }
    });
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return std::nullopt;
    LoadContext cx(ks, skip_present);
    load_strings(ks, cx, arrays);
    load_other_kinds(ks, cx, rest);
    return true;
}

}  // namespace

std::optional<bool> load_snapshot_file(Keyspace& ks, const std::string& path, bool skip_present) {
    if (!base::file_exists(path)) return std::nullopt;
    simdjson::padded_string text;
    if (simdjson::padded_string::load(path).get(text)) return std::nullopt;  // unreadable: left alone
    std::string_view view(text.data(), text.size());
    // The pieces' parses check the UTF-8 of every byte they cover, and with the ASCII of the
    // cuts they cover the whole text: a load that succeeds that way needs no check of its own.
    if (auto split = load_split(ks, view, skip_present)) return *split;
    if (!simdjson::validate_utf8(text.data(), text.size())) return false;
    if (auto fast = load_parsed(ks, view, skip_present, true)) return *fast;
    return load_snapshot(ks, view, skip_present);
}

bool load_snapshot(Keyspace& ks, std::string_view text, bool skip_present) {
    if (auto fast = load_parsed(ks, text, skip_present)) return *fast;
    auto parsed = base::parse_json(text);
    if (!parsed) return false;
    const Document& doc = *parsed;
    if (!doc.is_object()) return true;
    uint64_t now_secs = snapshot_unix_now();
    StringSet present;
    if (skip_present) {
        auto keys = ks.live_keys();
        present.insert(keys.begin(), keys.end());
    }
    auto member = [&](const char* name) -> const base::Array* {
        auto* m = doc.get(name);
        return m && m->is_array() ? &m->as_array() : nullptr;
    };
    auto key_of = [&](const Document& e) -> const std::string* {
        if (!e.is_object()) return nullptr;
        auto* k = e.get("k");
        if (!k || !k->is_string()) return nullptr;
        if (skip_present && present.contains(k->as_string())) return nullptr;
        return &k->as_string();
    };
    StringSet loaded;  // keys this load set, for their deadlines
    if (auto* arr = member("s")) {
        for (const auto& e : *arr) {
            auto* k = key_of(e);
            if (!k) continue;
            std::optional<std::string> v;
            if (auto* sv = e.get("v"); sv && sv->is_string()) v = sv->as_string();
            else v = unb64(e.get("vb"));
            if (!v) continue;
            auto exp = deadline_from(e.get("exp"));
            if (exp && *exp <= now_secs) continue;
            store_loaded(ks.strings, *k, std::move(*v));
            loaded.insert(*k);
            if (exp)
                if (auto d = after_secs(*exp - now_secs)) ks.set_expiry(*k, *d);
        }
    }
    if (auto* arr = member("h")) {
        for (const auto& e : *arr) {
            auto* k = key_of(e);
            auto* m = k ? e.get("m") : nullptr;
            if (!m || !m->is_object()) continue;
            Hash hv;
            for (const auto& [f, v] : m->as_object())
                if (v.is_string()) hv.insert_or_assign(f, v.as_string());
            if (auto* mb = e.get("mb"); mb && mb->is_object())
                for (const auto& [f, v] : mb->as_object())
                    if (auto b = unb64(&v)) hv.insert_or_assign(f, std::move(*b));
            store_loaded(ks.hashes, *k, std::move(hv));
            loaded.insert(*k);
        }
    }
    if (auto* arr = member("l")) {
        for (const auto& e : *arr) {
            auto* k = key_of(e);
            if (!k) continue;
            List lv;
            if (auto* v = e.get("v"); v && v->is_array()) {
                for (const auto& item : v->as_array())
                    if (item.is_string()) lv.push_back(item.as_string());
            } else if (auto* vb = e.get("vb"); vb && vb->is_array()) {
                for (const auto& item : vb->as_array())
                    if (auto b = unb64(&item)) lv.push_back(std::move(*b));
            } else {
                continue;
            }
            store_loaded(ks.lists, *k, std::move(lv));
            loaded.insert(*k);
        }
    }
    if (auto* arr = member("t")) {
        for (const auto& e : *arr) {
            auto* k = key_of(e);
            auto* m = k ? e.get("m") : nullptr;
            if (!m || !m->is_array()) continue;
            Members sv;
            for (const auto& item : m->as_array())
                if (item.is_string()) sv.insert(item.as_string());
            if (auto* mb = e.get("mb"); mb && mb->is_array())
                for (const auto& item : mb->as_array())
                    if (auto b = unb64(&item)) sv.insert(std::move(*b));
            store_loaded(ks.sets, *k, std::move(sv));
            loaded.insert(*k);
        }
    }
    if (auto* arr = member("x")) {
        std::unique_lock lock(ks.deadlines.mutex);
        for (const auto& e : *arr) {
            if (!e.is_array() || e.as_array().size() < 2 || !e.as_array()[0].is_string()) continue;
            const std::string& k = e.as_array()[0].as_string();
            if (skip_present && present.contains(k)) continue;
            auto exp = deadline_from(&e.as_array()[1]);
            if (!exp || *exp <= now_secs) continue;
            if (auto d = after_secs(*exp - now_secs)) ks.deadlines.map.insert_or_assign(k, *d);
        }
        ks.deadlines_changed();
    }
    if (auto* arr = member("z")) {
        for (const auto& e : *arr) {
            auto* k = key_of(e);
            auto* zz = k ? e.get("z") : nullptr;
            if (!zz || !zz->is_array()) continue;
            auto& g = ks.zsets.of(*k);
            std::unique_lock lock(g.mutex);
            SortedSet& set = g.map[*k];
            auto add = [&](const Document& p, bool encoded) {
                if (!p.is_array() || p.as_array().size() < 2) return;
                const auto& pa = p.as_array();
                std::optional<std::string> m;
                if (encoded) m = unb64(&pa[0]);
                else if (pa[0].is_string()) m = pa[0].as_string();
                auto sc = score_from(pa[1]);
                if (m && sc) set.insert(*m, *sc);
            };
            for (const auto& p : zz->as_array()) add(p, false);
            if (auto* zb = e.get("zb"); zb && zb->is_array())
                for (const auto& p : zb->as_array()) add(p, true);
        }
    }
    return true;
}

bool write_snapshot(Keyspace& ks, const std::string& path) {
    // Streamed into a temporary file beside the snapshot, then flushed, renamed over it and the
    // directory flushed: the file at `path` is always a whole snapshot.
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct Closer {
        int& fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    auto fail = [&] {
        ::unlink(tmp.c_str());
        return false;
    };
    if (::fchmod(fd, 0600) != 0) return fail();  // O_CREAT honours the umask
    std::function<bool(std::string_view)> drain = [&](std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    };
    SnapshotWriter w;
    w.drain = &drain;
    w.out.reserve(SnapshotWriter::kPiece + (64u << 10));
    {
        // Rendered under a shared hold of the exec gate: an EXEC or a script, which holds it
        // alone, is in the snapshot whole or not at all.
        CommandGate gate(ks, false);
        render_snapshot(ks, w);
    }
    if (w.failed || !drain(w.out)) return fail();
    if (!base::full_sync(fd)) return fail();
    ::close(fd);
    fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail();
    auto slash = path.rfind('/');
    return base::sync_dir(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash)).has_value();
}

void snapshot_thread(std::string path, std::shared_ptr<Keyspace> ks, uint64_t period_secs) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(period_secs));
        (void)write_snapshot(*ks, path);  // a failed cycle keeps the previous file; the next retries
    }
}

}  // namespace tavri::tavmem
