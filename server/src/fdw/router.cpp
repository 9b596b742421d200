/*
 * Turns one command on a linked collection into reply bytes. The entry point checks the command,
 * the open transaction and the aggregate stages before it builds an adapter, so a refused request
 * gets no further than this process. The adapter is chosen by the link's URL prefix and lives for
 * one call. Its answer leaves either as the remote's own JSON text or as a document rebuilt for
 * the connection's format. Each failure on the way becomes an error reply that names the link.
 */
#include "server/src/fdw/router.h"

#include <filesystem>
#include <memory>

#include "base/json.h"
#include "server/src/fdw/csv_adapter.h"
#include "server/src/fdw/rest_adapter.h"
#include "server/src/native/commands/command_table.h"
#include "server/src/native/protocol.h"
#include "server/src/fdw/remote_client.h"
#include "server/src/native/reply.h"

namespace tavri::server::fdw {

namespace {

// Stages that would reach other collections of the source, or write there.
constexpr std::string_view kRefusedStages[] = {"$lookup", "$graphLookup", "$unionWith", "$out", "$merge"};

// Searches depth first through arrays and objects, looking at every key rather than just the first
// key of a stage. A $lookup inside a $facet branch is therefore found, and so is a plain field
// that happens to be called $out. The returned view points at a constant of kRefusedStages, so it
// does not depend on the request's lifetime.
std::optional<std::string_view> refused_stage(const base::Document& d, int depth = 0) {
    if (depth > 64) return std::nullopt;
    if (d.is_array()) {
        for (const auto& e : d.as_array())
            if (auto s = refused_stage(e, depth + 1)) return s;
    } else if (d.is_object()) {
        // A key is tested before its value is searched, so of two nested refused stages the outer
        // one is reported.
        for (const auto& [k, v] : d.as_object()) {
            for (auto r : kRefusedStages)
                if (k == r) return r;
            if (auto s = refused_stage(v, depth + 1)) return s;
        }
    }
    return std::nullopt;
}

using AdapterResult = std::expected<std::unique_ptr<FdwAdapter>, std::string>;

// Prefixes are compared case-sensitively, and an unmatched URL is an error, not a default. Error
// texts leave out the link's name because the caller puts it in front.
AdapterResult build_adapter(const std::string& url, const RouteContext& ctx) {
    if (url.size() > 7 && url.starts_with("tavri://")) {
        auto t = links::parse_remote_url(url);
        if (!t) return std::unexpected("parse tavri link URL: " + t.error().message());
        return std::make_unique<RemoteAdapter>(std::move(*t));
    }
    if (url.starts_with("http://") || url.starts_with("https://")) {
        auto a = RestAdapter::create(url);
        if (!a) return std::unexpected(a.error());
        return std::make_unique<RestAdapter>(std::move(*a));
    }
    std::string_view path;
    if (url.starts_with("csv://")) {
        path = url;
        while (path.starts_with("csv://")) path.remove_prefix(6);
    } else if (url.starts_with("file://")) {
        path = std::string_view(url).substr(7);
        if (!(path.size() > 3 && path.ends_with(".csv")))
            return std::unexpected("no FDW adapter for file URL: " + links::display_url(url) +
                                   " \xE2\x80\x94 only .csv files are supported in v3a");
    } else {
        return std::unexpected("no FDW adapter for URL scheme: " + links::display_url(url) +
                               " \xE2\x80\x94 supported: tavri://, http://, https:// (REST), file://*.csv, csv://");
    }
    std::string root = (std::filesystem::path(ctx.data_root) / "_csv").string();
    auto a = CsvAdapter::create(path, root);
    if (!a) return std::unexpected(a.error());
    return std::make_unique<CsvAdapter>(std::move(*a));
}

// The adapter's envelope in the connection's reply format: compact JSON as it came on JSON
// connections, rebuilt through the reply builders on MessagePack and TavWire ones.
std::string encode_reply(const base::Document& reply) {
    if (protocol::reply_format() == WireFormat::Json) return base::to_json(reply);
    const auto* ok = reply.is_object() ? reply.get("ok") : nullptr;
    if (ok && ok->is_bool() && !ok->as_bool()) {
        const auto* err = reply.get("error");
        // A failure without an error string still has to say something, so the whole envelope
        // becomes the error text.
        return handler::error_reply(err && err->is_string() ? err->as_string() : base::to_json(reply));
    }
    if (ok && ok->is_bool()) {
        const auto* data = reply.get("data");
        return handler::ok_reply(data ? *data : base::Document());
    }
    // With no boolean "ok" there is no envelope to unwrap, and the complete reply is passed on as
    // data.
    return handler::ok_reply(reply);
}

}  // namespace

bool is_proxied_command(std::string_view command) {
    auto use = handler::command_table::link_use(command);
    return use == handler::LinkUse::Read || use == handler::LinkUse::Write;
}

bool is_read_command(std::string_view command) {
    return handler::command_table::link_use(command) == handler::LinkUse::Read;
}

std::string route_linked_command(std::string_view command, const links::LinkConfig& link,
                                 const base::Document& request, const RouteContext& ctx) {
    if (!is_proxied_command(command))
        return handler::error_reply(
            "command " + links::quoted_form(command) + " is not allowed on linked collection " +
            links::quoted_form(link.name) +
            " \xE2\x80\x94 only CRUD commands are proxied through a link; schema, index, transaction, and admin "
            "commands must be issued directly against the remote");
    // Reads pass inside a transaction; the remote write would not be undone by a local rollback.
    if (ctx.in_transaction && !is_read_command(command))
        return handler::error_reply("linked " + link.name +
                                    ": a write through a link cannot be part of a transaction \xE2\x80\x94 commit "
                                    "or roll back the open transaction first");
    if (command == "aggregate") {
        const auto* p = request.is_object() ? request.get("pipeline") : nullptr;
        if (p)
            if (auto stage = refused_stage(*p))
                return handler::error_reply("linked " + link.name + ": stage " + std::string(*stage) +
                                            " is not allowed on a linked collection");
    }
    auto adapter = build_adapter(link.url, ctx);
    if (!adapter) return handler::error_reply("linked " + link.name + ": " + adapter.error());
    // Used once an adapter exists, so these errors also show the target, in its display form.
    auto failed = [&](const std::string& text) {
        return handler::error_reply("linked " + link.name + " \xE2\x86\x92 " + links::display_url(link.url) + ": " +
                                    text);
    };
    // A JSON connection gets the remote server's checked reply bytes as they came.
    if (auto* remote = dynamic_cast<RemoteAdapter*>(adapter->get());
        remote && protocol::reply_format() == WireFormat::Json) {
        auto reply = remote->execute_json(request);
        if (!reply) return failed(reply.error());
        return std::move(*reply);
    }
    auto reply = (*adapter)->execute(command, request);
    if (!reply) return failed(reply.error());
    return encode_reply(*reply);
}

}  // namespace tavri::server::fdw
