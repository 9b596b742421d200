// Error texts lose the data directory's absolute path, whatever form the setting took.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "server/src/common/client_text.h"

namespace tavri::server {
namespace {

TEST(ClientText, PathsUnderTheDataDirectoryBecomeRelative) {
    // The trailing slash must not matter: the second case below names the directory without it and
    // still matches.
    set_data_root("/srv/tavri/data/");
    struct Case {
        const char* in;
        const char* out;  // nullptr: unchanged
    };
    // The root alone becomes ".", and every occurrence in a text is cut, not just the first.
    // "/srv/tavri/data2" shares the root's leading characters but is another directory, so it must
    // stay. A text with nothing to cut gives no value rather than a copy.
    for (const Case& c : std::initializer_list<Case>{
             {"output path already exists: /srv/tavri/data/_backups/b1", "output path already exists: _backups/b1"},
             {"disk at /srv/tavri/data is full", "disk at . is full"},
             {"/srv/tavri/data/a and /srv/tavri/data/b", "a and b"},
             {"/srv/tavri/data2/x is elsewhere", nullptr},
             {"archive not found: /srv/tavri/other", nullptr},
             {"no path at all", nullptr},
         }) {
        auto got = without_data_root(c.in);
        if (c.out) EXPECT_EQ(got, std::optional<std::string>(c.out)) << c.in;
        else EXPECT_FALSE(got) << c.in;
    }
}

TEST(ClientText, RelativeSettingIsMadeAbsolute) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The text below holds the absolute path without "./", so it matches only if the setting was
    // joined to the working directory and normalised.
    set_data_root("./tavri_data");
    std::string where = (std::filesystem::path(cwd) / "tavri_data" / "_backups" / "x").lexically_normal().string();
    EXPECT_EQ(without_data_root("exists: " + where), std::optional<std::string>("exists: _backups/x"));
}

}  // namespace
}  // namespace tavri::server
