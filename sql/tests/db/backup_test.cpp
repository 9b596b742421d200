/*
 * Takes backups of real databases, restores them into other directories and opens the result to
 * compare its rows with what was committed. Rows use one number both as row id and as id column,
 * counting up from 1, so a restored prefix of the commits shows as 1 to n without gaps. The
 * refusal tests compare error texts and then search the file system for anything left behind.
 * Archives that backup() would not produce are built byte by byte with tar_entry(), whose checksum
 * is valid, so that a refusal concerns the entry itself and not a damaged header.
 */
#include "sql/src/db/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "sql/src/db/database.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

namespace fs = std::filesystem;

// One ustar header block plus the data padded to 512, for hand-made hostile archives.
std::string tar_entry(const std::string& name, char type, std::string_view data, const std::string& link = "") {
    std::string h(512, '\0');
    // Replaces as many bytes as it inserts, so the header stays at 512 bytes. Longer values are
    // cut to the field: a name over 100 bytes would be shortened silently, which matters for names
    // built from dir_.
    auto put = [&](size_t off, size_t len, const std::string& s) { h.replace(off, std::min(len, s.size()), s.substr(0, len)); };
    auto octal = [](uint64_t v, size_t width) {
        char buf[32];
        // Pads to width - 1 octal digits and leaves the field's last byte as the NUL already
        // there: octal(0644, 8) gives "0000644".
        std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
        return std::string(buf);
    };
    put(0, 100, name);
    put(100, 8, octal(0644, 8));
    put(108, 8, octal(0, 8));
    put(116, 8, octal(0, 8));
    put(124, 12, octal(data.size(), 12));
    put(136, 12, octal(0, 12));
    h[156] = type;
    put(157, 100, link);
    put(257, 6, std::string("ustar\0", 6));
    put(263, 2, "00");
    // The checksum is taken with its own field filled with spaces. The other fields must be
    // complete before this point, as a later change would make the sum wrong.
    std::fill(h.begin() + 148, h.begin() + 156, ' ');
    unsigned sum = 0;
    // Bytes are added as unsigned; a signed char would subtract for values from 0x80 up.
    for (unsigned char c : h) sum += c;
    // Six digits and a NUL cover seven bytes; the eighth keeps the space from the fill above.
    put(148, 8, octal(sum, 7) + std::string(1, '\0'));
    std::string out = h + std::string(data);
    // Rounds up to whole blocks: 4 bytes of data make 516, which becomes 1024, while an entry
    // without data stays at 512.
    out.resize((out.size() + 511) / 512 * 512, '\0');
    return out;
}
// Two zero blocks mark the end of a tar archive.
std::string tar_end() { return std::string(1024, '\0'); }

class Backup : public testing_support::TempDirTest {
  protected:
    std::shared_ptr<SqlDatabase> open(const std::string& dir) {
        auto db = SqlDatabase::open(dir, {});
        EXPECT_TRUE(db) << db.error().message();
        return db ? *db : nullptr;
    }
    // id keeps Column's default type, and the rows written to it hold integers.
    static Table items() {
        Column id;
        id.name = "id";
        id.primary_key = true;
        Column v;
        v.name = "v";
        v.type = SqlType::Text;
        v.nullable = true;
        return Table{"items", {id, v}, {}};
    }
    // Writes both ends of the range as a single batch record, straight to the log without going
    // through SQL.
    static void fill(SqlDatabase& db, int64_t from, int64_t to) {
        std::vector<WalRecord> batch;
        for (int64_t i = from; i <= to; ++i) {
            batch.push_back(WalRecord::insert("items", static_cast<uint64_t>(i), {Value::integer(i), Value::text("v")}));
        }
        ASSERT_TRUE(db.append_durable(WalRecord::batch(std::move(batch))));
    }
    // Returns row ids in cursor order, read under the database's mutex. A missing table gives an
    // empty list, so it shows up as a mismatch in the caller.
    static std::vector<uint64_t> ids(SqlDatabase& db) {
        std::vector<uint64_t> out;
        std::lock_guard lock(db.mu);
        auto it = db.state.stores.find("items");
        if (it == db.state.stores.end()) return out;
        auto cur = storage::open_row_cursor(it->second);
        RowItem item;
        while (*cur->next(item)) out.push_back(item.id);
        return out;
    }
    std::string db_dir() { return dir_ + "/db"; }
};

TEST_F(Backup, ArchiveRestoresTheStateAtThePin) {
    auto db = open(db_dir());
    ASSERT_TRUE(db->append_durable(WalRecord::create_table(items())));
    fill(*db, 1, 3);
    // No generation yet: the backup checkpoints first, leaving only the log header to copy.
    const std::string first = dir_ + "/out/new/first.tar.gz";
    auto size = db->backup(first);
    ASSERT_TRUE(size) << size.error().message();
    EXPECT_EQ(db->state.generation, 1u);
    struct stat st {};
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), *size);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // gzip header: no name or other fields, time 0, OS byte 255.
    std::string bytes = *base::read_file(first);
    ASSERT_GE(bytes.size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1fu);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8bu);
    EXPECT_EQ(bytes[3], 0);
    EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0'));
    EXPECT_EQ(static_cast<unsigned char>(bytes[9]), 255u);

    fill(*db, 4, 5);
    const std::string second = dir_ + "/out/second.tar.gz";
    ASSERT_TRUE(db->backup(second));
    // A finished backup must release its pin on the generation it copied.
    EXPECT_TRUE(db->state.pinned.empty());
    fill(*db, 6, 6);  // after the pin: not in the archive

    auto rr = restore_backup(first, dir_ + "/r1");
    ASSERT_TRUE(rr) << rr.error().message();
    // wal_seq is read from the live database after more writes and a second backup, so this
    // comparison relies on neither having moved it.
    EXPECT_EQ(*base::read_file(dir_ + "/r1/MANIFEST"), "{\"version\":1,\"generation\":1,\"wal_seq\":" +
                                                           std::to_string(db->state.wal_seq) + "}");
    // Eight bytes are the log header alone, so rows 1 to 3 must come from the generation's files.
    EXPECT_EQ(base::read_file(dir_ + "/r1/wal/live.wal")->size(), 8u);
    EXPECT_EQ(ids(*open(dir_ + "/r1")), (std::vector<uint64_t>{1, 2, 3}));
    // Restoring into an existing directory is allowed as long as it is empty; r1 above did not
    // exist at all.
    fs::create_directories(dir_ + "/r2");
    ASSERT_TRUE(restore_backup(second, dir_ + "/r2"));
    struct stat fst {};
    ASSERT_EQ(::stat((dir_ + "/r2/MANIFEST").c_str(), &fst), 0);
    EXPECT_EQ(fst.st_mode & 0777, 0600u);
    EXPECT_EQ(ids(*open(dir_ + "/r2")), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

// Writers keep committing while the archive is written: the restored database holds exactly the
// rows committed up to one instant inside the backup, every row acknowledged before it started.
TEST_F(Backup, BackupUnderLoadRestoresAPrefix) {
    auto db = open(db_dir());
    ASSERT_TRUE(db->append_durable(WalRecord::create_table(items())));
    ASSERT_TRUE(db->checkpoint_now());
    // The last row whose append has returned; it is stored after the commit, so it can lag behind
    // the log by one row.
    std::atomic<int64_t> acked{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int64_t i = 1; !stop.load(); ++i) {
            auto r = db->append_durable(
                WalRecord::insert("items", static_cast<uint64_t>(i), {Value::integer(i), Value::text("v")}));
            if (!r) return;
            acked.store(i);
            // Checkpoints meanwhile move the current generation past the pinned one.
            if (i % 150 == 0 && !db->checkpoint_now()) return;
        }
    });
    // Reaching 200 means that the writer has passed its checkpoint at row 150 and is still
    // committing. The deadline ends the wait if the writer gave up early.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (acked.load() < 200 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    const int64_t before = acked.load();
    auto size = db->backup(dir_ + "/load.tar.gz");
    const int64_t after = acked.load();
    stop.store(true);
    // The thread is joined before any ASSERT can leave the test, because destroying a joinable
    // std::thread terminates the process. stop is set first, or the join would not return.
    writer.join();
    ASSERT_TRUE(size) << size.error().message();
    ASSERT_GE(before, 200);
    auto r = restore_backup(dir_ + "/load.tar.gz", dir_ + "/restored");
    ASSERT_TRUE(r) << r.error().message();
    auto got = ids(*open(dir_ + "/restored"));
    ASSERT_GE(static_cast<int64_t>(got.size()), before);
    // One extra row is possible: if row 321 is committed and archived before the writer stores it
    // in acked, after reads 320 while the restore holds 321.
    ASSERT_LE(static_cast<int64_t>(got.size()), after + 1);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i + 1);
    // Once no backup holds it, no stale generation is left behind.
    std::vector<std::string> gens;
    for (const auto& e : fs::directory_iterator(db_dir())) {
        if (e.path().filename().string().starts_with("gen.")) gens.push_back(e.path().filename().string());
    }
    EXPECT_EQ(gens, std::vector<std::string>{"gen." + std::to_string(db->state.generation)});
}

TEST_F(Backup, ExistingTargetsAreRefusedAndLeftAlone) {
    auto db = open(db_dir());
    write("taken", "keep");
    auto r = db->backup(dir_ + "/taken");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unsupported sql: backup target already exists: " + dir_ + "/taken");
    EXPECT_EQ(read("taken"), "keep");
    // A link, even one pointing nowhere yet, is never written through.
    ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), (dir_ + "/link").c_str()), 0);
    auto l = db->backup(dir_ + "/link");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), "unsupported sql: backup target already exists: " + dir_ + "/link");
    EXPECT_FALSE(base::file_exists(dir_ + "/elsewhere"));
    EXPECT_TRUE(db->state.pinned.empty());
    // The archive is written under a temporary name beside the target and moved into place whole:
    // neither a refused nor a finished backup leaves that name behind.
    ASSERT_TRUE(db->backup(dir_ + "/whole.tar.gz"));
    for (const auto& e : std::filesystem::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(Backup, RestoreRefusals) {
    auto missing = restore_backup(dir_ + "/none.tar.gz", dir_ + "/t");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "unsupported sql: backup archive not found: " + dir_ + "/none.tar.gz");
    write("junk", "this is not an archive at all, not gzip and not tar either............");
    fs::create_directories(dir_ + "/full");
    write("full/x", "x");
    // The archive is junk as well, but the error names the target: the target is checked before
    // the archive is unpacked.
    auto full = restore_backup(dir_ + "/junk", dir_ + "/full");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "unsupported sql: restore target is not empty: " + dir_ + "/full");
    auto junk = restore_backup(dir_ + "/junk", dir_ + "/t");
    ASSERT_FALSE(junk);
    // Only the prefix is fixed; the reason that follows it is left open.
    EXPECT_TRUE(junk.error().message().starts_with("unsupported sql: restore extract failed: ")) << junk.error().message();
}

// Names with ".." are skipped and absolute names land below the target; links and devices end
// the restore; nothing is ever written outside the target.
TEST_F(Backup, HostileArchivesWriteNothingOutsideTheTarget) {
    // The target sits one level below jail, so "../escaped" would land in jail, still inside the
    // test's own directory.
    const std::string target = dir_ + "/jail/t";
    write("names.tar", tar_entry("../escaped", '0', "x") + tar_entry("a/../../escaped2", '0', "x") +
                           tar_entry(dir_ + "/abs", '0', "abs") + tar_entry("ok", '0', "fine") + tar_end());
    auto nr = restore_backup(dir_ + "/names.tar", target);
    ASSERT_TRUE(nr) << nr.error().message();
    EXPECT_FALSE(base::file_exists(dir_ + "/jail/escaped"));
    EXPECT_FALSE(base::file_exists(dir_ + "/escaped2"));
    EXPECT_EQ(*base::read_file(target + "/ok"), "fine");
    // The absolute name is appended to the target, giving the target path followed by the whole of
    // dir_ and then abs.
    EXPECT_EQ(*base::read_file(target + dir_ + "/abs"), "abs");
    EXPECT_FALSE(base::file_exists(dir_ + "/abs"));

    struct Case {
        const char* what;
        std::string tar;
        std::string entry;
    };
    // The type characters are the ustar ones: '1' hard link, '2' symbolic link, '3' character
    // device, '6' fifo. In the first case, following the link would put the file at dir_/owned,
    // which is looked for below.
    const std::vector<Case> cases = {
        {"symlink then write through it", tar_entry("l", '2', "", dir_) + tar_entry("l/owned", '0', "x"), "l"},
        {"hard link", tar_entry("h", '1', "", dir_ + "/names.tar"), "h"},
        {"character device", tar_entry("dev", '3', ""), "dev"},
        {"fifo", tar_entry("fifo", '6', ""), "fifo"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "hostile" + std::to_string(n) + ".tar";
        // The counter moves on here, after the archive's name was built, so archive and target
        // share a number; hostile0.tar is the symlink case and is used again at the end.
        const std::string t = dir_ + "/jail/h" + std::to_string(n++);
        // A good entry first: what was unpacked before the refusal goes with it.
        write(name, tar_entry("MANIFEST", '0', "{}") + c.tar + tar_end());
        auto r = restore_backup(dir_ + "/" + name, t);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(),
                  "unsupported sql: restore extract failed: entry " + c.entry + " is not a regular file or directory")
            << c.what;
        EXPECT_FALSE(base::file_exists(dir_ + "/owned")) << c.what;
        struct stat st {};
        // lstat looks at the entry itself, so even a link that leads nowhere would be noticed.
        EXPECT_NE(::lstat((t + "/" + c.entry).c_str(), &st), 0) << c.what;
        EXPECT_FALSE(fs::exists(t)) << c.what << ": a refused archive leaves no target behind";
    }
    // Nor any unpacking folder; an empty target that existed stays, empty.
    for (const auto& e : fs::directory_iterator(dir_ + "/jail"))
        EXPECT_EQ(e.path().filename().string().find(".restore-"), std::string::npos) << e.path();
    fs::create_directories(dir_ + "/jail/empty");
    ASSERT_FALSE(restore_backup(dir_ + "/hostile0.tar", dir_ + "/jail/empty"));
    EXPECT_TRUE(fs::is_empty(dir_ + "/jail/empty"));
}

}  // namespace
}  // namespace sql
