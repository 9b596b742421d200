// Kill a writing child at random and check that every acknowledged write survives the reopen and
// that no batch is torn. The child writes from 8 threads (rows, batches, deletes, DDL, ALTER)
// while another thread checkpoints continually, so kills land inside checkpoints too.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "sql/src/db/database.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

constexpr int kWriters = 8;

Table table_of(int t) {
    Column id;
    id.name = "id";
    id.primary_key = true;
    Column v;
    v.name = "v";
    v.type = SqlType::Text;
    v.nullable = true;
    return Table{"t" + std::to_string(t), {id, v}, {}};
}

WalRecord row(int t, uint64_t id) {
    return WalRecord::insert("t" + std::to_string(t), id,
                             {Value::integer(static_cast<int64_t>(id)), Value::text("v" + std::to_string(id))});
}

// The child's side of the acknowledgement pipe: one line per durable write, counted so that
// the checkpointer can follow the writers.
class Acks {
  public:
    explicit Acks(int fd) : fd_(fd) {}
    void send(const std::string& line) {
        std::lock_guard<std::mutex> lock(mu_);
        const std::string l = line + "\n";
        if (::write(fd_, l.data(), l.size()) < 0) _exit(3);
        ++writes_;
        sent_.notify_all();
    }
    // Returns once `n` more lines have been sent than at its previous return.
    void wait_for_more(uint64_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        sent_.wait(lock, [&] { return writes_ >= seen_ + n; });
        seen_ = writes_;
    }

  private:
    int fd_;
    std::mutex mu_;
    std::condition_variable sent_;
    uint64_t writes_ = 0, seen_ = 0;
};

// The child's database with a small checkpoint threshold; a failure to open is reported on the
// pipe as an "E" line.
std::shared_ptr<SqlDatabase> open_child_db(const std::string& dir, int ack_fd) {
    SqlOpenOptions o;
    o.checkpoint_bytes = 1 << 20;
    auto opened = SqlDatabase::open(dir, o);
    if (!opened) {
        dprintf(ack_fd, "E %s\n", opened.error().message().c_str());
        _exit(2);
    }
    return *opened;
}

// A checkpoint after every `every` acknowledged writes, until the child is killed.
[[noreturn]] void checkpoint_forever(SqlDatabase& db, Acks& acks, uint64_t every) {
    while (true) {
        acks.wait_for_more(every);
        if (!db.checkpoint_now()) _exit(9);
    }
}

// Child: never returns.
[[noreturn]] void run_child(const std::string& dir, int ack_fd) {
    std::shared_ptr<SqlDatabase> db = open_child_db(dir, ack_fd);
    Acks acks(ack_fd);
    auto ack = [&](const std::string& line) { acks.send(line); };
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t) {
        threads.emplace_back([&, t] {
            std::string name = "t" + std::to_string(t);
            uint64_t next = 1;
            {
                std::lock_guard lock(db->mu);
                if (db->state.stores.contains(name)) next = db->state.stores.at(name).next_row_id;
            }
            // Column names carry the run's first row id: every child run adds columns of its own.
            const std::string run = "_" + std::to_string(next);
            if (next == 1) {
                if (!db->append_durable(WalRecord::create_table(table_of(t)))) _exit(4);
                ack("T " + name);
            }
            for (uint64_t i = 0;; ++i) {
                switch (i % 5) {
                    case 0:
                    case 3: {
                        // The row of case 0 is deleted again by case 2.
                        uint64_t id = next++;
                        if (!db->append_durable(WalRecord::batch({row(t, id)}))) _exit(5);
                        ack((i % 5 == 0 ? "J " : "I ") + name + " " + std::to_string(id));
                        break;
                    }
                    case 1: {
                        uint64_t id = next;
                        next += 3;
                        if (!db->append_durable(WalRecord::batch({row(t, id), row(t, id + 1), row(t, id + 2)}))) _exit(6);
                        ack("B " + name + " " + std::to_string(id));
                        break;
                    }
                    case 2: {
                        // Delete the single row of case 0 of this round.
                        uint64_t id = next - 4;
                        if (!db->append_durable(WalRecord::batch({WalRecord::remove(name, id)}))) _exit(7);
                        ack("D " + name + " " + std::to_string(id));
                        break;
                    }
                    case 4: {
                        if (i % 40 == 4) {
                            Column c;
                            c.name = "c" + std::to_string(i) + run;
                            c.type = SqlType::Int;
                            c.nullable = true;
                            c.default_value = Value::integer(static_cast<int64_t>(i));
                            if (!db->append_durable(
                                    WalRecord::alter_table(name, AlterOp{AlterOp::Kind::AddColumn, c}))) {
                                _exit(8);
                            }
                            ack("A " + name + " " + c.name);
                        } else if (i % 80 == 24) {
                            // Half of the added columns are dropped again (and compacted away by
                            // the next checkpoint).
                            std::string col = "c" + std::to_string(i - 20) + run;
                            if (!db->append_durable(
                                    WalRecord::alter_table(name, AlterOp{AlterOp::Kind::DropColumn, {}, col}))) {
                                _exit(10);
                            }
                            ack("X " + name + " " + col);
                        }
                        break;
                    }
                }
            }
        });
    }
    // A checkpoint after every few acknowledged writes.
    checkpoint_forever(*db, acks, 12);
}

// Child for tables that only ever gain rows, so that checkpoints append to their snapshot
// files: 4 writers each add batches of 3 rows to a table of their own (a0 with a PRIMARY KEY,
// a1 to a3 without), a checkpoint after every few acknowledged batches. Never returns.
[[noreturn]] void run_append_child(const std::string& dir, int ack_fd) {
    std::shared_ptr<SqlDatabase> db = open_child_db(dir, ack_fd);
    Acks acks(ack_fd);
    auto ack = [&](const std::string& line) { acks.send(line); };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string name = "a" + std::to_string(t);
            uint64_t next = 1;
            {
                std::lock_guard lock(db->mu);
                if (db->state.stores.contains(name)) next = db->state.stores.at(name).next_row_id;
            }
            if (next == 1) {
                Table def = table_of(t);
                def.name = name;
                def.columns[0].primary_key = t == 0;
                if (!db->append_durable(WalRecord::create_table(def))) _exit(4);
                ack("T " + name);
            }
            auto cells = [](uint64_t id) {
                return Row{Value::integer(static_cast<int64_t>(id)), Value::text("v" + std::to_string(id))};
            };
            while (true) {
                const uint64_t id = next;
                next += 3;
                if (!db->append_durable(WalRecord::batch({WalRecord::insert(name, id, cells(id)),
                                                          WalRecord::insert(name, id + 1, cells(id + 1)),
                                                          WalRecord::insert(name, id + 2, cells(id + 2))}))) {
                    _exit(5);
                }
                ack("B " + name + " " + std::to_string(id));
            }
        });
    }
    checkpoint_forever(*db, acks, 6);
}

struct Expect {
    std::set<std::string> tables;
    std::map<std::string, std::set<uint64_t>> rows;     // acknowledged and never deleted
    std::map<std::string, std::set<uint64_t>> deleted;  // acknowledged deletes
    std::map<std::string, std::set<uint64_t>> batches;  // first ids of acknowledged batches
    std::map<std::string, std::set<std::string>> columns;  // added and never to be dropped
    std::map<std::string, std::set<std::string>> dropped;
};

void apply_ack(Expect& e, const std::string& line) {
    std::istringstream in(line);
    std::string kind, table, arg;
    in >> kind >> table >> arg;
    if (kind == "T") e.tables.insert(table);
    if (kind == "I") e.rows[table].insert(std::stoull(arg));
    if (kind == "B") {
        uint64_t id = std::stoull(arg);
        e.batches[table].insert(id);
        for (uint64_t k = 0; k < 3; ++k) e.rows[table].insert(id + k);
    }
    // A row that is deleted later may be gone before that delete is acknowledged.
    if (kind == "D") e.deleted[table].insert(std::stoull(arg));
    if (kind == "A" && std::stoull(arg.substr(1, arg.find('_') - 1)) % 80 == 44) e.columns[table].insert(arg);
    if (kind == "X") e.dropped[table].insert(arg);
}

// The ids of a reopened table's rows into `present`, each row's text checked; `seen` counts the
// rows the cursor handed over, so a row read twice shows.
void read_rows(const TableStore& s, std::set<uint64_t>& present, uint64_t& seen) {
    auto cur = s.padded_rows();
    RowItem item;
    while (true) {
        auto more = cur->next(item);
        ASSERT_TRUE(more) << more.error().message();
        if (!*more) break;
        ++seen;
        present.insert(item.id);
        ASSERT_EQ(item.row()[1].as_text(), "v" + std::to_string(item.id));
    }
}

class Crash : public testing_support::TempDirTest {
  protected:
    // Kill rounds per test: TAVRI_SQL_CRASH_ROUNDS when set, else 20.
    static int crash_rounds() {
        const char* n = std::getenv("TAVRI_SQL_CRASH_ROUNDS");
        return n ? std::atoi(n) : 20;
    }
    // Forks `child` (given the write end of the acknowledgement pipe), reads `target` lines,
    // kills it and hands every line it wrote before dying to `on_line`.
    void kill_after(int round, int target, const std::function<void(int)>& child,
                    const std::function<void(const std::string&)>& on_line) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            child(fds[1]);
            _exit(0);
        }
        ::close(fds[1]);
        int acks = 0;
        std::string buf;
        char chunk[4096];
        while (acks < target) {
            pollfd p{fds[0], POLLIN, 0};
            int ready = ::poll(&p, 1, 60000);
            ASSERT_GT(ready, 0) << "child stopped acknowledging in round " << round;
            ssize_t n = ::read(fds[0], chunk, sizeof chunk);
            ASSERT_GT(n, 0) << "child exited in round " << round << ": " << buf;
            buf.append(chunk, static_cast<size_t>(n));
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                ASSERT_NE(line[0], 'E') << line;
                on_line(line);
                ++acks;
            }
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Acknowledgements still in the pipe were made before the kill: they count too.
        while (true) {
            ssize_t n = ::read(fds[0], chunk, sizeof chunk);
            if (n <= 0) break;
            buf.append(chunk, static_cast<size_t>(n));
        }
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            on_line(buf.substr(0, nl));
            buf.erase(0, nl + 1);
        }
        ::close(fds[0]);
    }
    // One round: `child` killed after 10 to 9 + `spread` acknowledgements, each acknowledged
    // line applied to `expect`.
    void kill_round(int round, std::mt19937& rng, unsigned spread, const std::function<void(int)>& child,
                    Expect& expect) {
        const int target = 10 + static_cast<int>(rng() % spread);
        kill_after(round, target, child, [&](const std::string& line) { apply_ack(expect, line); });
    }
};

TEST_F(Crash, AcknowledgedWritesSurviveSigkill) {
    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    const int rounds = crash_rounds();
    Expect expect;
    for (int round = 0; round < rounds; ++round) {
        kill_round(round, rng, 150, [&](int fd) { run_child(dir_, fd); }, expect);
        if (HasFatalFailure()) return;
        auto db = SqlDatabase::open(dir_, SqlOpenOptions{});
        ASSERT_TRUE(db) << "round " << round << ": " << db.error().message();
        std::lock_guard lock((*db)->mu);
        auto& st = (*db)->state;
        for (const std::string& t : expect.tables) {
            ASSERT_TRUE(st.stores.contains(t)) << t << " round " << round;
            const TableStore& s = st.stores.at(t);
            std::set<uint64_t> present;
            uint64_t seen = 0;
            read_rows(s, present, seen);
            if (HasFatalFailure()) return;
            for (uint64_t id : expect.deleted[t]) ASSERT_FALSE(present.contains(id)) << t << " deleted row " << id;
            for (uint64_t id : expect.rows[t]) {
                if (!present.contains(id)) {
                    std::string p;
                    for (uint64_t x : present) p += std::to_string(x) + " ";
                    std::string e;
                    for (uint64_t x : expect.rows[t]) e += std::to_string(x) + " ";
                    FAIL() << t << " row " << id << " round " << round << "\npresent: " << p << "\nexpected: " << e
                           << "\nnext_row_id " << s.next_row_id << " gen " << st.generation << " wal_seq " << st.wal_seq
                           << " next_lsn " << st.wal.next_lsn;
                }
            }
            for (uint64_t first : expect.batches[t]) {
                for (uint64_t k = 0; k < 3; ++k) ASSERT_TRUE(present.contains(first + k) || present.count(first) == 0);
            }
            // No batch is torn, acknowledged or not: its rows are all there or none is.
            for (uint64_t id : present) {
                if (expect.batches[t].contains(id)) {
                    ASSERT_TRUE(present.contains(id + 1) && present.contains(id + 2)) << t << " batch " << id;
                }
            }
            for (const std::string& c : expect.dropped[t]) {
                for (const Column& col : st.catalog.tables.at(t).columns) {
                    ASSERT_FALSE(col.name == c && !col.dropped) << t << " dropped column " << c;
                }
            }
            for (const std::string& c : expect.columns[t]) {
                bool found = false;
                for (const Column& col : st.catalog.tables.at(t).columns) found = found || col.name == c;
                ASSERT_TRUE(found) << t << " column " << c;
            }
        }
    }
}

// Kills land inside checkpoints that append to the files the live generation reads: every
// reopen (disk-held, and memory-held every fourth round) reads each table's rows once, every
// acknowledged batch is there and no batch is torn.
TEST_F(Crash, AppendOnlyTablesSurviveSigkillInCheckpoints) {
    std::mt19937 rng(static_cast<unsigned>(::getpid()) + 1);
    const int rounds = crash_rounds();
    Expect expect;
    for (int round = 0; round < rounds; ++round) {
        kill_round(round, rng, 120, [&](int fd) { run_append_child(dir_, fd); }, expect);
        if (HasFatalFailure()) return;
        SqlOpenOptions o;
        o.disk_first = round % 4 != 3;
        auto db = SqlDatabase::open(dir_, o);
        ASSERT_TRUE(db) << "round " << round << ": " << db.error().message();
        std::lock_guard lock((*db)->mu);
        auto& st = (*db)->state;
        for (const std::string& t : expect.tables) {
            ASSERT_TRUE(st.stores.contains(t)) << t << " round " << round;
            const TableStore& s = st.stores.at(t);
            std::set<uint64_t> present;
            uint64_t seen = 0;
            read_rows(s, present, seen);
            if (HasFatalFailure()) return;
            ASSERT_EQ(seen, present.size()) << t << " round " << round;
            ASSERT_EQ(s.live_rows(), present.size()) << t << " round " << round;
            for (uint64_t id : expect.rows[t]) ASSERT_TRUE(present.contains(id)) << t << " row " << id << " round " << round;
            for (uint64_t id : present) {
                const uint64_t first = id - (id - 1) % 3;
                for (uint64_t k = 0; k < 3; ++k) ASSERT_TRUE(present.contains(first + k)) << t << " batch " << first;
            }
        }
    }
}

}  // namespace
}  // namespace sql
