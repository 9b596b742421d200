// Runs the SQL scripts of tests/slt against a fresh database each: a "statement ok" or
// "statement error <text>" block runs its SQL and checks the outcome; a "query" block checks the
// rows after "----", one line per row, values joined by '|' (NULL, numbers plainly, text as is).
// Blocks are separated by blank lines; '#' starts a comment line. A "params: " line right after
// the head binds $1, $2, ... in order: integers, numbers with a '.', 'quoted text' or NULL,
// separated by ", ".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sql/src/db/database.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

std::string render(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return "NULL";
        case Value::Kind::Int:
        case Value::Kind::Timestamp: return std::to_string(v.as_int());
        case Value::Kind::Double: return plain_double_text(v.as_double());
        case Value::Kind::Bool: return v.as_bool() ? "true" : "false";
        case Value::Kind::Text: return v.as_text();
        case Value::Kind::Decimal: return v.as_decimal().to_string();
        default: return v.debug();
    }
}

struct Block {
    int line = 0;
    std::string head;
    std::string sql;
    std::vector<std::string> expected;
    std::vector<Value> params;
};

Value param_value(const std::string& t) {
    if (t == "NULL") return Value::null();
    if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') return Value::text(t.substr(1, t.size() - 2));
    if (t.find('.') != std::string::npos) return Value::real(std::stod(t));
    return Value::integer(std::stoll(t));
}

std::vector<Value> param_list(const std::string& line) {
    std::vector<Value> out;
    size_t at = 0;
    while (at <= line.size()) {
        size_t comma = line.find(", ", at);
        if (comma == std::string::npos) comma = line.size();
        out.push_back(param_value(line.substr(at, comma - at)));
        at = comma + 2;
    }
    return out;
}

std::vector<Block> read_blocks(const std::string& path) {
    std::ifstream in(path);
    std::vector<Block> out;
    std::string line;
    int n = 0;
    Block cur;
    bool in_rows = false;
    auto flush = [&] {
        if (!cur.head.empty()) out.push_back(cur);
        cur = Block{};
        in_rows = false;
    };
    while (std::getline(in, line)) {
        ++n;
        if (line.starts_with("#")) continue;
        if (line.empty()) {
            flush();
            continue;
        }
        if (cur.head.empty()) {
            cur.head = line;
            cur.line = n;
        } else if (cur.sql.empty() && cur.params.empty() && line.starts_with("params: ")) {
            cur.params = param_list(line.substr(8));
        } else if (line == "----") {
            in_rows = true;
        } else if (in_rows) {
            cur.expected.push_back(line);
        } else {
            cur.sql += (cur.sql.empty() ? "" : "\n") + line;
        }
    }
    flush();
    return out;
}

class Script : public testing_support::TempDirTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(Script, RunsAsWritten) {
    auto db = SqlDatabase::open(dir_, SqlOpenOptions{});
    ASSERT_TRUE(db) << db.error().message();
    const std::string path = std::string(SQL_SCRIPT_DIR) + "/" + GetParam();
    // One connection's transaction slot for the whole file: BEGIN in one block, COMMIT in a later one.
    std::optional<uint64_t> slot;
    for (const Block& b : read_blocks(path)) {
        SCOPED_TRACE(GetParam() + ":" + std::to_string(b.line) + ": " + b.sql);
        auto r = (*db)->execute(b.sql, b.params, slot);
        if (b.head == "statement ok") {
            EXPECT_TRUE(r) << r.error().message();
        } else if (b.head.starts_with("statement error ")) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), b.head.substr(16));
        } else if (b.head == "query") {
            ASSERT_TRUE(r) << r.error().message();
            ASSERT_FALSE(r->empty());
            std::vector<std::string> got;
            for (const Row& row : r->back().rows) {
                std::string line;
                for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + render(row[i]);
                got.push_back(line);
            }
            EXPECT_EQ(got, b.expected);
        } else {
            ADD_FAILURE() << "unknown block " << b.head;
        }
    }
}

std::vector<std::string> scripts() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(SQL_SCRIPT_DIR))
        if (e.path().extension() == ".slt") out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

INSTANTIATE_TEST_SUITE_P(Files, Script, ::testing::ValuesIn(scripts()), [](const auto& info) {
    std::string n = info.param.substr(0, info.param.size() - 4);
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
});

}  // namespace
}  // namespace sql
