// The CSV adapter over files in a temporary link folder: the commands and their replies, the file
// bytes they leave, lenient reading, and the paths and cells it refuses.
#include "server/src/fdw/csv_adapter.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"

namespace tavri::server::fdw {
namespace {

namespace fs = std::filesystem;

// Bad JSON marks the test as failed but does not stop it; the caller goes on with a default
// document.
base::Document J(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d) << text;
    return d ? *d : base::Document();
}

// Gives each test its own temporary directory. SetUp does not create the link folder inside it, so
// a test can see whether the adapter does; put() creates it for tests that need a file beforehand.
class Csv : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so the template must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/csv_link_XXXXXX";
        top_ = ::mkdtemp(tmpl);
        root_ = top_ + "/_csv";
    }
    void TearDown() override { fs::remove_all(top_); }

    // "ok: <data>" or "error: <text>" of one command on `file`.
    std::string run(const std::string& file, std::string_view cmd, std::string_view request = "{}") {
        // A new adapter for each command means that state reaches the next command through the
        // file alone. Path refusals come from create and carry their own "build error" prefix,
        // which keeps them apart from failures of the command.
        auto a = CsvAdapter::create(file, root_);
        if (!a) return "build error: " + a.error();
        auto r = a->execute(cmd, J(request));
        if (!r) return "error: " + r.error();
        // A successful reply must hold both "ok" and "data"; the dereferences rely on it.
        EXPECT_EQ(base::to_json(*r->get("ok")), "true");
        return "ok: " + base::to_json(*r->get("data"));
    }
    // The file must exist, since the read result is dereferenced unchecked.
    std::string bytes(const std::string& file) { return *base::read_file(root_ + "/" + file); }
    // Replaces the file with exactly these bytes. No line feed is added, so tests can leave the
    // last line unfinished.
    void put(const std::string& file, std::string_view text) {
        fs::create_directories(root_);
        std::ofstream(root_ + "/" + file, std::ios::binary) << text;
    }

    std::string top_, root_;
};

// A missing file acts as an empty table for updates and deletes too: they report 0 changes instead
// of an error and do not create it.
TEST_F(Csv, MissingFileReadsEmptyAndWritesNothing) {
    EXPECT_EQ(run("m.csv", "find"), "ok: []");
    EXPECT_EQ(run("m.csv", "count"), R"(ok: {"count":0})");
    EXPECT_EQ(run("m.csv", "find_one"), "ok: null");
    EXPECT_EQ(run("m.csv", "update_one", R"({"update":{"$set":{"a":1}}})"), R"(ok: {"modified":0})");
    EXPECT_EQ(run("m.csv", "delete_one"), R"(ok: {"deleted":0})");
    EXPECT_FALSE(fs::exists(root_ + "/m.csv"));
    // The folder itself now exists, with mode 0700: full access for the owner and none for others.
    EXPECT_EQ(fs::status(root_).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The first insert fixes the header as a,b. The second document has no "a", which becomes an empty
// cell, and its "c" is dropped because the header does not grow. The id is the number of the data
// row, so the two documents of insert_many get 3 and 4. Values that are not strings are stored as
// their JSON text, such as true and [1].
TEST_F(Csv, InsertsAppendUnderTheFirstHeaderAndReadBackAsStrings) {
    EXPECT_EQ(run("p.csv", "insert", R"({"doc":{"a":1,"b":"x"}})"), R"(ok: {"id":1})");
    EXPECT_EQ(bytes("p.csv"), "a,b\n1,x\n");
    EXPECT_EQ(run("p.csv", "insert", R"({"doc":{"b":"y","c":2}})"), R"(ok: {"id":2})");
    EXPECT_EQ(bytes("p.csv"), "a,b\n1,x\n,y\n");
    EXPECT_EQ(run("p.csv", "find"), R"(ok: [{"a":"1","b":"x"},{"a":"","b":"y"}])");
    EXPECT_EQ(run("p.csv", "insert_many", R"({"docs":[{"a":true},{"b":[1]}]})"), R"(ok: {"ids":[3,4]})");
    EXPECT_EQ(bytes("p.csv"), "a,b\n1,x\n,y\ntrue,\n,[1]\n");
}

TEST_F(Csv, FiltersCompareCellTexts) {
    put("f.csv", "name,age\r\n\r\nann,30\r\nbob,31\r\n{\"$gt\":1},x\nlate,30");
    // Mixes CRLF line ends, a blank line that must not count as a row, a cell that looks like a
    // query operator, and a last line without a line end. Four data rows remain.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"query":{"age":30}})", R"(ok: [{"name":"ann","age":"30"},{"name":"late","age":"30"}])"},
        {R"({"query":{"age":"30"}})", R"(ok: [{"name":"ann","age":"30"},{"name":"late","age":"30"}])"},
        {R"({"query":{"name":{"$gt":1}}})", R"(ok: [{"name":"{\"$gt\":1}","age":"x"}])"},
        {R"({"query":{"age":{"$gt":1}}})", "ok: []"},
        {R"({"query":{"missing":null,"name":"bob"}})", R"(ok: [{"name":"bob","age":"31"}])"},
        {R"({"query":[1]})", nullptr},
    };
    // A null expectation marks the query that is not an object. It filters nothing, so the count
    // is all 4 rows. In the other cases the number 30 equals the cell text 30, {"$gt":1} is
    // compared as text and not run as an operator, and null matches a column that does not exist.
    for (const auto& [req, want] : cases) {
        if (want) EXPECT_EQ(run("f.csv", "find", req), want) << req;
        else EXPECT_EQ(run("f.csv", "count", req), R"(ok: {"count":4})") << req;
    }
}

// For a repeated column the last cell wins. The row "1" has no third cell, so "a" is null although
// its first cell holds 1; the row 1,2,3,4 gives "a" the 3 and loses its fourth cell.
TEST_F(Csv, ShortLongAndRepeatedColumns) {
    put("s.csv", "a,b,a\n1\n1,2,3,4\n");
    EXPECT_EQ(run("s.csv", "find"), R"(ok: [{"a":null,"b":null},{"a":"3","b":"2"}])");
}

// Two rows have k=1 and just the first changes. Beside $set, the $inc is ignored, so k stays 1,
// and the unknown column "new" is dropped. The rewrite also touches the other rows: line ends
// become LF, the blank line goes, "extra" is cut and the short row 3 is padded to "3,".
TEST_F(Csv, UpdateAndDeleteChangeOneRowAndNormaliseTheFile) {
    put("u.csv", "k,v\r\n\r\n1,a\r\n1,b\r\n2,c,extra\r\n3\r\n");
    EXPECT_EQ(run("u.csv", "update_one", R"({"query":{"k":"1"},"update":{"$set":{"v":"z","new":1},"$inc":{"k":1}}})"),
              R"(ok: {"modified":1})");
    EXPECT_EQ(bytes("u.csv"), "k,v\n1,z\n1,b\n2,c\n3,\n");
    EXPECT_EQ(run("u.csv", "delete_one", R"({"query":{"k":1}})"), R"(ok: {"deleted":1})");
    EXPECT_EQ(bytes("u.csv"), "k,v\n1,b\n2,c\n3,\n");
    EXPECT_EQ(run("u.csv", "update_one", R"({"query":{"k":"9"},"update":{"$set":{"v":1}}})"), R"(ok: {"modified":0})");
    EXPECT_EQ(run("u.csv", "delete_one", R"({"query":{"k":"9"}})"), R"(ok: {"deleted":0})");
    // No temporary file may stay behind next to the table.
    EXPECT_FALSE(fs::exists(root_ + "/u.csv.tmp"));
}

TEST_F(Csv, Refusals) {
    put("r.csv", "a\n1\n");
    const std::pair<const char*, std::pair<const char*, const char*>> cases[] = {
        {"insert", {"{}", "missing 'doc'"}},
        {"insert", {R"({"doc":[1]})", "'doc' must be an object"}},
        {"insert_many", {R"({"docs":{}})", "missing or invalid 'docs' array"}},
        {"update_one", {"{}", "missing 'update'"}},
        {"update_one", {R"({"update":{"$inc":{"a":1}}})", "CSV FDW supports only the $set update operator"}},
        {"update_one", {R"({"update":{"$set":1}})", "CSV FDW supports only the $set update operator"}},
        {"update", {"{}", "CSV FDW adapter does not implement command \"update\""}},
        {"delete", {"{}", "CSV FDW adapter does not implement command \"delete\""}},
        {"aggregate", {"{}", "CSV FDW adapter does not implement command \"aggregate\""}},
        {"text_search", {"{}", "CSV FDW adapter does not implement command \"text_search\""}},
        {"find_and_modify", {"{}", "CSV FDW adapter does not implement command \"find_and_modify\""}},
        {"insert", {R"({"doc":{"a":"x,y"}})",
                    "CSV cell for column \"a\" holds a comma, CR or LF, which this file format cannot store"}},
        {"update_one", {R"({"update":{"$set":{"a":"l\nf"}}})",
                        "CSV cell for column \"a\" holds a comma, CR or LF, which this file format cannot store"}},
    };
    for (const auto& [cmd, c] : cases) EXPECT_EQ(run("r.csv", cmd, c.first), std::string("error: ") + c.second) << cmd;
    // None of the refusals above may have changed the file.
    EXPECT_EQ(bytes("r.csv"), "a\n1\n");
    // insert_many keeps what it appended before the bad element.
    EXPECT_EQ(run("r.csv", "insert_many", R"({"docs":[{"a":2},3]})"), "error: each 'docs' entry must be an object");
    EXPECT_EQ(bytes("r.csv"), "a\n1\n2\n");
    EXPECT_EQ(run("n.csv", "insert", R"({"doc":{"x,y":1}})"),
              "error: CSV column name \"x,y\" holds a comma, CR or LF, which this file format cannot store");
    // Invalid UTF-8 is a read error.
    put("bad.csv", "a\n\xff\n");
    // The byte 0xFF cannot occur in UTF-8.
    EXPECT_TRUE(run("bad.csv", "find").starts_with("error: read " + root_ + "/bad.csv: ")) << run("bad.csv", "find");
}

// The unfinished line must be closed before the new row is written, or the two would merge into
// 1,23,4. It counts as row 1, hence id 2.
TEST_F(Csv, AppendAfterALastLineWithoutLineFeed) {
    put("t.csv", "a,b\n1,2");
    EXPECT_EQ(run("t.csv", "insert", R"({"doc":{"a":3,"b":4}})"), R"(ok: {"id":2})");
    EXPECT_EQ(bytes("t.csv"), "a,b\n1,2\n3,4\n");
}

TEST_F(Csv, PathsStayInsideTheFolder) {
    fs::create_directories(root_ + "/sub");
    EXPECT_EQ(run("sub/x.csv", "insert", R"({"doc":{"a":1}})"), R"(ok: {"id":1})");
    // An absolute path is accepted when it lies under the folder, and it reaches the same file as
    // the relative one.
    EXPECT_EQ(run(root_ + "/sub/x.csv", "count"), R"(ok: {"count":1})");
    // Dot segments are resolved before the check: sub/../../x.csv ends one level above the folder
    // even though it starts inside.
    for (std::string bad : {std::string("../x.csv"), std::string("sub/../../x.csv"), top_ + "/x.csv", std::string("/etc/passwd")})
        EXPECT_TRUE(run(bad, "find").starts_with("build error: CSV files of links must lie under " + root_)) << bad;
    EXPECT_EQ(run("", "find"), "build error: csv link URL has empty path");
    // A symbolic link out of the folder is refused; a dangling one is never followed.
    std::ofstream(top_ + "/outside.csv") << "a\n1\n";
    fs::create_symlink(top_ + "/outside.csv", root_ + "/out.csv");
    EXPECT_TRUE(run("out.csv", "find").starts_with("build error: CSV files of links must lie under "));
    // The target does not exist, so create accepts the path and the refusal comes from the
    // command's read. The insert must not create the file behind the link.
    fs::create_symlink(top_ + "/later.csv", root_ + "/dangling.csv");
    EXPECT_TRUE(run("dangling.csv", "insert", R"({"doc":{"a":1}})").starts_with("error: read "));
    EXPECT_FALSE(fs::exists(top_ + "/later.csv"));
}

}  // namespace
}  // namespace tavri::server::fdw
