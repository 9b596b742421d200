/*
 * Builds list replies by writing an envelope head with the document count and then the encoded
 * documents one after another, without first building a reply document around them. The thread's
 * reply format picks the encoding. On a machine with several processors, a TavWire list of 5000
 * documents or more is cut into consecutive chunks that threads encode into separate strings.
 * These are joined in order, so the bytes match those of the sequential path.
 */
#include "server/src/native/list_reply.h"

#include <unistd.h>

#include <thread>

#include "base/json.h"
#include "server/src/native/protocol.h"
#include "server/src/native/tavwire.h"
#include "server/src/common/wire_values.h"

namespace tavri::server {

namespace {

// Writes seven bytes: the marker, a zero byte for success, the array tag and a 32-bit count. The
// count must equal the number of documents appended after it, as nothing closes the list.
void tavwire_list_head(std::string& out, uint64_t n) {
    out.push_back(static_cast<char>(0xDB));
    out.push_back(0);
    out.push_back(static_cast<char>(tavwire::kArray));
    wire::put_le32(out, static_cast<uint32_t>(n));
}

void msgpack_list_head(std::string& out, size_t n) {
    // The literal is split because d and a are hex digits and would otherwise extend the escape
    // before them.
    out += "\x82\xa2ok\xc3\xa4" "data";
    // The shortest array header that fits is used: 15 documents give the single byte 0x9f, 16 give
    // 0xdc and a two-byte length.
    if (n < 16) out.push_back(static_cast<char>(0x90 | n));
    else if (n < 65536) { out.push_back(static_cast<char>(0xdc)); wire::put_be(out, n, 2); }
    else { out.push_back(static_cast<char>(0xdd)); wire::put_be(out, n, 4); }
}

template <typename Get>
std::string generic_reply(size_t n, Get get) {
    std::string out;
    switch (protocol::reply_format()) {
        case WireFormat::Json:
            out.reserve(n * 200 + 64);
            out += "{\"ok\":true,\"data\":[";
            for (size_t i = 0; i < n; ++i) {
                if (i) out += ',';
                base::write_json(get(i), out);
            }
            out += "]}";
            return out;
        case WireFormat::MsgPack:
            out.reserve(n * 150 + 64);
            msgpack_list_head(out, n);
            for (size_t i = 0; i < n; ++i) protocol::encode_msgpack_value(out, get(i));
            return out;
        case WireFormat::TavWire:
            out.reserve(n * 150 + 16);
            tavwire_list_head(out, n);
            for (size_t i = 0; i < n; ++i) tavwire::encode_value(out, get(i));
            return out;
    }
    return out;
}

}  // namespace

namespace tavwire {

std::string encode_chunk(const std::vector<std::shared_ptr<const base::Document>>& docs, size_t begin, size_t end) {
    std::string out;
    out.reserve((end - begin) * 150);
    for (size_t i = begin; i < end; ++i) encode_value(out, *docs[i]);
    return out;
}

std::string documents_reply_sequential(const std::vector<std::shared_ptr<const base::Document>>& docs) {
    std::string out;
    out.reserve(docs.size() * 150 + 16);
    tavwire_list_head(out, docs.size());
    for (const auto& d : docs) encode_value(out, *d);
    return out;
}

std::string reply_from_encoded(const std::vector<std::string>& items) {
    size_t total = 0;
    for (const auto& i : items) total += i.size();
    std::string out;
    out.reserve(total + 16);
    tavwire_list_head(out, items.size());
    for (const auto& i : items) out += i;
    return out;
}

std::string reply_from_body(std::string_view body, uint64_t count) {
    std::string out;
    out.reserve(body.size() + 8);
    tavwire_list_head(out, count);
    out += body;
    return out;
}

}  // namespace tavwire

namespace handler {

std::string documents_reply(const std::vector<std::shared_ptr<const base::Document>>& docs) {
    size_t n = docs.size();
    if (protocol::reply_format() != WireFormat::TavWire) return generic_reply(n, [&](size_t i) -> const base::Document& { return *docs[i]; });
    if (n < tavwire::kParallelThreshold) return tavwire::documents_reply_sequential(docs);
    long p = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (p <= 1) return tavwire::documents_reply_sequential(docs);
    size_t workers = std::min<size_t>(static_cast<size_t>(p), tavwire::kMaxWorkers);
    // Both divisions round up, so the last chunk may be short: 5001 documents on 8 workers give
    // chunks of 626 and 8 parts, the last holding 619.
    size_t chunk = (n + workers - 1) / workers;
    std::vector<std::string> parts;
    std::vector<std::thread> threads;
    size_t count = (n + chunk - 1) / chunk;
    // Sized before a thread starts, so the slots never move. Each thread writes only its own slot,
    // which is why no lock is needed and why the parts are read only after the joins.
    parts.resize(count);
    for (size_t w = 0; w < count; ++w) {
        size_t b = w * chunk, e = std::min(n, b + chunk);
        threads.emplace_back([&, w, b, e] { parts[w] = tavwire::encode_chunk(docs, b, e); });
    }
    for (auto& t : threads) t.join();
    // Seven is the size of the TavWire list head.
    size_t total = 7;
    for (const auto& part : parts) total += part.size();
    std::string out;
    out.reserve(total);
    tavwire_list_head(out, n);
    for (const auto& part : parts) out += part;
    return out;
}

std::string documents_reply(const std::vector<base::Document>& docs) {
    if (protocol::reply_format() == WireFormat::TavWire && docs.size() >= tavwire::kParallelThreshold) {
        std::vector<std::shared_ptr<const base::Document>> shared;
        shared.reserve(docs.size());
        // The empty deleter makes these borrowed pointers: the caller's vector keeps ownership,
        // and it outlives them because the call below joins its threads before it returns.
        for (const auto& d : docs) shared.push_back(std::shared_ptr<const base::Document>(&d, [](const base::Document*) {}));
        return documents_reply(shared);
    }
    return generic_reply(docs.size(), [&](size_t i) -> const base::Document& { return docs[i]; });
}

}  // namespace handler

}  // namespace tavri::server
