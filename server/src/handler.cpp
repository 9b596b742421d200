#include "server/src/handler.h"

#include "server/src/core_settings.h"
#include "server/src/handler_families.h"
#include "server/src/server_metrics.h"

namespace tavri::server::handler {

namespace {

std::string bridge_disabled(std::string_view engine) {
    if (engine == "sql") return error_reply("SQL engine is not enabled (set TAVRI_SQL=1)");
    if (engine == "tsdb") return error_reply("time-series engine is not enabled (set TAVRI_TSDB=1)");
    return error_reply("recommendation engine is not enabled (set TAVRI_REC=1)");
}

}  // namespace

std::string handle_command(const CommandInput& in, base::Document request) {
    const base::Document* cmd_v = request.is_object() ? request.get("cmd") : nullptr;
    if (cmd_v == nullptr || !cmd_v->is_string()) return error_reply("missing or invalid 'cmd' field");
    std::string name = cmd_v->as_string();
    ServerMetrics::global().count_command(command_class(name));

    std::optional<std::string> collection;
    if (const auto* c = request.get("collection"); c && c->is_string()) collection = c->as_string();

    // Engine routing to the SQL, time-series and recommendation bridges.
    if (const auto* e = request.get("engine"); e && e->is_string()) {
        const std::string& eng = e->as_string();
        if (eng == "sql" || eng == "tsdb" || eng == "rec") return bridge_disabled(eng);
        if (eng != "doc") return error_reply("unknown engine: " + eng);
    } else if (name == "sql" || name == "tsdb" || name == "rec") {
        return bridge_disabled(name);
    }

    if (!doc_engine_enabled() && name != "ping")
        return error_reply(
            "the document engine is disabled (TAVRI_DOC=0); this server serves the SQL and time-series engines "
            "only — unset TAVRI_DOC to enable documents");

    if (name == "ping") return ok_reply(base::Document("pong"));

    Command c{in, name, request, collection};
    if (auto r = read_command(c)) return std::move(*r);
    if (auto r = write_command(c)) return std::move(*r);
    if (auto r = collection_command(c)) return std::move(*r);
    if (auto r = tx_command(c)) return std::move(*r);
    if (auto r = ops_command(c)) return std::move(*r);
    return error_reply("unknown command: " + name);
}

}  // namespace tavri::server::handler
