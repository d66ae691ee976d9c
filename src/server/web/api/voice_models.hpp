#pragma once
// The speech models the system offers and their recognition in a models folder by the files they hold
// (GET /api/voice/models).

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

Async<RouteResult> get_voice_models(RouteCall call);

}  // namespace quarn::server::web::api
