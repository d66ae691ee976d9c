#include "common/private_ca.hpp"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "common/atomic_write.hpp"
#include "common/civil_date.hpp"
#include "common/pem.hpp"
#include "common/unicode_trim.hpp"

namespace quarn::common {
namespace {

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;

void free_general_names(GENERAL_NAMES* names) {
    GENERAL_NAMES_free(names);
}
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<free_general_names>>;

expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return unexpected("Failed to read " + path.string() + ": " + std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

expected<X509Ptr, std::string> parse_der_certificate(const std::vector<std::uint8_t>& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return unexpected("Failed to parse the X.509 certificate: " + openssl_error_text());
    return cert;
}

// The first certificate block of a PEM file.
expected<X509Ptr, std::string> read_pem_certificate(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return unexpected(std::move(text.error()));
    auto blocks = parse_pem_many(*text);
    if (!blocks) return unexpected(std::move(blocks.error()));
    if (blocks->empty()) return unexpected(std::string("missing BEGIN tag"));
    for (const auto& block : *blocks)
        if (block.label == "CERTIFICATE") return parse_der_certificate(block.contents);
    return unexpected("No PEM certificate found in " + path.string());
}

expected<PKeyPtr, std::string> read_pem_private_key(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return unexpected(std::move(text.error()));
    auto block = parse_pem(*text);
    if (!block) return unexpected(std::move(block.error()));
    if (block->label != "PRIVATE KEY")
        return unexpected("Expected a PKCS#8 private key in " + path.string() + ", found \"" + block->label +
                          "\"");
    const unsigned char* p = block->contents.data();
    PKeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block->contents.size())));
    OPENSSL_cleanse(block->contents.data(), block->contents.size());
    if (!key)
        return unexpected("Failed to parse the private key in " + path.string() + ": " +
                          openssl_error_text());
    return key;
}

expected<PKeyPtr, std::string> new_p256_key() {
    PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return unexpected("Failed to generate an ECDSA P-256 key: " + openssl_error_text());
    return key;
}

expected<std::string, std::string> bio_text(BIO* bio) {
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(bio, &mem);
    if (mem == nullptr) return unexpected(std::string("Failed to encode PEM"));
    return std::string(mem->data, mem->length);
}

expected<std::string, std::string> certificate_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        return unexpected("Failed to encode the certificate: " + openssl_error_text());
    return bio_text(bio.get());
}

expected<std::string, std::string> private_key_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // PKCS#8, unencrypted: "-----BEGIN PRIVATE KEY-----".
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return unexpected("Failed to encode the private key: " + openssl_error_text());
    return bio_text(bio.get());
}

// Serial number: the first 20 bytes of SHA-256 over the subject public key, top bit cleared so the
// integer stays positive.
expected<void, std::string> set_serial(X509* cert, EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    if (len <= 0) return unexpected("Failed to encode the public key: " + openssl_error_text());
    std::array<unsigned char, 32> digest{};
    unsigned int dlen = 0;
    const bool hashed =
        EVP_Digest(der, static_cast<std::size_t>(len), digest.data(), &dlen, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!hashed) return unexpected(std::string("Failed to hash the public key"));
    digest[0] &= 0x7F;
    std::unique_ptr<BIGNUM, Deleter<BN_free>> bn(BN_bin2bn(digest.data(), 20, nullptr));
    if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr)
        return unexpected("Failed to set the serial number: " + openssl_error_text());
    return {};
}

expected<void, std::string> add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return unexpected("Failed to build a certificate extension: " + openssl_error_text());
    const int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (ok != 1) return unexpected("Failed to add a certificate extension: " + openssl_error_text());
    return {};
}

// Certificate skeleton: v3, subject CN only, validity from a day before now for `days` days.
expected<X509Ptr, std::string> new_certificate(EVP_PKEY* key, std::string_view common_name, int days) {
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
        return unexpected("Failed to create a certificate: " + openssl_error_text());
    if (auto r = set_serial(cert.get(), key); !r) return unexpected(std::move(r.error()));
    const std::time_t now = std::time(nullptr);
    X509_NAME* name = X509_get_subject_name(cert.get());
    const std::string cn(common_name);
    if (ASN1_TIME_adj(X509_getm_notBefore(cert.get()), now, -1, 0) == nullptr ||
        ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, days, 0) == nullptr ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) != 1 ||
        X509_set_pubkey(cert.get(), key) != 1) {
        return unexpected("Failed to fill in the certificate: " + openssl_error_text());
    }
    return cert;
}

const EVP_MD* signature_digest(EVP_PKEY* key) {
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_ED25519:
        case EVP_PKEY_ED448:
            return nullptr;  // these sign the message itself
        default:
            break;
    }
    const int bits = EVP_PKEY_get_bits(key);
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC && bits > 256)
        return bits > 384 ? EVP_sha512() : EVP_sha384();
    return EVP_sha256();
}

std::optional<std::array<unsigned char, 16>> parse_ipv6(const std::string& text) {
    std::array<unsigned char, 16> addr{};
    if (inet_pton(AF_INET6, text.c_str(), addr.data()) != 1) return std::nullopt;
    return addr;
}

// Dotted quad with decimal parts 0-255 and no leading zeros: "192.168.001.1" is not an address.
std::optional<std::array<unsigned char, 4>> parse_ipv4(std::string_view text) {
    std::array<unsigned char, 4> addr{};
    std::size_t part = 0, i = 0;
    while (part < 4) {
        const std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
            value = value * 10 + (text[i++] - '0');
        const std::size_t digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
        addr[part++] = static_cast<unsigned char>(value);
        if (part < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return addr;
}

std::string ip_text(const unsigned char* data, int len) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (len == 4) inet_ntop(AF_INET, data, buf, sizeof buf);
    if (len == 16) inet_ntop(AF_INET6, data, buf, sizeof buf);
    return buf;
}

expected<void, std::string> add_subject_alt_names(X509* cert, const std::vector<std::string>& names) {
    NamesPtr gens(sk_GENERAL_NAME_new_null());
    for (const auto& name : names) {
        GENERAL_NAME* gen = GENERAL_NAME_new();
        ASN1_OCTET_STRING* ip = nullptr;
        if (auto v4 = parse_ipv4(name)) {
            ip = ASN1_OCTET_STRING_new();
            ASN1_OCTET_STRING_set(ip, v4->data(), 4);
        } else if (auto v6 = parse_ipv6(name)) {
            ip = ASN1_OCTET_STRING_new();
            ASN1_OCTET_STRING_set(ip, v6->data(), 16);
        }
        if (ip != nullptr) {
            GENERAL_NAME_set0_value(gen, GEN_IPADD, ip);
        } else {
            ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
            ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size()));
            GENERAL_NAME_set0_value(gen, GEN_DNS, dns);
        }
        sk_GENERAL_NAME_push(gens.get(), gen);
    }
    if (X509_add1_ext_i2d(cert, NID_subject_alt_name, gens.get(), 0, X509V3_ADD_DEFAULT) != 1)
        return unexpected("Failed to add the subject alternative names: " + openssl_error_text());
    return {};
}

std::int64_t asn1_time_unix(const ASN1_TIME* t) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
    return static_cast<std::int64_t>(timegm(&tm));
}

std::string subject_text(X509_NAME* name) {
    std::string out;
    int last_set = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const int set = X509_NAME_ENTRY_set(entry);
        if (i > 0) out += set == last_set ? " + " : ", ";
        last_set = set;
        ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(entry);
        const int nid = OBJ_obj2nid(obj);
        if (nid != NID_undef && OBJ_nid2sn(nid) != nullptr) {
            out += OBJ_nid2sn(nid);
        } else {
            char oid[128];
            OBJ_obj2txt(oid, sizeof oid, obj, 1);
            out += oid;
        }
        out += '=';
        unsigned char* utf8 = nullptr;
        const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        if (len >= 0) out.append(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
        OPENSSL_free(utf8);
    }
    return out;
}

CertificateInfo summarize(X509* cert) {
    CertificateInfo info;
    info.subject = subject_text(X509_get_subject_name(cert));

    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), digest.data(), &len);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < len; ++i) {
        if (i > 0) info.fingerprint_sha256 += ':';
        info.fingerprint_sha256 += kDigits[digest[i] >> 4];
        info.fingerprint_sha256 += kDigits[digest[i] & 0x0F];
    }

    info.not_before_unix = asn1_time_unix(X509_get0_notBefore(cert));
    info.not_after_unix = asn1_time_unix(X509_get0_notAfter(cert));
    info.not_before = format_timestamp(info.not_before_unix);
    info.not_after = format_timestamp(info.not_after_unix);

    if (auto* gens =
            static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
        for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
            const GENERAL_NAME* gen = sk_GENERAL_NAME_value(gens, i);
            if (gen->type == GEN_DNS) {
                const ASN1_STRING* s = gen->d.dNSName;
                info.sans.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                       static_cast<std::size_t>(ASN1_STRING_length(s)));
            } else if (gen->type == GEN_IPADD) {
                const std::string text =
                    ip_text(ASN1_STRING_get0_data(gen->d.iPAddress), ASN1_STRING_length(gen->d.iPAddress));
                if (!text.empty()) info.sans.push_back(text);
            }
        }
        GENERAL_NAMES_free(gens);
    }
    if (auto* bc = static_cast<BASIC_CONSTRAINTS*>(
            X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr))) {
        info.is_ca = bc->ca != 0;
        BASIC_CONSTRAINTS_free(bc);
    }
    return info;
}

expected<void, std::string> write_pair(const std::filesystem::path& cert_path,
                                       const std::filesystem::path& key_path, X509* cert, EVP_PKEY* key) {
    auto cert_text = certificate_pem(cert);
    if (!cert_text) return unexpected(std::move(cert_text.error()));
    auto key_text = private_key_pem(key);
    if (!key_text) return unexpected(std::move(key_text.error()));
    auto r = atomic_write(cert_path, *cert_text, false);
    if (r) r = atomic_write(key_path, *key_text, true);
    OPENSSL_cleanse(key_text->data(), key_text->size());
    return r;
}

}  // namespace

std::string format_timestamp(std::int64_t seconds) {
    constexpr std::int64_t kMin = -62167219200;  // 0000-01-01T00:00:00Z
    constexpr std::int64_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
    if (seconds < kMin || seconds > kMax) return {};
    std::int64_t days = seconds / 86400;
    std::int64_t rem = seconds % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    const CivilDate date = civil_from_days(days);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld+00:00",
                  static_cast<long long>(date.year), static_cast<long long>(date.month),
                  static_cast<long long>(date.day),
                  static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                  static_cast<long long>(rem % 60));
    return buf;
}

expected<std::string, std::string> normalize_san(std::string_view entry) {
    const std::string_view trimmed = trim_unicode_whitespace(entry);
    if (trimmed.empty()) return unexpected(std::string("SAN must not be empty"));
    if (trimmed.find('*') != std::string_view::npos)
        return unexpected(std::string("Wildcard SAN entries are not supported"));

    std::string_view bare = trimmed;
    while (!bare.empty() && bare.front() == '[')
        bare.remove_prefix(1);
    while (!bare.empty() && bare.back() == ']')
        bare.remove_suffix(1);
    if (auto v4 = parse_ipv4(bare)) {
        if (*v4 == std::array<unsigned char, 4>{})
            return unexpected(std::string("Unspecified IP addresses cannot be used as SAN entries"));
        return ip_text(v4->data(), 4);
    }
    if (auto v6 = parse_ipv6(std::string(bare))) {
        if (*v6 == std::array<unsigned char, 16>{})
            return unexpected(std::string("Unspecified IP addresses cannot be used as SAN entries"));
        return ip_text(v6->data(), 16);
    }

    std::string name(trimmed);
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    auto invalid = [&] { return unexpected("Invalid DNS SAN entry: " + std::string(trimmed)); };
    if (name.size() >= 254) return invalid();
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label =
            std::string_view(name).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return invalid();
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return invalid();
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return name;
}

expected<std::vector<std::string>, std::string> normalize_sans(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) {
        auto normalized = normalize_san(entry);
        if (!normalized) return unexpected(std::move(normalized.error()));
        out.push_back(std::move(*normalized));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

expected<CertificateInfo, std::string> certificate_info(const std::filesystem::path& cert_path) {
    auto cert = read_pem_certificate(cert_path);
    if (!cert) return unexpected(std::move(cert.error()));
    return summarize(cert->get());
}

expected<void, std::string> generate_root_ca(const std::filesystem::path& cert_path,
                                             const std::filesystem::path& key_path) {
    std::error_code ec;
    if (std::filesystem::exists(cert_path, ec) && std::filesystem::exists(key_path, ec)) {
        auto info = certificate_info(cert_path);
        if (!info) return unexpected(std::move(info.error()));
        return {};
    }
    auto key = new_p256_key();
    if (!key) return unexpected(std::move(key.error()));
    auto cert = new_certificate(key->get(), kRootCaCommonName, kRootCaValidityDays);
    if (!cert) return unexpected(std::move(cert.error()));
    X509* c = cert->get();
    if (X509_set_issuer_name(c, X509_get_subject_name(c)) != 1)
        return unexpected("Failed to set the issuer: " + openssl_error_text());
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                              std::pair{NID_subject_key_identifier, "hash"}}) {
        if (auto r = add_extension(c, c, nid, value); !r) return r;
    }
    if (X509_sign(c, key->get(), EVP_sha256()) <= 0)
        return unexpected("Failed to sign the root certificate: " + openssl_error_text());
    return write_pair(cert_path, key_path, c, key->get());
}

expected<void, std::string> issue_leaf_certificate(const std::filesystem::path& ca_cert_path,
                                                   const std::filesystem::path& ca_key_path,
                                                   const std::filesystem::path& cert_path,
                                                   const std::filesystem::path& key_path,
                                                   const std::vector<std::string>& names) {
    auto sans = normalize_sans(names);
    if (!sans) return unexpected(std::move(sans.error()));
    if (sans->empty()) return unexpected(std::string("At least one SAN is required"));
    auto ca_key = read_pem_private_key(ca_key_path);
    if (!ca_key) return unexpected(std::move(ca_key.error()));
    auto ca_cert = read_pem_certificate(ca_cert_path);
    if (!ca_cert) return unexpected(std::move(ca_cert.error()));

    auto key = new_p256_key();
    if (!key) return unexpected(std::move(key.error()));
    auto cert = new_certificate(key->get(), kServerCommonName, kServerCertificateValidityDays);
    if (!cert) return unexpected(std::move(cert.error()));
    X509* c = cert->get();
    if (X509_set_issuer_name(c, X509_get_subject_name(ca_cert->get())) != 1)
        return unexpected("Failed to set the issuer: " + openssl_error_text());
    for (auto [nid, value] :
         {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
          std::pair{NID_key_usage, "critical,digitalSignature"}, std::pair{NID_ext_key_usage, "serverAuth"},
          std::pair{NID_subject_key_identifier, "hash"}, std::pair{NID_authority_key_identifier, "keyid"}}) {
        if (auto r = add_extension(c, ca_cert->get(), nid, value); !r) return r;
    }
    if (auto r = add_subject_alt_names(c, *sans); !r) return r;
    if (X509_sign(c, ca_key->get(), signature_digest(ca_key->get())) <= 0)
        return unexpected("Failed to sign the server certificate: " + openssl_error_text());
    return write_pair(cert_path, key_path, c, key->get());
}

expected<TrustStore, std::string> root_certificates_from_pem(std::string_view pem) {
    auto blocks = parse_pem_many(pem);
    if (!blocks) return unexpected(std::move(blocks.error()));
    TrustStore store;
    std::size_t added = 0;
    for (const auto& block : *blocks) {
        if (block.label != "CERTIFICATE") continue;
        if (auto r = store.add_der_certificate(block.contents); !r) return unexpected(std::move(r.error()));
        ++added;
    }
    if (added == 0) return unexpected(std::string("The CA PEM does not contain a certificate"));
    return store;
}

}  // namespace quarn::common
