#pragma once
// The server's managed TLS identity: a certificate signed by the private CA for every name and address
// this machine is reached under, kept on disk in the certificate folder and swapped into the running
// TLS configuration without a restart. `PrivateCaManager` decides when to issue; the CA primitives
// (root creation, signing, SAN normalisation) are common/private_ca.
//
// ensure_certificate and reissue_certificate block (file and key work); run them off the async workers.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/expected.hpp"
#include "server/runtime/tls_config.hpp"

namespace quarn::server {

// "localhost", "127.0.0.1", "::1", the host name (when it is a valid DNS name) and every address of
// every interface except loopback, unspecified and multicast ones; normalised, sorted, no duplicates.
std::vector<std::string> automatic_sans();

// `automatic` followed by `extra`, each normalised; the first entry that does not normalise is the
// error. Sorted, no duplicates.
expected<std::vector<std::string>, std::string> combined_sans(const std::vector<std::string>& automatic,
                                                              const std::vector<std::string>& extra);
expected<std::vector<std::string>, std::string> combined_sans(const std::vector<std::string>& extra);

// The identity cell that every TLS handshake of the managed configuration reads.
struct IdentityCell {
    mutable std::shared_mutex mutex;
    std::shared_ptr<const runtime::TlsIdentity> identity;
};

// The certificate resolver of the managed TLS configuration: the cell's current identity, or none.
class ReloadableCertificate {
public:
    explicit ReloadableCertificate(std::shared_ptr<IdentityCell> cell) : cell_(std::move(cell)) {}
    std::shared_ptr<const runtime::TlsIdentity> resolve() const;
    // Names the type and its field only, never key material.
    std::string debug_string() const { return "ReloadableCertificate { cell: .. }"; }

private:
    std::shared_ptr<IdentityCell> cell_;
};

class PrivateCaManager {
public:
    struct Paths {
        std::filesystem::path ca_cert;  // root-ca.pem
        std::filesystem::path ca_key;   // root-ca.key
        std::filesystem::path cert;     // server.crt
        std::filesystem::path key;      // server.key
    };
    struct Options {
        // Seconds since 1970; the system clock unless replaced.
        std::function<std::int64_t()> now;
        // The machine's own names and addresses; automatic_sans() unless replaced.
        std::function<std::vector<std::string>()> automatic_sans;
    };

    // The four files of a certificate folder.
    static Paths paths_in(const std::filesystem::path& folder);

    explicit PrivateCaManager(Paths paths, Options options = {});
    PrivateCaManager(const PrivateCaManager&) = delete;
    PrivateCaManager& operator=(const PrivateCaManager&) = delete;

    const Paths& paths() const { return paths_; }

    // Makes sure the root exists and the server certificate on disk fits: same SANs as the desired
    // ones, valid for more than 30 more days, and the root was not made by this very call. Otherwise
    // issues a new one. Then loads it into the cell. The outcome is recorded (record_result).
    expected<void, std::string> ensure_certificate(const std::vector<std::string>& extra_sans);
    // The same, but always issues a new server certificate.
    expected<void, std::string> reissue_certificate(const std::vector<std::string>& extra_sans);
    // Loads the server certificate chain and key into the cell; handshakes already running keep the
    // identity they resolved.
    expected<void, std::string> reload_identity();
    // Success clears the last error; failure stores its text and logs WARN "Private CA certificate
    // update failed: {err}".
    void record_result(const expected<void, std::string>& outcome);

    ReloadableCertificate resolver() const { return ReloadableCertificate(cell_); }
    std::shared_ptr<const runtime::TlsIdentity> current_identity() const;
    std::optional<std::string> last_error() const;

    // Set by start-up when the managed identity is the one being served; the maintenance task renews
    // the certificate only while it is set.
    bool in_use() const { return in_use_.load(std::memory_order_relaxed); }
    void set_in_use(bool value) { in_use_.store(value, std::memory_order_relaxed); }

private:
    expected<void, std::string> ensure_locked(const std::vector<std::string>& extra_sans);
    expected<void, std::string> reissue_locked(const std::vector<std::string>& extra_sans);
    bool certificate_fits(const std::vector<std::string>& desired) const;

    Paths paths_;
    Options options_;
    std::shared_ptr<IdentityCell> cell_ = std::make_shared<IdentityCell>();
    std::mutex operation_lock_;
    mutable std::shared_mutex error_mutex_;
    std::optional<std::string> last_error_;
    std::atomic<bool> in_use_{false};
};

}  // namespace quarn::server
