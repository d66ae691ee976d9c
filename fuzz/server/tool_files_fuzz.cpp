// Feeds arbitrary bytes to the readers of a project's ".quarn/launch.json" and ".quarn/commands.json".
// Beyond not crashing: a launch list holds no blank names, the command checks accept only entries with a
// name and a command and unique names, and the operating-system filter only drops entries.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "common/unicode_trim.hpp"
#include "server/debug/tool_files.hpp"

using namespace quarn::server::debug;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto launches = parse_launch_file(text)) {
        for (const auto& launch : *launches) {
            if (quarn::common::trim_unicode_whitespace(launch.name).empty()) std::abort();
            (void)expand_workspace_vars(launch.program, "/root of ${workspaceFolder}");
        }
    }
    (void)top_level_keys(text);

    auto entries = parse_command_file(text);
    if (!entries) return 0;
    const auto cause = check_command_entries(*entries);
    if (!cause) {
        std::set<std::string_view> names;
        for (const auto& entry : *entries) {
            if (quarn::common::trim_unicode_whitespace(entry.command.name).empty()) std::abort();
            if (quarn::common::trim_unicode_whitespace(entry.command.command).empty()) std::abort();
            if (!names.insert(entry.command.name).second) std::abort();
        }
    }
    const std::size_t count = entries->size();
    if (filter_commands_for_os(*entries).size() > count) std::abort();
    return 0;
}
