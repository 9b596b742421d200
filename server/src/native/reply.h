// Reply envelope builders of the native protocol: {ok:true,data} and {ok:false,error} in the
// calling thread's reply format (protocol::reply_format). Every command handler answers through
// these; error_reply counts the failure in ServerMetrics.
#pragma once

#include <string>
#include <string_view>

#include "base/document.h"

namespace tavri::server::handler {

// The success reply body carrying `data`.
std::string ok_reply(base::Document data);
// The failure reply body carrying `message`; raises the wire-error counter first.
std::string error_reply(std::string_view message);
// The success reply whose data is already TavWire-encoded (TavWire connections only).
std::string ok_reply_tavwire_encoded(std::string_view encoded_data);

}  // namespace tavri::server::handler
