// The procedure VM against Lua 5.4 on the same programs, in one binary: recursive fib(27), a loop
// summing 10M integers, 100k str(i) joined, a DECIMAL sum of 1M amounts (Lua: integer cents), a
// merge sort of 100k values through a comparator closure, and the builtin sort against table.sort.
// The VM programs are assembled with the test assembler; each timed run is one whole procedure run.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include "support/assembler.h"
#include "zefra/src/vm.h"

namespace {

using namespace zefra_bytecode;
using zefra_test::Function;
using zefra_test::Module;

// These positions are the operator codes that the programs below pass as operands, in OpBinary and
// in the fused compare and arithmetic ops: SUB goes out as 1, LT as 7. Reordering the list or
// inserting a name changes what each program computes while it still compiles.
enum { ADD = 0, SUB, MUL, DIV, MOD, EQ, NE, LT, GT, LE, GE };

// Slots count the parameters as well as the locals: merge below has arity 3 and 8 slots, its
// arguments in 0 to 2 and its locals in 3 to 7. A slot number used in the code must stay below
// this count.
Function fn(const std::string& name, size_t arity, size_t slots) {
    Function f;
    f.name = name;
    f.arity = arity;
    f.num_slots = slots;
    return f;
}

// The callee is pushed before its argument, and the first call's result waits on the stack while
// the second call runs, so OpBinary finds both. OpJumpNotLC goes to "rec" when slot 0 < 2 is
// false: fib(2) takes that path and adds fib(1) = 1 and fib(0) = 0.
Module fib_module(int64_t n) {
    Module m;
    // The body of fib loads itself through global g, so the index is needed before the function
    // exists; define then binds the function under the same name.
    uint32_t k1 = m.int_const(1), k2 = m.int_const(2), kn = m.int_const(n), g = m.global("fib");
    Function fib = fn("fib", 1, 1);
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
    return zefra_test::program(m, run);
}

// Slot 0 is the counter and slot 1 the sum. The storing ops name their target slot first, then the
// two operands, so {1, 1, 0, ADD} is sum = sum + i. For n = 3 the loop adds 0, 1 and 2 and returns
// 3, as the Lua loop does.
Module loop_module(int64_t n) {
    Module m;
    uint32_t k0 = m.int_const(0), k1 = m.int_const(1), kn = m.int_const(n);
    Function run = fn("run", 0, 2);
    run.code.op(OpConstant, {k0}).op(OpSetLocal, {0}).op(OpConstant, {k0}).op(OpSetLocal, {1});
    run.code.label("top").op(OpJumpNotLC, {0, kn, LT, "done"}).op(OpLLBinStore, {1, 1, 0, ADD});
    run.code.op(OpLCBinStore, {0, 0, k1, ADD}).op(OpJump, {"top"});
    run.code.label("done").op(OpGetLocal, {1}).op(OpReturnValue);
    return zefra_test::program(m, run);
}

// Slot 0 holds the list and slot 1 the counter. The value left by each push is popped, otherwise
// the stack would grow by one entry per iteration. join is called on the separator with the list
// as its argument, so n = 3 returns "0,1,2".
Module strings_module(int64_t n) {
    Module m;
    uint32_t k0 = m.int_const(0), k1 = m.int_const(1), kn = m.int_const(n);
    uint32_t push = m.str_const("push"), join = m.str_const("join"), comma = m.str_const(",");
    Function run = fn("run", 0, 2);
    run.code.op(OpList, {0}).op(OpSetLocal, {0}).op(OpConstant, {k0}).op(OpSetLocal, {1});
    run.code.label("top").op(OpJumpNotLC, {1, kn, LT, "done"}).op(OpGetLocal, {0}).op(OpGetLocal, {1}).op(OpStr);
    run.code.op(OpMethodCall, {push, 1}).op(OpPop).op(OpLCBinStore, {1, 1, k1, ADD}).op(OpJump, {"top"});
    run.code.label("done").op(OpConstant, {comma}).op(OpGetLocal, {0}).op(OpMethodCall, {join, 1}).op(OpReturnValue);
    return zefra_test::program(m, run);
}

// Both strings are converted once, before the loop, so an iteration costs one addition, one
// counter step and the jumps. Slot 0 is the amount, slot 1 the sum and slot 2 the counter; n = 2
// returns 24.68. The sum starts from a converted "0.00" so that both operands of the addition have
// been through the same builtin.
Module decimal_module(int64_t n) {
    Module m;
    uint32_t k0 = m.int_const(0), k1 = m.int_const(1), kn = m.int_const(n);
    uint32_t amount = m.str_const("12.34"), zero = m.str_const("0.00");
    Function run = fn("run", 0, 3);
    run.code.op(OpGetBuiltin, {9}).op(OpConstant, {amount}).op(OpCall, {1}).op(OpSetLocal, {0});
    run.code.op(OpGetBuiltin, {9}).op(OpConstant, {zero}).op(OpCall, {1}).op(OpSetLocal, {1});
    run.code.op(OpConstant, {k0}).op(OpSetLocal, {2});
    run.code.label("top").op(OpJumpNotLC, {2, kn, LT, "done"}).op(OpLLBinStore, {1, 1, 0, ADD});
    run.code.op(OpLCBinStore, {2, 2, k1, ADD}).op(OpJump, {"top"});
    run.code.label("done").op(OpGetLocal, {1}).op(OpReturnValue);
    return zefra_test::program(m, run);
}

// values(n): n pseudo-random integers (x = (x * 1103515245 + 12345) % 2147483648).
void emit_values(Module& m, Function& run, int64_t n, uint8_t list_slot, uint8_t x_slot, uint8_t i_slot) {
    // Emits into the caller's code and leaves the list in list_slot; x_slot and i_slot are
    // overwritten. The labels "gen" and "gen_done" are fixed, so a function can hold this sequence
    // only once.
    uint32_t k0 = m.int_const(0), k1 = m.int_const(1), kn = m.int_const(n), seed = m.int_const(42);
    uint32_t a = m.int_const(1103515245), c = m.int_const(12345), mod = m.int_const(2147483648), push = m.str_const("push");
    run.code.op(OpList, {0}).op(OpSetLocal, {list_slot}).op(OpConstant, {seed}).op(OpSetLocal, {x_slot});
    run.code.op(OpConstant, {k0}).op(OpSetLocal, {i_slot});
    run.code.label("gen").op(OpJumpNotLC, {i_slot, kn, LT, "gen_done"});
    // The remainder keeps x below 2^31, so the next product stays under 2^62 and cannot overflow a
    // signed 64-bit integer. From the seed 42 the first value is 46347652635 % 2147483648 =
    // 1250496027; the Lua side computes the same sequence.
    run.code.op(OpLCBinStore, {x_slot, x_slot, a, MUL}).op(OpLCBinStore, {x_slot, x_slot, c, ADD});
    run.code.op(OpLCBinStore, {x_slot, x_slot, mod, MOD});
    run.code.op(OpGetLocal, {list_slot}).op(OpGetLocal, {x_slot}).op(OpMethodCall, {push, 1}).op(OpPop);
    run.code.op(OpLCBinStore, {i_slot, i_slot, k1, ADD}).op(OpJump, {"gen"}).label("gen_done");
}

Module msort_module(int64_t n) {
    Module m;
    uint32_t k0 = m.int_const(0), k1 = m.int_const(1), k2 = m.int_const(2), push = m.str_const("push");
    // msort calls itself and merge through globals, so both indices are taken before either body
    // is assembled.
    uint32_t gms = m.global("msort"), gmerge = m.global("merge");
    // cmp(x, y) = x < y
    Function cmp = fn("cmp", 2, 2);
    cmp.code.op(OpLocalLocalBin, {0, 1, LT}).op(OpReturnValue);
    // merge(a, b, cmp): slots 0 a, 1 b, 2 cmp, 3 out, 4 i, 5 j, 6 la, 7 lb
    Function merge = fn("merge", 3, 8);
    auto& c = merge.code;
    c.op(OpList, {0}).op(OpSetLocal, {3}).op(OpConstant, {k0}).op(OpSetLocal, {4}).op(OpConstant, {k0}).op(OpSetLocal, {5});
    c.op(OpGetBuiltin, {1}).op(OpGetLocal, {0}).op(OpCall, {1}).op(OpSetLocal, {6});
    c.op(OpGetBuiltin, {1}).op(OpGetLocal, {1}).op(OpCall, {1}).op(OpSetLocal, {7});
    // Either list running out leads to rest_a. If a is the one that is exhausted, that loop ends
    // at once and rest_b copies what is left of b.
    c.label("both").op(OpJumpNotLL, {4, 6, LT, "rest_a"}).op(OpJumpNotLL, {5, 7, LT, "rest_a"});
    // Calls cmp(b[j], a[i]) with b's element first, and takes from b only when it is strictly
    // smaller. Equal values therefore come from a, which keeps the sort stable.
    c.op(OpGetLocal, {2}).op(OpIndexLL, {1, 5}).op(OpIndexLL, {0, 4}).op(OpCall, {2}).op(OpJumpNotTruthy, {"take_a"});
    c.op(OpGetLocal, {3}).op(OpIndexLL, {1, 5}).op(OpMethodCall, {push, 1}).op(OpPop).op(OpLCBinStore, {5, 5, k1, ADD});
    c.op(OpJump, {"both"});
    c.label("take_a").op(OpGetLocal, {3}).op(OpIndexLL, {0, 4}).op(OpMethodCall, {push, 1}).op(OpPop);
    c.op(OpLCBinStore, {4, 4, k1, ADD}).op(OpJump, {"both"});
    c.label("rest_a").op(OpJumpNotLL, {4, 6, LT, "rest_b"}).op(OpGetLocal, {3}).op(OpIndexLL, {0, 4});
    c.op(OpMethodCall, {push, 1}).op(OpPop).op(OpLCBinStore, {4, 4, k1, ADD}).op(OpJump, {"rest_a"});
    c.label("rest_b").op(OpJumpNotLL, {5, 7, LT, "done"}).op(OpGetLocal, {3}).op(OpIndexLL, {1, 5});
    c.op(OpMethodCall, {push, 1}).op(OpPop).op(OpLCBinStore, {5, 5, k1, ADD}).op(OpJump, {"rest_b"});
    c.label("done").op(OpGetLocal, {3}).op(OpReturnValue);
    // msort(xs, cmp): slots 0 xs, 1 cmp, 2 n, 3 mid
    Function ms = fn("msort", 2, 4);
    auto& s = ms.code;
    s.op(OpGetBuiltin, {1}).op(OpGetLocal, {0}).op(OpCall, {1}).op(OpSetLocal, {2});
    // A list of zero or one element is returned as it is, without a copy; this also ends the
    // recursion.
    s.op(OpJumpNotLC, {2, k1, GT, "base"}).op(OpLCBinStore, {3, 2, k2, DIV});
    // merge is pushed before the two recursive calls so that their results land above it as its
    // first two arguments. With cmp pushed last, OpCall {3} finds the callee and three arguments
    // in order. For n = 4 the slices are [0, 2) and [2, 4).
    s.op(OpGetGlobal, {gmerge});
    s.op(OpGetGlobal, {gms}).op(OpGetLocal, {0}).op(OpConstant, {k0}).op(OpGetLocal, {3}).op(OpNull).op(OpSlice);
    s.op(OpGetLocal, {1}).op(OpCall, {2});
    s.op(OpGetGlobal, {gms}).op(OpGetLocal, {0}).op(OpGetLocal, {3}).op(OpGetLocal, {2}).op(OpNull).op(OpSlice);
    s.op(OpGetLocal, {1}).op(OpCall, {2});
    s.op(OpGetLocal, {1}).op(OpCall, {3}).op(OpReturnValue);
    s.label("base").op(OpGetLocal, {0}).op(OpReturnValue);
    zefra_test::define(m, "merge", merge);
    zefra_test::define(m, "msort", ms);
    // The comparator is a function constant, not a global: run makes a closure of it and passes it
    // down, so each comparison is a call through a value, as in the Lua version.
    uint32_t kcmp = m.fn_const(cmp);
    // run: slots 0 list, 1 x, 2 i
    Function run = fn("run", 0, 3);
    emit_values(m, run, n, 0, 1, 2);
    run.code.op(OpGetGlobal, {gms}).op(OpGetLocal, {0}).op(OpClosure, {kcmp, 0}).op(OpCall, {2});
    // Returns element 0, the smallest value, which corresponds to t[1] in Lua.
    run.code.op(OpConstant, {k0}).op(OpIndex).op(OpReturnValue);
    return zefra_test::program(m, run);
}

Module sort_module(int64_t n) {
    Module m;
    uint32_t k0 = m.int_const(0), sort = m.str_const("sort");
    Function run = fn("run", 0, 3);
    // Generating the list is part of the timed run, here and in Lua's tsort, so both figures
    // include it.
    emit_values(m, run, n, 0, 1, 2);
    // The method's own result is dropped and the list is loaded again from slot 0, so the program
    // relies on sort working in place.
    run.code.op(OpGetLocal, {0}).op(OpMethodCall, {sort, 0}).op(OpPop).op(OpGetLocal, {0}).op(OpConstant, {k0});
    run.code.op(OpIndex).op(OpReturnValue);
    return zefra_test::program(m, run);
}

void run_vm(benchmark::State& state, const Module& m) {
    // The module is read once, ahead of the timed loop, so neither assembling nor loading it
    // counts towards the result.
    auto mod = read_portable(m.file());
    if (!mod) {
        state.SkipWithError(mod.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto r = zefra_vm::run_function(*mod, {});
        if (!r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
        // Marks the result as used so that the optimizer cannot discard the work that produced it.
        benchmark::DoNotOptimize(r->value.tag);
    }
}

// The entry points are Lua globals because run_lua looks them up by name; the helpers stay local.
// Indices start at 1 here, but merge compares b[j] with a[i] in the same order as the VM program,
// so both make the same choices.
const char* kLua = R"(
function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end
function loop(n) local s = 0 for i = 0, n - 1 do s = s + i end return s end
function strings(n) local t = {} for i = 0, n - 1 do t[#t + 1] = tostring(i) end return table.concat(t, ",") end
function cents(n) local s = 0 for i = 1, n do s = s + 1234 end return s end
local function values(n) local t, x = {}, 42 for i = 1, n do x = (x * 1103515245 + 12345) % 2147483648 t[i] = x end return t end
local function merge(a, b, cmp)
  local out, i, j, la, lb = {}, 1, 1, #a, #b
  while i <= la and j <= lb do
    if cmp(b[j], a[i]) then out[#out + 1] = b[j] j = j + 1 else out[#out + 1] = a[i] i = i + 1 end
  end
  while i <= la do out[#out + 1] = a[i] i = i + 1 end
  while j <= lb do out[#out + 1] = b[j] j = j + 1 end
  return out
end
local function msort(xs, cmp)
  local n = #xs
  if n <= 1 then return xs end
  local mid = n // 2
  return merge(msort(table.move(xs, 1, mid, 1, {}), cmp), msort(table.move(xs, mid + 1, n, 1, {}), cmp), cmp)
end
function mergesort(n) local t = msort(values(n), function(x, y) return x < y end) return t[1] end
function tsort(n) local t = values(n) table.sort(t) return t[1] end
)";

// One Lua state serves all iterations of a run, so compiling the chunk is not timed, while garbage
// left by one iteration may be collected during a later one.
void run_lua(benchmark::State& state, const char* fname, int64_t n) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    if (luaL_dostring(L, kLua) != LUA_OK) {
        // The message belongs to the Lua state, so it has to be handed over before lua_close.
        state.SkipWithError(lua_tostring(L, -1));
        lua_close(L);
        return;
    }
    for (auto _ : state) {
        lua_getglobal(L, fname);
        lua_pushinteger(L, n);
        if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
            state.SkipWithError(lua_tostring(L, -1));
            // Leaves by break, not return, so that lua_close below still runs.
            break;
        }
        // lua_pcall replaces the function and its argument with one result; popping it keeps the
        // stack level across iterations.
        lua_pop(L, 1);
    }
    lua_close(L);
}

void BM_Zefra_Fib27(benchmark::State& s) { run_vm(s, fib_module(27)); }
void BM_Lua_Fib27(benchmark::State& s) { run_lua(s, "fib", 27); }
void BM_Zefra_Loop10M(benchmark::State& s) { run_vm(s, loop_module(10'000'000)); }
void BM_Lua_Loop10M(benchmark::State& s) { run_lua(s, "loop", 10'000'000); }
void BM_Zefra_Strings100k(benchmark::State& s) { run_vm(s, strings_module(100'000)); }
void BM_Lua_Strings100k(benchmark::State& s) { run_lua(s, "strings", 100'000); }
void BM_Zefra_DecimalSum1M(benchmark::State& s) { run_vm(s, decimal_module(1'000'000)); }
void BM_Lua_CentsSum1M(benchmark::State& s) { run_lua(s, "cents", 1'000'000); }
void BM_Zefra_MergeSort100k(benchmark::State& s) { run_vm(s, msort_module(100'000)); }
void BM_Lua_MergeSort100k(benchmark::State& s) { run_lua(s, "mergesort", 100'000); }
void BM_Zefra_Sort100k(benchmark::State& s) { run_vm(s, sort_module(100'000)); }
void BM_Lua_TableSort100k(benchmark::State& s) { run_lua(s, "tsort", 100'000); }

// Each VM benchmark is registered just before its Lua counterpart, so the two times print on
// adjacent lines.
BENCHMARK(BM_Zefra_Fib27)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lua_Fib27)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zefra_Loop10M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lua_Loop10M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zefra_Strings100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lua_Strings100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zefra_DecimalSum1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lua_CentsSum1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zefra_MergeSort100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lua_MergeSort100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zefra_Sort100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lua_TableSort100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
