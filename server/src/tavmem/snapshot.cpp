#include "server/src/tavmem/snapshot.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "base/base64.h"
#include "base/document.h"
#include "base/file.h"
#include "base/json.h"
#include "base/number_text.h"
#include "base/utf8.h"

namespace tavri::tavmem {

namespace {

using base::Document;

uint64_t unix_now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}

bool utf8(const std::string& s) { return base::is_valid_utf8(s); }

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
    return Clock::now() + std::chrono::seconds(secs);
}

}  // namespace

std::string snapshot_path(const std::string& data_dir) {
    if (!data_dir.empty() && data_dir.back() == '/') return data_dir + "_tavmem.snap";
    return data_dir + "/_tavmem.snap";
}

namespace {

// Streaming writer of the snapshot text: each map is rendered straight into the output under its
// read lock, without building a document tree of the whole keyspace first.
struct SnapshotWriter {
    std::string out;
    bool first = true;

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

std::string serialize_snapshot(Keyspace& ks) {
    uint64_t now_secs = unix_now();
    auto live = ks.live_keys();
    StringSet live_set(live.begin(), live.end());
    SnapshotWriter w;
    w.out.reserve(64 + live.size() * 48);
    w.out += "{\"s\":[";
    {
        for (const auto& g : ks.strings.parts) {
            std::shared_lock lock(g.mutex);
            for (const auto& [k, v] : g.map) {
                if (!live_set.contains(k)) continue;
                w.sep();
                w.out += "{\"k\":";
                w.str(k);
                if (utf8(v)) {
                    w.out += ",\"v\":";
                    w.str(v);
                } else {
                    w.out += ",\"vb\":";
                    w.b64str(v);
                }
                w.out += '}';
            }
        }
    }
    w.out += "],\"h\":[";
    w.first = true;
    {
        for (const auto& g : ks.hashes.parts) {
            std::shared_lock lock(g.mutex);
            for (const auto& [k, hv] : g.map) {
                if (!live_set.contains(k)) continue;
                w.sep();
                w.out += "{\"k\":";
                w.str(k);
                w.out += ",\"m\":{";
                bool f1 = true, binary = false;
                for (const auto& [f, v] : hv) {
                    if (!utf8(v)) {
                        binary = true;
                        continue;
                    }
                    if (!f1) w.out += ',';
                    f1 = false;
                    w.str(f);
                    w.out += ':';
                    w.str(v);
                }
                w.out += '}';
                if (binary) {
                    w.out += ",\"mb\":{";
                    f1 = true;
                    for (const auto& [f, v] : hv) {
                        if (utf8(v)) continue;
                        if (!f1) w.out += ',';
                        f1 = false;
                        w.str(f);
                        w.out += ':';
                        w.b64str(v);
                    }
                    w.out += '}';
                }
                w.out += '}';
            }
        }
    }
    w.out += "],\"l\":[";
    w.first = true;
    {
        for (const auto& g : ks.lists.parts) {
            std::shared_lock lock(g.mutex);
            for (const auto& [k, lv] : g.map) {
                if (!live_set.contains(k)) continue;
                bool all_text = std::all_of(lv.begin(), lv.end(), utf8);
                w.sep();
                w.out += "{\"k\":";
                w.str(k);
                w.out += all_text ? ",\"v\":[" : ",\"vb\":[";
                bool f1 = true;
                for (const auto& item : lv) {
                    if (!f1) w.out += ',';
                    f1 = false;
                    all_text ? w.str(item) : w.b64str(item);
                }
                w.out += "]}";
            }
        }
    }
    w.out += "],\"t\":[";
    w.first = true;
    {
        for (const auto& g : ks.sets.parts) {
            std::shared_lock lock(g.mutex);
            for (const auto& [k, sv] : g.map) {
                if (!live_set.contains(k)) continue;
                w.sep();
                w.out += "{\"k\":";
                w.str(k);
                w.out += ",\"m\":[";
                bool f1 = true, binary = false;
                for (const auto& item : sv) {
                    if (!utf8(item)) {
                        binary = true;
                        continue;
                    }
                    if (!f1) w.out += ',';
                    f1 = false;
                    w.str(item);
                }
                w.out += ']';
                if (binary) {
                    w.out += ",\"mb\":[";
                    f1 = true;
                    for (const auto& item : sv) {
                        if (utf8(item)) continue;
                        if (!f1) w.out += ',';
                        f1 = false;
                        w.b64str(item);
                    }
                    w.out += ']';
                }
                w.out += '}';
            }
        }
    }
    w.out += "],\"z\":[";
    w.first = true;
    {
        for (const auto& g : ks.zsets.parts) {
            std::shared_lock lock(g.mutex);
            for (const auto& [k, zv] : g.map) {
                if (!live_set.contains(k)) continue;
                w.sep();
                w.out += "{\"k\":";
                w.str(k);
                w.out += ",\"z\":[";
                bool f1 = true, binary = false;
                for (const auto& [m, sc] : zv.scores) {
                    if (!utf8(m)) {
                        binary = true;
                        continue;
                    }
                    if (!f1) w.out += ',';
                    f1 = false;
                    w.out += '[';
                    w.str(m);
                    w.out += ',';
                    w.score(sc);
                    w.out += ']';
                }
                w.out += ']';
                if (binary) {
                    w.out += ",\"zb\":[";
                    f1 = true;
                    for (const auto& [m, sc] : zv.scores) {
                        if (utf8(m)) continue;
                        if (!f1) w.out += ',';
                        f1 = false;
                        w.out += '[';
                        w.b64str(m);
                        w.out += ',';
                        w.score(sc);
                        w.out += ']';
                    }
                    w.out += ']';
                }
                w.out += '}';
            }
        }
    }
    w.out += "],\"x\":[";
    w.first = true;
    {
        Instant now = Clock::now();
        std::shared_lock lock(ks.deadlines.mutex);
        for (const auto& [k, d] : ks.deadlines.map) {
            if (!live_set.contains(k) || reached(d, now)) continue;
            // Time left rounded up: a key is never written as due earlier than it is.
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - now).count();
            uint64_t left = static_cast<uint64_t>(ns / 1000000000) + (ns % 1000000000 ? 1 : 0);
            w.sep();
            w.out += '[';
            w.str(k);
            w.out += ',';
            w.out += std::to_string(now_secs + left);
            w.out += ']';
        }
    }
    w.out += "]}";
    return std::move(w.out);
}

bool load_snapshot(Keyspace& ks, std::string_view text, bool skip_present) {
    auto parsed = base::parse_json(text);
    if (!parsed) return false;
    const Document& doc = *parsed;
    if (!doc.is_object()) return true;
    uint64_t now_secs = unix_now();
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
            auto& g = ks.strings.of(*k);
            std::unique_lock lock(g.mutex);
            g.map.insert_or_assign(*k, std::move(*v));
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
            auto& g = ks.hashes.of(*k);
            std::unique_lock lock(g.mutex);
            g.map.insert_or_assign(*k, std::move(hv));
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
            auto& g = ks.lists.of(*k);
            std::unique_lock lock(g.mutex);
            g.map.insert_or_assign(*k, std::move(lv));
            loaded.insert(*k);
        }
    }
    if (auto* arr = member("t")) {
        for (const auto& e : *arr) {
            auto* k = key_of(e);
            auto* m = k ? e.get("m") : nullptr;
            if (!m || !m->is_array()) continue;
            StringSet sv;
            for (const auto& item : m->as_array())
                if (item.is_string()) sv.insert(item.as_string());
            if (auto* mb = e.get("mb"); mb && mb->is_array())
                for (const auto& item : mb->as_array())
                    if (auto b = unb64(&item)) sv.insert(std::move(*b));
            auto& g = ks.sets.of(*k);
            std::unique_lock lock(g.mutex);
            g.map.insert_or_assign(*k, std::move(sv));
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
    std::string text = serialize_snapshot(ks);
    return base::atomic_write_file(path, text, 0600).has_value();
}

void snapshot_thread(std::string path, std::shared_ptr<Keyspace> ks, uint64_t period_secs) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(period_secs));
        (void)write_snapshot(*ks, path);  // a failed cycle keeps the previous file; the next retries
    }
}

}  // namespace tavri::tavmem
