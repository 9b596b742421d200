// Fuzzes the tavscript compiler: any text compiles or fails with a message, never a crash, and
// whatever compiles runs through the procedure runner on an in-memory engine without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/document.h"
#include "doc/automation/procedure.h"
#include "doc/automation/tavscript_compiler.h"
#include "doc/engine/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavri;
    static std::shared_ptr<Engine> engine = [] {
        procedure::install_procedure_runner();
        return *Engine::open_in_memory();
    }();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto compiled = tavscript::compile_script(text);
    if (!compiled) {
        if (compiled.error().empty()) std::abort();
        return 0;
    }
    if (!compiled->get("name") || !compiled->get("steps")) std::abort();
    (void)procedure::run_procedure(*engine, *compiled, base::Document::array());
    return 0;
}
