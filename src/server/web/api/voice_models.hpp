#pragma once
// The speech models the system offers, their recognition in a models folder by the files they hold
// (GET /api/voice/models), and their downloads from the public model hubs (POST
// /api/voice/models/{id}/download).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/async.hpp"
#include "server/web/router.hpp"

namespace quarn::server::web::api {

struct VoiceModel {
    std::string_view id;
    std::string_view huggingface;  // the repository on each hub
    std::string_view modelscope;   // empty: not on that hub
};
extern const std::array<VoiceModel, 15> kVoiceModels;

// Each catalogue id found under `root` with the folder that holds it; the first folder found wins and
// a recognised folder's subfolders are not searched. Links are not followed.
std::map<std::string, std::filesystem::path> discover_models(const std::filesystem::path& root);
bool has_model_weights(const std::filesystem::path& folder);
// "bits" of the folder's quantization_config.json.
std::optional<std::uint64_t> quantization_bits(const std::filesystem::path& folder);
// An existing path that matches `path` component by component, ignoring letter case.
std::optional<std::filesystem::path> resolve_case_insensitive(const std::filesystem::path& path);
// Where the model is, or would be downloaded to.
std::filesystem::path model_destination(const std::filesystem::path& models, std::string_view id,
                                        const std::map<std::string, std::filesystem::path>& discovered);

// The folder to hand to the companion: the joined folder when it holds weights, else its
// case-insensitive match with weights, else the discovered folder of the model id `relative` names,
// else the joined folder. An empty part gives `models` unchanged.
std::string resolve_model_path(std::string_view models, std::string_view relative);

// ---- downloads ---------------------------------------------------------------------------------------

// The state of one download as the Web UI sees it.
struct DownloadProgress {
    std::string status;                     // "queued", "downloading" or "failed"
    std::optional<std::uint32_t> progress;  // percent, 0-100
    std::optional<std::string> message;     // the file in transfer, or the failure
};

// The process's downloads in progress or failed, by download key. Held only for map operations.
class DownloadManager {
public:
    std::optional<DownloadProgress> get(const std::string& key) const;
    std::map<std::string, DownloadProgress> entries() const;
    // Inserts `queued` unless an entry that has not failed holds the key; then that entry is returned.
    std::optional<DownloadProgress> start(const std::string& key, const DownloadProgress& queued);
    void set(const std::string& key, DownloadProgress progress);
    void remove(const std::string& key);
    // Updates an existing entry to "downloading" with the percentage of done/total (absent for total 0).
    void update_progress(const std::string& key, const std::string& message, std::uint64_t done,
                         std::uint64_t total);

private:
    mutable std::mutex mutex_;
    std::map<std::string, DownloadProgress> entries_;
};
std::shared_ptr<DownloadManager> manager();

// Trimmed folder, "::", model id.
std::string download_key(std::string_view models, std::string_view id);

// One file of a hub repository.
struct RemoteFile {
    std::string path;                   // relative, "/" separators
    std::uint64_t size = 0;             // 0: the hub did not say
    std::optional<std::string> sha256;  // lower-case hex, when the listing carries one
};

// The hubs' listings; bodies and file counts are bounded.
inline constexpr std::size_t kMaxListingBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxListedFiles = 20000;
expected<std::vector<RemoteFile>, std::string> parse_huggingface_listing(std::string_view body);
expected<std::vector<RemoteFile>, std::string> parse_modelscope_listing(std::string_view body);

// Where the hubs are and how long a transfer may stall. The defaults are the public hubs; the
// environment (QUARN_HUGGINGFACE_URL, QUARN_MODELSCOPE_URL, QUARN_MODEL_DOWNLOAD_STALL_SECONDS) may
// point elsewhere.
struct HubSettings {
    std::string huggingface = "https://huggingface.co";
    std::string modelscope = "https://www.modelscope.cn";
    std::chrono::seconds connect_timeout{30};
    std::chrono::seconds stall_limit{60};  // below 1 byte/s for this long fails the transfer
    static HubSettings from_environment();
};

// "model.safetensors" -> "model.safetensorspart", "README" -> "README.part".
std::filesystem::path temporary_download_name(const std::filesystem::path& file);

// Progress of one download as its files arrive.
struct DownloadContext {
    std::shared_ptr<DownloadManager> manager;
    std::string key;
    HubSettings hub;
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t done = 0;   // bytes of the files finished before this one
    std::uint64_t total = 0;  // sum of the listed sizes
};

// Fetches `url` into `destination`, resuming its temporary file; the finished file's size. Blocking.
expected<std::uint64_t, std::string> download_file(const std::string& url,
                                                   const std::filesystem::path& destination,
                                                   std::uint64_t expected_size,
                                                   const std::optional<std::string>& sha256,
                                                   const std::string& display_path, DownloadContext& context);
// Lists `repository` on `source` ("huggingface" or "modelscope") and fetches every file. Blocking.
expected<void, std::string> download_repository(std::string_view repository,
                                                const std::filesystem::path& destination,
                                                std::string_view source, DownloadContext& context);

Async<RouteResult> get_voice_models(RouteCall call);
Async<RouteResult> download_voice_model(RouteCall call);

}  // namespace quarn::server::web::api
