#include <gtest/gtest.h>

#include "server/config/document.hpp"
#include "server/config/patch.hpp"

using namespace quarn::server::config;

namespace {

ConfigPatchRequest patch_of(std::string_view json) {
    auto p = parse_config_patch(json);
    EXPECT_TRUE(p) << describe_json_error(p.error());
    return p ? std::move(*p) : ConfigPatchRequest{};
}

// Applies a patch given as JSON to `config`; returns the restart flag.
bool apply_json(TerminalServerConfig& config, std::string_view json) {
    return apply_config_patch(config, patch_of(json));
}

}  // namespace

TEST(ConfigPatchTest, NotificationUpdateForms) {
    auto apns = parse_notification_patch(R"({"apns": {"certificate_password": null, "environment": null}})");
    ASSERT_TRUE(apns);
    ASSERT_TRUE(apns->apns);
    EXPECT_TRUE(apns->apns->certificate_password.is_absent());
    EXPECT_FALSE(apns->apns->environment);

    auto set = parse_notification_patch(R"({"apns": {"certificate_password": "pw"}})");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->apns->certificate_password.value(), "pw");

    // A target update needs none of the keys a stored target requires.
    auto target = parse_notification_patch(R"({"targets": [{"enabled": false, "topic": null}]})");
    ASSERT_TRUE(target);
    ASSERT_EQ(target->targets->size(), 1u);
    EXPECT_EQ(target->targets->at(0).enabled, false);
    EXPECT_TRUE(target->targets->at(0).topic.is_absent());

    auto bad = parse_notification_patch(R"({"targets": [{"channel": "sms"}]})");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().description.find("unknown variant `sms`"), std::string::npos);
}

TEST(ConfigPatchTest, WebSerialPortForm) {
    auto port = parse_web_uart_port(
        R"({"id": "u", "name": "U", "port": "/dev/ttyS1", "baudRate": 9600, "dataBits": 7, "stopBits": "1",
            "parity": "N", "flowControl": "none"})");
    ASSERT_TRUE(port) << describe_json_error(port.error());
    EXPECT_EQ(port->terminal_type, "vt100");
    EXPECT_EQ(port->baud_rate, 9600u);
    EXPECT_EQ(port->stop_bits, "1");
    EXPECT_EQ(port->encoding, std::nullopt);

    auto missing = parse_web_uart_ports(
        R"([{"id": "u", "name": "U", "port": "p", "baudRate": 1, "stopBits": "1", "parity": "n", "flowControl": "n"}])");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().description.find("missing field `dataBits`"), std::string::npos);
}

TEST(ConfigPatchTest, RequestSections) {
    const auto p =
        patch_of(R"({"server": null, "not_a_section": 1, "terminal_observer": {"auto_confirm": false}})");
    EXPECT_FALSE(p.server);
    ASSERT_TRUE(p.terminal);
    EXPECT_EQ(p.terminal->auto_confirm, false);

    auto both = parse_config_patch(R"({"terminal": {}, "terminal_observer": {}})");
    ASSERT_FALSE(both);
    EXPECT_NE(both.error().description.find("duplicate field `terminal`"), std::string::npos);
    EXPECT_FALSE(parse_config_patch(R"({"server": {"relay_port": 70000}})"));
    EXPECT_FALSE(parse_config_patch(R"({"server": {"name": "x"})"));
}

TEST(ConfigPatchTest, ServerFieldsAndRestart) {
    TerminalServerConfig c;
    c.server.cert_path = "/etc/cert.pem";
    c.server.key_path = "/etc/key.pem";
    EXPECT_FALSE(apply_json(c, R"({"server": {"relay_port": 7878, "log_to_file": true}})"));
    EXPECT_FALSE(apply_json(c, R"({"server": {"cert_path": "  /etc/cert.pem "}})"));
    EXPECT_FALSE(apply_json(
        c, R"({"server": {"name": " New name ", "static_http_port_end": 1, "relay_strict_tls": true}})"));
    EXPECT_EQ(c.server.name, "New name");
    for (const char* change :
         {R"({"relay_port": 7000})", R"({"config_port": 1})", R"({"proxy_port_start": 2})",
          R"({"proxy_port_end": 3})", R"({"key_path": "/other"})", R"({"log_to_file": false})"}) {
        EXPECT_TRUE(apply_json(c, std::string(R"({"server": )") + change + "}")) << change;
    }
    EXPECT_FALSE(apply_json(c, R"({"server": {"tls_extra_sans": [" host ", "host", "", "  "]}})"));
    EXPECT_EQ(c.server.tls_extra_sans, (std::vector<std::string>{"host", "host"}));
    // Another section never asks for a restart.
    EXPECT_FALSE(
        apply_json(c, R"({"ddns": {"polling_interval_minutes": 9}, "llm": {"git": {"enabled": true}}})"));
}

TEST(ConfigPatchTest, DeviceAndDdnsRules) {
    TerminalServerConfig c;
    c.ddns.network_interface = "wlan0";
    apply_json(c, R"({"device": {"flash_gpio": 7, "serial_port": " /dev/ttyACM0 "},
                 "ddns": {"ip_family": "IPV4", "provider": "  ", "network_interface": " eth0 "}})");
    EXPECT_EQ(c.device.flash_gpio, 7);
    EXPECT_EQ(c.device.serial_port, "/dev/ttyACM0");
    EXPECT_EQ(c.ddns.ip_family, "ipv4");            // unsupported spellings are ignored
    EXPECT_EQ(c.ddns.provider, "");                 // a blank provider stays set
    EXPECT_EQ(c.ddns.network_interface, " eth0 ");  // taken untrimmed

    apply_json(c,
               R"({"ddns": {"ip_family": "dual", "network_interface": ""}, "device": {"flash_gpio": null}})");
    EXPECT_EQ(c.ddns.ip_family, "dual");
    EXPECT_EQ(c.ddns.network_interface, std::nullopt);
    EXPECT_EQ(c.device.flash_gpio, 7);  // JSON null: not given

    // The cleared state is open to callers that build the update themselves.
    ConfigPatchRequest clear;
    clear.device = DeviceConfigPatch{};
    clear.device->flash_gpio = Nullable<std::uint8_t>::cleared();
    clear.ddns = DdnsConfigPatch{};
    clear.ddns->provider = Nullable<std::string>::cleared();
    apply_config_patch(c, clear);
    EXPECT_EQ(c.device.flash_gpio, std::nullopt);
    EXPECT_EQ(c.ddns.provider, std::nullopt);
}

TEST(ConfigPatchTest, NotificationAndTerminalLists) {
    TerminalServerConfig c;
    c.notification.apns.certificate_password = "old";
    c.terminal.llm_provider = "legacy";
    apply_json(c, R"({
      "notification": {"targets": [{"id": " t1 ", "device_token": " tok "}, {"channel": "tpns", "enabled": false}],
                       "apns": {"certificate_password": " new ", "environment": " production "}},
      "terminal": {"patterns": [{"id": " p ", "substrings": [" y/n ", " "]}, {}], "llm_provider": "  "}
    })");
    ASSERT_EQ(c.notification.targets.size(), 2u);
    EXPECT_EQ(c.notification.targets[0],
              (NotificationTargetConfig{"t1", NotificationChannel::Apns, "tok", std::nullopt, true}));
    EXPECT_EQ(c.notification.targets[1],
              (NotificationTargetConfig{"", NotificationChannel::Tpns, "", std::nullopt, false}));
    EXPECT_EQ(c.notification.apns.certificate_password, "new");
    EXPECT_EQ(c.notification.apns.environment, "production");
    ASSERT_EQ(c.terminal.patterns.size(), 2u);
    EXPECT_EQ(c.terminal.patterns[0],
              (TerminalObserverPatternConfig{"p", TerminalObserverPatternKind::Confirmation, {"y/n"}, true}));
    EXPECT_EQ(c.terminal.patterns[1], TerminalObserverPatternConfig{});
    EXPECT_EQ(c.terminal.llm_provider, std::nullopt);  // blank clears

    apply_json(c, R"({"notification": {"targets": []}})");
    EXPECT_TRUE(c.notification.targets.empty());
}

TEST(ConfigPatchTest, LlmSelections) {
    TerminalServerConfig c;
    c.llm.translation.output_language = "en";
    apply_json(c, R"({"llm": {
      "git": {"enabled": true, "provider": " openai ", "max_failures": 1, "retry_cooldown_secs": 5,
              "user_config": {"key": "plain"}},
      "chat": {"provider": "  ", "max_failures": 9, "retry_cooldown_secs": 60},
      "translation": {"provider": "deepl", "output_language": " de "}
    }})");
    EXPECT_TRUE(c.llm.git.enabled);
    EXPECT_EQ(c.llm.git.provider, "openai");
    EXPECT_EQ(c.llm.git.max_failures, 3);
    EXPECT_EQ(c.llm.git.retry_cooldown_secs, 10u);
    EXPECT_EQ(c.llm.git.user_config, (StringMap{{"key", "plain"}}));
    EXPECT_EQ(c.llm.git.output_language, "auto");  // no patch reaches it
    EXPECT_EQ(c.llm.chat.provider, std::nullopt);
    EXPECT_EQ(c.llm.chat.max_failures, 9);
    EXPECT_EQ(c.llm.chat.retry_cooldown_secs, 60u);
    EXPECT_EQ(c.llm.translation.provider, "deepl");
    EXPECT_EQ(c.llm.translation.output_language, " de ");  // replaced untrimmed
}
