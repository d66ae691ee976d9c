/*
 * Turns PEM files into a checked TLS identity (leaf, chain, private key) and builds OpenSSL server
 * contexts that present one. A configuration either carries a fixed identity, installed once, or a
 * resolver that a certificate callback asks during each handshake, so a renewed certificate needs
 * no new context. Both kinds start from the same base context, and the ALPN variant is a separate
 * sibling built from the same source. The callbacks get a raw pointer to the configuration's Impl,
 * so the configuration must outlive the handshakes that use its context.
 */
#include "server/runtime/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/pem.hpp"
#include "common/tls.hpp"
#include "server/runtime/net_asio.hpp"

namespace quarn::server::runtime {

namespace {

// An empty file gives an empty string and no error: inserting nothing sets failbit on `text`,
// while only `in` is checked.
expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return unexpected(std::string(std::strerror(errno)));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return unexpected(std::string(std::strerror(errno)));
    return text.str();
}

// An "ENCRYPTED PRIVATE KEY" block is not in the list, so load passes over it and, with no other
// key in the file, ends with NoKey.
bool is_private_key_label(const std::string& label) {
    return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// The RSA and EC labels name the algorithm, which their DER form needs from outside; a plain
// "PRIVATE KEY" carries its own, so OpenSSL detects it. The decoder advances `p`, a local copy.
// The caller owns the result, null on failure.
EVP_PKEY* decode_private_key(const common::PemBlock& block) {
    const unsigned char* p = block.contents.data();
    const long len = static_cast<long>(block.contents.size());
    if (block.label == "RSA PRIVATE KEY") return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
    if (block.label == "EC PRIVATE KEY") return d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
    return d2i_AutoPrivateKey(nullptr, &p, len);
}

using Error = TlsIdentity::Error;
using Kind = TlsIdentity::ErrorKind;

// Presents the resolver's identity for this one handshake; no identity fails the handshake.
int resolve_certificate(SSL* ssl, void* arg) {
    auto* impl = static_cast<ServerTlsConfig::Impl*>(arg);
    // The local reference keeps the identity alive through the call below even if the resolver's
    // owner swaps in another one meanwhile; the SSL object then takes references of its own.
    std::shared_ptr<const TlsIdentity> identity = impl->resolver ? impl->resolver() : nullptr;
    if (!identity) return 0;
    return SSL_use_cert_and_key(ssl, identity->leaf(), identity->key(), identity->chain(), 1) == 1 ? 1 : 0;
}

// Picks the first of the server's protocols that the client offers.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* offered,
                unsigned int offered_len, void* arg) {
    const auto* impl = static_cast<const ServerTlsConfig::Impl*>(arg);
    // The server's list goes first, so its order decides: with h2 before http/1.1 here, a client
    // offering http/1.1 and h2 gets h2. Without a match OpenSSL still points `chosen` at a
    // fallback, so only the return value tells, and the handshake goes on without ALPN.
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_len, reinterpret_cast<const unsigned char*>(impl->alpn.data()),
                              static_cast<unsigned int>(impl->alpn.size()), offered,
                              offered_len) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// The caller owns the returned context.
expected<SSL_CTX*, std::string> new_server_context() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        return unexpected("Failed to build the TLS server configuration: " + common::openssl_error_text());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // Each connection is independent; a restarted server shares nothing with the one before.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // The option above ends tickets for TLS 1.2 only; under TLS 1.3 it merely makes them stateful,
    // so their number has to be zero as well.
    SSL_CTX_set_num_tickets(ctx, 0);
    // The key exchange of every login: X25519 costs a fraction of the P-384 that a system's OpenSSL
    // configuration may put first, and P-256 is the one group every TLS peer must offer. A client that
    // leads with another group is asked once for one of these.
    if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256") != 1) {
        SSL_CTX_free(ctx);
        return unexpected("Failed to build the TLS server configuration: " + common::openssl_error_text());
    }
    return ctx;
}

}  // namespace

// Both files are read before either is parsed, so an unreadable key is reported ahead of a
// malformed certificate. The error's Kind tells the stages apart.
expected<std::shared_ptr<const TlsIdentity>, TlsIdentity::Error> TlsIdentity::load(
    const std::filesystem::path& cert_path, const std::filesystem::path& key_path,
    const std::optional<std::filesystem::path>& root_path) {
    const std::string cert_name = cert_path.string();
    const std::string key_name = key_path.string();
    auto cert_text = read_file(cert_path);
    if (!cert_text)
        return unexpected(Error{Kind::OpenCertificate,
                                "Failed to open TLS certificate " + cert_name + ": " + cert_text.error()});
    auto key_text = read_file(key_path);
    if (!key_text)
        return unexpected(
            Error{Kind::OpenKey, "Failed to open TLS private key " + key_name + ": " + key_text.error()});

    auto parse_cert_error = [&](const std::string& why) {
        return unexpected(
            Error{Kind::ParseCertificate, "Failed to parse TLS certificate " + cert_name + ": " + why});
    };
    auto cert_blocks = common::parse_pem_many(*cert_text);
    if (!cert_blocks) return parse_cert_error(cert_blocks.error());

    // Owned from here on, so each early return below releases whatever leaf, chain and key were
    // gathered so far.
    std::shared_ptr<TlsIdentity> identity(new TlsIdentity());
    identity->chain_ = sk_X509_new_null();
    auto already_sent = [&](X509* cert) {
        if (identity->leaf_ && X509_cmp(identity->leaf_, cert) == 0) return true;
        for (int i = 0; i < sk_X509_num(identity->chain_); ++i)
            if (X509_cmp(sk_X509_value(identity->chain_, i), cert) == 0) return true;
        return false;
    };
    auto add_blocks = [&](const std::vector<common::PemBlock>& blocks,
                          const std::string& name) -> expected<void, Error> {
        for (const auto& block : blocks) {
            if (block.label != "CERTIFICATE") continue;
            const unsigned char* p = block.contents.data();
            X509* cert = d2i_X509(nullptr, &p, static_cast<long>(block.contents.size()));
            // Decoding moves `p` past the certificate, so a `p` short of the end means trailing
            // bytes, which are refused too. X509_free accepts the null of a failed decode.
            if (!cert || p != block.contents.data() + block.contents.size()) {
                X509_free(cert);
                return unexpected(Error{Kind::ParseCertificate,
                                        "Failed to parse TLS certificate " + name +
                                            ": invalid certificate: " + common::openssl_error_text()});
            }
            if (!identity->leaf_) {
                identity->leaf_ = cert;
            } else if (already_sent(cert)) {
                X509_free(cert);
            } else {
                sk_X509_push(identity->chain_, cert);
            }
        }
        return {};
    };
    if (auto added = add_blocks(*cert_blocks, cert_name); !added) return unexpected(added.error());
    // Without a leaf the root file must stay unread: its first certificate would be taken for the
    // leaf. The missing certificate is reported further down.
    if (root_path && identity->leaf_) {
        const std::string root_name = root_path->string();
        auto root_text = read_file(*root_path);
        if (!root_text)
            return unexpected(Error{Kind::OpenCertificate, "Failed to open TLS certificate " + root_name +
                                                               ": " + root_text.error()});
        auto root_blocks = common::parse_pem_many(*root_text);
        if (!root_blocks)
            return unexpected(Error{Kind::ParseCertificate, "Failed to parse TLS certificate " + root_name +
                                                                ": " + root_blocks.error()});
        if (auto added = add_blocks(*root_blocks, root_name); !added) return unexpected(added.error());
    }

    auto key_blocks = common::parse_pem_many(*key_text);
    // Wiped before the parse result is looked at, so the error return does not skip it. Unlike a
    // plain memset, OPENSSL_cleanse is not optimised away.
    OPENSSL_cleanse(key_text->data(), key_text->size());
    if (!key_blocks)
        return unexpected(
            Error{Kind::ParseKey, "Failed to parse TLS private key " + key_name + ": " + key_blocks.error()});
    // The first block with a key label decides: if it does not decode, load fails and tries no
    // later one.
    for (auto& block : *key_blocks) {
        if (!is_private_key_label(block.label)) continue;
        identity->key_ = decode_private_key(block);
        OPENSSL_cleanse(block.contents.data(), block.contents.size());
        if (!identity->key_)
            return unexpected(Error{Kind::ParseKey, "Failed to parse TLS private key " + key_name + ": " +
                                                        common::openssl_error_text()});
        break;
    }
    // Reaches the blocks the loop above skipped or never got to; wiping the used one again does no
    // harm.
    for (auto& block : *key_blocks)
        OPENSSL_cleanse(block.contents.data(), block.contents.size());
    if (!identity->key_) return unexpected(Error{Kind::NoKey, "No private key found in " + key_name});

    if (!identity->leaf_)
        return unexpected(
            Error{Kind::Build,
                  "Failed to build the TLS server configuration: no certificate found in " + cert_name});
    // Compares the key with the leaf's public key, so a mixed-up pair of files fails here with
    // both names in the message.
    if (X509_check_private_key(identity->leaf_, identity->key_) != 1) {
        // The mismatch leaves an entry in this thread's OpenSSL error queue, which a later,
        // unrelated TLS call could report as its own.
        ERR_clear_error();
        return unexpected(
            Error{Kind::Build, "Failed to build the TLS server configuration: the private key in " +
                                   key_name + " does not belong to the certificate in " + cert_name});
    }
    return std::shared_ptr<const TlsIdentity>(std::move(identity));
}

// Members may still be null when load gave up early. Contexts and connections hold their own
// references to the certificates and key, so they outlast this object.
TlsIdentity::~TlsIdentity() {
    X509_free(leaf_);
    if (chain_) sk_X509_pop_free(chain_, X509_free);
    EVP_PKEY_free(key_);
}

// Hashes the leaf's DER form. The 32 bytes become 64 upper-case digits and 31 colons, 95
// characters in all; a byte 0x3F is written "3F", high half first.
std::string TlsIdentity::fingerprint_sha256() const {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    X509_digest(leaf_, EVP_sha256(), digest.data(), &len);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        if (i > 0) out += ':';
        out += kDigits[digest[i] >> 4];
        out += kDigits[digest[i] & 0x0F];
    }
    return out;
}

ServerTlsConfig::ServerTlsConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerTlsConfig::~ServerTlsConfig() = default;

// The context stays owned by the Impl; the caller must not free it.
ssl_ctx_st* ServerTlsConfig::native_handle() const {
    return impl_->context.native_handle();
}

bool ServerTlsConfig::is_reloadable() const {
    return static_cast<bool>(impl_->resolver);
}

expected<std::shared_ptr<ServerTlsConfig>, std::string> ServerTlsConfig::with_identity(
    std::shared_ptr<const TlsIdentity> identity) {
    auto ctx = new_server_context();
    if (!ctx) return unexpected(std::move(ctx.error()));
    // The Asio context takes ownership of the raw one, so the error return below frees it through
    // `impl`. The identity is kept as well, because with_alpn builds its sibling from it.
    auto impl = std::unique_ptr<Impl>(new Impl{boost::asio::ssl::context(*ctx), {}, identity, {}});
    if (SSL_CTX_use_cert_and_key(*ctx, identity->leaf(), identity->key(), identity->chain(), 1) != 1)
        return unexpected("Failed to build the TLS server configuration: " + common::openssl_error_text());
    return std::shared_ptr<ServerTlsConfig>(new ServerTlsConfig(std::move(impl)));
}

// No certificate is installed here, so success does not mean that the resolver has an identity to
// give; that shows at the first handshake.
expected<std::shared_ptr<ServerTlsConfig>, std::string> ServerTlsConfig::with_resolver(
    IdentityResolver resolver) {
    auto ctx = new_server_context();
    if (!ctx) return unexpected(std::move(ctx.error()));
    auto impl =
        std::unique_ptr<Impl>(new Impl{boost::asio::ssl::context(*ctx), std::move(resolver), nullptr, {}});
    // The Impl lives on the heap for the configuration's whole life, so its address is stable.
    SSL_CTX_set_cert_cb(*ctx, &resolve_certificate, impl.get());
    return std::shared_ptr<ServerTlsConfig>(new ServerTlsConfig(std::move(impl)));
}

expected<std::shared_ptr<ServerTlsConfig>, std::string> ServerTlsConfig::with_alpn(
    const std::vector<std::string>& protocols) const {
    // ALPN's wire form puts one length byte before each name, hence the limit of 255: "h2" and
    // "http/1.1" become 2, h2, 8, http/1.1, 12 bytes in all.
    std::string wire;
    for (const auto& protocol : protocols) {
        if (protocol.empty() || protocol.size() > 255)
            return unexpected("Failed to build the TLS server configuration: bad ALPN protocol name");
        wire += static_cast<char>(protocol.size());
        wire += protocol;
    }
    // A new context is built, so this configuration and its connections keep their behaviour. The
    // sibling shares the resolver or fixed identity and stays reloadable if this one is.
    auto sibling = impl_->resolver ? with_resolver(impl_->resolver) : with_identity(impl_->fixed);
    if (!sibling) return sibling;
    Impl& impl = (*sibling)->impl();
    // Stored in the sibling's own Impl, since the callback reads the list from there at each
    // handshake and `wire` ends with this call.
    impl.alpn = std::move(wire);
    // The Impl lives on the heap for the configuration's whole life, so its address is stable.
    SSL_CTX_set_alpn_select_cb(impl.context.native_handle(), &select_alpn, &impl);
    return sibling;
}

}  // namespace quarn::server::runtime
