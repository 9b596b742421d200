// GelfLogger: mirrors the server's own log lines as GELF 1.1 records (compact JSON, one UDP
// datagram each) to the address in TAVRI_GELF_ADDR. Created once by start-up and shared through
// ServerContext; start-up lines, connection lines and the database manager's log sink call send.
// MsgpackSender: the same for access records as MessagePack maps (TAVRI_MSGPACK_ADDR).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavri {
class LogSink;
}

namespace tavri::server {

class GelfLogger {
public:
    using Fields = std::vector<std::pair<std::string, std::string>>;

    // A sender over a non-blocking UDP socket bound to the wildcard address, port 0, and
    // connected to `address` ("host:port", "[v6]:port"). Errors: "GELF bind: ...",
    // "GELF nonblocking: ...", "GELF connect to {address}: ...".
    static std::expected<std::shared_ptr<GelfLogger>, std::string> create(std::string_view address);

    ~GelfLogger();
    GelfLogger(const GelfLogger&) = delete;
    GelfLogger& operator=(const GelfLogger&) = delete;

    // Sends one record: "version" "1.1", "host", "short_message", "timestamp", "level", then one
    // "_"-prefixed key per extra field. Never blocks; failures are dropped.
    void send(int level, std::string_view message, const Fields& extra = {}) const;

    // The record send writes (for tests).
    std::string record(int level, std::string_view message, const Fields& extra, double timestamp) const;

private:
    GelfLogger(int fd, std::string host) : fd_(fd), host_(std::move(host)) {}
    int fd_;
    std::string host_;
};

class MsgpackSender {
public:
    using Fields = GelfLogger::Fields;

    // As GelfLogger::create, with the errors "msgpack bind: ...", "msgpack nonblocking: ...",
    // "msgpack connect to {address}: ...".
    static std::expected<std::shared_ptr<MsgpackSender>, std::string> create(std::string_view address);

    ~MsgpackSender();
    MsgpackSender(const MsgpackSender&) = delete;
    MsgpackSender& operator=(const MsgpackSender&) = delete;

    // Sends one map: "host", "short_message", "level", "ts" (seconds, float), "_ts"
    // (milliseconds), then the fields under their own names. Never blocks; failures are dropped.
    void send(int level, std::string_view message, const Fields& extra = {}) const;

    // The bytes send writes (for tests).
    std::string record(int level, std::string_view message, const Fields& extra, double ts) const;

private:
    MsgpackSender(int fd, std::string host) : fd_(fd), host_(std::move(host)) {}
    int fd_;
    std::string host_;
};

// HOSTNAME when set (even empty), else "tavri-server".
std::string sender_host_name();
// Seconds since 1970 with the nanoseconds as fraction; 0 before 1970.
double sender_timestamp();

// A log sink that forwards each line to `gelf` at level 6.
std::shared_ptr<LogSink> gelf_log_sink(std::shared_ptr<GelfLogger> gelf);

// Prints `text` as one line on standard error and, when `gelf` is set, sends it at `level`.
void log_mirrored(const GelfLogger* gelf, int level, const std::string& text, const GelfLogger::Fields& extra = {});

}  // namespace tavri::server
