/*
 * Assembles small bytecode modules, runs them and compares the result or error as text. A test
 * adds constants and global names to a Module, emits a Function that refers to them by index,
 * binds it with define(), and ends main with OpHalt; tests that use program() leave those last
 * steps to it. The run executes main first and then calls the global "run". A failure that leaves
 * the run reads "error: ...", so a message without that prefix shows that a handler caught it and
 * returned it.
 */
#include "zefra/src/vm.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/assembler.h"

using namespace zefra_bytecode;
using zefra::VmValue;
using zefra_test::Function;
using zefra_test::Module;
using zefra_test::outcome;

namespace {

// These positions are encoded as operands of the arithmetic and branch instructions, so they must
// match the numbering the interpreter decodes. Inserting or reordering a name would silently
// change what the programs below compute.
enum { ADD = 0, SUB, MUL, DIV, MOD, EQ, NE, LT, GT, LE, GE };

// slots counts parameters as well as locals, so it must be at least arity: a function of one
// parameter and no other local is fn(name, 1, 1).
Function fn(const std::string& name, size_t arity, size_t slots) {
    Function f;
    f.name = name;
    f.arity = arity;
    f.num_slots = slots;
    return f;
}

// run() returning `left op right` of two constants.
std::string binary(int64_t l, int op, int64_t r) {
    Module m;
    Function f = fn("run", 0, 0);
    uint32_t a = m.int_const(l), b = m.int_const(r);
    f.code.line(3).op(OpConstant, {a}).op(OpConstant, {b}).op(OpBinary, {op}).op(OpReturnValue);
    // Works on a copy of m, which keeps the constant pool, so the indexes a and b already encoded
    // in f stay valid.
    m = [&] {
        Module p = m;
        zefra_test::define(p, "run", f);
        p.main.op(OpHalt);
        return p;
    }();
    return outcome(m);
}

TEST(Interpreter, IntegerRulesInline) {
    // Overflow wraps: the maximum plus 1 gives the minimum, and the minimum divided by -1 gives
    // itself, a division that traps on some processors if done natively. Division truncates toward
    // zero and the remainder takes the sign of the left side: -7 / 2 is -3, leaving -7 - (-6) =
    // -1.
    const int64_t kMin = INT64_MIN, kMax = INT64_MAX;
    struct Case {
        int64_t l;
        int op;
        int64_t r;
        const char* result;
    } cases[] = {
        {kMax, ADD, 1, "-9223372036854775808"}, {kMin, SUB, 1, "9223372036854775807"},
        {kMin, DIV, -1, "-9223372036854775808"}, {kMin, MOD, -1, "0"}, {7, MOD, -1, "0"},
        {7, DIV, 2, "3"}, {-7, DIV, 2, "-3"}, {-7, MOD, 2, "-1"}, {5, DIV, 0, "error: line 3: division by zero"},
        {5, MOD, 0, "error: line 3: division by zero"}, {3, LT, 4, "true"}, {3, GE, 4, "false"},
        // Exact, not through doubles.
        {9007199254740993, EQ, 9007199254740992, "false"},
    };
    for (auto& c : cases) EXPECT_EQ(binary(c.l, c.op, c.r), c.result) << c.l << " " << c.op << " " << c.r;
}

// fib(n) = n < 2 ? n : fib(n - 1) + fib(n - 2), with the fused compare-and-branch.
Module fib_program(int64_t n) {
    Module m;
    uint32_t k1 = m.int_const(1), k2 = m.int_const(2), kn = m.int_const(n);
    // The global index is reserved before the function exists, so the body can call itself through
    // it. The lookup happens at run time, after main has bound the name.
    uint32_t g = m.global("fib");
    Function fib = fn("fib", 1, 1);
    // Compares slot 0 with constant k2 and jumps when the comparison fails. For n = 1, 1 < 2 holds
    // and the code falls through to return 1; for n = 2 it jumps to "rec".
    fib.code.op(OpJumpNotLC, {0, k2, LT, "rec"})
        .op(OpGetLocal, {0})
        .op(OpReturnValue)
        .label("rec")
        .op(OpGetGlobal, {g})
        .op(OpLocalConstBin, {0, k1, SUB})
        .op(OpCall, {1})
        .op(OpGetGlobal, {g})
        .op(OpLocalConstBin, {0, k2, SUB})
        .op(OpCall, {1})
        .op(OpBinary, {ADD})
        .op(OpReturnValue);
    zefra_test::define(m, "fib", fib);
    Function run = fn("run", 0, 0);
    run.code.op(OpGetGlobal, {g}).op(OpConstant, {kn}).op(OpCall, {1}).op(OpReturnValue);
    zefra_test::define(m, "run", run);
    m.main.op(OpHalt);
    return m;
}

// The recursion is about twenty frames deep, well below the frame limit tested further down, but
// it makes thousands of calls.
TEST(Interpreter, RecursiveCalls) { EXPECT_EQ(outcome(fib_program(20)), "6765"); }

TEST(Interpreter, LoopOverRangeWithIterator) {
    // sum = 0; for i in range(10, 0, -3): sum = sum + i; return sum  (10 + 7 + 4 + 1)
    Module m;
    uint32_t k0 = m.int_const(0), k10 = m.int_const(10), km3 = m.int_const(-3);
    // Slot 0 holds the sum and slot 1 the loop variable.
    Function run = fn("run", 0, 2);
    // A call expects the callee below its arguments, hence OpGetBuiltin before the three
    // constants. OpIterNext pushes the next element, or jumps to "done" with the iterator still on
    // the stack, so the OpPop there discards it. OpLLBinStore adds slots 0 and 1 and stores the
    // sum in slot 0 without using the stack.
    run.code.op(OpConstant, {k0})
        .op(OpSetLocal, {0})
        .op(OpGetBuiltin, {11})
        .op(OpConstant, {k10})
        .op(OpConstant, {k0})
        .op(OpConstant, {km3})
        .op(OpCall, {3})
        .op(OpIterNew)
        .label("top")
        .op(OpIterNext, {"done"})
        .op(OpSetLocal, {1})
        .op(OpLLBinStore, {0, 0, 1, ADD})
        .op(OpJump, {"top"})
        .label("done")
        .op(OpPop)
        .op(OpGetLocal, {0})
        .op(OpReturnValue);
    EXPECT_EQ(outcome(zefra_test::program(m, run)), "22");
}

TEST(Interpreter, ThrowCatchAndLines) {
    Module m;
    uint32_t s = m.str_const("boom");
    Function uncaught = fn("run", 0, 0);
    uncaught.code.line(7).op(OpConstant, {s}).op(OpThrow);
    EXPECT_EQ(outcome(zefra_test::program(m, uncaught)), "error: line 7: uncaught throw: boom");

    // try { throw "boom" } catch (e) { return e }: the handler gets the value itself.
    Function caught = fn("run", 0, 0);
    // On a throw the handler finds the value on the stack, so the code at "catch" can return it
    // directly.
    caught.code.op(OpTryBegin, {"catch"}).line(7).op(OpConstant, {s}).op(OpThrow).label("catch").op(OpReturnValue);
    Module m2;
    // The code of caught holds the index that "boom" received in m. It is the first constant added
    // to m2 as well, so the same index refers to the same text; adding another constant before it
    // would break that.
    m2.str_const("boom");
    zefra_test::define(m2, "run", caught);
    m2.main.op(OpHalt);
    EXPECT_EQ(outcome(m2), "boom");

    // An error of an operation is caught as its prefixed message.
    Module m3;
    uint32_t one = m3.int_const(1), zero = m3.int_const(0);
    Function div = fn("run", 0, 0);
    // The first OpReturnValue is reached only if the division succeeds. The handler receives a
    // string with the line prefix, and returning it makes it the normal result, without "error: ".
    div.code.op(OpTryBegin, {"catch"})
        .line(12)
        .op(OpConstant, {one})
        .op(OpConstant, {zero})
        .op(OpBinary, {DIV})
        .op(OpReturnValue)
        .label("catch")
        .op(OpReturnValue);
    zefra_test::define(m3, "run", div);
    m3.main.op(OpHalt);
    EXPECT_EQ(outcome(m3), "line 12: division by zero");
}

TEST(Interpreter, FinallyRethrowsUnchanged) {
    Module m;
    uint32_t s = m.str_const("x");
    Function run = fn("run", 0, 0);
    run.code.op(OpFinallyBegin, {"fin"})
        .line(4)
        .op(OpConstant, {s})
        .op(OpThrow)
        .label("fin")
        .line(9)
        .op(OpDup)
        .op(OpStr)
        .op(OpPop)
        .op(OpEndFinally)
        .op(OpNull)
        .op(OpReturnValue);
    zefra_test::define(m, "run", run);
    m.main.op(OpHalt);
    // The finally block saw a RETHROW token; the message keeps its single line prefix.
    EXPECT_EQ(outcome(m), "error: line 4: uncaught throw: x");
}

TEST(Interpreter, ReturnDropsTheFunctionsHandlers) {
    // g pushes a handler and returns; an error after the return goes to run's own handler.
    Module m;
    uint32_t s = m.str_const("outer");
    uint32_t gg = m.global("g");
    Function g = fn("g", 0, 0);
    // g returns without an OpTryEnd, so the return itself must discard the handler. A leftover one
    // would send the later throw to "never", inside a function whose frame is gone.
    g.code.op(OpTryBegin, {"never"}).op(OpNull).op(OpReturnValue).label("never").op(OpReturnValue);
    zefra_test::define(m, "g", g);
    Function run = fn("run", 0, 0);
    run.code.op(OpTryBegin, {"catch"})
        .op(OpGetGlobal, {gg})
        .op(OpCall, {0})
        .op(OpPop)
        .op(OpConstant, {s})
        .op(OpThrow)
        .label("catch")
        .op(OpReturnValue);
    zefra_test::define(m, "run", run);
    m.main.op(OpHalt);
    EXPECT_EQ(outcome(m), "outer");
}

TEST(Interpreter, BudgetIsFatalAndUncatchable) {
    Function run = fn("run", 0, 0);
    // If the limit could be caught, the handler would return the message and the result would lack
    // the "error: " prefix. Code could then also outlive its budget by catching and looping again.
    run.code.op(OpTryBegin, {"catch"}).label("top").op(OpJump, {"top"}).label("catch").op(OpReturnValue);
    EXPECT_EQ(outcome(zefra_test::program(run)), "error: instruction limit exceeded");
}

TEST(Interpreter, FrameAndStackLimits) {
    // Endless recursion: the catchable "stack overflow" at 1024 frames.
    Module m;
    uint32_t g = m.global("f");
    Function f = fn("f", 0, 0);
    f.code.line(2).op(OpGetGlobal, {g}).op(OpCall, {0}).op(OpReturnValue);
    zefra_test::define(m, "f", f);
    Function run = fn("run", 0, 0);
    run.code.op(OpTryBegin, {"catch"}).op(OpGetGlobal, {g}).op(OpCall, {0}).op(OpReturnValue).label("catch").op(OpReturnValue);
    zefra_test::define(m, "run", run);
    m.main.op(OpHalt);
    EXPECT_EQ(outcome(m), "line 2: stack overflow");

    // Pushing past 2048 live slots is fatal: the handler does not run.
    Function push = fn("run", 0, 0);
    // Each pass pushes a null and pops nothing, so the stack grows within a single frame and the
    // frame limit plays no part.
    push.code.op(OpTryBegin, {"catch"}).label("top").op(OpNull).op(OpJump, {"top"}).label("catch").op(OpReturnValue);
    EXPECT_EQ(outcome(zefra_test::program(push)), "error: stack overflow");
}

TEST(Interpreter, CallErrors) {
    Module m;
    uint32_t g = m.global("f");
    Function f = fn("f", 2, 2);
    f.code.op(OpNull).op(OpReturnValue);
    zefra_test::define(m, "f", f);
    uint32_t k = m.int_const(1);
    Function run = fn("run", 0, 0);
    // The error carries the line of the call in run, not a line of f, because the count is checked
    // before f starts.
    run.code.line(12).op(OpGetGlobal, {g}).op(OpConstant, {k}).op(OpCall, {1}).op(OpReturnValue);
    zefra_test::define(m, "run", run);
    m.main.op(OpHalt);
    EXPECT_EQ(outcome(m), "error: line 12: wrong number of arguments to f: want=2, got=1");

    Module n;
    uint32_t k2 = n.int_const(5);
    Function notfn = fn("run", 0, 0);
    // No line() was given, so the message has no line prefix.
    notfn.code.op(OpConstant, {k2}).op(OpCall, {0}).op(OpReturnValue);
    zefra_test::define(n, "run", notfn);
    n.main.op(OpHalt);
    EXPECT_EQ(outcome(n), "error: not a function: INTEGER");

    Module u;
    // global() reserves a slot for the name but nothing assigns it; reading it is an error that
    // quotes the name.
    uint32_t missing = u.global("nothing");
    Function undef = fn("run", 0, 0);
    undef.code.op(OpGetGlobal, {missing}).op(OpReturnValue);
    zefra_test::define(u, "run", undef);
    u.main.op(OpHalt);
    EXPECT_EQ(outcome(u), "error: undefined variable: nothing");
}

TEST(Interpreter, StackUnderflowIsRefused) {
    // Code that pops what it never pushed stops instead of reading below its frame.
    Function run = fn("run", 0, 1);
    run.code.op(OpPop).op(OpPop).op(OpNull).op(OpReturnValue);
    EXPECT_EQ(outcome(zefra_test::program(run)), "error: stack underflow");
    Function cap = fn("run", 0, 0);
    // run captures nothing, so index 3 must be checked against the closure's captures before it is
    // used.
    cap.code.op(OpGetFree, {3}).op(OpReturnValue);
    EXPECT_EQ(outcome(zefra_test::program(cap)), "error: captured index 3 out of range");
}

TEST(Interpreter, ClosuresShareCells) {
    // make(x) with x boxed: inc() adds one to x and returns it; run calls inc twice.
    Module m;
    uint32_t k1 = m.int_const(1), k10 = m.int_const(10);
    Function inc = fn("inc", 0, 0);
    // OpSetFree takes the value off the stack, so the cell is read again to return the new x.
    inc.code.op(OpGetFree, {0}).op(OpConstBin, {k1, ADD}).op(OpSetFree, {0}).op(OpGetFree, {0}).op(OpReturnValue);
    uint32_t kinc = m.fn_const(inc);
    Function make = fn("make", 1, 1);
    // Marks the parameter's slot as boxed. OpGetLocalCell can then push the cell itself instead of
    // the value in it, and OpClosure captures that one cell. The cell outlives the frame of make.
    make.cell_slots = {0};
    make.code.op(OpGetLocalCell, {0}).op(OpClosure, {kinc, 1}).op(OpReturnValue);
    uint32_t gmake = m.global("make");
    zefra_test::define(m, "make", make);
    Function run = fn("run", 0, 1);
    run.code.op(OpGetGlobal, {gmake}).op(OpConstant, {k10}).op(OpCall, {1}).op(OpSetLocal, {0});
    // The first call changes the cell from 10 to 11 and its result is dropped; the second returns
    // 12. A closure holding a copy of x, not the cell, would return 11 again.
    run.code.op(OpGetLocal, {0}).op(OpCall, {0}).op(OpPop).op(OpGetLocal, {0}).op(OpCall, {0}).op(OpReturnValue);
    EXPECT_EQ(outcome(zefra_test::program(m, run)), "12");
}

TEST(Interpreter, InstructionTableCases) {
    struct Case {
        const char* what;
        // Receives a new module and an empty run function with no local slots. A body that uses
        // locals must set num_slots itself.
        std::function<void(Module&, Function&)> body;
        const char* result;
    };
    std::vector<Case> cases = {
        {"decimal zero is truthy",
         [](Module& m, Function& f) {
             // Builtin 9 makes the DECIMAL from the integer 0. The integer itself would be false
             // and take the jump.
             f.code.op(OpGetBuiltin, {9}).op(OpConstant, {m.int_const(0)}).op(OpCall, {1}).op(OpJumpNotTruthy, {"no"});
             f.code.op(OpTrue).op(OpReturnValue).label("no").op(OpFalse).op(OpReturnValue);
         },
         "true"},
        {"empty string is not",
         [](Module& m, Function& f) {
             f.code.op(OpConstant, {m.str_const("")}).op(OpJumpNotTruthy, {"no"});
             f.code.op(OpTrue).op(OpReturnValue).label("no").op(OpFalse).op(OpReturnValue);
         },
         "false"},
        {"dict keeps the first position of a repeated key",
         [](Module& m, Function& f) {
             uint32_t a = m.str_const("a"), b = m.str_const("b");
             // The operand of OpDict counts keys and values together, so 6 means three pairs. The
             // second "a" replaces the value 1 with 3 but leaves the key ahead of "b".
             f.code.op(OpConstant, {a}).op(OpConstant, {m.int_const(1)}).op(OpConstant, {b}).op(OpConstant, {m.int_const(2)});
             f.code.op(OpConstant, {a}).op(OpConstant, {m.int_const(3)}).op(OpDict, {6}).op(OpReturnValue);
         },
         "{\"a\": 3, \"b\": 2}"},
        {"unhashable dict key",
         [](Module&, Function& f) { f.code.line(3).op(OpList, {0}).op(OpNull).op(OpDict, {2}).op(OpReturnValue); },
         "error: line 3: not a hashable dict key: LIST"},
        {"destructure count",
         [](Module& m, Function& f) {
             for (int i = 0; i < 3; ++i) f.code.op(OpConstant, {m.int_const(i)});
             f.code.op(OpList, {3}).line(5).op(OpDestructure, {2}).op(OpReturnValue);
         },
         "error: line 5: cannot destructure 3 values into 2 names"},
        {"destructure a huge range fails on its count",
         [](Module& m, Function& f) {
             // Builtin 11 with one argument is a range from 0 up to that stop. Its length has to
             // be compared with 2 before any element is produced, since listing them all would
             // never finish in practice.
             f.code.op(OpGetBuiltin, {11}).op(OpConstant, {m.int_const(INT64_MAX)}).op(OpCall, {1});
             f.code.op(OpDestructure, {2}).op(OpReturnValue);
         },
         "error: cannot destructure 9223372036854775807 values into 2 names"},
        {"jump-not with + on 2 and -2 jumps",
         [](Module& m, Function& f) {
             f.num_slots = 2;
             f.code.op(OpConstant, {m.int_const(2)}).op(OpSetLocal, {0}).op(OpConstant, {m.int_const(-2)}).op(OpSetLocal, {1});
             // The fused branch accepts arithmetic as well as comparisons: 2 + -2 is 0, which is
             // false, so the jump is taken.
             f.code.op(OpJumpNotLL, {0, 1, ADD, "j"}).op(OpFalse).op(OpReturnValue).label("j").op(OpTrue).op(OpReturnValue);
         },
         "true"},
        {"list iteration sees only the elements present at the start",
         [](Module& m, Function& f) {
             f.num_slots = 2;
             uint32_t push = m.str_const("push");
             f.code.op(OpConstant, {m.int_const(1)}).op(OpConstant, {m.int_const(2)}).op(OpList, {2}).op(OpSetLocal, {0});
             f.code.op(OpGetLocal, {0}).op(OpIterNew).label("t").op(OpIterNext, {"d"}).op(OpSetLocal, {1});
             // The loop pushes onto the list it walks. With the count fixed at 2 it appends 1 and
             // then 2 and stops; following the live length would keep it going until a limit ended
             // the run. The result of push is popped to keep the iterator on top for the next
             // pass.
             f.code.op(OpGetLocal, {0}).op(OpGetLocal, {1}).op(OpMethodCall, {push, 1}).op(OpPop).op(OpJump, {"t"});
             f.code.label("d").op(OpPop).op(OpGetLocal, {0}).op(OpReturnValue);
         },
         "[1, 2, 1, 2]"},
        {"the text of a string is itself",
         [](Module& m, Function& f) { f.code.op(OpConstant, {m.str_const("s")}).op(OpStr).op(OpReturnValue); },
         "s"},
        {"init returning a value still yields the instance",
         [](Module& m, Function& f) {
             // The arity of 1 is the instance itself, so the call below passes no arguments.
             Function init = fn("init", 1, 1);
             init.code.op(OpConstant, {m.int_const(5)}).op(OpReturnValue);
             // The init closure is pushed first and OpStruct takes it from the stack. Calling the
             // struct runs init, whose 5 is discarded in favour of the new instance.
             f.code.op(OpClosure, {m.fn_const(init), 0}).op(OpStruct, {m.str_const("S"), 1, 0, 0, 0}).op(OpCall, {0});
             f.code.op(OpReturnValue);
         },
         "S{}"},
        {"a string slice",
         [](Module& m, Function& f) {
             // The low bound is 1, and the nulls leave the other operands at their defaults, so
             // the slice runs from "e" to the end.
             f.code.op(OpConstant, {m.str_const("hello")}).op(OpConstant, {m.int_const(1)}).op(OpNull).op(OpNull).op(OpSlice);
             f.code.op(OpReturnValue);
         },
         "ello"},
    };
    for (auto& c : cases) {
        // A new module per case keeps constant indexes and globals from carrying over to the next.
        Module m;
        Function f = fn("run", 0, 0);
        c.body(m, f);
        EXPECT_EQ(outcome(zefra_test::program(m, f)), c.result) << c.what;
    }
}

TEST(Runner, EntryFunctionAndOutput) {
    Module none;
    none.main.op(OpHalt);
    EXPECT_EQ(outcome(none), "error: procedure has no function 'run'");

    Module integer;
    uint32_t k = integer.int_const(3);
    integer.main.op(OpConstant, {k}).op(OpSetGlobal, {integer.global("run")}).op(OpHalt);
    EXPECT_EQ(outcome(integer), "error: 'run' is not a function");

    Module failing;
    uint32_t z = failing.int_const(0);
    // The error comes from main, so it must be reported before anyone looks for run, which is
    // named here but not set.
    failing.main.line(1).op(OpConstant, {z}).op(OpConstant, {z}).op(OpBinary, {DIV}).op(OpHalt);
    failing.global("run");
    EXPECT_EQ(outcome(failing), "error: line 1: division by zero");

    Module printing;
    uint32_t a = printing.str_const("top"), b = printing.str_const("fn");
    Function run = fn("run", 0, 0);
    run.code.op(OpGetBuiltin, {0}).op(OpConstant, {b}).op(OpCall, {1}).op(OpReturnValue);
    // The call leaves a result on the stack even at top level, so main pops it. This code is
    // emitted before define(), and main finishes before run is called, so "top" is printed first.
    printing.main.op(OpGetBuiltin, {0}).op(OpConstant, {a}).op(OpCall, {1}).op(OpPop);
    zefra_test::define(printing, "run", run);
    printing.main.op(OpHalt);
    // outcome() gives just the result or error text; run_module() is used here to reach the
    // printed output.
    auto r = zefra_test::run_module(printing);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->output, "top\nfn\n");

    // Arguments are checked against run's arity.
    Function two = fn("run", 2, 2);
    two.code.op(OpLocalLocalBin, {0, 1, ADD}).op(OpReturnValue);
    EXPECT_EQ(outcome(zefra_test::program(two), {VmValue::integer(2), VmValue::integer(40)}), "42");
    EXPECT_EQ(outcome(zefra_test::program(two), {VmValue::integer(2)}), "error: wrong number of arguments to run: want=2, got=1");
}

TEST(Runner, RunsSeeFreshGlobals) {
    // run: if counter is unset this fails; main sets it to 0 and run adds one each call.
    Module m;
    uint32_t g = m.global("counter");
    uint32_t k0 = m.int_const(0), k1 = m.int_const(1);
    m.main.op(OpConstant, {k0}).op(OpSetGlobal, {g});
    Function run = fn("run", 0, 0);
    // OpSetGlobal consumes a value, so the sum is duplicated first to leave a copy to return.
    run.code.op(OpGetGlobal, {g}).op(OpConstBin, {k1, ADD}).op(OpDup).op(OpSetGlobal, {g}).op(OpReturnValue);
    zefra_test::define(m, "run", run);
    m.main.op(OpHalt);
    EXPECT_EQ(outcome(m), "1");
    // The module is the same object as in the previous call. If the counter survived and main did
    // not run again, this would give 2.
    EXPECT_EQ(outcome(m), "1");
}

TEST(Runner, CyclesAreFreedWhenTheRunEnds) {
    // A list pushed onto itself, and a closure captured in a cell it reads: both are cycles,
    // and the leak checker of the test build reports any object a run leaves behind.
    Module m;
    uint32_t push = m.str_const("push");
    Function inner = fn("inner", 0, 0);
    inner.code.op(OpGetFree, {0}).op(OpReturnValue);
    uint32_t ki = m.fn_const(inner);
    Function run = fn("run", 0, 2);
    run.cell_slots = {1};
    // The two OpGetLocal {0} push the list as receiver and as argument, so it ends up inside
    // itself. OpSetLocalBox then stores the closure in the very cell it captured. Reference counts
    // alone cannot free either loop. The function returns the text of the list, so the result does
    // not hold on to the cycle.
    run.code.op(OpList, {0})
        .op(OpSetLocal, {0})
        .op(OpGetLocal, {0})
        .op(OpGetLocal, {0})
        .op(OpMethodCall, {push, 1})
        .op(OpPop)
        .op(OpGetLocalCell, {1})
        .op(OpClosure, {ki, 1})
        .op(OpSetLocalBox, {1})
        .op(OpGetLocal, {0})
        .op(OpStr)
        .op(OpReturnValue);
    zefra_test::define(m, "run", run);
    m.main.op(OpHalt);
    EXPECT_EQ(outcome(m), "[[...]]");
}

TEST(Runner, MemoryCapStopsTheRun) {
    // s = "x"; loop: s = s + s
    Module m;
    uint32_t x = m.str_const("x");
    Function run = fn("run", 0, 1);
    // The length doubles on each pass, so twenty passes already give 1048576 characters and the
    // cap is reached long before the instruction limit. The handler jumps back to retry: if the
    // memory error could be caught, the run would carry on and end with another message. OpTryEnd
    // removes the handler after each successful pass so that handlers do not pile up.
    run.code.op(OpConstant, {x})
        .op(OpSetLocal, {0})
        .label("top")
        .op(OpTryBegin, {"caught"})
        .op(OpLLBinStore, {0, 0, 0, ADD})
        .op(OpTryEnd)
        .op(OpJump, {"top"})
        .label("caught")
        .op(OpPop)
        .op(OpJump, {"top"});
    EXPECT_EQ(outcome(zefra_test::program(m, run)), "error: memory limit exceeded");
}

TEST(Runner, NestedNativeCallsAreBounded) {
    // f(x) = map(f, [x]): every level nests an interpreter on the native stack.
    Module m;
    uint32_t g = m.global("f");
    Function f = fn("f", 1, 1);
    // Builtin 24 is map, called with f and a list of one element. Since map calls back into f from
    // native code, each level uses native stack as well as a frame.
    f.code.op(OpGetBuiltin, {24}).op(OpGetGlobal, {g}).op(OpGetLocal, {0}).op(OpList, {1}).op(OpCall, {2}).op(OpReturnValue);
    zefra_test::define(m, "f", f);
    uint32_t k = m.int_const(1);
    Function run = fn("run", 0, 0);
    run.code.op(OpGetGlobal, {g}).op(OpConstant, {k}).op(OpCall, {1}).op(OpReturnValue);
    zefra_test::define(m, "run", run);
    m.main.op(OpHalt);
    // The nesting bound must trip before the frame limit does; otherwise the message would be
    // "stack overflow".
    EXPECT_EQ(outcome(m), "error: native calls nested too deeply");
}

}  // namespace
