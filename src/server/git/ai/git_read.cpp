/*
 * Assembles the options the agent's shell tool runs git with: program, environment and root are
 * set once, while arguments pass through run_arguments by way of the prepare hook.
 */
#include "server/git/ai/git_read.hpp"

#include "server/git/read_safety.hpp"
#include "server/git/tracker.hpp"

namespace quarn::server::git::ai {

agent::ShellToolOptions shell_tool_options(const std::string& root) {
    agent::ShellToolOptions options;
    options.root = root;
    options.git_program = git_program();
    options.env = git_command().environment();
    // The environment is captured by copy, so the hook needs nothing from this call.
    options.prepare = [env = options.env](
                          const std::vector<std::string>& args,
                          const std::string& cwd) -> quarn::expected<std::vector<std::string>, std::string> {
        session::ProcessOptions lookup;
        lookup.env = env;
        lookup.cwd = cwd;
        return run_arguments(git_program(), args, lookup);
    };
    return options;
}

}  // namespace quarn::server::git::ai
