// Reads, validates and runs procedure files with a stub database object and a small budget.
// An input that starts with the file magic is read as a whole file; any other input becomes the
// code of the function "run" inside an intact file frame with a fixed set of constants, so that
// mutations reach the validator and the interpreter instead of dying in the reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "zefra/src/bytecode.h"
#include "zefra/src/validate.h"
#include "zefra/src/vm.h"

namespace {

struct StubDb : zefra::NativeObj {
    std::string type_name() const override { return "db"; }
    std::expected<zefra::VmValue, std::string> call_method(zefra::Vm&, std::string_view name, std::vector<zefra::VmValue>&) override {
        if (name == "query") return zefra::make_list();
        return std::unexpected("db has no method '" + std::string(name) + "'");
    }
    std::string display() const override { return "<db>"; }
};

zefra_bytecode::PortableModule frame(std::string code) {
    using namespace zefra_bytecode;
    PortableModule m;
    m.constants.push_back({int64_t{1}});
    m.constants.push_back({int64_t{-3}});
    m.constants.push_back({2.5});
    m.constants.push_back({std::string("push")});
    m.constants.push_back({std::string("x")});
    FunctionProto helper;
    helper.name = "h";
    helper.arity = 1;
    helper.num_slots = 2;
    helper.cell_slots = {0};
    helper.code = std::string("\x2f\x00\x1a", 3);  // OpGetLocalBox 0, OpReturnValue
    m.constants.push_back({helper});
    FunctionProto run;
    run.name = "run";
    run.arity = 1;
    run.num_slots = 8;
    run.code = std::move(code);
    m.constants.push_back({run});
    // main: h and run into globals 0 and 1, then halt.
    m.code = std::string("\x10\x00\x05\x00\x0b\x00\x00\x10\x00\x06\x00\x0b\x00\x01\x28", 15);
    m.global_names = {"h", "run"};
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    zefra_bytecode::PortableModule m;
    if (size >= 7 && std::memcmp(data, zefra_bytecode::kMagic, 7) == 0) {
        auto r = zefra_bytecode::read_portable(in);
        if (!r) return 0;
        m = std::move(*r);
    } else {
        m = frame(std::string(in));
    }
    if (!zefra_bytecode::validate_module(m)) return 0;
    std::vector<zefra::VmValue> args;
    args.push_back(zefra::VmValue::object(zefra::Tag::Native, new StubDb()));
    zefra_vm::RunLimits limits;
    limits.instructions = 20000;
    limits.memory = size_t{8} << 20;
    (void)zefra_vm::run_function(m, std::move(args), limits);
    return 0;
}
