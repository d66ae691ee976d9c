#pragma once
// Checks that every configuration passes before it becomes live. Validation never changes the
// configuration; it stops at the first violation with a message that names the JSON path of the
// offending field ("server.relay_port must be greater than zero").

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "server/config/types.hpp"

namespace quarn::server::config {

expected<void, std::string> validate_config(const TerminalServerConfig& config);

// A section of a feature that can be switched off (the bridge board's serial port "device", serial
// terminals "uart", "ddns", "notification", the terminal observer "terminal") that fails its checks.
struct SectionProblem {
    std::string section;  // the JSON key
    std::string feature;  // what goes off: "Dynamic DNS"
    std::string message;  // the first violation, as validate_config words it
    bool operator==(const SectionProblem&) const = default;
};

// Every such section that fails its checks, in the order validate_config checks them.
std::vector<SectionProblem> feature_section_problems(const TerminalServerConfig& config);
// Switches the section's feature off and puts the values its checks refuse at their defaults (list
// entries they refuse are left out), so that the section passes them; the rest stays as it was.
void switch_off_section(TerminalServerConfig& config, std::string_view section);
// Whether the section is the same in both; false for a name that is no such section.
bool same_section(const TerminalServerConfig& a, const TerminalServerConfig& b, std::string_view section);
void copy_section(TerminalServerConfig& to, const TerminalServerConfig& from, std::string_view section);

// One node of the environment tree; `ids` collects the ids seen so far in the whole tree.
expected<void, std::string> validate_environment_node(const EnvironmentNode& node,
                                                      std::set<std::string>& ids);

// The relay address as a link uses it: "host:port" -> "wss://host:port"; "https://" -> "wss://",
// "http://" -> "ws://"; the one-slash forms "ws:/", "wss:/", "http:/", "https:/" mended. Not trimmed.
std::string normalize_relay_url(std::string_view address);

// "linux", "vt100", "vt220", "xterm" or "ansi", after trimming and ASCII lower-casing.
bool is_supported_uart_terminal_type(std::string_view terminal_type);

// The trimmed, ASCII-lower-cased id when it is one of the supported terminal encodings; no aliases.
std::optional<std::string> normalize_terminal_encoding(const std::optional<std::string>& encoding);

}  // namespace quarn::server::config
