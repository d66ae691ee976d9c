#include <gtest/gtest.h>

#include "config_fixtures/support.hpp"
#include "server/config/document.hpp"

using namespace quarn::server::config;
using quarn::test::object_keys;
using quarn::test::PinnedMachineId;

namespace {

TerminalServerConfig parse_ok(std::string_view text) {
    auto parsed = parse_config(text);
    EXPECT_TRUE(parsed) << describe_json_error(parsed.error());
    return parsed ? std::move(*parsed) : TerminalServerConfig{};
}

std::string serialize_ok(const TerminalServerConfig& config) {
    auto text = serialize_config(config);
    EXPECT_TRUE(text) << text.error().message;
    return text ? *text : std::string();
}

// A configuration in which every field differs from its default.
TerminalServerConfig every_field_set() {
    TerminalServerConfig c;
    c.version = 7;
    auto& s = c.server;
    s = ServerConfig{"id-1",
                     1,
                     2,
                     3,
                     4,
                     false,
                     5,
                     6,
                     7,
                     8,
                     9,
                     StaticHttpBindAddress::Any,
                     "Name \xE2\x9C\x93",
                     "wss://relay",
                     "secretkey12345",
                     "relaykey123456",
                     true,
                     "pem",
                     "/c",
                     "/k",
                     {"a", "b"},
                     false,
                     true,
                     false};
    c.device = DeviceConfig{DevicePowerSelection::Dc12v,       "/dev/ttyX", 9600, "gbk", 4,
                            FirmwareUpdateMethod::ExternalTool};
    c.uart.ports.push_back(UartPortConfig{"u1", "Port", "/dev/ttyS0", 57600, 7, UartStopBits::Two,
                                          UartParity::Even, UartFlowControl::Hardware, "xterm", "utf8"});
    c.ddns = DdnsConfig{true, "dns-addon", 9, "dual", "eth0", {{"token", "enc-v2:aa:bb"}}};
    c.notification.enabled = true;
    c.notification.queue_capacity = 3;
    c.notification.max_retries = 9;
    c.notification.notify_on_startup = true;
    c.notification.targets = {{"t1", NotificationChannel::Tpns, "dev", "topic", false}};
    c.notification.apns = {true, "/cert.p12", "pw", "production", "com.example"};
    c.notification.fcm = {true, "{}", "project"};
    c.notification.tpns = {true, "access", "secret"};
    c.terminal = TerminalConfig{false,
                                false,
                                4,
                                5,
                                false,
                                {{"p1", TerminalObserverPatternKind::Ignore, {"x", "y"}, false}},
                                std::nullopt,
                                {{"NAME", "value", false}}};
    EnvironmentGroup inner{"g1", "Group", {EnvironmentLeaf{"l2", "Inner", {{"K", "v \xC3\xA9"}, {"E", ""}}}}};
    c.environment.root =
        EnvironmentGroup{"root", "Root", {inner, EnvironmentLeaf{"l1", "Outer", {{"A", "1"}}}}};
    c.addons.entries["addon"] = AddonEntryConfig{true, {{"k", "v"}}};
    c.llm.terminal.provider = "p";
    c.llm.git.enabled = true;
    c.llm.git.output_language = "de";
    c.llm.git_conflict.max_failures = 8;
    c.llm.chat.retry_cooldown_secs = 11;
    c.llm.voice_polish.user_config = {{"a", "b"}};
    c.llm.code_analysis.output_language = "fr";
    c.llm.translation.enabled = true;
    c.asr = AsrConfig{true,      true, "whisper", {{"access_token", "x"}}, "/m", "id", "rel", "cuda", "mic",
                      "0.0.0.0", 1234, "tok"};
    c.mcp = McpConfig{false, 1, "0.0.0.0", "token", 7, {{"t", {"Display", "exe", "{token}", "note"}}}};
    c.remote_desktop = RemoteDesktopConfig{false, "/adb", "/sdk", "/studio", "hevc", 30, "1080p", 12, false};
    return c;
}

}  // namespace

TEST(ConfigDocumentTest, RoundTripKeepsEveryField) {
    PinnedMachineId machine;
    const TerminalServerConfig original = every_field_set();
    const std::string text = serialize_ok(original);
    EXPECT_EQ(parse_ok(text), original);
    // Nothing is held twice: the server key and environment values are stored protected.
    EXPECT_EQ(text.find("secretkey12345"), std::string::npos);
    EXPECT_EQ(text.find("v \xC3\xA9"), std::string::npos);
    // Pretty, two-space indentation, no trailing newline.
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 7,\n  \"server\": {\n    \"server_id\": \"id-1\","))
        << text;
    EXPECT_EQ(text.back(), '}');
}

TEST(ConfigDocumentTest, KeysAreWrittenInTableOrder) {
    PinnedMachineId machine;
    const std::string text = serialize_ok(TerminalServerConfig::make_default());
    using Keys = std::vector<std::string>;
    EXPECT_EQ(object_keys(text),
              (Keys{"version", "server", "device", "uart", "ddns", "notification", "terminal", "environment",
                    "addons", "llm", "asr", "mcp", "remote_desktop"}));
    EXPECT_EQ(object_keys(text, {"server"}), (Keys{"server_id",
                                                   "relay_port",
                                                   "config_port",
                                                   "proxy_port_start",
                                                   "proxy_port_end",
                                                   "proxy_enabled",
                                                   "proxy_idle_timeout_minutes",
                                                   "static_http_port_start",
                                                   "static_http_port_end",
                                                   "relay_udp_port_start",
                                                   "relay_udp_port_end",
                                                   "static_http_bind_address",
                                                   "name",
                                                   "relay_address",
                                                   "secret_key",
                                                   "relay_secret_key",
                                                   "relay_strict_tls",
                                                   "relay_ca_pem",
                                                   "cert_path",
                                                   "key_path",
                                                   "tls_extra_sans",
                                                   "log_to_file",
                                                   "autostart",
                                                   "trust_local_peers",
                                                   "max_sessions"}));
    // Absent optionals: null unless the key is left out when absent.
    EXPECT_EQ(object_keys(text, {"device"}), (Keys{"power_selection", "serial_port", "serial_baud_rate",
                                                   "flash_gpio", "firmware_update_method"}));
    EXPECT_NE(text.find("\"flash_gpio\": null"), std::string::npos);
    EXPECT_EQ(object_keys(text, {"terminal"}),
              (Keys{"enabled", "auto_confirm", "analysis_delay_seconds", "confirmation_grace_seconds",
                    "notify_on_completion", "patterns", "env_vars"}));
    EXPECT_EQ(object_keys(text, {"asr"}),
              (Keys{"enabled", "load_on_startup", "provider", "provider_config", "model_path", "model_id",
                    "model_relative_path", "device", "input_device", "bind_address", "port"}));
    EXPECT_EQ(object_keys(text, {"ddns"}),
              (Keys{"enabled", "provider", "polling_interval_minutes", "ip_family", "user_config"}));
    // The LLM selections with a language are one flat object.
    EXPECT_EQ(object_keys(text, {"llm", "git"}),
              (Keys{"enabled", "user_config", "max_failures", "retry_cooldown_secs", "output_language"}));
    EXPECT_EQ(object_keys(text, {"llm", "chat"}),
              (Keys{"enabled", "user_config", "max_failures", "retry_cooldown_secs"}));
    EXPECT_EQ(object_keys(text, {"environment"}), (Keys{"root"}));
}

TEST(ConfigDocumentTest, EmptyObjectReadsAsTheDefaultDocumentWithFreshSecrets) {
    auto a = parse_config_document("{}");
    auto b = parse_config_document(" { } ");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->generated_secrets);
    EXPECT_EQ(a->config.version, 2u);
    EXPECT_EQ(a->config.server.secret_key.size(), 16u);
    EXPECT_EQ(a->config.mcp.access_token.size(), 32u);
    EXPECT_NE(a->config.server.secret_key, b->config.server.secret_key);
    EXPECT_NE(a->config.mcp.access_token, b->config.mcp.access_token);
    // Apart from the generated values it is the default of every section.
    TerminalServerConfig expected;
    expected.server.secret_key = a->config.server.secret_key;
    expected.mcp.access_token = a->config.mcp.access_token;
    EXPECT_EQ(a->config, expected);
}

TEST(ConfigDocumentTest, MissingKeysInPresentObjects) {
    // A present "server" object without keys: no generated key, the identity stays blank.
    auto server = parse_config_document(R"({"server": {}, "mcp": {"access_token": "t"}})");
    ASSERT_TRUE(server);
    EXPECT_FALSE(server->generated_secrets);
    EXPECT_EQ(server->config.server, ServerConfig{});
    // A present "mcp" object without a token generates one, and says so.
    auto mcp = parse_config_document(R"({"server": {}, "mcp": {}})");
    ASSERT_TRUE(mcp);
    EXPECT_TRUE(mcp->generated_secrets);
    EXPECT_EQ(mcp->config.mcp.access_token.size(), 32u);
    EXPECT_TRUE(mcp->config.mcp.enabled);
    EXPECT_EQ(mcp->config.mcp.bind_address, "127.0.0.1");
    EXPECT_EQ(mcp->config.mcp.port, 7880);
    EXPECT_EQ(mcp->config.mcp.stream_throttle_ms, 100u);

    const auto c = parse_ok(R"({
      "terminal": {"patterns": [{"substrings": ["y/n"]}]},
      "uart": {"ports": [{"port": "/dev/ttyUSB0"}]},
      "notification": {"targets": [{"id": "a", "channel": "fcm", "device_token": "d", "enabled": true}], "apns": {}},
      "addons": {"entries": {"x": {}}},
      "ddns": {},
      "asr": {},
      "remote_desktop": {},
      "llm": {"git": {"provider": "openai"}, "chat": {"output_language": "de"}}
    })");
    EXPECT_EQ(c.terminal.patterns.at(0),
              (TerminalObserverPatternConfig{"", TerminalObserverPatternKind::Confirmation, {"y/n"}, true}));
    EXPECT_EQ(c.uart.ports.at(0), (UartPortConfig{"", "", "/dev/ttyUSB0"}));
    EXPECT_EQ(c.uart.ports.at(0).terminal_type, "vt100");
    EXPECT_EQ(c.notification.targets.at(0).topic, std::nullopt);
    EXPECT_EQ(c.notification.apns.environment, "sandbox");
    EXPECT_EQ(c.addons.entries.at("x"), AddonEntryConfig{});
    EXPECT_EQ(c.ddns.polling_interval_minutes, 5u);
    EXPECT_EQ(c.ddns.ip_family, "ipv4");
    EXPECT_EQ(c.asr.port, 8398);
    EXPECT_EQ(c.asr.bind_address, "127.0.0.1");
    EXPECT_EQ(c.remote_desktop, RemoteDesktopConfig{});
    EXPECT_EQ(c.llm.git.provider, "openai");
    EXPECT_FALSE(c.llm.git.enabled);
    EXPECT_EQ(c.llm.git.max_failures, 3);
    EXPECT_EQ(c.llm.git.retry_cooldown_secs, 300u);
    EXPECT_EQ(c.llm.git.output_language, "auto");
    EXPECT_EQ(c.llm.translation.output_language, "en");
    EXPECT_EQ(c.llm.chat, LlmProviderConfig{});
}

TEST(ConfigDocumentTest, RewriteDropsUnknownAndLegacyKeys) {
    PinnedMachineId machine;
    const auto c = parse_ok(R"({
      "future_section": {"x": 1},
      "terminal_observer": {"auto_confirm": false, "unknown": [1, 2]},
      "device": {"serial_encoding": null},
      "environment": {"root": {"id": "r", "children": [{"kind": "leaf", "id": "own", "name": "Own"}]},
                      "entries": [{"id": "  ", "name": "A"}, {"id": " x ", "name": "B"}, {"name": "C"}]},
      "llm": {"chat": {"output_language": "de"}},
      "addons": {"entries": {"a": {"enabled": true}, "a": {"enabled": false}}}
    })");
    EXPECT_FALSE(c.terminal.auto_confirm);
    EXPECT_EQ(c.device.serial_encoding, std::nullopt);
    EXPECT_FALSE(c.addons.entries.at("a").enabled);  // a repeated map key keeps its last value
    // Old entries follow the root's own children; blank ids are numbered, others kept untrimmed.
    std::vector<std::string> ids;
    for (const auto& node : c.environment.root.children)
        ids.push_back(node.id());
    EXPECT_EQ(ids, (std::vector<std::string>{"own", "1", " x ", "2"}));
    EXPECT_TRUE(c.environment.root.children[1].is_leaf());

    const std::string text = serialize_ok(c);
    for (const char* gone :
         {"future_section", "terminal_observer", "serial_encoding", "output_language\": \"de"})
        EXPECT_EQ(text.find(gone), std::string::npos) << gone;
    EXPECT_EQ(object_keys(text, {"environment"}), std::vector<std::string>{"root"});
    EXPECT_EQ(parse_ok(text), c);
}

TEST(ConfigDocumentTest, ReadFailuresNameTheFault) {
    struct Case {
        const char* text;
        const char* error;  // a part of the description
        const char* path;
    };
    const Case cases[] = {
        {"", "EOF while parsing", ""},
        {"{} x", "trailing characters", ""},
        {R"({"terminal": {}, "terminal_observer": {}})", "duplicate field `terminal`", ""},
        {R"({"mcp": {"port": 1, "port": 2}})", "duplicate field `port`", "mcp"},
        {R"({"server": {"static_http_bind_address": "LOCAL"}})",
         "unknown variant `LOCAL`, expected `local` or `any`", "server.static_http_bind_address"},
        {R"({"server": {"relay_port": 70000}})", "70000", "server.relay_port"},
        {R"({"notification": {"max_retries": -1}})", "-1", "notification.max_retries"},
        {R"({"server": null})", "invalid type: null", "server"},
        {R"({"server": {"name": null}})", "invalid type: null", "server.name"},
        {R"({"version": "2"})", "invalid type: string", "version"},
        {R"({"notification": {"targets": [{"id": "a", "channel": "apns", "device_token": "t"}]}})",
         "missing field `enabled`", "notification.targets[0]"},
        {R"({"notification": {"targets": [{"id": "a", "channel": "APNS", "device_token": "t", "enabled": true}]}})",
         "unknown variant `APNS`", "notification.targets[0].channel"},
        {R"({"uart": {"ports": [{"stop_bits": "1"}]}})", "unknown variant `1`, expected `one` or `two`",
         "uart.ports[0].stop_bits"},
        {R"({"environment": {"root": {"children": [{"id": "x"}]}}})", "missing field `kind`",
         "environment.root.children[0]"},
        {R"({"environment": {"root": {"children": [{"kind": "folder"}]}}})",
         "unknown variant `folder`, expected `group` or `leaf`", "environment.root.children[0]"},
        {R"({"environment": {"root": {"children": [{"kind": "leaf", "variables": [{"value": "v"}]}]}}})",
         "missing field `key`", "environment.root.children[0].variables[0]"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_config(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_NE(parsed.error().description.find(c.error), std::string::npos)
            << c.text << " -> " << parsed.error().description;
        EXPECT_EQ(parsed.error().path, c.path) << c.text;
        EXPECT_GT(parsed.error().line, 0u) << c.text;
    }
}

TEST(ConfigDocumentTest, ServerKeysAreStoredProtected) {
    PinnedMachineId machine;
    TerminalServerConfig c;
    c.server.secret_key = "  abcdefghijkl ";
    c.server.relay_secret_key = "sha256:" + std::string(64, 'a');
    const std::string text = serialize_ok(c);
    EXPECT_EQ(text.find("abcdefghijkl"), std::string::npos);
    EXPECT_NE(text.find("\"relay_secret_key\": \"sha256:aaaa"), std::string::npos);
    const auto back = parse_ok(text);
    EXPECT_EQ(back.server.secret_key, "abcdefghijkl");
    EXPECT_EQ(back.server.relay_secret_key, c.server.relay_secret_key);

    // On another machine the key stays in its stored form and the document still loads.
    PinnedMachineId other("another-machine");
    const auto moved = parse_ok(text);
    EXPECT_TRUE(moved.server.secret_key.starts_with("enc-v2:"));
}

TEST(ConfigDocumentTest, TheMcpTokenIsStoredProtected) {
    PinnedMachineId machine;
    TerminalServerConfig c;
    c.mcp.access_token = "Tok3nInTheConfigFile0123456789ab";
    const std::string text = serialize_ok(c);
    EXPECT_EQ(text.find(c.mcp.access_token), std::string::npos);
    EXPECT_NE(text.find("\"access_token\": \"enc-v2:"), std::string::npos);
    auto back = parse_config_document(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->config.mcp.access_token, c.mcp.access_token);
    EXPECT_FALSE(back->clear_secrets);
    // One stored in clear (an older file) is read as it is and asks for the document to be written back.
    auto plain = parse_config_document(R"({"server": {}, "mcp": {"access_token": "t"}})");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->config.mcp.access_token, "t");
    EXPECT_TRUE(plain->clear_secrets);

    // On another machine the token cannot be opened: it is dropped (the loader makes a new one), and the
    // document still loads.
    PinnedMachineId other("another-machine");
    EXPECT_EQ(parse_ok(text).mcp.access_token, "");
}

TEST(ConfigDocumentTest, EnvironmentValuesAreEncryptedAnewAtEveryWrite) {
    PinnedMachineId machine;
    TerminalServerConfig c;
    c.environment.root.children.push_back(EnvironmentLeaf{"1", "L", {{"EMPTY", ""}, {"TOKEN", "s3cret"}}});
    const std::string first = serialize_ok(c);
    const std::string second = serialize_ok(c);
    EXPECT_NE(first, second);
    EXPECT_NE(first.find("\"value\": \"\""), std::string::npos);
    EXPECT_EQ(first.find("s3cret"), std::string::npos);
    EXPECT_EQ(parse_ok(first), c);
    EXPECT_EQ(parse_ok(second), c);

    // A value that does not decrypt here stops the read, naming where it is.
    PinnedMachineId other("another-machine");
    auto moved = parse_config(first);
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().description.starts_with("failed to decrypt env var value: "))
        << moved.error().description;
    EXPECT_EQ(moved.error().path, "environment.root.children[0].variables[1].value");
}

TEST(ConfigDocumentTest, NothingSecretIsWrittenInClearWithoutMachineIdentifier) {
    PinnedMachineId none(std::nullopt);
    TerminalServerConfig c;
    c.server.secret_key = "abcdefghijkl";
    auto text = serialize_config(c);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, DocumentWriteError::Kind::Protect);
    EXPECT_NE(text.error().message.find("server.secret_key"), std::string::npos) << text.error().message;

    c.server.secret_key = "sha256:" + std::string(64, 'b');
    c.environment.root.children.push_back(EnvironmentLeaf{"1", "L", {{"K", "v"}}});
    text = serialize_config(c);
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().message.find("variable 'K' of environment leaf '1'"), std::string::npos);

    // Hashed keys and empty values need no key.
    c.environment.root.children.clear();
    EXPECT_TRUE(serialize_config(c));
}
