// Speech-model downloads from the public hubs: the listings, the resumable file transfers with libcurl
// and the process's download table.

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "common/async/thread_name.hpp"
#include "common/errno_text.hpp"
#include "common/proxy.hpp"
#include "server/addon/http_client.hpp"
#include "server/web/api/voice_models.hpp"

namespace quarn::server::web::api {

namespace fs = std::filesystem;

// ---- download table ----------------------------------------------------------------------------------

std::optional<DownloadProgress> DownloadManager::get(const std::string& key) const {
    // The entry is copied out while the lock is held, so the caller reads a snapshot that a
    // transfer running on another thread cannot change underneath it.
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
}

std::map<std::string, DownloadProgress> DownloadManager::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

// Claims the key for a new download. An empty result means the queued entry was stored and the
// caller may begin. A returned entry means one that has not failed is already there, and nothing
// was changed. A failed entry is overwritten, so a retry needs no separate removal. Lookup and
// insertion share one lock, so two simultaneous requests cannot both claim the same key.
std::optional<DownloadProgress> DownloadManager::start(const std::string& key,
                                                       const DownloadProgress& queued) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found != entries_.end() && found->second.status != "failed") return found->second;
    entries_.insert_or_assign(key, queued);
    return std::nullopt;
}

void DownloadManager::set(const std::string& key, DownloadProgress progress) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(key, std::move(progress));
}

void DownloadManager::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
}

// Works out a whole percentage and replaces the entry with a "downloading" one. With 50 of 200
// bytes done, 5000 / 200 gives 25. A total of zero means the size is unknown, and the percentage
// is left empty.
void DownloadManager::update_progress(const std::string& key, const std::string& message, std::uint64_t done,
                                      std::uint64_t total) {
    std::optional<std::uint32_t> percent;
    if (total != 0) {
        constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
        // Multiplying by 100 could wrap for huge counts, so the product saturates instead. The cap
        // at 100 on the next line covers a done count that passes the total, as happens when some
        // files were listed without a size.
        const std::uint64_t scaled = done > kMax / 100 ? kMax : done * 100;
        percent = static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled / total, 100));
    }
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    // Progress never creates an entry, so a late report from a transfer does not bring back a key
    // that was removed meanwhile.
    if (found == entries_.end()) return;
    found->second = DownloadProgress{"downloading", percent, message};
}

std::shared_ptr<DownloadManager> manager() {
    // A function-local static is initialised once even when several threads arrive together, so
    // every caller shares the same table.
    static const auto shared = std::make_shared<DownloadManager>();
    return shared;
}

// ---- listings ------------------------------------------------------------------------------------------

namespace {

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Yields the digest in lower case, since check_digest compares strings exactly and Sha256::hex
// writes lower-case digits. A missing value, a non-string or anything but 64 hex digits counts as
// no digest, and the file is then fetched without a checksum.
std::optional<std::string> digest_of(const boost::json::value* value) {
    if (!value || !value->is_string() || !is_sha256_hex(value->get_string())) return std::nullopt;
    std::string hex(value->get_string());
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::tolower(c); });
    return hex;
}

// Boost.JSON stores an integer as signed when it fits and as unsigned above that, so both kinds
// are tried. Negative numbers and numbers held as doubles give nothing.
std::optional<std::uint64_t> as_unsigned(const boost::json::value& value) {
    if (const auto* u = value.if_uint64()) return *u;
    if (const auto* i = value.if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
}

expected<boost::json::value, std::string> parse_listing(std::string_view body) {
    // The size is checked before parsing, so an oversized body never gets expanded into a JSON
    // tree.
    if (body.size() > kMaxListingBytes) return unexpected(std::string("repository listing is too large"));
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(body, ec);
    if (ec) return unexpected("error decoding response body: " + ec.message());
    return value;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Looks a member up under two spellings, the first one winning. The pointer refers into the object
// and is valid for as long as that object lives; it is null when neither name is present.
const boost::json::value* either(const boost::json::object& object, std::string_view first,
                                 std::string_view second) {
    if (const auto* value = object.if_contains(first)) return value;
    return object.if_contains(second);
}

// Every file entry anywhere in a ModelScope listing; false once the listing holds too many.
bool collect_modelscope_files(const boost::json::value& value, std::vector<RemoteFile>& files,
                              int depth = 0) {
    // Bounds the recursion so that deeply nested input cannot exhaust the stack. Anything below
    // this level is skipped without failing the listing, because false is reserved for too many
    // files.
    if (depth > 64) return true;
    if (const auto* array = value.if_array()) {
        for (const auto& item : *array)
            if (!collect_modelscope_files(item, files, depth + 1)) return false;
        return true;
    }
    const auto* object = value.if_object();
    if (!object) return true;
    const auto* path = either(*object, "Path", "path");
    const auto* type = either(*object, "Type", "type");
    // An object counts as a file when it has both a string path and a type of "file" or "blob" in
    // any letter case. Other objects, such as folders and response wrappers, are just walked
    // through.
    if (path && type && path->is_string() && type->is_string() &&
        (equals_ignoring_case(type->get_string(), "file") ||
         equals_ignoring_case(type->get_string(), "blob"))) {
        std::uint64_t size = 0;
        // The capitalised member decides when it is present, even if its value is unusable. The
        // size then becomes 0, which the download code treats as unknown.
        if (const auto* upper = object->if_contains("Size")) {
            size = as_unsigned(*upper).value_or(0);
        } else if (const auto* lower = object->if_contains("size")) {
            size = as_unsigned(*lower).value_or(0);
        }
        files.push_back(
            {std::string(path->get_string()), size, digest_of(either(*object, "Sha256", "sha256"))});
        // The check follows the insertion, so exactly kMaxListedFiles entries are still accepted
        // and one more ends the whole walk through the chain of false results.
        if (files.size() > kMaxListedFiles) return false;
    }
    // The members are searched even when the object was itself a file entry, so the walk does not
    // depend on where the listing keeps its file array.
    for (const auto& item : *object)
        if (!collect_modelscope_files(item.value(), files, depth + 1)) return false;
    return true;
}

const std::string kTooManyFiles = "repository listing holds more than 20000 files";

}  // namespace

// Turns the listing into files, accepting each entry either as an object or as an array in the
// order path, type, size. Unlike the ModelScope parser, it rejects the whole listing on a
// malformed entry. The path, type and size checks run before the filter on type, so a malformed
// folder entry fails it too.
expected<std::vector<RemoteFile>, std::string> parse_huggingface_listing(std::string_view body) {
    auto value = parse_listing(body);
    if (!value) return unexpected(value.error());
    const auto* array = value->if_array();
    if (!array) return unexpected(std::string("error decoding response body: expected a JSON array"));
    std::vector<RemoteFile> files;
    for (const auto& entry : *array) {
        const boost::json::value* path = nullptr;
        const boost::json::value* type = nullptr;
        const boost::json::value* size = nullptr;
        // The digest comes from the "oid" inside "lfs". Entries without that object, and entries
        // in array form, leave this null and end up with no checksum.
        const boost::json::value* sha = nullptr;
        if (const auto* object = entry.if_object()) {
            path = object->if_contains("path");
            type = object->if_contains("type");
            size = object->if_contains("size");
            if (const auto* lfs = object->if_contains("lfs"); lfs && lfs->is_object())
                sha = lfs->get_object().if_contains("oid");
        } else if (const auto* fields = entry.if_array()) {
            if (fields->size() > 0) path = &(*fields)[0];
            if (fields->size() > 1) type = &(*fields)[1];
            if (fields->size() > 2) size = &(*fields)[2];
        }
        if (!path || !path->is_string())
            return unexpected(std::string("error decoding response body: missing field `path`"));
        if (!type || !type->is_string())
            return unexpected(std::string("error decoding response body: missing field `type`"));
        std::uint64_t bytes = 0;
        // A missing or null size stays 0, meaning unknown. A size that is present but negative,
        // fractional or not a number is an error.
        if (size && !size->is_null()) {
            auto known = as_unsigned(*size);
            if (!known)
                return unexpected(std::string("error decoding response body: invalid type for `size`"));
            bytes = *known;
        }
        if (type->get_string() != "file") continue;
        files.push_back({std::string(path->get_string()), bytes, digest_of(sha)});
        if (files.size() > kMaxListedFiles) return unexpected(kTooManyFiles);
    }
    return files;
}

expected<std::vector<RemoteFile>, std::string> parse_modelscope_listing(std::string_view body) {
    auto value = parse_listing(body);
    if (!value) return unexpected(value.error());
    std::vector<RemoteFile> files;
    if (!collect_modelscope_files(*value, files)) return unexpected(kTooManyFiles);
    // The recursive walk can meet the same path more than once. Sorting brings equal paths
    // together, as std::unique needs, and the stable sort ensures that the entry found first is
    // the one kept.
    std::stable_sort(files.begin(), files.end(),
                     [](const RemoteFile& a, const RemoteFile& b) { return a.path < b.path; });
    files.erase(std::unique(files.begin(), files.end(),
                            [](const RemoteFile& a, const RemoteFile& b) { return a.path == b.path; }),
                files.end());
    return files;
}

// ---- transfers ---------------------------------------------------------------------------------------

HubSettings HubSettings::from_environment() {
    HubSettings settings;
    // Trailing slashes are dropped because the request URLs are built by appending text that
    // begins with "/".
    auto trimmed_base = [](const char* value) {
        std::string base(value);
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        return base;
    };
    if (const char* hf = std::getenv("QUARN_HUGGINGFACE_URL"); hf && *hf)
        settings.huggingface = trimmed_base(hf);
    if (const char* ms = std::getenv("QUARN_MODELSCOPE_URL"); ms && *ms)
        settings.modelscope = trimmed_base(ms);
    if (const char* stall = std::getenv("QUARN_MODEL_DOWNLOAD_STALL_SECONDS"); stall && *stall) {
        // Text that does not start with a number parses as 0, so it leaves the default limit in
        // place, as do zero and negative values. "30s" is read as 30.
        const long seconds = std::strtol(stall, nullptr, 10);
        if (seconds > 0) settings.stall_limit = std::chrono::seconds(seconds);
    }
    return settings;
}

// Builds the name of the partial file in the same folder as the final one: "model.bin" becomes
// "model.binpart" and "LICENSE" becomes "LICENSE.part". Keeping the extension in the name stops
// "model.bin" and "model.json" from sharing one partial file. The name must stay the same between
// runs, because download_file finds the bytes to resume from by it.
fs::path temporary_download_name(const fs::path& file) {
    fs::path temp = file;
    const std::string extension = file.extension().string();
    temp.replace_extension(extension.empty() ? std::string(".part") : extension + "part");
    return temp;
}

namespace {

void global_init() {
    static std::once_flag once;
    // The libcurl setup is process-wide, and downloads may begin on several threads, so call_once
    // makes later callers wait until the first one has finished it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Extracts the host with libcurl's own URL parser, so the loopback decision in prepare rests on
// the same reading of the URL as the request. A URL that cannot be parsed gives an empty string.
std::string url_host(const std::string& url) {
    std::string host;
    CURLU* handle = curl_url();
    if (!handle) return host;
    char* part = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
        host = part;
        curl_free(part);
    }
    curl_url_cleanup(handle);
    return host;
}

// Percent-encodes all but the unreserved characters (and "/" when `keep_slash`).
std::string encoded(std::string_view text, bool keep_slash, bool space_as_plus) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
            out.push_back(c);
        } else if (space_as_plus && c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // The high four bits give the first digit and the low four the second, so a space,
            // 0x20, becomes "%20". Multi-byte UTF-8 characters are encoded byte by byte.
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 0xF]);
        }
    }
    return out;
}

// Owns one libcurl handle and the buffer libcurl writes its error text into. Copying is disabled
// because the handle keeps a pointer to that buffer and would otherwise be freed twice. The handle
// can be null after construction, so callers check it before use.
struct Easy {
    CURL* handle = nullptr;
    curl_slist* headers = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    Easy() {
        global_init();
        handle = curl_easy_init();
    }
    ~Easy() {
        if (headers) curl_slist_free_all(headers);
        if (handle) curl_easy_cleanup(handle);
    }
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;

    std::string failure(CURLcode code, const std::string& url) const {
        // CURLOPT_FAILONERROR makes a status of 400 or above arrive as this code, and the status
        // itself has to be asked for separately.
        if (code == CURLE_HTTP_RETURNED_ERROR) {
            long status = 0;
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
            return "HTTP status " + std::to_string(status) + " for url (" + url + ")";
        }
        // libcurl does not fill the buffer for every failure, so an empty one falls back to the
        // general text for the code.
        const std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
        return "error sending request for url (" + url + "): " + text;
    }
};

// libcurl calls this regularly during a transfer. A nonzero result aborts it with
// CURLE_ABORTED_BY_CALLBACK, which is how a flag set on another thread stops a request that is
// blocking this one.
int check_cancelled(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// A GET of `url` through the system proxy (none for loopback), failing on statuses of 400 and above,
// with the connect and stall limits. Each request builds its own client.
void prepare(Easy& easy, const std::string& url, const HubSettings& hub, std::atomic<bool>& cancelled) {
    CURL* h = easy.handle;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, easy.error);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "ostrel-terminal/1.0.0");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // The scheme limits cover the first request and the redirects separately, so a redirect cannot
    // switch to another protocol that libcurl supports, such as file.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    // Without this, libcurl may use signals for name-lookup timeouts, which does not work in a
    // process with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(hub.connect_timeout.count()));
    // The two low-speed options form the stall limit: a transfer that stays below 1 byte per
    // second for that many seconds is aborted. There is no limit on total time, so a large file on
    // a slow but moving connection can finish.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(hub.stall_limit.count()));
    // The progress callback is off by default in libcurl, and without this line cancellation would
    // never be noticed.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_cancelled);
    // libcurl keeps the address of the flag, so the flag must outlive the transfer.
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancelled);
    if (addon::is_loopback_host(url_host(url))) {
        // An empty proxy string turns proxies off altogether, including those named in environment
        // variables. Leaving the option unset would let libcurl read those variables.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        return;
    }
    auto settings = addon::client_builder_for(common::resolve_system_proxy());
    // Leaving the option unset here lets libcurl pick up the proxy variables from the environment
    // by itself.
    if (!settings || settings->proxy == addon::ClientSettings::Proxy::Environment) return;
    // libcurl copies the string, so it does not matter that the settings object ends with this
    // function.
    curl_easy_setopt(h, CURLOPT_PROXY,
                     settings->proxy == addon::ClientSettings::Proxy::Url ? settings->proxy_url.c_str() : "");
}

struct BodyBuffer {
    std::string data;
    bool too_large = false;
};

std::size_t buffer_body(char* data, std::size_t size, std::size_t count, void* target) {
    auto* body = static_cast<BodyBuffer*>(target);
    const std::size_t bytes = size * count;
    // The limit is enforced while data arrives, so memory use stays bounded even when the server
    // announces no length. Returning 0 for a non-empty chunk makes libcurl end the transfer, and
    // the flag records why.
    if (body->data.size() + bytes > kMaxListingBytes) {
        body->too_large = true;
        return 0;
    }
    body->data.append(data, bytes);
    return bytes;
}

expected<std::string, std::string> get_listing(const std::string& url, DownloadContext& context) {
    Easy easy;
    if (!easy.handle) return unexpected(std::string("ASR model HTTP client could not be created"));
    prepare(easy, url, context.hub, *context.cancelled);
    BodyBuffer body;
    curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, buffer_body);
    curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(easy.handle);
    // This must be tested before the result code, because libcurl reports the refused chunk as a
    // mere write error.
    if (body.too_large) return unexpected(std::string("repository listing is too large"));
    if (code != CURLE_OK) return unexpected(easy.failure(code, url));
    return std::move(body.data);
}

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
    // Finishes the digest, so it may be called once and no update may follow it. The lower-case
    // digits match the form digest_of gives to listed digests.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_, digest, &length);
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < length; ++i) {
            out.push_back(kHex[digest[i] >> 4]);
            out.push_back(kHex[digest[i] & 0xF]);
        }
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

// Adds the first `length` bytes of `fd`'s file to `sha`; false on a read error.
bool hash_prefix(int fd, std::uint64_t length, Sha256& sha) {
    std::vector<char> buffer(1 << 16);
    std::uint64_t offset = 0;
    while (offset < length) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - offset));
        // pread may return fewer bytes than asked for, so the offset advances by what actually
        // came. A result of 0 before the length is reached means the file is shorter than expected
        // and counts as failure.
        const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
        if (got <= 0) return false;
        sha.update(buffer.data(), static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// The digest of a file that is still being written: a thread of its own reads the bytes already on disk
// while the transfer appends the next ones, so hashing does not slow the transfer down. The bytes are
// read back from the file (the page cache holds them), never queued in memory.
class GrowingFileDigest {
public:
    // Hashes `fd`'s file from its first byte; `ready` bytes are on disk already. Takes `fd`.
    GrowingFileDigest(int fd, std::uint64_t ready) : fd_(fd), available_(ready) {
        // The thread starts in the constructor's body, when all members are already initialised.
        // Starting it earlier could let it touch the mutex or the condition variable before they
        // exist.
        thread_ = std::thread([this] { run(); });
    }
    ~GrowingFileDigest() {
        {
            std::lock_guard lock(mutex_);
            // Stopping makes the thread leave at its next wait even with bytes still unhashed, so
            // an abandoned transfer does not wait for the rest of a large file. After finish the
            // thread is already joined and this has no effect on it.
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    GrowingFileDigest(const GrowingFileDigest&) = delete;
    GrowingFileDigest& operator=(const GrowingFileDigest&) = delete;

    // The file now holds `bytes` bytes.
    void written(std::uint64_t bytes) {
        {
            std::lock_guard lock(mutex_);
            // The count is the file's total size, not the size of the last chunk. It must be
            // raised after the bytes are written, since the thread reads up to it at once and
            // treats a missing byte as failure.
            available_ = bytes;
        }
        wake_.notify_one();
    }

    // Waits for the hash of everything written; nothing when the file could not be read back.
    std::optional<std::string> finish() {
        {
            std::lock_guard lock(mutex_);
            complete_ = true;
        }
        wake_.notify_one();
        // Joining waits for the remaining bytes and also makes it valid to read failed_ and sha_
        // without the lock, as the thread that wrote them is gone. finish can therefore be called
        // once per object.
        thread_.join();
        if (failed_) return std::nullopt;
        return sha_.hex();
    }

private:
    void run() {
        common::async::set_current_thread_name("quarn-model-sha");
        std::vector<char> buffer(std::size_t{1} << 20);
        std::uint64_t hashed = 0;
        for (;;) {
            std::uint64_t until = 0;
            {
                std::unique_lock lock(mutex_);
                // The thread wakes for new bytes, for the end of the file or for a stop. Both
                // flags and the count are changed under the mutex, so a notification sent just
                // before the wait is not lost.
                wake_.wait(lock, [&] { return stopping_ || complete_ || hashed < available_; });
                // Completion ends the loop once every announced byte is hashed, whereas a stop
                // ends it at once.
                if (stopping_ || (hashed >= available_ && complete_)) return;
                // The target is copied and the lock released before reading, so the transfer can
                // announce more bytes while hashing goes on. With 3 MiB announced and none hashed,
                // up to 1 MiB is read at a time, and bytes that arrive meanwhile are picked up on
                // the next round.
                until = available_;
            }
            while (hashed < until) {
                const auto want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), until - hashed));
                const ssize_t got = ::pread(fd_, buffer.data(), want, static_cast<off_t>(hashed));
                if (got < 0 && errno == EINTR) continue;
                // End of file before the announced size is a failure as well as a read error. The
                // thread ends here, later calls to written merely update the count, and finish
                // returns nothing.
                if (got <= 0) {
                    failed_ = true;
                    return;
                }
                sha_.update(buffer.data(), static_cast<std::size_t>(got));
                hashed += static_cast<std::uint64_t>(got);
            }
        }
    }

    // Opened separately from the descriptor used for writing, owned by this object and closed once
    // the thread has been joined.
    int fd_;
    // Touched by the hashing thread alone until finish has joined it, so it needs no lock.
    Sha256 sha_;
    bool failed_ = false;  // written by the thread, read after joining it
    std::mutex mutex_;
    std::condition_variable wake_;
    // The number of bytes known to be in the file. Like the two flags below it, it is guarded by
    // mutex_.
    std::uint64_t available_;
    bool complete_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

std::string size_mismatch(const std::string& display_path) {
    return "size mismatch for '" + display_path + "'";
}

// Receives one response body and writes it to the partial file, feeding the digest and the
// progress table as it goes. The file is opened when the first bytes arrive, because the response
// status decides whether they continue the existing data or replace it. Failures are left in
// error, as libcurl can carry no more than a refusal back to download_file.
struct FileSink {
    Easy* easy = nullptr;
    fs::path temp;
    std::uint64_t offset = 0;
    int fd = -1;
    std::uint64_t written = 0;
    bool want_digest = false;
    std::uint64_t listed_size = 0;  // 0: the listing gave none
    bool oversized = false;         // the body ran past the listed size: the file is not kept
    std::optional<GrowingFileDigest> digest;
    std::string error;
    const std::string* display_path = nullptr;
    DownloadContext* context = nullptr;

    ~FileSink() {
        if (fd >= 0) ::close(fd);
    }

    // Appends to the temporary file when the hub resumed at the offset, else starts it over.
    bool open() {
        long status = 0;
        curl_easy_getinfo(easy->handle, CURLINFO_RESPONSE_CODE, &status);
        // Status 206 says the server honoured the requested range. A server that ignores it
        // answers 200 with the whole file, and appending that would repeat the first bytes, so the
        // file is truncated instead.
        const bool resume = offset > 0 && status == 206;
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (resume ? O_APPEND : O_TRUNC), 0666);
        if (fd < 0) {
            error = common::errno_text(errno);
            return false;
        }
        // Counts the whole file and not just this response: resuming at 1000 and receiving 500
        // more bytes gives 1500, which is what the size checks and the digest expect.
        written = resume ? offset : 0;
        if (want_digest) {
            // A resumed file's digest starts with the bytes already there.
            const int reader = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
            if (reader < 0) {
                error = "failed to read '" + temp.string() + "' for its checksum";
                return false;
            }
            // The digest object takes over the reading descriptor and begins with the bytes
            // already on disk while new ones arrive.
            digest.emplace(reader, written);
        }
        return true;
    }

    bool write(const char* data, std::size_t size) {
        if (fd < 0 && !open()) return false;
        // Without a digest the listed size is all that says the file is the one listed.
        if (listed_size != 0 && (written > listed_size || size > listed_size - written)) {
            oversized = true;
            error = size_mismatch(*display_path);
            return false;
        }
        std::size_t left = size;
        // write may accept just part of the data or be interrupted by a signal, so it is repeated
        // from the first byte not yet stored.
        while (left > 0) {
            const ssize_t put = ::write(fd, data + (size - left), left);
            if (put < 0) {
                if (errno == EINTR) continue;
                error = common::errno_text(errno);
                return false;
            }
            left -= static_cast<std::size_t>(put);
        }
        written = size > std::numeric_limits<std::uint64_t>::max() - written
                      ? std::numeric_limits<std::uint64_t>::max()
                      : written + size;
        // Announced after the loop above, when the bytes can be read back from the file.
        if (digest) digest->written(written);
        // Progress covers the whole repository: the bytes of the files already finished plus those
        // of this one, capped instead of wrapping.
        const std::uint64_t done = context->done > std::numeric_limits<std::uint64_t>::max() - written
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : context->done + written;
        context->manager->update_progress(context->key, *display_path, done, context->total);
        return true;
    }
};

std::size_t write_chunk(char* data, std::size_t size, std::size_t count, void* target) {
    auto* sink = static_cast<FileSink*>(target);
    const std::size_t bytes = size * count;
    // An empty chunk must not reach the sink, which would open the file for it. Returning 0 here
    // equals the byte count, so libcurl sees success.
    if (bytes == 0) return 0;
    // Any value other than the chunk's size makes libcurl abort the transfer with a write error;
    // the real reason is in the sink's error.
    return sink->write(data, bytes) ? bytes : 0;
}

std::string error_text(const std::error_code& ec) {
    return ec.message();
}

// The digest of a finished file read from disk.
std::optional<std::string> file_sha256(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Sha256 sha;
    struct stat info {};
    // The size is taken once from fstat and exactly that many bytes are hashed.
    const bool read =
        ::fstat(fd, &info) == 0 && hash_prefix(fd, static_cast<std::uint64_t>(info.st_size), sha);
    ::close(fd);
    if (!read) return std::nullopt;
    return sha.hex();
}

// Removes a finished file whose digest differs from the listing's.
expected<void, std::string> check_digest(const fs::path& file, const std::optional<std::string>& want,
                                         const std::optional<std::string>& got,
                                         const std::string& display_path) {
    // Without a listed digest there is nothing to compare, and the file passes. Otherwise a
    // mismatch deletes it, so the next attempt starts from the beginning and does not resume bad
    // data.
    if (!want || got == want) return {};
    std::error_code ec;
    fs::remove(file, ec);
    return unexpected("checksum mismatch for '" + display_path + "'");
}

}  // namespace

// Fetches one file and returns its size in bytes. It first looks for a finished or partial copy,
// then requests the missing rest, and renames the partial file to its final name after the size
// and digest checks. An expected size of 0 means unknown and switches off the size checks. The
// call blocks until the transfer ends, fails or is cancelled.
expected<std::uint64_t, std::string> download_file(const std::string& url, const fs::path& destination,
                                                   std::uint64_t expected_size,
                                                   const std::optional<std::string>& sha256,
                                                   const std::string& display_path,
                                                   DownloadContext& context) {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return unexpected(error_text(ec));
    const fs::path temp = temporary_download_name(destination);

    if (fs::exists(destination, ec)) {
        const std::uintmax_t length = fs::file_size(destination, ec);
        // A destination with the listed size is taken as finished and no request is made, which
        // lets a repeated repository download skip what it already has. A file of another size, or
        // one whose listed size is unknown, is removed and fetched again.
        if (!ec && expected_size != 0 && length == expected_size) return expected_size;
        fs::remove(destination, ec);
        if (ec) return unexpected(error_text(ec));
    }

    std::uint64_t offset = 0;
    // A partial file left by an earlier attempt sets the point to resume from. If its size cannot
    // be read, the offset stays 0 and the sink truncates it.
    if (fs::exists(temp, ec)) {
        const std::uintmax_t length = fs::file_size(temp, ec);
        if (!ec) offset = length;
    }
    // A partial file longer than the listed size cannot be the beginning of the listed file, so it
    // is dropped and the download starts from zero.
    if (expected_size != 0 && offset > expected_size) {
        fs::remove(temp, ec);
        if (ec) return unexpected(error_text(ec));
        offset = 0;
    }
    // Every byte is already here, for example when the process ended just before the rename. A
    // range request starting at the end would have nothing to return, so the file is checked and
    // renamed without contacting the hub.
    if (expected_size != 0 && offset == expected_size) {
        // A temporary file may join two revisions of the file: it is checked before it is kept.
        if (auto checked =
                check_digest(temp, sha256, sha256 ? file_sha256(temp) : std::nullopt, display_path);
            !checked)
            return unexpected(checked.error());
        fs::rename(temp, destination, ec);
        if (ec) return unexpected(error_text(ec));
        return expected_size;
    }

    Easy easy;
    if (!easy.handle) return unexpected(std::string("ASR model HTTP client could not be created"));
    prepare(easy, url, context.hub, *context.cancelled);
    // An open-ended range: an offset of 1000 gives "1000-", meaning everything from byte 1000 to
    // the end.
    const std::string range = std::to_string(offset) + "-";
    if (offset > 0) curl_easy_setopt(easy.handle, CURLOPT_RANGE, range.c_str());
    FileSink sink;
    sink.easy = &easy;
    sink.temp = temp;
    sink.offset = offset;
    sink.display_path = &display_path;
    sink.context = &context;
    sink.want_digest = sha256.has_value();
    sink.listed_size = expected_size;
    // Large reads: fewer writes and wake-ups of the digest thread per byte.
    curl_easy_setopt(easy.handle, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, write_chunk);
    curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &sink);
    const CURLcode code = curl_easy_perform(easy.handle);
    // Tested ahead of the general error because the partial file must go as well; left in place,
    // it would be resumed on the next attempt. The descriptor is set to -1 so that the sink's
    // destructor does not close it a second time.
    if (sink.oversized) {
        ::close(sink.fd);
        sink.fd = -1;
        fs::remove(temp, ec);
        return unexpected(sink.error);
    }
    // The sink's own message comes before libcurl's code, which would say no more than that
    // writing failed. The partial file stays on disk here, as it does after a stop or a network
    // error, so a later call can continue from it.
    if (!sink.error.empty()) return unexpected(sink.error);
    if (code == CURLE_ABORTED_BY_CALLBACK) return unexpected(std::string("the download was stopped"));
    if (code != CURLE_OK) return unexpected(easy.failure(code, url));
    if (sink.fd < 0 && !sink.open()) return unexpected(sink.error);  // an empty body
    // Some file systems report a failed write as late as the close, so its result is checked
    // before the file can be accepted.
    if (::close(sink.fd) != 0) {
        sink.fd = -1;
        return unexpected(common::errno_text(errno));
    }
    sink.fd = -1;
    // A body that ran over was stopped in the sink, so this catches one that ended short although
    // libcurl saw no error.
    if (expected_size != 0 && sink.written != expected_size) {
        fs::remove(temp, ec);
        return unexpected(size_mismatch(display_path));
    }
    if (sha256) {
        // The digest exists whenever a checksum was listed, since a successful open creates it in
        // that case. The wait is for bytes the hashing thread has not reached yet.
        const auto got = sink.digest->finish();
        if (!got) return unexpected("failed to read '" + temp.string() + "' for its checksum");
        if (auto checked = check_digest(temp, sha256, got, display_path); !checked)
            return unexpected(checked.error());
    }
    // The final name appears after all checks have passed. Both names are in the same folder, so
    // the rename replaces the name in one step and other readers never see a partly written file
    // there.
    fs::rename(temp, destination, ec);
    if (ec) return unexpected(error_text(ec));
    return sink.written;
}

// Fetches the listing, then the files one after another into the destination, keeping their
// relative paths. The first error ends the call, but finished files and the partial one stay on
// disk, so calling again continues from there. The total and done counts in the context are set
// anew here, so a context serves one repository download at a time.
expected<void, std::string> download_repository(std::string_view repository, const fs::path& destination,
                                                std::string_view source, DownloadContext& context) {
    // Any source other than exactly "modelscope" uses the Hugging Face addresses and parser.
    const bool modelscope = source == "modelscope";
    const std::string repo(repository);
    const std::string listing_url =
        modelscope
            ? context.hub.modelscope + "/api/v1/models/" + repo + "/repo/files?Revision=master&Recursive=true"
            : context.hub.huggingface + "/api/models/" + repo + "/tree/main?recursive=true&expand=false";
    auto body = get_listing(listing_url, context);
    if (!body) return unexpected(body.error());
    auto listed = modelscope ? parse_modelscope_listing(*body) : parse_huggingface_listing(*body);
    if (!listed) return unexpected(listed.error());
    std::vector<RemoteFile> files = std::move(*listed);

    std::string lowered_repo = repo;
    std::transform(lowered_repo.begin(), lowered_repo.end(), lowered_repo.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // The comparison ignores case and accepts any owner before the slash. For this model the
    // ".nemo" files are left out before the total is computed, so the percentage covers just the
    // files that are fetched.
    if (lowered_repo.ends_with("/parakeet-tdt-0.6b-v3")) {
        std::erase_if(files, [](const RemoteFile& file) {
            std::string lower = file.path;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            return lower.ends_with(".nemo");
        });
    }
    if (files.empty()) return unexpected(std::string("repository contains no downloadable files"));

    context.total = 0;
    // Files listed without a size add nothing, so the total can be lower than what is actually
    // transferred. The sum is capped at the largest value instead of wrapping.
    for (const auto& file : files)
        context.total = file.size > std::numeric_limits<std::uint64_t>::max() - context.total
                            ? std::numeric_limits<std::uint64_t>::max()
                            : context.total + file.size;
    context.done = 0;

    for (const auto& file : files) {
        const fs::path relative(file.path);
        // The path comes from the hub's answer and is joined to the destination, so it must stay
        // inside that folder. Absolute paths and any "." or ".." part are refused: "a/b.bin"
        // passes, while "../b.bin" and "a/../b.bin" do not. A trailing slash yields an empty last
        // part and is refused too.
        bool plain = !file.path.empty() && !relative.is_absolute();
        for (const auto& part : relative)
            plain = plain && !part.empty() && part != "." && part != ".." && part != "/";
        if (!plain) return unexpected("repository returned unsafe file path '" + file.path + "'");

        // ModelScope takes the file path as a query value, so its slashes are escaped and spaces
        // become plus signs. Hugging Face takes it as part of the URL path, where the slashes must
        // remain.
        const std::string url = modelscope
                                    ? context.hub.modelscope + "/api/v1/models/" + repo +
                                          "/repo?Revision=master&FilePath=" + encoded(file.path, false, true)
                                    : context.hub.huggingface + "/" + repo + "/resolve/main/" +
                                          encoded(file.path, true, false) + "?download=true";
        auto got = download_file(url, destination / relative, file.size, file.sha256, file.path, context);
        if (!got) return unexpected(got.error());
        // The listed size is preferred because the total was built from it. A file without one
        // adds the bytes it really had, so done can pass the total: with listed sizes 0 and 100
        // and 40 bytes received for the first, done ends at 140 of 100 and the percentage is held
        // at 100.
        const std::uint64_t add = file.size != 0 ? file.size : *got;
        context.done = add > std::numeric_limits<std::uint64_t>::max() - context.done
                           ? std::numeric_limits<std::uint64_t>::max()
                           : context.done + add;
        // Files that were already on disk never pass through the sink, so without this report the
        // progress would not move for them.
        context.manager->update_progress(context.key, file.path, context.done, context.total);
    }
    return {};
}

}  // namespace quarn::server::web::api
