// Feeds arbitrary bytes to the readers of a project's ".quarn/launch.json" and ".quarn/commands.json",
// through a real file descriptor as the server reads them. Beyond not crashing: the file reader gives back
// exactly the bytes when they are UTF-8 within the size limit, a launch list holds no blank names, the
// command checks accept only entries with a name and a command and unique names, and the operating-system
// filter only drops entries. A shell line keeps a line without placeholders, and a plain folder name
// goes into it unquoted.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "common/unicode_trim.hpp"
#include "core/utf8.hpp"
#include "server/debug/tool_files.hpp"

using namespace quarn::server::debug;

namespace {

// The bytes as the tool-file reader sees them in a file of that content.
ToolFileText read_back(std::string_view bytes) {
    const int fd = ::memfd_create("tool-file", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    ToolFileText file = read_tool_file(fd);
    ::close(fd);
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const ToolFileText file = read_back(bytes);
    if (size > kMaxToolFileSize) {
        if (file.status != ToolFileText::Status::TooLarge) std::abort();
        return 0;
    }
    if (file.status == ToolFileText::Status::Failed) {
        if (quarn::core::valid_utf8(bytes)) std::abort();
        return 0;
    }
    if (file.status != ToolFileText::Status::Read || file.text != bytes) std::abort();
    const std::string_view text = file.text;

    if (auto launches = parse_launch_file(text)) {
        for (const auto& launch : *launches) {
            if (quarn::common::trim_unicode_whitespace(launch.name).empty()) std::abort();
            (void)expand_workspace_vars(launch.program, "/root of ${workspaceFolder}");
            // A line without placeholders stays as it is.
            if (launch.pre_launch_task && launch.pre_launch_task->find("${") == std::string::npos &&
                expand_workspace_vars_in_shell_line(*launch.pre_launch_task, "/a 'b\" $c") !=
                    *launch.pre_launch_task)
                std::abort();
            // A plain folder name goes in as the plain expansion puts it.
            if (launch.pre_launch_task &&
                expand_workspace_vars_in_shell_line(*launch.pre_launch_task, "/src/p-1.2") !=
                    expand_workspace_vars(*launch.pre_launch_task, "/src/p-1.2"))
                std::abort();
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
