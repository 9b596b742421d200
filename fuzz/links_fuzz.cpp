// Fuzzes what collection links read from outside: `_links.json` text (a table that loads writes
// back to bytes that load to the same table), link URLs of every scheme, CSV file text, and a
// remote server's SCRAM messages. Nothing may crash; a masked URL never shows the password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "server/src/common/compact_json.h"
#include "server/src/fdw/csv_adapter.h"
#include "server/src/fdw/rest_adapter.h"
#include "server/src/auth/scram_client.h"
#include "doc/links/links.h"

using namespace tavri;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto table = links::parse(text)) {
        std::string once = links::serialize(*table);
        auto again = links::parse(once);
        if (!again || links::serialize(*again) != once) std::abort();
    }

    // What the relay passes on unparsed must be JSON to the reader too.
    if (server::compact_json::is_compact_json(text) && !base::parse_json(text)) std::abort();

    (void)links::parse_remote_url(text);
    std::string shown = links::display_url(text);
    if (auto t = links::parse_remote_url(shown); t && t->password && !t->password->empty() && *t->password != "***")
        std::abort();
    (void)server::fdw::RestAdapter::create(text);

    for (auto& row : server::fdw::csv_adapter::parse_rows(text))
        for (const auto& [k, v] : row.as_object()) (void)server::fdw::csv_adapter::cell_text(&v);

    // Iteration counts past four digits would make one input spend seconds in PBKDF2.
    bool cheap = true;
    for (size_t at = text.find("i="); at != std::string_view::npos; at = text.find("i=", at + 1)) {
        size_t digits = 0;
        for (size_t k = at + 2; k < text.size() && (text[k] == '+' || (text[k] >= '0' && text[k] <= '9')); ++k)
            ++digits;
        if (digits > 4) cheap = false;
    }
    if (cheap) {
        server::scram_client::ScramClient client("u", "p", "nonce");
        (void)client.client_final(text);
    }
    (void)server::scram_client::verify_server_final(text, std::string(32, 'x'));
    if (auto reply = base::parse_json(text)) (void)server::scram_client::extract_payload(*reply, "authenticate");
    return 0;
}
