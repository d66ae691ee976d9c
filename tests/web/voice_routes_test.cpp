// The voice settings route on a machine whose secrets cannot be protected: the provider settings and
// the companion's token are refused before anything is stored.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/async/runtime.hpp"
#include "server/config/store.hpp"
#include "server/config_fixtures/support.hpp"
#include "server/runtime/services.hpp"
#include "server/web/router.hpp"

namespace quarn::server::web {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk, so two reads can be compared exactly. A file
// that cannot be opened yields an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(VoiceRoutes, SecretsThatCannotBeProtectedStoreNothing) {
    common::async::Runtime runtime{common::async::Runtime::Options{.worker_threads = 1}};
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    const fs::path dir = fs::temp_directory_path() / ("quarn-voice-route-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    auto context = std::make_shared<runtime::ServerContext>();
    {
        // The block ends this pin's lifetime once the configuration is loaded, before the second
        // pin is created.
        test::PinnedMachineId readable;
        auto manager = runtime.block_on(config::ConfigManager::load_from_path(dir / "server.json"));
        ASSERT_TRUE(manager) << manager.error().to_string();
        context->config = *manager;
    }
    const std::string before = read_file(dir / "server.json");
    const WebHandles handles{context};
    // Constructed with no id and kept in scope to the end of the test, so both requests run under
    // it.
    test::PinnedMachineId unreadable(std::nullopt);

    // The braces are left out because each case adds its own fields before closing the object.
    const std::string base = R"("enabled":true,"loadOnStartup":false,"provider":"ostrel-voice")";
    // The first case carries a provider setting; the second leaves providerConfig empty and
    // expects the error about the token instead.
    const struct {
        std::string body;
        std::string error;
    } cases[] = {
        {"{" + base + R"(,"providerConfig":{"base_url":"https://x"}})",
         "Configuration validation failed: failed to encrypt ASR provider config: "},
        {"{" + base +
             R"(,"providerConfig":{},"server":{"port":8398,"host":"","modelPath":"/m","device":"cpu","accessToken":"t"}})",
         "Configuration validation failed: failed to encrypt ASR access token: "},
    };
    for (const auto& c : cases) {
        HttpRequest request{"PUT", "/api/voice", {{"content-type", "application/json"}}, c.body, false};
        auto result = runtime.block_on(route_request(request, handles));
        // A refusal may come back as a response or as an error; converting the error lets the same
        // checks cover both.
        const HttpResponse answer = result ? *result : error_response(result.error());
        EXPECT_EQ(answer.status, 400) << c.body;
        EXPECT_NE(answer.body.find(c.error), std::string::npos) << answer.body;
    }
    // One comparison after the loop covers both requests, since they share the context and the
    // file.
    EXPECT_EQ(read_file(dir / "server.json"), before);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quarn::server::web
