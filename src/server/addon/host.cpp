#include "server/addon/host.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "common/atomic_write.hpp"
#include "common/logging.hpp"
#include "server/addon/builtin_files.hpp"
#include "server/addon/zip.hpp"

namespace quarn::server::addon {

namespace fs = std::filesystem;

const std::vector<std::string_view> kBuiltinAddonIds = {
    "cloudflare-ddns", "claude-code", "codex",        "brenn-harness", "kimi-code", "qwen-code", "pi",
    "opencode",        "openai-llm",  "ostrel-voice", "easyeda"};

const std::vector<std::string_view> kAddonKinds = {"app", "llm", "asr", "stt", "voice", "ddns", "dns", "mcp"};

namespace {

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = common::logger_for("quarn_server::addon::host");
    return logger;
}

std::string_view builtin_file(std::string_view name) {
    for (const auto& file : builtin_files())
        if (file.name == name) return file.text;
    return {};
}

expected<std::string, std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return unexpected(std::error_code(errno, std::generic_category()).message());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return unexpected(std::string("read error"));
    return text;
}

expected<void, std::string> remove_if_exists(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return unexpected(ec.message());
    return {};
}

expected<void, std::string> create_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return unexpected("failed to create addons dir: " + ec.message());
    return {};
}

bool is_builtin_id(std::string_view id) {
    for (const auto builtin : kBuiltinAddonIds)
        if (builtin == id) return true;
    return false;
}

}  // namespace

std::optional<fs::path> default_addons_dir() {
    const char* profile = std::getenv("USERPROFILE");
    const char* home = profile ? profile : std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return fs::path(home) / ".ostrelterminal" / "addons";
}

std::shared_ptr<AddonHost> AddonHost::with_dir(std::optional<fs::path> addons_dir) {
    std::shared_ptr<AddonHost> host(new AddonHost(std::move(addons_dir)));
    log()->info("AddonHost initializing");
    for (const auto id : kBuiltinAddonIds) {
        const std::string stem(id);
        host->register_builtin(stem, builtin_file(stem + ".json"), builtin_file(stem + ".js"));
    }
    log()->info("AddonHost ready with {} builtin addon(s)", host->builtins_.size());
    host->reload();
    return host;
}

void AddonHost::register_builtin(const std::string& id, std::string_view manifest_json,
                                 std::string_view source) {
    auto manifest = parse_manifest(manifest_json);
    if (!manifest) throw std::logic_error(id + " manifest should be valid JSON: " + manifest.error());
    log()->info("Registering builtin addon: id={}, name={}, type={}", manifest->id, manifest->name,
                manifest->type);
    std::string fields;
    for (const auto& field : manifest->config_fields) {
        if (!fields.empty()) fields += ", ";
        fields += field.key + " (" + std::string(debug_name(field.field_type)) + ")";
    }
    log()->debug("Addon '{}' config fields: {}", manifest->id, fields);
    const std::string key = manifest->id;
    builtins_[key] = AddonInstance{std::move(*manifest), std::string(source), true, false};
}

void AddonHost::reload() {
    std::map<std::string, AddonInstance> live = builtins_;
    std::vector<std::string> manifest_stems;
    std::vector<std::string> source_stems;
    std::error_code ec;
    fs::directory_iterator entries;
    if (addons_dir_) entries = fs::directory_iterator(*addons_dir_, ec);
    if (addons_dir_ && !ec) {
        for (const auto& entry : entries) {
            const auto& path = entry.path();
            const auto extension = path.extension().string();
            if (extension == ".json")
                manifest_stems.push_back(path.stem().string());
            else if (extension == ".js")
                source_stems.push_back(path.stem().string());
        }
        const fs::path& dir = *addons_dir_;
        auto has_source = [&](const std::string& stem) {
            return std::find(source_stems.begin(), source_stems.end(), stem) != source_stems.end();
        };
        for (const auto& stem : manifest_stems) {
            if (is_builtin_id(stem)) continue;
            if (!has_source(stem)) {
                log()->warn("Skipping uploaded addon '{}': manifest present but no matching .js", stem);
                continue;
            }
            auto text = read_text(dir / (stem + ".json"));
            if (!text) {
                log()->warn("Skipping uploaded addon '{}': cannot read manifest: {}", stem, text.error());
                continue;
            }
            auto manifest = parse_manifest(*text);
            if (!manifest) {
                log()->warn("Skipping uploaded addon '{}': invalid manifest JSON: {}", stem,
                            manifest.error());
                continue;
            }
            if (manifest->id != stem) {
                log()->warn("Uploaded addon '{}' ignored: manifest id '{}' does not match filename stem",
                            stem, manifest->id);
                continue;
            }
            auto source = read_text(dir / (stem + ".js"));
            if (!source) {
                log()->warn("Skipping uploaded addon '{}': cannot read source: {}", stem, source.error());
                continue;
            }
            live[stem] = AddonInstance{std::move(*manifest), std::move(*source), false, false};
        }
        for (const auto& stem : source_stems) {
            const bool has_manifest =
                std::find(manifest_stems.begin(), manifest_stems.end(), stem) != manifest_stems.end();
            if (has_manifest && !is_builtin_id(stem)) continue;
            auto found = live.find(stem);
            if (found == live.end()) continue;
            auto source = read_text(dir / (stem + ".js"));
            if (!source) {
                log()->warn("Skipping source override for '{}': {}", stem, source.error());
                continue;
            }
            found->second.source = std::move(*source);
            found->second.modified = true;
        }
    }
    std::size_t count = live.size();
    {
        std::unique_lock lock(mutex_);
        instances_ = std::move(live);
    }
    log()->debug("AddonHost reloaded: {} addon(s) live", count);
}

std::optional<std::string> AddonHost::get_source(const std::string& id) const {
    std::shared_lock lock(mutex_);
    const auto found = instances_.find(id);
    if (found == instances_.end()) return std::nullopt;
    return found->second.source;
}

std::optional<AddonInstance> AddonHost::get_instance(const std::string& id) const {
    std::shared_lock lock(mutex_);
    const auto found = instances_.find(id);
    if (found == instances_.end()) return std::nullopt;
    return found->second;
}

std::vector<AddonInstance> AddonHost::instances() const {
    std::shared_lock lock(mutex_);
    std::vector<AddonInstance> out;
    out.reserve(instances_.size());
    for (const auto& [id, instance] : instances_)
        out.push_back(instance);
    return out;
}

std::optional<std::string> AddonHost::config_field_default(const std::string& id) const {
    std::shared_lock lock(mutex_);
    const auto found = instances_.find(id);
    if (found == instances_.end()) return std::nullopt;
    for (const auto& field : found->second.manifest.config_fields)
        if (field.key == "timeout") return field.default_value;
    return std::nullopt;
}

expected<fs::path, std::string> AddonHost::require_dir() const {
    if (!addons_dir_) return unexpected(std::string("no addons directory configured"));
    return *addons_dir_;
}

expected<void, std::string> validate_upload(const AddonManifest& manifest) {
    const std::string& id = manifest.id;
    if (id.empty()) return unexpected(std::string("addon id cannot be empty"));
    if (id.size() > 64) return unexpected(std::string("addon id cannot exceed 64 characters"));
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return unexpected("addon id '" + id + "' must contain only a-z, 0-9, '-' or '_'");
    }
    // A package under a built-in's id would run with that built-in's stored settings (its API key
    // among them), and its script would stay as the built-in's override after a restart.
    if (std::find(kBuiltinAddonIds.begin(), kBuiltinAddonIds.end(), id) != kBuiltinAddonIds.end())
        return unexpected("addon id '" + id + "' belongs to a built-in addon; a package must use another id");
    for (const auto kind : kAddonKinds)
        if (kind == manifest.type) return {};
    std::string kinds;
    for (const auto kind : kAddonKinds) {
        if (!kinds.empty()) kinds += ", ";
        kinds += kind;
    }
    return unexpected("unsupported addon type '" + manifest.type + "'; expected one of: " + kinds);
}

expected<AddonManifest, std::string> AddonHost::install_zip(std::span<const std::uint8_t> bytes) {
    auto dir = require_dir();
    if (!dir) return unexpected(dir.error());
    auto package = parse_addon_zip(bytes);
    if (!package) return unexpected(package.error());
    if (auto valid = validate_upload(package->manifest); !valid) return unexpected(valid.error());
    if (auto made = create_dir(*dir); !made) return unexpected(made.error());
    auto text = write_manifest(package->manifest);
    if (!text) return unexpected("failed to encode manifest: " + text.error());
    const std::string& id = package->manifest.id;
    if (auto written = common::atomic_write(*dir / (id + ".json"), *text, false); !written)
        return unexpected("failed to write addon manifest: " + written.error());
    if (auto written = common::atomic_write(*dir / (id + ".js"), package->source, false); !written)
        return unexpected("failed to write addon source: " + written.error());
    {
        std::unique_lock lock(mutex_);
        instances_[id] = AddonInstance{package->manifest, package->source, false, false};
    }
    log()->info("Addon '{}' installed from upload (type={})", id, package->manifest.type);
    return std::move(package->manifest);
}

expected<void, std::string> AddonHost::delete_addon(const std::string& id) {
    auto dir = require_dir();
    if (!dir) return unexpected(dir.error());
    auto instance = get_instance(id);
    if (!instance) return unexpected("addon not found: " + id);
    if (instance->builtin) return unexpected("cannot delete builtin addon: " + id);
    for (const auto* extension : {".json", ".js"}) {
        if (auto removed = remove_if_exists(*dir / (id + extension)); !removed)
            return unexpected("failed to remove addon file: " + removed.error());
    }
    {
        std::unique_lock lock(mutex_);
        instances_.erase(id);
    }
    log()->info("Addon '{}' deleted", id);
    return {};
}

expected<void, std::string> AddonHost::save_source_override(const std::string& id,
                                                            const std::string& source) {
    auto dir = require_dir();
    if (!dir) return unexpected(dir.error());
    if (!get_instance(id)) return unexpected("addon not found: " + id);
    if (auto made = create_dir(*dir); !made) return unexpected(made.error());
    if (auto written = common::atomic_write(*dir / (id + ".js"), source, false); !written)
        return unexpected("failed to write addon source: " + written.error());
    {
        std::unique_lock lock(mutex_);
        auto found = instances_.find(id);
        if (found == instances_.end()) return unexpected("addon not found: " + id);
        found->second.source = source;
        found->second.modified = found->second.builtin;
    }
    log()->info("Addon '{}' source override saved ({} bytes)", id, source.size());
    return {};
}

expected<void, std::string> AddonHost::reset_source_override(const std::string& id) {
    auto dir = require_dir();
    if (!dir) return unexpected(dir.error());
    const auto builtin = builtins_.find(id);
    if (builtin == builtins_.end()) return unexpected("cannot reset non-builtin addon: " + id);
    if (auto removed = remove_if_exists(*dir / (id + ".js")); !removed)
        return unexpected("failed to remove addon override: " + removed.error());
    {
        std::unique_lock lock(mutex_);
        instances_[id] = builtin->second;
    }
    log()->info("Addon '{}' source override reset to builtin", id);
    return {};
}

}  // namespace quarn::server::addon
