#include "server/config/types.hpp"

#include "common/secrets/secrets.hpp"
#include "common/unicode_trim.hpp"

namespace quarn::server::config {

namespace secrets = common::secrets;

std::string default_ddns_ip_family() {
    return "ipv4";
}

std::string default_asr_bind_address() {
    return "127.0.0.1";
}

std::string default_uart_terminal_type() {
    return "vt100";
}

std::string_view notification_channel_name(NotificationChannel channel) {
    switch (channel) {
        case NotificationChannel::Apns:
            return "Apns";
        case NotificationChannel::Fcm:
            return "Fcm";
        case NotificationChannel::Tpns:
            return "Tpns";
    }
    return "Apns";
}

namespace detail {

std::size_t& generated_defaults() {
    thread_local std::size_t count = 0;
    return count;
}

void default_server_section(void* server) {
    *static_cast<ServerConfig*>(server) = ServerConfig::make_default();
    ++generated_defaults();
}

void default_mcp_section(void* mcp) {
    *static_cast<McpConfig*>(mcp) = McpConfig::make_default();
    ++generated_defaults();
}

void default_mcp_access_token(void* token) {
    *static_cast<std::string*>(token) = secrets::generate_random_token(kMcpAccessTokenLength);
    ++generated_defaults();
}

}  // namespace detail

ServerConfig ServerConfig::make_default() {
    ServerConfig c;
    c.secret_key = secrets::generate_server_secret_key();
    return c;
}

McpConfig McpConfig::make_default() {
    McpConfig c;
    c.access_token = secrets::generate_random_token(kMcpAccessTokenLength);
    return c;
}

TerminalServerConfig TerminalServerConfig::make_default() {
    TerminalServerConfig c;
    c.server = ServerConfig::make_default();
    c.mcp = McpConfig::make_default();
    return c;
}

const std::string& EnvironmentNode::id() const {
    return std::visit([](const auto& n) -> const std::string& { return n.id; },
                      static_cast<const variant&>(*this));
}

const std::string& EnvironmentNode::name() const {
    return std::visit([](const auto& n) -> const std::string& { return n.name; },
                      static_cast<const variant&>(*this));
}

bool LlmProviderConfig::is_usable() const {
    return enabled && provider && !common::trim_unicode_whitespace(*provider).empty();
}

const LlmProviderConfig* LlmConfig::selection(std::string_view category) const {
    if (category == "terminal") return &terminal;
    if (category == "git") return &git;
    if (category == "git_conflict") return &git_conflict;
    if (category == "chat") return &chat;
    if (category == "voice_polish") return &voice_polish;
    if (category == "code_analysis") return &code_analysis;
    if (category == "translation") return &translation;
    return nullptr;
}

std::optional<std::string> AsrConfig::effective_token() const {
    if (access_token && !common::trim_unicode_whitespace(*access_token).empty()) {
        auto plain = secrets::decrypt_addon_secret(*access_token);
        if (plain && !plain->empty()) return std::move(*plain);
    }
    const auto entry = provider_config.find("access_token");
    if (entry != provider_config.end()) {
        const std::string_view stored = common::trim_unicode_whitespace(entry->second);
        if (!stored.empty()) {
            auto plain = secrets::decrypt_addon_secret(stored);
            return plain ? std::move(*plain) : std::string(stored);
        }
    }
    return std::nullopt;
}

}  // namespace quarn::server::config
