// The SQL bridge opens each database's engine once: requests that arrive together while it opens
// share that one engine (or its error), since two engines on one folder lose each other's writes.
#include "server/src/engines/sql_engines.h"

#include <stdlib.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavri::server {
namespace {

namespace fs = std::filesystem;

sql::Table table_t() {
    sql::Column id;
    id.name = "id";
    id.primary_key = true;
    sql::Column v;
    v.name = "v";
    v.type = sql::SqlType::Text;
    return sql::Table{"t", {id, v}, {}};
}

TEST(SqlEngines, RequestsArrivingTogetherShareOneOpen) {
    char tmpl[] = "/tmp/sql_engines_XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    ::setenv("TAVRI_SQL", "1", 1);
    ::setenv("TAVRI_DATA", root.c_str(), 1);
    ::unsetenv("TAVRI_SQL_DATA");
    // A log long enough that the open replays it and checkpoints after: the open takes a while.
    {
        auto db = sql::SqlDatabase::open(root + "/sql", {});
        ASSERT_TRUE(db) << db.error().message();
        ASSERT_TRUE((*db)->append_durable(sql::WalRecord::create_table(table_t())));
        for (int b = 0; b < 50; ++b) {
            std::vector<sql::WalRecord> rows;
            for (int k = 0; k < 100; ++k) {
                const int64_t id = b * 100 + k;
                rows.push_back(sql::WalRecord::insert(
                    "t", id, {sql::Value::integer(id), sql::Value::text(std::string(200, 'x'))}));
            }
            ASSERT_TRUE((*db)->append_durable(sql::WalRecord::batch(std::move(rows))));
        }
    }
    ::setenv("TAVRI_SQL_CHECKPOINT_BYTES", "65536", 1);
    fs::create_directories(root + "/shop");  // a database folder without an SQL engine yet

    constexpr int kRequests = 8;
    const std::vector<std::string> names = {"", "postgres", "tavri", "shop", "missing"};
    std::vector<std::vector<std::expected<std::shared_ptr<sql::SqlDatabase>, std::string>>> got(names.size());
    for (auto& g : got) g.resize(kRequests, std::unexpected(std::string("not run")));
    std::barrier start(kRequests * static_cast<int>(names.size()));
    std::vector<std::thread> threads;
    for (size_t n = 0; n < names.size(); ++n)
        for (int k = 0; k < kRequests; ++k)
            threads.emplace_back([&, n, k] {
                start.arrive_and_wait();
                got[n][k] = sql_bridge::engine_for(names[n]);
            });
    for (auto& t : threads) t.join();

    auto one_engine = [&](size_t first, size_t last) {
        const auto& want = got[first][0];
        ASSERT_TRUE(want) << want.error();
        for (size_t n = first; n <= last; ++n)
            for (const auto& e : got[n]) {
                ASSERT_TRUE(e) << names[n] << ": " << e.error();
                EXPECT_EQ(e->get(), want->get()) << names[n];
            }
    };
    one_engine(0, 2);  // "", "postgres" and "tavri" are the default database
    one_engine(3, 3);
    EXPECT_EQ((*got[0][0])->row_count("t").value_or(0), 5000u);
    for (const auto& e : got[4])
        EXPECT_EQ(e ? std::string("(opened)") : e.error(), "database not found: missing");

    fs::remove_all(root);
}

}  // namespace
}  // namespace tavri::server
