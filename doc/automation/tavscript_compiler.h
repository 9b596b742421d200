// The tavscript compiler: script text to the JSON procedure document ({"name", "params",
// "steps"}) the stored-procedure runner executes. Lexer, parser, then the code generation here.
// A compiled script runs as written or does not compile: constructs the runner would carry out
// differently (loops, update_one, find's sort and limit, comparisons used as values, ...) are
// refused with the line they stand on. Pure functions; installed as the engine services'
// compiler (install_script_compiler) for the native and REST commands.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "doc/automation/tavscript_parser.h"

namespace tavri::tavscript {

std::expected<base::Document, std::string> compile_script(std::string_view text);

std::expected<std::vector<base::Document>, std::string> compile_statements(const std::vector<std::string>& params,
                                                                           const std::vector<ScriptStmt>& statements);
std::expected<base::Document, std::string> compile_expression(const std::vector<std::string>& params,
                                                              const ScriptExpr& expr);

// Sets engine_services().compile_script to compile_script.
void install_script_compiler();

}  // namespace tavri::tavscript
