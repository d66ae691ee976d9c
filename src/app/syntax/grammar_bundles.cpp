#include "app/syntax/grammar_bundles.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tree_sitter/api.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

#include "fmt/format.h"

namespace quarn::app::syntax {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kFileKinds = {"library", "highlights.scm", "injections.scm"};

std::string library_file(std::string_view name) {
    return fmt::format("libtree-sitter-{}.so", name);
}

std::string file_name(const BundleInfo& info, std::size_t kind) {
    return kind == 0 ? library_file(info.name) : std::string(kFileKinds[kind]);
}

const std::string& file_digest(const BundleInfo& info, std::size_t kind) {
    return kind == 0 ? info.library_sha256 : kind == 1 ? info.highlights_sha256 : info.injections_sha256;
}

// Reads a regular file of at most kMaxBundleFileBytes.
expected<std::string, std::string> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return unexpected(fmt::format("could not open {}: {}", path.string(), std::strerror(errno)));
    struct stat st {};
    std::string out;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxBundleFileBytes) {
        ::close(fd);
        return unexpected(fmt::format("{} is not a regular file within the size limit", path.string()));
    }
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(done);
    return out;
}

// Temporary file in the same folder, fsync, rename: a reader sees the old file or the whole new one.
expected<void, std::string> write_private(const fs::path& path, std::string_view bytes) {
    std::string name = ".";
    name += path.filename().string();
    name += ".XXXXXX";
    std::string tmpl = (path.parent_path() / name).string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        return unexpected(fmt::format("could not create a file in {}: {}", path.parent_path().string(),
                                      std::strerror(errno)));
    ::fchmod(fd, 0600);
    std::size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!ok || ::rename(tmpl.c_str(), path.c_str()) != 0) {
        const int e = ok ? errno : err;
        ::unlink(tmpl.c_str());
        return unexpected(fmt::format("could not write {}: {}", path.string(), std::strerror(e)));
    }
    return {};
}

struct Body {
    std::string data;
    bool too_large = false;
};

std::size_t on_body(char* ptr, std::size_t size, std::size_t n, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t len = size * n;
    if (body->data.size() + len > kMaxBundleFileBytes) {
        body->too_large = true;
        return 0;  // aborts the transfer
    }
    body->data.append(ptr, len);
    return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

}  // namespace

expected<std::string, std::string> GrammarBundles::fetch(const std::string& url,
                                                         const std::optional<fs::path>& ca_file) {
    if (cancelled_) return unexpected(std::string("downloads were cancelled"));
    static std::once_flag curl_init;
    std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) return unexpected(std::string("could not start a transfer"));
    Body body;
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "file,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled source ends the download instead of holding the grammar lock for ever.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBundleFileBytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    if (ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file->c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancelled_);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (body.too_large)
        return unexpected(fmt::format("{} is larger than {} bytes", url, kMaxBundleFileBytes));
    if (rc != CURLE_OK) {
        return unexpected(
            fmt::format("could not fetch {}: {}", url, error[0] ? error : curl_easy_strerror(rc)));
    }
    return std::move(body.data);
}

namespace {

std::string default_source() {
    if (const char* env = std::getenv("QUARN_GRAMMAR_SOURCE"); env && *env) return env;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return "file://" + (exe.parent_path().parent_path() / "share" / "quarn" / "grammars").string();
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i)
        fmt::format_to(std::back_inserter(out), "{:02x}", digest[i]);
    return out;
}

GrammarBundles::GrammarBundles(std::vector<BundleInfo> table)
    : table_(std::move(table)), source_(default_source()) {}

GrammarBundles::~GrammarBundles() {
    for (auto& [name, loaded] : loaded_) {
        if (loaded.handle) ::dlclose(loaded.handle);
        if (loaded.fd >= 0) ::close(loaded.fd);
    }
}

GrammarBundles& GrammarBundles::instance() {
    static GrammarBundles bundles(builtin_bundles());
    return bundles;
}

expected<void, std::string> GrammarBundles::set_cache_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return unexpected(fmt::format("could not create {}: {}", dir.string(), ec.message()));
    if (::chmod(dir.c_str(), 0700) != 0) {
        return unexpected(fmt::format("could not restrict {}: {}", dir.string(), std::strerror(errno)));
    }
    std::lock_guard lock(mutex_);
    cache_dir_ = dir;
    return {};
}

std::optional<fs::path> GrammarBundles::cache_dir() const {
    std::lock_guard lock(mutex_);
    return cache_dir_;
}

void GrammarBundles::set_source(std::string url) {
    std::lock_guard lock(mutex_);
    source_ = std::move(url);
}

std::string GrammarBundles::source() const {
    std::lock_guard lock(mutex_);
    return source_;
}

void GrammarBundles::set_ca_file(fs::path file) {
    std::lock_guard lock(mutex_);
    ca_file_ = std::move(file);
}

const BundleInfo* GrammarBundles::find(std::string_view name) const {
    const auto it =
        std::find_if(table_.begin(), table_.end(), [&](const BundleInfo& b) { return b.name == name; });
    return it == table_.end() ? nullptr : &*it;
}

bool GrammarBundles::is_downloaded(std::string_view name) const {
    const BundleInfo* info = find(name);
    const auto dir = cache_dir();
    if (!info || !dir) return false;
    std::error_code ec;
    for (std::size_t kind = 0; kind < kFileKinds.size(); ++kind) {
        if (!fs::is_regular_file(*dir / info->name / file_name(*info, kind), ec)) return false;
    }
    return true;
}

std::vector<std::string> GrammarBundles::downloaded_names() const {
    std::vector<std::string> out;
    for (const auto& info : table_) {
        if (is_downloaded(info.name)) out.push_back(info.name);
    }
    return out;
}

std::optional<std::string> GrammarBundles::read_checked(std::string_view name, std::string_view file,
                                                        std::string_view sha256) const {
    const auto dir = cache_dir();
    if (!dir) return std::nullopt;
    auto text = read_file(*dir / std::string(name) / std::string(file));
    if (!text) return std::nullopt;
    if (sha256_hex(*text) != sha256) {
        spdlog::warn("[syntax] {}/{} in the cache does not match its digest; not used", name, file);
        return std::nullopt;
    }
    return std::move(*text);
}

std::optional<std::string> GrammarBundles::highlights_query(std::string_view name) const {
    const BundleInfo* info = find(name);
    if (!info) return std::nullopt;
    auto text = read_checked(name, kFileKinds[1], info->highlights_sha256);
    if (!text || text->find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
    return text;
}

std::optional<std::string> GrammarBundles::injections_query(std::string_view name) const {
    const BundleInfo* info = find(name);
    if (!info) return std::nullopt;
    auto text = read_checked(name, kFileKinds[2], info->injections_sha256);
    if (!text || text->find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
    return text;
}

expected<const TSLanguage*, std::string> GrammarBundles::grammar(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (const auto it = loaded_.find(name); it != loaded_.end()) return it->second.language;
    const BundleInfo* info = find(name);
    if (!info) return unexpected(fmt::format("no grammar bundle named '{}'", name));
    if (!cache_dir_) return unexpected(std::string("the grammar cache folder is not set"));
    const fs::path path = *cache_dir_ / info->name / library_file(info->name);
    auto bytes = read_file(path);
    if (!bytes) return unexpected(bytes.error());
    if (sha256_hex(*bytes) != info->library_sha256) {
        return unexpected(fmt::format("{} does not match its digest; not loaded", path.string()));
    }
    // The checked bytes themselves are loaded, from memory: a file changed after the check is never run.
    const int fd = ::memfd_create(("tree-sitter-" + info->name).c_str(), MFD_CLOEXEC);
    if (fd < 0) return unexpected(fmt::format("could not load {}: {}", path.string(), std::strerror(errno)));
    std::size_t done = 0;
    while (done < bytes->size()) {
        const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    void* handle = nullptr;
    if (done == bytes->size()) {
        handle = ::dlopen(fmt::format("/proc/self/fd/{}", fd).c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (!handle) {
        const char* why = ::dlerror();
        ::close(fd);
        return unexpected(fmt::format("could not load {}: {}", path.string(), why ? why : "write failed"));
    }
    // The descriptor stays open while the library is loaded: the loader knows libraries by path, and a
    // later grammar loaded through the same descriptor number would be taken for this one.
    using Entry = const TSLanguage* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, info->symbol.c_str()));
    const TSLanguage* language = entry ? entry() : nullptr;
    if (!language) {
        ::dlclose(handle);
        ::close(fd);
        return unexpected(fmt::format("{} has no {}", path.string(), info->symbol));
    }
    const std::uint32_t abi = ts_language_abi_version(language);
    if (abi < TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION || abi > TREE_SITTER_LANGUAGE_VERSION) {
        ::dlclose(handle);
        ::close(fd);
        return unexpected(fmt::format("{} has grammar ABI {}; this runtime reads {} to {}", path.string(),
                                      abi, TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION,
                                      TREE_SITTER_LANGUAGE_VERSION));
    }
    loaded_.emplace(info->name, Loaded{handle, language, fd});
    return language;
}

expected<void, std::string> GrammarBundles::fetch_bundle(const BundleInfo& info, const fs::path& dir) {
    std::string base;
    std::optional<fs::path> ca;
    {
        std::lock_guard lock(mutex_);
        base = source_;
        ca = ca_file_;
    }
    if (base.empty()) return unexpected(std::string("no grammar bundle source is set"));
    while (base.ends_with('/'))
        base.pop_back();
    // Everything is fetched and checked before anything reaches the cache.
    std::array<std::string, kFileKinds.size()> files;
    for (std::size_t kind = 0; kind < kFileKinds.size(); ++kind) {
        const std::string url = fmt::format("{}/{}/{}", base, info.name, file_name(info, kind));
        auto body = fetch(url, ca);
        if (!body) return unexpected(body.error());
        if (sha256_hex(*body) != file_digest(info, kind)) {
            return unexpected(fmt::format("{} does not match its digest", url));
        }
        files[kind] = std::move(*body);
    }
    const fs::path folder = dir / info.name;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || ::chmod(folder.c_str(), 0700) != 0) {
        return unexpected(fmt::format("could not create {}", folder.string()));
    }
    // The library last: a bundle counts as downloaded once all three files are there.
    for (std::size_t kind : {std::size_t{1}, std::size_t{2}, std::size_t{0}}) {
        auto written = write_private(folder / file_name(info, kind), files[kind]);
        if (!written) return written;
    }
    return {};
}

expected<std::size_t, std::string> GrammarBundles::download(std::vector<std::string> names) {
    std::lock_guard download_lock(download_mutex_);
    const auto dir = cache_dir();
    if (!dir) return unexpected(std::string("the grammar cache folder is not set"));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::size_t fetched = 0;
    for (const auto& name : names) {
        const BundleInfo* info = find(name);
        if (!info) return unexpected(fmt::format("no grammar bundle named '{}'", name));
        if (is_downloaded(name)) continue;
        auto done = fetch_bundle(*info, *dir);
        if (!done) return unexpected(done.error());
        ++fetched;
    }
    return fetched;
}

void GrammarBundles::cancel_downloads() {
    cancelled_ = true;
}

expected<std::size_t, std::string> GrammarBundles::download_all() {
    std::vector<std::string> names;
    for (const auto& info : table_)
        names.push_back(info.name);
    return download(std::move(names));
}

}  // namespace quarn::app::syntax
