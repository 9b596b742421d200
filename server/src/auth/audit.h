// The audit log: one JSON line per audited request in `_audit/audit.log` under the data root,
// rotated by size, age or UTC hour/day and optionally gzipped. Opened once at start-up when
// TAVRI_AUDIT is on and shared by every connection; writes never fail towards the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tavri::server {

enum class CalendarRotation { HourlyUtc, DailyUtc };

struct AuditRotation {
    std::optional<uint64_t> max_bytes;
    std::optional<uint64_t> max_age_secs;
    std::optional<CalendarRotation> calendar;
    bool compress = false;

    // Reads TAVRI_AUDIT_MAX_BYTES, _MAX_AGE_SECS, _CALENDAR, _COMPRESS; the error is the
    // start-up message.
    static std::expected<AuditRotation, std::string> from_env();
    // "size=1048576B, calendar=DailyUtc, compress=gzip", or "unbounded".
    std::string describe() const;
};

struct AuditRecord {
    std::string ts;
    std::string user;
    std::string cmd;
    std::optional<std::string> collection;
    std::string result;
    std::string detail;
};

class AuditLog {
public:
    static std::expected<std::shared_ptr<AuditLog>, std::string> open(const std::string& data_dir, AuditRotation rotation);
    ~AuditLog();
    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;

    // Appends the record's line and rotates when a rule fires.
    void write_record(const AuditRecord& record);
    const std::string& path() const { return path_; }

private:
    AuditLog() = default;
    bool should_rotate() const;
    void rotate();

    AuditRotation rotation_;
    std::string dir_;
    std::string path_;
    std::mutex mutex_;
    int fd_ = -1;
    uint64_t size_ = 0;
    std::chrono::steady_clock::time_point opened_at_;
    std::chrono::system_clock::time_point opened_wall_;
};

namespace audit {
// Now as YYYY-MM-DDTHH:MM:SSZ (UTC).
std::string timestamp_utc();
std::string format_timestamp(int64_t secs_since_epoch);
// The record as one compact JSON line with its line feed.
std::string record_line(const AuditRecord& r);
}  // namespace audit

}  // namespace tavri::server
