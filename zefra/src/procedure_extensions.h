// The door through which a procedure's `db` object reaches methods it does not implement itself
// (db.rec_related, db.vector_search, ...). The SQL engine that runs procedures holds at most one
// implementation, installed by the server; the VM converts the call's arguments into one JSON
// array and the JSON result back into a procedure value.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/document.h"

namespace zefra {

class ProcedureExtensions {
public:
    virtual ~ProcedureExtensions() = default;
    // `method` is the name after "db."; `args` is a JSON array. The result, or the error text
    // that becomes the procedure's error.
    virtual std::expected<base::Document, std::string> call(std::string_view method, const base::Document& args) = 0;
};

// The failure of such a call when no extension is installed.
inline std::string no_extension_methods_message(std::string_view method) {
    return "db." + std::string(method) + " is not available: no extension methods installed" + std::string(18, ' ') +
           "(the engine hosting this procedure has no rec/vector surface)";
}

}  // namespace zefra
