#include "server/debug/generate.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "common/async/async.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/atomic_write.hpp"
#include "core/json/reader.hpp"
#include "core/json/string_literal.hpp"
#include "core/json/writer.hpp"

namespace quarn::server::debug {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

using Entry = std::pair<std::string_view, std::string_view>;  // name, command

struct Starter {
    Entry launch;
    std::vector<Entry> commands;
};

Starter starter_for(ProjectKind kind) {
    switch (kind) {
        case ProjectKind::Gradle:
            return {{"Android debug build", "./gradlew installDebug"},
                    {{"Build debug", "./gradlew assembleDebug"}, {"Run tests", "./gradlew test"}}};
        case ProjectKind::Xcode:
            return {{"Xcode build", "xcodebuild build"},
                    {{"Build", "xcodebuild build"}, {"Run tests", "xcodebuild test"}}};
        case ProjectKind::Dotnet:
            return {{".NET run", "dotnet run"}, {{"Build", "dotnet build"}, {"Run tests", "dotnet test"}}};
        case ProjectKind::Npm:
            return {{"npm start", "npm start"},
                    {{"Install dependencies", "npm install"},
                     {"Build", "npm run build"},
                     {"Run tests", "npm test"}}};
        case ProjectKind::Cargo:
            return {{"Cargo run", "cargo run"},
                    {{"Build", "cargo build"}, {"Run tests", "cargo test"}, {"Run", "cargo run"}}};
        case ProjectKind::None:
            break;
    }
    return {{"Project launch", "echo 'Configure this launch command in .quarn/launch.json'"},
            {{"Git pull", "git pull"}, {"List files", "ls"}}};
}

bool has_extension(const std::string& folder, std::string_view a, std::string_view b) {
    const auto equal_ignoring_case = [](std::string_view x, std::string_view y) {
        return std::ranges::equal(
            x, y, [](unsigned char p, unsigned char q) { return std::tolower(p) == std::tolower(q); });
    };
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return false;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) return false;
        const std::string ext = it->path().extension().string();
        if (ext.size() < 2) continue;
        const std::string_view name = std::string_view(ext).substr(1);
        if (equal_ignoring_case(name, a) || equal_ignoring_case(name, b)) return true;
    }
    return false;
}

// Whether `inner`, both resolved, lies in `outer` or is it.
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// Whether a parsed tool file already holds entries: a non-empty array under one of `keys` of the
// top-level object (the last occurrence of a key counts), or, when `bare_array` is set, a non-empty
// top-level array. The error is the reader's message for text that is not JSON.
quarn::expected<bool, std::string> holds_entries(std::string_view text, std::array<std::string_view, 2> keys,
                                                 bool bare_array) {
    {
        json::Reader r(text);
        if (r.skip_value() && !r.at_end()) r.fail_here("trailing characters");
        if (r.failed()) return quarn::unexpected(r.error().message());
    }
    json::Reader r(text);
    const auto non_empty_array = [&r] {
        if (r.peek() != json::Token::Array) return false;
        const auto start = r.checkpoint();
        r.begin_array();
        const bool item = r.next_element(true) == json::Reader::Next::Item;
        r.restore(start);
        return item;
    };
    if (r.peek() == json::Token::Array) return bare_array && non_empty_array();
    if (r.peek() != json::Token::Object) return false;
    r.begin_object();
    std::array<bool, 2> found{};
    for (bool first = true;; first = false) {
        std::string_view key;
        if (r.next_member(first, key) != json::Reader::Next::Item) break;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (key == keys[k]) found[k] = non_empty_array();
        }
        r.skip_value();
    }
    return found[0] || found[1];
}

struct Target {
    fs::path root;
    fs::path tool_folder;
};

quarn::expected<Target, ChainError> resolve_quarn_dir(const fs::path& path) {
    if (path.filename() == kToolFolder) {
        const fs::path parent = path.parent_path();
        if (parent.empty() || parent == path)
            return quarn::unexpected(ChainError(".quarn path must have a parent directory"));
        return Target{git_root_blocking(parent.string()).value_or(parent.string()), path};
    }
    std::error_code error;
    const auto status = fs::status(path, error);
    if (error) return quarn::unexpected(ChainError("Failed to inspect " + path.string(), error.message()));
    if (!fs::is_directory(status))
        return quarn::unexpected(ChainError(path.string() + " is not a directory"));
    auto root = git_root_blocking(path.string());
    if (!root) {
        return quarn::unexpected(
            ChainError(path.string() + " is neither a .quarn directory nor inside a Git repository"));
    }
    return Target{*root, fs::path(*root) / kToolFolder};
}

// The tool folder must stay in the project once links are followed, so that nothing is written
// through a link to a place outside it. Checked before the folder is made where the path resolves, and
// again once it exists.
bool stays_in_project(const Target& target) {
    std::error_code error;
    const fs::path root = fs::weakly_canonical(target.root, error);
    if (error) return true;  // the steps that follow report what is wrong with the path
    const fs::path folder = fs::weakly_canonical(target.tool_folder, error);
    return error || is_within(folder, root);
}

quarn::expected<void, ChainError> ensure_quarn_dir(const Target& target) {
    const auto outside = [&target] {
        return quarn::unexpected(ChainError(target.tool_folder.string() + " resolves outside the project"));
    };
    if (!stays_in_project(target)) return outside();
    std::error_code error;
    const auto status = fs::status(target.tool_folder, error);
    if (!error && !fs::is_directory(status))
        return quarn::unexpected(ChainError(target.tool_folder.string() + " is not a directory"));
    if (error) {
        if (error != std::errc::no_such_file_or_directory)
            return quarn::unexpected(
                ChainError("Failed to inspect " + target.tool_folder.string(), error.message()));
        fs::create_directories(target.tool_folder, error);
        if (error)
            return quarn::unexpected(
                ChainError("Failed to create " + target.tool_folder.string(), error.message()));
    }
    if (!stays_in_project(target)) return outside();
    return {};
}

quarn::expected<void, ChainError> generate_blocking(const std::string& quarn_path,
                                                    const std::string& config_type) {
    if (!quarn_path.starts_with('/'))
        return quarn::unexpected(ChainError(".quarn path must be absolute: " + quarn_path));
    const bool launch = config_type == "launch";
    if (!launch && config_type != "commands")
        return quarn::unexpected(ChainError("unsupported .quarn configuration type: " + config_type));

    std::string path = quarn_path;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    auto target = resolve_quarn_dir(fs::path(path));
    if (!target) return quarn::unexpected(target.error());
    if (auto ready = ensure_quarn_dir(*target); !ready) return quarn::unexpected(ready.error());
    const fs::path file = target->tool_folder / (launch ? kLaunchFile : kCommandFile);

    const ToolFileText existing =
        read_tool_file(target->tool_folder.string(), launch ? kLaunchFile : kCommandFile);
    if (existing.status != ToolFileText::Status::Read && existing.status != ToolFileText::Status::Missing)
        return quarn::unexpected(tool_file_error(file.string(), existing));
    if (existing.status == ToolFileText::Status::Read) {
        // A file that does not parse may be half edited: it is kept, and the reason is reported.
        auto configured = launch ? holds_entries(existing.text, {"launch", "configurations"}, false)
                                 : holds_entries(existing.text, {"commands", "quickCommands"}, true);
        if (!configured)
            return quarn::unexpected(ChainError("Failed to parse " + file.string(), configured.error()));
        if (*configured) return {};
    }

    const ProjectKind kind = detect_project(target->root.string());
    const std::string content = launch ? launch_file_content(kind) : command_file_content(kind);
    if (auto written = common::atomic_write(file, std::string_view(content), false); !written)
        return quarn::unexpected(ChainError("Failed to write " + file.string(), written.error()));
    return {};
}

}  // namespace

ProjectKind detect_project(const std::string& root) {
    const auto exists = [&root](std::string_view name) {
        std::error_code error;
        return fs::exists(fs::path(root) / name, error);
    };
    if (exists("gradlew") || exists("gradlew.bat") || exists("settings.gradle") ||
        exists("settings.gradle.kts"))
        return ProjectKind::Gradle;
    if (exists("package.json")) return ProjectKind::Npm;
    if (exists("Cargo.toml")) return ProjectKind::Cargo;
    if (exists("global.json")) return ProjectKind::Dotnet;
    if (has_extension(root, "sln", "csproj")) return ProjectKind::Dotnet;
    if (has_extension(root, "xcodeproj", "xcworkspace")) return ProjectKind::Xcode;
    return ProjectKind::None;
}

std::string launch_file_content(ProjectKind kind) {
    const auto [name, command] = starter_for(kind).launch;
    std::string out;
    json::Writer w(out, json::Style::Pretty);
    w.begin_object();
    w.key("launch");
    w.begin_array();
    w.begin_object();
    w.key("command");
    w.string(command);
    w.key("name");
    w.string(name);
    w.end_object();
    w.end_array();
    w.end_object();
    return out;
}

std::string command_file_content(ProjectKind kind) {
    std::string entries;
    for (const auto& [name, command] : starter_for(kind).commands) {
        if (!entries.empty()) entries += ",\n";
        entries += "    {\n      \"name\": " + json::string_literal(name) +
                   ",\n      \"command\": " + json::string_literal(command) + ",\n      \"env\": {}\n    }";
    }
    return "{\n  \"comment\": " +
           json::string_literal(
               "Ask a code agent (e.g. Claude Code or Codex) to refine these commands for your project.") +
           ",\n  \"commands\": [\n" + entries + "\n  ]\n}\n";
}

Async<quarn::expected<void, ChainError>> generate(std::string quarn_path, std::string config_type) {
    auto job = [quarn_path = std::move(quarn_path), config_type = std::move(config_type)] {
        return generate_blocking(quarn_path, config_type);
    };
    co_return co_await common::async::spawn_blocking(std::move(job));
}

}  // namespace quarn::server::debug
