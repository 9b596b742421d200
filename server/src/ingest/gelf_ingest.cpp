#include "server/src/ingest/gelf_ingest.h"

#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/thread.h"
#include "server/src/common/core_settings.h"
#include "server/src/common/server_metrics.h"
#include "server/src/ingest/ingest_common.h"
#include "server/src/common/listen.h"

namespace tavri::gelf_ingest {

namespace {

using Member = std::pair<std::string, base::Document>;

base::Document convert(simdjson::dom::element e) {
    using T = simdjson::dom::element_type;
    switch (e.type()) {
        case T::OBJECT: {
            base::Object o;
            for (auto [k, v] : e.get_object()) o.insert_or_assign(std::string(k), convert(v));
            return base::Document(std::move(o));
        }
        case T::ARRAY: {
            base::Array a;
            for (auto v : e.get_array()) a.push_back(convert(v));
            return base::Document(std::move(a));
        }
        case T::INT64: return base::Document::integer(int64_t(e));
        case T::UINT64: return base::Document::unsigned_integer(uint64_t(e));
        case T::DOUBLE: return base::Document::floating(double(e));
        case T::STRING: return base::Document(std::string(std::string_view(e)));
        case T::BOOL: return base::Document(bool(e));
        case T::NULL_VALUE: return base::Document();
    }
    return base::Document();
}

void log_line(const std::string& s) {
    std::string l = s + "\n";
    std::fwrite(l.data(), 1, l.size(), stderr);
}

}  // namespace

bool indexable_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-')) return false;
    return true;
}

std::optional<base::Document> parse_message(std::string_view bytes) {
    thread_local simdjson::dom::parser parser;
    simdjson::padded_string padded(bytes);
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) return std::nullopt;
    if (root.type() != simdjson::dom::element_type::OBJECT) return std::nullopt;
    base::Document parsed = convert(root);
    std::vector<Member>& p = parsed.as_object().members();
    bool has_short = false;
    for (const auto& m : p) has_short |= m.first == "short_message";
    if (!has_short) return std::nullopt;

    // Taking a member out moves the last one into its place.
    auto take = [&](size_t i) {
        Member m = std::move(p[i]);
        if (i + 1 != p.size()) p[i] = std::move(p.back());
        p.pop_back();
        return m;
    };
    auto find = [&](std::string_view name) -> std::optional<size_t> {
        for (size_t i = 0; i < p.size(); ++i)
            if (p[i].first == name) return i;
        return std::nullopt;
    };
    base::Object d;
    for (std::string_view name : {"host", "short_message", "full_message", "timestamp", "level", "facility"})
        if (auto i = find(name)) {
            Member m = take(*i);
            d.insert_or_assign(std::move(m.first), std::move(m.second));
        }
    if (auto i = find("version")) take(*i);
    std::vector<std::string> extra;
    for (const auto& m : p)
        if (m.first.size() >= 2 && m.first[0] == '_') extra.push_back(m.first);
    for (const auto& name : extra) {
        Member m = take(*find(name));
        d.insert_or_assign(m.first.substr(1), std::move(m.second));
    }
    std::vector<std::string> rest;
    for (const auto& m : p) rest.push_back(m.first);
    for (const auto& name : rest) {
        Member m = take(*find(name));
        d.insert_or_assign(std::move(m.first), std::move(m.second));
    }
    return base::Document(std::move(d));
}

bool looks_compressed(std::string_view b) {
    if (b.size() < 2) return false;
    auto c0 = static_cast<uint8_t>(b[0]), c1 = static_cast<uint8_t>(b[1]);
    if (c0 == 0x1f && c1 == 0x8b) return true;  // gzip
    // zlib: deflate with a window of at most 32 KiB and a header that checks (RFC 1950).
    return (c0 & 0x0F) == 8 && (c0 >> 4) <= 7 && ((c0 << 8) | c1) % 31 == 0;
}

std::optional<std::string> inflate_message(std::string_view bytes) {
    if (!looks_compressed(bytes)) return std::string(bytes);
    z_stream z{};
    if (inflateInit2(&z, 15 + 32) != Z_OK) return std::nullopt;  // +32: zlib or gzip header
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    int rc = Z_OK;
    while (rc == Z_OK) {
        if (out.size() >= kMaxInflated) break;
        size_t old = out.size();
        out.resize(std::min(kMaxInflated, std::max<size_t>(old * 2, 4096)));
        z.next_out = reinterpret_cast<Bytef*>(out.data() + old);
        z.avail_out = static_cast<uInt>(out.size() - old);
        rc = inflate(&z, Z_NO_FLUSH);
        out.resize(out.size() - z.avail_out);
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // truncated input
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

void seed_known_fields(KnownFields& known, const server::access::IngestTarget& target) {
    static const std::unordered_set<std::string> start_fields = {"host", "short_message", "level",
                                                                 "facility", "timestamp", "_ts"};
    std::lock_guard l(known.mu);
    known.names = start_fields;
    for (const auto& field : target.indexed_fields())
        if (known.names.insert(field).second) ++known.created;
}

std::optional<std::string> ChunkTable::add(std::string_view dg, std::chrono::steady_clock::time_point now) {
    if (dg.size() < 12 || static_cast<uint8_t>(dg[0]) != 0x1e || static_cast<uint8_t>(dg[1]) != 0x0f)
        return std::string(dg);
    uint64_t id = 0;
    std::memcpy(&id, dg.data() + 2, 8);
    uint8_t seq = static_cast<uint8_t>(dg[10]), count = static_cast<uint8_t>(dg[11]);
    if (seq >= count) return std::nullopt;
    std::string_view payload = dg.substr(12);
    if (bytes_ + payload.size() > kMaxChunkBytes) {
        sweep(now);
        if (bytes_ + payload.size() > kMaxChunkBytes) return std::nullopt;  // over the cap: dropped
    }
    auto it = sets_.find(id);
    if (it == sets_.end()) {
        ChunkSet s;
        s.parts.resize(count);
        s.first_seen = now;
        s.total = count;
        it = sets_.emplace(id, std::move(s)).first;
    }
    ChunkSet& s = it->second;
    if (seq < s.parts.size() && !s.parts[seq]) {
        s.parts[seq] = std::string(payload);
        ++s.received;
        s.bytes += payload.size();
        bytes_ += payload.size();
    }
    if (s.received != s.total) return std::nullopt;
    std::string joined;
    joined.reserve(s.bytes);
    for (auto& part : s.parts) joined += part.value_or("");
    bytes_ -= s.bytes;
    sets_.erase(it);
    return joined;
}

void ChunkTable::sweep(std::chrono::steady_clock::time_point now) {
    for (auto it = sets_.begin(); it != sets_.end();) {
        if (now - it->second.first_seen > std::chrono::seconds(5)) {
            bytes_ -= it->second.bytes;
            it = sets_.erase(it);
        } else {
            ++it;
        }
    }
}

void stamp(std::vector<base::Document>& batch, const std::string& ts) {
    for (auto& d : batch)
        if (d.is_object() && !d.get("_ts")) d.as_object().push_back_unchecked("_ts", base::Document(ts));
}

void auto_index(const std::vector<base::Document>& batch, const server::access::IngestTarget& target,
                KnownFields& known) {
    std::unordered_set<std::string> names;
    for (const auto& d : batch)
        if (d.is_object())
            for (const auto& [k, v] : d.as_object()) names.insert(k);
    {
        std::lock_guard l(known.mu);
        bool all = true;
        for (const auto& n : names) all &= known.names.contains(n);
        if (all) return;
    }
    std::lock_guard l(known.mu);
    for (const auto& n : names) {
        if (known.names.contains(n)) continue;
        known.names.insert(n);
        if (!indexable_name(n) || known.created >= kMaxAutoIndexes) continue;
        if (target.create_index(n)) {
            ++known.created;
            log_line("GELF auto-index: created index on '" + n + "' in '" + target.collection() + "'");
        }
    }
}

std::optional<Started> start(std::shared_ptr<Engine> engine) {
    auto port = server::listener_port("TAVRI_GELF_PORT");
    if (!port) server::startup::fatal(port.error().first, port.error().second);
    if (!*port) return std::nullopt;
    std::string collection = server::startup::env_text("TAVRI_GELF_COLLECTION").value_or("_gelf_logs");
    auto target = ingest::route_target(std::move(engine), collection, "_gelf_logs", "TAVRI_GELF_COLLECTION");
    auto counts = ingest::worker_counts();
    auto sockets = ingest::open_listeners(**port, counts.receivers, 64 << 20,
                                          {"failed to create GELF UDP socket", "failed to bind GELF UDP on ", true});
    if (!sockets) log_line(sockets.error());
    uint16_t bound = sockets ? sockets->port : 0;
    std::string address = "0.0.0.0:" + std::to_string(sockets ? bound : **port);
    for (const char* f : {"host", "short_message", "level", "facility", "timestamp", "_ts"})
        (void)target.create_index(f);
    log_line("GELF ingestion: listening on " + address + " → collection '" + collection + "' (" +
             std::to_string(counts.receivers) + " receivers, " + std::to_string(counts.writers) +
             " writers, batch=2000, simdjson, bounded-channel, auto-indexing)");
    auto known = std::make_shared<KnownFields>();
    seed_known_fields(*known, target);
    auto ch = base::make_bounded_channel<base::Document>(size_t{counts.writers} * 8000);
    auto refusals = std::make_shared<ingest::Refusals>("GELF", server::ServerMetrics::kIngestRefusedGelf);
    size_t receivers = sockets ? sockets->fds.size() : 0;
    for (size_t i = 0; i < receivers; ++i) {
        try {
            base::spawn_named("gelf-recv-" + std::to_string(i), [ch, fd = sockets->fds[i], refusals] {
                std::vector<char> buf(65535);
                ChunkTable table;
                uint64_t count = 0;
                for (;;) {
                    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
                    if (n <= 0) continue;
                    auto now = std::chrono::steady_clock::now();
                    if (++count % 1000 == 0 && !table.empty()) table.sweep(now);
                    auto msg = table.add(std::string_view(buf.data(), static_cast<size_t>(n)), now);
                    if (!msg) continue;
                    auto text = inflate_message(*msg);
                    if (!text) {
                        refusals->add(ingest::RefusalReason::NotInflated,
                                      "a compressed message that does not inflate (damaged or over " +
                                          std::to_string(kMaxInflated >> 20) + " MiB)");
                        continue;
                    }
                    if (auto d = parse_message(*text))
                        (void)ch->send(std::move(*d));
                    else
                        refusals->add(ingest::RefusalReason::NotGelf,
                                      "a message that is not a JSON object with short_message");
                }
            }).detach();
        } catch (const std::system_error& e) {
            server::startup::fatal("failed to spawn GELF receiver thread", e.what());
        }
    }
    for (unsigned i = 0; i < counts.writers; ++i) {
        try {
            base::spawn_named("gelf-write-" + std::to_string(i), [ch, target, known, refusals] {
                for (;;) {
                    auto batch = ingest::next_batch(*ch);
                    if (batch.empty()) return;
                    stamp(batch, ingest::rfc3339(std::chrono::system_clock::now()));
                    auto_index(batch, target, *known);
                    ingest::store_records(target, std::move(batch), *refusals);
                }
            }).detach();
        } catch (const std::system_error& e) {
            server::startup::fatal("failed to spawn GELF writer thread", e.what());
        }
    }
    return Started{address, collection, bound};
}

}  // namespace tavri::gelf_ingest
