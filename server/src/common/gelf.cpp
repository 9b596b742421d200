/*
 * Sends log records over UDP, one datagram each, as GELF JSON or as MessagePack. Each sender is
 * made by a create() that opens a connected, non-blocking socket, which its destructor closes. A
 * send stamps the current time, builds the bytes in record() and ignores a failed delivery, so
 * logging does not wait for the network or report its errors. The sink and log_mirrored() feed
 * ordinary log lines into the GELF sender.
 */
#include "server/src/common/gelf.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/document.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "server/src/common/msgpack.h"
#include "doc/engine/engine.h"

namespace tavri::server {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Splits "host:port" / "[v6]:port" at the last colon.
bool split_address(std::string_view address, std::string& host, std::string& port) {
    // The last colon is the one before the port, so "[::1]:12201" gives host "::1" and port
    // "12201". An empty host or port is refused.
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == address.size()) return false;
    std::string_view h = address.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    host.assign(h);
    port.assign(address.substr(colon + 1));
    return !host.empty();
}

}  // namespace

std::string sender_host_name() {
    // HOSTNAME as set, even when empty; the fixed name when it is unset or not valid UTF-8.
    const char* h = std::getenv("HOSTNAME");
    if (h && base::is_valid_utf8(h)) return h;
    return "tavri-server";
}

double sender_timestamp() {
    using namespace std::chrono;
    // Whole seconds and the remainder are converted apart and then added: 1500000000 ns gives 1 +
    // 0.5 = 1.5. A clock set before 1970 yields 0.
    auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    if (ns < 0) return 0.0;
    return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

namespace {

class GelfSink final : public LogSink {
public:
    // Shares ownership, so the logger and its socket live at least as long as the sink.
    explicit GelfSink(std::shared_ptr<GelfLogger> g) : gelf_(std::move(g)) {}
    void info(std::string_view line) override { gelf_->send(6, line); }

private:
    std::shared_ptr<GelfLogger> gelf_;
};

}  // namespace

// The prefix only labels the error texts. On success the caller owns the descriptor and must close
// it. The name lookup can block, but it happens here once and not for each record.
std::expected<int, std::string> connected_udp_socket(std::string_view address, const std::string& prefix) {
    const std::string addr(address);
    std::string host, port;
    if (!split_address(address, host, port)) return std::unexpected(prefix + " connect to " + addr + ": invalid address");
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    // The port must be digits; service names are not looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0 || found == nullptr)
        return std::unexpected(prefix + " connect to " + addr + ": " + ::gai_strerror(rc));
    // Frees the whole result list on every return below. Only its first address is tried.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);

    int fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(prefix + " bind: " + errno_text(errno));
    // The error text is built as the argument, before the close, which could change errno.
    auto fail_with = [&](std::string text) -> std::unexpected<std::string> {
        ::close(fd);
        return std::unexpected(std::move(text));
    };
    // The wildcard address of the target's family, port 0.
    sockaddr_storage any{};
    // Has to match the target's family, as bind() is given this length and not that of the larger
    // storage.
    socklen_t any_len;
    if (found->ai_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&any);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        any_len = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&any);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        any_len = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), any_len) != 0) return fail_with(prefix + " bind: " + errno_text(errno));
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return fail_with(prefix + " nonblocking: " + errno_text(errno));
    // Connecting a UDP socket sends nothing; it fixes the peer, so that send() needs no address
    // later.
    if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0)
        return fail_with(prefix + " connect to " + addr + ": " + errno_text(errno));
    return fd;
}

std::expected<std::shared_ptr<GelfLogger>, std::string> GelfLogger::create(std::string_view address) {
    auto fd = connected_udp_socket(address, "GELF");
    if (!fd) return std::unexpected(fd.error());
    // The host name is read once here and reused for each record.
    return std::shared_ptr<GelfLogger>(new GelfLogger(*fd, sender_host_name()));
}

GelfLogger::~GelfLogger() {
    if (fd_ >= 0) ::close(fd_);
}

std::string GelfLogger::record(int level, std::string_view message, const Fields& extra, double timestamp) const {
    base::Object o;
    // The fixed names differ from one another and need no duplicate check. Extras come from the
    // caller and may repeat, so they take the other call; their underscore keeps an extra "host"
    // apart from the fixed field.
    o.push_back_unchecked("version", base::Document("1.1"));
    o.push_back_unchecked("host", base::Document(host_));
    o.push_back_unchecked("short_message", base::Document(std::string(message)));
    o.push_back_unchecked("timestamp", base::Document::floating(timestamp));
    o.push_back_unchecked("level", base::Document::integer(level));
    for (const auto& [name, value] : extra) o.insert_or_assign("_" + name, base::Document(value));
    std::string out;
    base::write_json(base::Document(std::move(o)), out);
    return out;
}

// The global ::send() must be qualified, since this method hides it. MSG_DONTWAIT makes a full
// socket buffer lose the record instead of stalling the caller.
void GelfLogger::send(int level, std::string_view message, const Fields& extra) const {
    std::string rec = record(level, message, extra, sender_timestamp());
    (void)::send(fd_, rec.data(), rec.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

std::expected<std::shared_ptr<MsgpackSender>, std::string> MsgpackSender::create(std::string_view address) {
    auto fd = connected_udp_socket(address, "msgpack");
    if (!fd) return std::unexpected(fd.error());
    return std::shared_ptr<MsgpackSender>(new MsgpackSender(*fd, sender_host_name()));
}

MsgpackSender::~MsgpackSender() {
    if (fd_ >= 0) ::close(fd_);
}

std::string MsgpackSender::record(int level, std::string_view message, const Fields& extra, double ts) const {
    base::Object o;
    o.push_back_unchecked("host", base::Document(host_));
    o.push_back_unchecked("short_message", base::Document(std::string(message)));
    o.push_back_unchecked("level", base::Document::integer(level));
    o.push_back_unchecked("ts", base::Document::floating(ts));
    double ms = ts * 1000.0;
    // The negated test also sends NaN to 0, and the upper bound comes before the cast because
    // converting a double outside the target range is undefined. A ts of 1.5 gives 1500; fractions
    // of a millisecond are cut off.
    uint64_t ms_int = !(ms > 0) ? 0 : ms >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(ms);
    o.push_back_unchecked("_ts", base::Document::unsigned_integer(ms_int));
    // Names go in without the underscore used for GELF, so an extra called "level" addresses the
    // same key as the fixed field.
    for (const auto& [name, value] : extra) o.insert_or_assign(name, base::Document(value));
    std::string out;
    protocol::encode_msgpack_value(out, base::Document(std::move(o)));
    return out;
}

void MsgpackSender::send(int level, std::string_view message, const Fields& extra) const {
    std::string rec = record(level, message, extra, sender_timestamp());
    (void)::send(fd_, rec.data(), rec.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

std::shared_ptr<LogSink> gelf_log_sink(std::shared_ptr<GelfLogger> gelf) { return std::make_shared<GelfSink>(std::move(gelf)); }

// The local log comes first and does not depend on the mirror, which may be null. Level and extra
// fields reach only the GELF record.
void log_mirrored(const GelfLogger* gelf, int level, const std::string& text, const GelfLogger::Fields& extra) {
    base::log("", text);
    if (gelf) gelf->send(level, text, extra);
}

}  // namespace tavri::server
