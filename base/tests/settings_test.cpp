/*
 * Pins down how text and environment variables become numbers, booleans and ports, including the
 * exact error messages. The parse functions are fed tables of strings; the env functions read real
 * variables that EnvVar sets for the length of a scope. Three outcomes are kept apart: an unset
 * variable gives a default or "off", a malformed one gives an error, and the functions ending in
 * "_or" turn that error into the default.
 */
#include "base/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace {

// Sets a variable, or removes it when value is null, until the end of the scope. The destructor
// removes the variable and does not bring back an earlier value. The name is kept as a pointer, so
// the string must outlive the object.
struct EnvVar {
    const char* name;
    explicit EnvVar(const char* n, const char* value) : name(n) {
        if (value)
            ::setenv(n, value, 1);
        else
            ::unsetenv(n);
    }
    ~EnvVar() { ::unsetenv(name); }
};

TEST(SettingsNumbers, UnsignedDecimalRules) {
    struct Case {
        const char* text;
        std::optional<uint64_t> u64;
        std::optional<uint16_t> u16;
    };
    // One leading plus and leading zeros are accepted; a minus, a second sign, spaces, a fraction
    // and a hex prefix are not. Each limit appears with its successor, so a value that is too
    // large must be refused, not wrapped.
    for (const auto& c : std::vector<Case>{{"0", 0, 0},
                                           {"+42", 42, 42},
                                           {"65535", 65535, 65535},
                                           {"65536", 65536, std::nullopt},
                                           {"18446744073709551615", UINT64_MAX, std::nullopt},
                                           {"18446744073709551616", std::nullopt, std::nullopt},
                                           {"007", 7, 7},
                                           {"", std::nullopt, std::nullopt},
                                           {"+", std::nullopt, std::nullopt},
                                           {"-1", std::nullopt, std::nullopt},
                                           {"++1", std::nullopt, std::nullopt},
                                           {" 1", std::nullopt, std::nullopt},
                                           {"1 ", std::nullopt, std::nullopt},
                                           {"1.0", std::nullopt, std::nullopt},
                                           {"0x10", std::nullopt, std::nullopt}}) {
        EXPECT_EQ(base::parse_u64(c.text), c.u64) << c.text;
        EXPECT_EQ(base::parse_u16(c.text), c.u16) << c.text;
    }
    EXPECT_EQ(base::parse_u32("4294967295"), 4294967295u);
    EXPECT_EQ(base::parse_u32("4294967296"), std::nullopt);
}

TEST(SettingsBooleans, ThreeFamilies) {
    struct Case {
        const char* text;
        bool strict, loose, on;
    };
    // The strict form takes "1" and "true" in lower case, the "on" form adds "on", and the loose
    // form also takes "yes" and ignores case. Unknown text is false in all three, not an error.
    for (const auto& c : std::vector<Case>{{"1", true, true, true},
                                           {"true", true, true, true},
                                           {"TRUE", false, true, false},
                                           {"True", false, true, false},
                                           {"on", false, true, true},
                                           {"ON", false, true, false},
                                           {"yes", false, true, false},
                                           {"YeS", false, true, false},
                                           {"0", false, false, false},
                                           {"false", false, false, false},
                                           {"", false, false, false},
                                           {" 1", false, false, false},
                                           {"2", false, false, false}}) {
        EXPECT_EQ(base::parse_bool_strict(c.text), c.strict) << c.text;
        EXPECT_EQ(base::parse_bool_loose(c.text), c.loose) << c.text;
        EXPECT_EQ(base::parse_bool_on(c.text), c.on) << c.text;
    }
    EnvVar unset("TAVRI_TEST_FLAG", nullptr);
    EXPECT_FALSE(base::env_bool_loose("TAVRI_TEST_FLAG"));
    // This replaces the removal above while both guards live on; each of them unsets the name at
    // the end.
    EnvVar set("TAVRI_TEST_FLAG", "Yes");
    EXPECT_TRUE(base::env_bool_loose("TAVRI_TEST_FLAG"));
    EXPECT_FALSE(base::env_bool_strict("TAVRI_TEST_FLAG"));
}

TEST(SettingsCore, ExactMessages) {
    {
        EnvVar v("TAVRI_POOL_SIZE", "lots");
        // The default of 8 stands in for a missing variable, not for a malformed one.
        auto r = base::env_usize("TAVRI_POOL_SIZE", 8);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "TAVRI_POOL_SIZE must be a valid usize");
    }
    {
        EnvVar v("TAVRI_IDLE_TIMEOUT", "-5");
        auto r = base::env_u64("TAVRI_IDLE_TIMEOUT", 300, "seconds");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "TAVRI_IDLE_TIMEOUT must be a valid u64 (seconds)");
    }
    {
        EnvVar v("TAVRI_PG_PORT", "70000");
        auto r = base::env_port("TAVRI_PG_PORT");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "TAVRI_PG_PORT must be a valid u16");
    }
    {
        EnvVar v("TAVRI_MAX_CONN", "");
        // A variable set to the empty string counts as set, so the result is an error and not the
        // default of 1.
        EXPECT_EQ(base::env_u32("TAVRI_MAX_CONN", 1).error(), "TAVRI_MAX_CONN must be a valid u32");
    }
    EnvVar v("TAVRI_POOL_SIZE", "+16");
    EXPECT_EQ(base::env_usize("TAVRI_POOL_SIZE", 8).value(), 16u);
    EnvVar u("TAVRI_IDLE_TIMEOUT", nullptr);
    EXPECT_EQ(base::env_u64("TAVRI_IDLE_TIMEOUT", 300, "seconds").value(), 300u);
}

TEST(SettingsPorts, OffAutoOrU16) {
    const char* name = "TAVRI_TEST_PORT";
    {
        EnvVar v(name, nullptr);
        auto p = base::env_port(name);
        ASSERT_TRUE(p);
        // An unset port is a successful result that says "off", so callers must look at enabled
        // before they use port.
        EXPECT_FALSE(p->enabled);
    }
    {
        EnvVar v(name, "auto");
        auto p = base::env_port(name);
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->enabled);
        // Port 0 asks the kernel for a free port when a socket is bound to it.
        EXPECT_EQ(p->port, 0);
    }
    {
        EnvVar v(name, "+5432");
        auto p = base::env_port(name);
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->enabled);
        EXPECT_EQ(p->port, 5432);
    }
    // "auto" is matched by case, and an empty value is an error although an unset one is not.
    for (const char* bad : {"AUTO", "", "x", "65536"}) {
        EnvVar v(name, bad);
        EXPECT_FALSE(base::env_port(name)) << bad;
    }
}

TEST(SettingsTunables, FallBackToDefault) {
    const char* name = "TAVRI_TEST_TUNABLE";
    {
        EnvVar v(name, "garbage");
        EXPECT_EQ(base::env_u64_or(name, 77), 77u);
        EXPECT_EQ(base::env_u16_or(name, 7), 7);
    }
    {
        EnvVar v(name, "100000");
        // 100000 does not fit 16 bits, so the default comes back and not the truncated 34464.
        EXPECT_EQ(base::env_u16_or(name, 7), 7);
        EXPECT_EQ(base::env_u32_or(name, 7), 100000u);
        EXPECT_EQ(base::env_usize_or(name, 7), 100000u);
    }
    EnvVar v(name, nullptr);
    EXPECT_EQ(base::env_u64_or(name, 5), 5u);
    EXPECT_EQ(base::env_string_or(name, "dflt"), "dflt");
}

}  // namespace
