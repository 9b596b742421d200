// The dispatch loop, calls, returns, handlers, native calls and the runner.
#include "zefra/src/vm.h"

#include <pthread.h>

#include "zefra/src/builtins.h"
#include "zefra/src/methods.h"
#include "zefra/src/ops.h"
#include "zefra/src/validate.h"

namespace zefra {

namespace {

// Reuses a stack that an earlier Vm of the same run handed back, and allocates a new array if
// there is none. The caller gets a raw pointer and owns it until the Vm destructor puts it back in
// spare_stacks.
VmValue* take_stack(RunShared* sh) {
    if (!sh->spare_stacks.empty()) {
        VmValue* s = sh->spare_stacks.back().release();
        sh->spare_stacks.pop_back();
        return s;
    }
    return new VmValue[kStackSlots];
}

}  // namespace

// Frame and handler lists start empty and sp is left to its declared default; whoever creates the
// Vm pushes the first frame and, for a call, the stack values.
Vm::Vm(RunShared* s) : shared(s), stack(take_stack(s)) { frames.reserve(8); }

// Gives the stack back to the run. The slots below sp are dropped here and nothing above sp is
// touched, so code that lowers sp must first move out or drop the slots it gives up, or a later Vm
// would inherit the references.
Vm::~Vm() {
    for (uint32_t i = 0; i < sp; ++i) stack[i].drop();
    frames.clear();
    handlers.clear();
    shared->spare_stacks.emplace_back(stack);
}

}  // namespace zefra

namespace zefra_vm {

using namespace zefra;
using zefra_bytecode::FunctionProto;
namespace bc = zefra_bytecode;

// code_size is taken before the padding is added, so it marks the end of the real code. The 0xff
// bytes let the loop fetch past that end without leaving the buffer: 0xff has no opcode of its own
// and lands in the loop's default branch, which compares the offset with code_size.
VmValue make_compiled(FunctionProto proto) {
    auto* o = new CompiledFunctionObj();
    VmValue v = VmValue::object(Tag::CompiledFunction, o);
    o->code = proto.code;
    o->code_size = proto.code.size();
    o->code.append(kCodePadding, '\xff');
    o->proto = std::move(proto);
    return v;
}

namespace {

// fn is a plain pointer into the compiled function and fn_value is the reference that keeps it
// alive, so the two must be set together. The order of free fixes the indexes that the
// captured-variable instructions use.
VmValue make_closure(const VmValue& compiled, std::vector<VmValue> free) {
    auto* c = new ClosureObj();
    VmValue v = VmValue::object(Tag::Function, c);
    c->fn_value = compiled;
    c->fn = compiled.as<CompiledFunctionObj>();
    c->free = std::move(free);
    return v;
}

// Callers that are about to run init pass frozen as false, because init still has to assign
// fields; a record is frozen once init is done.
VmValue new_instance(const VmValue& st, bool frozen) {
    auto* in = new InstanceObj();
    VmValue v = VmValue::object(Tag::Instance, in);
    in->st = st;
    in->fields.reserve(4);
    in->frozen = frozen;
    return v;
}

// The nesting of interpreters on this thread (native calls, across runs too).
__attribute__((tls_model("initial-exec"))) thread_local size_t t_nested = 0;

// Lowest usable address of this thread's stack, found once.
uintptr_t stack_low() {
    thread_local uintptr_t low = [] {
        pthread_attr_t attr;
        uintptr_t l = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* addr = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0) l = reinterpret_cast<uintptr_t>(addr);
            pthread_attr_destroy(&attr);
        }
        return l;
    }();
    return low;
}

// Room kept free below a nested interpreter for the calls it makes.
constexpr uintptr_t kStackReserve = 256 * 1024;

// Uses the address of a local as the current stack position; the stack grows downwards, so room is
// the distance from here to the low end. With an unknown low end (0) this says yes, and the
// nesting count in call_closure is then the limit.
bool stack_room_left() {
    char here;
    uintptr_t low = stack_low();
    return low == 0 || reinterpret_cast<uintptr_t>(&here) > low + kStackReserve;
}

// Turns the arguments already lying at base into the locals of a new frame. The caller must have
// checked the frame count and stack room and run SAVE, because growing frames can move the vector
// and leave the loop's fr pointer dangling.
ZEFRA_INLINE void push_frame(Vm& vm, const VmValue& closure, uint32_t base, VmValue constructed) {
    const FunctionProto& p = closure.as<ClosureObj>()->fn->proto;
    // Slots that closures capture are wrapped in a new cell per call, so two calls of one function
    // don't share variables. A captured parameter (s below arity) keeps its argument inside the
    // cell; another captured local starts as null, whatever the slot held before.
    for (uint32_t s : p.cell_slots) {
        VmValue& slot = vm.stack[base + s];
        if (s < p.arity)
            slot = make_cell(std::move(slot));
        else
            slot = make_cell(VmValue());
    }
    // An ip of -1 stands for "before the first byte", because the loop advances pc before it reads
    // an opcode.
    vm.frames.push_back(Frame{std::move(constructed), closure.as<ClosureObj>(), -1, base});
}

// Returns false with out untouched when it can't do the operation, which here means division or
// remainder by zero. Callers rely on that: out may be the slot of an operand, and the slow path
// then reads the operands again. a and b come by value for the same reason.
__attribute__((always_inline)) inline bool int_fast(uint8_t op, int64_t a, int64_t b, VmValue& out) {
    uint64_t ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
    switch (op) {
        // The arithmetic is done unsigned, so an overflow wraps around instead of being undefined
        // behaviour: the largest int64 plus 1 gives the smallest.
        case 0: out = VmValue::integer(static_cast<int64_t>(ua + ub)); return true;
        case 1: out = VmValue::integer(static_cast<int64_t>(ua - ub)); return true;
        case 2: out = VmValue::integer(static_cast<int64_t>(ua * ub)); return true;
        case 3:
            if (b == 0) return false;
            // Dividing the smallest int64 by -1 would overflow and can trap, so -1 is handled by a
            // wrapping negation, which gives the smallest int64 again. Other quotients are cut
            // towards zero: -7 / 2 is -3.
            out = VmValue::integer(b == -1 ? static_cast<int64_t>(0 - ua) : a / b);
            return true;
        case 4:
            if (b == 0) return false;
            // The remainder by -1 is 0 for any a, and answering directly avoids the same trap as
            // in the division. The sign follows a: -7 % 2 is -1.
            out = VmValue::integer(b == -1 ? 0 : a % b);
            return true;
        case 5: out = VmValue::boolean(a == b); return true;
        case 6: out = VmValue::boolean(a != b); return true;
        case 7: out = VmValue::boolean(a < b); return true;
        case 8: out = VmValue::boolean(a > b); return true;
        case 9: out = VmValue::boolean(a <= b); return true;
        default: out = VmValue::boolean(a >= b); return true;
    }
}

// +, - and * with a DECIMAL and a DECIMAL or INTEGER. A result whose target slot holds the only
// reference to a DECIMAL is written into that object: nothing else can see the change.
std::expected<bool, std::string> decimal_fast(uint8_t op, const VmValue& a, const VmValue& b, VmValue& out) {
    if (op > 2) return false;
    if (!((a.tag == Tag::Decimal && (b.tag == Tag::Decimal || b.tag == Tag::Integer)) ||
          (b.tag == Tag::Decimal && a.tag == Tag::Integer)))
        return false;
    // Both operands are copied out before anything is written, so out may be the very object that
    // a or b refers to.
    VmDecimal x = a.tag == Tag::Integer ? VmDecimal{a.u.i, 0} : dec_of(a);
    VmDecimal y = b.tag == Tag::Integer ? VmDecimal{b.u.i, 0} : dec_of(b);
    VmDecimal r;
    bool ok = op == 0 ? zefra_decimal::try_add(x, y, r) : op == 1 ? zefra_decimal::try_sub(x, y, r) : zefra_decimal::try_mul(x, y, r);
    if (!ok) return std::unexpected(std::string("decimal overflow"));
    if (out.tag == Tag::Decimal && out.u.obj->refs == 1)
        out.as<DecimalObj>()->d = r;
    else
        out = make_decimal(r);
    return true;
}

// a op b into out (which may be one of the operands) for every pair but two INTEGERs.
__attribute__((noinline)) std::expected<void, std::string> binop_slow(uint8_t op, const VmValue& a, const VmValue& b, VmValue& out) {
    if (a.tag == Tag::Decimal || b.tag == Tag::Decimal) {
        auto d = decimal_fast(op, a, b, out);
        if (!d) return std::unexpected(std::move(d.error()));
        if (*d) return {};
    }
    auto r = zefra_ops::binary_op(op, a, b);
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
}

// a op b into out: the integer fast path here, decimals, string concatenation and the operator
// rules out of line.
ZEFRA_INLINE std::expected<void, std::string> binop(uint8_t op, const VmValue& a, const VmValue& b, VmValue& out) {
    if (a.tag == Tag::Integer && b.tag == Tag::Integer && int_fast(op, a.u.i, b.u.i, out)) return {};
    return binop_slow(op, a, b, out);
}

// A local that a closure captures lives in a cell, any other lies directly in its slot. Reading
// through this helper lets one instruction serve both kinds.
inline const VmValue& through_cell(const VmValue& v) { return v.tag == Tag::Cell ? v.as<CellObj>()->v : v; }

// Writes into the cell if there is one, so closures sharing that cell see the new value; replacing
// the slot itself would cut them off from the variable.
inline void store_through_cell(VmValue& slot, VmValue v) {
    if (slot.tag == Tag::Cell)
        slot.as<CellObj>()->v = std::move(v);
    else
        slot = std::move(v);
}

std::string uncaught_text(const VmValue& v) {
    return "uncaught throw: " + (v.tag == Tag::String ? str_of(v) : zefra_value::display(v));
}

// Builds, on first use for a given argument count, the two-instruction program "call with n
// arguments, halt" from which call_closure starts a nested interpreter. n must fit the one-byte
// operand. The returned reference can go stale when a later call with a larger n resizes the
// vector.
const VmValue& trampoline(RunShared& sh, size_t n) {
    if (sh.trampolines.size() <= n) sh.trampolines.resize(n + 1, VmValue::unset());
    if (sh.trampolines[n].tag == Tag::Unset) {
        FunctionProto p;
        p.code.push_back(static_cast<char>(bc::OpCall));
        p.code.push_back(static_cast<char>(n));
        p.code.push_back(static_cast<char>(bc::OpHalt));
        sh.trampolines[n] = make_closure(make_compiled(std::move(p)), {});
    }
    return sh.trampolines[n];
}

std::expected<void, VmError> run_loop(Vm& vm);

}  // namespace

// Walks from s up through its parents and returns the first match with the struct that holds it,
// so a child's method hides its parent's. The pointer leads into that struct's method table. The
// step limit ends the walk even if the parent chain were circular.
std::pair<const VmValue*, StructObj*> find_method(StructObj* s, std::string_view name) {
    for (size_t guard = 0; s && guard < 100000; ++guard) {
        if (const VmValue* m = s->methods.find(name)) return {m, s};
        s = s->parent.tag == Tag::Struct ? s->parent.as<StructObj>() : nullptr;
    }
    return {nullptr, nullptr};
}

uint32_t current_line(const Vm& vm) {
    if (vm.frames.empty()) return 0;
    const Frame& f = vm.frames.back();
    if (f.ip < 0) return 0;
    const auto& lines = f.closure->fn->proto.lines;
    uint32_t line = 0;
    bool any = false;
    for (const auto& e : lines) {
        if (static_cast<int64_t>(e.offset) > f.ip) break;
        line = e.line;
        any = true;
    }
    return any ? line : 0;
}

// Makes an error that scripts can catch; its value is the message text with the line prefix
// already in it, so a handler sees the same words as the caller of an uncaught error.
VmError runtime_error(const Vm& vm, std::string message) {
    uint32_t line = current_line(vm);
    if (line != 0) message = "line " + std::to_string(line) + ": " + message;
    VmError e = VmError::thrown(message);
    e.value = make_string(std::move(message));
    return e;
}

// Adds the current line to an error that came from a helper or native call. A value already
// carried by the error is kept, so a thrown object survives; the text becomes the value just when
// none is set. An error that passes through several interpreters collects one prefix at each level
// with a known line.
VmError attach_line(const Vm& vm, VmError e) {
    uint32_t line = current_line(vm);
    if (line != 0) e.message = "line " + std::to_string(line) + ": " + e.message;
    // Clearing the flag makes the error catchable by the handlers of this interpreter.
    e.fatal = false;
    if (e.value.tag == Tag::Unset) e.value = make_string(e.message);
    return e;
}

// Runs the loop until it halts or an error finds no handler. After a caught error the loop is
// entered again and picks up frame, ip and sp from vm, which is why the loop must have saved them
// before returning the error.
std::expected<void, VmError> run(Vm& vm) {
    for (;;) {
        auto r = run_loop(vm);
        if (r) return r;
        VmError& e = r.error();
        if (e.fatal || vm.handlers.empty()) return std::unexpected(std::move(e));
        // The handler is removed before it runs, so an error thrown inside a catch or finally
        // block goes to the next handler outwards instead of back into the same one.
        Handler h = vm.handlers.back();
        vm.handlers.pop_back();
        // Unwinds the frames entered since the handler was set up. With frame_count 2 and 5 frames
        // at the throw, the upper 3 go.
        if (vm.frames.size() >= h.frame_count) vm.frames.resize(h.frame_count);
        if (vm.frames.empty()) return std::unexpected(VmError::make_fatal("handler without a frame"));
        // Values pushed since the try began are released before sp is lowered, because the slots
        // above sp must not hold references.
        for (uint32_t i = h.stack_depth; i < vm.sp; ++i) vm.stack[i].drop();
        if (h.stack_depth >= kStackSlots) return std::unexpected(VmError::make_fatal("stack overflow"));
        vm.sp = h.stack_depth;
        // A finally block gets a token in place of the error. It carries message and value to
        // OpEndFinally, which raises the error again once the block is done.
        if (h.is_finally) {
            auto* t = new RethrowObj();
            VmValue tok = VmValue::object(Tag::Rethrow, t);
            t->message = std::move(e.message);
            t->value = std::move(e.value);
            vm.stack[vm.sp++] = std::move(tok);
        } else {
            vm.stack[vm.sp++] = e.value.tag == Tag::Unset ? make_string(e.message) : std::move(e.value);
        }
        // One less than the target, since the loop steps forward before it fetches.
        vm.frames.back().ip = static_cast<int64_t>(h.target) - 1;
    }
}

// Runs a closure to its end in an interpreter of its own, for native code that needs the result at
// once. It shares globals, constants and the instruction budget with the calling run through
// RunShared, but has its own stack, frames and handlers, so a handler of the outer interpreter
// can't be entered from in here.
NativeResult call_closure(Vm& vm, const VmValue& closure, std::vector<VmValue> args) {
    auto* c = closure.as<ClosureObj>();
    const FunctionProto& p = c->fn->proto;
    if (args.size() != p.arity)
        return std::unexpected(VmError::thrown("wrong number of arguments to " + p.name + ": want=" + std::to_string(p.arity) +
                                               ", got=" + std::to_string(args.size())));
    // The call instruction's count is one byte.
    if (args.size() > 255) return std::unexpected(VmError::thrown("too many arguments to " + p.name + ": " + std::to_string(args.size())));
    // Script calls inside one loop use just the frames vector, but a nested interpreter consumes
    // native stack. Both the number of levels and the bytes left are therefore limited, and
    // reaching either gives a catchable error rather than a crash.
    if (t_nested >= kMaxNestedVms || !stack_room_left())
        return std::unexpected(VmError::thrown("native calls nested too deeply"));
    RunShared& sh = *vm.shared;
    Vm nested(&sh);
    // Lays the stack out as OpCall expects it: for two arguments the closure is in slot 0, the
    // arguments in 1 and 2, and sp is 3. The trampoline's call finds its callee at 3 - 2 - 1 = 0,
    // and the return leaves the result in slot 0.
    nested.stack[0] = closure;
    for (size_t i = 0; i < args.size(); ++i) nested.stack[i + 1] = std::move(args[i]);
    nested.sp = static_cast<uint32_t>(args.size() + 1);
    nested.frames.push_back(Frame{VmValue::unset(), trampoline(sh, args.size()).as<ClosureObj>(), -1, 0});
    ++t_nested;
    auto r = run(nested);
    --t_nested;
    if (!r) {
        VmError e = std::move(r.error());
        // The outer interpreter may catch what ended this one. If the cause was a spent
        // instruction budget, the shared counter is still 0, so the outer loop fails fatally at
        // its next dispatch anyway.
        e.fatal = false;
        return std::unexpected(std::move(e));
    }
    if (nested.sp == 0) return VmValue();
    return nested.stack[nested.sp - 1];
}

// The entry for native code that holds some callable value. It mirrors the three callable cases of
// OpCall, but script functions run in a nested interpreter instead of a new frame in the current
// one.
NativeResult call_value(Vm& vm, const VmValue& callee, std::vector<VmValue> args) {
    switch (callee.tag) {
        case Tag::Function: return call_closure(vm, callee, std::move(args));
        case Tag::Builtin: return zefra_builtins::call_builtin(vm, callee.u.builtin, args);
        case Tag::Struct: {
            auto* s = callee.as<StructObj>();
            // inst and the copy handed to init refer to the same object, so the fields that init
            // sets show up in inst. What init returns is ignored.
            VmValue inst = new_instance(callee, false);
            auto [init, owner] = find_method(s, "init");
            (void)owner;
            if (!init) {
                if (!args.empty())
                    return std::unexpected(VmError::thrown("wrong number of arguments to " + s->name +
                                                           ": want=0, got=" + std::to_string(args.size())));
                if (s->is_record) inst.as<InstanceObj>()->frozen = true;
                return inst;
            }
            if (init->tag != Tag::Function) return std::unexpected(VmError::thrown("init is not a closure"));
            // The instance becomes the first argument, so init's arity counts it: a call with two
            // arguments needs an init of arity 3.
            args.insert(args.begin(), inst);
            auto r = call_closure(vm, *init, std::move(args));
            if (!r) return r;
            auto* in = inst.as<InstanceObj>();
            // Set after init has finished, because an uninitialized, unfrozen instance is what
            // lets OpSetProperty add new fields. In a frame-based call OpReturn does these same
            // steps.
            in->initialized = true;
            if (s->is_record) in->frozen = true;
            return inst;
        }
        default: return std::unexpected(VmError::thrown("not a function: " + zefra_value::type_name(callee)));
    }
}

namespace {

// Writes the loop's cached ip and sp back to vm. It must come before anything that looks at vm:
// error line lookup, native calls that may nest an interpreter, pushing a frame, and leaving the
// loop.
#define SAVE()                     \
    do {                           \
        fr->ip = pc - code;        \
        vm.sp = sp;                \
    } while (0)
// Refreshes the cached state from the top frame, and is needed after each change to frames, since
// the vector may have moved and the code is another function's. floor is the first slot above the
// locals: with base 4 and 3 slots it is 7.
#define RELOAD()                                                   \
    do {                                                           \
        fr = &vm.frames.back();                                    \
        cl = fr->closure;                                          \
        code = reinterpret_cast<const uint8_t*>(cl->fn->code.data()); \
        pc = code + fr->ip;                                        \
        base = fr->base;                                           \
        floor = base + static_cast<uint32_t>(cl->fn->proto.num_slots); \
        sp = vm.sp;                                                \
    } while (0)
// Raises a catchable error whose value is its own text. The message expression is evaluated after
// SAVE, so it may use the operands still on the stack.
#define THROW(m)                                               \
    do {                                                       \
        SAVE();                                                \
        return std::unexpected(runtime_error(vm, (m)));        \
    } while (0)
#define ATTACH(m)                                                             \
    do {                                                                      \
        SAVE();                                                               \
        return std::unexpected(attach_line(vm, VmError::thrown(m)));          \
    } while (0)
// For errors that come from native calls as a complete VmError: unlike THROW it keeps the value
// they carry.
#define ATTACH_ERR(e)                                          \
    do {                                                       \
        SAVE();                                                \
        return std::unexpected(attach_line(vm, (e)));          \
    } while (0)
// Ends the run past all handlers of this interpreter; used for broken bytecode, overflow of the
// operand stack and a spent budget. No line is added.
#define FATAL(m)                                               \
    do {                                                       \
        SAVE();                                                \
        return std::unexpected(VmError::make_fatal(m));        \
    } while (0)
// Checks that k operands lie above the locals, so an instruction can't consume a local by mistake.
// With floor 7 and sp 8, NEED(2) fails because 8 is less than 9.
#define NEED(k)                                                \
    do {                                                       \
        if (sp < floor + static_cast<uint32_t>(k)) FATAL("stack underflow"); \
    } while (0)
// The value expression is evaluated before sp moves, so PUSH(st[sp - 1]) duplicates the top.
#define PUSH(v)                                                \
    do {                                                       \
        if (sp >= kStackSlots) FATAL("stack overflow");        \
        st[sp] = (v);                                          \
        ++sp;                                                  \
    } while (0)
#define U8() (*++pc)
// Operands are big-endian: the bytes 1 and 44 give 1 * 256 + 44 = 300. pc ends on the last operand
// byte, which is where the next fetch steps on from.
#define U16() (pc += 2, (static_cast<uint32_t>(pc[-1]) << 8) | pc[0])
#define POP() (std::move(st[--sp]))
// The next instruction, through the loop's top: leaving the scope this way runs destructors.
#define NEXT() continue
// The next instruction by a jump of its own. A computed goto runs no destructors, so this is
// only for instructions that hold no destructible local where it is used.
#define FAST_NEXT()                                                        \
    do {                                                                   \
        if (__builtin_expect(budget.remaining == 0, 0)) FATAL(budget.reason); \
        --budget.remaining;                                                \
        op = *++pc;                                                        \
        goto* kDispatch[op];                                               \
    } while (0)

// Executes instructions of the top frame until OpHalt or an error. Script calls and returns switch
// frames inside the loop and don't recurse. The hot state lives in locals (pc, sp, base, floor)
// and agrees with vm only right after SAVE or RELOAD.
std::expected<void, VmError> run_loop(Vm& vm) {
    RunShared& sh = *vm.shared;
    Budget& budget = sh.budget;
    VmValue* st = vm.stack;
    // Raw pointers into the shared vectors are held for the whole run, also while nested
    // interpreters execute, so constants and globals must not be resized until the run is over.
    const VmValue* consts = sh.constants.data();
    VmValue* globals = sh.globals.data();
    Frame* fr;
    ClosureObj* cl;
    const uint8_t* code;
    const uint8_t* pc;  // the current instruction byte; its offset is pc - code
    uint32_t base, floor, sp;
    // Starts from the saved ip, so the same entry serves a fresh frame (-1) and a resume at a
    // handler's target.
    RELOAD();

    // Each instruction ends by fetching and jumping to the next one itself (labels as values), so
    // the branch predictor learns instruction pairs instead of one shared dispatch jump.
    static const void* const kDispatch[256] = {
        &&L_OpConstant, &&L_OpPop, &&L_OpTrue, &&L_OpFalse, &&L_OpNull, &&L_OpBinary,
        &&L_OpPrefix, &&L_OpDup, &&L_OpJump, &&L_OpJumpNotTruthy, &&L_OpJumpTruthy, &&L_OpSetGlobal,
        &&L_OpGetGlobal, &&L_OpSetLocal, &&L_OpGetLocal, &&L_OpGetBuiltin, &&L_OpClosure, &&L_OpGetFree,
        &&L_OpSetFree, &&L_OpCurrentClosure, &&L_OpList, &&L_OpDict, &&L_OpIndex, &&L_OpSlice,
        &&L_OpSetIndex, &&L_OpCall, &&L_OpReturnValue, &&L_OpReturn, &&L_OpMethodCall, &&L_OpIterNew,
        &&L_OpIterNext, &&L_OpTryBegin, &&L_OpTryEnd, &&L_OpThrow, &&L_OpStruct, &&L_OpGetProperty,
        &&L_OpSetProperty, &&L_OpFinallyBegin, &&L_OpEndFinally, &&L_OpImport, &&L_OpHalt, &&L_OpAwait,
        &&L_OpLocalConstBin, &&L_OpSuperCall, &&L_OpFromImport, &&L_OpStr, &&L_OpDestructure, &&L_OpGetLocalBox,
        &&L_OpSetLocalBox, &&L_OpGetLocalCell, &&L_OpGetFreeCell, &&L_OpLocalBoxConstBin, &&L_OpGetLocalProp, &&L_OpSetLocalProp,
        &&L_OpLocalLocalBin, &&L_OpIndexLL, &&L_OpJumpNotLL, &&L_OpJumpNotLC, &&L_OpLLBinStore, &&L_OpLCBinStore,
        &&L_OpConstBin, &&L_OpConstBinRev, &&L_OpBinStoreL, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default, &&L_default, &&L_default,
        &&L_default, &&L_default, &&L_default, &&L_default,
    };
    uint8_t op;
    for (;;) {
        // The budget is tested before each instruction, here or in FAST_NEXT, and the counter is
        // shared by nested interpreters. An endless loop in a script therefore ends in a fatal
        // error that its own handlers can't catch.
        if (budget.remaining == 0) FATAL(budget.reason);
        --budget.remaining;
        op = *++pc;
        switch (op) {
            case bc::OpConstant: L_OpConstant: {
                uint32_t k = U16();
                PUSH(consts[k]);
                FAST_NEXT();
            }
            case bc::OpPop: L_OpPop:
                NEED(1);
                st[--sp].drop();
                FAST_NEXT();
            case bc::OpTrue: L_OpTrue: PUSH(VmValue::boolean(true)); FAST_NEXT();
            case bc::OpFalse: L_OpFalse: PUSH(VmValue::boolean(false)); FAST_NEXT();
            case bc::OpNull: L_OpNull: PUSH(VmValue()); FAST_NEXT();
            case bc::OpBinary: L_OpBinary: {
                uint8_t o = U8();
                NEED(2);
                VmValue& a = st[sp - 2];
                VmValue& b = st[sp - 1];
                // Writes the result over the left operand and drops the right one, with no
                // temporary. If int_fast declines, both operands are still intact for the code
                // below.
                if (a.tag == Tag::Integer && b.tag == Tag::Integer && int_fast(o, a.u.i, b.u.i, a)) {
                    b.drop();
                    --sp;
                    FAST_NEXT();
                }
                // The result is built apart from the stack, so on an error both operands are still
                // in their slots for the unwinding to drop. Because r has a destructor, this path
                // leaves through NEXT and not by the direct jump.
                VmValue r;
                if (auto e = binop(o, a, b, r); !e) ATTACH(std::move(e.error()));
                b.drop();
                a = std::move(r);
                --sp;
                NEXT();
            }
            case bc::OpPrefix: L_OpPrefix: {
                uint8_t o = U8();
                NEED(1);
                auto r = zefra_ops::unary_op(o, st[sp - 1]);
                if (!r) ATTACH(std::move(r.error()));
                st[sp - 1] = std::move(*r);
                NEXT();
            }
            case bc::OpDup: L_OpDup:
                NEED(1);
                PUSH(st[sp - 1]);
                FAST_NEXT();
            case bc::OpJump: L_OpJump: {
                uint32_t t = U16();
                // Targets are absolute code offsets; pc goes one byte before, as the fetch
                // advances first. Target 20 sets the offset to 19, and target 0 sets it to -1.
                pc = code + (static_cast<int64_t>(t) - 1);
                FAST_NEXT();
            }
            case bc::OpJumpNotTruthy: L_OpJumpNotTruthy:
            case bc::OpJumpTruthy: L_OpJumpTruthy: {
                uint32_t t = U16();
                NEED(1);
                VmValue c = POP();
                bool truthy = c.tag == Tag::Boolean ? c.u.b : zefra_value::is_truthy(c);
                // One body serves both jumps: the branch is taken when the truth of the popped
                // value matches the kind of jump.
                if (truthy == (op == bc::OpJumpTruthy)) pc = code + (static_cast<int64_t>(t) - 1);
                NEXT();
            }
            case bc::OpSetGlobal: L_OpSetGlobal: {
                uint32_t g = U16();
                NEED(1);
                globals[g] = POP();
                FAST_NEXT();
            }
            case bc::OpGetGlobal: L_OpGetGlobal: {
                uint32_t g = U16();
                // Unset marks a global that was not assigned yet and is distinct from null, which
                // is an ordinary value and is pushed like any other.
                if (globals[g].tag == Tag::Unset) {
                    std::string name = g < sh.global_names.size() && !sh.global_names[g].empty() ? sh.global_names[g] : "<global>";
                    THROW("undefined variable: " + name);
                }
                PUSH(globals[g]);
                FAST_NEXT();
            }
            case bc::OpSetLocal: L_OpSetLocal: {
                uint8_t s = U8();
                NEED(1);
                st[base + s] = POP();
                FAST_NEXT();
            }
            // Pushes the slot as it is, without looking inside a cell; OpGetLocalBox is the form
            // for captured locals.
            case bc::OpGetLocal: L_OpGetLocal: {
                uint8_t s = U8();
                PUSH(st[base + s]);
                FAST_NEXT();
            }
            case bc::OpGetBuiltin: L_OpGetBuiltin: {
                uint8_t b = U8();
                PUSH(VmValue::builtin_fn(b));
                FAST_NEXT();
            }
            // Takes the n topmost values as captures in the order they were pushed: with n = 2 and
            // sp 9, slot 7 becomes free[0] and slot 8 free[1]. Captured variables arrive as cells,
            // pushed by OpGetLocalCell or OpGetFreeCell.
            case bc::OpClosure: L_OpClosure: {
                uint32_t k = U16();
                uint8_t n = U8();
                if (consts[k].tag != Tag::CompiledFunction) FATAL("not a function constant at " + std::to_string(k));
                NEED(n);
                std::vector<VmValue> free;
                free.reserve(n);
                for (uint32_t i = sp - n; i < sp; ++i) free.push_back(std::move(st[i]));
                sp -= n;
                PUSH(make_closure(consts[k], std::move(free)));
                NEXT();
            }
            // The plain form reads the variable's value. The Cell form pushes the cell itself, so
            // that a closure created inside this one shares the variable instead of getting a copy
            // of its present value.
            case bc::OpGetFree: L_OpGetFree:
            case bc::OpGetFreeCell: L_OpGetFreeCell: {
                uint8_t i = U8();
                if (i >= cl->free.size()) FATAL("captured index " + std::to_string(i) + " out of range");
                if (op == bc::OpGetFree)
                    PUSH(through_cell(cl->free[i]));
                else
                    PUSH(cl->free[i]);
                NEXT();
            }
            case bc::OpSetFree: L_OpSetFree: {
                uint8_t i = U8();
                if (i >= cl->free.size()) FATAL("captured index " + std::to_string(i) + " out of range");
                NEED(1);
                store_through_cell(cl->free[i], POP());
                NEXT();
            }
            case bc::OpCurrentClosure: L_OpCurrentClosure: PUSH(VmValue::object(Tag::Function, fr->closure)); NEXT();
            case bc::OpList: L_OpList: {
                uint32_t n = U16();
                NEED(n);
                // The memory is charged before the vector is allocated, so a list over the limit
                // is refused before it takes up space.
                if (!charge(n * kValueBytes)) FATAL(budget.reason);
                std::vector<VmValue> items;
                items.reserve(n);
                for (uint32_t i = sp - n; i < sp; ++i) items.push_back(std::move(st[i]));
                sp -= n;
                PUSH(make_list(std::move(items)));
                NEXT();
            }
            case bc::OpDict: L_OpDict: {
                // n counts stack values, not entries: 4 means two key-value pairs, each with the
                // key below its value.
                uint32_t n = U16();
                NEED(n);
                std::vector<VmValue> items;
                items.reserve(n);
                for (uint32_t i = sp - n; i < sp; ++i) items.push_back(std::move(st[i]));
                sp -= n;
                VmValue d = make_dict();
                // Pairs are inserted in source order. A key of an unhashable type throws; the
                // operands have already left the stack by then and are released with items.
                for (uint32_t i = 0; i + 1 < n; i += 2) {
                    auto key = zefra_value::dict_key(items[i]);
                    if (!key) THROW("not a hashable dict key: " + zefra_value::type_name(items[i]));
                    dict_of(d).insert(std::move(*key), items[i], items[i + 1]);
                }
                PUSH(std::move(d));
                NEXT();
            }
            // Handles hits in lists and dicts directly and leaves the rest to zefra_ops::index:
            // other types, missing keys and positions out of range. The LL form reads two locals
            // and pushes the result, while the plain form replaces its two operands.
            case bc::OpIndex: L_OpIndex:
            case bc::OpIndexLL: L_OpIndexLL: {
                const VmValue* c;
                const VmValue* i;
                if (op == bc::OpIndex) {
                    NEED(2);
                    c = &st[sp - 2];
                    i = &st[sp - 1];
                } else {
                    uint8_t a = U8(), b = U8();
                    c = &through_cell(st[base + a]);
                    i = &through_cell(st[base + b]);
                }
                VmValue r;
                bool done = false;
                if (c->tag == Tag::List && i->tag == Tag::Integer) {
                    auto& items = list_of(*c);
                    // A negative position counts from the end. In a list of 3, -1 becomes 2, while
                    // -4 becomes -1, fails the range check and goes to the general path.
                    int64_t k = i->u.i < 0 ? i->u.i + static_cast<int64_t>(items.size()) : i->u.i;
                    if (k >= 0 && static_cast<uint64_t>(k) < items.size()) {
                        r = items[static_cast<size_t>(k)];
                        done = true;
                    }
                } else if (c->tag == Tag::Dict) {
                    if (auto key = zefra_value::dict_key(*i)) {
                        if (const Dict::Entry* e = dict_of(*c).find(*key)) {
                            r = e->value;
                            done = true;
                        }
                    }
                }
                if (!done) {
                    auto x = zefra_ops::index(*c, *i);
                    if (!x) ATTACH(std::move(x.error()));
                    r = std::move(*x);
                }
                if (op == bc::OpIndex) {
                    st[--sp].drop();
                    // r holds its own value by now; overwriting this slot may drop the last
                    // reference to the container the element came from.
                    st[sp - 1] = std::move(r);
                } else {
                    PUSH(std::move(r));
                }
                NEXT();
            }
            case bc::OpSlice: L_OpSlice: {
                NEED(4);
                auto r = zefra_ops::slice(st[sp - 4], st[sp - 3], st[sp - 2], st[sp - 1]);
                if (!r) ATTACH(std::move(r.error()));
                // Of the four operands the upper three are dropped and the lowest slot takes the
                // result.
                for (int k = 0; k < 3; ++k) st[--sp].drop();
                st[sp - 1] = std::move(*r);
                NEXT();
            }
            // Stores v under index i of container c. An assignment is an expression here, so the
            // three operands are replaced by the assigned value.
            case bc::OpSetIndex: L_OpSetIndex: {
                NEED(3);
                VmValue& c = st[sp - 3];
                VmValue& i = st[sp - 2];
                VmValue& v = st[sp - 1];
                bool done = false;
                if (c.tag == Tag::List && i.tag == Tag::Integer) {
                    auto& items = list_of(c);
                    int64_t k = i.u.i < 0 ? i.u.i + static_cast<int64_t>(items.size()) : i.u.i;
                    if (k >= 0 && static_cast<uint64_t>(k) < items.size()) {
                        items[static_cast<size_t>(k)] = v;
                        done = true;
                    }
                }
                if (!done) {
                    auto r = zefra_ops::set_index(c, i, v);
                    if (!r) ATTACH(std::move(r.error()));
                }
                // Order matters: the value is moved out first, then the index is dropped, then the
                // value replaces the container, which may be freed by that.
                VmValue keep = POP();
                st[--sp].drop();
                st[sp - 1] = std::move(keep);
                NEXT();
            }
            // The callee lies below its n arguments, at sp - n - 1. A script function gets a new
            // frame in this loop, a builtin runs at once, and a struct creates an instance and
            // runs its init if it has one.
            case bc::OpCall: L_OpCall: {
                uint8_t n = U8();
                NEED(n + 1);
                VmValue& callee = st[sp - n - 1];
                if (callee.tag == Tag::Function) {
                    auto* c = callee.as<ClosureObj>();
                    const FunctionProto& p = c->fn->proto;
                    if (p.is_async) THROW("async function " + p.name + " is not supported in a stored procedure");
                    if (p.arity != n)
                        THROW("wrong number of arguments to " + p.name + ": want=" + std::to_string(p.arity) +
                              ", got=" + std::to_string(n));
                    // The arguments become the first locals where they lie, without copying. With
                    // sp 10, n = 2 and 5 slots, the callee is at 7, the new base is 8, and sp and
                    // floor both become 13.
                    uint32_t nb = sp - n;
                    // Both limits are tested before anything changes, so runaway recursion raises
                    // an error that the script can catch.
                    if (vm.frames.size() >= kMaxFrames || nb + p.num_slots > kStackSlots) THROW("stack overflow");
                    // Stores the caller's ip, which is where execution goes on after the return;
                    // it must happen before push_frame, which may move the frames.
                    SAVE();
                    push_frame(vm, callee, nb, VmValue::unset());
                    vm.sp = nb + static_cast<uint32_t>(p.num_slots);
                    RELOAD();
                    FAST_NEXT();
                }
                if (callee.tag == Tag::Builtin) {
                    uint32_t b = callee.u.builtin;
                    std::vector<VmValue> args;
                    args.reserve(n);
                    for (uint32_t i = sp - n; i < sp; ++i) args.push_back(std::move(st[i]));
                    sp -= n;
                    // Callee and arguments are taken off the stack before the call, so the saved
                    // sp matches what the call leaves behind. callee refers to the dropped slot,
                    // which is why the builtin's number was read beforehand.
                    st[--sp].drop();
                    SAVE();
                    auto r = zefra_builtins::call_builtin(vm, b, args);
                    if (!r) THROW(std::move(r.error().message));
                    PUSH(std::move(*r));
                    NEXT();
                }
                if (callee.tag == Tag::Struct) {
                    // callee is a reference into the stack and the shift below overwrites that
                    // area, so the struct is held by a copy of its own.
                    VmValue sv = callee;
                    auto* s = sv.as<StructObj>();
                    auto [init, owner] = find_method(s, "init");
                    (void)owner;
                    if (!init) {
                        if (n > 0) THROW("wrong number of arguments to " + s->name + ": want=0, got=" + std::to_string(n));
                        // Without an init there is no frame to wait for, so a record is frozen
                        // from the start.
                        st[sp - 1] = new_instance(sv, s->is_record);
                        NEXT();
                    }
                    if (init->tag != Tag::Function) FATAL("init is not a closure");
                    const FunctionProto& p = init->as<ClosureObj>()->fn->proto;
                    if (p.arity != static_cast<size_t>(n) + 1)
                        THROW("wrong number of arguments to " + s->name + ": want=" + std::to_string(static_cast<int64_t>(p.arity) - 1) +
                              ", got=" + std::to_string(n));
                    if (vm.frames.size() >= kMaxFrames || sp >= kStackSlots - 1) THROW("stack overflow");
                    uint32_t nb = sp - n;
                    if (nb + p.num_slots > kStackSlots) THROW("stack overflow");
                    // Makes room for the instance under the arguments. Moving from the top down
                    // keeps an argument from overwriting one not yet moved. With sp 10 and n = 2,
                    // slots 8 and 9 move to 9 and 10, and the instance goes into 8.
                    for (uint32_t i = sp; i > nb; --i) st[i] = std::move(st[i - 1]);
                    VmValue inst = new_instance(sv, false);
                    st[nb] = inst;
                    ++sp;
                    VmValue initv = *init;
                    SAVE();
                    // The frame keeps its own reference to the instance, so the call yields it
                    // even if init assigns something else to its first local.
                    push_frame(vm, initv, nb, std::move(inst));
                    vm.sp = nb + static_cast<uint32_t>(p.num_slots);
                    RELOAD();
                    NEXT();
                }
                THROW("not a function: " + zefra_value::type_name(callee));
            }
            case bc::OpReturnValue: L_OpReturnValue:
            case bc::OpReturn: L_OpReturn: {
                VmValue result;
                if (op == bc::OpReturnValue) {
                    NEED(1);
                    result = POP();
                }
                // The outermost frame has no caller to return to; it has to end with OpHalt, as
                // the trampolines do.
                if (vm.frames.size() <= 1) FATAL("return from the outermost frame");
                Frame f = std::move(vm.frames.back());
                // Handlers opened in the returning frame must go with it. Their frame_count
                // includes that frame, so it is larger than the new number of frames; a handler
                // left behind would later resume in code that has already returned.
                vm.frames.pop_back();
                while (!vm.handlers.empty() && vm.handlers.back().frame_count > vm.frames.size()) vm.handlers.pop_back();
                // Clears the locals, leftover operands and the slot below base, which holds the
                // callee or receiver. The result then goes into that slot, so the caller sees the
                // whole call replaced by one value.
                for (uint32_t i = f.base - 1; i < sp; ++i) st[i].drop();
                sp = f.base - 1;
                // For a constructor call the instance takes the place of whatever init returned.
                // From here on it counts as initialized, and a record accepts no more direct field
                // writes.
                if (f.constructed.tag != Tag::Unset) {
                    result = std::move(f.constructed);
                    if (result.tag == Tag::Instance) {
                        auto* in = result.as<InstanceObj>();
                        in->initialized = true;
                        if (in->def()->is_record) in->frozen = true;
                    }
                }
                // RELOAD takes sp from vm, so the lowered value has to be stored first.
                vm.sp = sp;
                fr = &vm.frames.back();
                RELOAD();
                PUSH(std::move(result));
                NEXT();
            }
            // Resolves the method by the kind of receiver. Struct methods run in a new frame with
            // the receiver as first local, while record "with", list "push" and methods of other
            // values finish right here.
            case bc::OpMethodCall: L_OpMethodCall:
            case bc::OpSuperCall: L_OpSuperCall: {
                uint32_t k = U16();
                uint8_t n = U8();
                if (consts[k].tag != Tag::String) FATAL("method name constant is not a string");
                const std::string& name = str_of(consts[k]);
                NEED(n + 1);
                VmValue& recv = st[sp - n - 1];
                const VmValue* method = nullptr;
                std::string owner_name;
                VmValue self;
                if (op == bc::OpSuperCall) {
                    if (recv.tag != Tag::Struct) THROW("super target is not a struct");
                    // The slot count is tested first, because a function without slots has no
                    // first local to look at.
                    if (cl->fn->proto.num_slots == 0 || through_cell(st[base]).tag != Tag::Instance)
                        THROW("super is only valid inside a struct method");
                    const VmValue& local0 = through_cell(st[base]);
                    // The search starts at the struct on the stack and not at the struct of the
                    // instance, so an overriding method can reach the one it hides. The instance
                    // itself comes from the current frame's first local.
                    auto* t = recv.as<StructObj>();
                    method = find_method(t, name).first;
                    if (!method) THROW(t->name + " has no method '" + name + "' to call via super");
                    owner_name = t->name;
                    self = local0;
                } else if (recv.tag == Tag::Instance) {
                    auto* in = recv.as<InstanceObj>();
                    auto* s = in->def();
                    method = find_method(s, name).first;
                    // This built-in applies when the struct and its parents define no method
                    // called "with", so a script can supply its own.
                    if (!method && s->is_record && name == "with") {
                        std::vector<VmValue> args;
                        for (uint32_t i = sp - n; i < sp; ++i) args.push_back(std::move(st[i]));
                        sp -= n;
                        auto r = zefra_ops::with_fields(recv, args);
                        if (!r) ATTACH(std::move(r.error()));
                        st[sp - 1] = std::move(*r);
                        NEXT();
                    }
                    if (!method) THROW(s->name + " has no method '" + name + "'");
                    owner_name = s->name;
                    self = recv;
                } else if (recv.tag == Tag::List && n == 1 && name == "push") {
                    // A shortcut for the common append, skipping the argument vector and the
                    // method lookup. The growth is charged before the value is added.
                    if (!charge_push(list_of(recv))) FATAL(budget.reason);
                    list_of(recv).push_back(POP());
                    // The call's value is null; it replaces the list in its slot.
                    st[sp - 1] = VmValue();
                    NEXT();
                } else {
                    // recv refers to a stack slot that is dropped before the call, so the receiver
                    // is held by a copy for as long as the native method runs.
                    VmValue receiver = recv;
                    std::vector<VmValue> args;
                    args.reserve(n);
                    for (uint32_t i = sp - n; i < sp; ++i) args.push_back(std::move(st[i]));
                    sp -= n;
                    st[--sp].drop();
                    SAVE();
                    NativeResult r;
                    if (receiver.tag == Tag::Native) {
                        auto x = receiver.as<NativeObj>()->call_method(vm, name, args);
                        if (x)
                            r = std::move(*x);
                        else
                            r = std::unexpected(VmError::thrown(std::move(x.error())));
                    } else {
                        r = zefra_methods::call_method(vm, receiver, name, args);
                    }
                    if (!r) ATTACH_ERR(std::move(r.error()));
                    PUSH(std::move(*r));
                    NEXT();
                }
                if (method->tag != Tag::Function) FATAL("method is not a closure");
                VmValue mv = *method;
                const FunctionProto& p = mv.as<ClosureObj>()->fn->proto;
                // The arity includes the receiver, so the message subtracts one: a method of arity
                // 3 called with one argument reports want=2, got=1.
                if (p.arity != static_cast<size_t>(n) + 1)
                    THROW("wrong number of arguments to " + owner_name + "." + name + ": want=" +
                          std::to_string(static_cast<int64_t>(p.arity) - 1) + ", got=" + std::to_string(n));
                if (vm.frames.size() >= kMaxFrames || sp >= kStackSlots - 1) THROW("stack overflow");
                uint32_t nb = sp - n;
                if (nb + p.num_slots > kStackSlots) THROW("stack overflow");
                // The receiver stays in its old slot below the new base and is also put in as the
                // first local, so the frame has the same shape as any other call and OpReturn can
                // clear it alike.
                for (uint32_t i = sp; i > nb; --i) st[i] = std::move(st[i - 1]);
                st[nb] = std::move(self);
                ++sp;
                SAVE();
                push_frame(vm, mv, nb, VmValue::unset());
                vm.sp = nb + static_cast<uint32_t>(p.num_slots);
                RELOAD();
                NEXT();
            }
            case bc::OpIterNew: L_OpIterNew: {
                NEED(1);
                VmValue v = POP();
                auto* it = new IteratorObj();
                VmValue iv = VmValue::object(Tag::Iterator, it);
                // A range is not expanded: its elements are computed one at a time, so a loop over
                // a huge range needs no memory for them.
                if (v.tag == Tag::Range) {
                    auto* r = v.as<RangeObj>();
                    it->is_range = true;
                    it->start = r->start;
                    it->step = r->step;
                    it->count = zefra_value::range_length(r->start, r->end, r->step);
                } else {
                    SAVE();
                    // For other types the values are collected once here, so changing the length
                    // of the source inside the loop doesn't change the number of rounds.
                    auto items = zefra_ops::iter_values(v);
                    if (!items) ATTACH(std::move(items.error()));
                    it->items = std::move(*items);
                    it->count = it->items.size();
                }
                PUSH(std::move(iv));
                NEXT();
            }
            // While elements remain, the iterator stays on the stack with the next element pushed
            // above it. When it is used up, nothing is pushed and control goes to t with the
            // iterator still on top.
            case bc::OpIterNext: L_OpIterNext: {
                uint32_t t = U16();
                NEED(1);
                if (st[sp - 1].tag != Tag::Iterator) FATAL("IterNext without an iterator on top");
                auto* it = st[sp - 1].as<IteratorObj>();
                if (it->pos < it->count) {
                    // Start 10, step -3 and pos 2 give 4. The calculation is unsigned so that the
                    // product and sum wrap instead of overflowing a signed type.
                    VmValue x = it->is_range ? VmValue::integer(static_cast<int64_t>(static_cast<uint64_t>(it->start) +
                                                                                    it->pos * static_cast<uint64_t>(it->step)))
                                             : it->items[it->pos];
                    ++it->pos;
                    PUSH(std::move(x));
                } else {
                    pc = code + (static_cast<int64_t>(t) - 1);
                }
                FAST_NEXT();
            }
            case bc::OpTryBegin: L_OpTryBegin:
            case bc::OpFinallyBegin: L_OpFinallyBegin: {
                uint32_t t = U16();
                // Records what run() needs to return to this point: the number of frames including
                // the current one, and the stack height, down to which operands are dropped on an
                // error.
                vm.handlers.push_back(Handler{t, static_cast<uint32_t>(vm.frames.size()), sp, op == bc::OpFinallyBegin});
                NEXT();
            }
            case bc::OpTryEnd: L_OpTryEnd:
                // Leaves the protected region normally by removing the innermost handler, whether
                // it is a catch or a finally.
                if (!vm.handlers.empty()) vm.handlers.pop_back();
                NEXT();
            case bc::OpThrow: L_OpThrow: {
                NEED(1);
                VmValue v = POP();
                SAVE();
                VmError e = runtime_error(vm, uncaught_text(v));
                // The thrown value replaces the text set by runtime_error, so a catch block gets
                // the original object, while the text serves when nothing catches it.
                e.value = std::move(v);
                return std::unexpected(std::move(e));
            }
            // The operands lie in this order from the bottom: the parent if there is one, then
            // name and value of the constants, then the member closures.
            case bc::OpStruct: L_OpStruct: {
                uint32_t k = U16();
                uint8_t m = U8(), pairs = U8(), has_parent = U8(), record = U8();
                if (consts[k].tag != Tag::String) FATAL("struct name constant is not a string");
                // With 2 members, 1 constant pair and a parent the total is 2 + 2 + 1 = 5. For sp
                // 12 that puts the parent at 7, the pair at 8 and 9, and the members at 10 and 11.
                uint32_t total = m + 2u * pairs + (has_parent == 1 ? 1u : 0u);
                NEED(total);
                auto* s = new StructObj();
                VmValue sv = VmValue::object(Tag::Struct, s);
                s->name = str_of(consts[k]);
                s->is_record = record == 1;
                uint32_t p = sp - total;
                if (has_parent == 1) {
                    if (st[p].tag != Tag::Struct) FATAL("struct parent is not a struct");
                }
                uint32_t pairs_at = p + (has_parent == 1 ? 1 : 0);
                uint32_t members_at = pairs_at + 2u * pairs;
                for (uint32_t i = 0; i < m; ++i) {
                    VmValue& f = st[members_at + i];
                    if (f.tag != Tag::Function) FATAL("struct member is not a closure");
                    const FunctionProto& fp = f.as<ClosureObj>()->fn->proto;
                    // The member's kind picks the table, and a kind other than these three counts
                    // as a plain method. Tables are separate, so a property and its setter can
                    // have the same name.
                    NameTable& t = fp.kind == "static" ? s->statics
                                   : fp.kind == "setter" ? s->setters
                                   : fp.kind == "property" ? s->properties
                                                           : s->methods;
                    t.set(fp.name, f);
                }
                for (uint32_t i = 0; i < pairs; ++i) {
                    VmValue& nm = st[pairs_at + 2 * i];
                    if (nm.tag != Tag::String) FATAL("struct const name is not a string");
                    s->static_fields.set(str_of(nm), st[pairs_at + 2 * i + 1]);
                }
                if (has_parent == 1) s->parent = st[p];
                // The struct took copies of the operands, so the originals can all be dropped
                // before the finished struct is pushed.
                for (uint32_t i = p; i < sp; ++i) st[i].drop();
                sp = p;
                PUSH(std::move(sv));
                NEXT();
            }
            // A field of an instance that holds a value is answered here and so wins over anything
            // else of that name. Other receivers, missing fields and unset ones go to
            // get_property.
            case bc::OpGetProperty: L_OpGetProperty:
            case bc::OpGetLocalProp: L_OpGetLocalProp: {
                VmValue obj;
                uint32_t k;
                if (op == bc::OpGetProperty) {
                    k = U16();
                    NEED(1);
                    obj = POP();
                } else {
                    uint8_t s = U8();
                    k = U16();
                    obj = through_cell(st[base + s]);
                }
                if (consts[k].tag != Tag::String) FATAL("property name constant is not a string");
                const std::string& name = str_of(consts[k]);
                if (obj.tag == Tag::Instance) {
                    VmValue* f = obj.as<InstanceObj>()->field(name);
                    if (f && f->tag != Tag::Unset) {
                        PUSH(*f);
                        NEXT();
                    }
                }
                // get_property receives vm, so ip and sp are written back first.
                SAVE();
                auto r = zefra_methods::get_property(vm, obj, name);
                if (!r) ATTACH_ERR(std::move(r.error()));
                PUSH(std::move(*r));
                NEXT();
            }
            // Writes a field directly in the simple cases and leaves the others to set_property:
            // other receivers, setters, frozen instances and unknown names after initialization.
            // The assigned value is pushed as the result.
            case bc::OpSetProperty: L_OpSetProperty:
            case bc::OpSetLocalProp: L_OpSetLocalProp: {
                VmValue obj, v;
                uint32_t k;
                if (op == bc::OpSetProperty) {
                    k = U16();
                    NEED(2);
                    v = POP();
                    obj = POP();
                } else {
                    uint8_t s = U8();
                    k = U16();
                    NEED(1);
                    v = POP();
                    obj = through_cell(st[base + s]);
                }
                if (consts[k].tag != Tag::String) FATAL("property name constant is not a string");
                const std::string& name = str_of(consts[k]);
                bool done = false;
                if (obj.tag == Tag::Instance) {
                    auto* in = obj.as<InstanceObj>();
                    bool has_setter = false;
                    // The whole parent chain is searched before any field is written, so an
                    // inherited setter is not bypassed by a field of the same name.
                    for (StructObj* s = in->def(); s; s = s->parent.tag == Tag::Struct ? s->parent.as<StructObj>() : nullptr)
                        if (s->setters.find(name)) {
                            has_setter = true;
                            break;
                        }
                    if (!has_setter && !in->frozen) {
                        VmValue* f = in->field(name);
                        if (f) {
                            *f = v;
                            done = true;
                        } else if (!in->initialized) {
                            // New fields can be added until initialized is set, which happens when
                            // init returns. The memory is charged first, with the length of the
                            // name included.
                            if (!charge(kValueBytes + name.size() + 32)) FATAL(budget.reason);
                            in->fields.emplace_back(name, v);
                            done = true;
                        }
                    }
                }
                if (!done) {
                    SAVE();
                    auto r = zefra_methods::set_property(vm, obj, name, v);
                    if (!r) ATTACH_ERR(std::move(r.error()));
                }
                PUSH(std::move(v));
                NEXT();
            }
            case bc::OpEndFinally: L_OpEndFinally: {
                NEED(1);
                VmValue v = POP();
                // After an error the stack top is the token pushed by run(), and the error goes on
                // its way. Any other value means the block was entered normally; it is discarded
                // and execution continues.
                if (v.tag == Tag::Rethrow) {
                    SAVE();
                    auto* t = v.as<RethrowObj>();
                    // The message has its line prefix from the first throw, so it is raised again
                    // as it is.
                    VmError e = VmError::thrown(t->message);
                    e.value = t->value;
                    return std::unexpected(std::move(e));
                }
                NEXT();
            }
            case bc::OpImport: L_OpImport:
            case bc::OpAwait: L_OpAwait:
            case bc::OpFromImport: L_OpFromImport: THROW(std::string(bc::opcode_name(op)) + " is not allowed");
            case bc::OpHalt: L_OpHalt:
                // Leaves sp in vm, where call_closure looks for the result.
                SAVE();
                return {};
            case bc::OpStr: L_OpStr: {
                NEED(1);
                st[sp - 1] = make_string(zefra_value::display(st[sp - 1]));
                NEXT();
            }
            case bc::OpDestructure: L_OpDestructure: {
                uint8_t n = U8();
                NEED(1);
                VmValue v = POP();
                // A range is counted before it is expanded, so unpacking a range of a million
                // numbers into 2 names fails without building them.
                if (v.tag == Tag::Range) {
                    auto* r = v.as<RangeObj>();
                    uint64_t c = zefra_value::range_length(r->start, r->end, r->step);
                    if (c != n) THROW("cannot destructure " + std::to_string(c) + " values into " + std::to_string(n) + " names");
                }
                auto items = zefra_ops::iter_values(v);
                if (!items) ATTACH(std::move(items.error()));
                if (items->size() != n)
                    THROW("cannot destructure " + std::to_string(items->size()) + " values into " + std::to_string(n) + " names");
                // Pushed in order, so the last value ends on top and is the first to be stored.
                for (auto& x : *items) PUSH(std::move(x));
                NEXT();
            }
            // Reads a captured local through its cell. push_frame puts cells into the captured
            // slots, so anything else here is broken bytecode and fatal.
            case bc::OpGetLocalBox: L_OpGetLocalBox: {
                uint8_t s = U8();
                if (st[base + s].tag != Tag::Cell) FATAL("GetLocalBox on a non-cell slot");
                PUSH(st[base + s].as<CellObj>()->v);
                NEXT();
            }
            case bc::OpSetLocalBox: L_OpSetLocalBox: {
                uint8_t s = U8();
                if (st[base + s].tag != Tag::Cell) FATAL("SetLocalBox on a non-cell slot");
                NEED(1);
                st[base + s].as<CellObj>()->v = POP();
                NEXT();
            }
            // Pushes the cell and not its content, for OpClosure to capture; function and closure
            // then work on the same variable.
            case bc::OpGetLocalCell: L_OpGetLocalCell: {
                uint8_t s = U8();
                PUSH(st[base + s]);
                NEXT();
            }
            // Combines loading a local, loading a constant, the operation and the push into one
            // dispatch. The Box form requires a cell and uses the value inside it.
            case bc::OpLocalConstBin: L_OpLocalConstBin:
            case bc::OpLocalBoxConstBin: L_OpLocalBoxConstBin: {
                uint8_t s = U8();
                uint32_t k = U16();
                uint8_t o = U8();
                const VmValue* a = &st[base + s];
                if (op == bc::OpLocalBoxConstBin) {
                    if (a->tag != Tag::Cell) FATAL("LocalBoxConstBin on a non-cell slot");
                    a = &a->as<CellObj>()->v;
                }
                VmValue r;
                if (auto e = binop(o, *a, consts[k], r); !e) ATTACH(std::move(e.error()));
                PUSH(std::move(r));
                NEXT();
            }
            case bc::OpLocalLocalBin: L_OpLocalLocalBin: {
                uint8_t a = U8(), b = U8(), o = U8();
                VmValue r;
                if (auto e = binop(o, through_cell(st[base + a]), through_cell(st[base + b]), r); !e) ATTACH(std::move(e.error()));
                PUSH(std::move(r));
                NEXT();
            }
            // Compares and branches in one instruction, jumping when the condition is false. The
            // LL form takes two locals, the LC form a local and a constant; the operand stack is
            // not used.
            case bc::OpJumpNotLL: L_OpJumpNotLL:
            case bc::OpJumpNotLC: L_OpJumpNotLC: {
                const VmValue* a;
                const VmValue* b;
                uint8_t o;
                uint32_t t;
                if (op == bc::OpJumpNotLL) {
                    uint8_t x = U8(), y = U8();
                    o = U8();
                    t = U16();
                    a = &through_cell(st[base + x]);
                    b = &through_cell(st[base + y]);
                } else {
                    uint8_t x = U8();
                    uint32_t k = U16();
                    o = U8();
                    t = U16();
                    a = &through_cell(st[base + x]);
                    b = &consts[k];
                }
                bool truthy;
                // Operators from 5 up are comparisons, which two integers can settle without
                // creating a value. Others give a result whose truth is tested below; r ends with
                // its block, so the direct jump at the end is allowed.
                if (a->tag == Tag::Integer && b->tag == Tag::Integer && o >= 5) {
                    int64_t x = a->u.i, y = b->u.i;
                    switch (o) {
                        case 5: truthy = x == y; break;
                        case 6: truthy = x != y; break;
                        case 7: truthy = x < y; break;
                        case 8: truthy = x > y; break;
                        case 9: truthy = x <= y; break;
                        default: truthy = x >= y; break;
                    }
                } else {
                    VmValue r;
                    if (auto e = binop(o, *a, *b, r); !e) ATTACH(std::move(e.error()));
                    truthy = zefra_value::is_truthy(r);
                }
                if (!truthy) pc = code + (static_cast<int64_t>(t) - 1);
                FAST_NEXT();
            }
            // Stores a op b into local d without touching the operand stack. d may be the same
            // slot as a or b, as in x = x + y.
            case bc::OpLLBinStore: L_OpLLBinStore: {
                uint8_t d = U8(), a = U8(), b = U8(), o = U8();
                const VmValue& x = through_cell(st[base + a]);
                const VmValue& y = through_cell(st[base + b]);
                VmValue& dst = st[base + d];
                if (x.tag == Tag::Integer && y.tag == Tag::Integer && dst.tag != Tag::Cell && int_fast(o, x.u.i, y.u.i, dst)) FAST_NEXT();
                if (dst.tag != Tag::Cell) {
                    // Passing the slot itself as the target lets decimal_fast reuse the decimal
                    // stored there, so a running total need not allocate on each round.
                    if (auto e = binop(o, x, y, dst); !e) ATTACH(std::move(e.error()));
                    NEXT();
                }
                // The target is a captured variable here, so the result goes into its cell, where
                // closures sharing it can see it.
                VmValue r;
                if (auto e = binop(o, x, y, r); !e) ATTACH(std::move(e.error()));
                store_through_cell(dst, std::move(r));
                NEXT();
            }
            // The same as the two-local form with a constant as right operand. No destructible
            // local is in scope at either early exit, so both may use the direct jump.
            case bc::OpLCBinStore: L_OpLCBinStore: {
                uint8_t d = U8(), a = U8();
                uint32_t k = U16();
                uint8_t o = U8();
                const VmValue& x = through_cell(st[base + a]);
                const VmValue& y = consts[k];
                VmValue& dst = st[base + d];
                if (x.tag == Tag::Integer && y.tag == Tag::Integer && dst.tag != Tag::Cell && int_fast(o, x.u.i, y.u.i, dst)) FAST_NEXT();
                if (dst.tag != Tag::Cell) {
                    if (auto e = binop(o, x, y, dst); !e) ATTACH(std::move(e.error()));
                    FAST_NEXT();
                }
                VmValue r;
                if (auto e = binop(o, x, y, r); !e) ATTACH(std::move(e.error()));
                store_through_cell(dst, std::move(r));
                NEXT();
            }
            // The Rev form puts the constant on the left, which matters for operators that don't
            // commute: with 5 on the stack and the constant 1, subtraction gives 4 in one form and
            // -4 in the other.
            case bc::OpConstBin: L_OpConstBin:
            case bc::OpConstBinRev: L_OpConstBinRev: {
                uint32_t k = U16();
                uint8_t o = U8();
                NEED(1);
                VmValue& x = st[sp - 1];
                VmValue r;
                std::expected<void, std::string> e =
                    op == bc::OpConstBin ? binop(o, x, consts[k], r) : binop(o, consts[k], x, r);
                if (!e) ATTACH(std::move(e.error()));
                x = std::move(r);
                NEXT();
            }
            // Consumes both operands and pushes nothing; the result goes to the local, through its
            // cell if it has one.
            case bc::OpBinStoreL: L_OpBinStoreL: {
                uint8_t s = U8(), o = U8();
                NEED(2);
                VmValue r;
                if (auto e = binop(o, st[sp - 2], st[sp - 1], r); !e) ATTACH(std::move(e.error()));
                st[--sp].drop();
                st[--sp].drop();
                store_through_cell(st[base + s], std::move(r));
                NEXT();
            }
            // Reached for opcodes without a body and for the padding behind the code. The offset
            // tells the two apart: with a code_size of 3, running off the end stops at offset 3.
            default: L_default:
                if (static_cast<size_t>(pc - code) >= cl->fn->code_size) FATAL("code ran off the end at " + std::to_string(pc - code));
                FATAL("unhandled opcode " + std::to_string(op));
        }
    }
}

#undef SAVE
#undef RELOAD
#undef THROW
#undef ATTACH
#undef ATTACH_ERR
#undef FATAL
#undef NEED
#undef PUSH
#undef U8
#undef U16
#undef POP
#undef NEXT
#undef FAST_NEXT

// The cases follow the order of alternatives in the variant: integer, float, string, function.
// Reordering them there means changing this switch.
VmValue constant_value(const bc::PortableConstant& k) {
    switch (k.value.index()) {
        case 0: return VmValue::integer(std::get<0>(k.value));
        case 1: return VmValue::floating(std::get<1>(k.value));
        case 2: return make_string(std::get<2>(k.value));
        default: return make_compiled(std::get<3>(k.value));
    }
}

}  // namespace

// Does nothing without a heap, so a repeated call has no effect. The value belongs to the heap and
// is dropped first; the sweep with nothing to keep then frees the remaining objects, cycles
// included, before the heap itself goes.
void RunOutput::release() {
    if (!heap_) return;
    value.drop();
    heap_->sweep({});
    heap_.reset();
}

// Validates the module, runs its top-level code, which fills the globals, then calls the entry
// function found among them with args. Both stages draw on one instruction budget. On success the
// output owns the heap that its value lives in.
std::expected<RunOutput, std::string> run_function(const bc::PortableModule& module, std::vector<VmValue> args, RunLimits limits) {
    if (auto ok = bc::validate_module(module); !ok) return std::unexpected(ok.error());
    auto sh = std::make_unique<RunShared>();
    sh->budget.remaining = limits.instructions;
    auto heap = std::make_unique<Heap>(limits.memory);
    heap->stop_counter = &sh->budget.remaining;
    heap->stop_reason = &sh->budget.reason;
    std::expected<RunOutput, std::string> result = std::unexpected(std::string());
    {
        HeapScope scope(heap.get());
        for (const auto& k : module.constants) sh->constants.push_back(constant_value(k));
        // All slots exist from the start, since the loop keeps a raw pointer to them; Unset lets
        // OpGetGlobal report variables used before assignment.
        sh->globals.assign(kGlobalSlots, VmValue::unset());
        sh->global_names = module.global_names;
        FunctionProto top;
        top.code = module.code;
        top.lines = module.lines;
        VmValue top_closure = make_closure(make_compiled(std::move(top)), {});
        // Wrapped in a lambda so that each early return still passes through the cleanup below.
        // Both interpreters are destroyed by the time it returns, which matters because their
        // destructors hand the stacks to sh.
        auto outcome = [&]() -> std::expected<RunOutput, std::string> {
            {
                // This interpreter ends with its block, so the one created for the entry call can
                // reuse its stack.
                Vm vm(sh.get());
                vm.frames.push_back(Frame{VmValue::unset(), top_closure.as<ClosureObj>(), -1, 0});
                if (auto r = run(vm); !r) return std::unexpected(std::move(r.error().message));
            }
            const VmValue* entry = nullptr;
            for (size_t i = 0; i < module.global_names.size() && i < kGlobalSlots; ++i)
                if (module.global_names[i] == kEntryName) {
                    entry = &sh->globals[i];
                    break;
                }
            if (!entry || entry->tag == Tag::Unset)
                return std::unexpected(std::string("procedure has no function '") + kEntryName + "'");
            if (entry->tag != Tag::Function) return std::unexpected(std::string("'") + kEntryName + "' is not a function");
            // A copy, because entry points into the globals and the function could assign to its
            // own name while it runs.
            VmValue fn = *entry;
            // This interpreter runs no code itself; it gives call_closure access to the shared
            // state.
            Vm vm(sh.get());
            auto r = call_closure(vm, fn, std::move(args));
            if (!r) return std::unexpected(std::move(r.error().message));
            RunOutput out;
            out.output = std::move(sh->output);
            out.value = std::move(*r);
            return out;
        }();
        result = std::move(outcome);
        // Free what the run leaves behind, cycles included; the result keeps what it reaches.
        std::vector<const VmValue*> keep;
        if (result) keep.push_back(&result->value);
        // Everything that refers to the run's objects is let go before the sweep, so that what
        // remains reachable is just the result. sh is destroyed last.
        sh->constants.clear();
        sh->globals.clear();
        sh->trampolines.clear();
        top_closure.drop();
        heap->sweep(keep);
        sh.reset();
    }
    // The heap moves into the result, as the returned value still lives in it. After a failure it
    // is freed on return from this function.
    if (result) result->heap_ = std::move(heap);
    return result;
}

}  // namespace zefra_vm
