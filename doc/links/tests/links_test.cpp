// The link table: `_links.json` reading and writing, the tavri:// URL syntax, password masking,
// and loading through an engine open.
#include "doc/links/links.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/file.h"
#include "doc/tests/support/engine_fixture.h"

namespace tavri::links {
namespace {

using testing::EngineTempDir;

// Replaces the file's content. The stream is a temporary, so it is flushed and closed before the
// function returns and the next load sees all the bytes.
void write(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

TEST(RemoteUrl, ParsesHostPortUserAndCollection) {
    struct Case {
        const char* url;
        const char* host;
        uint16_t port;
        const char* coll;
        std::optional<std::string> user, password;
    };
    // The rows fix the splitting rules: the first ':' ends the user, the last ':' starts the port,
    // a '/' before '@' belongs to the password, and ":@" gives an empty user and password rather
    // than none.
    const Case cases[] = {
        {"tavri://h:4444/c", "h", 4444, "c", std::nullopt, std::nullopt},
        {"tavri://u@h:1/c", "h", 1, "c", "u", std::nullopt},
        {"tavri://u:p:q@h:1/c", "h", 1, "c", "u", "p:q"},
        {"tavri://a:b:c:9/c", "a:b:c", 9, "c", std::nullopt, std::nullopt},
        {"tavri://h:+80/c", "h", 80, "c", std::nullopt, std::nullopt},
        {"tavri://h:0/c", "h", 0, "c", std::nullopt, std::nullopt},
        {"tavri://:@h:5/c", "h", 5, "c", "", ""},
        {"tavri://u:pa/ss@h:1/c", "h", 1, "c", "u", "pa/ss"},
    };
    for (const auto& c : cases) {
        auto t = parse_remote_url(c.url);
        ASSERT_TRUE(t) << c.url << ": " << t.error().message();
        EXPECT_EQ(t->host, c.host) << c.url;
        EXPECT_EQ(t->port, c.port) << c.url;
        EXPECT_EQ(t->collection, c.coll) << c.url;
        EXPECT_EQ(t->user, c.user) << c.url;
        EXPECT_EQ(t->password, c.password) << c.url;
    }
}

TEST(RemoteUrl, RefusalsInCheckOrder) {
    // Each URL is paired with the message of the first check it fails. The last two rows show the
    // order: ":80" passes the port check and fails on the host, while ":x" already fails on the
    // port although its host is empty too.
    const std::pair<const char*, const char*> cases[] = {
        {"http://h:1/c", "link URL must start with tavri:// \xE2\x80\x94 got \"http://h:1/c\""},
        {"tavri://h:4444", "link URL must include /<remote_collection> after host:port \xE2\x80\x94 got \"tavri://h:4444\""},
        {"tavri://u:secret@h:4444", "link URL must include /<remote_collection> after host:port \xE2\x80\x94 got "
                                    "\"tavri://u:***@h:4444\""},
        {"tavri://h:4444/", "link URL collection path must be a single segment \xE2\x80\x94 got \"\""},
        {"tavri://h:4444/a/b", "link URL collection path must be a single segment \xE2\x80\x94 got \"a/b\""},
        {"tavri://h/c", "link URL must include :port \xE2\x80\x94 got \"h\""},
        {"tavri://h:x/c", "link URL port must be a number \xE2\x80\x94 got \"x\""},
        {"tavri://h:/c", "link URL port must be a number \xE2\x80\x94 got \"\""},
        {"tavri://h:65536/c", "link URL port must be a number \xE2\x80\x94 got \"65536\""},
        {"tavri://h:+/c", "link URL port must be a number \xE2\x80\x94 got \"+\""},
        {"tavri://h:-1/c", "link URL port must be a number \xE2\x80\x94 got \"-1\""},
        {"tavri://:80/c", "link URL host is empty"},
        {"tavri://:x/c", "link URL port must be a number \xE2\x80\x94 got \"x\""},
    };
    for (const auto& [url, msg] : cases) {
        auto t = parse_remote_url(url);
        ASSERT_FALSE(t) << url;
        // The prefix comes from the invalid_query error kind, so the table lists only the text
        // after it.
        EXPECT_EQ(t.error().message(), std::string("invalid query: ") + msg) << url;
    }
}

TEST(DisplayUrl, MasksOnlyThePassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"tavri://u:p@h:1/c", "tavri://u:***@h:1/c"},
        {"tavri://u:p:q@h:1/c", "tavri://u:***@h:1/c"},
        {"tavri://u@h:1/c", "tavri://u@h:1/c"},
        {"tavri://h:1/c", "tavri://h:1/c"},
        {"http://h/path@x:y", "http://h/path@x:y"},
        {"no scheme u:p@h", "no scheme u:p@h"},
        {"https://a:b@h/x", "https://a:***@h/x"},
        // The parser takes everything before the first '@' as user information, '/' or not.
        {"tavri://u:pa/ss@h:1/c", "tavri://u:***@h:1/c"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(display_url(url), shown) << url;
    // Covers a quote, a backslash, a newline with its short escape, and byte 0x01, which has none
    // and is shown in hexadecimal.
    EXPECT_EQ(quoted_form("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
}

TEST(LinkFile, LenientReadingAndStrictRefusals) {
    EngineTempDir dir;
    auto p = dir.path / "_links.json";
    // A missing file is an empty table tied to that path.
    auto s = LinkStore::load(dir.path);
    ASSERT_TRUE(s);
    EXPECT_TRUE((*s)->snapshot().empty());
    EXPECT_FALSE(std::filesystem::exists(p));

    // One text mixes what reading tolerates: surrounding white space, an unknown key, the array
    // form next to the object form, and a repeated name.
    write(p, " [\n{\"name\":\"b\",\"url\":\"csv://x\",\"created_at\":\"t\",\"extra\":1},\n"
             "[\"a\",\"tavri://h:1/c\",\"t2\"], {\"name\":\"b\",\"url\":\"csv://y\",\"created_at\":\"t3\"}] \n");
    s = LinkStore::load(dir.path);
    ASSERT_TRUE(s) << s.error().message();
    auto all = (*s)->snapshot();
    // Three records, but "b" occurs twice, so two links remain.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (LinkConfig{"a", "tavri://h:1/c", "t2"}));
    EXPECT_EQ(all[1], (LinkConfig{"b", "csv://y", "t3"}));  // the later duplicate wins

    // In order: two values that are not arrays, text after the array, an array record of two
    // strings, a missing created_at, and a name that is a number.
    for (const char* bad : {"{}", "3", "[] x", "[[\"a\",\"b\"]]", "[{\"name\":\"a\",\"url\":\"u\"}]",
                            "[{\"name\":1,\"url\":\"u\",\"created_at\":\"t\"}]"}) {
        write(p, bad);
        auto r = LinkStore::load(dir.path);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().message().starts_with("io error: parse " + p.string() + ": ")) << r.error().message();
        // A refused load must not write, so the content stays there to be repaired by hand.
        EXPECT_EQ(*base::read_file(p.string()), bad);  // left untouched
    }
}

TEST(LinkFile, CreateReplaceDropAndTheFileBytes) {
    EngineTempDir dir;
    auto s = *LinkStore::load(dir.path);
    auto created = create_link(*s, "a", "tavri://u:pw@h:1/c");
    ASSERT_TRUE(created);
    // The caller gets the masked URL, while find further down returns the real one with "pw".
    EXPECT_EQ(created->url, "tavri://u:***@h:1/c");
    ASSERT_TRUE(create_link(*s, "B", "csv://x.csv"));
    auto first = s->find("a")->created_at;
    // The same name with port 2 instead of 1 replaces the link; the listing below therefore still
    // has two entries.
    ASSERT_TRUE(create_link(*s, "a", "tavri://u:pw@h:2/c"));
    EXPECT_EQ(s->find("a")->url, "tavri://u:pw@h:2/c");

    auto listed = list_links(*s);
    ASSERT_EQ(listed.size(), 2u);
    // Byte order puts 'B' (0x42) before 'a' (0x61).
    EXPECT_EQ(listed[0].name, "B");
    EXPECT_EQ(listed[1].url, "tavri://u:***@h:2/c");
    (void)first;

    auto p = (dir.path / "_links.json").string();
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The lower nine mode bits must be exactly owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The full byte layout is fixed here: two-space indent, keys in the order name, url,
    // created_at, links sorted by name, real password, no final newline. The times are read back
    // from the store because they differ on each run.
    std::string expected = "[\n  {\n    \"name\": \"B\",\n    \"url\": \"csv://x.csv\",\n    \"created_at\": \"" +
                           s->find("B")->created_at + "\"\n  },\n  {\n    \"name\": \"a\",\n    \"url\": "
                           "\"tavri://u:pw@h:2/c\",\n    \"created_at\": \"" + s->find("a")->created_at + "\"\n  }\n]";
    EXPECT_EQ(*base::read_file(p), expected);

    // The right side is simply false: dropping an unknown name must yield the value false, and an
    // error would not compare equal to it.
    EXPECT_EQ(drop_link(*s, "nope"), true == false);
    EXPECT_EQ(*drop_link(*s, "a"), true);
    EXPECT_EQ(*drop_link(*s, "B"), true);
    // Dropping the last link leaves a file with an empty array; the file is not deleted.
    EXPECT_EQ(*base::read_file(p), "[]");
}

TEST(LinkFile, CreatedAtIsRfc3339Utc) {
    // A store made without load has no path, so create_link works in memory only and its save
    // succeeds without a file.
    LinkStore s;
    auto l = create_link(s, "x", "csv://a");
    ASSERT_TRUE(l);
    const std::string& t = l->created_at;
    // The shortest form has 19 characters up to the seconds plus 6 for "+00:00". The check must
    // stop the test, since the unsigned subtraction below would wrap on a shorter text.
    ASSERT_GE(t.size(), 25u);
    EXPECT_EQ(t.substr(t.size() - 6), "+00:00");
    EXPECT_EQ(t[10], 'T');
    size_t frac = t.size() - 6 - 19;  // digits and the dot after the seconds
    // No fraction, or a dot with 3, 6 or 9 digits, which makes 4, 7 or 10 characters.
    EXPECT_TRUE(frac == 0 || frac == 4 || frac == 7 || frac == 10) << t;
}

TEST(LinkCreate, RefusesBadUrlsAndKeepsOthersForLater) {
    LinkStore s;
    auto r = create_link(s, "x", "/tmp/a.csv");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid query: link URL must include a scheme (e.g. tavri://, csv://, file://) "
                                   "\xE2\x80\x94 got \"/tmp/a.csv\"");
    EXPECT_FALSE(create_link(s, "x", "tavri://h/c"));
    // The length is given explicitly because a view built from the bare literal would end at the
    // first NUL and hide the case.
    auto nul = create_link(s, "x", std::string_view("csv://ok.csv\0.txt", 18));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message(), "invalid query: link URL contains a NUL character");
    // Name and URL are the same text, so these become three separate links. The count of 3 below
    // also proves that the refused calls for "x" stored nothing.
    for (const char* ok : {"ftp://x", "TAVRI://h/c", "file://x.txt"}) EXPECT_TRUE(create_link(s, ok, ok)) << ok;
    EXPECT_EQ(list_links(s).size(), 3u);
}

TEST(LinkFile, FailedSaveLeavesTableAndFileAsTheyWere) {
    EngineTempDir dir;
    auto s = *LinkStore::load(dir.path);
    ASSERT_TRUE(create_link(*s, "keep", "csv://a"));
    auto p = (dir.path / "_links.json").string();
    std::string before = *base::read_file(p);
    // The hook returns false for the rename step alone, which makes the save fail after the table
    // in memory has already changed.
    base::set_atomic_write_fault_hook([](base::AtomicWriteStep step) { return step != base::AtomicWriteStep::Rename; });
    // The two calls cover different undo paths: the new link must be erased again, and the dropped
    // one put back.
    auto r = create_link(*s, "new", "csv://b");
    auto d = drop_link(*s, "keep");
    // Cleared before the checks so that later saves run normally again.
    base::set_atomic_write_fault_hook(nullptr);
    EXPECT_FALSE(r);
    EXPECT_FALSE(d);
    EXPECT_FALSE(s->find("new"));
    EXPECT_TRUE(s->find("keep"));
    EXPECT_EQ(*base::read_file(p), before);
}

TEST(LinkLoad, EngineOpenLoadsLinksAndFailsOnAGarbledFile) {
    // Must come before the first open, because an engine gets its links while it opens.
    install_link_loader();
    EngineTempDir dir;
    {
        // The inner block ends the first engine's life before the same directory is opened again,
        // so the second engine can know "l" only from the file.
        auto e = testing::open_engine(dir.path);
        ASSERT_TRUE(e);
        ASSERT_TRUE(store_of(*e));
        ASSERT_TRUE(create_link(*store_of(*e), "l", "csv://x"));
    }
    {
        auto e = testing::open_engine(dir.path);
        ASSERT_TRUE(e && store_of(*e)->find("l"));
    }
    // An array that is never closed is not valid JSON. The open as a whole must fail instead of
    // starting with an empty table.
    write(dir.path / "_links.json", "[");
    auto e = Engine::open(dir.path);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().message().starts_with("io error: parse ")) << e.error().message();
    auto mem = testing::memory_engine();
    ASSERT_TRUE(mem && store_of(*mem));
    // An engine in memory still gets a table, but one without a path, so its links are never
    // written.
    EXPECT_FALSE(store_of(*mem)->path());
}

}  // namespace
}  // namespace tavri::links
