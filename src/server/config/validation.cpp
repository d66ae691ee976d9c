/*
 * Decides whether a server configuration is acceptable and can reset the optional parts that are
 * not. validate_config checks the server settings, then a table of feature sections, then the
 * environment tree, and returns the first refusal. The same table drives feature_section_problems,
 * which goes on past a failure, and lets switch_off_section, same_section and copy_section find a
 * section by its JSON key. A section's off function has to undo whatever its validate function
 * refuses, so the two must change together. Text is trimmed for the tests, but the checks never
 * write back to the configuration.
 */
#include "server/config/validation.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/private_ca.hpp"
#include "common/secrets/secrets.hpp"
#include "common/unicode_trim.hpp"

namespace quarn::server::config {

namespace {

using common::trim_unicode_whitespace;
using Result = expected<void, std::string>;

// normalize_terminal_encoding looks for an exact match after lower-casing, so an entry must be in
// lower case to be found. Keep the array size equal to the number of entries: surplus slots would
// be empty strings, and a blank encoding would then match one of them.
constexpr std::array<std::string_view, 48> kTerminalEncodings = {
    "utf8",        "utf16le",   "utf16be",     "gbk",         "gb18030",     "gb2312",      "cp950",
    "big5hkscs",   "shiftjis",  "eucjp",       "euckr",       "windows1252", "iso88591",    "iso88593",
    "iso885915",   "macroman",  "windows1250", "iso88592",    "cp852",       "windows1257", "iso88594",
    "iso885914",   "iso885910", "cp865",       "iso885913",   "windows1251", "koi8r",       "koi8u",
    "koi8ru",      "iso88595",  "cp866",       "cp1125",      "koi8t",       "windows1253", "iso88597",
    "windows1254", "iso88599",  "cp857",       "windows1255", "iso88598",    "windows1256", "iso88596",
    "windows874",  "iso885911", "iso885916",   "windows1258", "cp437",       "cp850"};

Result fail(std::string message) {
    return unexpected(std::move(message));
}

// An address that names a scheme ("ftp://hub", "WSS:/hub") other than the four a link speaks.
bool names_other_scheme(std::string_view address) {
    for (std::string_view scheme : {"ws:/", "wss:/", "http:/", "https:/"})
        if (address.starts_with(scheme)) return false;
    const auto end = std::find_if_not(address.begin(), address.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    const auto length = static_cast<std::size_t>(end - address.begin());
    // The length test must come first, since front() may not be called on an empty address. A
    // scheme starts with a letter, so an address that starts with a digit is never taken for one.
    return length > 0 && std::isalpha(static_cast<unsigned char>(address.front())) &&
           address.substr(length).starts_with(":/");
}

bool blank(std::string_view text) {
    return trim_unicode_whitespace(text).empty();
}

// Without this overload a std::string argument would convert equally well to a string_view and to
// an optional, and the call would be ambiguous.
bool blank(const std::string& text) {
    return blank(std::string_view(text));
}

// An absent value counts as blank, just like one made of whitespace.
bool blank(const std::optional<std::string>& text) {
    return !text || blank(std::string_view(*text));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Changes A to Z and nothing else, whatever the locale, so the bytes of multi-byte UTF-8
    // characters pass through untouched.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// Byte length of the trimmed key.
std::size_t key_length(std::string_view key) {
    return trim_unicode_whitespace(key).size();
}

// The order of the tests decides which message the user sees when several settings are wrong.
Result validate_server(const ServerConfig& s) {
    if (s.relay_port == 0) return fail("server.relay_port must be greater than zero");
    if (s.config_port == 0) return fail("server.config_port must be greater than zero");
    if (s.max_sessions == 0) return fail("server.max_sessions must be greater than zero");
    if (s.relay_port == s.config_port)
        return fail("server.relay_port and server.config_port must be different");
    if (s.proxy_port_start == 0 || s.proxy_port_end == 0)
        return fail("server proxy ports must be greater than zero");
    if (s.proxy_port_start > s.proxy_port_end)
        return fail("server.proxy_port_start must be less than or equal to server.proxy_port_end");
    // The end needs no zero test of its own: a start above zero that is not greater than the end
    // implies it. Equal ends are a valid range of one port.
    if (s.static_http_port_start == 0 || s.static_http_port_start > s.static_http_port_end)
        return fail("server static HTTP port range must be valid");
    if (s.relay_udp_port_start == 0 || s.relay_udp_port_start > s.relay_udp_port_end)
        return fail("server relay UDP port range must be valid");

    namespace secrets = common::secrets;
    if (blank(s.secret_key)) return fail("server.secret_key must be set");
    // For a key already stored as a hash the exact length is tested here, not its content.
    if (secrets::is_hashed_server_secret_key(s.secret_key) && key_length(s.secret_key) != 71)
        return fail("server.secret_key stored hash must be a sha256 value");
    // The 12 to 16 limit applies to keys in plain form; a protected key is longer or shorter by
    // nature and skips it. Both bounds are allowed, and surrounding whitespace does not count.
    if (!secrets::is_protected_server_secret_key(s.secret_key) &&
        (key_length(s.secret_key) < 12 || key_length(s.secret_key) > 16)) {
        return fail("server.secret_key must be between 12 and 16 characters");
    }
    if (secrets::is_hashed_server_secret_key(s.relay_secret_key) && key_length(s.relay_secret_key) != 71)
        return fail("server.relay_secret_key stored hash must be a sha256 value");
    // A blank relay key is acceptable at this point. It becomes an error further down, once a
    // relay address is configured.
    if (!blank(s.relay_secret_key) && !secrets::is_protected_server_secret_key(s.relay_secret_key) &&
        (key_length(s.relay_secret_key) < 12 || key_length(s.relay_secret_key) > 16)) {
        return fail("server.relay_secret_key must be between 12 and 16 characters when set");
    }

    // Checked as the link will use it: a bare "host:port" is a wss:// address.
    const std::string_view relay = trim_unicode_whitespace(s.relay_address);
    if (!relay.empty() && names_other_scheme(relay))
        return fail("server.relay_address must start with ws://, wss://, http://, or https://");
    if (!relay.empty() && blank(s.relay_secret_key))
        return fail("server.relay_secret_key must be set when relay_address is configured");
    if (s.relay_strict_tls) {
        if (relay.empty() || !normalize_relay_url(relay).starts_with("wss://"))
            return fail("server.relay_strict_tls requires a wss:// relay address");
        // The certificates are parsed just for the verdict and the result is dropped. With
        // relay_strict_tls off the PEM text is not looked at.
        if (auto store = common::root_certificates_from_pem(trim_unicode_whitespace(s.relay_ca_pem)); !store)
            return fail("server.relay_ca_pem is invalid: " + store.error());
    }
    // The two sides differ exactly when one path is set and the other is not; both set or both
    // blank passes. The files themselves are not opened here.
    if (blank(s.cert_path) != blank(s.key_path))
        return fail("server.cert_path and server.key_path must both be set when using custom TLS files");
    // The normalized name is thrown away, so the configuration keeps each name as the user wrote
    // it.
    for (const auto& san : s.tls_extra_sans) {
        if (auto normalized = common::normalize_san(san); !normalized)
            return fail("server.tls_extra_sans: " + normalized.error());
    }
    return {};
}

Result validate_device(const DeviceConfig& device) {
    // An empty port name is accepted, and device_off relies on that. After trimming, a single byte
    // is refused: " / " has size 1 and fails, "COM3" has size 4 and passes.
    if (trim_unicode_whitespace(device.serial_port).size() == 1)
        return fail("device.serial_port must be a valid port name");
    if (device.serial_baud_rate == 0) return fail("device.serial_baud_rate must be greater than zero");
    return {};
}

Result validate_uart(const UartConfig& uart) {
    // Holds views into the ids of uart.ports, which outlive this local set. Ids are compared as
    // written, without trimming.
    std::set<std::string_view> ids;
    for (const auto& port : uart.ports) {
        if (blank(port.id)) return fail("uart.ports[].id must be set");
        if (blank(port.name)) return fail("uart.ports[].name must be set");
        if (blank(port.port)) return fail("uart.ports[].port must be set");
        if (port.baud_rate == 0) return fail("uart.ports[].baud_rate must be greater than zero");
        if (port.data_bits < 5 || port.data_bits > 8)
            return fail("uart.ports[].data_bits must be between 5 and 8");
        // The message repeats the list in is_supported_uart_terminal_type, so a new type has to be
        // added in both places.
        if (!is_supported_uart_terminal_type(port.terminal_type))
            return fail("uart.ports[].terminal_type must be one of linux, vt100, vt220, xterm, ansi");
        if (!ids.insert(port.id).second) return fail("uart.ports contains duplicate id '" + port.id + "'");
    }
    return {};
}

// The provider matters just while the feature is enabled, but the polling interval is checked even
// when it is off. That is why ddns_off has to repair the interval as well as clear the switch.
Result validate_ddns(const DdnsConfig& ddns) {
    if (ddns.enabled && blank(ddns.provider))
        return fail("ddns.provider must be set when ddns.enabled is true");
    if (ddns.polling_interval_minutes == 0)
        return fail("ddns.polling_interval_minutes must be greater than zero");
    return {};
}

// The exact opposite of the two refusals in validate_notification's target loop. notification_off
// drops targets by this test, so a new target rule belongs in both.
bool target_usable(const NotificationTargetConfig& target) {
    return !blank(target.id) && !blank(target.device_token);
}

// The section's own enabled flag is not consulted: capacity, retries and targets are checked
// regardless. The fields of a push provider are required when that provider's flag is on.
Result validate_notification(const NotificationConfig& n) {
    if (n.queue_capacity == 0) return fail("notification.queue_capacity must be greater than zero");
    if (n.max_retries > 10) return fail("notification.max_retries must be less than or equal to 10");
    if (n.apns.enabled && blank(n.apns.topic))
        return fail("notification.apns.topic must be set when APNs is enabled");
    if (n.apns.enabled && blank(n.apns.certificate_path))
        return fail("notification.apns.certificate_path must be set when APNs is enabled");
    if (n.fcm.enabled && blank(n.fcm.project_id))
        return fail("notification.fcm.project_id must be set when FCM is enabled");
    if (n.tpns.enabled && blank(n.tpns.access_id))
        return fail("notification.tpns.access_id must be set when TPNS is enabled");
    if (n.tpns.enabled && blank(n.tpns.secret_key))
        return fail("notification.tpns.secret_key must be set when TPNS is enabled");
    for (const auto& target : n.targets) {
        if (blank(target.id)) return fail("notification.targets[].id must be set");
        if (blank(target.device_token))
            return fail("notification target '" + target.id + "' must include a device_token");
    }
    return {};
}

Result validate_terminal(const TerminalConfig& t) {
    if (t.analysis_delay_seconds == 0)
        return fail("terminal.analysis_delay_seconds must be greater than zero");
    if (t.confirmation_grace_seconds == 0)
        return fail("terminal.confirmation_grace_seconds must be greater than zero");
    for (const auto& pattern : t.patterns) {
        if (blank(pattern.id)) return fail("terminal.patterns[].id must be set");
        // all_of is true for an empty list, so a pattern without substrings is refused along with
        // one whose substrings are all blank. One usable value is enough: {"", "done"} passes.
        if (std::all_of(pattern.substrings.begin(), pattern.substrings.end(),
                        [](const std::string& s) { return blank(s); })) {
            return fail("terminal.patterns[].substrings must include at least one value");
        }
    }
    return {};
}

// Mirrors the pattern checks in validate_terminal with the condition turned round. any_of is false
// for an empty list, which matches the refusal there.
bool pattern_usable(const TerminalObserverPatternConfig& pattern) {
    return !blank(pattern.id) && std::any_of(pattern.substrings.begin(), pattern.substrings.end(),
                                             [](const std::string& s) { return !blank(s); });
}

// The off forms: the feature's switch off and every value its checks refuse at the section default
// (or left out, for list entries), the rest as the user wrote it, so the page shows what they had.
void device_off(TerminalServerConfig& c) {
    // validate_device accepts an empty port name, so clearing the refused one-byte name is enough
    // to pass. A longer name stays as it is.
    const DeviceConfig defaults;
    if (trim_unicode_whitespace(c.device.serial_port).size() == 1) c.device.serial_port.clear();
    if (c.device.serial_baud_rate == 0) c.device.serial_baud_rate = defaults.serial_baud_rate;
}

// Drops the good ports too, not just the refused ones. With an empty list validate_uart has
// nothing left to refuse.
void uart_off(TerminalServerConfig& c) {
    c.uart.ports.clear();
}

// A blank provider may stay, because validate_ddns asks for one just while enabled is true.
void ddns_off(TerminalServerConfig& c) {
    c.ddns.enabled = false;
    if (c.ddns.polling_interval_minutes == 0)
        c.ddns.polling_interval_minutes = DdnsConfig{}.polling_interval_minutes;
}

void notification_off(TerminalServerConfig& c) {
    auto& n = c.notification;
    const NotificationConfig defaults;
    n.enabled = false;
    if (n.queue_capacity == 0) n.queue_capacity = defaults.queue_capacity;
    // Capped at the highest accepted value and not reset to the default: 25 becomes 10, and 7
    // stays 7.
    if (n.max_retries > 10) n.max_retries = 10;
    // The conditions repeat the provider checks of validate_notification. A provider whose fields
    // are complete keeps its own flag, although the section as a whole is now off.
    if (blank(n.apns.topic) || blank(n.apns.certificate_path)) n.apns.enabled = false;
    if (blank(n.fcm.project_id)) n.fcm.enabled = false;
    if (blank(n.tpns.access_id) || blank(n.tpns.secret_key)) n.tpns.enabled = false;
    std::erase_if(n.targets, [](const NotificationTargetConfig& t) { return !target_usable(t); });
}

// The filter and the two zero tests cover the four refusals in validate_terminal, so the section
// passes afterwards even though those checks ignore the enabled flag.
void terminal_off(TerminalServerConfig& c) {
    auto& t = c.terminal;
    const TerminalConfig defaults;
    t.enabled = false;
    if (t.analysis_delay_seconds == 0) t.analysis_delay_seconds = defaults.analysis_delay_seconds;
    if (t.confirmation_grace_seconds == 0) t.confirmation_grace_seconds = defaults.confirmation_grace_seconds;
    std::erase_if(t.patterns, [](const TerminalObserverPatternConfig& p) { return !pattern_usable(p); });
}

// One row of the table that ties a section's JSON key to its operations. The operations are plain
// function pointers on the whole configuration, so sections of different types fit in one array.
struct FeatureSection {
    std::string_view name;
    std::string_view feature;
    Result (*check)(const TerminalServerConfig&);
    void (*switch_off)(TerminalServerConfig&);
    bool (*same)(const TerminalServerConfig&, const TerminalServerConfig&);
    void (*copy)(TerminalServerConfig&, const TerminalServerConfig&);
};

template <auto Member, auto Validate>
constexpr FeatureSection section(std::string_view name, std::string_view feature,
                                 void (*switch_off)(TerminalServerConfig&)) {
    // The member and the validator are template arguments, so the lambdas capture nothing and can
    // convert to function pointers. For &C::ddns, c.*Member is c.ddns. The section's type must
    // support == and assignment.
    return FeatureSection{
        name,
        feature,
        [](const TerminalServerConfig& c) { return Validate(c.*Member); },
        switch_off,
        [](const TerminalServerConfig& a, const TerminalServerConfig& b) { return a.*Member == b.*Member; },
        [](TerminalServerConfig& to, const TerminalServerConfig& from) { to.*Member = from.*Member; },
    };
}

using C = TerminalServerConfig;
// In the order validate_config checks them.
const std::array<FeatureSection, 5> kFeatureSections = {
    section<&C::device, validate_device>("device", "The bridge board's serial port", device_off),
    section<&C::uart, validate_uart>("uart", "Serial terminals", uart_off),
    section<&C::ddns, validate_ddns>("ddns", "Dynamic DNS", ddns_off),
    section<&C::notification, validate_notification>("notification", "Push notifications", notification_off),
    section<&C::terminal, validate_terminal>("terminal", "The terminal observer", terminal_off),
};

// The result points into the constant table, so it stays valid after the call; an unknown name
// gives null.
const FeatureSection* feature_section(std::string_view name) {
    for (const auto& section : kFeatureSections)
        if (section.name == name) return &section;
    return nullptr;
}

}  // namespace

// Reports at most one problem per section, since a check stops at its first violation. The server
// settings and the environment tree are left out: they have no row in the table and cannot be
// switched off.
std::vector<SectionProblem> feature_section_problems(const TerminalServerConfig& config) {
    std::vector<SectionProblem> problems;
    for (const auto& section : kFeatureSections) {
        if (auto r = section.check(config); !r)
            problems.push_back({std::string(section.name), std::string(section.feature), r.error()});
    }
    return problems;
}

// An unknown name leaves the configuration unchanged without any report.
void switch_off_section(TerminalServerConfig& config, std::string_view section) {
    if (const auto* found = feature_section(section)) found->switch_off(config);
}

bool same_section(const TerminalServerConfig& a, const TerminalServerConfig& b, std::string_view section) {
    const auto* found = feature_section(section);
    return found && found->same(a, b);
}

// Replaces the whole section in `to`, lists included. An unknown name changes nothing.
void copy_section(TerminalServerConfig& to, const TerminalServerConfig& from, std::string_view section) {
    if (const auto* found = feature_section(section)) found->copy(to, from);
}

// Walks the tree depth first, a node before its children. Groups and leaves share one set of ids,
// so the same id in two different branches is a duplicate. After a failure `ids` keeps what was
// added up to then.
Result validate_environment_node(const EnvironmentNode& node, std::set<std::string>& ids) {
    if (blank(node.id())) return fail("environment node id must be set");
    if (blank(node.name())) return fail("environment node name must be set");
    // The id goes in before the children are visited, so a child that repeats its parent's id is
    // refused too.
    if (!ids.insert(node.id()).second)
        return fail("environment nodes contain duplicate id '" + node.id() + "'");
    if (const auto* leaf = node.leaf()) {
        // A new set for each leaf: two leaves may use the same key. The views point into the
        // leaf's variables, which outlive the set.
        std::set<std::string_view> keys;
        for (const auto& variable : leaf->variables) {
            // Keys are compared trimmed, so "PATH" and " PATH " collide, but case still counts.
            const std::string_view key = trim_unicode_whitespace(variable.key);
            if (key.empty()) return fail("environment leaf variables[].key must be set");
            if (!keys.insert(key).second) {
                return fail("environment leaf '" + leaf->id + "' contains duplicate variable key '" +
                            variable.key + "'");
            }
        }
        return {};
    }
    // Reached when leaf() gave null; the code relies on such a node being a group. A group without
    // children passes.
    for (const auto& child : node.group()->children)
        if (auto r = validate_environment_node(child, ids); !r) return r;
    return {};
}

std::string normalize_relay_url(std::string_view address) {
    auto starts = [&](std::string_view prefix) { return address.starts_with(prefix); };
    // `n` is the length of the prefix up to and including its slash: 4 for "ws:/", so "ws:/hub:80"
    // leaves "hub:80".
    auto rest_after = [&](std::size_t n) {
        auto rest = address.substr(n);
        while (!rest.empty() && rest.front() == '/')
            rest.remove_prefix(1);
        return std::string(rest);
    };
    if (starts("ws://") || starts("wss://")) return std::string(address);
    if (starts("http://")) return "ws://" + std::string(address.substr(7));
    if (starts("https://")) return "wss://" + std::string(address.substr(8));
    if (starts("ws:/")) return "ws://" + rest_after(4);
    if (starts("http:/")) return "ws://" + rest_after(6);
    if (starts("wss:/")) return "wss://" + rest_after(5);
    if (starts("https:/")) return "wss://" + rest_after(7);
    // Everything unrecognised ends here, the empty string included, so callers have to rule out
    // empty addresses and other schemes beforehand.
    return "wss://" + std::string(address);
}

Result validate_config(const TerminalServerConfig& config) {
    if (auto r = validate_server(config.server); !r) return r;
    for (const auto& section : kFeatureSections)
        if (auto r = section.check(config); !r) return r;
    // One set serves all top-level nodes, which makes ids unique across the whole tree. The root's
    // own id and name are not checked, just its children.
    std::set<std::string> ids;
    for (const auto& node : config.environment.root.children)
        if (auto r = validate_environment_node(node, ids); !r) return r;
    return {};
}

bool is_supported_uart_terminal_type(std::string_view terminal_type) {
    // " XTerm " becomes "xterm" and is accepted; the caller's text is not changed.
    const std::string t = ascii_lower(trim_unicode_whitespace(terminal_type));
    return t == "linux" || t == "vt100" || t == "vt220" || t == "xterm" || t == "ansi";
}

// Absent and unsupported encodings both give nullopt. " UTF8 " becomes "utf8", but "utf-8" is not
// found, because hyphens are not removed.
std::optional<std::string> normalize_terminal_encoding(const std::optional<std::string>& encoding) {
    if (!encoding) return std::nullopt;
    std::string id = ascii_lower(trim_unicode_whitespace(*encoding));
    if (std::find(kTerminalEncodings.begin(), kTerminalEncodings.end(), id) == kTerminalEncodings.end())
        return std::nullopt;
    return id;
}

}  // namespace quarn::server::config
