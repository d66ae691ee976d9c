#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "common/async/runtime.hpp"
#include "common/test_process.hpp"
#include "config_fixtures/support.hpp"
#include "server/config/document.hpp"
#include "server/config/store.hpp"

using namespace quarn::server::config;
using quarn::test::PinnedMachineId;
using quarn::test::TempDir;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

std::string host_name_or_default() {
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    return buf[0] ? std::string(buf) : std::string("Ostrel Terminal");
}

// A fixture copied into a fresh folder, so that loading may rewrite it.
struct Staged {
    TempDir dir;
    fs::path path;
    std::string original;

    explicit Staged(const std::string& fixture) : path(dir / "server.json") {
        if (fixture.empty()) return;
        fs::copy_file(quarn::test::config_fixture(fixture), path);
        original = read_file(path);
    }
    bool rewritten() const { return read_file(path) != original; }
};

class ConfigStoreTest : public ::testing::Test {
protected:
    PinnedMachineId machine_;
    quarn::common::async::Runtime runtime_{quarn::common::async::Runtime::Options{.worker_threads = 2}};

    std::shared_ptr<ConfigManager> load(const fs::path& path) {
        auto manager = runtime_.block_on(ConfigManager::load_from_path(path));
        EXPECT_TRUE(manager) << manager.error().to_string();
        return manager ? *manager : nullptr;
    }
};

}  // namespace

TEST_F(ConfigStoreTest, LoadingFixtures) {
    const std::string token = "abcdefghijklmnopqrstuvwxyzABCDEF";
    struct Case {
        std::string fixture;  // "" : no file
        std::optional<ConfigError::Kind> error;
        std::string message;  // part of the error's text
        bool rewritten;
        std::function<void(const TerminalServerConfig& live, const std::string& file)> check;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt, "", true,
         [](const TerminalServerConfig& c, const std::string& file) {
             EXPECT_TRUE(std::regex_match(
                 c.server.server_id,
                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
             EXPECT_EQ(c.server.name, host_name_or_default());
             EXPECT_EQ(c.server.secret_key.size(), 16u);
             EXPECT_EQ(c.mcp.access_token.size(), 32u);
             EXPECT_EQ(c.version, 2u);
             EXPECT_EQ(file.find(c.server.secret_key), std::string::npos);  // stored protected
             EXPECT_EQ(file.find(c.mcp.access_token), std::string::npos);   // and so is the MCP token
         }},
        {"minimal.json", std::nullopt, "", true,
         [](const TerminalServerConfig& c, const std::string&) {
             EXPECT_FALSE(c.server.server_id.empty());
             EXPECT_EQ(c.server.secret_key.size(), 16u);
             EXPECT_EQ(c.server.relay_port, 7878);
         }},
        // The MCP token read in clear is written back protected.
        {"partial.json", std::nullopt, "", true,
         [&](const TerminalServerConfig& c, const std::string& file) {
             EXPECT_EQ(c.server.name, "Workbench");
             EXPECT_EQ(c.server.secret_key, "partialkey1234");
             EXPECT_EQ(c.server.config_port, 8781);
             EXPECT_EQ(c.server.relay_port, 7878);
             EXPECT_EQ(c.uart.ports.at(0).baud_rate, 115200u);
             EXPECT_EQ(c.mcp.access_token, token);
             EXPECT_EQ(file.find(token), std::string::npos);
             EXPECT_NE(file.find("\"access_token\": \"enc-v2:"), std::string::npos);
         }},
        {"legacy.json", std::nullopt, "", true,
         [](const TerminalServerConfig& c, const std::string& file) {
             EXPECT_EQ(c.version, 2u);
             EXPECT_TRUE(c.mcp.enabled);
             EXPECT_FALSE(c.terminal.auto_confirm);
             EXPECT_EQ(c.terminal.llm_provider, std::nullopt);
             EXPECT_EQ(c.llm.terminal.provider, "legacy-llm");
             EXPECT_TRUE(c.llm.terminal.enabled);
             EXPECT_EQ(c.ddns.user_config, (StringMap{{"api_token", "dns-secret"}}));
             EXPECT_EQ(c.addons.entries.count("dns-x"), 0u);
             EXPECT_EQ(c.addons.entries.at("llm-y").user_config.at("api_key"),
                       "llm-secret");  // live stays plain
             EXPECT_EQ(c.asr.port, 8398);
             EXPECT_EQ(c.asr.bind_address, "127.0.0.1");
             ASSERT_EQ(c.environment.root.children.size(), 2u);
             EXPECT_EQ(c.environment.root.children[0].id(), "1");
             EXPECT_EQ(c.environment.root.children[1].id(), "prod");
             for (const char* gone : {"terminal_observer", "llm_provider", "removed_feature", "dns-secret",
                                      "llm-secret", "\"staging\"", "legacykey12345"}) {
                 EXPECT_EQ(file.find(gone), std::string::npos) << gone;
             }
             EXPECT_NE(file.find("\"empty\": \"\""), std::string::npos);
             EXPECT_EQ(quarn::test::object_keys(file, {"environment"}), std::vector<std::string>{"root"});
         }},
        {"future_version.json", std::nullopt, "", true,
         [](const TerminalServerConfig& c, const std::string&) {
             EXPECT_EQ(c.version, 5u);
             EXPECT_FALSE(c.mcp.enabled);
         }},
        {"empty.json", ConfigError::Kind::Serialize, "EOF while parsing", false, nullptr},
        {"broken.json", ConfigError::Kind::Serialize, "at line 4 column", false, nullptr},
        {"duplicate_section.json", ConfigError::Kind::Serialize, "duplicate field `terminal`", false,
         nullptr},
        {"invalid.json", ConfigError::Kind::Validation,
         "Configuration validation failed: server.relay_port and server.config_port must be different", false,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture.empty() ? "no file" : c.fixture);
        Staged staged(c.fixture);
        auto manager = runtime_.block_on(ConfigManager::load_from_path(staged.path));
        if (c.error) {
            ASSERT_FALSE(manager);
            EXPECT_EQ(manager.error().kind(), *c.error);
            EXPECT_NE(manager.error().to_string().find(c.message), std::string::npos)
                << manager.error().to_string();
        } else {
            ASSERT_TRUE(manager) << manager.error().to_string();
            const std::string file = read_file(staged.path);
            if (c.check) c.check((*manager)->current(), file);
            // What was written reads back as the live configuration.
            EXPECT_EQ(parse_config(file).value().server, (*manager)->current().server);
        }
        EXPECT_EQ(staged.rewritten(), c.rewritten);
    }
}

TEST_F(ConfigStoreTest, CreatedFileIsPrivateAndStable) {
    TempDir dir;
    const fs::path path = dir / "nested" / "deeper" / "server.json";
    auto first = load(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_EQ(mode_of(path.parent_path().parent_path()), 0700u);
    const std::string written = read_file(path);

    auto second = load(path);
    ASSERT_TRUE(second);
    EXPECT_EQ(read_file(path), written);  // nothing to bring up to date: untouched
    EXPECT_EQ(second->current(), first->current());
}

TEST_F(ConfigStoreTest, MissingMcpTokenIsGeneratedOnce) {
    TempDir dir;
    const fs::path path = dir / "server.json";
    std::ofstream(path)
        << R"({"server": {"server_id": "id", "name": "n", "secret_key": "abcdefghijkl"}, "mcp": {}})";
    const std::string token = load(path)->current().mcp.access_token;
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(load(path)->current().mcp.access_token, token);
}

TEST_F(ConfigStoreTest, PlainAddonSecretsAreProtectedOnDiskOnly) {
    TempDir dir;
    const fs::path path = dir / "server.json";
    std::ofstream(path) << R"({"server": {"server_id": "id", "name": "n", "secret_key": "abcdefghijkl"},
        "mcp": {"access_token": "t"}, "asr": {"access_token": "speech"},
        "llm": {"voice_polish": {"user_config": {"key": "llm-secret", "blank": ""}}}})";
    auto manager = load(path);
    const TerminalServerConfig live = manager->current();
    EXPECT_EQ(live.asr.access_token, "speech");
    EXPECT_EQ(live.llm.voice_polish.user_config.at("key"), "llm-secret");
    // What answers show as the stored form holds no secret in clear either.
    EXPECT_EQ(stored_config_text(live).value().find("llm-secret"), std::string::npos);
    const auto stored = parse_config(read_file(path)).value();
    EXPECT_TRUE(stored.asr.access_token->starts_with("enc-v2:"));
    EXPECT_EQ(stored.asr.effective_token(), "speech");
    EXPECT_EQ(
        quarn::common::secrets::decrypt_addon_secret(stored.llm.voice_polish.user_config.at("key")).value(),
        "llm-secret");
    EXPECT_EQ(stored.llm.voice_polish.user_config.at("blank"), "");
}

TEST_F(ConfigStoreTest, EffectiveSpeechToken) {
    AsrConfig asr;
    EXPECT_EQ(asr.effective_token(), std::nullopt);
    asr.provider_config["access_token"] =
        quarn::common::secrets::encrypt_addon_secret("from-provider").value();
    EXPECT_EQ(asr.effective_token(), "from-provider");
    asr.access_token = "enc-v2:00:00";  // does not decrypt: falls through to the provider entry
    EXPECT_EQ(asr.effective_token(), "from-provider");
    asr.provider_config["access_token"] = " enc-v2:broken ";  // kept as stored when it does not decrypt
    EXPECT_EQ(asr.effective_token(), "enc-v2:broken");
    asr.access_token = " plain ";
    EXPECT_EQ(asr.effective_token(), "plain");
}

TEST_F(ConfigStoreTest, FilePathFromTheEnvironment) {
    struct Env {
        const char* name;
        std::optional<std::string> saved;
        explicit Env(const char* n) : name(n) {
            if (const char* v = std::getenv(n)) saved = v;
        }
        ~Env() { saved ? (void)::setenv(name, saved->c_str(), 1) : (void)::unsetenv(name); }
    } file("TERMINAL_SERVER_CONFIG_FILE"), profile("USERPROFILE"), home("HOME");

    ::setenv("TERMINAL_SERVER_CONFIG_FILE", " /tmp/some where/server.json", 1);
    EXPECT_EQ(config_file_path().value(), fs::path(" /tmp/some where/server.json"));
    ::unsetenv("TERMINAL_SERVER_CONFIG_FILE");
    ::unsetenv("USERPROFILE");
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(config_file_path().value(), fs::path("/home/someone/.ostrelterminal/server.json"));
    ::setenv("USERPROFILE", "/profile", 1);
    EXPECT_EQ(config_file_path().value(), fs::path("/profile/.ostrelterminal/server.json"));
    ::setenv("USERPROFILE", "", 1);
    const auto error = config_file_path();
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().to_string(),
              "Configuration validation failed: unable to determine user home directory");
}

TEST_F(ConfigStoreTest, ReplaceAndPatchPersistAndNotify) {
    Staged staged("partial.json");
    auto manager = load(staged.path);
    auto early = manager->subscribe();
    EXPECT_FALSE(early.has_changed());

    TerminalServerConfig next = manager->current();
    next.server.name = "Renamed";
    auto replaced = runtime_.block_on(manager->replace(next));
    ASSERT_TRUE(replaced) << replaced.error().to_string();
    EXPECT_TRUE(early.has_changed());
    EXPECT_EQ(early.borrow_and_update()->server.name, "Renamed");
    EXPECT_EQ(parse_config(read_file(staged.path)).value().server.name, "Renamed");

    // A late subscriber reads the current configuration and waits only for later changes.
    auto late = manager->subscribe();
    EXPECT_FALSE(late.has_changed());
    EXPECT_EQ(late.borrow()->server.name, "Renamed");

    // An empty patch still validates, rewrites and notifies.
    const std::string before = read_file(staged.path);
    auto same = runtime_.block_on(manager->apply_patch(ConfigPatchRequest{}));
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->restart_required);
    EXPECT_NE(read_file(staged.path), before);  // the server key is protected anew
    EXPECT_TRUE(runtime_.block_on(late.changed()));

    ConfigPatchRequest port;
    port.server = ServerConfigPatch{};
    port.server->relay_port = 9000;
    auto moved = runtime_.block_on(manager->apply_patch(port));
    ASSERT_TRUE(moved);
    EXPECT_TRUE(moved->restart_required);
    EXPECT_EQ(moved->config.server.relay_port, 9000);
    EXPECT_EQ(runtime_.block_on(manager->snapshot()).server.relay_port, 9000);

    // Changes made on a snapshot do not flow back.
    TerminalServerConfig copy = runtime_.block_on(manager->snapshot());
    copy.uart.ports.clear();
    EXPECT_EQ(manager->current().uart.ports.size(), 1u);

    // When the manager goes, receivers see the channel closed.
    manager.reset();
    late.borrow_and_update();
    EXPECT_FALSE(runtime_.block_on(late.changed()));
}

TEST_F(ConfigStoreTest, RejectedChangesLeaveFileAndLiveCopyAlone) {
    Staged staged("partial.json");
    auto manager = load(staged.path);
    auto rx = manager->subscribe();
    const TerminalServerConfig live = manager->current();
    const std::string file = read_file(staged.path);

    ConfigPatchRequest short_key;
    short_key.server = ServerConfigPatch{};
    short_key.server->secret_key = "abcdefghijk";
    auto rejected = runtime_.block_on(manager->apply_patch(short_key));
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error(),
              ConfigError::validation("server.secret_key must be between 12 and 16 characters"));

    auto failed_change =
        runtime_.block_on(manager->update([](TerminalServerConfig&) -> quarn::expected<void, ConfigError> {
            return quarn::unexpected(ConfigError::bad_request("no"));
        }));
    ASSERT_FALSE(failed_change);
    EXPECT_EQ(failed_change.error().to_string(), "Bad request: no");

    {
        // Secrets that cannot be protected are never written in clear: the write fails instead.
        PinnedMachineId none(std::nullopt);
        TerminalServerConfig with_addon = live;
        with_addon.addons.entries.emplace("a", AddonEntryConfig{false, {{"k", "v"}}});
        auto addon = runtime_.block_on(manager->replace(with_addon));
        ASSERT_FALSE(addon);
        EXPECT_EQ(addon.error().kind(), ConfigError::Kind::Validation);
        EXPECT_TRUE(addon.error().message().starts_with(
            "failed to encrypt addon config: failed to derive machine identifier"))
            << addon.error().message();
        auto key = runtime_.block_on(manager->replace(live));
        ASSERT_FALSE(key);
        EXPECT_NE(key.error().message().find("server.secret_key"), std::string::npos);
    }

    // A file that cannot be written.
    fs::remove(staged.path);
    fs::create_directory(staged.path);
    auto io = runtime_.block_on(manager->replace(live));
    ASSERT_FALSE(io);
    EXPECT_EQ(io.error().kind(), ConfigError::Kind::Io);
    fs::remove(staged.path);
    std::ofstream(staged.path) << file;

    EXPECT_EQ(manager->current(), live);
    EXPECT_EQ(read_file(staged.path), file);
    EXPECT_FALSE(rx.has_changed());
}

// A feature section that fails its checks switches that feature off instead of stopping the server;
// the file keeps the section as the user wrote it through changes of other sections, until the section
// itself is given a value that passes.
TEST_F(ConfigStoreTest, ABadFeatureSectionIsSwitchedOffAndKeptInTheFile) {
    Staged staged("bad_sections.json");
    auto manager = load(staged.path);
    ASSERT_TRUE(manager);
    // Loading writes the clear MCP token back protected; the failing sections stay as written.
    const auto loaded = parse_config(read_file(staged.path)).value();
    EXPECT_TRUE(loaded.ddns.enabled);
    EXPECT_TRUE(loaded.notification.enabled);
    EXPECT_EQ(loaded.notification.targets.size(), 2u);
    const auto live = manager->current();
    EXPECT_FALSE(live.ddns.enabled);
    EXPECT_EQ(live.ddns.polling_interval_minutes, 9u);
    EXPECT_FALSE(live.notification.enabled);
    ASSERT_EQ(live.notification.targets.size(), 1u);
    EXPECT_EQ(live.notification.targets[0].id, "tablet");
    EXPECT_EQ(manager->section_problems(),
              (std::vector<SectionProblem>{
                  {"ddns", "Dynamic DNS", "ddns.provider must be set when ddns.enabled is true"},
                  {"notification", "Push notifications",
                   "notification target 'phone' must include a device_token"}}));

    // Another section's change: the held sections reach the file as they were read.
    ConfigPatchRequest rename;
    rename.server = ServerConfigPatch{};
    rename.server->name = "Renamed";
    ASSERT_TRUE(runtime_.block_on(manager->apply_patch(rename)));
    auto file = parse_config(read_file(staged.path)).value();
    EXPECT_EQ(file.server.name, "Renamed");
    EXPECT_TRUE(file.ddns.enabled);
    EXPECT_EQ(file.notification.targets.size(), 2u);
    EXPECT_TRUE(file.notification.enabled);
    EXPECT_FALSE(manager->current().ddns.enabled);
    EXPECT_EQ(manager->section_problems().size(), 2u);

    // A valid new value of its own: the section is the user's again, in the file and live.
    auto fixed =
        runtime_.block_on(manager->update([](TerminalServerConfig& c) -> quarn::expected<void, ConfigError> {
            c.ddns.enabled = true;
            c.ddns.provider = "dyn";
            return {};
        }));
    ASSERT_TRUE(fixed) << fixed.error().to_string();
    file = parse_config(read_file(staged.path)).value();
    EXPECT_TRUE(file.ddns.enabled);
    EXPECT_EQ(file.ddns.provider, "dyn");
    EXPECT_TRUE(manager->current().ddns.enabled);
    EXPECT_EQ(file.notification.targets.size(), 2u);
    ASSERT_EQ(manager->section_problems().size(), 1u);
    EXPECT_EQ(manager->section_problems()[0].section, "notification");

    // Turning it on again as it was is refused as any invalid change.
    auto refused =
        runtime_.block_on(manager->update([](TerminalServerConfig& c) -> quarn::expected<void, ConfigError> {
            c.notification.enabled = true;
            c.notification.targets.push_back({"phone", NotificationChannel::Fcm, "", std::nullopt, true});
            return {};
        }));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "notification target 'phone' must include a device_token");
}

// A patch that sets the retry cool-down of the LLM selection that belongs to one thread.
ConfigPatchRequest cooldown_patch(int selection, std::uint32_t value) {
    LlmProviderConfigPatch p;
    p.retry_cooldown_secs = value;
    ConfigPatchRequest request;
    auto& llm = request.llm.emplace();
    switch (selection) {
        case 0:
            llm.terminal = p;
            break;
        case 1:
            llm.git = p;
            break;
        case 2:
            llm.git_conflict = p;
            break;
        case 3:
            llm.chat = p;
            break;
        case 4:
            llm.voice_polish = p;
            break;
        default:
            llm.translation = TranslationLlmConfigPatch{.retry_cooldown_secs = value};
            break;
    }
    return request;
}

TEST_F(ConfigStoreTest, ConcurrentUpdatesKeepEveryChange) {
    Staged staged("partial.json");
    auto manager = load(staged.path);
    constexpr int kThreads = 6;
    constexpr int kRounds = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 1; i <= kRounds; ++i) {
                // A read-change-write that depends on the value before it...
                auto counted = runtime_.block_on(manager->update([](TerminalServerConfig& c) {
                    ++c.server.proxy_idle_timeout_minutes;
                    return quarn::expected<void, ConfigError>();
                }));
                ASSERT_TRUE(counted) << counted.error().to_string();
                // ...and patches of a field that belongs to this thread alone.
                auto patched = runtime_.block_on(manager->apply_patch(cooldown_patch(t, 1000 * (t + 1) + i)));
                ASSERT_TRUE(patched) << patched.error().to_string();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    const TerminalServerConfig live = manager->current();
    EXPECT_EQ(live.server.proxy_idle_timeout_minutes, static_cast<std::uint32_t>(kThreads * kRounds));
    const LlmProviderConfig* selections[] = {&live.llm.terminal,     &live.llm.git,
                                             &live.llm.git_conflict, &live.llm.chat,
                                             &live.llm.voice_polish, &live.llm.translation};
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(selections[t]->retry_cooldown_secs, static_cast<std::uint32_t>(1000 * (t + 1) + kRounds))
            << t;
    // The file holds the last state too.
    EXPECT_EQ(parse_config(read_file(staged.path)).value(), live);
}

TEST(ConfigServerInfoTest, PublicServerInfo) {
    TerminalServerConfig c;
    c.server.config_port = 9999;
    c.asr.enabled = true;
    c.llm.voice_polish.enabled = true;
    c.llm.voice_polish.provider = " ";  // blank: not usable
    c.llm.git.enabled = true;
    c.llm.git.provider = "openai";
    c.llm.translation.provider = "deepl";  // not enabled
    c.remote_desktop.enabled = false;
    const auto info = public_server_info(c);
    EXPECT_EQ(info.config_port, 9999);
    EXPECT_TRUE(info.voice_enabled);
    EXPECT_FALSE(info.voice_polish_enabled);
    EXPECT_TRUE(info.git_commit_message_llm_valid);
    EXPECT_FALSE(info.translation_llm_valid);
    EXPECT_FALSE(info.remote_desktop_enabled);
}
