// The server's extension methods for procedures: the five recommendation operations as
// db.rec_<op>({...}) and db.vector_search({...}) over the document engine, bound to the database
// whose SQL engine runs the procedure. Also the process-wide doc_engine_hook that start-up sets
// when the document engine is on.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "zefra/src/procedure_extensions.h"

namespace tavri {
class Engine;
}

namespace tavri::server {

// A database name to its document engine (nothing when it cannot be opened).
using DocEngineHook = std::function<std::shared_ptr<Engine>(const std::string& db)>;
// Set once by start-up, before any procedure runs; empty while the document engine is off.
DocEngineHook& doc_engine_hook();

class ServerExtensions : public zefra::ProcedureExtensions {
public:
    explicit ServerExtensions(std::string db) : db_(std::move(db)) {}
    std::expected<base::Document, std::string> call(std::string_view method, const base::Document& args) override;

private:
    std::string db_;
};

}  // namespace tavri::server
