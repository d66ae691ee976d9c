#include "server/agent_history/paths.hpp"

#include <cctype>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/utf8.hpp"

namespace quarn::server::agent_history {

namespace {

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

void replace_all(std::string& text, char from, char to) {
    for (char& c : text)
        if (c == from) c = to;
}

}  // namespace

std::optional<fs::path> user_home_dir() {
    if (auto profile = env_text("USERPROFILE")) return fs::path(*profile);
    if (auto home = env_text("HOME")) return fs::path(*home);
    return std::nullopt;
}

std::string expand_home_path_text(std::string_view text) {
    auto home = user_home_dir();
    if (!home) return std::string(text);
    if (text == "~") return core::lossy_utf8(home->string());
    if (text.starts_with("~/")) return core::lossy_utf8((*home / fs::path(text.substr(2))).string());
    return std::string(text);
}

std::string strip_windows_extended_path_prefix(std::string_view text) {
    if (text.starts_with(R"(\\?\UNC\)")) return std::string(R"(\\)") + std::string(text.substr(8));
    if (text.starts_with(R"(\\?\)")) return std::string(text.substr(4));
    return std::string(text);
}

std::string display_path_string(const fs::path& path) {
    return strip_windows_extended_path_prefix(core::lossy_utf8(path.string()));
}

std::string normalize_path_text(std::string_view text) {
    std::string out = strip_windows_extended_path_prefix(expand_home_path_text(text));
    replace_all(out, '\\', '/');
    return ascii_lower(std::move(out));
}

bool is_path_within_project(std::string_view path, std::string_view project) {
    if (path == project) return true;
    if (project.ends_with('/')) return path.starts_with(project);
    return path.size() > project.size() && path.starts_with(project) && path[project.size()] == '/';
}

bool is_same_brenn_project(std::string_view a, std::string_view b) {
    auto trimmed = [](std::string_view text) {
        std::string out = normalize_path_text(text);
        while (out.ends_with('/'))
            out.pop_back();
        return out;
    };
    return trimmed(a) == trimmed(b);
}

std::string normalize_qwen_project_path(std::string_view text) {
    std::string out = strip_windows_extended_path_prefix(expand_home_path_text(text));
    replace_all(out, '\\', '/');
    while (out.ends_with('/'))
        out.pop_back();
    return out;
}

bool is_same_qwen_project(std::string_view cwd, std::string_view working_path) {
    const std::string artifact = normalize_qwen_project_path(cwd);
    const std::string project = normalize_qwen_project_path(working_path);
    if (artifact == project) return true;
    constexpr std::string_view kMarker = "/.qwen/worktrees/";
    const auto at = artifact.rfind(kMarker);
    return at != std::string::npos && std::string_view(artifact).substr(0, at) == project;
}

std::string sanitized_project_path(std::string_view working_path) {
    const std::string expanded = expand_home_path_text(working_path);
    std::string out;
    out.reserve(expanded.size());
    for (std::size_t i = 0; i < expanded.size();) {
        const auto c = static_cast<unsigned char>(expanded[i]);
        if (c < 0x80) {
            out.push_back(std::isalnum(c) ? static_cast<char>(c) : '-');
            ++i;
            continue;
        }
        // One "-" per character, however many bytes it takes.
        const auto length = core::utf8_sequence_length(
            reinterpret_cast<const unsigned char*>(expanded.data()) + i, expanded.size() - i);
        out.push_back('-');
        i += length == 0 ? 1 : length;
    }
    return out;
}

std::string pi_resolved_working_path(std::string_view text) {
    std::string expanded = expand_home_path_text(text);
    std::string absolute = expanded;
    if (!expanded.starts_with('/')) {
        std::error_code ec;
        const auto current = fs::current_path(ec);
        if (ec) return strip_windows_extended_path_prefix(core::lossy_utf8(expanded));
        absolute = current.string() + "/" + expanded;
    }
    // Empty and "." components go; ".." and everything else stay; a trailing "/" is kept.
    std::string out = "/";
    std::size_t start = 1;
    while (start <= absolute.size()) {
        auto end = absolute.find('/', start);
        if (end == std::string::npos) end = absolute.size();
        const std::string_view part(absolute.data() + start, end - start);
        if (!part.empty() && part != ".") {
            if (out.size() > 1) out.push_back('/');
            out.append(part);
        }
        start = end + 1;
    }
    if (absolute.size() > 1 && absolute.ends_with('/') && !out.ends_with('/')) out.push_back('/');
    return strip_windows_extended_path_prefix(core::lossy_utf8(out));
}

std::string pi_session_directory_name(std::string_view path) {
    std::string text = strip_windows_extended_path_prefix(path);
    if (text.starts_with('/'))
        text.erase(0, 1);
    else if (text.starts_with('\\'))
        text.erase(0, 1);
    for (char& c : text)
        if (c == '/' || c == '\\' || c == ':') c = '-';
    return "--" + text + "--";
}

std::optional<fs::path> canonical_folder(const fs::path& path) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec || !fs::is_directory(canonical, ec) || ec) return std::nullopt;
    return canonical;
}

std::optional<fs::path> confined_regular_file(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    // Whole components: "/a/bc" is not inside "/a/b".
    auto file_part = canonical.begin();
    for (auto root_part = root.begin(); root_part != root.end(); ++root_part, ++file_part) {
        if (*root_part == fs::path()) continue;  // a trailing separator
        if (file_part == canonical.end() || *file_part != *root_part) return std::nullopt;
    }
    if (file_part == canonical.end()) return std::nullopt;  // the root itself
    if (!fs::is_regular_file(fs::symlink_status(canonical, ec)) || ec) return std::nullopt;
    return canonical;
}

}  // namespace quarn::server::agent_history
