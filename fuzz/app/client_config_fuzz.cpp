// client.json and the local server's server.json as the application reads them: any text either loads
// (bad values reset to their defaults) or is refused as a whole; what loads writes back and reads
// again unchanged, and no server key is ever written in clear.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/client_config.hpp"
#include "common/secrets/secrets.hpp"

namespace secrets = quarn::common::secrets;
using namespace quarn::app;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    secrets::set_machine_id_source(
        []() -> quarn::expected<std::string, std::string> { return "fuzz-machine"; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto parsed = parse_client_config(text);
    if (parsed) {
        auto stored = serialize_client_config(parsed->config);
        if (!stored) {
            // Only text that is not UTF-8 may be refused by the writer.
            if (stored.error().find("UTF-8") == std::string::npos &&
                stored.error().find("utf") == std::string::npos)
                std::abort();
        } else {
            for (const auto& server : parsed->config.servers) {
                if (!server.secret_key.empty() &&
                    !secrets::is_protected_server_secret_key(server.secret_key) &&
                    stored->find("\"secret_key\": \"" + server.secret_key + "\"") != std::string::npos)
                    std::abort();  // a key in clear
            }
            auto again = parse_client_config(*stored);
            if (!again || !again->warnings.empty() || !(again->config == parsed->config)) std::abort();
        }
    }

    auto local = local_server_entry(parse_local_server_config(text));
    if (!local.host.starts_with("wss://localhost:") || local.id.empty() || local.name.empty()) std::abort();
    (void)local_address_matches(text);
    (void)locale_from_identifier(text);
    return 0;
}
