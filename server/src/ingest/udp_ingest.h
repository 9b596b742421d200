// Plain UDP log ingestion: every datagram becomes one document (the JSON value it holds, or its
// text under `message`); receiver threads hand the documents through a bounded channel to writer
// threads that insert them in batches into one collection of the default database. Started once
// by server start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/document.h"

namespace tavri {
class Engine;
}

namespace tavri::udp_ingest {

// The document of one datagram, stamped with `ts` where it is an object.
base::Document datagram_document(std::string_view bytes, const std::string& ts);

struct Started {
    std::string address;
    std::string collection;
    uint16_t port = 0;  // the bound port; 0 when the port could not be bound (logged)
};
// Reads TAVRI_UDP_PORT and TAVRI_UDP_COLLECTION and binds the receivers' sockets before it
// returns; nothing when off.
std::optional<Started> start(std::shared_ptr<Engine> engine);

}  // namespace tavri::udp_ingest
