// Bodies of the Web UI's remote-desktop PUT routes, through the router with a real configuration store
// and no screen server; the first byte picks the route. Beyond not crashing: a body is either refused
// with a compact {"error":"Bad request: ..."} and nothing is stored, or it is stored, and then every
// stored stream setting is one the screen server takes and no stored Android path is blank or padded.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/unicode_trim.hpp"
#include "screen_ctl/stream_settings.hpp"
#include "web_form_fixture.hpp"

namespace config = quarn::server::config;
namespace sc = quarn::screen_ctl;
namespace web = quarn::server::web;

namespace {

quarn::fuzz::WebFormFixture* fixture = nullptr;

template <class List, class T>
bool listed(const List& items, const std::optional<T>& value) {
    return !value || std::find(items.begin(), items.end(), *value) != items.end();
}

bool tidy(const std::optional<std::string>& path) {
    return !path || (!path->empty() && quarn::common::trim_unicode_whitespace(*path) == *path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fixture = &quarn::fuzz::web_form_fixture("remote-desktop-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr std::array kTargets = {"/api/remote-desktop", "/api/screen/paths",
                                            "/api/screen/encoder"};
    const std::string target = kTargets[data[0] % kTargets.size()];
    web::HttpRequest request{
        "PUT", target, {}, std::string(reinterpret_cast<const char*>(data + 1), size - 1), false};
    auto& store = fixture->store;
    const config::TerminalServerConfig before = store->current();
    auto answer = fixture->runtime->block_on(web::route_request(request, fixture->handles));
    const config::RemoteDesktopConfig& after = store->current().remote_desktop;
    if (!answer) {
        quarn::fuzz::expect_refused_unchanged(answer.error(), *fixture, before);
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
