// The command-line actions, run as the real binary against a temporary home.

#include <gtest/gtest.h>

#include <regex>

#include "common/share_link.hpp"
#include "process_fixtures/support.hpp"
#include "server/cli.hpp"

namespace quarn::server::cli {
namespace {
using namespace common::share_link;

using test::run_server_cli;
using test::TempDir;

std::string config_text(const TempDir& home) {
    return test::read_text(home.path() / ".ostrelterminal" / "server.json");
}

void write_config(const TempDir& home, const std::string& json) {
    std::filesystem::create_directories(home.path() / ".ostrelterminal");
    std::ofstream(home.path() / ".ostrelterminal" / "server.json") << json;
}

TEST(CliShareHost, PicksTheAddressOrExplainsWhyNot) {
    const std::vector<runtime::NetworkInterface> interfaces = {
        {"eth0", "eth0", {"192.0.2.2"}, {"fd00::2", "fe80::1"}},
        {"wlan0", "wlan0", {"198.51.100.7"}, {}},
    };
    config::TerminalServerConfig with_ddns;
    with_ddns.ddns.enabled = true;
    with_ddns.ddns.user_config = {{"domain", "example.net"}, {"subdomain", "box"}};
    auto cli_with = [](std::optional<std::string> name, bool ipv6, bool domain) {
        Cli cli;
        cli.share = true;
        cli.interface_name = std::move(name);
        cli.ipv6 = ipv6;
        cli.domain = domain;
        return cli;
    };
    const struct {
        Cli cli;
        std::vector<runtime::NetworkInterface> interfaces;
        config::TerminalServerConfig config;
        std::string expected;  // the host, or "Error: " and the text
    } cases[] = {
        {cli_with({}, false, false), interfaces, {}, "192.0.2.2"},
        {cli_with({}, true, false), interfaces, {}, "fd00::2"},
        {cli_with("wlan0", false, false), interfaces, {}, "198.51.100.7"},
        {cli_with("wlan0", true, false),
         interfaces,
         {},
         "Error: Interface 'wlan0' has no IPv6 address; try dropping --ipv6 or another --interface."},
        {cli_with("tun9", false, false),
         interfaces,
         {},
         "Error: Unknown interface 'tun9'. Available: eth0, wlan0"},
        {cli_with({}, false, false),
         {},
         {},
         "Error: No non-loopback network interface with an address was found."},
        {cli_with({}, false, false),
         {{"v6", "v6", {}, {"fd00::9"}}},
         {},
         "Error: Interface 'v6' has no IPv4 address; try --ipv6 or another --interface."},
        {cli_with({}, false, true),
         interfaces,
         {},
         "Error: No DDNS domain is configured; drop --domain or configure DDNS first."},
        {cli_with({}, false, true), interfaces, with_ddns, "box.example.net"},
    };
    for (const auto& c : cases) {
        const auto host = choose_share_host(c.cli, c.config, c.interfaces);
        EXPECT_EQ(host ? *host : "Error: " + host.error(), c.expected);
    }
}

TEST(CliActions, GenerateSetAndShowTheSecretKey) {
    TempDir home;
    auto generated = run_server_cli(home.path(), {"--generate-secret-key"});
    ASSERT_EQ(generated.exit_code, 0) << generated.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(generated.out, m,
                                  std::regex("Secret key updated\\.\nSecret Key: ([A-Za-z0-9]{16})\n")))
        << generated.out;
    const std::string key = m[1];
    EXPECT_EQ(config_text(home).find(key), std::string::npos) << "the key is stored protected, not in clear";

    auto shown = run_server_cli(home.path(), {"--show-password"});
    EXPECT_EQ(shown.exit_code, 0);
    EXPECT_EQ(shown.out, "Secret Key: " + key + "\n");

    auto set = run_server_cli(home.path(), {"--set-secret-key", "  abcdefghijkl \t"});
    EXPECT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(set.out, "Secret key updated.\n");
    EXPECT_EQ(run_server_cli(home.path(), {"--print-secret-key"}).out, "Secret Key: abcdefghijkl\n");

    // No action creates a log file or keeps the lock.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".ostrelterminal" / "logs"));
}

TEST(CliActions, RefusesBadKeysWithTheByteCount) {
    TempDir home;
    const struct {
        std::string key;
        std::size_t bytes;
    } cases[] = {{"abcdefghijk", 11},
                 {"abcdefghijklmnopq", 17},
                 {"\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc", 18}};
    for (const auto& c : cases) {
        auto r = run_server_cli(home.path(), {"--set-secret-key", c.key});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Error: Secret key must be between 12 and 16 characters (got " +
                             std::to_string(c.bytes) + ").\n");
    }
}

TEST(CliActions, HashedKeysAreNeitherShownNorShared) {
    TempDir home;
    write_config(home, R"({"server":{"secret_key":"sha256:)" + std::string(64, 'a') + R"("}})");
    auto shown = run_server_cli(home.path(), {"--show-secret-key"});
    EXPECT_EQ(shown.exit_code, 1);
    EXPECT_EQ(shown.err,
              "Error: The stored secret key is a one-way hash and cannot be displayed. Set a new one with "
              "--set-secret-key or --generate-secret-key.\n");
    auto shared = run_server_cli(home.path(), {"--share"});
    EXPECT_EQ(shared.exit_code, 1);
    EXPECT_NE(shared.err.find("one-way hash and cannot be shared"), std::string::npos) << shared.err;
}

TEST(CliActions, ShareLinkCarriesThePortFromTheEnvironmentAndReadsBack) {
    TempDir home;
    ASSERT_EQ(run_server_cli(home.path(), {"--set-secret-key", "abcdefghijkl"}).exit_code, 0);
    const auto interfaces = runtime::detect_network_interfaces();
    if (interfaces.empty() || interfaces.front().ipv4.empty()) GTEST_SKIP() << "no IPv4 interface here";
    auto r = run_server_cli(home.path(), {"--share"}, {"PORT= 9443 "});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.out, m,
        std::regex("^Server:  (.*)\nAddress: wss://([^\n]*)\n\nShare link \\(paste into the "
                   "client's add-server form\\):\n(kelshare1:[0-9a-f:]+)\n$")))
        << r.out;
    EXPECT_EQ(m[2].str(), interfaces.front().ipv4.front() + ":9443");
    const auto link = decode_share_link(m[3].str(), default_share_key());
    ASSERT_TRUE(link);
    EXPECT_EQ(link->address, "wss://" + m[2].str());
    EXPECT_EQ(link->secret_key, "abcdefghijkl");

    auto again = run_server_cli(home.path(), {"--share"}, {"PORT= 9443 "});
    EXPECT_NE(again.out, r.out) << "every link has a fresh nonce";
    auto bad_key = run_server_cli(home.path(), {"--share"}, {"QUARN_SHARE_LINK_KEY=xyz"});
    EXPECT_EQ(bad_key.exit_code, 1);
}

// --open signs in through the running server: a one-time ticket in the printed address (the browser
// opener gets a private page instead); without a running server it says so and fails.
TEST(CliActions, OpenAsksTheRunningServerForATicket) {
    TempDir home;
    auto none = run_server_cli(home.path(), {"--open"}, {"PATH=/nonexistent"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.err,
              "Error: No quarn-server is running for this user; start it, then run --open again.\n");
    EXPECT_EQ(none.out, "");

    std::uint16_t port = 0;
    std::optional<test::ServerProcess> server;
    ASSERT_TRUE(test::start_listening(server, home.path(), port, {"SHELL=/bin/sh"}));
    // The socket may come up before or after the listener's line.
    const std::string ready = "Serving Web UI tickets to local commands";
    if (server->transcript().find(ready) == std::string::npos)
        ASSERT_TRUE(server->wait_for(ready)) << server->transcript();
    std::string ticket;
    for (int run = 0; run < 2; ++run) {
        // No URL opener is on PATH here, which the action reports without failing.
        auto r = run_server_cli(home.path(), {"--open"}, {"PATH=/nonexistent"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::smatch m;
        ASSERT_TRUE(
            std::regex_match(r.out, m,
                             std::regex("Web UI: http://localhost:[0-9]+/\\?ticket=([A-Za-z0-9]{48})\n"
                                        "Could not launch a browser here; open the URL above manually.\n")))
            << r.out;
        EXPECT_NE(m[1].str(), ticket) << "each run has its own ticket";
        ticket = m[1].str();
    }
}

TEST(CliActions, UsageErrorsExitWithStatusTwo) {
    TempDir home;
    const std::vector<std::vector<std::string>> cases = {
        {"--interface", "eth0"},
        {"--ipv6"},
        {"--domain"},
        {"--share", "--open"},
        {"--show-secret-key", "--set-secret-key", "abcdefghijkl"},
        {"--bogus"}};
    for (const auto& args : cases) {
        auto r = run_server_cli(home.path(), args);
        EXPECT_EQ(r.exit_code, 2) << args.front();
        EXPECT_FALSE(r.err.empty());
    }
    auto version = run_server_cli(home.path(), {"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "quarn-server 1.0.0\n");
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".ostrelterminal"));
}

}  // namespace
}  // namespace quarn::server::cli
