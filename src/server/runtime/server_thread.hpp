#pragma once
// The server thread: takes the single-instance lock, builds the multi-threaded runtime, runs
// run_server_inner to its end, shuts the runtime down and ends the process. It never returns.

#include "server/runtime/seams.hpp"
#include "server/runtime/server.hpp"

namespace quarn::server::runtime {

// A second server of the same user exits with status 0; a lock error, a server error or the (never
// available) elevated relaunch exit with status 1.
[[noreturn]] void run_server_thread(ServerInputs inputs, StartupSeams seams);

}  // namespace quarn::server::runtime
