// Bodies of the Web UI's remote-desktop PUT routes, through the router with a real configuration store
// and no screen server; the first byte picks the route. Beyond not crashing: a body is either refused
// with a compact {"error":"Bad request: ..."} and nothing is stored, or it is stored, and then every
// stored stream setting is one the screen server takes and no stored Android path is blank or padded.

#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/async/runtime.hpp"
#include "common/secrets/secrets.hpp"
#include "common/unicode_trim.hpp"
#include "screen_ctl/stream_settings.hpp"
#include "server/config/store.hpp"
#include "server/runtime/services.hpp"
#include "server/web/router.hpp"

namespace config = quarn::server::config;
namespace sc = quarn::screen_ctl;
namespace web = quarn::server::web;

namespace {

std::filesystem::path folder;
std::unique_ptr<quarn::common::async::Runtime> runtime;
std::shared_ptr<config::ConfigManager> store;
web::WebHandles handles;

template <class List, class T>
bool listed(const List& items, const std::optional<T>& value) {
    return !value || std::find(items.begin(), items.end(), *value) != items.end();
}

bool tidy(const std::optional<std::string>& path) {
    return !path || (!path->empty() && quarn::common::trim_unicode_whitespace(*path) == *path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quarn::common::secrets::set_machine_id_source(
        [] { return quarn::expected<std::string, std::string>("fuzz"); });
    char pattern[] = "/tmp/quarn-remote-desktop-fuzz-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    folder = pattern;
    ::setenv("HOME", pattern, 1);
    ::unsetenv("USERPROFILE");
    spdlog::set_level(spdlog::level::off);
    auto loaded = config::ConfigManager::load_from_path_blocking(folder / "server.json");
    if (!loaded) std::abort();
    store = *loaded;
    auto context = std::make_shared<quarn::server::runtime::ServerContext>();
    context->config = store;
    handles.context = context;
    runtime = std::make_unique<quarn::common::async::Runtime>(
        quarn::common::async::Runtime::Options{.worker_threads = 1});
    std::atexit([] {
        runtime.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr std::array kTargets = {"/api/remote-desktop", "/api/screen/paths",
                                            "/api/screen/encoder"};
    const std::string target = kTargets[data[0] % kTargets.size()];
    web::HttpRequest request{
        "PUT", target, {}, std::string(reinterpret_cast<const char*>(data + 1), size - 1), false};
    const config::TerminalServerConfig before = store->current();
    auto answer = runtime->block_on(web::route_request(request, handles));
    const config::RemoteDesktopConfig& after = store->current().remote_desktop;
    if (!answer) {
        const web::HttpResponse refused = web::error_response(answer.error());
        if (refused.status != 400 || !refused.body.starts_with(R"({"error":"Bad request: )")) std::abort();
        if (store->current() != before) std::abort();
        return 0;
    }
    if (answer->status != 200) std::abort();
    if (!listed(sc::kEncoderIds, after.screen_encoder) || !listed(sc::kFrameRates, after.screen_fps) ||
        !listed(sc::kMaxResolutions, after.screen_max_resolution))
        std::abort();
    const std::optional<std::uint32_t> bitrate = after.screen_bitrate_mbps;
    if (!listed(sc::kBitratesMbps, bitrate)) std::abort();
    if (!tidy(after.android_sdk_path) || !tidy(after.android_studio_path) || !tidy(after.adb_path))
        std::abort();
    return 0;
}
