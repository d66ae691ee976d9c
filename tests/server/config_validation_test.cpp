#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "common/private_ca.hpp"
#include "common/test_process.hpp"
#include "server/config/validation.hpp"

using namespace quarn::server::config;

namespace {

TerminalServerConfig valid_config() {
    TerminalServerConfig c;
    c.server.secret_key = "abcdefghijkl";
    return c;
}

EnvironmentLeaf leaf(std::string id, std::vector<EnvironmentVariable> variables = {}) {
    return EnvironmentLeaf{id, "Leaf " + id, std::move(variables)};
}

struct Case {
    const char* name;
    std::function<void(TerminalServerConfig&)> change;
    const char* message;  // null: the configuration passes
};

void expect_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        TerminalServerConfig config = valid_config();
        c.change(config);
        const auto result = validate_config(config);
        if (c.message) {
            EXPECT_FALSE(result) << c.name;
            if (!result) {
                EXPECT_EQ(result.error(), c.message) << c.name;
            }
            // A fault of a feature section is that section's problem, and its off form passes; a fault
            // of the server section or the environment tree is nobody's, and stays fatal.
            const auto problems = feature_section_problems(config);
            const bool feature = std::string_view(c.message).starts_with("device.") ||
                                 std::string_view(c.message).starts_with("uart.") ||
                                 std::string_view(c.message).starts_with("ddns.") ||
                                 std::string_view(c.message).starts_with("notification") ||
                                 std::string_view(c.message).starts_with("terminal.");
            if (!feature) {
                EXPECT_TRUE(problems.empty()) << c.name;
                continue;
            }
            ASSERT_EQ(problems.size(), 1u) << c.name;
            EXPECT_EQ(problems[0].message, c.message) << c.name;
            switch_off_section(config, problems[0].section);
            const auto off = validate_config(config);
            EXPECT_TRUE(off) << c.name << ": " << (off ? "" : off.error());
        } else {
            EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
        }
    }
}

}  // namespace

TEST(ConfigValidationTest, DefaultsPass) {
    EXPECT_TRUE(validate_config(valid_config()));
}

TEST(ConfigValidationTest, ServerSection) {
    const std::string hash = "sha256:" + std::string(64, 'z');  // the digits are not checked
    expect_cases({
        {"relay port 0 comes first", [](auto& c) { c.server.relay_port = 0, c.server.config_port = 0; },
         "server.relay_port must be greater than zero"},
        {"config port 0", [](auto& c) { c.server.config_port = 0; },
         "server.config_port must be greater than zero"},
        {"no sessions allowed", [](auto& c) { c.server.max_sessions = 0; },
         "server.max_sessions must be greater than zero"},
        {"equal ports", [](auto& c) { c.server.config_port = 7878; },
         "server.relay_port and server.config_port must be different"},
        {"proxy port 0", [](auto& c) { c.server.proxy_port_end = 0; },
         "server proxy ports must be greater than zero"},
        {"proxy range reversed", [](auto& c) { c.server.proxy_port_start = 63000; },
         "server.proxy_port_start must be less than or equal to server.proxy_port_end"},
        {"static range reversed", [](auto& c) { c.server.static_http_port_start = 64000; },
         "server static HTTP port range must be valid"},
        {"static range from 0", [](auto& c) { c.server.static_http_port_start = 0; },
         "server static HTTP port range must be valid"},
        {"static range of one port", [](auto& c) { c.server.static_http_port_start = 63999; }, nullptr},
        {"udp range", [](auto& c) { c.server.relay_udp_port_end = 1; },
         "server relay UDP port range must be valid"},
        {"blank key", [](auto& c) { c.server.secret_key = " \t"; }, "server.secret_key must be set"},
        {"short hash", [](auto& c) { c.server.secret_key = "sha256:abcd"; },
         "server.secret_key stored hash must be a sha256 value"},
        {"hash of any 64 letters", [&](auto& c) { c.server.secret_key = " " + hash + " "; }, nullptr},
        {"11 characters", [](auto& c) { c.server.secret_key = "abcdefghijk"; },
         "server.secret_key must be between 12 and 16 characters"},
        {"17 characters", [](auto& c) { c.server.secret_key = "abcdefghijklmnopq"; },
         "server.secret_key must be between 12 and 16 characters"},
        {"16 characters", [](auto& c) { c.server.secret_key = "abcdefghijklmnop"; }, nullptr},
        {"six two-byte characters count 12 bytes",
         [](auto& c) { c.server.secret_key = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"; }, nullptr},
        {"undecryptable protected key", [](auto& c) { c.server.secret_key = "enc-v2:00:00"; }, nullptr},
        {"relay hash", [](auto& c) { c.server.relay_secret_key = "sha256:"; },
         "server.relay_secret_key stored hash must be a sha256 value"},
        {"relay key too short", [](auto& c) { c.server.relay_secret_key = "short"; },
         "server.relay_secret_key must be between 12 and 16 characters when set"},
        {"relay scheme", [](auto& c) { c.server.relay_address = " ftp://relay"; },
         "server.relay_address must start with ws://, wss://, http://, or https://"},
        {"relay scheme in capitals", [](auto& c) { c.server.relay_address = "WSS://relay"; },
         "server.relay_address must start with ws://, wss://, http://, or https://"},
        // Addresses the link normalises pass: a bare host, and the one-slash forms.
        {"bare relay host and port",
         [](auto& c) {
             c.server.relay_address = " 127.0.0.1:7878 ", c.server.relay_secret_key = "relaykey1234";
         },
         nullptr},
        {"bare IPv6 relay host",
         [](auto& c) {
             c.server.relay_address = "[::1]:7878/hub", c.server.relay_secret_key = "relaykey1234";
         },
         nullptr},
        {"one-slash relay scheme",
         [](auto& c) { c.server.relay_address = "wss:/relay", c.server.relay_secret_key = "relaykey1234"; },
         nullptr},
        {"bare relay host without key", [](auto& c) { c.server.relay_address = "relay.example"; },
         "server.relay_secret_key must be set when relay_address is configured"},
        {"blank relay address", [](auto& c) { c.server.relay_address = " \t "; }, nullptr},
        {"relay without key", [](auto& c) { c.server.relay_address = "ws://relay"; },
         "server.relay_secret_key must be set when relay_address is configured"},
        {"strict TLS without address", [](auto& c) { c.server.relay_strict_tls = true; },
         "server.relay_strict_tls requires a wss:// relay address"},
        {"strict TLS over ws",
         [](auto& c) {
             c.server.relay_strict_tls = true;
             c.server.relay_address = "ws://relay";
             c.server.relay_secret_key = "relaykey1234";
         },
         "server.relay_strict_tls requires a wss:// relay address"},
        {"strict TLS over one-slash ws",
         [](auto& c) {
             c.server.relay_strict_tls = true;
             c.server.relay_address = "http:/relay";
             c.server.relay_secret_key = "relaykey1234";
         },
         "server.relay_strict_tls requires a wss:// relay address"},
        {"strict TLS without CA",
         [](auto& c) {
             c.server.relay_strict_tls = true;
             c.server.relay_address = "https://relay";
             c.server.relay_secret_key = "relaykey1234";
         },
         "server.relay_ca_pem is invalid: The CA PEM does not contain a certificate"},
        {"only a certificate path", [](auto& c) { c.server.cert_path = "/etc/cert.pem"; },
         "server.cert_path and server.key_path must both be set when using custom TLS files"},
        {"both TLS paths", [](auto& c) { c.server.cert_path = "/c", c.server.key_path = "/k"; }, nullptr},
        {"wildcard SAN",
         [](auto& c) {
             c.server.tls_extra_sans = {"host.example", "*.example.com"};
         },
         "server.tls_extra_sans: Wildcard SAN entries are not supported"},
    });
}

TEST(ConfigValidationTest, StrictRelayAcceptsARealCertificate) {
    quarn::test::TempDir dir;
    ASSERT_TRUE(quarn::common::generate_root_ca(dir / "ca.pem", dir / "ca.key"));
    std::ifstream in(dir / "ca.pem");
    std::stringstream pem;
    pem << in.rdbuf();
    TerminalServerConfig c = valid_config();
    c.server.relay_strict_tls = true;
    c.server.relay_address = "wss://relay.example";
    c.server.relay_secret_key = "relaykey1234";
    c.server.relay_ca_pem = "\n" + pem.str() + "\n";
    EXPECT_TRUE(validate_config(c));
    // A bare host is a wss:// address.
    c.server.relay_address = "relay.example:7878";
    EXPECT_TRUE(validate_config(c));
}

TEST(ConfigValidationTest, DeviceAndSerialPorts) {
    auto port = [](std::string id) { return UartPortConfig{id, "Port", "/dev/ttyS0"}; };
    expect_cases({
        {"one-letter serial port", [](auto& c) { c.device.serial_port = " a "; },
         "device.serial_port must be a valid port name"},
        {"baud 0", [](auto& c) { c.device.serial_baud_rate = 0; },
         "device.serial_baud_rate must be greater than zero"},
        {"port id", [&](auto& c) { c.uart.ports = {port(" ")}; }, "uart.ports[].id must be set"},
        {"port name", [&](auto& c) { c.uart.ports = {port("a")}, c.uart.ports[0].name = ""; },
         "uart.ports[].name must be set"},
        {"port path", [&](auto& c) { c.uart.ports = {port("a")}, c.uart.ports[0].port = ""; },
         "uart.ports[].port must be set"},
        {"port baud", [&](auto& c) { c.uart.ports = {port("a")}, c.uart.ports[0].baud_rate = 0; },
         "uart.ports[].baud_rate must be greater than zero"},
        {"data bits 4", [&](auto& c) { c.uart.ports = {port("a")}, c.uart.ports[0].data_bits = 4; },
         "uart.ports[].data_bits must be between 5 and 8"},
        {"data bits 9", [&](auto& c) { c.uart.ports = {port("a")}, c.uart.ports[0].data_bits = 9; },
         "uart.ports[].data_bits must be between 5 and 8"},
        {"terminal type",
         [&](auto& c) { c.uart.ports = {port("a")}, c.uart.ports[0].terminal_type = "vt102"; },
         "uart.ports[].terminal_type must be one of linux, vt100, vt220, xterm, ansi"},
        // Port by port: the second port's fault is reported after the first port passed every check.
        {"duplicate id",
         [&](auto& c) {
             c.uart.ports = {port("a"), port("b"), port("a")};
         },
         "uart.ports contains duplicate id 'a'"},
        {"ids differing by a space",
         [&](auto& c) {
             c.uart.ports = {port("a"), port("a ")};
         },
         nullptr},
    });
}

TEST(ConfigValidationTest, DdnsNotificationAndTerminal) {
    auto target = [](std::string id, std::string token) {
        return NotificationTargetConfig{id, NotificationChannel::Fcm, token, std::nullopt, true};
    };
    expect_cases({
        {"ddns without provider", [](auto& c) { c.ddns.enabled = true, c.ddns.provider = " "; },
         "ddns.provider must be set when ddns.enabled is true"},
        {"ddns interval", [](auto& c) { c.ddns.polling_interval_minutes = 0; },
         "ddns.polling_interval_minutes must be greater than zero"},
        {"queue capacity", [](auto& c) { c.notification.queue_capacity = 0; },
         "notification.queue_capacity must be greater than zero"},
        {"10 retries", [](auto& c) { c.notification.max_retries = 10; }, nullptr},
        {"11 retries", [](auto& c) { c.notification.max_retries = 11; },
         "notification.max_retries must be less than or equal to 10"},
        {"APNs topic first", [](auto& c) { c.notification.apns.enabled = true; },
         "notification.apns.topic must be set when APNs is enabled"},
        {"APNs certificate",
         [](auto& c) { c.notification.apns.enabled = true, c.notification.apns.topic = "t"; },
         "notification.apns.certificate_path must be set when APNs is enabled"},
        {"FCM project", [](auto& c) { c.notification.fcm.enabled = true; },
         "notification.fcm.project_id must be set when FCM is enabled"},
        {"TPNS access id", [](auto& c) { c.notification.tpns.enabled = true; },
         "notification.tpns.access_id must be set when TPNS is enabled"},
        {"TPNS secret",
         [](auto& c) { c.notification.tpns.enabled = true, c.notification.tpns.access_id = "a"; },
         "notification.tpns.secret_key must be set when TPNS is enabled"},
        {"target id", [&](auto& c) { c.notification.targets = {target("", "tok")}; },
         "notification.targets[].id must be set"},
        {"target token", [&](auto& c) { c.notification.targets = {target("t1 ", " ")}; },
         "notification target 't1 ' must include a device_token"},
        {"analysis delay", [](auto& c) { c.terminal.analysis_delay_seconds = 0; },
         "terminal.analysis_delay_seconds must be greater than zero"},
        {"grace", [](auto& c) { c.terminal.confirmation_grace_seconds = 0; },
         "terminal.confirmation_grace_seconds must be greater than zero"},
        {"pattern id",
         [](auto& c) {
             c.terminal.patterns = {{"", TerminalObserverPatternKind::Completion, {"done"}, true}};
         },
         "terminal.patterns[].id must be set"},
        {"pattern of blanks",
         [](auto& c) {
             c.terminal.patterns = {{"p", TerminalObserverPatternKind::Completion, {" ", ""}, true}};
         },
         "terminal.patterns[].substrings must include at least one value"},
    });
}

TEST(ConfigValidationTest, EnvironmentTree) {
    auto group = [](std::string id, std::vector<EnvironmentNode> children) {
        return EnvironmentGroup{id, "Group " + id, std::move(children)};
    };
    expect_cases({
        {"blank id", [&](auto& c) { c.environment.root.children = {leaf(" ")}; },
         "environment node id must be set"},
        {"blank name",
         [&](auto& c) {
             c.environment.root.children = {group("g", {EnvironmentLeaf{"l", " ", {}}})};
         },
         "environment node name must be set"},
        {"same id in two groups",
         [&](auto& c) {
             c.environment.root.children = {group("g1", {leaf("x")}), group("g2", {leaf("x")})};
         },
         "environment nodes contain duplicate id 'x'"},
        {"ids differ in case",
         [&](auto& c) {
             c.environment.root.children = {leaf("x"), leaf("X")};
         },
         nullptr},
        {"blank variable key",
         [&](auto& c) {
             c.environment.root.children = {leaf("l", {{" ", "v"}})};
         },
         "environment leaf variables[].key must be set"},
        {"keys equal after trimming",
         [&](auto& c) {
             c.environment.root.children = {leaf("l", {{"K", "1"}, {"  K", "2"}})};
         },
         "environment leaf 'l' contains duplicate variable key '  K'"},
        {"same key in two leaves",
         [&](auto& c) {
             c.environment.root.children = {leaf("a", {{"K", "1"}}), leaf("b", {{"  K", "2"}})};
         },
         nullptr},
    });
}

TEST(ConfigValidationTest, TerminalTypesAndEncodings) {
    EXPECT_TRUE(is_supported_uart_terminal_type("  VT100 "));
    EXPECT_TRUE(is_supported_uart_terminal_type("ansi"));
    EXPECT_FALSE(is_supported_uart_terminal_type("vt102"));
    EXPECT_EQ(normalize_terminal_encoding(" GBK "), "gbk");
    EXPECT_EQ(normalize_terminal_encoding("UTF8"), "utf8");
    EXPECT_EQ(normalize_terminal_encoding("cp850"), "cp850");
    EXPECT_EQ(normalize_terminal_encoding("utf-8"), std::nullopt);
    EXPECT_EQ(normalize_terminal_encoding(std::nullopt), std::nullopt);
}
