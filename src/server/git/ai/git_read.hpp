#pragma once
// The git side of the agent's tools: the shell tool's git runs with the server's git program, its fixed
// environment and the read switches of every server read (filters looked up and emptied).

#include <string>

#include "agent/shell_tool.hpp"

namespace quarn::server::git::ai {

agent::ShellToolOptions shell_tool_options(const std::string& root);

}  // namespace quarn::server::git::ai
