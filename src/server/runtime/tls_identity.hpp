#pragma once
// The choice, once at start-up, of the certificate the client listeners present: the pair named by
// TLS_CERT_FILE and TLS_KEY_FILE, else the pair in the configuration, else the private CA's own
// certificate from ~/.ostrelterminal/certs/quarn-server/. The CA manager exists in every case.

#include <memory>
#include <string>

#include "core/expected.hpp"
#include "server/config/types.hpp"

namespace quarn::server {
class PrivateCaManager;
}

namespace quarn::server::runtime {

class ServerTlsConfig;

struct TlsSelection {
    std::shared_ptr<ServerTlsConfig> tls;
    std::shared_ptr<PrivateCaManager> ca;
};

// An error only when the home folder or the certificate folder is not usable, or the managed identity
// cannot be made; a candidate pair that fails to load is a warning and the next one is tried.
expected<TlsSelection, std::string> select_tls_identity(const config::TerminalServerConfig& startup);

}  // namespace quarn::server::runtime
