#pragma once
// For fuzz targets of the Web UI's settings routes: the router with a real configuration store in a
// private home and no peers, set up once per process and removed at exit.

#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/async/runtime.hpp"
#include "common/secrets/secrets.hpp"
#include "server/config/store.hpp"
#include "server/runtime/services.hpp"
#include "server/web/router.hpp"

namespace quarn::fuzz {

struct WebFormFixture {
    std::filesystem::path folder;
    std::unique_ptr<common::async::Runtime> runtime;
    std::shared_ptr<server::config::ConfigManager> store;
    server::web::WebHandles handles;
};

// `name` goes into the home folder's name.
inline WebFormFixture& web_form_fixture(const char* name) {
    static WebFormFixture f;
    common::secrets::set_machine_id_source([] { return quarn::expected<std::string, std::string>("fuzz"); });
    std::string pattern = std::string("/tmp/quarn-") + name + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    f.folder = pattern;
    ::setenv("HOME", pattern.c_str(), 1);
    ::unsetenv("USERPROFILE");
    spdlog::set_level(spdlog::level::off);
    auto loaded = server::config::ConfigManager::load_from_path_blocking(f.folder / "server.json");
    if (!loaded) std::abort();
    f.store = *loaded;
    auto context = std::make_shared<server::runtime::ServerContext>();
    context->config = f.store;
    f.handles.context = context;
    f.runtime =
        std::make_unique<common::async::Runtime>(common::async::Runtime::Options{.worker_threads = 1});
    std::atexit([] {
        f.runtime.reset();
        std::error_code ec;
        std::filesystem::remove_all(f.folder, ec);
    });
    return f;
}

// A route's refusal must be a compact 400 {"error":"Bad request: ..."} that stored nothing.
inline void expect_refused_unchanged(const server::config::ConfigError& error, const WebFormFixture& f,
                                     const server::config::TerminalServerConfig& before) {
    const server::web::HttpResponse refused = server::web::error_response(error);
    if (refused.status != 400 || !refused.body.starts_with(R"({"error":"Bad request: )")) std::abort();
    if (f.store->current() != before) std::abort();
}

}  // namespace quarn::fuzz
