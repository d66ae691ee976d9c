#pragma once
// The server.json document: `TerminalServerConfig` and its sections, plain value records whose JSON
// rules sit beside them as data (core/json/rules.hpp). Reading and writing the whole document is in
// document.hpp; operations on the environment tree in environment.cpp; checks in validation.hpp.
//
// Every record's default constructor gives its field defaults. The three defaults that hold generated
// secrets are made by `make_default()`: `TerminalServerConfig`, `ServerConfig` (a new 16-character
// secret key) and `McpConfig` (a new 32-character access token). The reader starts every present
// object from the default constructor, so a present "server" object without "secret_key" reads as ""
// while a missing "server" section gets a generated key.
//
// Maps are ordered (std::map), so the file's key order is stable from one rewrite to the next.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/rules.hpp"

namespace quarn::core::json {
class Reader;
class Writer;
}  // namespace quarn::core::json

namespace quarn::server::config {

namespace json = ::quarn::core::json;

using StringMap = std::map<std::string, std::string>;

// A field that takes its default when the key is missing and writes null when absent.
constexpr json::FieldRule nullable_field(std::string_view f) {
    return json::FieldRule{f, json::Write::Always, json::Read::Default};
}
// An optional field whose key is left out when absent.
constexpr json::FieldRule omitted_when_absent(std::string_view f) {
    return json::FieldRule{f, json::Write::OmitAbsent, json::Read::Default};
}

inline constexpr std::string_view kDefaultServerName = "Ostrel Terminal";
inline constexpr std::uint32_t kCurrentVersion = 2;
inline constexpr std::size_t kServerSecretKeyLength = 16;
inline constexpr std::size_t kMcpAccessTokenLength = 32;
inline constexpr std::uint16_t kDefaultAsrPort = 8398;
// The output-language defaults of the LLM selections (the web administration server's defaults).
inline constexpr std::string_view kDefaultOutputLanguage = "en";
inline constexpr std::string_view kDefaultAutoOutputLanguage = "auto";

std::string default_ddns_ip_family();      // "ipv4"
std::string default_asr_bind_address();    // "127.0.0.1"
std::string default_uart_terminal_type();  // "vt100"

// ---- Enumerations ---------------------------------------------------------------------------------

enum class StaticHttpBindAddress { Local, Any };
QUARN_DESCRIBE_ENUM(StaticHttpBindAddress, Local, Any)
QUARN_JSON_ENUM_NAMES(StaticHttpBindAddress, "local", "any")

enum class DevicePowerSelection { Usb5v, UsbPd, Dc12v };
QUARN_DESCRIBE_ENUM(DevicePowerSelection, Usb5v, UsbPd, Dc12v)
QUARN_JSON_ENUM_NAMES(DevicePowerSelection, "usb5v", "usb_pd", "dc12v")

enum class FirmwareUpdateMethod { Sd, ExternalTool };
QUARN_DESCRIBE_ENUM(FirmwareUpdateMethod, Sd, ExternalTool)
QUARN_JSON_ENUM_NAMES(FirmwareUpdateMethod, "sd", "external_tool")

enum class UartStopBits { One, Two };
QUARN_DESCRIBE_ENUM(UartStopBits, One, Two)
QUARN_JSON_ENUM_NAMES(UartStopBits, "one", "two")

enum class UartParity { None, Odd, Even };
QUARN_DESCRIBE_ENUM(UartParity, None, Odd, Even)
QUARN_JSON_ENUM_NAMES(UartParity, "none", "odd", "even")

enum class UartFlowControl { None, Software, Hardware };
QUARN_DESCRIBE_ENUM(UartFlowControl, None, Software, Hardware)
QUARN_JSON_ENUM_NAMES(UartFlowControl, "none", "software", "hardware")

enum class NotificationChannel { Apns, Fcm, Tpns };
QUARN_DESCRIBE_ENUM(NotificationChannel, Apns, Fcm, Tpns)
QUARN_JSON_ENUM_NAMES(NotificationChannel, "apns", "fcm", "tpns")
// The log form: "Apns", "Fcm", "Tpns".
std::string_view notification_channel_name(NotificationChannel channel);

enum class TerminalObserverPatternKind { Confirmation, Selection, Completion, Ignore };
QUARN_DESCRIBE_ENUM(TerminalObserverPatternKind, Confirmation, Selection, Completion, Ignore)
QUARN_JSON_ENUM_NAMES(TerminalObserverPatternKind, "confirmation", "selection", "completion", "ignore")

// ---- "server" -------------------------------------------------------------------------------------

struct ServerConfig {
    std::string server_id;
    std::uint16_t relay_port = 7878;
    std::uint16_t config_port = 8780;
    std::uint16_t proxy_port_start = 62000;
    std::uint16_t proxy_port_end = 62999;
    bool proxy_enabled = true;
    std::uint32_t proxy_idle_timeout_minutes = 0;
    std::uint16_t static_http_port_start = 63000;
    std::uint16_t static_http_port_end = 63999;
    std::uint16_t relay_udp_port_start = 36500;
    std::uint16_t relay_udp_port_end = 36599;
    StaticHttpBindAddress static_http_bind_address = StaticHttpBindAddress::Local;
    std::string name;
    std::string relay_address;
    std::string secret_key;        // plain, "sha256:<hex>", or "enc-v2:..." that could not be decrypted
    std::string relay_secret_key;  // the same forms
    bool relay_strict_tls = false;
    std::string relay_ca_pem;
    std::string cert_path;
    std::string key_path;
    std::vector<std::string> tls_extra_sans;
    bool log_to_file = true;
    bool autostart = false;
    bool trust_local_peers =
        false;  // off by default: a local peer still proves the key unless this is turned on
    // Sessions (shells and serial lines) the server runs at once; CreateSession past it is refused.
    std::uint32_t max_sessions = 256;

    // The section default: the field defaults with a newly generated secret key.
    static ServerConfig make_default();
    bool operator==(const ServerConfig&) const = default;
};
QUARN_DESCRIBE(ServerConfig,
               (server_id, relay_port, config_port, proxy_port_start, proxy_port_end, proxy_enabled,
                proxy_idle_timeout_minutes, static_http_port_start, static_http_port_end,
                relay_udp_port_start, relay_udp_port_end, static_http_bind_address, name, relay_address,
                secret_key, relay_secret_key, relay_strict_tls, relay_ca_pem, cert_path, key_path,
                tls_extra_sans, log_to_file, autostart, trust_local_peers, max_sessions))
QUARN_JSON_RECORD(ServerConfig, json::plain, json::defaulted("server_id"), json::defaulted("relay_port"),
                  json::defaulted("config_port"), json::defaulted("proxy_port_start"),
                  json::defaulted("proxy_port_end"), json::defaulted("proxy_enabled"),
                  json::defaulted("proxy_idle_timeout_minutes"), json::defaulted("static_http_port_start"),
                  json::defaulted("static_http_port_end"), json::defaulted("relay_udp_port_start"),
                  json::defaulted("relay_udp_port_end"), json::defaulted("static_http_bind_address"),
                  json::defaulted("name"), json::defaulted("relay_address"),
                  json::defaulted("secret_key").secret(), json::defaulted("relay_secret_key").secret(),
                  json::defaulted("relay_strict_tls"), json::defaulted("relay_ca_pem"),
                  json::defaulted("cert_path"), json::defaulted("key_path"),
                  json::defaulted("tls_extra_sans"), json::defaulted("log_to_file"),
                  json::defaulted("autostart"), json::defaulted("trust_local_peers"),
                  json::defaulted("max_sessions"))

// ---- "device" -------------------------------------------------------------------------------------

struct DeviceConfig {
    DevicePowerSelection power_selection = DevicePowerSelection::Usb5v;
    std::string serial_port;
    std::uint32_t serial_baud_rate = 115200;
    std::optional<std::string> serial_encoding;
    std::optional<std::uint8_t> flash_gpio;
    FirmwareUpdateMethod firmware_update_method = FirmwareUpdateMethod::Sd;
    bool operator==(const DeviceConfig&) const = default;
};
QUARN_DESCRIBE(DeviceConfig, (power_selection, serial_port, serial_baud_rate, serial_encoding, flash_gpio,
                              firmware_update_method))
QUARN_JSON_RECORD(DeviceConfig, json::plain, json::defaulted("power_selection"),
                  json::defaulted("serial_port"), json::defaulted("serial_baud_rate"),
                  omitted_when_absent("serial_encoding"), nullable_field("flash_gpio"),
                  json::defaulted("firmware_update_method"))

// ---- "uart" ---------------------------------------------------------------------------------------

struct UartPortConfig {
    std::string id;
    std::string name;
    std::string port;
    std::uint32_t baud_rate = 115200;
    std::uint8_t data_bits = 8;
    UartStopBits stop_bits = UartStopBits::One;
    UartParity parity = UartParity::None;
    UartFlowControl flow_control = UartFlowControl::None;
    std::string terminal_type = default_uart_terminal_type();
    std::optional<std::string> encoding;
    bool operator==(const UartPortConfig&) const = default;
};
QUARN_DESCRIBE(UartPortConfig, (id, name, port, baud_rate, data_bits, stop_bits, parity, flow_control,
                                terminal_type, encoding))
QUARN_JSON_RECORD(UartPortConfig, json::plain, json::defaulted("id"), json::defaulted("name"),
                  json::defaulted("port"), json::defaulted("baud_rate"), json::defaulted("data_bits"),
                  json::defaulted("stop_bits"), json::defaulted("parity"), json::defaulted("flow_control"),
                  json::defaulted("terminal_type"), omitted_when_absent("encoding"))

struct UartConfig {
    std::vector<UartPortConfig> ports;
    bool operator==(const UartConfig&) const = default;
};
QUARN_DESCRIBE(UartConfig, (ports))
QUARN_JSON_RECORD(UartConfig, json::plain, json::defaulted("ports"))

// ---- "ddns" ---------------------------------------------------------------------------------------

struct DdnsConfig {
    bool enabled = false;
    std::optional<std::string> provider;
    std::uint32_t polling_interval_minutes = 5;
    std::string ip_family = default_ddns_ip_family();
    std::optional<std::string> network_interface;
    StringMap user_config;  // secret values in protected form
    bool operator==(const DdnsConfig&) const = default;
};
QUARN_DESCRIBE(DdnsConfig,
               (enabled, provider, polling_interval_minutes, ip_family, network_interface, user_config))
QUARN_JSON_RECORD(DdnsConfig, json::plain, json::defaulted("enabled"), nullable_field("provider"),
                  json::defaulted("polling_interval_minutes"), json::defaulted("ip_family"),
                  omitted_when_absent("network_interface"), json::defaulted("user_config"))

// ---- "notification" -------------------------------------------------------------------------------

struct NotificationTargetConfig {
    std::string id;
    NotificationChannel channel = NotificationChannel::Apns;
    std::string device_token;
    std::optional<std::string> topic;
    bool enabled = true;
    bool operator==(const NotificationTargetConfig&) const = default;
};
QUARN_DESCRIBE(NotificationTargetConfig, (id, channel, device_token, topic, enabled))
QUARN_JSON_RECORD(NotificationTargetConfig, json::plain, json::field("id"), json::field("channel"),
                  json::field("device_token").secret(), nullable_field("topic"), json::field("enabled"))

struct ApnsNotificationConfig {
    bool enabled = false;
    std::optional<std::string> certificate_path;
    std::optional<std::string> certificate_password;
    std::string environment = "sandbox";
    std::optional<std::string> topic;
    bool operator==(const ApnsNotificationConfig&) const = default;
};
QUARN_DESCRIBE(ApnsNotificationConfig, (enabled, certificate_path, certificate_password, environment, topic))
QUARN_JSON_RECORD(ApnsNotificationConfig, json::plain, json::defaulted("enabled"),
                  nullable_field("certificate_path"), nullable_field("certificate_password").secret(),
                  json::defaulted("environment"), nullable_field("topic"))

struct FcmNotificationConfig {
    bool enabled = false;
    std::optional<std::string> service_account_json;
    std::optional<std::string> project_id;
    bool operator==(const FcmNotificationConfig&) const = default;
};
QUARN_DESCRIBE(FcmNotificationConfig, (enabled, service_account_json, project_id))
QUARN_JSON_RECORD(FcmNotificationConfig, json::plain, json::defaulted("enabled"),
                  nullable_field("service_account_json").secret(), nullable_field("project_id"))

struct TpnsNotificationConfig {
    bool enabled = false;
    std::optional<std::string> access_id;
    std::optional<std::string> secret_key;
    bool operator==(const TpnsNotificationConfig&) const = default;
};
QUARN_DESCRIBE(TpnsNotificationConfig, (enabled, access_id, secret_key))
QUARN_JSON_RECORD(TpnsNotificationConfig, json::plain, json::defaulted("enabled"),
                  nullable_field("access_id"), nullable_field("secret_key").secret())

struct NotificationConfig {
    bool enabled = false;
    std::uint16_t queue_capacity = 128;
    std::uint8_t max_retries = 3;
    bool notify_on_startup = false;
    std::vector<NotificationTargetConfig> targets;
    ApnsNotificationConfig apns;
    FcmNotificationConfig fcm;
    TpnsNotificationConfig tpns;
    bool operator==(const NotificationConfig&) const = default;
};
QUARN_DESCRIBE(NotificationConfig,
               (enabled, queue_capacity, max_retries, notify_on_startup, targets, apns, fcm, tpns))
QUARN_JSON_RECORD(NotificationConfig, json::plain, json::defaulted("enabled"),
                  json::defaulted("queue_capacity"), json::defaulted("max_retries"),
                  json::defaulted("notify_on_startup"), json::defaulted("targets"), json::defaulted("apns"),
                  json::defaulted("fcm"), json::defaulted("tpns"))

// ---- "terminal" -----------------------------------------------------------------------------------

struct TerminalObserverPatternConfig {
    std::string id;
    TerminalObserverPatternKind kind = TerminalObserverPatternKind::Confirmation;
    std::vector<std::string> substrings;
    bool enabled = true;
    bool operator==(const TerminalObserverPatternConfig&) const = default;
};
QUARN_DESCRIBE(TerminalObserverPatternConfig, (id, kind, substrings, enabled))
QUARN_JSON_RECORD(TerminalObserverPatternConfig, json::plain, json::defaulted("id"), json::defaulted("kind"),
                  json::defaulted("substrings"), json::defaulted("enabled"))

struct TerminalEnvVar {
    std::string name;
    std::string value;  // stored as it is (not protected)
    bool enabled = true;
    bool operator==(const TerminalEnvVar&) const = default;
};
QUARN_DESCRIBE(TerminalEnvVar, (name, value, enabled))
QUARN_JSON_RECORD(TerminalEnvVar, json::plain, json::defaulted("name"), json::defaulted("value"),
                  json::defaulted("enabled"))

struct TerminalConfig {
    bool enabled = true;
    bool auto_confirm = true;
    std::uint16_t analysis_delay_seconds = 3;
    std::uint16_t confirmation_grace_seconds = 30;
    bool notify_on_completion = true;
    std::vector<TerminalObserverPatternConfig> patterns;
    std::optional<std::string> llm_provider;  // legacy: moved to llm.terminal at load
    std::vector<TerminalEnvVar> env_vars;
    bool operator==(const TerminalConfig&) const = default;
};
QUARN_DESCRIBE(TerminalConfig, (enabled, auto_confirm, analysis_delay_seconds, confirmation_grace_seconds,
                                notify_on_completion, patterns, llm_provider, env_vars))
QUARN_JSON_RECORD(TerminalConfig, json::plain, json::defaulted("enabled"), json::defaulted("auto_confirm"),
                  json::defaulted("analysis_delay_seconds"), json::defaulted("confirmation_grace_seconds"),
                  json::defaulted("notify_on_completion"), json::defaulted("patterns"),
                  omitted_when_absent("llm_provider"), json::defaulted("env_vars"))

// ---- "environment" --------------------------------------------------------------------------------

struct EnvironmentVariable {
    std::string key;
    std::string value;  // plain in memory; protected in the file
    bool operator==(const EnvironmentVariable&) const = default;
};
QUARN_DESCRIBE(EnvironmentVariable, (key, value))
QUARN_JSON_RECORD(EnvironmentVariable, json::plain, json::field("key"), json::defaulted("value"))

struct EnvironmentNode;
struct EnvironmentLeaf;

// A group of profiles; also the root of the tree (`environment.root`). The tree operations search
// and change the children only: the root's own id and name play no part in them.
struct EnvironmentGroup {
    std::string id;
    std::string name;
    std::vector<EnvironmentNode> children;

    // Depth-first, pre-order: the first node with the id, or null.
    static const EnvironmentNode* find_node(const std::vector<EnvironmentNode>& children,
                                            std::string_view id);
    static EnvironmentNode* find_node_mut(std::vector<EnvironmentNode>& children, std::string_view id);
    // Under the node `parent_id` (a group), else at the top; at `position` (at most the number of
    // children), else at the end. False (and the node dropped) when the parent is missing or a leaf,
    // or the position is past the end.
    static bool insert_node(EnvironmentGroup& root, const std::optional<std::string>& parent_id,
                            EnvironmentNode node, std::optional<std::size_t> position);
    // Removes every direct child of the root with the id; when there is none, the matching direct
    // children of the first group (depth-first) that has any. True when something was removed.
    static bool remove_node(EnvironmentGroup& root, std::string_view id);

    bool operator==(const EnvironmentGroup&) const;
};
QUARN_DESCRIBE(EnvironmentGroup, (id, name, children))
QUARN_JSON_RECORD(EnvironmentGroup, json::plain, json::defaulted("id"), json::defaulted("name"),
                  json::defaulted("children"))

struct EnvironmentLeaf {
    std::string id;
    std::string name;
    std::vector<EnvironmentVariable> variables;
    bool operator==(const EnvironmentLeaf&) const = default;
};
QUARN_DESCRIBE(EnvironmentLeaf, (id, name, variables))
QUARN_JSON_RECORD(EnvironmentLeaf, json::plain, json::defaulted("id"), json::defaulted("name"),
                  json::defaulted("variables"))

// A node of the tree: {"kind": "group", ...} or {"kind": "leaf", ...}.
struct EnvironmentNode : std::variant<EnvironmentGroup, EnvironmentLeaf> {
    using variant::variant;

    bool is_group() const { return index() == 0; }
    bool is_leaf() const { return index() == 1; }
    EnvironmentGroup* group() { return std::get_if<EnvironmentGroup>(this); }
    const EnvironmentGroup* group() const { return std::get_if<EnvironmentGroup>(this); }
    EnvironmentLeaf* leaf() { return std::get_if<EnvironmentLeaf>(this); }
    const EnvironmentLeaf* leaf() const { return std::get_if<EnvironmentLeaf>(this); }
    const std::string& id() const;
    const std::string& name() const;

    friend bool operator==(const EnvironmentNode& a, const EnvironmentNode& b) {
        return static_cast<const variant&>(a) == static_cast<const variant&>(b);
    }
};
QUARN_JSON_UNION(EnvironmentNode, "EnvironmentNode", json::Tagging::Internal, "kind", "group", "leaf")

inline bool EnvironmentGroup::operator==(const EnvironmentGroup& o) const {
    return id == o.id && name == o.name && children == o.children;
}

// The section: {"root": {...}}. The older list form {"entries": [...]} is still read: each entry
// becomes a leaf appended to the root's children; it is never written.
struct EnvironmentConfig {
    EnvironmentGroup root;
    bool operator==(const EnvironmentConfig&) const = default;
};
bool json_read(json::Reader& r, EnvironmentConfig& out);
void json_write(json::Writer& w, const EnvironmentConfig& value);
void json_debug(std::string& out, const EnvironmentConfig& value);

// Plain helpers over the tree (the root's children are searched through EnvironmentGroup's statics).
const EnvironmentNode* find_node_inner(const EnvironmentNode& node, std::string_view id);
EnvironmentNode* find_node_mut_inner(EnvironmentNode& node, std::string_view id);
bool insert_into_children(std::vector<EnvironmentNode>& children, EnvironmentNode node,
                          std::optional<std::size_t> position);
bool remove_node_inner(EnvironmentNode& node, std::string_view id);
// The ids of the node and all its descendants, pre-order.
void collect_subtree_ids(const EnvironmentNode& node, std::vector<std::string>& out);
// Every leaf of the subtree, depth-first (a leaf appends itself).
void collect_leaves_inner(const EnvironmentNode& node, std::vector<const EnvironmentLeaf*>& out);
// Raises `max` to every id in the subtree that is an unsigned 64-bit decimal number.
void collect_max_numeric_id_node(const EnvironmentNode& node, std::uint64_t& max);

// ---- "addons" -------------------------------------------------------------------------------------

struct AddonEntryConfig {
    bool enabled = false;
    StringMap user_config;  // secret values in protected form
    bool operator==(const AddonEntryConfig&) const = default;
};
QUARN_DESCRIBE(AddonEntryConfig, (enabled, user_config))
QUARN_JSON_RECORD(AddonEntryConfig, json::plain, json::defaulted("enabled"), json::defaulted("user_config"))

struct AddonsConfig {
    std::map<std::string, AddonEntryConfig> entries;
    bool operator==(const AddonsConfig&) const = default;
};
QUARN_DESCRIBE(AddonsConfig, (entries))
QUARN_JSON_RECORD(AddonsConfig, json::plain, json::defaulted("entries"))

// ---- "llm" ----------------------------------------------------------------------------------------

// One selection: which LLM addon does one kind of work.
struct LlmProviderConfig {
    bool enabled = false;
    std::optional<std::string> provider;  // addon id
    StringMap user_config;                // secret values in protected form
    std::uint16_t max_failures = 3;
    std::uint32_t retry_cooldown_secs = 300;

    // Enabled with a provider that is not blank.
    bool is_usable() const;
    bool operator==(const LlmProviderConfig&) const = default;
};
QUARN_DESCRIBE(LlmProviderConfig, (enabled, provider, user_config, max_failures, retry_cooldown_secs))
QUARN_JSON_RECORD(LlmProviderConfig, json::plain, json::defaulted("enabled"), omitted_when_absent("provider"),
                  json::defaulted("user_config"), json::defaulted("max_failures"),
                  json::defaulted("retry_cooldown_secs"))

// A selection that also names the language of its output; one flat JSON object with the provider's
// keys followed by "output_language".
struct GitLlmConfig : LlmProviderConfig {
    std::string output_language = std::string(kDefaultAutoOutputLanguage);
    bool operator==(const GitLlmConfig&) const = default;
};
struct TranslationLlmConfig : LlmProviderConfig {
    std::string output_language = std::string(kDefaultOutputLanguage);
    bool operator==(const TranslationLlmConfig&) const = default;
};
bool json_read(json::Reader& r, GitLlmConfig& out);
void json_write(json::Writer& w, const GitLlmConfig& value);
void json_debug(std::string& out, const GitLlmConfig& value);
bool json_read(json::Reader& r, TranslationLlmConfig& out);
void json_write(json::Writer& w, const TranslationLlmConfig& value);
void json_debug(std::string& out, const TranslationLlmConfig& value);

struct LlmConfig {
    GitLlmConfig terminal;
    GitLlmConfig git;
    GitLlmConfig git_conflict;
    LlmProviderConfig chat;
    LlmProviderConfig voice_polish;
    TranslationLlmConfig code_analysis;
    TranslationLlmConfig translation;

    // The selection of a use category ("git_conflict", "voice_polish", ...), or null.
    const LlmProviderConfig* selection(std::string_view category) const;
    bool operator==(const LlmConfig&) const = default;
};
QUARN_DESCRIBE(LlmConfig, (terminal, git, git_conflict, chat, voice_polish, code_analysis, translation))
QUARN_JSON_RECORD(LlmConfig, json::plain, json::defaulted("terminal"), json::defaulted("git"),
                  json::defaulted("git_conflict"), json::defaulted("chat"), json::defaulted("voice_polish"),
                  json::defaulted("code_analysis"), json::defaulted("translation"))

// ---- "asr" ----------------------------------------------------------------------------------------

struct AsrConfig {
    bool enabled = false;
    bool load_on_startup = false;
    std::string provider;
    StringMap provider_config;  // secret values in protected form
    std::string model_path;
    std::string model_id;
    std::string model_relative_path;
    std::string device;
    std::string input_device;
    std::string bind_address = default_asr_bind_address();
    std::uint16_t port = kDefaultAsrPort;
    std::optional<std::string> access_token;  // protected form

    // The bearer token for the speech-recognition companion: the decrypted access token, else the
    // provider's "access_token" entry (decrypted, or as stored when that fails), else nothing.
    std::optional<std::string> effective_token() const;
    bool operator==(const AsrConfig&) const = default;
};
QUARN_DESCRIBE(AsrConfig, (enabled, load_on_startup, provider, provider_config, model_path, model_id,
                           model_relative_path, device, input_device, bind_address, port, access_token))
QUARN_JSON_RECORD(AsrConfig, json::plain, json::defaulted("enabled"), json::defaulted("load_on_startup"),
                  json::defaulted("provider"), json::defaulted("provider_config"),
                  json::defaulted("model_path"), json::defaulted("model_id"),
                  json::defaulted("model_relative_path"), json::defaulted("device"),
                  json::defaulted("input_device"), json::defaulted("bind_address"), json::defaulted("port"),
                  omitted_when_absent("access_token").secret())

// ---- "mcp" ----------------------------------------------------------------------------------------

struct McpTemplateConfig {
    std::string display_name;
    std::string executable;
    std::string command_template;  // JSON key "template"
    std::string description;
    bool operator==(const McpTemplateConfig&) const = default;
};
QUARN_DESCRIBE(McpTemplateConfig, (display_name, executable, command_template, description))
QUARN_JSON_RECORD(McpTemplateConfig, json::plain, json::defaulted("display_name"),
                  json::defaulted("executable"), json::defaulted("command_template").key("template"),
                  json::defaulted("description"))

namespace detail {
// Read-time defaults that generate secrets.
void default_server_section(void* server);
void default_mcp_section(void* mcp);
void default_mcp_access_token(void* token);
// How many secrets the read-time defaults generated on this thread (the reader resets it).
std::size_t& generated_defaults();
}  // namespace detail

struct McpConfig {
    bool enabled = true;
    std::uint16_t port = 7880;
    std::string bind_address = "127.0.0.1";
    std::string access_token;  // the bearer token, stored protected like the environment values
    std::uint32_t stream_throttle_ms = 100;
    std::map<std::string, McpTemplateConfig> templates;

    // The section default: the field defaults with a newly generated access token.
    static McpConfig make_default();
    bool operator==(const McpConfig&) const = default;
};
QUARN_DESCRIBE(McpConfig, (enabled, port, bind_address, access_token, stream_throttle_ms, templates))
QUARN_JSON_RECORD(McpConfig, json::plain, json::defaulted("enabled"), json::defaulted("port"),
                  json::defaulted("bind_address"),
                  json::defaulted("access_token").secret().default_by(&detail::default_mcp_access_token),
                  json::defaulted("stream_throttle_ms"), json::defaulted("templates"))

// ---- "remote_desktop" -----------------------------------------------------------------------------

struct RemoteDesktopConfig {
    bool enabled = true;
    std::optional<std::string> adb_path;
    std::optional<std::string> android_sdk_path;
    std::optional<std::string> android_studio_path;
    std::optional<std::string> screen_encoder;
    std::optional<std::uint32_t> screen_fps;
    std::optional<std::string> screen_max_resolution;
    std::optional<std::uint8_t> screen_bitrate_mbps;
    bool screen_virtual_display = true;
    bool operator==(const RemoteDesktopConfig&) const = default;
};
QUARN_DESCRIBE(RemoteDesktopConfig,
               (enabled, adb_path, android_sdk_path, android_studio_path, screen_encoder, screen_fps,
                screen_max_resolution, screen_bitrate_mbps, screen_virtual_display))
QUARN_JSON_RECORD(RemoteDesktopConfig, json::plain, json::defaulted("enabled"), nullable_field("adb_path"),
                  nullable_field("android_sdk_path"), nullable_field("android_studio_path"),
                  nullable_field("screen_encoder"), nullable_field("screen_fps"),
                  nullable_field("screen_max_resolution"), nullable_field("screen_bitrate_mbps"),
                  json::defaulted("screen_virtual_display"))

// ---- The document ---------------------------------------------------------------------------------

struct TerminalServerConfig {
    std::uint32_t version = kCurrentVersion;
    ServerConfig server;
    DeviceConfig device;
    UartConfig uart;
    DdnsConfig ddns;
    NotificationConfig notification;
    TerminalConfig terminal;
    EnvironmentConfig environment;
    AddonsConfig addons;
    LlmConfig llm;
    AsrConfig asr;
    McpConfig mcp;
    RemoteDesktopConfig remote_desktop;

    // Version 2, every section at its default, a new secret key and a new MCP access token.
    static TerminalServerConfig make_default();
    bool operator==(const TerminalServerConfig&) const = default;
};
QUARN_DESCRIBE(TerminalServerConfig, (version, server, device, uart, ddns, notification, terminal,
                                      environment, addons, llm, asr, mcp, remote_desktop))
QUARN_JSON_RECORD(TerminalServerConfig, json::plain, json::defaulted("version"),
                  json::defaulted("server").default_by(&detail::default_server_section),
                  json::defaulted("device"), json::defaulted("uart"), json::defaulted("ddns"),
                  json::defaulted("notification"), json::defaulted("terminal").alias("terminal_observer"),
                  json::defaulted("environment"), json::defaulted("addons"), json::defaulted("llm"),
                  json::defaulted("asr"), json::defaulted("mcp").default_by(&detail::default_mcp_section),
                  json::defaulted("remote_desktop"))

}  // namespace quarn::server::config
