/*
 * Sends one blocking HTTPS request per call on a fresh libcurl handle and reports the status, the
 * body and the digest of the peer's public key. The callbacks gather body and key in a `Transfer`
 * on the caller's stack. With a pin in the request, libcurl compares the peer's key itself, and a
 * mismatch becomes an error kind of its own.
 */
#include "server/voice/companion_http.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

namespace quarn::server::voice {

namespace {

struct Transfer {
    CURL* easy = nullptr;
    std::string body;
    // Records why `on_body` refused data, since curl itself reports just a write error.
    bool too_large = false;
    std::optional<KeyDigest> peer_key;
};

// The SHA-256 of the peer certificate's public key, read while the connection is open.
std::optional<KeyDigest> peer_key_of(CURL* easy) {
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info) return std::nullopt;
    // `internals` is an OpenSSL `SSL*` only with this backend; under another one the cast below
    // would be wrong.
    if (info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) return std::nullopt;
    // This call takes a reference that must be freed, whereas the key taken from the certificate
    // is borrowed, so it is encoded before the certificate is released.
    X509* certificate = SSL_get1_peer_certificate(static_cast<SSL*>(info->internals));
    if (!certificate) return std::nullopt;
    // A null pointer makes OpenSSL allocate the output buffer, which is why `OPENSSL_free`
    // releases it.
    unsigned char* der = nullptr;
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
    X509_free(certificate);
    if (length <= 0) return std::nullopt;
    KeyDigest digest{};
    unsigned int size = 0;
    const bool ok =
        EVP_Digest(der, static_cast<std::size_t>(length), digest.data(), &size, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!ok || size != digest.size()) return std::nullopt;
    return digest;
}

// Runs for each header line, but the key is looked up only until one is found. Returning less than
// the full size would abort the transfer.
std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    if (!transfer->peer_key) transfer->peer_key = peer_key_of(transfer->easy);
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // A body of exactly the limit is accepted; the first piece that would pass it is dropped
    // whole, and the short return value makes curl stop.
    if (transfer->body.size() + n > kMaxCompanionBody) {
        transfer->too_large = true;
        return 0;
    }
    transfer->body.append(data, n);
    return n;
}

}  // namespace

// Produces the form `CURLOPT_PINNEDPUBLICKEY` expects. The 32 digest bytes encode to 44 characters
// plus a terminating NUL, which fits the 48-byte buffer; `length` does not count the NUL.
std::string pinned_key_text(const KeyDigest& digest) {
    std::array<unsigned char, 48> encoded{};
    const int length = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
    return "sha256//" +
           std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
}

// Success means that the exchange completed, whatever the HTTP status: a 404 or 500 comes back as
// a response, so callers must look at the status.
expected<CompanionResponse, CompanionError> companion_request(const CompanionRequest& request) {
    Transfer transfer;
    transfer.easy = curl_easy_init();
    if (!transfer.easy)
        return unexpected(CompanionError{CompanionError::Kind::Transport, "curl init failed"});
    CURL* easy = transfer.easy;
    // curl copies each string into the list, so the temporaries may go, but the list itself must
    // live until the transfer is over.
    curl_slist* headers = nullptr;
    if (request.token)
        headers = curl_slist_append(headers, ("Authorization: Bearer " + *request.token).c_str());
    if (request.content_type)
        headers = curl_slist_append(headers, ("Content-Type: " + *request.content_type).c_str());
    // Bodies go at once, without waiting for a "100 Continue".
    headers = curl_slist_append(headers, "Expect:");
    std::string pin_text;
    if (request.pin) pin_text = pinned_key_text(*request.pin);

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Keeps curl from using signals for timeouts, which would affect the whole multi-threaded
    // process.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // The wildcard bypasses every proxy, including those named in environment variables.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    // A redirect is returned to the caller as an ordinary 3xx response.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    // The key is what identifies the companion: no chain, no name.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    if (request.pin) curl_easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY, pin_text.c_str());
    // Zero would mean no timeout to curl, so zero and negative values become 1 ms.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, request.timeout.count())));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    if (request.method == "POST" || request.method == "PUT") {
        // The explicit size lets the body contain NUL bytes. curl does not copy the data, so
        // `request` must stay unchanged until the transfer ends.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        if (request.method == "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    char detail[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);

    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    // The status has to be read before cleanup destroys the handle.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);

    if (code == CURLE_SSL_PINNEDPUBKEYNOTMATCH)
        return unexpected(
            CompanionError{CompanionError::Kind::IdentityChanged, "speech companion identity changed"});
    // Tested before the general failure, which would otherwise hide the size limit behind a write
    // error.
    if (transfer.too_large)
        return unexpected(CompanionError{CompanionError::Kind::Transport, "response body exceeds 1 MiB"});
    if (code != CURLE_OK) {
        const auto kind = code == CURLE_OPERATION_TIMEDOUT ? CompanionError::Kind::Timeout
                                                           : CompanionError::Kind::Transport;
        // curl may leave the buffer empty; the generic text for the code then stands in.
        std::string text = detail[0] ? std::string(detail) : std::string(curl_easy_strerror(code));
        return unexpected(
            CompanionError{kind, "error sending request for url (" + request.url + "): " + text});
    }
    return CompanionResponse{status, std::move(transfer.body), transfer.peer_key};
}

}  // namespace quarn::server::voice
