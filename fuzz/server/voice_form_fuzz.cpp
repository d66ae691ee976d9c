// Bodies of the Web UI's voice settings PUT, through the router with a real configuration store and no
// speech companion. Beyond not crashing: a body is either refused with a compact
// {"error":"Bad request: ..."} and nothing is stored, or it is stored, and then no provider setting and
// no companion token is kept in clear text.

#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/async/runtime.hpp"
#include "common/secrets/secrets.hpp"
#include "server/config/store.hpp"
#include "server/runtime/services.hpp"
#include "server/web/router.hpp"

namespace config = quarn::server::config;
namespace web = quarn::server::web;

namespace {

std::filesystem::path folder;
std::unique_ptr<quarn::common::async::Runtime> runtime;
std::shared_ptr<config::ConfigManager> store;
web::WebHandles handles;

bool protected_or_empty(const std::string& value) {
    return value.empty() || value.starts_with("enc-v2:");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quarn::common::secrets::set_machine_id_source(
        [] { return quarn::expected<std::string, std::string>("fuzz"); });
    char pattern[] = "/tmp/quarn-voice-form-fuzz-XXXXXX";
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
    web::HttpRequest request{
        "PUT", "/api/voice", {}, std::string(reinterpret_cast<const char*>(data), size), false};
    const config::TerminalServerConfig before = store->current();
    auto answer = runtime->block_on(web::route_request(request, handles));
    if (!answer) {
        const web::HttpResponse refused = web::error_response(answer.error());
        if (refused.status != 400 || !refused.body.starts_with(R"({"error":"Bad request: )")) std::abort();
        if (store->current() != before) std::abort();
        return 0;
    }
    if (answer->status != 200) std::abort();
    const config::AsrConfig& asr = store->current().asr;
    for (const auto& [key, value] : asr.provider_config)
        if (!protected_or_empty(value)) std::abort();
    if (asr.access_token && !protected_or_empty(*asr.access_token)) std::abort();
    return 0;
}
