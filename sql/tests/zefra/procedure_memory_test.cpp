// The memory cap of one compiled procedure run, through CALL: a run that grows a list by push,
// by query answers turned into values or by one answer too large for the cap is refused with the
// cap's error, the memory it took is given back (the allocator's bytes in use return to where
// they were), and the database answers the next CALL.
#include <gtest/gtest.h>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of bytes handed out and not freed.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "sql/src/db/database.h"
#include "sql/src/db/procedures.h"
#include "sql/tests/temp_dir.h"
#include "zefra/tests/support/assembler.h"

namespace {

using namespace zefra_bytecode;
using sql::SqlDatabase;
using zefra_test::Function;
using zefra_test::Module;

constexpr size_t kCap = size_t{2} << 20;

// The cap of every run for the scope.
class CapFor {
  public:
    explicit CapFor(size_t bytes) { sql_zefra::set_procedure_memory_cap(bytes); }
    ~CapFor() { sql_zefra::set_procedure_memory_cap(0); }
    CapFor(const CapFor&) = delete;
    CapFor& operator=(const CapFor&) = delete;
};

// run(db): xs = []; forever: xs.push(<what `value` leaves on the stack>).
Module push_forever(const std::function<void(Module&, Function&)>& value) {
    Module m;
    Function run;
    run.name = "run";
    run.arity = 1;
    run.num_slots = 2;
    const uint32_t push = m.str_const("push");
    run.code.line(1).op(OpList, {0}).op(OpSetLocal, {1}).label("top").op(OpGetLocal, {1});
    value(m, run);
    run.code.op(OpMethodCall, {push, 1}).op(OpPop).op(OpJump, {"top"});
    return zefra_test::program(std::move(m), run);
}

// run(db): return db.query(text).
Module one_query(const std::string& text) {
    Module m;
    Function run;
    run.name = "run";
    run.arity = 1;
    run.num_slots = 1;
    run.code.line(1).op(OpGetLocal, {0}).op(OpConstant, {m.str_const(text)}).op(OpMethodCall, {m.str_const("query"), 1});
    run.code.op(OpReturnValue);
    return zefra_test::program(std::move(m), run);
}

// The bytes the allocator has handed out and not had back (the sanitizer's own allocator, when
// it replaces the C library's).
size_t bytes_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

class ProcedureMemory : public sql::testing_support::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        auto db = SqlDatabase::open(dir_, sql::SqlOpenOptions{});
        ASSERT_TRUE(db) << db.error().message();
        db_ = *db;
        ASSERT_TRUE(sql("CREATE TABLE t (id INT PRIMARY KEY, s TEXT)"));
        // About 3 MB as procedure values: more than the cap in one answer.
        std::string values;
        for (int i = 0; i < 10000; ++i)
            values += (i ? ",(" : "(") + std::to_string(i) + ",'" + std::string(100, 'q') + "')";
        ASSERT_TRUE(sql("INSERT INTO t VALUES " + values));
    }
    sql::SqlResult<std::vector<sql::StatementResult>> sql(const std::string& text) {
        return db_->execute(text, {}, slot_);
    }
    void create(const std::string& name, const Module& m) {
        auto r = sql("CREATE PROCEDURE " + name + "() LANGUAGE ZEFRA AS '" + sql::base64_encode(m.file()) + "'");
        ASSERT_TRUE(r) << r.error().message();
    }
    std::shared_ptr<SqlDatabase> db_;
    std::optional<uint64_t> slot_;
};

TEST_F(ProcedureMemory, RunsPastTheCapAreRefusedAndGiveTheMemoryBack) {
    create("pushes", push_forever([](Module& m, Function& f) { f.code.op(OpConstant, {m.int_const(1)}); }));
    create("answers", push_forever([](Module& m, Function& f) {
               f.code.op(OpGetLocal, {0})
                   .op(OpConstant, {m.str_const("SELECT id, s FROM t WHERE id < 100")})
                   .op(OpMethodCall, {m.str_const("query"), 1});
           }));
    create("whole", one_query("SELECT id, s FROM t"));
    create("small", one_query("SELECT count(*) AS n FROM t"));

    CapFor cap(kCap);
    for (const char* name : {"pushes", "answers", "whole"}) {
        // Once to warm the allocator's caches, then measured.
        (void)sql(std::string("CALL ") + name + "()");
        const size_t before = bytes_in_use();
        auto r = sql(std::string("CALL ") + name + "()");
        ASSERT_FALSE(r) << name << " ran past its cap";
        EXPECT_EQ(r.error().message(), std::string("evaluation error: procedure ") + name + ": memory limit exceeded")
            << name;
        EXPECT_LT(bytes_in_use(), before + kCap / 4) << name << " kept what it grew by";
        auto next = sql("CALL small()");
        ASSERT_TRUE(next) << next.error().message();
        EXPECT_EQ(next->back().rows[0][0].as_int(), 10000);
    }
}

}  // namespace
