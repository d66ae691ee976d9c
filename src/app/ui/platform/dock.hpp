#pragma once
// The launcher's "New Window": the running program started again as an instance of its own, which
// hands itself to the running one or opens its own window through the normal start-up.

#include <filesystem>
#include <string>

#include "core/expected.hpp"

namespace quarn::app::ui::platform {

// Starts `program` without arguments, its standard streams on /dev/null, in a process the caller
// need not wait for (it is reaped here). Fails when it cannot be started.
expected<void, std::string> spawn_detached(const std::filesystem::path& program);

// The running executable, again; failures are logged.
void new_window();

}  // namespace quarn::app::ui::platform
