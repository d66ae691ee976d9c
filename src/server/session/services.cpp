#include "server/session/services.hpp"

#include <sys/stat.h>

#include "server/config/types.hpp"

namespace quarn::server::session {

bool command_is_available(std::string_view name, const std::optional<std::string>& search_path) {
    if (!search_path || name.empty()) return false;
    std::string_view rest = *search_path;
    for (;;) {
        const auto colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (!entry.empty()) {
            std::string candidate(entry);
            if (candidate.back() != '/') candidate += '/';
            candidate += name;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
        }
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

core::McpCommandTarget mcp_command_target_for_app(std::string_view executable, const config::McpConfig& mcp) {
    for (const auto& [key, entry] : mcp.templates) {
        if (entry.executable != executable && key != executable) continue;
        std::string_view command = entry.command_template;
        while (!command.empty() && (command.front() == ' ' || command.front() == '\t' ||
                                    command.front() == '\n' || command.front() == '\r'))
            command.remove_prefix(1);
        return command.starts_with("{executable}") ? core::McpCommandTarget::Terminal
                                                   : core::McpCommandTarget::InApp;
    }
    return core::McpCommandTarget::Terminal;
}

}  // namespace quarn::server::session
