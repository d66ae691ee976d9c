#include "server/runtime/tls_identity.hpp"

#include <spdlog/spdlog.h>

#include <cstring>

#include "server/private_ca.hpp"
#include "server/runtime/env.hpp"
#include "server/runtime/tls_config.hpp"

namespace quarn::server::runtime {

namespace {

std::optional<std::string> env_path(const char* name) {
    auto value = read_env_text(name);
    if (!value) return std::nullopt;
    return normalize_tls_path(*value);
}

}  // namespace

expected<TlsSelection, std::string> select_tls_identity(const config::TerminalServerConfig& startup) {
    auto home = home_folder();
    if (!home) return unexpected(std::string("could not determine home directory for TLS certificate"));
    const std::filesystem::path folder = *home / ".ostrelterminal" / "certs" / "quarn-server";
    if (!ensure_private_folder(folder))
        return unexpected("Failed to create the certificate folder " + folder.string() + ": " +
                          std::strerror(errno));
    auto ca = std::make_shared<PrivateCaManager>(PrivateCaManager::paths_in(folder));

    std::vector<TlsPair> candidates;
    if (auto pair = resolve_tls_pair(env_path("TLS_CERT_FILE"), env_path("TLS_KEY_FILE"),
                                     "TLS_CERT_FILE and TLS_KEY_FILE")) {
        candidates.push_back(std::move(*pair));
    }
    if (auto pair = resolve_tls_pair(normalize_tls_path(startup.server.cert_path),
                                     normalize_tls_path(startup.server.key_path),
                                     "server.cert_path/server.key_path")) {
        candidates.push_back(std::move(*pair));
    }

    for (const auto& candidate : candidates) {
        auto identity = TlsIdentity::load(candidate.cert_path, candidate.key_path);
        std::string error;
        if (identity) {
            auto tls = ServerTlsConfig::with_identity(*identity);
            if (tls) {
                server_log()->info("TLS configuration loaded successfully");
                return TlsSelection{std::move(*tls), std::move(ca)};
            }
            error = tls.error();
        } else {
            error = identity.error().message;
        }
        server_log()->warn(
            "Failed to load the TLS identity with certificate {} and key {}: {}. Trying next TLS identity.",
            candidate.cert_path, candidate.key_path, error);
    }

    server_log()->info("Loading managed CA-signed TLS identity");
    if (auto ensured = ca->ensure_certificate(startup.server.tls_extra_sans); !ensured)
        return unexpected(std::move(ensured.error()));
    auto tls = ServerTlsConfig::with_resolver([resolver = ca->resolver()] { return resolver.resolve(); });
    if (!tls) return unexpected(std::move(tls.error()));
    ca->set_in_use(true);
    server_log()->info("TLS configuration loaded successfully");
    return TlsSelection{std::move(*tls), std::move(ca)};
}

}  // namespace quarn::server::runtime
