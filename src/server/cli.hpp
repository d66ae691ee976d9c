#pragma once
// quarn-server's command line. Without an action option the program starts the server; with one of the
// five actions (show, set or generate the client secret key, print a share link, open the Web UI) it
// runs that action once against server.json and exits.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/async/async.hpp"
#include "core/expected.hpp"
#include "server/config/types.hpp"
#include "server/runtime/host_network.hpp"

namespace quarn::server::config {
class ConfigManager;
}

namespace quarn::server::cli {

struct Cli {
    bool show_secret_key = false;
    std::optional<std::string> set_secret_key;
    bool generate_secret_key = false;
    bool share = false;
    bool open = false;
    std::optional<std::string> interface_name;
    bool ipv6 = false;
    bool domain = false;

    bool has_action() const {
        return show_secret_key || set_secret_key || generate_secret_key || share || open;
    }
};

// Parses the arguments. --help and --version print to standard output and give status 0; a usage error
// prints the parser's message to standard error and gives status 2. Otherwise the parsed command line.
std::variant<Cli, int> parse_command_line(int argc, const char* const* argv);

// Runs the one action of `cli` (show, set, generate, then share unless --open, else open), printing to
// standard output. The error's text is what main prints after "Error: ".
Async<expected<void, std::string>> run_inner(Cli cli);

// The host a share link names: the DDNS domain with --domain, else the first IPv4 (or, with --ipv6,
// IPv6) address of the named interface or of the first one listed.
expected<std::string, std::string> choose_share_host(
    const Cli& cli, const config::TerminalServerConfig& config,
    const std::vector<runtime::NetworkInterface>& interfaces);

// Trims the key, checks 12..16 bytes, warns when a server is running, stores it and prints
// "Secret key updated.".
Async<expected<void, std::string>> set_secret_key(std::shared_ptr<config::ConfigManager> config,
                                                  std::string key);

}  // namespace quarn::server::cli
