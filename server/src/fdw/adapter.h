// The one interface of the adapters behind collection links: a CSV file, a REST resource or a
// collection on another tavri-server. The router builds one adapter per routed command.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/document.h"

namespace tavri::server::fdw {

class FdwAdapter {
public:
    virtual ~FdwAdapter() = default;
    // The reply envelope ({"ok":true,"data":...} or {"ok":false,"error":...}) or a failure text.
    virtual std::expected<base::Document, std::string> execute(std::string_view command,
                                                               const base::Document& request) = 0;
};

}  // namespace tavri::server::fdw
