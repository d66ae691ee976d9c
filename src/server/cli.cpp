#include "server/cli.hpp"

#include <CLI/CLI.hpp>
#include <iostream>

#include "common/async/async.hpp"
#include "common/secrets/secrets.hpp"
#include "common/share_link.hpp"
#include "common/unicode_trim.hpp"
#include "server/config/store.hpp"
#include "server/diagnostics.hpp"
#include "server/runtime/env.hpp"
#include "server/runtime/host_network.hpp"
#include "server/runtime/instance_lock.hpp"
#include "server/runtime/open_url.hpp"
#include "server/runtime/web_ticket_socket.hpp"

namespace quarn::server::cli {

using common::share_link::encode_share_link;
using common::share_link::share_key_setting;
using common::share_link::SharePayload;

using Outcome = expected<void, std::string>;

namespace {

// A port from the environment for the command-line actions: trimmed, decimal, not 0.
std::optional<std::uint16_t> env_port(const char* name) {
    auto text = runtime::read_env_text(name);
    if (!text) return std::nullopt;
    auto port = runtime::parse_u16_strict(common::trim_unicode_whitespace(*text));
    if (!port || *port == 0) return std::nullopt;
    return port;
}

Outcome show(const config::TerminalServerConfig& snapshot) {
    const std::string key(common::trim_unicode_whitespace(snapshot.server.secret_key));
    if (key.empty()) {
        std::cout << "No secret key configured. Set one with --set-secret-key or --generate-secret-key.\n";
        return {};
    }
    if (common::secrets::is_hashed_server_secret_key(key))
        return unexpected(
            std::string("The stored secret key is a one-way hash and cannot be displayed. Set a new one with "
                        "--set-secret-key "
                        "or --generate-secret-key."));
    std::cout << "Secret Key: " << key << "\n";
    return {};
}

// The Web UI of the running server, signed in: a one-time ticket from the server's own socket. The
// browser gets it through a private page, not on its command line.
Outcome open_web_ui() {
    auto reply = runtime::request_web_ticket(runtime::web_ticket_socket_path(), std::chrono::seconds(10));
    if (!reply && reply.error().not_running)
        return unexpected(
            std::string("No quarn-server is running for this user; start it, then run --open again."));
    if (!reply)
        return unexpected("Could not get a sign-in ticket from the running quarn-server: " +
                          reply.error().message);
    const std::string address =
        "http://localhost:" + std::to_string(*reply->port) + "/?ticket=" + *reply->ticket;
    std::cout << "Web UI: " << address << "\n" << std::flush;
    if (!runtime::open_url_privately(address))
        std::cout << "Could not launch a browser here; open the URL above manually.\n";
    return {};
}

Outcome share(const Cli& cli, const config::TerminalServerConfig& snapshot) {
    const std::string secret(common::trim_unicode_whitespace(snapshot.server.secret_key));
    if (common::secrets::is_hashed_server_secret_key(secret))
        return unexpected(
            std::string("The stored secret key is a one-way hash and cannot be shared. Set a new one with "
                        "--set-secret-key or "
                        "--generate-secret-key first."));
    auto key = share_key_setting();
    if (!key) return unexpected(std::move(key.error()));
    const std::uint16_t port = env_port("PORT").value_or(snapshot.server.relay_port);

    auto host = choose_share_host(
        cli, snapshot,
        cli.domain ? std::vector<runtime::NetworkInterface>{} : runtime::detect_network_interfaces());
    if (!host) return unexpected(std::move(host.error()));

    SharePayload payload{snapshot.server.name, *host, port, secret, std::nullopt};
    const std::string link = encode_share_link(payload, *key);
    const bool bracket = !cli.domain && host->find(':') != std::string::npos;
    std::cout << "Server:  " << snapshot.server.name << "\n"
              << "Address: wss://" << (bracket ? "[" + *host + "]" : *host) << ":" << port << "\n"
              << "\n"
              << "Share link (paste into the client's add-server form):\n"
              << link << "\n";
    return {};
}

}  // namespace

expected<std::string, std::string> choose_share_host(
    const Cli& cli, const config::TerminalServerConfig& config,
    const std::vector<runtime::NetworkInterface>& interfaces) {
    if (cli.domain) {
        std::string domain = runtime::ddns_domain_from_config(config);
        if (domain.empty())
            return unexpected(
                std::string("No DDNS domain is configured; drop --domain or configure DDNS first."));
        return domain;
    }
    if (interfaces.empty())
        return unexpected(std::string("No non-loopback network interface with an address was found."));
    const runtime::NetworkInterface* chosen = &interfaces.front();
    if (cli.interface_name) {
        chosen = nullptr;
        for (const auto& candidate : interfaces) {
            if (candidate.id == *cli.interface_name || candidate.name == *cli.interface_name) {
                chosen = &candidate;
                break;
            }
        }
        if (!chosen) {
            std::string names;
            for (const auto& candidate : interfaces)
                names += (names.empty() ? "" : ", ") + candidate.name;
            return unexpected("Unknown interface '" + *cli.interface_name + "'. Available: " + names);
        }
    }
    const auto& addresses = cli.ipv6 ? chosen->ipv6 : chosen->ipv4;
    if (addresses.empty()) {
        if (cli.ipv6)
            return unexpected("Interface '" + chosen->name +
                              "' has no IPv6 address; try dropping --ipv6 or another --interface.");
        return unexpected("Interface '" + chosen->name +
                          "' has no IPv4 address; try --ipv6 or another --interface.");
    }
    return addresses.front();
}

std::variant<Cli, int> parse_command_line(int argc, const char* const* argv) {
    Cli cli;
    CLI::App app("Ostrel Terminal Server", kProgramName);
    app.set_help_flag("--help", "Print help");
    app.set_version_flag("--version", std::string(kProgramName) + " " + kVersion, "Print version");

    std::string set_value;
    auto* show = app.add_flag("--show-secret-key,--show-password,--print-secret-key", cli.show_secret_key,
                              "Print the client-connection secret key and exit");
    auto* set = app.add_option("--set-secret-key", set_value,
                               "Set the client-connection secret key (12-16 characters) and exit")
                    ->type_name("KEY");
    auto* generate = app.add_flag("--generate-secret-key", cli.generate_secret_key,
                                  "Generate, persist and print a new random secret key, then exit");
    auto* share_flag =
        app.add_flag("--share", cli.share, "Print the pairing address and encrypted share link, then exit");
    auto* open_flag =
        app.add_flag("--open", cli.open, "Print the Web UI address and open it in a browser, then exit");
    CLI::Option* actions[] = {show, set, generate, share_flag, open_flag};
    for (auto* a : actions) {
        a->group("headless");
        for (auto* b : actions)
            if (a != b) a->excludes(b);
    }
    std::string interface_value;
    auto* interface_option =
        app.add_option(
               "--interface", interface_value,
               "Network interface whose address is used by --share (default: first non-loopback interface "
               "with an address)")
            ->type_name("NAME");
    auto* ipv6 = app.add_flag("--ipv6", cli.ipv6, "Use an IPv6 address for --share (default: IPv4)");
    auto* domain = app.add_flag("--domain", cli.domain,
                                "Use the configured DDNS domain for --share instead of an IP address");
    for (auto* o : {interface_option, ipv6, domain})
        o->needs(share_flag);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e, std::cout, std::cerr);
        return code == 0 ? 0 : 2;
    }
    if (set->count() > 0) cli.set_secret_key = set_value;
    if (interface_option->count() > 0) cli.interface_name = interface_value;
    return cli;
}

Async<Outcome> set_secret_key(std::shared_ptr<config::ConfigManager> config, std::string key) {
    const std::string value(common::trim_unicode_whitespace(key));
    if (value.size() < 12 || value.size() > 16)
        co_return unexpected("Secret key must be between 12 and 16 characters (got " +
                             std::to_string(value.size()) + ").");
    auto lock = runtime::acquire_instance_lock(runtime::singleton_instance_name());
    if (std::holds_alternative<runtime::LockHeldElsewhere>(lock)) {
        std::cerr
            << "Warning: a quarn-server instance is currently running. Restart it for the new secret key to "
               "take effect; a running server may also overwrite this change on its next config save.\n";
    } else if (auto* held = std::get_if<runtime::HeldLock>(&lock)) {
        held->release();
    }
    config::ConfigPatchRequest patch;
    patch.server.emplace();
    patch.server->secret_key = value;
    auto stored = co_await config->apply_patch(std::move(patch));
    if (!stored) co_return unexpected(stored.error().to_string());
    std::cout << "Secret key updated.\n";
    co_return Outcome{};
}

Async<Outcome> run_inner(Cli cli) {
    auto loaded = co_await config::ConfigManager::load();
    if (!loaded) co_return unexpected(loaded.error().to_string());
    std::shared_ptr<config::ConfigManager> config = std::move(*loaded);
    const config::TerminalServerConfig snapshot = co_await config->snapshot();

    if (cli.show_secret_key) co_return show(snapshot);
    if (cli.set_secret_key) co_return co_await set_secret_key(config, *cli.set_secret_key);
    if (cli.generate_secret_key) {
        const std::string key = common::secrets::generate_server_secret_key();
        auto stored = co_await set_secret_key(config, key);
        if (!stored) co_return stored;
        std::cout << "Secret Key: " << key << "\n";
        co_return Outcome{};
    }
    if (!cli.open) co_return share(cli, snapshot);
    co_return open_web_ui();
}

}  // namespace quarn::server::cli
