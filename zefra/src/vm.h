// The interpreter: the state of one run (`Vm`), its frames and handlers, the dispatch loop, the
// calling convention (closures, builtins, struct constructors, methods, super calls), calls from
// native code in nested interpreters, and the procedure runner that executes a module's
// top-level code and its function "run". Everything runs on the thread that called the runner.
//
// Bounds of one run: 2048 stack slots and 1024 frames per interpreter, 100,000,000 instructions
// (builtins pay one per element they walk), about 200 nested interpreters (and never closer than
// a safety margin to the end of the thread's stack), about 256 MiB of values and printed text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zefra/src/bytecode.h"
#include "zefra/src/value.h"

namespace zefra {

inline constexpr size_t kStackSlots = 2048;
inline constexpr size_t kMaxFrames = 1024;
inline constexpr size_t kGlobalSlots = 65536;
inline constexpr uint64_t kInstructionBudget = 100'000'000;
inline constexpr size_t kMaxNestedVms = 200;
inline constexpr size_t kRunMemoryLimit = size_t{256} << 20;

// A failure of a run. Fatal errors are never caught; Thrown errors reach try handlers and carry
// the thrown value (Unset when an operation's error carries none).
struct VmError {
    bool fatal = false;
    std::string message;
    VmValue value = VmValue::unset();

    static VmError thrown(std::string m) { return VmError{false, std::move(m), VmValue::unset()}; }
    static VmError make_fatal(std::string m) { return VmError{true, std::move(m), VmValue::unset()}; }
};

// The instruction budget shared by every interpreter of a run. Once it reaches 0 every one of
// them fails at its next instruction with `reason`.
struct Budget {
    uint64_t remaining = kInstructionBudget;
    const char* reason = "instruction limit exceeded";
    // Takes n instructions; false (and the budget emptied) when fewer remain.
    bool take(uint64_t n) {
        if (remaining < n) {
            remaining = 0;
            return false;
        }
        remaining -= n;
        return true;
    }
};

// What every interpreter of one run shares.
struct RunShared {
    std::vector<VmValue> constants;
    std::vector<VmValue> globals;
    std::vector<std::string> global_names;
    std::string output;
    Budget budget;
    // Stacks of finished nested interpreters, and the call-and-halt closures by argument count.
    std::vector<std::unique_ptr<VmValue[]>> spare_stacks;
    std::vector<VmValue> trampolines;
};

struct Frame {
    VmValue constructed;  // Unset when none
    // The function being run. Not counted: the callee slot below `base` (or, for a method, the
    // receiver or struct there) keeps it alive for as long as the frame exists.
    ClosureObj* closure = nullptr;
    int64_t ip = -1;
    uint32_t base = 0;
};

struct Handler {
    uint32_t target = 0;
    uint32_t frame_count = 0;
    uint32_t stack_depth = 0;
    bool is_finally = false;
};

using NativeResult = std::expected<VmValue, VmError>;

class Vm {
public:
    explicit Vm(RunShared* shared);
    ~Vm();
    Vm(const Vm&) = delete;
    Vm& operator=(const Vm&) = delete;

    RunShared* shared;
    VmValue* stack;
    uint32_t sp = 0;
    std::vector<Frame> frames;
    std::vector<Handler> handlers;
};

}  // namespace zefra

namespace zefra_vm {

using zefra::NativeResult;
using zefra::Vm;
using zefra::VmError;
using zefra::VmValue;

// Runs until OpHalt or an uncaught error.
std::expected<void, VmError> run(Vm& vm);

// Calls a callable value (FUNCTION, BUILTIN, STRUCT) from native code.
NativeResult call_value(Vm& vm, const VmValue& callee, std::vector<VmValue> args);
// Calls a closure from native code in a nested interpreter sharing the run's state.
NativeResult call_closure(Vm& vm, const VmValue& closure, std::vector<VmValue> args);

// The method of that name along the parent chain, with the struct that owns it.
std::pair<const VmValue*, zefra::StructObj*> find_method(zefra::StructObj* s, std::string_view name);

uint32_t current_line(const Vm& vm);
VmError runtime_error(const Vm& vm, std::string message);
VmError attach_line(const Vm& vm, VmError e);

// Builds a COMPILED_FUNCTION value of a prototype (its code padded for the interpreter).
VmValue make_compiled(zefra_bytecode::FunctionProto proto);

// The bounds of one run; the defaults are the procedure limits, smaller ones serve the fuzzer.
struct RunLimits {
    uint64_t instructions = zefra::kInstructionBudget;
    size_t memory = zefra::kRunMemoryLimit;
};

// What a run printed and returned. The returned value and what it reaches belong to the run's
// heap: when this is destroyed, whatever is left of them is freed, reference cycles included, so
// a caller converts the value before it lets go and keeps no part of it afterwards.
struct RunOutput {
    std::string output;
    VmValue value;
    RunOutput() = default;
    RunOutput(RunOutput&&) = default;
    RunOutput& operator=(RunOutput&& o) noexcept {
        if (this != &o) {
            release();
            output = std::move(o.output);
            value = std::move(o.value);
            heap_ = std::move(o.heap_);
        }
        return *this;
    }
    ~RunOutput() { release(); }

private:
    void release();
    friend std::expected<RunOutput, std::string> run_function(const zefra_bytecode::PortableModule&, std::vector<VmValue>,
                                                              struct RunLimits);
    std::unique_ptr<zefra::Heap> heap_;
};

// Runs a module: a fresh interpreter validates it, runs its top-level code, then calls the global
// function "run" with the arguments. Every object the run made that the result does not reach is
// freed before it returns, cycles included.
std::expected<RunOutput, std::string> run_function(const zefra_bytecode::PortableModule& module, std::vector<VmValue> args,
                                                   RunLimits limits = {});

inline constexpr char kEntryName[] = "run";

}  // namespace zefra_vm
