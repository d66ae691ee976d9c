#include "server/observer/audit_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "server/session/screen_log.hpp"

namespace quarn::server::observer {

namespace {

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// The last `count` bytes, moved back to a character boundary (so possibly a little longer).
std::string_view tail_bytes(std::string_view text, std::size_t count) {
    if (text.size() <= count) return text;
    std::size_t from = text.size() - count;
    while (from > 0 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80)
        --from;
    return text.substr(from);
}

}  // namespace

std::optional<std::filesystem::path> auto_confirm_log_path_in(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (partial.empty() || partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
        spdlog::warn("Failed to create log dir {}: {}", dir.string(), errno_text(errno));
        return std::nullopt;
    }
    return dir / "auto_confirm.log";
}

std::optional<std::filesystem::path> auto_confirm_log_path(const core::SessionId& session) {
    return auto_confirm_log_path_in(session::session_log_dir(session));
}

void append_auto_confirm_log(const std::filesystem::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        spdlog::warn("Failed to write auto-confirm log \"{}\": {}", path.string(), errno_text(errno));
        return;
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            spdlog::warn("Failed to write auto-confirm log \"{}\": {}", path.string(), errno_text(errno));
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::string_view audit_status_text(const std::optional<PromptMatch>& prompt) {
    if (!prompt) return "idle";
    switch (prompt->status) {
        case core::SessionAppStatus::Selection:
            return "selection";
        case core::SessionAppStatus::ConfirmingNormal:
            return "confirm";
        case core::SessionAppStatus::ConfirmingSpecial:
            return "confirm_special";
        default:
            return "other";
    }
}

std::string analysis_record(std::int64_t now_ms, bool llm_succeeded, const std::optional<PromptMatch>& prompt,
                            std::string_view snapshot) {
    return fmt::format("[{}] ANALYSIS llm={} status={} summary={}\n  snapshot: {}\n\n", now_ms, llm_succeeded,
                       audit_status_text(prompt),
                       prompt ? std::string_view(prompt->summary) : std::string_view(),
                       tail_bytes(snapshot, 500));
}

std::string executed_record(std::int64_t now_ms, const PromptMatch& prompt) {
    return fmt::format("[{}] EXECUTED auto_confirm=true status={} summary={}\n\n", now_ms,
                       audit_status_text(prompt), prompt.summary);
}

std::int64_t unix_millis_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
}

void log_analysis(const core::SessionId& session, bool llm_succeeded,
                  const std::optional<PromptMatch>& prompt, std::string_view snapshot) {
    if (auto path = auto_confirm_log_path(session))
        append_auto_confirm_log(*path, analysis_record(unix_millis_now(), llm_succeeded, prompt, snapshot));
}

void log_auto_confirm_executed(const core::SessionId& session, const PromptMatch& prompt) {
    if (auto path = auto_confirm_log_path(session))
        append_auto_confirm_log(*path, executed_record(unix_millis_now(), prompt));
}

}  // namespace quarn::server::observer
