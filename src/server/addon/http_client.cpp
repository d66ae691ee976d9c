#include "server/addon/http_client.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "common/logging.hpp"

namespace quarn::server::addon {

namespace {

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = common::logger_for("quarn_server::addon::http_client");
    return logger;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The parts of a URL that may be logged: no user information, query or fragment.
std::string loggable_url(const std::string& url) {
    std::string out = url.substr(0, url.find_first_of("?#"));
    const auto scheme_end = out.find("://");
    const auto at = out.find('@', scheme_end == std::string::npos ? 0 : scheme_end);
    const auto path_start = out.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    if (scheme_end != std::string::npos && at != std::string::npos && at < path_start)
        out.erase(scheme_end + 3, at - scheme_end - 2);
    return out;
}

struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;
};

UrlParts url_parts(const std::string& url) {
    UrlParts parts;
    CURLU* handle = curl_url();
    if (!handle) return parts;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        auto read = [&](CURLUPart which, std::string& into, unsigned flags) {
            char* part = nullptr;
            if (curl_url_get(handle, which, &part, flags) == CURLUE_OK && part) {
                into = part;
                curl_free(part);
            }
        };
        read(CURLUPART_SCHEME, parts.scheme, 0);
        read(CURLUPART_HOST, parts.host, 0);
        read(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);
    }
    curl_url_cleanup(handle);
    return parts;
}

std::string url_host(const std::string& url) {
    return url_parts(url).host;
}

std::mutex pins_mutex;
std::map<std::string, PublicKeyPin>& pins() {
    static auto* table = new std::map<std::string, PublicKeyPin>;
    return *table;
}

std::string pin_key(const std::string& host, std::string_view port) {
    return host + ":" + std::string(port);
}

// "sha256//<base64>" of the pin for a loopback https URL, if it has one.
std::optional<std::string> pinned_key_option(const std::string& url) {
    const UrlParts parts = url_parts(url);
    if (parts.scheme != "https" || !is_loopback_host(parts.host)) return std::nullopt;
    PublicKeyPin pin;
    {
        std::lock_guard lock(pins_mutex);
        const auto found = pins().find(pin_key(parts.host, parts.port));
        if (found == pins().end()) return std::nullopt;
        pin = found->second;
    }
    std::array<unsigned char, 48> encoded{};
    const int length = EVP_EncodeBlock(encoded.data(), pin.data(), static_cast<int>(pin.size()));
    return "sha256//" +
           std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
}

bool is_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F ||
            std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos)
            return false;
    }
    return true;
}

bool is_header_value(std::string_view value) {
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
    }
    return true;
}

void append_form_encoded(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '*' ||
            c == '-' || c == '.' || c == '_') {
            out.push_back(c);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 0xF]);
        }
    }
}

std::string url_with_query(const AddonHttpRequest& request) {
    if (request.query.empty()) return request.url;
    const auto fragment = request.url.find('#');
    std::string url = request.url.substr(0, fragment);
    const auto mark = url.find('?');
    bool need_separator = mark != std::string::npos && mark + 1 < url.size();
    if (mark == std::string::npos) url.push_back('?');
    for (const auto& [name, value] : request.query) {
        if (need_separator) url.push_back('&');
        append_form_encoded(url, name);
        url.push_back('=');
        append_form_encoded(url, value);
        need_separator = true;
    }
    if (fragment != std::string::npos) url += request.url.substr(fragment);
    return url;
}

struct Receiver {
    std::string body;
    bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* receiver = static_cast<Receiver*>(user);
    const std::size_t bytes = size * count;
    if (receiver->body.size() + bytes > kMaxResponseBody) {
        receiver->too_large = true;
        return 0;
    }
    receiver->body.append(data, bytes);
    return bytes;
}

std::size_t on_header(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// OpenSSL's default trust store, as the rest of the server verifies peers.
struct TrustPaths {
    std::string file;
    std::string dir;
};
const TrustPaths& trust_paths() {
    static const TrustPaths paths = [] {
        TrustPaths p;
        const char* file = std::getenv(X509_get_default_cert_file_env());
        const char* dir = std::getenv(X509_get_default_cert_dir_env());
        p.file = file && *file ? file : X509_get_default_cert_file();
        p.dir = dir && *dir ? dir : X509_get_default_cert_dir();
        return p;
    }();
    return paths;
}

bool is_connect_error(CURLcode code) {
    return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_PROXY ||
           code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_PROXY;
}

}  // namespace

// One proxy configuration with a share handle: DNS answers, TLS sessions and open connections are
// reused by every request of the configuration, from any thread.
class AddonHttpClient {
public:
    explicit AddonHttpClient(ClientSettings settings) : settings_(std::move(settings)) {
        global_init();
        share_ = curl_share_init();
        if (!share_) return;
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &AddonHttpClient::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &AddonHttpClient::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    ~AddonHttpClient() {
        for (CURL* easy : idle_)
            curl_easy_cleanup(easy);
        if (share_) curl_share_cleanup(share_);
    }
    AddonHttpClient(const AddonHttpClient&) = delete;
    AddonHttpClient& operator=(const AddonHttpClient&) = delete;

    expected<AddonHttpResponse, HttpClientError> send(const AddonHttpRequest& request);

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<AddonHttpClient*>(user)->mutexes_[static_cast<std::size_t>(data) % kLocks].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<AddonHttpClient*>(user)->mutexes_[static_cast<std::size_t>(data) % kLocks].unlock();
    }

    // A request handle: one that an earlier request left, reset, else a new one. Making and freeing a
    // handle with its buffers costs about as much as a local round trip.
    CURL* take_handle() {
        {
            std::lock_guard lock(idle_mutex_);
            if (!idle_.empty()) {
                CURL* easy = idle_.back();
                idle_.pop_back();
                return easy;
            }
        }
        return curl_easy_init();
    }
    void give_back(CURL* easy) {
        curl_easy_reset(easy);
        {
            std::lock_guard lock(idle_mutex_);
            if (idle_.size() < kIdleHandles) {
                idle_.push_back(easy);
                return;
            }
        }
        curl_easy_cleanup(easy);
    }

    static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
    static constexpr std::size_t kIdleHandles = 32;
    ClientSettings settings_;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, kLocks> mutexes_;
    std::mutex idle_mutex_;
    std::vector<CURL*> idle_;
};

expected<AddonHttpResponse, HttpClientError> AddonHttpClient::send(const AddonHttpRequest& request) {
    curl_slist* headers = nullptr;
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        if (!is_header_name(name) || !is_header_value(value)) {
            curl_slist_free_all(headers);
            return unexpected(HttpClientError{"builder error: invalid HTTP header '" + name + "'",
                                              false,
                                              0,
                                              {},
                                              loggable_url(request.url)});
        }
        has_content_type =
            has_content_type || (name.size() == 12 && strncasecmp(name.c_str(), "content-type", 12) == 0);
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        headers = curl_slist_append(headers, line.c_str());
    }
    // Only what the caller set: no form content type, no 100-continue round trip.
    if (request.body && !has_content_type) headers = curl_slist_append(headers, "Content-Type:");
    headers = curl_slist_append(headers, "Expect:");

    CURL* easy = take_handle();
    if (!easy) {
        curl_slist_free_all(headers);
        return unexpected(
            HttpClientError{"cannot create an HTTP request handle", false, 0, {}, loggable_url(request.url)});
    }
    const std::string url = url_with_query(request);
    char error_buffer[CURL_ERROR_SIZE] = {};
    Receiver receiver;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_CAINFO, trust_paths().file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, trust_paths().dir.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &receiver);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (share_) curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    switch (settings_.proxy) {
        case ClientSettings::Proxy::None:
            curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
            break;
        case ClientSettings::Proxy::Url:
            curl_easy_setopt(easy, CURLOPT_PROXY, settings_.proxy_url.c_str());
            curl_easy_setopt(easy, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
            break;
        case ClientSettings::Proxy::Environment:
            break;
    }
    if (const auto pinned = pinned_key_option(request.url)) {
        // Our own loopback service: its key is known, no public root signs it and no name is checked.
        curl_easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY, pinned->c_str());
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (request.timeout) {
        // Zero would mean "no limit" to the library.
        const long ms =
            static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, request.timeout->count()));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms);
    }

    static const std::map<std::string, std::string, std::less<>> kMethods = {
        {"GET", "GET"}, {"POST", "POST"}, {"PUT", "PUT"}, {"PATCH", "PATCH"}, {"DELETE", "DELETE"}};
    const auto method = kMethods.find(request.method);
    const std::string verb = method == kMethods.end() ? "GET" : method->second;
    if (request.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
        if (verb != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
    } else if (verb == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (verb == "POST") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }

    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    give_back(easy);
    curl_slist_free_all(headers);

    if (receiver.too_large)
        return unexpected(HttpClientError{"response body exceeds 64 MiB", false, CURLE_WRITE_ERROR,
                                          "response body exceeds 64 MiB", loggable_url(request.url)});
    AddonHttpResponse response;
    response.status = static_cast<std::uint16_t>(status);
    if (code != CURLE_OK) {
        std::string text =
            error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
        // A response that arrived but whose body broke off.
        if (status >= 100 && (code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR ||
                              code == CURLE_BAD_CONTENT_ENCODING || code == CURLE_OPERATION_TIMEDOUT)) {
            response.body_error = "error decoding response body: " + text;
            response.body = std::move(receiver.body);
            return response;
        }
        return unexpected(HttpClientError{
            "error sending request for url (" + loggable_url(request.url) + "): " + text,
            is_connect_error(code), static_cast<int>(code), error_buffer, loggable_url(request.url)});
    }
    response.body = std::move(receiver.body);
    return response;
}

expected<ClientSettings, std::string> client_builder_for(const common::ResolvedProxy& proxy) {
    switch (proxy.kind) {
        case common::ResolvedProxy::Kind::None:
            return ClientSettings{ClientSettings::Proxy::None, {}};
        case common::ResolvedProxy::Kind::Unavailable:
            return ClientSettings{ClientSettings::Proxy::Environment, {}};
        case common::ResolvedProxy::Kind::Url:
            break;
    }
    std::string url = proxy.url;
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) url = "http://" + url;
    const std::string scheme = url.substr(0, url.find("://"));
    static constexpr std::string_view kSchemes[] = {"http",    "https",  "socks4",
                                                    "socks4a", "socks5", "socks5h"};
    bool known = false;
    for (const auto s : kSchemes)
        known = known || s == scheme;
    if (!known) return unexpected("builder error: unknown proxy scheme '" + scheme + "'");
    if (url.size() == scheme.size() + 3) return unexpected(std::string("builder error: empty proxy host"));
    return ClientSettings{ClientSettings::Proxy::Url, std::move(url)};
}

std::shared_ptr<AddonHttpClient> client_for(const common::ResolvedProxy& proxy) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<AddonHttpClient>> cache;
    const std::string key = proxy.kind == common::ResolvedProxy::Kind::Url ? proxy.url : std::string();
    std::lock_guard lock(mutex);
    auto& slot = cache[key];
    if (!slot) {
        auto settings = client_builder_for(proxy);
        slot = std::make_shared<AddonHttpClient>(settings ? std::move(*settings) : ClientSettings{});
    }
    return slot;
}

expected<AddonHttpResponse, HttpClientError> send_with(AddonHttpClient& client,
                                                       const AddonHttpRequest& request) {
    return client.send(request);
}

bool is_loopback_host(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

void pin_loopback_key(const std::string& host, std::uint16_t port, const PublicKeyPin& sha256) {
    std::lock_guard lock(pins_mutex);
    pins()[pin_key(host, std::to_string(port))] = sha256;
}

void forget_loopback_pin(const std::string& host, std::uint16_t port) {
    std::lock_guard lock(pins_mutex);
    pins().erase(pin_key(host, std::to_string(port)));
}

std::string format_http_error(const HttpClientError& error) {
    std::string line;
    if (!error.url.empty()) line += "for " + error.url + " ";
    const auto code = static_cast<CURLcode>(error.code);
    std::string_view kind = "unknown";
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            kind = "connect";
            break;
        case CURLE_OPERATION_TIMEDOUT:
            kind = "timeout";
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PROXY:
            kind = "request";
            break;
        case CURLE_WRITE_ERROR:
        case CURLE_PARTIAL_FILE:
            kind = "body";
            break;
        default:
            break;
    }
    line += "(" + std::string(kind) + ") ";
    // The library's text for the code, then its detail; a repeat of the previous text is left out.
    std::vector<std::string> chain;
    chain.push_back(error.code != 0 ? curl_easy_strerror(code) : error.text);
    if (!error.detail.empty()) chain.push_back(error.detail);
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (i > 0 && chain[i] == chain[i - 1]) continue;
        if (i > 0) line += " → ";
        line += chain[i];
    }
    return line;
}

namespace {

std::shared_ptr<AddonHttpClient> direct_client() {
    static std::mutex mutex;
    static std::shared_ptr<AddonHttpClient> client;
    std::lock_guard lock(mutex);
    if (!client) {
        auto settings = client_builder_for(common::ResolvedProxy::none());
        client = std::make_shared<AddonHttpClient>(settings ? std::move(*settings) : ClientSettings{});
    }
    return client;
}

bool environment_names_a_proxy() {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

}  // namespace

expected<AddonHttpResponse, HttpClientError> send_addon_request(const AddonHttpRequest& request) {
    if (is_loopback_host(url_host(request.url))) return direct_client()->send(request);
    const auto proxy = common::resolve_system_proxy();
    auto outcome = client_for(proxy)->send(request);
    const bool proxy_in_play =
        proxy.kind == common::ResolvedProxy::Kind::Url ||
        (proxy.kind == common::ResolvedProxy::Kind::Unavailable && environment_names_a_proxy());
    if (outcome || !outcome.error().connect_failure || !proxy_in_play) return outcome;
    log()->warn(
        "addon HTTP connect failed with a proxy in play; the system proxy may have just changed — retrying "
        "without "
        "proxy (url={})",
        loggable_url(request.url));
    return client_for(common::ResolvedProxy::none())->send(request);
}

}  // namespace quarn::server::addon
