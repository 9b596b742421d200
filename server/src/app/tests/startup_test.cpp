// Command line, core settings, the listener port setting, audit log format and rotation, shutdown timing text.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <filesystem>

#include "base/file.h"
#include "server/src/auth/audit.h"
#include "server/src/common/core_settings.h"
#include "server/src/common/listen.h"
#include "server/src/app/shutdown.h"

using namespace tavri::server;

TEST(CommandLine, FirstFlagDecides) {
    EXPECT_EQ(parse_args({"--verbose", "-V"}).action, ArgAction::Version);
    EXPECT_EQ(parse_args({"-h", "-V"}).action, ArgAction::Help);
    auto run = parse_args({"positional", "--verbose=1"});
    EXPECT_EQ(run.action, ArgAction::Run);
    EXPECT_FALSE(run.verbose);
    EXPECT_TRUE(parse_args({"x", "--verbose"}).verbose);
}

TEST(CommandLine, UsageText) {
    const std::string& u = usage_text();
    EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 90);
    EXPECT_TRUE(u.starts_with("tavri-server 0.45.1 — document, SQL and time-series engines in one binary\n\nUSAGE:\n"));
    // Short entries put their default at column 53.
    auto pos = u.find("    TAVRI_ADDR");
    auto line = u.substr(pos, u.find('\n', pos) - pos);
    EXPECT_EQ(line.find("(default 127.0.0.1:4444)"), 52u);
    EXPECT_EQ(line.find("listen address"), 27u);
}

TEST(Settings, Numbers) {
    struct {
        const char* text;
        bool ok;
        uint64_t value;
    } cases[] = {{"+8", true, 8}, {"0", true, 0}, {" 8", false, 0}, {"8 ", false, 0}, {"-1", false, 0},
                 {"", false, 0},  {"1e3", false, 0}, {"+", false, 0}, {"18446744073709551615", true, UINT64_MAX},
                 {"18446744073709551616", false, 0}};
    for (const auto& c : cases) {
        auto r = startup::parse_unsigned(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(*r, c.value);
        }
    }
    EXPECT_EQ(startup::parse_unsigned("").error(), "cannot parse integer from empty string");
    EXPECT_EQ(startup::parse_unsigned("x").error(), "invalid digit found in string");
}

TEST(Settings, CoreFromEnvironment) {
    ::setenv("TAVRI_POOL_SIZE", "+8", 1);
    ::setenv("TAVRI_IDLE_TIMEOUT", "18446744073709551616", 1);
    auto r = read_core_settings(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().first, "TAVRI_IDLE_TIMEOUT must be a valid u64 (seconds)");
    ::setenv("TAVRI_IDLE_TIMEOUT", "5", 1);
    ::setenv("TAVRI_VERBOSE", "TRUE", 1);
    r = read_core_settings(false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pool_size, 8u);
    EXPECT_EQ(r->idle_timeout_secs, 5u);
    EXPECT_FALSE(r->verbose);
    EXPECT_TRUE(read_core_settings(true)->verbose);
    ::setenv("TAVRI_POOL_SIZE", "", 1);
    EXPECT_EQ(read_core_settings(false).error().first, "TAVRI_POOL_SIZE must be a valid usize");
    ::unsetenv("TAVRI_POOL_SIZE");
    ::unsetenv("TAVRI_IDLE_TIMEOUT");
    ::unsetenv("TAVRI_VERBOSE");
    EXPECT_TRUE(startup::env_flag("YES"));
    EXPECT_FALSE(startup::strict_flag("TRUE"));
}

TEST(Settings, ListenerPortTakesAutoAlike) {
    struct {
        const char* text;  // nullptr: unset
        bool empty_is_off;
        bool ok;
        std::optional<uint16_t> port;
    } cases[] = {
        {nullptr, false, true, std::nullopt}, {"0", false, true, std::nullopt},  {"+0", false, true, std::nullopt},
        {"auto", false, true, 0},              {"+8080", false, true, 8080},    {"65535", false, true, 65535},
        {"", true, true, std::nullopt},        {"", false, false, std::nullopt}, {"65536", false, false, std::nullopt},
        {"AUTO", false, false, std::nullopt},  {" 80", false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.text) ::setenv("TAVRI_TEST_PORT", c.text, 1);
        else ::unsetenv("TAVRI_TEST_PORT");
        auto r = listener_port("TAVRI_TEST_PORT", c.empty_is_off);
        ASSERT_EQ(r.has_value(), c.ok) << (c.text ? c.text : "(unset)");
        if (c.ok) EXPECT_EQ(*r, c.port) << (c.text ? c.text : "(unset)");
        else EXPECT_EQ(r.error().first, "TAVRI_TEST_PORT must be a valid u16 or 'auto'");
    }
    ::unsetenv("TAVRI_TEST_PORT");
}

TEST(Settings, DocIncompatibleListeners) {
    ::setenv("TAVRI_HTTP_PORT", "8080", 1);
    ::setenv("TAVRI_WS_PORT", "auto", 1);
    ::setenv("TAVRI_S3_PORT", "0", 1);
    auto lines = doc_incompatible_listeners();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "  TAVRI_HTTP_PORT — the REST API serves document collections");
    ::unsetenv("TAVRI_HTTP_PORT");
    ::unsetenv("TAVRI_WS_PORT");
    ::unsetenv("TAVRI_S3_PORT");
}

TEST(Shutdown, ElapsedText) {
    using namespace std::chrono;
    EXPECT_EQ(format_elapsed(seconds(2)), "2s");
    EXPECT_EQ(format_elapsed(microseconds(1500)), "1.5ms");
    EXPECT_EQ(format_elapsed(nanoseconds(12345678)), "12.345678ms");
    EXPECT_EQ(format_elapsed(microseconds(850)), "850µs");
    EXPECT_EQ(format_elapsed(nanoseconds(12)), "12ns");
}

TEST(Audit, LineFormatAndTimestamps) {
    AuditRecord r{"2024-01-01T00:00:00Z", "a\"b", "find", std::nullopt, "ok", ""};
    EXPECT_EQ(audit::record_line(r),
              R"({"ts":"2024-01-01T00:00:00Z","user":"a\"b","cmd":"find","collection":null,"result":"ok","detail":""})"
              "\n");
    EXPECT_EQ(audit::format_timestamp(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(audit::format_timestamp(1735689599), "2024-12-31T23:59:59Z");
    EXPECT_EQ(audit::format_timestamp(1709208000), "2024-02-29T12:00:00Z");
}

TEST(Audit, RotationSettingsAndRotate) {
    ::setenv("TAVRI_AUDIT_MAX_BYTES", "+0", 1);
    ::setenv("TAVRI_AUDIT_CALENDAR", "Daily ", 1);
    ::setenv("TAVRI_AUDIT_COMPRESS", "yes", 1);
    auto rot = AuditRotation::from_env();
    ASSERT_TRUE(rot) << rot.error();
    EXPECT_EQ(rot->describe(), "size=0B, calendar=DailyUtc, compress=gzip");
    ::setenv("TAVRI_AUDIT_CALENDAR", "weekly", 1);
    EXPECT_EQ(AuditRotation::from_env().error(), "TAVRI_AUDIT_CALENDAR must be 'hourly' / 'daily' / 'none', got weekly");
    ::setenv("TAVRI_AUDIT_CALENDAR", "", 1);
    ::setenv("TAVRI_AUDIT_MAX_BYTES", " 1", 1);
    EXPECT_TRUE(AuditRotation::from_env().error().starts_with("TAVRI_AUDIT_MAX_BYTES must be a valid u64"));
    ::unsetenv("TAVRI_AUDIT_MAX_BYTES");
    ::unsetenv("TAVRI_AUDIT_CALENDAR");
    ::unsetenv("TAVRI_AUDIT_COMPRESS");
    EXPECT_EQ(AuditRotation{}.describe(), "unbounded");

    char tmpl[] = "/tmp/tavri_audit_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    AuditRotation every;
    every.max_bytes = 0;
    every.compress = true;
    auto log = AuditLog::open(dir, every);
    ASSERT_TRUE(log) << log.error();
    (*log)->write_record({"t", "u", "insert", std::string("c"), "ok", ""});
    auto names = base::list_dir(dir + "/_audit");
    ASSERT_TRUE(names);
    bool gz = false;
    for (const auto& n : *names) gz = gz || (n.starts_with("audit.log.") && n.ends_with(".gz"));
    EXPECT_TRUE(gz);
    EXPECT_EQ(*base::file_size(dir + "/_audit/audit.log"), 0u);
    std::filesystem::remove_all(dir);
}
