/*
 * Turns UDP datagrams into documents and stores them through two groups of detached threads joined
 * by one channel. start first settles the port and returns early when it is off, then resolves the
 * target, opens the sockets and creates the channel, because the threads capture all of these.
 * Receivers stamp and convert through datagram_document, and writers drain the channel in batches.
 * Nothing joins the threads, so they hold their own copies of what they use and outlive the call.
 */
#include "server/src/ingest/udp_ingest.h"

#include <sys/socket.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/thread.h"
#include "server/src/common/core_settings.h"
#include "server/src/common/server_metrics.h"
#include "server/src/ingest/ingest_common.h"
#include "server/src/common/listen.h"
#include "base/utf8.h"

namespace tavri::udp_ingest {

namespace {

void log_line(const std::string& s) {
    // The newline joins the text before a single fwrite, so lines logged by different threads do
    // not mix.
    std::string l = s + "\n";
    std::fwrite(l.data(), 1, l.size(), stderr);
}

// Length of `s` without its trailing Unicode white space.
size_t trimmed_length(const std::string& s) {
    static constexpr std::string_view spaces[] = {
        " ", "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    std::string_view v(s);
    // Each pass cuts at most one character and rescans the list, so mixed endings go too: "ok", a
    // space, C2 A0 and "\n" are 6 bytes and shrink to 2.
    for (bool cut = true; cut && !v.empty();) {
        cut = false;
        for (auto sp : spaces)
            if (v.ends_with(sp)) {
                v.remove_suffix(sp.size());
                cut = true;
                break;
            }
    }
    return v.size();
}

}  // namespace

base::Document datagram_document(std::string_view bytes, const std::string& ts) {
    if (auto parsed = base::parse_json(bytes)) {
        // The lookup keeps a sender's own _ts and prevents a second key, since the append is
        // unchecked. JSON that is no object, such as 42, passes through without a stamp.
        if (parsed->is_object() && !parsed->get("_ts")) parsed->as_object().push_back_unchecked("_ts", base::Document(ts));
        return std::move(*parsed);
    }
    // Repairing the UTF-8 comes first, so trimming compares whole characters. A datagram of only
    // white space still yields a document, with an empty message.
    std::string text = base::lossy_utf8(bytes);
    text.resize(trimmed_length(text));
    base::Object o;
    o.push_back_unchecked("message", base::Document(std::move(text)));
    o.push_back_unchecked("_ts", base::Document(ts));
    return base::Document(std::move(o));
}

std::optional<Started> start(std::shared_ptr<Engine> engine) {
    auto port = server::listener_port("TAVRI_UDP_PORT");
    if (!port) server::startup::fatal(port.error().first, port.error().second);
    // Only an empty optional means off; "auto" arrives as an engaged 0 and goes on.
    if (!*port) return std::nullopt;
    std::string collection = server::startup::env_text("TAVRI_UDP_COLLECTION").value_or("_udp_logs");
    auto target = ingest::route_target(std::move(engine), collection, "_udp_logs", "TAVRI_UDP_COLLECTION");
    auto counts = ingest::worker_counts();
    auto sockets = ingest::open_listeners(**port, counts.receivers, 8 << 20,
                                          {"failed to create UDP socket", "failed to bind UDP on ", false});
    if (!sockets) log_line(sockets.error());
    uint16_t bound = sockets ? sockets->port : 0;
    std::string address = "0.0.0.0:" + std::to_string(sockets ? bound : **port);
    // After a failed bind n is 0, so the loop below never indexes the missing descriptors.
    unsigned n = sockets ? static_cast<unsigned>(sockets->fds.size()) : 0;
    log_line("UDP log ingestion: listening on " + address + " → collection '" + collection + "' (" +
             std::to_string(counts.receivers) + " threads)");
    // Receivers only read and convert; writers insert in batches, so a burst waits in the
    // channel rather than in a socket buffer that overflows while one insert per line flushes.
    auto ch = base::make_bounded_channel<base::Document>(size_t{counts.writers} * 8000);
    auto refusals = std::make_shared<ingest::Refusals>("UDP log ingestion", server::ServerMetrics::kIngestRefusedUdp);
    for (unsigned i = 0; i < n; ++i) {
        try {
            base::spawn_named("tavri-udp-" + std::to_string(i), [fd = sockets->fds[i], ch] {
                std::vector<char> buf(65535);
                for (;;) {
                    ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
                    // An empty datagram makes recv return 0, which is no end of stream in UDP.
                    if (got <= 0) continue;
                    // Stamped before the send, so time spent waiting in the channel does not shift
                    // _ts.
                    auto ts = ingest::rfc3339(std::chrono::system_clock::now());
                    (void)ch->send(datagram_document(std::string_view(buf.data(), static_cast<size_t>(got)), ts));
                }
            }).detach();
        } catch (const std::system_error& e) {
            server::startup::fatal("failed to spawn UDP ingest thread", e.what());
        }
    }
    for (unsigned i = 0; i < counts.writers; ++i) {
        try {
            base::spawn_named("udp-write-" + std::to_string(i), [ch, target, refusals] {
                for (;;) {
                    auto batch = ingest::next_batch(*ch);
                    if (batch.empty()) return;
                    ingest::store_records(target, std::move(batch), *refusals);
                }
            }).detach();
        } catch (const std::system_error& e) {
            server::startup::fatal("failed to spawn UDP ingest thread", e.what());
        }
    }
    return Started{address, collection, bound};
}

}  // namespace tavri::udp_ingest
