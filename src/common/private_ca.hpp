#pragma once
// The private certificate authority: a root made once, server certificates signed by it for the
// names and addresses a server is reached under, and the helpers around them. Certificates are
// X.509 v3 in PEM, keys PKCS#8 PEM; every file is written atomically, keys 0600.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/tls.hpp"
#include "core/expected.hpp"

namespace quarn::common {

inline constexpr std::string_view kRootCaCommonName = "Ostrel Terminal Root CA";
inline constexpr std::string_view kServerCommonName = "Ostrel Terminal";
inline constexpr int kRootCaValidityDays = 3650;
inline constexpr int kServerCertificateValidityDays = 90;

struct CertificateInfo {
    std::string subject;             // "CN=Ostrel Terminal"
    std::string fingerprint_sha256;  // "AB:CD:..." (95 characters)
    std::string not_before;          // RFC 3339, UTC
    std::string not_after;
    std::vector<std::string> sans;  // DNS names and IP addresses
    bool is_ca = false;
    // The same moments as seconds since 1970, for callers that compare them with the clock.
    std::int64_t not_before_unix = 0;
    std::int64_t not_after_unix = 0;
};

// Makes a root at the two paths unless both files exist; an existing root whose certificate does not
// read is an error and is left alone.
expected<void, std::string> generate_root_ca(const std::filesystem::path& cert_path,
                                             const std::filesystem::path& key_path);

// Signs a new server certificate with a new key for the normalised names.
expected<void, std::string> issue_leaf_certificate(const std::filesystem::path& ca_cert_path,
                                                   const std::filesystem::path& ca_key_path,
                                                   const std::filesystem::path& cert_path,
                                                   const std::filesystem::path& key_path,
                                                   const std::vector<std::string>& names);

expected<std::string, std::string> normalize_san(std::string_view entry);
// Every entry normalised, duplicates removed, sorted byte-wise; the first error stops it.
expected<std::vector<std::string>, std::string> normalize_sans(const std::vector<std::string>& entries);

// Summary of the first PEM certificate of a file.
expected<CertificateInfo, std::string> certificate_info(const std::filesystem::path& cert_path);

// RFC 3339 in UTC with a "+00:00" offset; empty outside years 0000 to 9999.
std::string format_timestamp(std::int64_t seconds_since_epoch);

// A trust store holding every certificate of the PEM text; other blocks are passed over.
expected<TrustStore, std::string> root_certificates_from_pem(std::string_view pem);

}  // namespace quarn::common
