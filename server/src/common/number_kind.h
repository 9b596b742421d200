// Typing of a number's decimal text for the binary encoders (TavWire, MessagePack): the same
// rule everywhere, i64 first, then u64 (optional '+', digits), then a finite f64. The rule lives
// beside the stored-document TavWire encoder (doc/wire/wire_tavwire.h).
#pragma once

#include "doc/wire/wire_tavwire.h"

namespace tavri::server {

using NumberKind = ::tavri::tavwire::NumberKind;
using ::tavri::tavwire::classify_number;

}  // namespace tavri::server
