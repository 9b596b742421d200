#include "server/src/auth/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/utc_time.h"
#include "base/file.h"
#include "base/json.h"
#include "server/src/common/core_settings.h"

namespace tavri::server {

namespace {

std::string trim_lower(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

int64_t wall_secs(std::chrono::system_clock::time_point t) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return s < 0 ? 0 : s;
}

// Gzips `src` into `dst` (level 6, no name, mtime 0); the error text on failure.
std::optional<std::string> gzip_file(const std::string& src, const std::string& dst) {
    if (base::file_exists(dst)) return dst + " already exists";
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::string(std::strerror(errno));
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        int e = errno;
        ::close(in);
        return std::string(std::strerror(e));
    }
    z_stream zs{};
    std::optional<std::string> err;
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) err = "deflate init failed";
    std::string inbuf(8192, '\0'), outbuf(32768, '\0');
    bool eof = false;
    while (!err && !eof) {
        ssize_t n = ::read(in, inbuf.data(), inbuf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = std::strerror(errno);
            break;
        }
        eof = n == 0;
        zs.next_in = reinterpret_cast<Bytef*>(inbuf.data());
        zs.avail_in = static_cast<uInt>(n);
        do {
            zs.next_out = reinterpret_cast<Bytef*>(outbuf.data());
            zs.avail_out = static_cast<uInt>(outbuf.size());
            deflate(&zs, eof ? Z_FINISH : Z_NO_FLUSH);
            size_t have = outbuf.size() - zs.avail_out;
            if (have > 0 && ::write(out, outbuf.data(), have) != static_cast<ssize_t>(have)) {
                err = std::strerror(errno);
                break;
            }
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    ::close(in);
    if (::close(out) != 0 && !err) err = std::strerror(errno);
    return err;
}

}  // namespace

std::expected<AuditRotation, std::string> AuditRotation::from_env() {
    auto mb = startup::env_text("TAVRI_AUDIT_MAX_BYTES");
    auto ma = startup::env_text("TAVRI_AUDIT_MAX_AGE_SECS");
    auto cal = startup::env_text("TAVRI_AUDIT_CALENDAR");
    auto cmp = startup::env_text("TAVRI_AUDIT_COMPRESS");
    AuditRotation r;
    if (mb) {
        auto n = startup::parse_unsigned(*mb);
        if (!n) return std::unexpected("TAVRI_AUDIT_MAX_BYTES must be a valid u64: " + n.error());
        r.max_bytes = *n;
    }
    if (ma) {
        auto n = startup::parse_unsigned(*ma);
        if (!n) return std::unexpected("TAVRI_AUDIT_MAX_AGE_SECS must be a valid u64: " + n.error());
        r.max_age_secs = *n;
    }
    if (cal) {
        std::string v = trim_lower(*cal);
        if (v.empty() || v == "none") {
        } else if (v == "hourly" || v == "hourlyutc" || v == "hourly-utc") {
            r.calendar = CalendarRotation::HourlyUtc;
        } else if (v == "daily" || v == "dailyutc" || v == "daily-utc") {
            r.calendar = CalendarRotation::DailyUtc;
        } else {
            return std::unexpected("TAVRI_AUDIT_CALENDAR must be 'hourly' / 'daily' / 'none', got " + v);
        }
    }
    if (cmp) {
        std::string v = trim_lower(*cmp);
        if (v.empty() || v == "false" || v == "0" || v == "no" || v == "off") r.compress = false;
        else if (v == "true" || v == "1" || v == "yes" || v == "on") r.compress = true;
        else
            return std::unexpected(
                "TAVRI_AUDIT_COMPRESS must be a bool-shaped value (true/false/1/0/yes/no/on/off), got " + v);
    }
    return r;
}

std::string AuditRotation::describe() const {
    std::string out;
    auto add = [&](const std::string& p) {
        if (!out.empty()) out += ", ";
        out += p;
    };
    if (max_bytes) add("size=" + std::to_string(*max_bytes) + "B");
    if (max_age_secs) add("age=" + std::to_string(*max_age_secs) + "s");
    if (calendar) add(std::string("calendar=") + (*calendar == CalendarRotation::HourlyUtc ? "HourlyUtc" : "DailyUtc"));
    if (compress) add("compress=gzip");
    return out.empty() ? "unbounded" : out;
}

std::expected<std::shared_ptr<AuditLog>, std::string> AuditLog::open(const std::string& data_dir, AuditRotation rotation) {
    std::shared_ptr<AuditLog> log(new AuditLog());
    log->rotation_ = rotation;
    log->dir_ = data_dir + "/_audit";
    if (auto r = base::make_dirs(log->dir_, 0700); !r) return std::unexpected("failed to create audit dir: " + r.error().text());
    log->path_ = log->dir_ + "/audit.log";
    log->fd_ = ::open(log->path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log->fd_ < 0) return std::unexpected(std::string("failed to open audit log: ") + std::strerror(errno));
    struct stat st{};
    log->size_ = ::fstat(log->fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    log->opened_at_ = std::chrono::steady_clock::now();
    log->opened_wall_ = std::chrono::system_clock::now();
    return log;
}

AuditLog::~AuditLog() {
    if (fd_ >= 0) ::close(fd_);
}

bool AuditLog::should_rotate() const {
    if (rotation_.max_bytes && size_ >= *rotation_.max_bytes) return true;
    if (rotation_.max_age_secs) {
        auto now = std::chrono::steady_clock::now();
        auto elapsed = now > opened_at_ ? std::chrono::duration_cast<std::chrono::seconds>(now - opened_at_).count() : 0;
        if (static_cast<uint64_t>(elapsed) >= *rotation_.max_age_secs) return true;
    }
    if (rotation_.calendar) {
        int64_t period = *rotation_.calendar == CalendarRotation::HourlyUtc ? 3600 : 86400;
        if (wall_secs(std::chrono::system_clock::now()) / period != wall_secs(opened_wall_) / period) return true;
    }
    return false;
}

void AuditLog::rotate() {
    auto now = std::chrono::system_clock::now();
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::string rotated = dir_ + "/audit.log." + std::to_string(micros < 0 ? 0 : micros);
    if (::rename(path_.c_str(), rotated.c_str()) != 0) return;
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::close(fd_);
    fd_ = fd;
    size_ = 0;
    opened_at_ = std::chrono::steady_clock::now();
    opened_wall_ = std::chrono::system_clock::now();
    if (!rotation_.compress) return;
    std::string target = rotated + ".gz";
    bool existed = base::file_exists(target);
    auto err = gzip_file(rotated, target);
    if (!err && ::unlink(rotated.c_str()) != 0) err = std::strerror(errno);
    else if (err && !existed) ::unlink(target.c_str());
    if (err) std::fprintf(stderr, "audit: gzip of %s failed (%s); leaving uncompressed\n", rotated.c_str(), err->c_str());
}

void AuditLog::write_record(const AuditRecord& record) {
    std::string line = audit::record_line(record);
    std::lock_guard lock(mutex_);
    std::string_view rest = line;
    bool ok = true;
    while (!rest.empty()) {
        ssize_t w = ::write(fd_, rest.data(), rest.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        rest.remove_prefix(static_cast<size_t>(w));
    }
    if (ok) size_ = size_ > UINT64_MAX - line.size() ? UINT64_MAX : size_ + line.size();
    if (should_rotate()) rotate();
}

namespace audit {

std::string format_timestamp(int64_t secs) { return base::utc_timestamp(secs); }

std::string timestamp_utc() { return format_timestamp(wall_secs(std::chrono::system_clock::now())); }

std::string record_line(const AuditRecord& r) {
    std::string out;
    out.reserve(128);
    out += "{\"ts\":";
    base::write_json_string(r.ts, out);
    out += ",\"user\":";
    base::write_json_string(r.user, out);
    out += ",\"cmd\":";
    base::write_json_string(r.cmd, out);
    out += ",\"collection\":";
    if (r.collection) base::write_json_string(*r.collection, out);
    else out += "null";
    out += ",\"result\":";
    base::write_json_string(r.result, out);
    out += ",\"detail\":";
    base::write_json_string(r.detail, out);
    out += "}\n";
    return out;
}

}  // namespace audit

}  // namespace tavri::server
